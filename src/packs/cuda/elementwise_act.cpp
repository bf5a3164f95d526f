// Element-wise launchers beyond add_inplace: scaled adds, scaling, soft-capping,
// activations and gated linear units, the fused query/gate split, and format
// conversions. 256 threads a block, one element a thread unless noted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

// The activations share the vector helpers' exponential, so a value is the
// same whether a kernel takes it one at a time or a row at once.
float silu(float v) { return simd::silu(v); }
float sigmoid(float v) { return simd::sigmoid(v); }
float softplus(float v) { return v > 20.0f ? v : std::log1p(simd::exp(v)); }
float gelu_tanh(float v) { return simd::gelu_tanh(v); }

namespace {

// Elements [first, last) of the blocks in range, clipped to `total`.
std::pair<std::uint64_t, std::uint64_t> elems(const BlockRange& r, std::uint64_t total) {
  const std::uint64_t t = r.threads();
  return {std::min(r.begin * t, total), std::min(r.end * t, total)};
}

Dim3 grid_of(std::uint64_t n) { return Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}; }

void k0006(const BlockRange& r, float* y, const std::uint16_t* x, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  float wide[1024];
  for (auto i = a; i < b; i += 1024) {
    const std::size_t m = std::min<std::uint64_t>(1024, b - i);
    simd::bf16_to_f32(wide, x + i, m);
    simd::add(y + i, y + i, wide, m);
  }
}
void k1274(const BlockRange& r, float* y, const float* x, float s, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::axpy(y + a, s, x + a, b - a);
}
void k0028(const BlockRange& r, float* y, const float* x, float s, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::axpy(y + a, s, x + a, b - a);
}
void k1276(const BlockRange& r, float* y, float s, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::scale(y + a, y + a, s, b - a);
}
void k1281(const BlockRange& r, float* y, std::uint32_t n, float c) {
  auto [a, b] = elems(r, n);
  for (auto i = a; i < b; ++i) y[i] = c * std::tanh(y[i] / c);
}
void k0552(const BlockRange& r, float* y, std::uint64_t n) {
  auto [a, b] = elems(r, n);
  simd::gelu_tanh(y + a, y + a, b - a);
}
void k0183(const BlockRange& r, float* y, const float* bias, std::uint32_t rows, std::uint32_t cols) {
  auto [a, b] = elems(r, std::uint64_t{rows} * cols);
  for (auto i = a; i < b;) {  // row pieces
    const std::uint64_t j = i % cols, m = std::min<std::uint64_t>(cols - j, b - i);
    simd::add(y + i, y + i, bias + j, m);
    i += m;
  }
}
void k0815(const BlockRange& r, float* y, const float* x, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::sigmoid_mul(y + a, x + a, y + a, b - a);
}
// Four-float vectors; a grid-stride loop past the capped grid.
void k0816(const BlockRange& r, float* y, const float* x, std::uint32_t n4) {
  const std::uint64_t t = r.threads(), stride = std::uint64_t{r.grid.x} * t;
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk)
    for (std::uint64_t v = blk * t; v < (blk + 1) * t; ++v)
      for (std::uint64_t i = v; i < n4; i += stride) simd::sigmoid_mul(y + 4 * i, x + 4 * i, y + 4 * i, 4);
}
// y[r][h][d] *= softplus(x[r][h]): a = heads, b = head_dim, c = rows.
void k0818(const BlockRange& r, float* y, const float* x, std::uint32_t heads, std::uint32_t head_dim,
           std::uint32_t rows) {
  auto [a, b] = elems(r, std::uint64_t{heads} * head_dim * rows);
  for (auto i = a; i < b;) {  // head pieces
    const std::uint64_t m = std::min<std::uint64_t>(head_dim - i % head_dim, b - i);
    simd::scale(y + i, y + i, softplus(x[i / head_dim]), m);
    i += m;
  }
}
void k1338(const BlockRange& r, float* g, const float* u, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::silu_mul(g + a, g + a, u + a, b - a);
}
void k0543(const BlockRange& r, float* g, const float* u, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  simd::gelu_tanh_mul(g + a, g + a, u + a, b - a);
}
// Rows of 2n values, gate half then up half; the result replaces the gate half.
template <int Swish>
void k0566(const BlockRange& r, float* buf, std::uint32_t n, std::uint32_t rows) {
  auto [a, b] = elems(r, std::uint64_t{n} * rows);
  for (auto i = a; i < b;) {  // row pieces
    float* row = buf + (i / n) * 2ull * n;
    const std::uint64_t j = i % n, m = std::min<std::uint64_t>(n - j, b - i);
    if (Swish) {
      simd::silu_mul(row + j, row + j, row + n + j, m);
    } else {
      simd::gelu_tanh_mul(row + j, row + j, row + n + j, m);
    }
    i += m;
  }
}
void k1337(const BlockRange& r, const float* in, float* out, std::uint32_t n, std::uint32_t total) {
  auto [a, b] = elems(r, total);
  for (auto i = a; i < b;) {  // row pieces
    const float* row = in + (i / n) * 2ull * n;
    const std::uint64_t j = i % n, m = std::min<std::uint64_t>(n - j, b - i);
    simd::silu_mul(out + i, row + j, row + n + j, m);
    i += m;
  }
}
// Four values a thread; each 32-value block gets a UE8M0 scale so that its
// largest magnitude fits the E4M3 range.
void k1336(const BlockRange& r, const float* in, std::uint8_t* q, std::uint8_t* scales, std::uint32_t n,
           std::uint32_t total) {
  auto [a, b] = elems(r, total / 4);
  for (auto t = a; t < b; ++t) {
    if ((t * 4) % 32 != 0) continue;  // the first thread of a block writes it
    const std::uint64_t e0 = t * 4;
    float v[32];
    float amax = 0;
    for (int k = 0; k < 32; ++k) {
      const std::uint64_t i = e0 + k;
      const float* row = in + (i / n) * 2ull * n;
      v[k] = silu(row[i % n]) * row[n + i % n];
      amax = std::max(amax, std::fabs(v[k]));
    }
    const std::uint8_t s = numeric::ue8m0_ceil(amax / numeric::e4m3_max);
    const float scale = numeric::ue8m0_to_f32(s);
    scales[e0 / 32] = s;
    for (int k = 0; k < 32; ++k) q[e0 + k] = numeric::f32_to_e4m3(scale > 0 ? v[k] / scale : 0.0f);
  }
}
// Per row and head: [q (head_dim) | gate (head_dim)].
void k1311(const BlockRange& r, const float* in, float* q, float* gate, std::uint32_t rows, std::uint32_t heads,
           std::uint32_t head_dim) {
  auto [a, b] = elems(r, std::uint64_t{rows} * heads * head_dim);
  for (auto i = a; i < b;) {  // head pieces
    const std::uint64_t rh = i / head_dim, d = i % head_dim, m = std::min<std::uint64_t>(head_dim - d, b - i);
    std::memcpy(q + i, in + rh * 2 * head_dim + d, m * sizeof(float));
    std::memcpy(gate + i, in + rh * 2 * head_dim + head_dim + d, m * sizeof(float));
    i += m;
  }
}
void k0236(const BlockRange& r, const float* x, std::uint16_t* y, std::uint64_t n) {
  auto [a, b] = elems(r, n);
  simd::f32_to_f16(y + a, x + a, b - a);
}
void k0151(const BlockRange& r, const std::uint16_t* x, float* y, std::uint64_t n) {
  auto [a, b] = elems(r, n);
  simd::bf16_to_f32(y + a, x + a, b - a);
}
// GGUF MXFP4 blocks (a UE8M0 scale byte, then 16 bytes of E2M1 pairs) to f32.
void k0820(const BlockRange& r, const std::uint8_t* x, float* y, std::uint64_t n) {
  auto [a, b] = elems(r, n);
  float block[numeric::mxfp4::block_values];
  for (auto first = a - a % 32; first < b; first += 32) {
    const std::uint64_t blk = first / 32;
    (void)numeric::dequantize_mxfp4({x + blk * numeric::mxfp4::block_bytes, numeric::mxfp4::block_bytes}, block);
    for (auto i = std::max(first, a); i < std::min(first + 32, b); ++i) y[i] = block[i - first];
  }
}

