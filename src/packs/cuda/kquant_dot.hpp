#pragma once
// Dot products of repacked k-quant weight rows with 8-bit activation rows,
// the arithmetic of every k-quant product kernel.
//
// A weight value is ws[g] * u + c[g] (kquant_records.hpp), an activation
// value xd * q with one scale per 32 values. For one super-block and one
// activation row, with D[g] = the integer dot of the group's 16 codes u with
// the activation codes, S[g] the sum of those activation codes and xd[g]
// the activation scale of group g:
//     sum over g of (ws[g] * xd[g]) * D[g] + c[g] * (xd[g] * S[g]).
// prep_row copies a row's codes into the chunk order of the weight records
// (place i of chunk c = value lane_value(c, i)), so that the integer dots of
// the four chunks add up in one 32-bit lane per group, and computes xd[g]
// and xd[g] * S[g] once (the row's own code sums: the kernels need no sums
// input for this); row_dot then runs the whole K range of one weight row
// against one to four activation rows, accumulating in vector lanes and
// adding the lanes once at the end.
//
// Levels: AVX-512 with VNNI (dpbusd), AVX2 (maddubs; IQ4_XS through the
// signed form), portable. Results are deterministic for a level and do not
// depend on threads; levels differ by float rounding.
#include <cstdint>

namespace quillet::packs::cuda::kq {

// Where one activation row's codes and scales live. Super-block s covers
// two 128-value halves; half i (= 2s + h) has its codes at q + i * q_stride
// (bytes) and its four scales at d + i * d_stride (floats). Flat rows:
// q_stride 128, d_stride 4; MMQ records: both one record group apart.
struct ActSource {
  const std::int8_t* q = nullptr;
  std::uint64_t q_stride = 128;
  const float* d = nullptr;
  std::uint64_t d_stride = 4;
};

// A row prepared for super-blocks [0, n): per super-block 256 codes in
// chunk order and 32 floats (xd[16], then xd * S[16]).
struct ActRow {
  const std::int8_t* q = nullptr;
  const float* f = nullptr;

  // The same row starting at super-block s.
  ActRow from(std::uint32_t s) const { return {q + 256ull * s, f + 32ull * s}; }
};

inline constexpr std::uint32_t kPrepFloats = 32;  // per super-block
inline constexpr std::uint32_t kPrepCodes = 256;  // per super-block

// Prepares super-blocks [0, n_sb) of `src` into `q` (n_sb * 256 codes) and
// `f` (n_sb * 32 floats).
ActRow prep_row(const ActSource& src, std::uint32_t n_sb, std::int8_t* q, float* f);

// out[i] = dot of the weight row (its records from super-block 0, n_sb of
// them) with rows[i], for i < count (1 to 4).
void row_dot(std::uint32_t type, const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb,
             const ActRow* rows, int count, float* out);

}  // namespace quillet::packs::cuda::kq
