#pragma once
// Document-level values: the page background colour (main part, before the
// body), whether the background shape is displayed, and the compatibility
// flag (a compatibility mode below 12, or HTML paragraph auto spacing off).
// Never fail: an XML error gives the default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet::carrel {

std::optional<std::string> read_background_color(std::string_view main_part);
bool read_compat_mode(std::string_view settings);
bool read_display_background_shape(std::string_view settings);

// List numbering of "word/numbering.xml".
struct LevelDefinition {
  std::string num_format;
  std::string level_text;
  std::int32_t start = 0;
  std::int32_t indent_left = 0;
  std::int32_t hanging = 0;
  bool operator==(const LevelDefinition&) const = default;
};

struct NumberingDefinitions {
  std::vector<std::string> list;  // left empty by the reader
  std::unordered_map<std::int32_t, std::int32_t> instances;  // numId -> abstractNumId
  std::unordered_map<std::int32_t, std::unordered_map<std::int32_t, LevelDefinition>> abstracts;
};

NumberingDefinitions read_numbering(std::string_view part);

}  // namespace quillet::carrel
