#pragma once
// Reading the model back into paragraph records: the body's paragraphs in
// reading order, a table's paragraphs cell by cell (rows, then columns, then
// the cell's list). Nothing here fails: what cannot be read is left out.
// Opening a table creates its core containers when they are missing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/error.hpp"
#include "carrel/records.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

struct CellPos {
  std::string row{};
  std::string col{};
  std::size_t index = 0;
  bool operator==(const CellPos&) const = default;
};

// One readable paragraph: a top-level node, and for a table's paragraph the
// cell and the index in its list.
struct BlockPos {
  TreeId node;
  std::optional<CellPos> cell{};
  bool operator==(const BlockPos&) const = default;
};

struct BlockEntry {
  bool is_table = false;
  TreeId node;
};

ContainerId open_blocks_tree(Doc& doc);
std::vector<TreeId> top_block_nodes(Doc& doc);
std::vector<BlockEntry> list_top_blocks(Doc& doc);
std::expected<ContainerId, CarrelError> open_block_map(Doc& doc, TreeId node);

std::vector<BlockPos> list_block_positions(Doc& doc);
std::optional<BlockPos> block_position_at(Doc& doc, std::size_t n);
std::optional<ContainerId> block_text_container(Doc& doc, const BlockPos& pos);

std::vector<ParagraphValue> read_blocks(Doc& doc);
ParagraphValue read_paragraph(Doc& doc, ContainerId map);

// The text under key, or none (missing, a container, another kind of value).
std::optional<std::string> get_text_entry(const Doc& doc, ContainerId map, std::string_view key);

// Numbered markers among a run's marks: keys "<prefix><decimal>" whose value
// is neither null nor false. All numbers ascending / the smallest.
std::vector<std::uint64_t> marker_ids(const ValueMap& marks, std::string_view prefix);
std::optional<std::uint64_t> first_marker_id(const ValueMap& marks, std::string_view prefix);

}  // namespace quillet::carrel
