// E4M3 activation quantizers: block-scaled (one UE8M0 byte per 32 values,
// or one f32 per 32 for the b32f form) from f32, f16 and bf16 activations,
// optionally through a smoothing vector or a gated activation (SwiGLU or
// GeGLU over two buffers, two halves of a row, or interleaved gate/up
// columns), and row-scaled gated forms that first sum split-K planes.
// Block forms work on whole 32-value runs of the flat output (a partial last
// run when n is not a multiple of 32); row forms on whole rows.
#include <algorithm>
#include <atomic>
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

// One CTA a row; two passes over the row (largest magnitude, then codes),
// so no row width needs a buffer of its size.
template <class T>
void glu_rows(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t cols, std::uint32_t rows,
              std::uint32_t nz, Act act) {
  float v[kPiece];
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float amax = 0.0f;
    for (std::uint64_t c = 0; c < cols; c += kPiece) {
      const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, cols - c));
      glu_row_piece(x, rows, cols, nz, act, row, c, m, v);
      amax = std::max(amax, numeric::finite_max_abs(v, m));
    }
    const float scale = numeric::e4m3_row_scale(amax);
    s[row] = scale;
    for (std::uint64_t c = 0; c < cols; c += kPiece) {
      const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, cols - c));
      glu_row_piece(x, rows, cols, nz, act, row, c, m, v);
      fp8::encode_scaled(v, m, scale, d + row * cols + c);
    }
  }
}
template <int A>
void kq_glu2_rows(const BlockRange& r, const float* x, std::uint8_t* d, float* s, std::uint32_t cols, std::uint32_t rows,
                  std::uint32_t nz) {
  glu_rows(r, x, d, s, cols, rows, nz, Act{A});
}
template <int A>
void kq_glu2_rows_b16(const BlockRange& r, const Bf16* x, std::uint8_t* d, float* s, std::uint32_t cols,
                      std::uint32_t rows) {
  glu_rows(r, x, d, s, cols, rows, 1, Act{A});
}

Dim3 quarter_grid(std::uint32_t n) { return Dim3{(n / 4 + 255u) >> 8, 1, 1}; }
using U8 = std::uint8_t;

template <int A>
int glu2_rows(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, std::uint32_t nz,
              StreamHandle st) {
  if (rows == 0) return 0;
  if (cols % 32 != 0 || nz == 0) return 1;
  static const auto k = make_kernel(A == 1 ? "kq_swiglu2_rows" : "kq_geglu2_rows", 0, 0, &kq_glu2_rows<A>);
  launch_pdl(k, Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, 0, st, P<const float>(x), P<U8>(d), P<float>(s), cols, rows, nz);
  return status();
}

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

// ---- row quantizers --------------------------------------------------------------
// One pass: one CTA a row. Few rows: two passes over (row, slice) blocks,
// slice maxima first, then the codes, so a short batch still fills the SMs.

namespace {

template <class T>
void load_row_piece(const T* xr, std::uint64_t c, std::uint32_t m, float* v) {
  if constexpr (std::is_same_v<T, float>) {
    widen(v, xr + c, m);
  } else {
    widen_f16(v, xr + c, m);
  }
}

template <class T>
float range_amax(const T* xr, std::uint64_t c0, std::uint64_t c1) {
  float v[kPiece], amax = 0.0f;
  for (std::uint64_t c = c0; c < c1; c += kPiece) {
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, c1 - c));
    load_row_piece(xr, c, m, v);
    amax = std::max(amax, numeric::finite_max_abs(v, m));
  }
  return amax;
}

template <class T>
void range_codes(const T* xr, std::uint64_t c0, std::uint64_t c1, float scale, std::uint8_t* dr) {
  float v[kPiece];
  for (std::uint64_t c = c0; c < c1; c += kPiece) {
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, c1 - c));
    load_row_piece(xr, c, m, v);
    fp8::encode_scaled(v, m, scale, dr + c);
  }
}

template <class T>
void kq_rows(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t k) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const T* xr = x + row * k;
    const float scale = numeric::e4m3_row_scale(range_amax(xr, 0, k));
    s[row] = scale;
    range_codes(xr, 0, k, scale, d + row * k);
  }
}

