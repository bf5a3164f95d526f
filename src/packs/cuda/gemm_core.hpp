#pragma once
// Host bodies of the floating-point products y[m][n] = sum over k of
// W[n][k] * X[m][k], with W and X stored as f32, f16 or bf16 rows (widened
// exactly to f32) and f32 results.
//
// Two numeric forms, each the same at every vector level and for every
// tiling and worker count:
//   * tiles (gemm_tile): each result is one fused chain acc = fma(w, x, acc)
//     over k ascending from 0, then the epilogue;
//   * dots (dot_rows): the lane structure of simd::dot (32 lanes, element k
//     in lane k % 32, fused products, lanes combined by halving), for the
//     matrix-vector kernels of one to a few rows.
// Epilogue: with beta = 0 the result overwrites y (its old value is never
// read, so NaN there does not matter); otherwise y = fma(beta, y_old, acc).
// A bias, when given, is then added (one rounding).
#include <cstdint>

namespace quillet::packs::cuda::gcore {

enum class Elem : std::uint8_t { F32, F16, BF16 };

// Rows of a matrix: row r starts at element r * ld.
struct Mat {
  const void* p = nullptr;
  Elem e = Elem::F32;
  std::uint64_t ld = 0;
};

struct Epilogue {
  float beta = 0.0f;
  const float* bias = nullptr;  // bias[n], or null
};

// Results (m, n) for n in [n0, n0 + nn), m in [m0, m0 + mm), over k in
// [k0, k1), into y[(m - m0) * ldy + (n - n0)].
void gemm_tile(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
               std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep);

// The same results in the dot form.
void dot_rows(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
              std::uint64_t k, float* y, std::uint64_t ldy, const Epilogue& ep);

}  // namespace quillet::packs::cuda::gcore
