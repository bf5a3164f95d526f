// E4M3 activation quantizers: block-scaled (one UE8M0 byte per 32 values,
// or one f32 per 32 for the b32f form) from f32, f16 and bf16 activations,
// optionally through a smoothing vector or a gated activation (SwiGLU or
// GeGLU over two buffers, two halves of a row, or interleaved gate/up
// columns), and row-scaled gated forms that first sum split-K planes.
// Block forms work on whole 32-value runs of the flat output (a partial last
// run when n is not a multiple of 32); row forms on whole rows.
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <bit>
#include <cstring>
#include <utility>

#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/signatures.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Bf16 = std::uint16_t;
using Half = std::uint16_t;

int status() { return rt::cuda_get_last_error(); }

template <class T>
T* P(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

enum class Act : int { Gelu = 0, Silu = 1 };

// y = act(g) * u, the element-wise GLUs of the pack (the GELU is geglu's).
void glu(Act a, float* y, const float* g, const float* u, std::size_t n) {
  if (a == Act::Silu) {
    simd::silu_mul(y, g, u, n);
  } else {
    simd::gelu_tanh_mul(y, g, u, n);
  }
}

void widen(float* y, const float* x, std::size_t n) { std::memcpy(y, x, n * sizeof(float)); }
void widen_bf16(float* y, const Bf16* x, std::size_t n) { simd::bf16_to_f32(y, x, n); }
void widen_f16(float* y, const Half* x, std::size_t n) { simd::f16_to_f32(y, x, n); }

// ---- value sources: fill v[0, m) with output elements i .. i + m - 1 -------

struct Plain {
  const float* x;
  void load(std::uint64_t i, std::uint32_t m, float* v) const { widen(v, x + i, m); }
};
struct PlainF16 {
  const Half* x;
  void load(std::uint64_t i, std::uint32_t m, float* v) const { widen_f16(v, x + i, m); }
};
// The smoothing factor divides its column (the weight's column was
// multiplied by it), so the product is unchanged.
struct Smooth {
  const float* x;
  const float* smooth;
  std::uint32_t width;
  void load(std::uint64_t i, std::uint32_t m, float* v) const {
    for (std::uint32_t k = 0; k < m; ++k) v[k] = x[i + k] / smooth[(i + k) % width];
  }
};
template <class T>
struct TwoBuffers {
  const T* g;
  const T* u;
  Act act;
  const float* smooth = nullptr;  // SwiGLU then smoothing
  std::uint32_t width = 1;
  void load(std::uint64_t i, std::uint32_t m, float* v) const {
    float gg[fp8::kBlock], uu[fp8::kBlock];
    if constexpr (std::is_same_v<T, float>) {
      widen(gg, g + i, m), widen(uu, u + i, m);
    } else {
      widen_bf16(gg, g + i, m), widen_bf16(uu, u + i, m);
    }
    glu(act, v, gg, uu, m);
    if (smooth != nullptr)
      for (std::uint32_t k = 0; k < m; ++k) v[k] /= smooth[(i + k) % width];
  }
};
// Rows of 2 x cols inputs: gate half then up half, or gate and up columns
// interleaved as the gate/up weight image orders its rows (2j gate, 2j + 1 up).
template <class T, bool Interleaved>
struct RowPairs {
  const T* x;
  std::uint64_t cols;
  Act act;
  void load(std::uint64_t i, std::uint32_t m, float* v) const {
    float gg[fp8::kBlock], uu[fp8::kBlock];
    for (std::uint32_t k = 0; k < m; ++k) {
      const std::uint64_t e = i + k, row = e / cols, j = e % cols;
      const T* base = x + row * 2 * cols;
      const T gv = Interleaved ? base[2 * j] : base[j];
      const T uv = Interleaved ? base[2 * j + 1] : base[cols + j];
      if constexpr (std::is_same_v<T, float>) {
        gg[k] = gv, uu[k] = uv;
      } else {
        gg[k] = simd::bf16_to_f32(gv), uu[k] = simd::bf16_to_f32(uv);
      }
    }
    glu(act, v, gg, uu, m);
  }
};

// Output row r of cols values is input row index[r] / group (group a power of
// two: expert-sorted pair ids over tokens of `group` pairs each), read at a
// pitch of `stride` values.
struct Indexed {
  const float* x;
  const std::uint32_t* index;
  std::uint32_t cols, stride, group_shift;
  void load(std::uint64_t i, std::uint32_t m, float* v) const {
    // cols is a multiple of 32, so a run never crosses a row.
    const std::uint64_t row = i / cols, j = i % cols;
    widen(v, x + std::uint64_t{index[row] >> group_shift} * stride + j, m);
  }
};

// ---- block-scaled bodies ------------------------------------------------------

constexpr std::uint64_t kPerCta = 1024;  // 256 threads x 4 values

template <class Src>
void quantize_runs(const BlockRange& r, const Src& src, std::uint8_t* data, std::uint8_t* scales, std::uint64_t n) {
  const std::uint64_t a = std::min(r.begin * kPerCta, n), b = std::min(r.end * kPerCta, n);
  float v[fp8::kBlock];
  for (std::uint64_t i = a; i < b; i += fp8::kBlock) {
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(fp8::kBlock, n - i));
    src.load(i, m, v);
    fp8::encode_mx_block(v, m, data + i, scales + i / fp8::kBlock);
  }
}