// Columns of slice `slice` of S: whole 32-value runs, the last slice shorter.
std::pair<std::uint64_t, std::uint64_t> slice_cols(std::uint32_t k, std::uint32_t slice, std::uint32_t slices) {
  const std::uint64_t runs = k / fp8::kBlock, per = (runs + slices - 1) / slices * fp8::kBlock;
  return {std::min<std::uint64_t>(k, slice * per), std::min<std::uint64_t>(k, (slice + 1) * per)};
}

// Grid (rows, S): block (row, slice) writes its slice's largest magnitude.
template <class T>
void kq_rows_slice_max(const BlockRange& r, const T* x, float* maxima, std::uint32_t k, std::uint32_t) {
  const std::uint32_t slices = r.grid.y;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 at = r.block_idx(b);
    const auto [c0, c1] = slice_cols(k, at.y, slices);
    maxima[std::uint64_t{at.x} * slices + at.y] = range_amax(x + std::uint64_t{at.x} * k, c0, c1);
  }
}

// Grid (rows, S): the row's scale from all slice maxima, then this slice's codes.
template <class T>
void kq_rows_slice_codes(const BlockRange& r, const T* x, std::uint8_t* d, float* s, std::uint32_t k,
                         const float* maxima, std::uint32_t) {
  const std::uint32_t slices = r.grid.y;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 at = r.block_idx(b);
    const std::uint64_t row = at.x;
    float amax = 0.0f;
    for (std::uint32_t j = 0; j < slices; ++j) amax = std::max(amax, maxima[row * slices + j]);
    const float scale = numeric::e4m3_row_scale(amax);
    if (at.y == 0) s[row] = scale;
    const auto [c0, c1] = slice_cols(k, at.y, slices);
    range_codes(x + row * k, c0, c1, scale, d + row * k);
  }
}

ProcessScratch g_rowq_scratch;
CachedSwitch g_no_rowq2{"QUILLET_NO_ROWQ2", CachedSwitch::Form::Presence};
CachedValue g_rowq2_sms;

// One-pass variants beyond the pack's own kernel: none in this pack, so the
// caller always launches its own.
bool rowq_select(DevPtr, DevPtr, DevPtr, std::uint32_t, std::uint32_t, StreamHandle) { return false; }
bool rowq_select_f16(DevPtr, DevPtr, DevPtr, std::uint32_t, std::uint32_t, StreamHandle) { return false; }

template <class T>
int quantize_rows(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows, StreamHandle st) {
  constexpr bool kF32 = std::is_same_v<T, float>;
  if (kF32 ? rowq_select(x, d, s, k, rows, st) : rowq_select_f16(x, d, s, k, rows, st)) return status();
  const std::uint32_t slices = rowq2_slices(rows);
  if (slices <= 1) {
    static const auto one = make_kernel(kF32 ? "k1162<float>" : "k1162<half>", 0, 0, &kq_rows<T>);
    launch_pdl(one, Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, 0, st, P<const T>(x), P<U8>(d), P<float>(s), k);
    return status();
  }
  static const auto first = make_kernel(kF32 ? "k1248<float>" : "k1248<half>", 0, 0, &kq_rows_slice_max<T>);
  static const auto second = make_kernel(kF32 ? "k1167<float>" : "k1167<half>", 0, 0, &kq_rows_slice_codes<T>);
  const DevPtr maxima = rowq_scratch();
  const Dim3 grid{rows, slices, 1};
  launch_pdl(first, grid, kBlock256, 0, st, P<const T>(x), P<float>(maxima), k, 1u);
  launch_pdl(second, grid, kBlock256, 0, st, P<const T>(x), P<U8>(d), P<float>(s), k, P<const float>(maxima), 1u);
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
  return std::min<std::uint32_t>(std::max<std::uint32_t>((2 * sms + rows - 1) / rows, 1), 8);
}

void ensure_rowq_scratch(StreamHandle s) { (void)acquire_scratch(g_rowq_scratch, kRowqScratchBytes, s); }

void reset_fp8_caches_for_testing() { g_rowq2_sms.forget(); }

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
  static const auto silu = make_kernel("kq_swiglu2_rows_b16", 0, 1024, &kq_glu2_rows_b16<1>);
  static const auto gelu = make_kernel("kq_geglu2_rows_b16", 0, 1024, &kq_glu2_rows_b16<0>);
  launch_pdl(act == 1 ? silu : gelu, Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, 0, st, P<const Bf16>(x), P<U8>(d),
             P<float>(s), cols, rows);
  return status();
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
