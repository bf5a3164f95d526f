#pragma once
// Row helpers shared by every host kernel family: reductions, element-wise
// row operations, f16/bf16 conversions and int8 block dots. Each call reads
// the active level (simd/level.hpp) and runs that level's code; call them on
// whole rows, not per element.
//
// Determinism rule. A helper's result depends only on its inputs and the
// active level, never on the thread, the alignment of the pointers or what
// else runs: kernels that call them on fixed rows are reproducible run to run
// and for any worker count. Reductions use one fixed lane structure:
//   * 32 lanes; element i of the row goes to lane i % 32 and each lane
//     accumulates its elements in index order (the tail is no different);
//   * products are fused (one rounding) at Avx2 and Avx512, rounded then
//     added at Portable;
//   * lanes then combine by halving: lane j += lane j + 16 (j < 16), then
//     j + 8, j + 4, j + 2, j + 1; the result is lane 0.
// So Avx2 and Avx512 give bit-identical reductions; Portable equals them for
// sums without products (sum, max, argmax) and may differ by rounding for
// dot and sum_squares. Element-wise operations and conversions are exact or
// rounded once per element in the stated order, and equal at every level.
// Kernels must not split a row's reduction over blocks in a worker-dependent
// way; combine per-block partials in block order.
//
// Pointers need no alignment; `y` may equal an input (in place) but must not
// partly overlap one. n = 0 is allowed everywhere.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "simd/level.hpp"

namespace quillet::simd {

// ---- reductions (lane structure above) -----------------------------------

float sum(const float* x, std::size_t n) noexcept;
float sum_squares(const float* x, std::size_t n) noexcept;
float dot(const float* a, const float* b, std::size_t n) noexcept;
// Σ (x[i] - mean)^2, for variances: each term rounded as (x - mean), then
// squared like sum_squares.
float sum_squares_centered(const float* x, float mean, std::size_t n) noexcept;

// Largest value; NaN counts as minus infinity (so an empty or all-NaN row
// gives -inf). Between +0 and -0 either may be returned, the same one at
// every level.
float max(const float* x, std::size_t n) noexcept;
// First index of the largest value, NaN as minus infinity; 0 when every value
// is -inf or NaN, or n = 0. n < 2^32.
std::size_t argmax(const float* x, std::size_t n) noexcept;

// First index i with x[i] > t (NaN never is), or n when there is none; a
// scan that stops early, for threshold filters such as a running top-k.
std::size_t find_greater(const float* x, std::size_t n, float t) noexcept;

// ---- element-wise rows (one rounding per operation, in the order shown) --

void scale(float* y, const float* x, float a, std::size_t n) noexcept;              // y = x * a
void axpy(float* y, float a, const float* x, std::size_t n) noexcept;               // y = y + a * x
void add(float* y, const float* a, const float* b, std::size_t n) noexcept;         // y = a + b
void mul(float* y, const float* a, const float* b, std::size_t n) noexcept;         // y = a * b
void scale_mul(float* y, const float* x, float s, const float* w, std::size_t n) noexcept;  // y = (x * s) * w

// Rotary pairs, each product rounded then combined (a' = a*c - b*s,
// b' = a*s + b*c): pair i is (a[i], b[i]) in rotate, (x[2i], x[2i+1]) in
// rotate_interleaved, turned by the angle whose cos and sin are c[i], s[i].
void rotate(float* a, float* b, const float* c, const float* s, std::size_t n) noexcept;
void rotate_interleaved(float* x, const float* c, const float* s, std::size_t pairs) noexcept;

// ---- conversions -----------------------------------------------------------
// IEEE half and bfloat16. Widening is exact (NaN payloads and subnormals
// kept); narrowing rounds to nearest even, f16 overflows to infinity from
// 65520 up, NaN stays NaN with its top payload bits and the quiet bit set.
// The row forms give the scalar forms' bits at every level.

inline float f16_to_f32(std::uint16_t h) noexcept {
  // Masks rather than branches, so that loops over it vectorize.
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t em = h & 0x7FFFu;
  // Normal: shift into place and rebias (15 -> 127); infinity and NaN need
  // the exponent field all ones, one more rebias step.
  const std::uint32_t special = 0u - static_cast<std::uint32_t>(em >= 0x7C00u);
  const std::uint32_t normal = (em << 13) + (112u << 23) + (special & (112u << 23));
  // Subnormal or zero: em * 2^-24 is exact in f32.
  const std::uint32_t small = 0u - static_cast<std::uint32_t>(em < 0x400u);
  const std::uint32_t sub =
      std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(em)) * 0x1p-24f);
  return std::bit_cast<float>(sign | (sub & small) | (normal & ~small));
}

std::uint16_t f32_to_f16(float f) noexcept;

inline float bf16_to_f32(std::uint16_t b) noexcept { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

inline std::uint16_t f32_to_bf16(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
  return static_cast<std::uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}


void f16_to_f32(float* y, const std::uint16_t* x, std::size_t n) noexcept;  // exact, NaN payloads kept
void f32_to_f16(std::uint16_t* y, const float* x, std::size_t n) noexcept;  // nearest even
void bf16_to_f32(float* y, const std::uint16_t* x, std::size_t n) noexcept;  // exact
void e4m3_to_f32(float* y, const std::uint8_t* x, std::size_t n) noexcept;   // exact; NaN codes give quiet NaN
// y = e4m3(x) * scale (the widening exact, one rounding of the product).
void e4m3_to_f32_scaled(float* y, const std::uint8_t* x, std::size_t n, float scale) noexcept;
// Runs of 32 codes, run b times scales[b].
void e4m3_blocks_to_f32(float* y, const std::uint8_t* x, const float* scales, std::size_t blocks) noexcept;
// Sum of (e4m3(q) * scale) * x without a widened row in memory; summation
// order is the level's own.
float e4m3_dot_scaled(const std::uint8_t* q, const float* x, std::size_t n, float scale) noexcept;
// The same over runs of 32 codes, run b under scales[b].
float e4m3_blocks_dot(const std::uint8_t* q, const float* scales, const float* x, std::size_t blocks) noexcept;
void f32_to_bf16(std::uint16_t* y, const float* x, std::size_t n) noexcept;  // nearest even, NaN quieted

// Dots of a narrow row with an f32 row, lane structure as dot (the narrow
// value widened exactly first).
float dot_f16(const std::uint16_t* a, const float* b, std::size_t n) noexcept;
float dot_bf16(const std::uint16_t* a, const float* b, std::size_t n) noexcept;

// ---- int8 ------------------------------------------------------------------

// Exact Σ a[i] * b[i]; exact (no overflow) for n <= 131072.
std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept;

// Exact Σ over each 32-value block: out[k] = Σ_i a[k*a_stride + i] * b[k*b_stride + i]
// for i < 32 (strides in bytes), e.g. the quants of Q8_0 blocks in place.
void dot_i8_blocks32(std::int32_t* out, const std::int8_t* a, std::size_t a_stride, const std::int8_t* b,
                     std::size_t b_stride, std::size_t blocks) noexcept;

// Dot of two rows of Q8_0 blocks (34 bytes: f16 scale d, then 32 int8):
// Σ_k (da_k * db_k) * isum_k. The scale product is exact in f32; block k's
// term is accumulated into lane k % 8 (fused at Avx2/Avx512, rounded then
// added at Portable), lanes combine by halving as above.
float dot_q8_0(const void* a, const void* b, std::size_t blocks) noexcept;

}  // namespace quillet::simd