void kq_plain(const BlockRange& r, const float* x, std::uint8_t* d, std::uint8_t* s, std::uint32_t n) {
  quantize_runs(r, Plain{x}, d, s, n);
}
void kq_plain_f16(const BlockRange& r, const Half* x, std::uint8_t* d, std::uint8_t* s, std::uint32_t n) {
  quantize_runs(r, PlainF16{x}, d, s, n);
}
void kq_smooth(const BlockRange& r, const float* x, const float* sm, std::uint8_t* d, std::uint8_t* s, std::uint32_t n,
               std::uint32_t width) {
  quantize_runs(r, Smooth{x, sm, width}, d, s, n);
}
template <int A>
void kq_glu(const BlockRange& r, const float* g, const float* u, std::uint8_t* d, std::uint8_t* s, std::uint32_t n) {
  quantize_runs(r, TwoBuffers<float>{g, u, Act{A}}, d, s, n);
}
void kq_swiglu_smooth(const BlockRange& r, const float* g, const float* u, const float* sm, std::uint8_t* d,
                      std::uint8_t* s, std::uint32_t n, std::uint32_t width) {
  quantize_runs(r, TwoBuffers<float>{g, u, Act::Silu, sm, width}, d, s, n);
}
void kq_swiglu_b16(const BlockRange& r, const Bf16* g, const Bf16* u, std::uint8_t* d, std::uint8_t* s,
                   std::uint32_t n) {
  quantize_runs(r, TwoBuffers<Bf16>{g, u, Act::Silu}, d, s, n);
}
void kq_swiglu_b16_gu(const BlockRange& r, const Bf16* gu, std::uint8_t* d, std::uint8_t* s, std::uint32_t n,
                      std::uint32_t width) {
  quantize_runs(r, RowPairs<Bf16, false>{gu, width, Act::Silu}, d, s, n);
}
template <int A, bool Interleaved>
void kq_glu_rows(const BlockRange& r, const float* x, std::uint8_t* d, std::uint8_t* s, std::uint32_t cols,
                 std::uint32_t n) {
  quantize_runs(r, RowPairs<float, Interleaved>{x, cols, Act{A}}, d, s, n);
}
void kq_indexed(const BlockRange& r, const float* x, std::uint8_t* d, std::uint8_t* s, const std::uint32_t* index,
                std::uint32_t cols, std::uint32_t stride, std::uint32_t group_shift, std::uint32_t n) {
  quantize_runs(r, Indexed{x, index, cols, stride, group_shift}, d, s, n);
}
// GeGLU over two halves into rows padded to f_pad columns: output element i
// (row i / f, column i % f) lands at row * f_pad + column; the padding
// columns and their scale bytes are left as they are.
void kq_geglu2_pad(const BlockRange& r, const float* x, std::uint8_t* d, std::uint8_t* s, std::uint32_t f,
                   std::uint32_t f_pad, std::uint32_t n) {
  const RowPairs<float, false> src{x, f, Act::Gelu};
  const std::uint64_t a = std::min(r.begin * kPerCta, std::uint64_t{n}), b = std::min(r.end * kPerCta, std::uint64_t{n});
  float v[fp8::kBlock];
  for (std::uint64_t i = a; i < b; i += fp8::kBlock) {
    src.load(i, fp8::kBlock, v);
    const std::uint64_t at = (i / f) * f_pad + i % f;
    fp8::encode_mx_block(v, fp8::kBlock, d + at, s + at / fp8::kBlock);
  }
}

// One f32 scale per 32 values: amax / 448 (1 for a zero block); 8 runs a CTA.
void kq_b32f(const BlockRange& r, const float* x, std::uint8_t* d, float* s, std::uint32_t n) {
  const std::uint64_t runs = n / fp8::kBlock;
  for (std::uint64_t b = std::min(r.begin * 8, runs); b < std::min(r.end * 8, runs); ++b) {
    const float* v = x + b * fp8::kBlock;
    s[b] = numeric::e4m3_row_scale(numeric::finite_max_abs(v, fp8::kBlock));
    fp8::encode_scaled(v, fp8::kBlock, s[b], d + b * fp8::kBlock);
  }
}

// ---- row-scaled gated bodies -----------------------------------------------

constexpr std::uint32_t kPiece = 256;

