#pragma once
// Element-wise renderings for maker notes and report values: signed 16-bit
// values, four-character codes, rationals, hex, eighth-step values. Each
// appends to the caller's output; reads never pass the end of the buffer.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/file_kind.hpp"
#include "ostler/tag_value.hpp"

namespace quillet::ostler {

// Decimal of the signed value at base + 2i for i in [start, end).
void format_i16_values(Bytes bytes, bool big_endian, std::size_t base, std::size_t start, std::size_t end,
                       std::vector<std::string>& out);
// The values at 2i for i in [start, end).
void read_i16_range(Bytes bytes, bool big_endian, std::size_t start, std::size_t end, std::vector<std::int16_t>& out);
// The first 16-bit value of each whole chunk (chunk >= 2).
void read_i16_chunks(Bytes bytes, bool big_endian, std::size_t chunk, std::vector<std::int16_t>& out);
// Each 4-byte group as lossy UTF-8, trimmed of white space.
void fourcc_texts(Bytes bytes, std::vector<std::string>& out);
// Name to value; a later entry with the same name replaces the earlier value.
void tag_value_map(std::span<const MetadataEntry> entries, std::map<std::string, std::string>& out);
// Quotient with 10 significant digits; "inf" for n/0, "undef" for 0/0.
void format_rationals(std::span<const Rational> values, std::vector<std::string>& out);
// Two lowercase hex digits a byte, no separators.
void hex_text(Bytes bytes, std::string& out);
// "0" for 0, "n/a" for 255, else b/8 - 6 with one decimal.
void eighth_steps_text(Bytes bytes, std::vector<std::string>& out);

}  // namespace quillet::ostler
