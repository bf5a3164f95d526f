// Gated-DeltaNet element-wise and row launchers: the decay and write-strength
// gates (from separate, fused or Q8_0-projected inputs), the gated RMS norm,
// and the split of the mixed convolution output into q, k and v heads.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <string>

#include "numeric/float_formats.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using rec::F;
using rec::U;
using rec::W;

namespace {


using rec::flat_span;

void k0253(const BlockRange& r, const float* alpha, const float* beta_in, const float* a, const float* dt_bias,
           float* g, float* beta, std::uint32_t rows, std::uint32_t heads) {
  const auto [lo, hi] = flat_span(r, std::uint64_t{rows} * heads);
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::uint32_t h = static_cast<std::uint32_t>(i % heads);
    g[i] = rec::dn_gate_g(a[h], alpha[i], dt_bias[h]);
    beta[i] = rec::dn_gate_beta(beta_in[i]);
  }
}

// ab rows hold the heads' alpha values, then their beta inputs.
void k0252(const BlockRange& r, const float* ab, const float* a, const float* dt_bias, float* g, float* beta,
           std::uint32_t rows, std::uint32_t heads) {
  const auto [lo, hi] = flat_span(r, std::uint64_t{rows} * heads);
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::uint64_t row = i / heads;
    const std::uint32_t h = static_cast<std::uint32_t>(i % heads);
    const float* src = ab + row * 2 * heads;
    g[i] = rec::dn_gate_g(a[h], src[h], dt_bias[h]);
    beta[i] = rec::dn_gate_beta(src[heads + h]);
  }
}

// One Q8_0 weight row (k values, a half scale per 32) dotted with x.
float q8_row_dot(const std::int8_t* q, const std::uint16_t* scales, const float* x, std::uint32_t k) {
  float total = 0.0f;
  for (std::uint32_t b = 0; b < k / 32; ++b) {
    float part = 0.0f;
    for (std::uint32_t j = 0; j < 32; ++j) part += static_cast<float>(q[b * 32 + j]) * x[b * 32 + j];
    total += numeric::f16_to_f32(scales[b]) * part;
  }
  return total;
}

// One block per head: both projections of x, then the gates.
void k0255(const BlockRange& r, const std::int8_t* wa, const std::uint16_t* wa_scale, const std::int8_t* wb,
           const std::uint16_t* wb_scale, const float* x, const float* a, const float* dt_bias, float* g, float* beta,
           std::uint32_t k, std::uint32_t heads) {
  (void)heads;
  const std::uint32_t blocks = k / 32;
  for (std::uint64_t h = r.begin; h < r.end; ++h) {
    const float alpha = q8_row_dot(wa + h * k, wa_scale + h * blocks, x, k);
    const float b = q8_row_dot(wb + h * k, wb_scale + h * blocks, x, k);
    g[h] = rec::dn_gate_g(a[h], alpha, dt_bias[h]);
    beta[h] = rec::dn_gate_beta(b);
  }
}

// One block per row: row r belongs to token r / heads and head r mod heads;
// its gate starts at z + token x pitch + head x n.
void k0537(const BlockRange& r, const float* x, const float* z, const float* w, float* out, std::uint32_t rows,
           std::uint32_t n, float eps, std::uint32_t pitch, std::uint32_t heads) {
  (void)rows;
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const float* xr = x + row * n;
    const float* zr = z + (row / heads) * pitch + (row % heads) * n;
    const float inv = 1.0f / std::sqrt(rec::dot(xr, xr, n) / static_cast<float>(n) + eps);
    float* o = out + row * n;
    for (std::uint32_t i = 0; i < n; ++i) o[i] = xr[i] * inv * w[i] * rec::silu_f(zr[i]);
  }
}

// Blocks (value head, row) of d threads: q and k of the head's key head as
// unit vectors, v copied.
void k0259(const BlockRange& r, const float* x, float* q, float* k, float* v, std::uint32_t hk, std::uint32_t hv,
           std::uint32_t d) {
  const std::uint64_t width = dn_mixed_channels(hk, hv, d);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x;
    const std::uint64_t row = idx.y;
    const std::uint32_t kh = dn_key_head(h, hk, hv);
    const float* src = x + row * width;
    const std::uint64_t o = (row * hv + h) * d;
    rec::l2_unit(src + std::uint64_t{kh} * d, q + o, d);
    rec::l2_unit(src + (std::uint64_t{hk} + kh) * d, k + o, d);
    std::copy_n(src + (2ull * hk + h) * d, d, v + o);
  }
}

