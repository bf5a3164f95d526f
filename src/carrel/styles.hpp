#pragma once
// The style sheet of "word/styles.xml": per style id its paragraph and run
// properties, base style and name, and for table styles the borders, cell
// margins and header-row fill; the document defaults, the default paragraph
// style and the quick-format list. Built-in styles complete every sheet.
// Reading never fails: an XML error keeps the styles committed before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carrel/tables.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {

// 0 false, 1 true, 2 not set.
enum TriState : std::uint8_t { kFalse = 0, kTrue = 1, kUnset = 2 };

struct StyleProps {
  std::vector<std::int32_t> tab_positions{};
  std::vector<std::uint8_t> tab_kinds{};
  std::vector<std::int32_t> cleared_tabs{};
  std::optional<std::string> color{}, highlight{}, font{}, borders{};
  std::optional<std::uint32_t> space_before{}, space_after{};
  std::optional<std::int32_t> num_id{}, ilvl{}, indent_left{}, indent_right{};
  std::optional<std::uint16_t> size{}, line{};
  std::uint8_t bold = kUnset, italic = kUnset;
  std::uint8_t line_rule = 2;  // 0 at least, 1 exact, 2 auto
  std::uint8_t keep_next = kUnset, contextual_spacing = kUnset, page_break_before = kUnset;
  std::uint8_t alignment = 255;  // Alignment, 255 when not set
  bool operator==(const StyleProps&) const = default;
};

struct StyleSheet {
  StyleProps doc_defaults;
  std::vector<std::string> quick_styles;
  std::optional<std::string> default_paragraph_style;
  std::unordered_map<std::string, StyleProps> style_props;
  std::unordered_map<std::string, std::string> based_on;
  std::unordered_map<std::string, BorderSet> table_borders;
  std::unordered_map<std::string, CellMargins> cell_margins;
  std::unordered_map<std::string, std::string> first_row_fill;
  std::unordered_map<std::string, std::string> style_names;
};

StyleSheet new_style_sheet();
StyleSheet read_style_sheet(std::string_view part);
// The ten built-in paragraph styles where the sheet lacks them, their ids
// first in the quick-format list. Applying it twice equals applying it once.
void add_default_styles(StyleSheet& sheet);
// Calibri 11 pt defaults and the built-in styles.
StyleSheet default_style_sheet();

void read_style_element(const xml::Event& element, StyleProps& props);
std::optional<std::int32_t> read_i32_attr_pair(const xml::Event& element, std::string_view first,
                                               std::string_view second);
std::uint8_t read_line_rule(std::string_view text);
// A table or cell border side: none for "nil"/"none"/no "w:val"; size 4 and
// colour "000000" when missing (colour also for "auto").
std::optional<Border> read_border(const xml::Event& element);

}  // namespace quillet::carrel