// One block per row: the row is staged in shared memory (4 x n bytes), then
// stored as signed bytes with one f32 scale (largest magnitude / 127).
void k1333(const BlockRange& r, const float* in, std::uint8_t* q, float* scales, std::uint32_t n) {
  auto* stage = reinterpret_cast<float*>(r.shared);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float amax = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      stage[j] = in[row * n + j];
      amax = std::max(amax, std::fabs(stage[j]));
    }
    const float scale = amax / 127.0f;
    scales[row] = scale;
    for (std::uint32_t j = 0; j < n; ++j) {
      const float v = scale > 0 ? std::nearbyint(stage[j] / scale) : 0.0f;
      q[row * n + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f)));
    }
  }
}

#define QL_EW_KERNEL(fn, id)                                  \
  const auto& kernel_##fn() {                                 \
    static const auto k = make_kernel(id, 0, 0, &fn);         \
    return k;                                                 \
  }
QL_EW_KERNEL(k0006, "k0006")
QL_EW_KERNEL(k1274, "k1274")
QL_EW_KERNEL(k0028, "k0028")
QL_EW_KERNEL(k1276, "k1276")
QL_EW_KERNEL(k1281, "k1281")
QL_EW_KERNEL(k0552, "k0552")
QL_EW_KERNEL(k0183, "k0183")
QL_EW_KERNEL(k0815, "k0815")
QL_EW_KERNEL(k0816, "k0816")
QL_EW_KERNEL(k0818, "k0818")
QL_EW_KERNEL(k1338, "k1338")
QL_EW_KERNEL(k0543, "k0543")
QL_EW_KERNEL(k1337, "k1337")
QL_EW_KERNEL(k1336, "k1336")
QL_EW_KERNEL(k1311, "k1311")
QL_EW_KERNEL(k0236, "k0236")
QL_EW_KERNEL(k0151, "k0151")
QL_EW_KERNEL(k0820, "k0820")
#undef QL_EW_KERNEL
const auto& kernel_k1333() {
  static const auto k = make_kernel("k1333", 0, 1024, &k1333);
  return k;
}
SmemLimit g_k1333_smem;
template <int Swish>
const auto& kernel_k0566() {
  static const auto k = make_kernel(Swish ? "k0566<1>" : "k0566<0>", 0, 0, &k0566<Swish>);
  return k;
}