// d0 rows of (2 d1 + d2) x d3 values split into q, k (d1 key heads repeated
// to d2 value heads; d1 = 0 means d2 key heads) and v, without normalising.
void k0257(const BlockRange& r, const float* src, float* q, float* k, float* v, std::uint32_t d0, std::uint32_t d1,
           std::uint32_t d2, std::uint32_t d3) {
  const std::uint64_t total = std::uint64_t{d0} * d2 * d3;
  const auto [lo, hi] = flat_span(r, total);
  const std::uint32_t hk = d1 == 0 ? d2 : d1;
  const std::uint64_t width = (2ull * hk + d2) * d3;
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::uint64_t row = i / (std::uint64_t{d2} * d3);
    const std::uint32_t h = static_cast<std::uint32_t>((i / d3) % d2);
    const std::uint32_t c = static_cast<std::uint32_t>(i % d3);
    const std::uint32_t kh = d2 % hk == 0 ? h / (d2 / hk) : h % hk;
    const float* s = src + row * width;
    q[i] = s[std::uint64_t{kh} * d3 + c];
    k[i] = s[(std::uint64_t{hk} + kh) * d3 + c];
    v[i] = s[(2ull * hk + h) * d3 + c];
  }
}

#define QL_KERNEL(fn, id)                                 \
  const auto& kernel_##fn() {                             \
    static const auto k = make_kernel(id, 0, 0, &fn);    \
    return k;                                             \
  }
QL_KERNEL(k0253, "k0253")
QL_KERNEL(k0252, "k0252")
QL_KERNEL(k0255, "k0255")
QL_KERNEL(k0537, "k0537")
QL_KERNEL(k0259, "k0259")
QL_KERNEL(k0257, "k0257")

// ---- gated norm with E4M3 output ---------------------------------------------

// One row of the gated norm (norm first, then gate) into y.
void gated_norm_row(const float* x, const float* z, const float* w, float* y, std::uint32_t n, float eps) {
  const float inv = 1.0f / std::sqrt(rec::dot(x, x, n) / static_cast<float>(n) + eps);
  for (std::uint32_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i] * rec::silu_f(z[i]);
}

// Block-scaled E4M3 of 32 values: the shared exponent floor(log2(amax)) - 8,
// biased by 127 into the scale byte; values divided by it, rounded, saturated.
void quantize_block32(const float* y, std::uint8_t* q, std::uint8_t* scale) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(y[i]));
  int byte = 0;
  if (amax > 0.0f && std::isfinite(amax)) {
    int ex = 0;
    std::frexp(amax, &ex);  // amax = m x 2^ex, m in [0.5, 1)
    byte = std::clamp(ex - 1 - 8 + 127, 0, 255);
  } else if (!std::isfinite(amax)) {
    byte = 255;
  }
  *scale = static_cast<std::uint8_t>(byte);
  for (int i = 0; i < 32; ++i) q[i] = numeric::f32_to_e4m3(std::ldexp(y[i], 127 - byte));
}

// One block per row of n values (a multiple of 32).
void k0533(const BlockRange& r, const float* x, const float* z, const float* w, float* out, std::uint8_t* q,
           std::uint8_t* qs, std::uint32_t rows, std::uint32_t n, float eps) {
  (void)rows;
  float y[1024];
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    gated_norm_row(x + row * n, z + row * n, w, y, n, eps);
    if (out != nullptr) std::copy_n(y, n, out + row * n);
    for (std::uint32_t b = 0; b < n / 32; ++b) quantize_block32(y + b * 32, q + row * n + b * 32, qs + row * (n / 32) + b);
  }
}

// Rows of 128, eight a block.
void k0536(const BlockRange& r, const float* x, const float* z, const float* w, float* out, std::uint8_t* q,
           std::uint8_t* qs, std::uint32_t rows, float eps) {
  float y[128];
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t row = b * 8; row < std::min<std::uint64_t>(rows, b * 8 + 8); ++row) {
      gated_norm_row(x + row * 128, z + row * 128, w, y, 128, eps);
      if (out != nullptr) std::copy_n(y, 128, out + row * 128);
      for (std::uint32_t k = 0; k < 4; ++k) quantize_block32(y + k * 32, q + row * 128 + k * 32, qs + row * 4 + k);
    }
}

