#include "ostler/value_text.hpp"

#include <cstdio>
#include <string_view>

#include "common/utf8.hpp"
#include "ostler/value_format.hpp"

namespace quillet::ostler {

namespace {

// Value at byte offset `at` when two bytes lie inside the buffer.
bool i16_at(Bytes bytes, std::size_t at, bool big_endian, std::int16_t& value) {
  if (at > bytes.size() || bytes.size() - at < 2) return false;
  value = static_cast<std::int16_t>(load_uint(bytes.subspan(at, 2), big_endian));
  return true;
}

}  // namespace

void format_i16_values(Bytes bytes, bool big_endian, std::size_t base, std::size_t start, std::size_t end,
                       std::vector<std::string>& out) {
  for (std::size_t i = start; i < end; ++i) {
    std::int16_t v = 0;
    if (i > (SIZE_MAX - base) / 2 || !i16_at(bytes, base + 2 * i, big_endian, v)) break;
    out.push_back(std::to_string(v));
  }
}

void read_i16_range(Bytes bytes, bool big_endian, std::size_t start, std::size_t end, std::vector<std::int16_t>& out) {
  for (std::size_t i = start; i < end; ++i) {
    std::int16_t v = 0;
    if (i > SIZE_MAX / 2 || !i16_at(bytes, 2 * i, big_endian, v)) break;
    out.push_back(v);
  }
}

void read_i16_chunks(Bytes bytes, bool big_endian, std::size_t chunk, std::vector<std::int16_t>& out) {
  if (chunk < 2) return;
  for (std::size_t at = 0; bytes.size() - at >= chunk; at += chunk) {
    out.push_back(static_cast<std::int16_t>(load_uint(bytes.subspan(at, 2), big_endian)));
  }
}

void fourcc_texts(Bytes bytes, std::vector<std::string>& out) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    const std::string text = common::utf8_lossy({reinterpret_cast<const char*>(bytes.data()) + at, 4});
    out.emplace_back(common::trim_white_space(text));
  }
}

void tag_value_map(std::span<const MetadataEntry> entries, std::map<std::string, std::string>& out) {
  for (const MetadataEntry& e : entries) out[e.name] = e.value;
}

void format_rationals(std::span<const Rational> values, std::vector<std::string>& out) {
  for (const Rational& r : values) {
    if (r.denominator == 0) {
      out.emplace_back(r.numerator == 0 ? "undef" : "inf");
    } else {
      out.push_back(format_significant(static_cast<double>(r.numerator) / static_cast<double>(r.denominator), 10));
    }
  }
}

void hex_text(Bytes bytes, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
}

void eighth_steps_text(Bytes bytes, std::vector<std::string>& out) {
  for (std::uint8_t b : bytes) {
    if (b == 0) {
      out.emplace_back("0");
    } else if (b == 255) {
      out.emplace_back("n/a");
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.1f", b / 8.0 - 6.0);
      out.emplace_back(buf);
    }
  }
}

}  // namespace quillet::ostler