float* F(DevPtr p) { return reinterpret_cast<float*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
int status() { return rt::cuda_get_last_error(); }

}  // namespace

int launch_add_inplace_b16(DevPtr y, DevPtr x, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0006(), elementwise_grid(n), kBlock256, 0, s, F(y), reinterpret_cast<const std::uint16_t*>(x), n);
  return status();
}

// No zero test: n = 0 is the runtime's invalid configuration.
int launch_scale_add(DevPtr y, DevPtr x, float sc, std::uint32_t n, StreamHandle s) {
  launch_pdl(kernel_k1274(), elementwise_grid(n), kBlock256, 0, s, F(y), CF(x), sc, n);
  return status();
}

int launch_add_scaled(DevPtr y, DevPtr x, float sc, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0028(), elementwise_grid(n), kBlock256, 0, s, F(y), CF(x), sc, n);
  return status();
}

int launch_scale_f32(DevPtr y, float sc, std::uint32_t n, StreamHandle s) {
  launch_plain(kernel_k1276(), elementwise_grid(n), kBlock256, 0, s, F(y), sc, n);
  return status();
}

int launch_softcap(DevPtr y, std::uint32_t n, float c, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k1281(), elementwise_grid(n), kBlock256, 0, s, F(y), n, c);
  return status();
}

int launch_gelu(DevPtr y, std::uint64_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0552(), elementwise_grid(static_cast<std::uint32_t>(n)), kBlock256, 0, s, F(y), n);
  return status();
}

int launch_bias_add(DevPtr y, DevPtr bias, std::uint32_t rows, std::uint32_t cols, StreamHandle s) {
  if (rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0183(), grid_of(std::uint64_t{rows} * cols), kBlock256, 0, s, F(y), CF(bias), rows, cols);
  return status();
}

int launch_mul_sigmoid(DevPtr y, DevPtr x, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  const bool vec = n >= 1048576 && n % 4 == 0 && (y & 15u) == 0 && (x & 15u) == 0;
  if (!vec) {
    launch_plain(kernel_k0815(), elementwise_grid(n), kBlock256, 0, s, F(y), CF(x), n);
  } else {
    const std::uint32_t blocks = std::min<std::uint32_t>((n / 4 + 255) >> 8, 8192);
    launch_plain(kernel_k0816(), Dim3{blocks, 1, 1}, kBlock256, 0, s, F(y), CF(x), n / 4);
  }
  return status();
}