// Rows of heads x 128: each head normalised on its own (w shared), the row
// quantized with one f32 scale amax / 448 (a zero row keeps scale 0 and zeros).
template <std::uint32_t H16>
void k0535(const BlockRange& r, const float* x, const float* z, const float* w, float* out, std::uint8_t* q,
           float* row_scale, std::uint32_t heads, float eps) {
  float y[128 * 128];
  const std::uint64_t n = std::uint64_t{heads} * 128;
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    for (std::uint32_t h = 0; h < heads; ++h)
      gated_norm_row(x + row * n + h * 128, z + row * n + h * 128, w, y + h * 128, 128, eps);
    if (out != nullptr) std::copy_n(y, n, out + row * n);
    float amax = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(y[i]));
    const float scale = amax / numeric::e4m3_max;
    row_scale[row] = scale;
    for (std::uint64_t i = 0; i < n; ++i) q[row * n + i] = scale > 0.0f ? numeric::f32_to_e4m3(y[i] / scale) : 0;
  }
}

QL_KERNEL(k0533, "k0533")
QL_KERNEL(k0536, "k0536")
template <std::uint32_t H16>
const auto& kernel_k0535() {
  static const std::string id = "k0535<" + std::to_string(H16) + "u>";
  static const auto k = make_kernel(id.c_str(), 0, 512, &k0535<H16>);
  return k;
}

std::atomic<int> g_no_grnq_w32{-1};
bool no_grnq_w32() {
  int v = g_no_grnq_w32.load(std::memory_order_acquire);
  if (v < 0) {
    v = switch_present("QUILLET_NO_GRNQ_W32") ? 1 : 0;
    g_no_grnq_w32.store(v, std::memory_order_release);
  }
  return v == 1;
}

#undef QL_KERNEL

}  // namespace

int launch_delta_gate(DevPtr alpha, DevPtr beta_in, DevPtr a, DevPtr dt_bias, DevPtr g, DevPtr beta,
                      std::uint32_t rows, std::uint32_t heads, StreamHandle s) {
  const std::uint64_t n = std::uint64_t{rows} * heads;
  if (n == 0) return 0;
  launch_plain(kernel_k0253(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}, kBlock256, 0, s, F(alpha),
               F(beta_in), F(a), F(dt_bias), W(g), W(beta), rows, heads);
  return rt::cuda_get_last_error();
}

int launch_delta_gate_ab(DevPtr ab, DevPtr a, DevPtr dt_bias, DevPtr g, DevPtr beta, std::uint32_t rows,
                         std::uint32_t heads, StreamHandle s) {
  const std::uint64_t n = std::uint64_t{rows} * heads;
  if (n == 0) return 0;
  launch_plain(kernel_k0252(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}, kBlock256, 0, s, F(ab), F(a),
               F(dt_bias), W(g), W(beta), rows, heads);
  return rt::cuda_get_last_error();
}

int launch_deltanet_alpha_beta_gate(DevPtr wa, DevPtr wa_scale, DevPtr wb, DevPtr wb_scale, DevPtr x, DevPtr a,
                                    DevPtr dt_bias, DevPtr g, DevPtr beta, std::uint32_t k, std::int32_t heads,
                                    StreamHandle s) {
  if (heads == 0) return 0;
  const auto I8 = [](DevPtr p) { return reinterpret_cast<const std::int8_t*>(p); };
  const auto H16 = [](DevPtr p) { return reinterpret_cast<const std::uint16_t*>(p); };
  launch_plain(kernel_k0255(), Dim3{static_cast<std::uint32_t>(heads), 1, 1}, kBlock256, (k / 32) * 8, s, I8(wa),
               H16(wa_scale), I8(wb), H16(wb_scale), F(x), F(a), F(dt_bias), W(g), W(beta), k,
               static_cast<std::uint32_t>(heads));
  return rt::cuda_get_last_error();
}

int gated_rmsnorm_launch(DevPtr x, DevPtr z, DevPtr w, DevPtr out, std::uint32_t rows, std::uint32_t n, float eps,
                         std::uint32_t pitch, std::uint32_t heads, StreamHandle s) {
  // A row wider than 1024 is not refused: its launch fails as on hardware.
  launch_plain(kernel_k0537(), Dim3{rows, 1, 1}, Dim3{n, 1, 1}, 4 * n, s, F(x), F(z), F(w), W(out), rows, n, eps,
               pitch, heads);
  return rt::cuda_get_last_error();
}

