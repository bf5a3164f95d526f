#pragma once
// The TIFF/EXIF value model: field types, raw directory entries (views into
// the caller's bytes) and decoded values, plus the byte-order and list
// readers that decoding uses. Nothing here fails on short data: a list
// simply holds the elements that fit.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostler/byte_reader.hpp"

namespace quillet::ostler {

// Normalised field type codes.
using FieldType = std::uint16_t;
namespace field_type {
inline constexpr FieldType kByte = 1;
inline constexpr FieldType kAscii = 2;
inline constexpr FieldType kShort = 3;
inline constexpr FieldType kLong = 4;
inline constexpr FieldType kRational = 5;
inline constexpr FieldType kSByte = 6;
inline constexpr FieldType kUndefined = 7;
inline constexpr FieldType kSShort = 8;
inline constexpr FieldType kSLong = 9;
inline constexpr FieldType kSRational = 10;
inline constexpr FieldType kFloat = 11;
inline constexpr FieldType kDouble = 12;
inline constexpr FieldType kIfd = 13;
inline constexpr FieldType kLong8 = 16;
inline constexpr FieldType kSLong8 = 17;
inline constexpr FieldType kIfd8 = 18;
}  // namespace field_type

// Stored type code to field type: 0, 14, 15 and codes above 18 are UNDEFINED.
[[nodiscard]] constexpr FieldType normalize_field_type(std::uint16_t raw) noexcept {
  if (raw == 0 || raw == 14 || raw == 15 || raw > 18) return field_type::kUndefined;
  return raw;
}

// Element width in bytes of a field type (0 for codes that are no field type).
[[nodiscard]] constexpr std::uint64_t field_type_width(FieldType t) noexcept {
  constexpr std::uint8_t widths[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return t < 19 ? widths[t] : 0;
}

// One directory entry. `data` views the value bytes in the caller's buffer,
// cut at the buffer's end, so it may hold fewer than count × width bytes.
struct IfdEntry {
  Bytes data;
  std::uint64_t count = 0;
  std::uint16_t tag = 0;
  std::uint16_t raw_type = 0;
  FieldType field_type = field_type::kUndefined;
  bool is_inline = false;  // the value sat in the entry's own value field
};

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const Rational&, const Rational&) = default;
};

struct SRational {
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  friend bool operator==(const SRational&, const SRational&) = default;
};

using ByteString = std::vector<std::uint8_t>;

// A decoded value; the alternatives are in variant-index order.
using TagValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,  //
                              std::int8_t, std::int16_t, std::int32_t, std::int64_t,      //
                              float, double, Rational, SRational,                         //
                              std::string, ByteString,                                    //
                              std::vector<std::uint16_t>, std::vector<std::uint32_t>,
                              std::vector<std::uint64_t>, std::vector<std::int16_t>,
                              std::vector<std::int32_t>, std::vector<float>, std::vector<double>,
                              std::vector<Rational>, std::vector<SRational>>;

enum class TagValueKind : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  F32,
  F64,
  Rational,
  SRational,
  Text,
  Bytes,
  U16List,
  U32List,
  U64List,
  I16List,
  I32List,
  F32List,
  F64List,
  RationalList,
  SRationalList,
};

[[nodiscard]] inline TagValueKind kind_of(const TagValue& v) noexcept {
  return static_cast<TagValueKind>(v.index());
}

// Element readers: the caller guarantees that offset + width lies inside `data`.
[[nodiscard]] std::uint16_t read_u16(Bytes data, std::uint64_t offset, bool big_endian);
[[nodiscard]] std::uint32_t read_u32(Bytes data, std::uint64_t offset, bool big_endian);
[[nodiscard]] std::uint64_t read_u64(Bytes data, std::uint64_t offset, bool big_endian);

// min(count, whole elements in data) elements, read in the given order.
[[nodiscard]] std::vector<std::uint16_t> read_u16_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<std::int16_t> read_i16_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<std::uint32_t> read_u32_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<std::int32_t> read_i32_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<std::uint64_t> read_u64_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<Rational> read_rational_list(Bytes data, std::uint64_t count, bool big_endian);
[[nodiscard]] std::vector<SRational> read_srational_list(Bytes data, std::uint64_t count, bool big_endian);

// The typed value of an entry, read in the stream's byte order; nothing when
// the entry holds no value (an empty single BYTE, ASCII that is not UTF-8).
[[nodiscard]] std::optional<TagValue> decode_tag_value(const IfdEntry& entry, bool big_endian);

// The generic display text of a value.
[[nodiscard]] std::string format_tag_value(const TagValue& value);

// Little-endian 16-bit units of the whole byte pairs; a trailing odd byte is ignored.
[[nodiscard]] std::vector<std::uint16_t> xp_text_units(Bytes data);

}  // namespace quillet::ostler