// Row `row` of act(g) * u for columns [c, c + m), g and u summed over nz
// planes of rows x 2 cols (two halves) first.
template <class T>
void glu_row_piece(const T* x, std::uint64_t rows, std::uint64_t cols, std::uint32_t nz, Act act, std::uint64_t row,
                   std::uint64_t c, std::uint32_t m, float* v) {
  float g[kPiece], u[kPiece], t[kPiece];
  for (std::uint32_t z = 0; z < nz; ++z) {
    const T* base = x + (z * rows + row) * 2 * cols;
    float* gd = z == 0 ? g : t;
    if constexpr (std::is_same_v<T, float>) {
      widen(gd, base + c, m);
    } else {
      widen_bf16(gd, base + c, m);
    }
    if (z != 0)
      for (std::uint32_t k = 0; k < m; ++k) g[k] += t[k];
    float* ud = z == 0 ? u : t;
    if constexpr (std::is_same_v<T, float>) {
      widen(ud, base + cols + c, m);
    } else {
      widen_bf16(ud, base + cols + c, m);
    }
    if (z != 0)
      for (std::uint32_t k = 0; k < m; ++k) u[k] += t[k];
  }
  glu(act, v, g, u, m);
}

Dim3 quarter_grid(std::uint32_t n) { return Dim3{(n / 4 + 255u) >> 8, 1, 1}; }
using U8 = std::uint8_t;

template <int A, bool Interleaved>
int glu2_blocks(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, StreamHandle st) {
  const std::uint32_t n = cols * rows;
  if (n == 0) return 0;
  if (Interleaved && cols % 8 != 0) return 1;
  static const auto k = make_kernel(Interleaved ? (A == 1 ? "kq_swiglu2i" : "kq_geglu2i") : (A == 1 ? "kq_swiglu2" : "kq_geglu2"),
                                    0, 0, &kq_glu_rows<A, Interleaved>);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(x), P<U8>(d), P<U8>(s), cols, n);
  return status();
}

template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}

}  // namespace

int launch_quantize_e4m3(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st) {
  if (n == 0) return 0;
  static const auto k = make_kernel("kq_plain", 0, 0, &kq_plain);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(x), P<U8>(d), P<U8>(s), n);
  return status();
}

int launch_quantize_e4m3_i16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t half_input,
                             StreamHandle st) {
  if (n == 0) return 0;
  if (half_input == 0) return launch_quantize_e4m3(x, d, s, n, st);
  static const auto k = make_kernel("kq_plain_f16", 0, 0, &kq_plain_f16);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const Half>(x), P<U8>(d), P<U8>(s), n);
  return status();
}

int launch_quantize_e4m3_smooth(DevPtr x, DevPtr smooth, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t width,
                                StreamHandle st) {
  if (n == 0) return 0;
  if (n % 32 != 0 || width % 4 != 0 || width == 0) return 1;
  static const auto k = make_kernel("kq_smooth", 0, 0, &kq_smooth);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(x), P<const float>(smooth), P<U8>(d), P<U8>(s), n,
               width);
  return status();
}

int launch_quantize_e4m3_swiglu(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st) {
  if (n == 0) return 0;
  static const auto k = make_kernel("kq_swiglu", 0, 0, &kq_glu<1>);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(g), P<const float>(u), P<U8>(d), P<U8>(s), n);
  return status();
}

int launch_quantize_e4m3_geglu(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st) {
  if (n == 0) return 0;
  static const auto k = make_kernel("kq_geglu", 0, 0, &kq_glu<0>);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(g), P<const float>(u), P<U8>(d), P<U8>(s), n);
  return status();
}

int launch_quantize_e4m3_swiglu_smooth(DevPtr g, DevPtr u, DevPtr smooth, DevPtr d, DevPtr s, std::uint32_t n,
                                       std::uint32_t width, StreamHandle st) {
  if (n == 0) return 0;
  if (n % 32 != 0 || width % 4 != 0 || width == 0) return 1;
  static const auto k = make_kernel("kq_swiglu_smooth", 0, 0, &kq_swiglu_smooth);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(g), P<const float>(u), P<const float>(smooth),
               P<U8>(d), P<U8>(s), n, width);
  return status();
}

int launch_quantize_e4m3_swiglu_b16(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st) {
  if (n == 0) return 0;
  if (n % 32 != 0) return 1;
  static const auto k = make_kernel("kq_swiglu_b16", 0, 0, &kq_swiglu_b16);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const Bf16>(g), P<const Bf16>(u), P<U8>(d), P<U8>(s), n);
  return status();
}

int launch_quantize_e4m3_swiglu_b16_gu(DevPtr gu, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t width,
                                       StreamHandle st) {
  if (n == 0) return 0;
  if (n % 32 != 0 || width % 4 != 0 || width == 0) return 1;
  static const auto k = make_kernel("kq_swiglu_b16_gu", 0, 0, &kq_swiglu_b16_gu);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const Bf16>(gu), P<U8>(d), P<U8>(s), n, width);
  return status();
}