int launch_gated_rmsnorm(DevPtr x, DevPtr z, DevPtr w, DevPtr out, std::int32_t rows, std::uint32_t n, float eps,
                         StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  return gated_rmsnorm_launch(x, z, w, out, static_cast<std::uint32_t>(rows), n, eps, n, 1, s);
}

int launch_gated_rmsnorm_s(DevPtr x, DevPtr z, DevPtr w, DevPtr out, std::int32_t rows, std::uint32_t n, float eps,
                           std::uint32_t pitch, std::uint32_t heads, StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  if (heads == 0 || std::uint64_t{pitch} < std::uint64_t{n} * heads) return 1;
  return gated_rmsnorm_launch(x, z, w, out, static_cast<std::uint32_t>(rows), n, eps, pitch, heads, s);
}

int launch_deltanet_split_gqa_norm(DevPtr x, DevPtr q, DevPtr k, DevPtr v, std::int32_t rows, std::int32_t hk,
                                   std::int32_t hv, std::uint32_t d, StreamHandle s) {
  if (rows == 0 || hv == 0 || d == 0) return 0;
  if (d > 128 || d % 32 != 0) return 1;
  // Every value head must have a key head (a zero or non-dividing count would
  // read outside the mixed row).
  if (hk <= 0 || hv < 0 || rows < 0 || hv % hk != 0) return 1;
  launch_plain(kernel_k0259(), Dim3{static_cast<std::uint32_t>(hv), static_cast<std::uint32_t>(rows), 1},
               Dim3{d, 1, 1}, 0, s, F(x), W(q), W(k), W(v), static_cast<std::uint32_t>(hk),
               static_cast<std::uint32_t>(hv), d);
  return rt::cuda_get_last_error();
}

int launch_deltanet_split_qkv(DevPtr src, DevPtr q, DevPtr k, DevPtr v, std::uint32_t d0, std::uint32_t d1,
                              std::uint32_t d2, std::uint32_t d3, StreamHandle s) {
  const std::uint64_t n = std::uint64_t{d0} * d2 * d3;
  if (n == 0) return 0;
  launch_plain(kernel_k0257(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}, kBlock256, 0, s, F(src), W(q),
               W(k), W(v), d0, d1, d2, d3);
  return rt::cuda_get_last_error();
}

int launch_gated_rmsnorm_e4m3(DevPtr x, DevPtr z, DevPtr w, DevPtr out, DevPtr q, DevPtr qs, std::uint32_t rows,
                              std::uint32_t n, float eps, StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  if (n % 32 != 0) return 1;
  auto* Q = reinterpret_cast<std::uint8_t*>(q);
  auto* QS = reinterpret_cast<std::uint8_t*>(qs);
  if (n == 128 && !no_grnq_w32())
    launch_plain(kernel_k0536(), Dim3{(rows + 7) >> 3, 1, 1}, kBlock256, 0, s, F(x), F(z), F(w), W(out), Q, QS, rows, eps);
  else
    launch_plain(kernel_k0533(), Dim3{rows, 1, 1}, Dim3{n, 1, 1}, 4 * n, s, F(x), F(z), F(w), W(out), Q, QS, rows, n,
                 eps);
  return rt::cuda_get_last_error();
}

int launch_gated_rmsnorm_e4m3_row(DevPtr x, DevPtr z, DevPtr w, DevPtr out, DevPtr q, DevPtr row_scale,
                                  std::uint32_t rows, std::uint32_t heads, std::uint32_t k, float eps, StreamHandle s) {
  if (rows == 0 || heads == 0) return 0;
  if (k != 128 || heads % 16 != 0 || heads > 128) return 1;
  auto* Q = reinterpret_cast<std::uint8_t*>(q);
  auto run = [&](const auto& kern) {
    launch_pdl(kern, Dim3{rows, 1, 1}, Dim3{512, 1, 1}, 0, s, F(x), F(z), F(w), W(out), Q, W(row_scale), heads, eps);
  };
  switch (heads / 16) {
    case 1: run(kernel_k0535<1>()); break;
    case 2: run(kernel_k0535<2>()); break;
    case 3: run(kernel_k0535<3>()); break;
    case 4: run(kernel_k0535<4>()); break;
    case 5: run(kernel_k0535<5>()); break;
    case 6: run(kernel_k0535<6>()); break;
    case 7: run(kernel_k0535<7>()); break;
    default: run(kernel_k0535<8>()); break;
  }
  return rt::cuda_get_last_error();
}

void reset_gate_caches_for_testing() { g_no_grnq_w32.store(-1); }

}  // namespace quillet::packs::cuda
