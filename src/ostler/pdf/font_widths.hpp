#pragma once
// Advance widths of the standard 14 fonts for PDFs that use them without
// embedding or /Widths: eight tables of 256 widths (thousandths of text
// space) by one-byte code; the oblique Helvetica faces share the upright
// tables, and Courier is monospaced (600) with no table.
#include <array>
#include <cstdint>
#include <string_view>

namespace quillet::ostler::pdf {

using FontWidthTable = std::array<std::uint16_t, 256>;

// Courier, Courier-Bold, Courier-Oblique or Courier-BoldOblique, after any subset tag (ABCDEF+).
bool is_courier_font(std::string_view base_font) noexcept;
// The width table of a standard proportional font, or null.
const FontWidthTable* standard_font_widths(std::string_view base_font) noexcept;

}  // namespace quillet::ostler::pdf
