#pragma once
// Host bodies of the floating-point products y[m][n] = sum over k of
// W[n][k] * X[m][k], with W and X stored as f32, f16 or bf16 rows (widened
// exactly to f32) and f32 results.
//
// Numeric contract, the same at every vector level and for every tiling,
// worker count and batch size (so one row gives the same bits alone or in a
// batch): each result is a dot over 16 lanes — element k of the range in lane
// (k - k0) % 16, accumulated in index order with fused products — whose lanes
// are then combined by halving (8, 4, 2, 1).
// Epilogue: with beta = 0 the result overwrites y (its old value is never
// read, so NaN there does not matter); otherwise y = fma(beta, y_old, dot).
// A bias, when given, is then added (one rounding).
#include <cstdint>

namespace quillet::packs::cuda::gcore {

enum class Elem : std::uint8_t { F32, F16, BF16 };

inline constexpr int kLanes = 16;
// The halving combine of kLanes partial sums (lanes is overwritten).
float combine_lanes(float* lanes);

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
void dot_tile(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
              std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep);

}  // namespace quillet::packs::cuda::gcore
