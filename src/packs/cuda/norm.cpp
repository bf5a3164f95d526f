// Normalization launchers: RMSNorm of one row or a batch, residual add then
// RMSNorm, post-norm add with scale (single, split and vector variants) and
// LayerNorm. One block per row; a row's sums use the fixed lane order of the
// vector helpers, so results do not depend on how rows meet workers.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/intrin.hpp"
#include "simd/level.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Bf16 = std::uint16_t;  // bfloat16 bits

// A row of floats per worker thread for widened bf16 input; grows once.
const float* as_floats(const float* x, std::uint32_t) { return x; }
const float* as_floats(const Bf16* x, std::uint32_t n) {
  thread_local std::vector<float> row;
  if (row.size() < n) row.resize(n);
  simd::bf16_to_f32(row.data(), x, n);
  return row.data();
}

// 1 / sqrt(mean of squares + eps); the sum of squares in the fixed lane order.
float inv_rms(const float* x, std::uint32_t n, float eps) {
  const float mean = n == 0 ? 0.0f : simd::sum_squares(x, n) / static_cast<float>(n);
  return 1.0f / std::sqrt(mean + eps);
}

}  // namespace

void rms_norm_row(const float* x, const float* w, float* y, std::uint32_t n, float eps) {
  const float r = inv_rms(x, n, eps);
  if (w == nullptr) {
    simd::scale(y, x, r, n);
    return;
  }
  simd::scale_mul(y, x, r, w, n);
}

namespace {

// y = ((x - mean) x inv) x gamma + beta, each step rounded (the scalar
// expression's order), so every level writes the same bits.
void affine_portable(const float* x, float mean, float inv, const float* g, const float* b, float* y,
                     std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) y[j] = (x[j] - mean) * inv * g[j] + b[j];
}
#if QL_SIMD_X86
QL_SIMD_AVX512 void affine_avx512(const float* x, float mean, float inv, const float* g, const float* b, float* y,
                                  std::uint32_t n) {
  const __m512 mv = _mm512_set1_ps(mean), iv = _mm512_set1_ps(inv);
  std::uint32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m512 t = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + j), mv), iv), _mm512_loadu_ps(g + j));
    _mm512_storeu_ps(y + j, _mm512_add_ps(t, _mm512_loadu_ps(b + j)));
  }
  affine_portable(x + j, mean, inv, g + j, b + j, y + j, n - j);
}
QL_SIMD_AVX2 void affine_avx2(const float* x, float mean, float inv, const float* g, const float* b, float* y,
                              std::uint32_t n) {
  const __m256 mv = _mm256_set1_ps(mean), iv = _mm256_set1_ps(inv);
  std::uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 t = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + j), mv), iv), _mm256_loadu_ps(g + j));
    _mm256_storeu_ps(y + j, _mm256_add_ps(t, _mm256_loadu_ps(b + j)));
  }
  affine_portable(x + j, mean, inv, g + j, b + j, y + j, n - j);
}
#endif

}  // namespace

void layer_norm_row(const float* x, const float* gamma, const float* beta, float eps, std::uint32_t n, float* y) {
  if (n == 0) return;
  const float mean = simd::sum(x, n) / static_cast<float>(n);
  const float var = simd::sum_squares_centered(x, mean, n) / static_cast<float>(n);
  const float inv = 1.0f / std::sqrt(var + eps);
  switch (simd::level()) {
#if QL_SIMD_X86
    case simd::Level::Avx512:
      affine_avx512(x, mean, inv, gamma, beta, y, n);
      return;
    case simd::Level::Avx2:
      affine_avx2(x, mean, inv, gamma, beta, y, n);
      return;
#endif
    default:
      affine_portable(x, mean, inv, gamma, beta, y, n);
  }
}

namespace {

void rms_row(const float* x, const float* w, float* y, std::uint32_t n, float eps) { rms_norm_row(x, w, y, n, eps); }

void k1221(const BlockRange& r, const float* x, const float* w, float* y, std::uint32_t n, float eps) {
  if (r.begin < r.end) rms_row(x, w, y, n, eps);
}

void k1213(const BlockRange& r, const float* x, const float* w, float* y, std::uint32_t n, float eps) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) rms_row(x + b * n, w, y + b * n, n, eps);
}