int launch_mul_softplus_head(DevPtr y, DevPtr x, std::uint32_t a, std::uint32_t b, std::uint32_t c, StreamHandle s) {
  const std::uint64_t total = std::uint64_t{a} * b * c;
  if (total == 0) return 0;
  launch_pdl(kernel_k0818(), grid_of(total), kBlock256, 0, s, F(y), CF(x), a, b, c);
  return status();
}

int launch_swiglu(DevPtr g, DevPtr u, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_pdl(kernel_k1338(), elementwise_grid(n), kBlock256, 0, s, F(g), CF(u), n);
  return status();
}

int launch_geglu(DevPtr g, DevPtr u, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0543(), elementwise_grid(n), kBlock256, 0, s, F(g), CF(u), n);
  return status();
}

int launch_geglu_pair(DevPtr buf, std::uint32_t n, std::uint32_t rows, StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  launch_plain(kernel_k0566<0>(), grid_of(std::uint64_t{n} * rows), kBlock256, 0, s, F(buf), n, rows);
  return status();
}

int launch_swiglu_pair(DevPtr buf, std::uint32_t n, std::uint32_t rows, StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  launch_plain(kernel_k0566<1>(), grid_of(std::uint64_t{n} * rows), kBlock256, 0, s, F(buf), n, rows);
  return status();
}

int launch_swiglu_fused(DevPtr in, DevPtr out, std::uint32_t n, std::uint32_t rows, StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  const std::uint32_t total = n * rows;
  launch_plain(kernel_k1337(), elementwise_grid(total), kBlock256, 0, s, CF(in), F(out), n, total);
  return status();
}

int launch_swiglu_fused_e4m3(DevPtr in, DevPtr q, DevPtr scales, std::uint32_t n, std::uint32_t rows,
                             StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  if (n % 32 != 0) return 1;
  const std::uint32_t total = n * rows;
  launch_plain(kernel_k1336(), Dim3{(total / 4 + 255) >> 8, 1, 1}, kBlock256, 0, s, CF(in),
               reinterpret_cast<std::uint8_t*>(q), reinterpret_cast<std::uint8_t*>(scales), n, total);
  return status();
}

int launch_split_qg(DevPtr in, DevPtr q, DevPtr gate, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                    StreamHandle s) {
  const std::uint64_t total = std::uint64_t{a} * b * c;
  if (total == 0) return 0;
  launch_plain(kernel_k1311(), grid_of(total), kBlock256, 0, s, CF(in), F(q), F(gate), a, b, c);
  return status();
}

int launch_row_quantize_u8(DevPtr in, DevPtr q, DevPtr scales, std::uint32_t n, std::uint32_t rows,
                           StreamHandle s) {
  if (rows == 0 || n == 0) return 0;
  const std::uint64_t bytes = 4ull * n;
  if (bytes > 204800) return 1;
  if (!ensure_dynamic_smem(g_k1333_smem, kernel_k1333().handle, static_cast<std::uint32_t>(bytes), 0)) {
    (void)rt::cuda_get_last_error();
    return 1;
  }
  launch_pdl(kernel_k1333(), Dim3{rows, 1, 1}, Dim3{1024, 1, 1}, static_cast<std::uint32_t>(bytes), s, CF(in),
             reinterpret_cast<std::uint8_t*>(q), reinterpret_cast<float*>(scales), n);
  return status();
}

void reset_elementwise_caches_for_testing() { g_k1333_smem.raised.store(0); }

int launch_convert_f32_f16(DevPtr x, DevPtr y, std::uint64_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0236(), elementwise_grid(static_cast<std::uint32_t>(n)), kBlock256, 0, s, CF(x),
               reinterpret_cast<std::uint16_t*>(y), n);
  return status();
}

int launch_convert_bf16_f32(DevPtr x, DevPtr y, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  const std::uint64_t n = blocks * 32;
  launch_plain(kernel_k0151(), grid_of(n), kBlock256, 0, s, reinterpret_cast<const std::uint16_t*>(x), F(y), n);
  return status();
}

int launch_mxfp4_dequant(DevPtr x, DevPtr y, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  const std::uint64_t n = blocks * 32;
  launch_plain(kernel_k0820(), grid_of(n), kBlock256, 0, s, reinterpret_cast<const std::uint8_t*>(x), F(y), n);
  return status();
}

}  // namespace quillet::packs::cuda
