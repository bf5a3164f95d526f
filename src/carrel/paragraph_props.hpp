#pragma once
// The stored forms of paragraph properties: the paragraph map form (one entry
// per property under its long key), the compact JSON form inside a tracked
// property change ("ppc"), and the two paragraph-level change entries
// "pmark" and "ppc". Reading never fails: malformed entries read as missing.
#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "carrel/error.hpp"
#include "carrel/records.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

std::expected<void, CarrelError> write_paragraph_props(Doc& doc, ContainerId map, const ParagraphProps& props);
ParagraphProps read_paragraph_props(const Doc& doc, ContainerId map);

std::expected<void, CarrelError> mark_paragraph_mark_change(Doc& doc, ContainerId map, const TrackedChange& change);
std::expected<void, CarrelError> mark_paragraph_prop_change(Doc& doc, ContainerId map, const PropChange& change);

// The compact form, and its reading (an "old" that is not an object gives
// every field absent).
nlohmann::json compact_paragraph_props(const ParagraphProps& props);
ParagraphProps read_compact_paragraph_props(const nlohmann::json& old);

// Tab stops as the map form writes and reads them ("720,1440", items
// "position[:kind]").
void read_tabs(std::string_view text, std::vector<std::uint32_t>& positions, std::vector<std::uint8_t>& kinds);

}  // namespace quillet::carrel