int launch_quantize_e4m3_geglu2(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, StreamHandle st) {
  return glu2_blocks<0, false>(x, d, s, cols, rows, st);
}
int launch_quantize_e4m3_swiglu2(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle st) {
  return glu2_blocks<1, false>(x, d, s, cols, rows, st);
}
int launch_quantize_e4m3_geglu2i(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle st) {
  return glu2_blocks<0, true>(x, d, s, cols, rows, st);
}
int launch_quantize_e4m3_swiglu2i(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                  StreamHandle st) {
  return glu2_blocks<1, true>(x, d, s, cols, rows, st);
}

int launch_quantize_e4m3_b32f(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st) {
  if (n == 0) return 0;
  if (n % 32 != 0) return 1;
  static const auto k = make_kernel("kq_b32f", 0, 0, &kq_b32f);
  launch_plain(k, Dim3{(n / 32 + 7) >> 3, 1, 1}, kBlock256, 0, st, P<const float>(x), P<U8>(d), P<float>(s), n);
  return status();
}

int launch_quantize_e4m3_indexed(DevPtr x, DevPtr d, DevPtr s, DevPtr index, std::uint32_t cols,
                                 std::uint32_t stride, std::uint32_t group, std::uint32_t rows, StreamHandle st) {
  const std::uint32_t n = cols * rows;
  if (n == 0) return 0;
  if (cols % 32 != 0 || stride % 32 != 0) return 1;
  if (group == 0 || (group & (group - 1)) != 0) return 1;
  static const auto k = make_kernel("kq_indexed", 0, 0, &kq_indexed);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(x), P<U8>(d), P<U8>(s),
               P<const std::uint32_t>(index), cols, stride, static_cast<std::uint32_t>(std::countr_zero(group)), n);
  return status();
}

int launch_quantize_e4m3_geglu2_pad(DevPtr x, DevPtr d, DevPtr s, std::uint32_t f, std::uint32_t f_pad,
                                    std::uint32_t rows, StreamHandle st) {
  const std::uint32_t n = f * rows;
  if (n == 0) return 0;
  if (f % 32 != 0 || f_pad % 32 != 0) return 1;
  // A row narrower than its values would run into the next row.
  if (f_pad < f) return 1;
  static const auto k = make_kernel("kq_geglu2_pad", 0, 0, &kq_geglu2_pad);
  launch_plain(k, quarter_grid(n), kBlock256, 0, st, P<const float>(x), P<U8>(d), P<U8>(s), f, f_pad, n);
  return status();
}

// ---- row quantizers ---------------------------------------------------------------
// A row's scale needs its whole maximum before any code is written. One
// block a row serves most shapes; few rows on many SMs split each row over
// slices (grid.y): either every slice block reduces the whole row itself
// (one launch), or a first launch leaves slice maxima in the pack-wide
// scratch and a second quantizes (two launches). Rows are walked in pieces,
// twice, so no row width needs a buffer of its size.

namespace {

template <class T>
struct PlainRows {
  const T* x;
  std::uint32_t k;
  void load(std::uint64_t row, std::uint64_t c, std::uint32_t m, float* v) const {
    if constexpr (std::is_same_v<T, float>) {
      widen(v, x + row * k + c, m);
    } else {
      widen_f16(v, x + row * k + c, m);
    }
  }
};
// Gated rows over nz planes of rows x 2 cols (gate half, up half), summed first.
template <class T>
struct GluRows {
  const T* x;
  std::uint32_t rows, cols, nz;
  Act act;
  void load(std::uint64_t row, std::uint64_t c, std::uint32_t m, float* v) const {
    glu_row_piece(x, rows, cols, nz, act, row, c, m, v);
  }
};

template <class Src>
float range_amax(const Src& src, std::uint64_t row, std::uint64_t c0, std::uint64_t c1) {
  float v[kPiece], amax = 0.0f;
  for (std::uint64_t c = c0; c < c1; c += kPiece) {
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, c1 - c));
    src.load(row, c, m, v);
    amax = std::max(amax, numeric::finite_max_abs(v, m));
  }
  return amax;
}

template <class Src>
void range_codes(const Src& src, std::uint64_t row, std::uint64_t c0, std::uint64_t c1, float scale,
                 std::uint8_t* dr) {
  float v[kPiece];
  for (std::uint64_t c = c0; c < c1; c += kPiece) {
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, c1 - c));
    src.load(row, c, m, v);
    fp8::encode_scaled(v, m, scale, dr + c);
  }
}

// Columns of slice `slice` of S: whole 32-value runs, the last slices shorter or empty.
std::pair<std::uint64_t, std::uint64_t> slice_cols(std::uint32_t k, std::uint32_t slice, std::uint32_t slices) {
  const std::uint64_t runs = k / fp8::kBlock, per = (runs + slices - 1) / slices * fp8::kBlock;
  return {std::min<std::uint64_t>(k, slice * per), std::min<std::uint64_t>(k, (slice + 1) * per)};
}

