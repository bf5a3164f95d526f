#include "ostler/pdf/to_unicode.hpp"

#include "common/utf8.hpp"

namespace quillet::ostler::pdf {

namespace {

// Start of the last UTF-8 sequence and its scalar value (texts come from our own CMap parser: valid UTF-8).
std::pair<std::size_t, char32_t> last_scalar(const std::string& s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + start;
  const std::size_t n = s.size() - start;
  char32_t cp = 0;
  if (n == 1) cp = p[0];
  else if (n == 2) cp = (char32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
  else if (n == 3) cp = (char32_t{p[0]} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
  else cp = (char32_t{p[0]} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 | (char32_t{p[2]} & 0x3F) << 6 | (p[3] & 0x3F);
  return {start, cp};
}

}  // namespace

std::optional<std::string> lookup_to_unicode(const ToUnicodeMap& map, std::uint32_t code) {
  for (auto it = map.singles.rbegin(); it != map.singles.rend(); ++it)
    if (it->code == code) return it->text;
  for (auto it = map.ranges.rbegin(); it != map.ranges.rend(); ++it) {
    if (code < it->low || code > it->high) continue;
    if (code == it->low || it->text.empty() || !common::valid_utf8(it->text)) return it->text;
    auto [start, cp] = last_scalar(it->text);
    const std::uint32_t raised = static_cast<std::uint32_t>(cp) + (code - it->low);
    if ((raised >= 0xD800 && raised <= 0xDFFF) || raised >= 0x110000) return it->text;
    std::string out = it->text.substr(0, start);
    common::append_utf8(out, raised);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ToUnicodeMap::lookup(std::uint32_t code) const { return lookup_to_unicode(*this, code); }

}  // namespace quillet::ostler::pdf
