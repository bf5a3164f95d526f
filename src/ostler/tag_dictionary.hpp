#pragma once
// Names of TIFF/EXIF tags, one fixed table per kind of IFD, each row with an
// optional value formatter. Tables are constant data in their stored order
// (not sorted by tag); no tag and no name repeats within a table. Rows hand
// out static names. Any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostler/tag_value.hpp"

namespace quillet::ostler {

enum class IfdKind : std::uint8_t { Ifd0 = 0, Ifd1 = 1, Exif = 2, Gps = 3, Interop = 4 };

// Display text for a value, or nothing to fall back to the default text.
using TagFormatter = std::optional<std::string> (*)(const TagValue&);

struct TagDef {
  std::string_view name;
  TagFormatter formatter = nullptr;  // null: no formatter
  std::uint16_t tag = 0;
  IfdKind ifd = IfdKind::Ifd0;
};

// Ifd0 and Ifd1 share the main-image table.
[[nodiscard]] std::span<const TagDef> tag_table(IfdKind kind) noexcept;
[[nodiscard]] const TagDef* find_tag(IfdKind kind, std::uint16_t tag) noexcept;

// Value views shared by the formatters.
// Unsigned and non-negative signed scalars that fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> tag_value_as_u32(const TagValue& v) noexcept;
// Scalars, and rationals with a non-zero denominator.
[[nodiscard]] std::optional<double> tag_value_as_f64(const TagValue& v) noexcept;
// A U8, or the first byte of non-empty Bytes.
[[nodiscard]] std::optional<std::uint8_t> tag_value_as_byte(const TagValue& v) noexcept;
[[nodiscard]] std::optional<std::string_view> tag_value_as_text(const TagValue& v) noexcept;

}  // namespace quillet::ostler
