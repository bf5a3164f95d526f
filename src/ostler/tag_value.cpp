#include "ostler/tag_value.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

std::uint64_t load_at(Bytes data, std::uint64_t offset, std::size_t width, bool big_endian) {
  assert(offset <= data.size() && width <= data.size() - offset);
  return load_uint(data.subspan(static_cast<std::size_t>(offset), width), big_endian);
}

// Elements that both the count and the data allow.
std::size_t element_count(Bytes data, std::uint64_t count, std::size_t width) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, data.size() / width));
}

template <typename T, std::size_t Width>
std::vector<T> read_list(Bytes data, std::uint64_t count, bool big_endian) {
  const std::size_t n = element_count(data, count, Width);
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<T>(load_uint(data.subspan(i * Width, Width), big_endian)));
  }
  return out;
}

}  // namespace

std::uint16_t read_u16(Bytes data, std::uint64_t offset, bool big_endian) {
  return static_cast<std::uint16_t>(load_at(data, offset, 2, big_endian));
}
std::uint32_t read_u32(Bytes data, std::uint64_t offset, bool big_endian) {
  return static_cast<std::uint32_t>(load_at(data, offset, 4, big_endian));
}
std::uint64_t read_u64(Bytes data, std::uint64_t offset, bool big_endian) {
  return load_at(data, offset, 8, big_endian);
}

std::vector<std::uint16_t> read_u16_list(Bytes data, std::uint64_t count, bool big_endian) {
  return read_list<std::uint16_t, 2>(data, count, big_endian);
}
std::vector<std::int16_t> read_i16_list(Bytes data, std::uint64_t count, bool big_endian) {
  return read_list<std::int16_t, 2>(data, count, big_endian);
}
std::vector<std::uint32_t> read_u32_list(Bytes data, std::uint64_t count, bool big_endian) {
  return read_list<std::uint32_t, 4>(data, count, big_endian);
}
std::vector<std::int32_t> read_i32_list(Bytes data, std::uint64_t count, bool big_endian) {
  return read_list<std::int32_t, 4>(data, count, big_endian);
}
std::vector<std::uint64_t> read_u64_list(Bytes data, std::uint64_t count, bool big_endian) {
  return read_list<std::uint64_t, 8>(data, count, big_endian);
}

std::vector<Rational> read_rational_list(Bytes data, std::uint64_t count, bool big_endian) {
  const std::size_t n = element_count(data, count, 8);
  std::vector<Rational> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({read_u32(data, 8 * i, big_endian), read_u32(data, 8 * i + 4, big_endian)});
  }
  return out;
}

std::vector<SRational> read_srational_list(Bytes data, std::uint64_t count, bool big_endian) {
  const std::size_t n = element_count(data, count, 8);
  std::vector<SRational> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({static_cast<std::int32_t>(read_u32(data, 8 * i, big_endian)),
                   static_cast<std::int32_t>(read_u32(data, 8 * i + 4, big_endian))});
  }
  return out;
}

std::vector<std::uint16_t> xp_text_units(Bytes data) {
  return read_list<std::uint16_t, 2>(data, data.size() / 2, false);
}

}  // namespace quillet::ostler

// ---- decoding and display text ----

namespace quillet::ostler {

namespace {

bool is_xp_text_tag(std::uint16_t tag) { return tag >= 0x9C9B && tag <= 0x9C9F; }

// UTF-16 units up to the first zero unit; unpaired surrogates become U+FFFD.
std::string xp_text(Bytes data) {
  const auto units = xp_text_units(data);
  const auto end = std::find(units.begin(), units.end(), std::uint16_t{0});
  return common::utf16_lossy(std::span<const std::uint16_t>(units.data(), static_cast<std::size_t>(end - units.begin())));
}

// Length of `s` (valid UTF-8) without its trailing White_Space characters.
std::size_t end_without_trailing_space(std::string_view s) {
  std::size_t keep = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (!common::is_white_space(cp)) keep = i;
  }
  return keep;
}

std::optional<TagValue> ascii_text(Bytes data) {
  const auto* p = data.data();
  const void* nul = data.empty() ? nullptr : std::memchr(p, 0, data.size());
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : data.size();
  if (!common::valid_utf8(p, n)) return std::nullopt;
  const std::string_view s(reinterpret_cast<const char*>(p), n);
  return std::string(s.substr(0, end_without_trailing_space(s)));
}

ByteString leading_bytes(Bytes data, std::uint64_t count) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, data.size()));
  return ByteString(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

template <typename T, typename F>
std::vector<T> bit_cast_list(const std::vector<F>& in) {
  std::vector<T> out;
  out.reserve(in.size());
  for (F v : in) out.push_back(std::bit_cast<T>(v));
  return out;
}

std::string fixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

template <typename R>
std::string rational_text(R r) {
  const auto num = static_cast<std::int64_t>(r.numerator);
  const auto den = static_cast<std::int64_t>(r.denominator);
  if (den == 0) return num == 0 ? "undef" : std::to_string(num) + "/0";
  if (num % den == 0) return std::to_string(num / den);  // 64-bit: -2^31 / -1 fits
  return std::to_string(num) + "/" + std::to_string(den);
}

template <typename R>
std::string pair_text(R r) {
  return std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

template <typename T, typename F>
std::string join(const std::vector<T>& items, F text) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += text(items[i]);
  }
  return out;
}