void k0010(const BlockRange& r, float* h, const float* d, const float* w, float* y, std::uint32_t n, float eps) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    float* hr = h + b * n;
    simd::add(hr, hr, d + b * n, n);
    rms_row(hr, w, y + b * n, n, eps);
  }
}

void k0693(const BlockRange& r, const float* x, const float* gamma, const float* beta, float* y, std::uint32_t n,
           float eps) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) layer_norm_row(x + b * n, gamma, beta, eps, n, y + b * n);
}

// h += scale * x * w * inv_rms(x) on columns [c0, c1) of each row.
template <class T>
void add_scale_cols(float* h, const T* x, const float* w, std::uint32_t n, float eps, float scale, std::uint32_t c0,
                    std::uint32_t c1) {
  const float* xf = as_floats(x, n);
  const float r = inv_rms(xf, n, eps);
  thread_local std::vector<float> t;
  if (t.size() < n) t.resize(n);
  simd::scale_mul(t.data() + c0, xf + c0, r, w + c0, c1 - c0);
  simd::axpy(h + c0, scale, t.data() + c0, c1 - c0);
}

template <class T>
void k1209(const BlockRange& r, float* h, const T* x, const float* w, std::uint32_t n, float eps, float scale) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) add_scale_cols(h + b * n, x + b * n, w, n, eps, scale, 0, n);
}

// Grid (rows, S): block (row, s) covers the s-th share of the row's columns
// and recomputes the row's sum of squares itself.
template <class T>
void k1208(const BlockRange& r, float* h, const T* x, const float* w, std::uint32_t n, float eps, float scale) {
  const std::uint32_t splits = r.grid.y;
  const std::uint32_t share = (n + splits - 1) / splits;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t c0 = std::min<std::uint64_t>(std::uint64_t{idx.y} * share, n);
    const std::uint32_t c1 = std::min<std::uint64_t>(std::uint64_t{c0} + share, n);
    const std::uint64_t row = idx.x;
    add_scale_cols(h + row * n, x + row * n, w, n, eps, scale, c0, c1);
  }
}

// Four-float vectors: n4 = n / 4.
void k1210(const BlockRange& r, float* h, const float* x, const float* w, std::uint32_t n4, float eps, float scale) {
  const std::uint32_t n = n4 * 4;
  for (std::uint64_t b = r.begin; b < r.end; ++b) add_scale_cols(h + b * n, x + b * n, w, n, eps, scale, 0, n);
}

using RowKernel = Kernel<const float*, const float*, float*, std::uint32_t, float>;
const RowKernel& kernel_k1221() {
  static const auto k = make_kernel("k1221", 0, 0, &k1221);
  return k;
}
const RowKernel& kernel_k1213() {
  static const auto k = make_kernel("k1213", 0, 0, &k1213);
  return k;
}
const auto& kernel_k0010() {
  static const auto k = make_kernel("k0010", 0, 0, &k0010);
  return k;
}
const auto& kernel_k0693() {
  static const auto k = make_kernel("k0693", 0, 0, &k0693);
  return k;
}
const auto& kernel_k1210() {
  static const auto k = make_kernel("k1210", 0, 0, &k1210);
  return k;
}
template <class T>
const auto& kernel_k1209() {
  static const auto k =
      make_kernel(std::is_same_v<T, float> ? "k1209<float>" : "k1209<__nv_bfloat16>", 0, 0, &k1209<T>);
  return k;
}
template <class T>
const auto& kernel_k1208() {
  static const auto k =
      make_kernel(std::is_same_v<T, float> ? "k1208<float>" : "k1208<__nv_bfloat16>", 0, 0, &k1208<T>);
  return k;
}

std::atomic<int> g_rmsas_c{-1};
std::atomic<int> g_rmsas_nsm{-1};

bool aligned16(DevPtr p) { return (p & 15u) == 0; }

