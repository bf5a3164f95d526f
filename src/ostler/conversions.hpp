#pragma once
// Small byte and text conversions shared by the metadata readers: UTF-16
// unit lists, 16-bit value lists and their decimal texts, camera-model
// title-casing and a few byte filters. Pure; none fails on ordinary input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostler/byte_reader.hpp"

namespace quillet::ostler {

// Whole byte pairs as 16-bit units; a trailing odd byte is ignored.
[[nodiscard]] std::vector<std::uint16_t> utf16_units(Bytes bytes, bool big_endian);
// Big-endian units ending before the first 0 unit.
[[nodiscard]] std::vector<std::uint16_t> utf16be_units_until_nul(Bytes bytes);

// One value per whole chunk (chunk >= 2): the 16-bit value of its first two bytes.
[[nodiscard]] std::vector<std::int16_t> read_i16_values(Bytes bytes, bool big_endian, std::size_t chunk);
// Values at byte offsets 2i, i in [start, end); a range past the end stops at the end.
[[nodiscard]] std::vector<std::int16_t> read_i16_values_range(Bytes bytes, bool big_endian, std::size_t start,
                                                              std::size_t end);
[[nodiscard]] std::vector<std::uint16_t> be_u16_range(Bytes bytes, std::size_t base, std::size_t start,
                                                      std::size_t end);
[[nodiscard]] std::vector<std::uint16_t> le_u16_at_42(Bytes bytes, std::size_t start, std::size_t end);

[[nodiscard]] std::vector<std::string> u16_values_to_strings(std::span<const std::uint16_t> values);
[[nodiscard]] std::vector<std::string> i16_values_to_strings(std::span<const std::int16_t> values);
// Up to `count` signed values from offset 0, while whole values remain.
[[nodiscard]] std::vector<std::string> i16_value_texts(Bytes bytes, bool big_endian, std::size_t count);

// Pieces split at every space, each title-cased ("CANON EOS" -> "Canon",
// "Eos"); all-capital short words and hyphenated capitals stay ("DX", "AF-S").
[[nodiscard]] std::vector<std::string> title_case_words(std::string_view text);
[[nodiscard]] std::string ascii_digits(Bytes bytes);
// Two-character chunks that parse as a hexadecimal byte; others skipped.
[[nodiscard]] std::vector<std::uint8_t> hex_pairs_to_bytes(Bytes bytes);
[[nodiscard]] std::vector<std::uint8_t> invert_bytes(Bytes bytes);
// Split at NUL, each piece trimmed of white space; empty pieces kept.
[[nodiscard]] std::vector<std::string> nul_separated_fields(std::string_view text);

}  // namespace quillet::ostler