// Grid (rows, 1): block b is row b.
template <class Src>
void rows_whole(const BlockRange& r, const Src& src, std::uint8_t* d, float* s, std::uint32_t k) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const float scale = numeric::e4m3_row_scale(range_amax(src, row, 0, k));
    s[row] = scale;
    range_codes(src, row, 0, k, scale, d + row * k);
  }
}
// Grid (rows, S), one launch: each block reduces its whole row, slice 0
// writes the scale, every block codes its slice.
template <class Src>
void rows_sliced(const BlockRange& r, const Src& src, std::uint8_t* d, float* s, std::uint32_t k) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 at = r.block_idx(b);
    const float scale = numeric::e4m3_row_scale(range_amax(src, at.x, 0, k));
    if (at.y == 0) s[at.x] = scale;
    const auto [c0, c1] = slice_cols(k, at.y, r.grid.y);
    range_codes(src, at.x, c0, c1, scale, d + std::uint64_t{at.x} * k);
  }
}
// Grid (rows, S), first of two launches: slice maxima at row x S + slice.
template <class Src>
void rows_slice_max(const BlockRange& r, const Src& src, float* maxima, std::uint32_t k) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 at = r.block_idx(b);
    const auto [c0, c1] = slice_cols(k, at.y, r.grid.y);
    maxima[std::uint64_t{at.x} * r.grid.y + at.y] = range_amax(src, at.x, c0, c1);
  }
}
// Second launch: the row's scale from its slice maxima, then the slice's codes.
template <class Src>
void rows_slice_codes(const BlockRange& r, const Src& src, std::uint8_t* d, float* s, std::uint32_t k,
                      const float* maxima) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 at = r.block_idx(b);
    float amax = 0.0f;
    for (std::uint32_t j = 0; j < r.grid.y; ++j) amax = std::max(amax, maxima[std::uint64_t{at.x} * r.grid.y + j]);
    const float scale = numeric::e4m3_row_scale(amax);
    if (at.y == 0) s[at.x] = scale;
    const auto [c0, c1] = slice_cols(k, at.y, r.grid.y);
    range_codes(src, at.x, c0, c1, scale, d + std::uint64_t{at.x} * k);
  }
}

// Plain rows (f32 or f16).
template <class T>
void kq_rows(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t k) {
  rows_whole(r, PlainRows<T>{x, k}, d, s, k);
}
template <class T>
void kq_rows_sliced(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t k) {
  rows_sliced(r, PlainRows<T>{x, k}, d, s, k);
}
template <class T>
void kq_rows_slice_max(const BlockRange& r, const T* x, float* maxima, std::uint32_t k, std::uint32_t) {
  rows_slice_max(r, PlainRows<T>{x, k}, maxima, k);
}
template <class T>
void kq_rows_slice_codes(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t k,
                         const float* maxima, std::uint32_t) {
  rows_slice_codes(r, PlainRows<T>{x, k}, d, s, k, maxima);
}

// Gated rows; the row count is grid.x.
template <int A>
GluRows<float> glu_src(const BlockRange& r, const float* x, std::uint32_t cols, std::uint32_t nz) {
  return GluRows<float>{x, r.grid.x, cols, nz, Act{A}};
}
template <int A>
void kq_glu2_rows(const BlockRange& r, const float* x, std::uint8_t* d, float* s, std::uint32_t cols,
                  std::uint32_t nz) {
  rows_whole(r, glu_src<A>(r, x, cols, nz), d, s, cols);
}
template <int A>
void kq_glu2_rows_fused(const BlockRange& r, const float* x, std::uint8_t* d, float* s, std::uint32_t cols,
                        std::uint32_t nz) {
  rows_sliced(r, glu_src<A>(r, x, cols, nz), d, s, cols);
}
template <int A>
void kq_glu2_slice_max(const BlockRange& r, const float* x, float* maxima, std::uint32_t cols, std::uint32_t nz) {
  rows_slice_max(r, glu_src<A>(r, x, cols, nz), maxima, cols);
}
template <int A>
void kq_glu2_slice_codes(const BlockRange& r, const float* x, std::uint8_t* d, float* s, std::uint32_t cols,
                         const float* maxima, std::uint32_t nz) {
  rows_slice_codes(r, glu_src<A>(r, x, cols, nz), d, s, cols, maxima);
}
template <int A>
void kq_glu2_rows_b16(const BlockRange& r, const Bf16* x, std::uint8_t* d, float* s, std::uint32_t cols) {
  rows_whole(r, GluRows<Bf16>{x, r.grid.x, cols, 1, Act{A}}, d, s, cols);
}

ProcessScratch g_rowq_scratch;
CachedSwitch g_no_rowq2{"QUILLET_NO_ROWQ2", CachedSwitch::Form::Presence};
CachedValue g_rowq2_sms;
CachedValue g_one_pass_sms[2];  // f16 and f32 instances

