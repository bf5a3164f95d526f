#pragma once
// Block queries on the model (section ends, the text of the n-th readable
// paragraph, page-number fields) and the section properties it keeps as raw
// XML: each section's "w:sectPr" element byte for byte, the last under
// "sectpr"/"final", the others on the paragraph that ends their section.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/error.hpp"
#include "carrel/read.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

// Placeholder characters of page-number fields.
inline constexpr char32_t kPageChar = 0xE000;      // PAGE
inline constexpr char32_t kNumPagesChar = 0xE001;  // NUMPAGES

// Paragraphs among `blocks` whose map holds "sectEnd" or "contSect" true.
std::vector<TreeId> section_end_blocks(Doc& doc, std::span<const BlockEntry> blocks);
// The rich text of readable paragraph n; fails with "no block at index {n}"
// or "block {n} has no text container".
std::expected<ContainerId, CarrelError> text_container_of_block(Doc& doc, std::size_t n);
// U+E000 for an instruction whose first word is "PAGE", U+E001 for
// "NUMPAGES", else none.
std::optional<char32_t> page_field_char(std::string_view instruction);

// Raw "w:sectPr" spans of a main document part in document order, skipping
// those inside "w:sectPrChange"/"w:pPrChange". Stops quietly at an XML error.
std::vector<std::string> section_properties_xml(std::string_view main_part);
std::expected<void, CarrelError> store_section_properties(Doc& doc, std::string_view main_part);

// A colour value, except that "auto" becomes none.
std::optional<std::string> non_auto_color(std::optional<std::string> color);

}  // namespace quillet::carrel