template <class T>
void launch_add_scale_rows(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale, std::uint32_t rows,
                           std::uint32_t threads, StreamHandle s) {
  const std::uint32_t splits = rmsas_splits(rows);
  auto* hp = reinterpret_cast<float*>(h);
  auto* xp = reinterpret_cast<const T*>(x);
  auto* wp = reinterpret_cast<const float*>(w);
  if (splits < 2) {
    launch_plain(kernel_k1209<T>(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, hp, xp, wp, n, eps, scale);
  } else {
    launch_plain(kernel_k1208<T>(), Dim3{rows, splits, 1}, Dim3{threads, 1, 1}, 0, s, hp, xp, wp, n, eps, scale);
  }
}

int add_scale(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale, std::uint32_t rows, bool bf16,
              StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  std::uint32_t threads = 1024;
  if (rows >= 64) {
    threads = wide_norm_threads_ws(rows);
    if (!bf16 && rows >= 256 && n % 4 == 0 && aligned16(h) && aligned16(x) && aligned16(w)) {
      launch_plain(kernel_k1210(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, reinterpret_cast<float*>(h),
                   reinterpret_cast<const float*>(x), reinterpret_cast<const float*>(w), n / 4, eps, scale);
      return rt::cuda_get_last_error();
    }
  }
  if (bf16) {
    launch_add_scale_rows<Bf16>(h, x, w, n, eps, scale, rows, threads, s);
  } else {
    launch_add_scale_rows<float>(h, x, w, n, eps, scale, rows, threads, s);
  }
  return rt::cuda_get_last_error();
}

}  // namespace

std::uint32_t rmsas_splits(std::uint32_t rows) {
  int c = g_rmsas_c.load(std::memory_order_relaxed);
  if (c < 0) {
    c = switch_number("QUILLET_RMSAS_C", 0);
    if (c < 0) c = 0;
    g_rmsas_c.store(c, std::memory_order_relaxed);
  }
  if (c <= 0 || rows < 64) return 1;
  int nsm = g_rmsas_nsm.load(std::memory_order_relaxed);
  if (nsm < 0) {
    nsm = device_sm_count();
    if (nsm < 1) nsm = 148;
    g_rmsas_nsm.store(nsm, std::memory_order_relaxed);
  }
  const std::uint64_t twice = 2ull * static_cast<std::uint64_t>(nsm);
  if (rows >= twice) return 1;
  std::uint64_t splits = c >= 2 ? static_cast<std::uint64_t>(c) : (rows - 1 + twice) / rows;
  if (splits < 1) splits = 1;
  if (splits > 8) splits = 8;
  return static_cast<std::uint32_t>(splits);
}

void reset_norm_caches_for_testing() {
  g_rmsas_c.store(-1);
  g_rmsas_nsm.store(-1);
}

// Slot 3: one row, no zero test.
int launch_rmsnorm(DevPtr x, DevPtr w, DevPtr y, std::uint32_t n, float eps, StreamHandle s) {
  launch_plain(kernel_k1221(), Dim3{1, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y), n, eps);
  return rt::cuda_get_last_error();
}

int launch_rmsnorm_batch(DevPtr x, DevPtr w, DevPtr y, std::uint32_t n, float eps, std::uint32_t rows,
                         StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  const std::uint32_t threads = rows < 64 ? norm_threads() : wide_norm_threads_ws(rows);
  launch_pdl(kernel_k1213(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, reinterpret_cast<const float*>(x),
             reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y), n, eps);
  return rt::cuda_get_last_error();
}

int launch_add_rmsnorm_batch(DevPtr h, DevPtr d, DevPtr w, DevPtr y, std::uint32_t n, float eps,
                             std::uint32_t rows, StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  const std::uint32_t threads = rows < 64 ? norm_threads() : wide_norm_threads(rows);
  launch_pdl(kernel_k0010(), Dim3{rows, 1, 1}, Dim3{threads, 1, 1}, 0, s, reinterpret_cast<float*>(h),
             reinterpret_cast<const float*>(d), reinterpret_cast<const float*>(w), reinterpret_cast<float*>(y), n,
             eps);
  return rt::cuda_get_last_error();
}

int launch_layernorm(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr y, std::uint32_t rows, std::uint32_t n, float eps,
                     StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  launch_plain(kernel_k0693(), Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x),
               reinterpret_cast<const float*>(gamma), reinterpret_cast<const float*>(beta),
               reinterpret_cast<float*>(y), n, eps);
  return rt::cuda_get_last_error();
}

int launch_rmsnorm_add_scale(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale,
                             std::uint32_t rows, StreamHandle s) {
  return add_scale(h, x, w, n, eps, scale, rows, false, s);
}

int launch_rmsnorm_add_scale2(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale,
                              std::uint32_t rows, std::int32_t bf16, StreamHandle s) {
  return add_scale(h, x, w, n, eps, scale, rows, bf16 != 0, s);
}

}  // namespace quillet::packs::cuda
