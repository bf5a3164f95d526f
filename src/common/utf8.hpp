#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillet::common {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept;

// Text with each maximal invalid subpart (a bad byte, or the valid start of
// a sequence cut short) replaced by one U+FFFD, as common lossy decoders do.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 bytes of one code point (callers pass valid scalar values).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_lossy(std::span<const std::uint16_t> units);
// The same over UTF-16 bytes in either byte order (no byte-order mark); a
// trailing odd byte also becomes U+FFFD.
std::string utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian);

// The Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// The text without the characters of the Unicode White_Space property at
// either end (not only ASCII spaces).
std::string_view trim_white_space(std::string_view s) noexcept;

inline bool valid_utf8(std::string_view s) noexcept {
  return valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace quillet::common
