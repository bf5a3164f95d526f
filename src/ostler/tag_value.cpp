#include "ostler/tag_value.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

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