std::uint32_t ceil_u32(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }
std::uint32_t groups_of(std::uint32_t p) { return p <= 1 ? 1 : p <= 2 ? 2 : p <= 4 ? 4 : 8; }
int group_index(std::uint32_t v) { return v == 1 ? 0 : v == 2 ? 1 : v == 4 ? 2 : 3; }

// k1164<T, V> (one block a row) and k1166<T, V> (slices of a row), V = 1, 2, 4, 8.
template <class T, bool Sliced>
const auto& one_pass_kernel(std::uint32_t v) {
  constexpr bool kF32 = std::is_same_v<T, float>;
  static const char* const names[2][2][4] = {
      {{"k1164<__half,1u>", "k1164<__half,2u>", "k1164<__half,4u>", "k1164<__half,8u>"},
       {"k1166<__half,1u>", "k1166<__half,2u>", "k1166<__half,4u>", "k1166<__half,8u>"}},
      {{"k1164<float,1u>", "k1164<float,2u>", "k1164<float,4u>", "k1164<float,8u>"},
       {"k1166<float,1u>", "k1166<float,2u>", "k1166<float,4u>", "k1166<float,8u>"}}};
  constexpr auto body = Sliced ? &kq_rows_sliced<T> : &kq_rows<T>;
  const char* const* n = names[kF32 ? 1 : 0][Sliced ? 1 : 0];
  static const std::array ks = {make_kernel(n[0], 144, 1024, body), make_kernel(n[1], 144, 1024, body),
                                make_kernel(n[2], 144, 1024, body), make_kernel(n[3], 144, 1024, body)};
  return ks[group_index(v)];
}

// The one-pass service: launches one kernel that quantizes every row, or
// declines (false) and launches nothing. One instance (switches and SM
// count cached apart) per input type.
template <class T>
bool rowq_one_pass(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, StreamHandle st) {
  static CachedSwitch no_one_pass{"QUILLET_NO_ROWQ1P", CachedSwitch::Form::Presence};
  static CachedSwitch no_split{"QUILLET_NO_ROWQ1PC", CachedSwitch::Form::Presence};
  static CachedSwitch vslice{"QUILLET_ROWQ_VSLICE", CachedSwitch::Form::Number, 1};
  static CachedSwitch vs256{"QUILLET_ROWQ_VS256", CachedSwitch::Form::Number, 0};
  static CachedSwitch no_narrow{"QUILLET_NO_ROWQ_NARROW", CachedSwitch::Form::Presence};
  CachedValue& sms = g_one_pass_sms[std::is_same_v<T, float> ? 1 : 0];
  if (no_one_pass.on()) return false;
  const std::uint32_t c4 = cols / 4, passes = (c4 + 1023) >> 10;
  if (passes > 8) return false;
  const std::uint32_t v = groups_of(passes);
  const auto nsm = static_cast<std::uint32_t>(sms.get([] { return static_cast<int>(sm_count_or(148)); }));
  auto run = [&](bool sliced, std::uint32_t groups, Dim3 grid, std::uint32_t threads) {
    const auto& k = sliced ? one_pass_kernel<T, true>(groups) : one_pass_kernel<T, false>(groups);
    launch_pdl(k, grid, Dim3{threads, 1, 1}, 0, st, P<const T>(x), P<U8>(d), P<float>(s), cols);
    return true;
  };
  std::uint32_t h = 1;
  if (!no_split.on()) {
    if (4 * rows < nsm) {
      h = std::max(std::min({ceil_u32(nsm, 4 * rows), 8u, passes}), 1u);
    } else if (rows >= 2 * nsm) {
      h = 1;
    } else if (vslice.on()) {
      if (vs256.on()) {
        const std::uint32_t block = c4 <= 2048 ? 256 : c4 <= 4096 ? 512 : 1024;
        const std::uint32_t w = ceil_u32(c4, block), e = std::min(ceil_u32(4 * nsm, rows), 8u);
        return run(true, 8, Dim3{rows, std::max(std::min(w, e), 1u), 1}, block);
      }
      h = std::max(std::min({ceil_u32(2 * nsm, rows), 8u, passes}), 1u);
    }
  }
  if (!no_narrow.on() && h == 1 && rows >= 2 * nsm) {
    const std::uint32_t q = ceil_u32(c4, 256);
    if (q <= 8) return run(false, groups_of(q), Dim3{rows, 1, 1}, 256);
  }
  return h <= 1 ? run(false, v, Dim3{rows, 1, 1}, 1024) : run(true, v, Dim3{rows, h, 1}, 1024);
}

