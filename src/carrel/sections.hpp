#pragma once
// Readers of a story's section properties ("w:sectPr"): title page, page
// size and margins, columns, and header/footer references. One streaming
// pass each; none fails (malformed XML ends the pass with what was read).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::carrel {

// Twips; the defaults are an A4 page with one-inch margins.
struct PageGeometry {
  std::uint32_t width = 11906;
  std::uint32_t height = 16838;
  std::int32_t top = 1440, bottom = 1440, left = 1440, right = 1440;
  std::uint32_t header = 720, footer = 720;
  bool multi_column = false;
  bool operator==(const PageGeometry&) const = default;
};

struct ColumnDef {
  std::uint32_t width = 0;
  std::uint32_t space = 0;
  bool operator==(const ColumnDef&) const = default;
};

struct ColumnSet {
  std::vector<ColumnDef> columns{};
  std::uint32_t space = 720;
  std::uint16_t count = 1;
  bool equal_width = true;
  bool operator==(const ColumnSet&) const = default;
};

struct HeaderFooterRefElement {
  std::string kind;  // "w:type", "default" when absent
  std::string relationship_id;
  bool is_header = false;
  bool operator==(const HeaderFooterRefElement&) const = default;
};

// The exact text of each "w:sectPr" outside tracked former properties.
std::vector<std::string> split_section_fragments(std::string_view text);
bool has_title_page(std::string_view text);
PageGeometry read_page_geometry(std::string_view text);
std::vector<ColumnSet> read_column_sets(std::string_view text);
std::vector<HeaderFooterRefElement> read_header_footer_refs(std::string_view text);

}  // namespace quillet::carrel
