#pragma once
// Lookup of one character code in a font's ToUnicode map (the parsed
// bfchar and bfrange sections, in CMap order). Later mappings win.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::ostler::pdf {

struct ToUnicodeSingle {
  std::uint32_t code = 0;
  std::string text;  // UTF-8
};
struct ToUnicodeRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  std::string text;  // UTF-8; the last character counts up across the range
};
struct ToUnicodeMap {
  std::vector<ToUnicodeSingle> singles;
  std::vector<ToUnicodeRange> ranges;

  [[nodiscard]] std::optional<std::string> lookup(std::uint32_t code) const;
};

std::optional<std::string> lookup_to_unicode(const ToUnicodeMap& map, std::uint32_t code);

}  // namespace quillet::ostler::pdf