// The row launchers: the one-pass service first, then one block a row, or
// the two launches over slices when few rows come and the scratch exists.
template <class T>
int quantize_rows(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows, StreamHandle st) {
  constexpr bool kF32 = std::is_same_v<T, float>;
  if (rowq_one_pass<T>(x, d, s, k, rows, st)) return status();
  const std::uint32_t slices = rowq2_slices(rows);
  if (slices <= 1) {
    static const auto one = make_kernel(kF32 ? "k1162<float>" : "k1162<__half>", 0, 0, &kq_rows<T>);
    launch_pdl(one, Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, 0, st, P<const T>(x), P<U8>(d), P<float>(s), k);
    return status();
  }
  static const auto first = make_kernel(kF32 ? "k1248<float>" : "k1248<__half>", 0, 0, &kq_rows_slice_max<T>);
  static const auto second = make_kernel(kF32 ? "k1167<float>" : "k1167<__half>", 0, 0, &kq_rows_slice_codes<T>);
  const DevPtr maxima = rowq_scratch();
  const Dim3 grid{rows, slices, 1};
  launch_pdl(first, grid, kBlock256, 0, st, P<const T>(x), P<float>(maxima), k, 1u);
  launch_pdl(second, grid, kBlock256, 0, st, P<const T>(x), P<U8>(d), P<float>(s), k, P<const float>(maxima), 1u);
  return status();
}

// Gated rows: one block a row, the 8 slices of a row in one launch (the
// cluster form), or the two launches over the scratch.
template <int A>
int glu2_rows(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, std::uint32_t nz,
              StreamHandle st) {
  if (rows == 0) return 0;
  if (cols % 32 != 0 || nz == 0) return 1;
  const std::uint32_t slices = rowq2_slices(rows);
  if (slices == 8 && glu2_fuse_enabled()) {
    static const auto k = make_kernel(A == 1 ? "k1155<1>" : "k1155<0>", 0, 256, &kq_glu2_rows_fused<A>);
    launch_pdl(k, Dim3{rows, 8, 1}, kBlock256, 0, st, P<const float>(x), P<U8>(d), P<float>(s), cols, nz);
    return status();
  }
  if (slices <= 1) {
    static const auto k = make_kernel(A == 1 ? "k1152<1>" : "k1152<0>", 144, 0, &kq_glu2_rows<A>);
    launch_pdl(k, Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, 0, st, P<const float>(x), P<U8>(d), P<float>(s), cols, nz);
    return status();
  }
  static const auto first = make_kernel(A == 1 ? "k1247<1>" : "k1247<0>", 128, 0, &kq_glu2_slice_max<A>);
  static const auto second = make_kernel(A == 1 ? "k1154<1>" : "k1154<0>", 0, 0, &kq_glu2_slice_codes<A>);
  const DevPtr maxima = rowq_scratch();
  const Dim3 grid{rows, slices, 1};
  launch_pdl(first, grid, kBlock256, 0, st, P<const float>(x), P<float>(maxima), cols, nz);
  launch_pdl(second, grid, kBlock256, 0, st, P<const float>(x), P<U8>(d), P<float>(s), cols, P<const float>(maxima),
             nz);
  return status();
}

CachedSwitch g_no_glu2_1p{"QUILLET_NO_GLU2_1P", CachedSwitch::Form::Presence};
constexpr std::uint32_t kGlu2SmemMax = 115712;
std::mutex g_glu2_raise_mutex;
bool g_glu2_raised[2] = {false, false};  // once per process and activation

// bf16 gated rows: the shared-memory one-pass kernel while the row fits in
// 113 KiB, the register one-pass kernel up to 32768 columns, else the
// multi-pass one. All compute the same bytes.
template <int A>
int glu2_rows_b16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, StreamHandle st) {
  static const auto smem = make_kernel(A == 1 ? "k1150<1>" : "k1150<0>", 144, 1024, &kq_glu2_rows_b16<A>);
  static const auto regs = make_kernel(A == 1 ? "k1149<1,8u>" : "k1149<0,8u>", 144, 1024, &kq_glu2_rows_b16<A>);
  static const auto multi = make_kernel(A == 1 ? "k1151<1>" : "k1151<0>", 144, 0, &kq_glu2_rows_b16<A>);
  const bool one_pass = !g_no_glu2_1p.on();
  const Dim3 grid{rows, 1, 1}, block{1024, 1, 1};
  auto args = [&](const auto& k, std::uint32_t bytes) {
    launch_pdl(k, grid, block, bytes, st, P<const Bf16>(x), P<U8>(d), P<float>(s), cols);
  };
  // A device that cannot give the row its shared memory takes the register
  // kernel instead of failing the launch.
  const bool fits = 4ull * cols + 144 <= static_cast<std::uint64_t>(std::max(device_smem_optin(), 0));
  if (one_pass && 4ull * cols <= kGlu2SmemMax && fits) {
    {
      const std::lock_guard<std::mutex> lock(g_glu2_raise_mutex);
      if (!g_glu2_raised[A]) {
        (void)rt::cuda_func_set_attribute(smem.handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                          static_cast<int>(kGlu2SmemMax));
        (void)rt::cuda_get_last_error();
        g_glu2_raised[A] = true;
      }
    }
    args(smem, 4 * cols);
  } else if (one_pass && (cols / 4 + 1023) / 1024 <= 8) {
    args(regs, 0);
  } else {
    args(multi, 0);
  }
  return status();
}

}  // namespace

