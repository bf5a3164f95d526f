#pragma once
// Per-element texts of value lists, and look-ups of one tag in an IFD.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostler/tag_value.hpp"

namespace quillet::ostler {

[[nodiscard]] std::vector<std::string> format_rational_items(std::span<const Rational> items);
[[nodiscard]] std::vector<std::string> format_srational_items(std::span<const SRational> items);
// Shortest round-trip decimal without exponent; "NaN", "inf", "-inf".
[[nodiscard]] std::vector<std::string> format_f64_items(std::span<const double> items);
// Six digits after the point, rounded from the exact value; "NaN", "inf", "-inf".
[[nodiscard]] std::vector<std::string> format_f32_items(std::span<const float> items);
[[nodiscard]] std::vector<std::string> format_hex_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::vector<std::string> format_decimal_bytes(std::span<const std::uint8_t> bytes);

// The first entry with the tag as a number: a rational's quotient, or
// degrees/minutes/seconds of a list of at least three rationals.
[[nodiscard]] std::optional<double> find_tag_number(std::span<const IfdEntry> entries, std::uint16_t tag,
                                                    bool big_endian);
// The first entry with the tag, when it decodes to text.
[[nodiscard]] std::optional<std::string> find_tag_text(std::span<const IfdEntry> entries, std::uint16_t tag,
                                                       bool big_endian);

}  // namespace quillet::ostler
