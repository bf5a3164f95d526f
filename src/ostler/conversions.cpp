#include "ostler/conversions.hpp"

#include <locale.h>
#include <wctype.h>

#include "common/utf8.hpp"
#include "ostler/value_text.hpp"

namespace quillet::ostler {

namespace {

// Glibc's C.UTF-8 carries the Unicode simple case tables; the per-call
// locale object leaves the process locale alone. Without it (a libc that
// lacks the locale) only ASCII letters change case.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t simple_upper(char32_t cp) {
  if (const locale_t loc = utf8_ctype()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  return cp >= U'a' && cp <= U'z' ? cp - 32 : cp;
}

char32_t simple_lower(char32_t cp) {
  if (const locale_t loc = utf8_ctype()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return cp >= U'A' && cp <= U'Z' ? cp + 32 : cp;
}

bool is_cased_letter(char32_t cp) {
  if (const locale_t loc = utf8_ctype()) return iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
}

// Decodes one code point; an invalid byte comes back as itself (len 1, valid false).
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

Decoded decode_one(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<std::uint8_t>(s[at]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > s.size() ||
      !common::valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data() + at), len)) {
    return {b0, 1, false};
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = cp << 6 | (static_cast<std::uint8_t>(s[at + i]) & 0x3F);
  return {cp, len, true};
}

// Full upper-case mappings that expand to several characters (unconditional
// SpecialCasing rows); everything else maps one to one.
std::u32string_view special_upper(char32_t cp) {
  switch (cp) {
    case 0x00DF: return U"SS";
    case 0x0149: return U"\u02BCN";
    case 0x01F0: return U"J\u030C";
    case 0x0390: return U"\u0399\u0308\u0301";
    case 0x03B0: return U"\u03A5\u0308\u0301";
    case 0x0587: return U"\u0535\u0552";
    case 0x1E96: return U"H\u0331";
    case 0x1E97: return U"T\u0308";
    case 0x1E98: return U"W\u030A";
    case 0x1E99: return U"Y\u030A";
    case 0x1E9A: return U"A\u02BE";
    case 0xFB00: return U"FF";
    case 0xFB01: return U"FI";
    case 0xFB02: return U"FL";
    case 0xFB03: return U"FFI";
    case 0xFB04: return U"FFL";
    case 0xFB05: return U"ST";
    case 0xFB06: return U"ST";
    default: return {};
  }
}

void append_upper(std::string& out, char32_t cp) {
  if (const auto special = special_upper(cp); !special.empty()) {
    for (char32_t c : special) common::append_utf8(out, c);
    return;
  }
  common::append_utf8(out, simple_upper(cp));
}

std::string lower_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const Decoded d = decode_one(s, at);
    if (!d.valid) {
      out.push_back(s[at]);
    } else if (d.cp == 0x0130) {
      out += "i\u0307";
    } else if (d.cp == 0x03A3) {
      // Final sigma: after a letter and not before one.
      bool before = false;
      if (at > 0) {
        std::size_t q = at - 1;
        while (q > 0 && (static_cast<std::uint8_t>(s[q]) & 0xC0) == 0x80) --q;
        const Decoded prev = decode_one(s, q);
        before = prev.valid && is_cased_letter(prev.cp);
      }
      const bool after = at + d.len < s.size() && [&] {
        const Decoded next = decode_one(s, at + d.len);
        return next.valid && is_cased_letter(next.cp);
      }();
      common::append_utf8(out, before && !after ? U'\u03C2' : U'\u03C3');
    } else {
      common::append_utf8(out, simple_lower(d.cp));
    }
    at += d.len;
  }
  return out;
}

bool all_capitals(std::string_view s, bool allow_hyphen) {
  for (char c : s) {
    if (!(c >= 'A' && c <= 'Z') && !(allow_hyphen && c == '-')) return false;
  }
  return true;
}

std::string title_case(std::string_view piece) {
  if (piece.empty()) return {};
  if (piece.find('-') != std::string_view::npos && all_capitals(piece, true)) return std::string(piece);
  if (piece.size() < 3 && all_capitals(piece, false)) return std::string(piece);
  const Decoded first = decode_one(piece, 0);
  std::string out;
  if (first.valid) {
    append_upper(out, first.cp);
  } else {
    out.push_back(piece[0]);
  }
  return out + lower_text(piece.substr(first.len));
}

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint16_t> utf16_units(Bytes bytes, bool big_endian) {
  std::vector<std::uint16_t> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(load_uint(bytes.subspan(i, 2), big_endian)));
  }
  return out;
}

std::vector<std::uint16_t> utf16be_units_until_nul(Bytes bytes) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto u = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

std::vector<std::int16_t> read_i16_values(Bytes bytes, bool big_endian, std::size_t chunk) {
  std::vector<std::int16_t> out;
  read_i16_chunks(bytes, big_endian, chunk, out);
  return out;
}

std::vector<std::int16_t> read_i16_values_range(Bytes bytes, bool big_endian, std::size_t start, std::size_t end) {
  std::vector<std::int16_t> out;
  read_i16_range(bytes, big_endian, start, end, out);
  return out;
}

std::vector<std::uint16_t> be_u16_range(Bytes bytes, std::size_t base, std::size_t start, std::size_t end) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = start; i < end; ++i) {
    const std::size_t at = base + 2 * i;
    if (at < base || at > bytes.size() || bytes.size() - at < 2) break;
    out.push_back(static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]));
  }
  return out;
}

std::vector<std::uint16_t> le_u16_at_42(Bytes bytes, std::size_t start, std::size_t end) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = start; i < end; ++i) {
    const std::size_t at = 42 + 2 * i;
    if (at > bytes.size() || bytes.size() - at < 2) break;
    out.push_back(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
  }
  return out;
}

std::vector<std::string> u16_values_to_strings(std::span<const std::uint16_t> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(std::to_string(v));
  return out;
}

std::vector<std::string> i16_values_to_strings(std::span<const std::int16_t> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(std::to_string(v));
  return out;
}

std::vector<std::string> i16_value_texts(Bytes bytes, bool big_endian, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count && bytes.size() / 2 > i; ++i) {
    out.push_back(std::to_string(static_cast<std::int16_t>(load_uint(bytes.subspan(2 * i, 2), big_endian))));
  }
  return out;
}

std::vector<std::string> title_case_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    out.push_back(title_case(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start)));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

std::string ascii_digits(Bytes bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b >= '0' && b <= '9') out.push_back(static_cast<char>(b));
  }
  return out;
}

std::vector<std::uint8_t> hex_pairs_to_bytes(Bytes bytes) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint8_t a = bytes[i];
    const std::uint8_t b = bytes[i + 1];
    int value = -1;
    if (a == '+') {
      value = hex_digit(b);
    } else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) {
      value = hex_digit(a) << 4 | hex_digit(b);
    }
    if (value >= 0) out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::vector<std::uint8_t> invert_bytes(Bytes bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(~bytes[i]);
  return out;
}

std::vector<std::string> nul_separated_fields(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t nul = text.find('\0', start);
    out.emplace_back(common::trim_white_space(
        text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start)));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

}  // namespace quillet::ostler