// The slice-maxima scratch while it is a live allocation, else 0.
DevPtr rowq_scratch() {
  const auto p = reinterpret_cast<DevPtr>(g_rowq_scratch.ptr.load(std::memory_order_acquire));
  return p != 0 && rt::is_device_range(p, kRowqScratchBytes) ? p : 0;
}

std::uint32_t rowq2_slices(std::uint32_t rows) {
  if (g_no_rowq2.on() || rows > 48 || rowq_scratch() == 0) return 1;
  const auto sms = static_cast<std::uint32_t>(g_rowq2_sms.get([] { return static_cast<int>(sm_count_or(128)); }));
  return std::min<std::uint32_t>(std::max<std::uint32_t>((2 * sms - 1 + rows) / rows, 1), 8);
}

void ensure_rowq_scratch(StreamHandle s) { (void)acquire_scratch(g_rowq_scratch, kRowqScratchBytes, s); }

void reset_fp8_caches_for_testing() {
  g_rowq2_sms.forget();
  for (auto& c : g_one_pass_sms) c.forget();
  const std::lock_guard<std::mutex> lock(g_glu2_raise_mutex);
  g_glu2_raised[0] = g_glu2_raised[1] = false;
}

int launch_quantize_e4m3_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows, StreamHandle st) {
  if (rows == 0) return 0;
  if (k % 32 != 0) return 1;
  return quantize_rows<float>(x, d, s, k, rows, st);
}

int launch_quantize_e4m3_row_i16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows,
                                 std::int32_t half_input, StreamHandle st) {
  if (rows == 0) return 0;
  if (k % 32 != 0) return 1;
  return half_input == 0 ? quantize_rows<float>(x, d, s, k, rows, st) : quantize_rows<Half>(x, d, s, k, rows, st);
}

int launch_quantize_e4m3_geglu2_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                    StreamHandle st) {
  return glu2_rows<0>(x, d, s, cols, rows, 1, st);
}
int launch_quantize_e4m3_swiglu2_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                     StreamHandle st) {
  return glu2_rows<1>(x, d, s, cols, rows, 1, st);
}
int launch_quantize_e4m3_geglu2_nz(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                   std::uint32_t nz, StreamHandle st) {
  return glu2_rows<0>(x, d, s, cols, rows, nz, st);
}
int launch_quantize_e4m3_swiglu2_nz(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                    std::uint32_t nz, StreamHandle st) {
  return glu2_rows<1>(x, d, s, cols, rows, nz, st);
}

int launch_quantize_e4m3_glu2_row_b16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                      std::int32_t act, StreamHandle st) {
  if (rows == 0) return 0;
  if (cols % 32 != 0) return 1;
  return act == 1 ? glu2_rows_b16<1>(x, d, s, cols, rows, st) : glu2_rows_b16<0>(x, d, s, cols, rows, st);
}

void add_fp8_quant_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kQuant[] = {
      entry<97>(&launch_quantize_e4m3),
      entry<114>(&launch_quantize_e4m3_swiglu),
      entry<131>(&launch_quantize_e4m3_smooth),
      entry<132>(&launch_quantize_e4m3_swiglu_smooth),
      entry<182>(&launch_quantize_e4m3_geglu),
      entry<184>(&launch_quantize_e4m3_row),
      entry<188>(&launch_quantize_e4m3_geglu2),
      entry<190>(&launch_quantize_e4m3_geglu2_row),
      entry<202>(&launch_quantize_e4m3_geglu2_nz),
      entry<225>(&launch_quantize_e4m3_geglu2_pad),
      entry<240>(&launch_quantize_e4m3_indexed),
      entry<246>(&launch_quantize_e4m3_swiglu_b16),
      entry<261>(&launch_quantize_e4m3_swiglu_b16_gu),
      entry<268>(&launch_quantize_e4m3_geglu2i),
      entry<302>(&launch_quantize_e4m3_i16),
      entry<303>(&launch_quantize_e4m3_row_i16),
      entry<346>(&launch_quantize_e4m3_b32f),
      entry<356>(&launch_quantize_e4m3_swiglu2),
      entry<357>(&launch_quantize_e4m3_swiglu2i),
      entry<358>(&launch_quantize_e4m3_swiglu2_row),
      entry<359>(&launch_quantize_e4m3_swiglu2_nz),
      entry<378>(&launch_quantize_e4m3_glu2_row_b16),
  };
  for (const auto& [slot, fn] : kQuant) t.slot(slot) = fn;
}

}  // namespace quillet::packs::cuda