std::string hex_bytes(const ByteString& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t shown = b.size() > 16 ? 16 : b.size();
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ' ';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  if (b.size() > 16) out += " ... (" + std::to_string(b.size()) + " bytes)";
  return out;
}

}  // namespace

std::optional<TagValue> decode_tag_value(const IfdEntry& entry, bool big_endian) {
  namespace ft = field_type;
  const Bytes d = entry.data;
  const std::uint64_t n = entry.count;
  const bool single_ok = n == 1 && d.size() >= field_type_width(entry.field_type);
  if (entry.field_type == ft::kByte && is_xp_text_tag(entry.tag)) return xp_text(d);
  switch (entry.field_type) {
    case ft::kByte:
      if (n == 1) return d.empty() ? std::nullopt : std::optional<TagValue>(d[0]);
      return leading_bytes(d, n);
    case ft::kSByte:
      if (n == 1) return d.empty() ? std::nullopt : std::optional<TagValue>(static_cast<std::int8_t>(d[0]));
      return leading_bytes(d, n);
    case ft::kAscii: return ascii_text(d);
    case ft::kShort:
      if (single_ok) return read_u16(d, 0, big_endian);
      return read_u16_list(d, n, big_endian);
    case ft::kSShort:
      if (single_ok) return static_cast<std::int16_t>(read_u16(d, 0, big_endian));
      return read_i16_list(d, n, big_endian);
    case ft::kLong:
    case ft::kIfd:
      if (single_ok) return read_u32(d, 0, big_endian);
      return read_u32_list(d, n, big_endian);
    case ft::kSLong:
      if (single_ok) return static_cast<std::int32_t>(read_u32(d, 0, big_endian));
      return read_i32_list(d, n, big_endian);
    case ft::kRational:
      if (single_ok) return Rational{read_u32(d, 0, big_endian), read_u32(d, 4, big_endian)};
      return read_rational_list(d, n, big_endian);
    case ft::kSRational:
      if (single_ok) {
        return SRational{static_cast<std::int32_t>(read_u32(d, 0, big_endian)),
                         static_cast<std::int32_t>(read_u32(d, 4, big_endian))};
      }
      return read_srational_list(d, n, big_endian);
    case ft::kFloat:
      if (single_ok) return std::bit_cast<float>(read_u32(d, 0, big_endian));
      return bit_cast_list<float>(read_u32_list(d, n, big_endian));
    case ft::kDouble:
      if (single_ok) return std::bit_cast<double>(read_u64(d, 0, big_endian));
      return bit_cast_list<double>(read_u64_list(d, n, big_endian));
    case ft::kLong8:
    case ft::kIfd8:
      if (single_ok) return read_u64(d, 0, big_endian);
      return read_u64_list(d, n, big_endian);
    case ft::kSLong8:
      if (single_ok) return static_cast<std::int64_t>(read_u64(d, 0, big_endian));
      return read_u64_list(d, n, big_endian);  // elements keep their bits, unsigned
    default: return leading_bytes(d, n);
  }
}

std::string format_tag_value(const TagValue& value) {
  auto dec = [](auto v) { return std::to_string(v); };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
          return std::to_string(static_cast<int>(v));
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          return fixed6(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, Rational> || std::is_same_v<T, SRational>) {
          return rational_text(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, ByteString>) {
          return hex_bytes(v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return join(v, [](float f) { return fixed6(static_cast<double>(f)); });
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return join(v, shortest);
        } else if constexpr (std::is_same_v<T, std::vector<Rational>> || std::is_same_v<T, std::vector<SRational>>) {
          return join(v, [](const auto& r) { return pair_text(r); });
        } else {
          return join(v, dec);
        }
      },
      value);
}

}  // namespace quillet::ostler
