#pragma once
// Host bodies of every Q8_0 product: weight rows of 32-value int8 blocks with
// one f16 scale each, times activation rows that are either f32 or quantized
// per 32 values (int8 codes with an f32 or f16 scale).
//
// Numeric contract, the same at every vector level and for every tiling, so
// that a product does not depend on the kernel variant, the worker count or
// how many rows share the launch:
//   * int8 x int8: block b of the pair (n, m) gives the exact integer
//     isum_b = sum of q_w * q_a; the output is the sequential chain
//     acc = fma(float(isum_b), d_w(n, b) * s_a(m, b), acc) over b ascending,
//     starting at 0 (the scale product rounded to f32 first);
//   * int8 weight x f32 activation: the weight is dequantized exactly
//     (w = d * q fits f32) and dotted in the lane structure of the float
//     products (gemm_core.hpp), so the result equals the f32 product of the
//     dequantized weight.
// A bias, when given, is added to the finished sum (one rounding).
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda::qcore {

// Q8 weight rows: block b of row n holds 32 int8 quants at
// q + n * q_row + b * q_blk and its f16 scale at d + n * d_row + b * d_blk.
struct WeightQ8 {
  const std::uint8_t* q = nullptr;
  std::uint64_t q_row = 0, q_blk = 32;
  const std::uint8_t* d = nullptr;
  std::uint64_t d_row = 0, d_blk = 2;

  // Repacked planes (quants plane, scale plane), rows of K values.
  static WeightQ8 repacked(DevPtr qs, DevPtr scales, std::uint32_t k);
  // Raw GGUF Q8_0 blocks (34 bytes: f16 scale, 32 quants), rows of K values.
  static WeightQ8 raw(DevPtr src, std::uint32_t k);

  const std::int8_t* quants(std::uint64_t n, std::uint64_t b) const {
    return reinterpret_cast<const std::int8_t*>(q + n * q_row + b * q_blk);
  }
  std::uint16_t scale_bits(std::uint64_t n, std::uint64_t b) const;
};

// The Q8 activation rule for one run of 32 values: d = amax * c with c = 1/127
// rounded to f32, inv = 1/d (0 when d is 0), q = round-half-even(v * inv)
// clamped to +-127. NaN values are ignored by the maximum and give code 0.
// Returns d.
float quantize_run32(const float* v, std::int8_t* q);

// Quantized activation rows of K values (K / 32 blocks a row).
struct ActQ8 {
  enum class Layout : std::uint8_t {
    Flat,      // codes M x K, one f32 scale per 32 values
    FlatHalf,  // the same with f16 scales
    Mmq,       // 144-byte records of 128 values, group-major (mmq_layout.hpp)
  };
  Layout layout = Layout::Flat;
  const std::uint8_t* q = nullptr;
  const std::uint8_t* s = nullptr;
  std::uint64_t k = 0;
  std::uint64_t mp = 0;  // Mmq: rows rounded up to 128

  static ActQ8 flat(DevPtr xq, DevPtr xs, std::uint32_t k);
  static ActQ8 flat_half(DevPtr xq, DevPtr xd, std::uint32_t k);
  static ActQ8 mmq(DevPtr act, std::uint32_t k, std::uint32_t m);

  const std::int8_t* quants(std::uint64_t m, std::uint64_t b) const;
  float scale(std::uint64_t m, std::uint64_t b) const;
};

// Where a product's results go: element (m, n) of the tile at
// out[(m - m0) * ld + (n - n0)]; bias[n] is added when bias is not null.
struct Out {
  float* p = nullptr;
  std::uint64_t ld = 0;
  const float* bias = nullptr;
};

// out(m, n) for n in [n0, n0 + nn), m in [m0, m0 + mm), over blocks [b0, b1).
// Overwrites out; b0 = b1 gives zeros (plus bias).
void q8_q8_tile(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out);

// Dot of weight row n over blocks [0, blocks) with the f32 row x.
float q8_f32_dot(const WeightQ8& w, std::uint64_t n, const float* x, std::uint32_t blocks);

// Rows [n0, n0 + nn) of the weight against f32 rows [m0, m0 + mm) of x
// (row stride ldx): out(m, n) = q8_f32_dot(w, n, x + m * ldx, blocks).
void q8_f32_tile(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t nn,
                 std::uint64_t m0, std::uint32_t mm, std::uint32_t blocks, const Out& out);

}  // namespace quillet::packs::cuda::qcore
