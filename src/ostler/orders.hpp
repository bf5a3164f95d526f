#pragma once
// Sort orders shared across ostler's readers. All are strict weak orders for
// use with stable sorts.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace quillet::ostler {

// Autofocus point names: a two-byte name sorts as if its digit were padded
// ("B2" before "B10"); otherwise plain byte order.
[[nodiscard]] bool af_point_name_order(std::string_view a, std::string_view b) noexcept;

// IEEE 754 totalOrder: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN;
// equal only when the bits are identical.
[[nodiscard]] bool total_order_less(double a, double b) noexcept;

// Page layout orders of PDF text extraction. Every double is compared by
// totalOrder; ties fall through to the tie-break, then to the stable sort's
// prior order. The records are the text layout's own: a glyph needs `x` and
// `y`, a word `line_position` and `x_min`, a line `line_position`, a block
// `x_min` and `y_max`. Orders over indices are bound to their list.

// Glyph indices by x.
template <class Glyph>
[[nodiscard]] auto glyph_x_order(std::span<const Glyph> glyphs) {
  return [glyphs](std::size_t a, std::size_t b) { return total_order_less(glyphs[a].x, glyphs[b].x); };
}

// Glyphs by y, then x (bottom of the page up).
template <class Glyph>
[[nodiscard]] bool glyph_line_order(const Glyph& a, const Glyph& b) noexcept {
  if (total_order_less(a.y, b.y)) return true;
  if (total_order_less(b.y, a.y)) return false;
  return total_order_less(a.x, b.x);
}

// Word indices by line position, then x_min.
template <class Word>
[[nodiscard]] auto word_seed_order(std::span<const Word> words) {
  return [words](std::size_t a, std::size_t b) {
    const Word& wa = words[a];
    const Word& wb = words[b];
    if (total_order_less(wa.line_position, wb.line_position)) return true;
    if (total_order_less(wb.line_position, wa.line_position)) return false;
    return total_order_less(wa.x_min, wb.x_min);
  };
}

// Word indices of one line by x_min.
template <class Word>
[[nodiscard]] auto word_start_order(std::span<const Word> words) {
  return [words](std::size_t a, std::size_t b) { return total_order_less(words[a].x_min, words[b].x_min); };
}

// Lines by line position, topmost first.
template <class Line>
[[nodiscard]] bool line_order(const Line& a, const Line& b) noexcept {
  return total_order_less(b.line_position, a.line_position);
}

// Line indices of one block, topmost first.
template <class Line>
[[nodiscard]] auto block_line_order(std::span<const Line> lines) {
  return [lines](std::size_t a, std::size_t b) { return total_order_less(lines[b].line_position, lines[a].line_position); };
}

[[nodiscard]] inline bool block_left_edge_order(double a, double b) noexcept { return total_order_less(a, b); }

// (x_min, x_max) pairs by x_min.
[[nodiscard]] inline bool block_extent_order(const std::pair<double, double>& a,
                                             const std::pair<double, double>& b) noexcept {
  return total_order_less(a.first, b.first);
}

// Blocks by top (highest first), then left edge.
template <class Block>
[[nodiscard]] bool block_order(const Block& a, const Block& b) noexcept {
  if (total_order_less(b.y_max, a.y_max)) return true;
  if (total_order_less(a.y_max, b.y_max)) return false;
  return total_order_less(a.x_min, b.x_min);
}

}  // namespace quillet::ostler
