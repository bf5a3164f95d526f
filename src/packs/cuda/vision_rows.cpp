// Vision-tower and image front-end launchers: two-dimensional rotary
// embedding, LayerNorm and GELU with f16 outputs, bias and residual adds,
// row gathers and broadcasts, the OCR patch extraction and the expert-weight
// scaling step.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

float gelu_erf(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }

namespace {

std::pair<std::uint64_t, std::uint64_t> elems(const BlockRange& r, std::uint64_t total) {
  const std::uint64_t t = r.threads();
  return {std::min(r.begin * t, total), std::min(r.end * t, total)};
}
Dim3 grid_of(std::uint64_t n) { return Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}; }
std::uint32_t up32(std::uint32_t x) { return (x + 31) / 32 * 32; }

// One work item per rotated pair: c1 tokens x c2 heads x 2 axes x head_dim / 4
// pairs. The first half of a head turns with the x position, the second with
// the y position; pair i of a half turns at base^(-i / (head_dim / 4)).
template <bool Neox>
void k1238(const BlockRange& r, float* x, const std::uint32_t* xpos, const std::uint32_t* ypos, std::uint32_t c1,
           std::uint32_t c2, std::uint32_t head_dim, float base) {
  const std::uint32_t quarter = head_dim / 4;
  auto [a, b] = elems(r, std::uint64_t{c1} * quarter * c2 * 2);
  for (auto i = a; i < b; ++i) {
    const std::uint64_t pair = i % quarter, axis = (i / quarter) % 2, head = (i / quarter / 2) % c2,
                        token = i / quarter / 2 / c2;
    float* half = x + (token * c2 + head) * head_dim + axis * (head_dim / 2);
    const float p = static_cast<float>(axis == 0 ? xpos[token] : ypos[token]);
    const float theta = p * std::pow(base, -static_cast<float>(pair) / static_cast<float>(quarter));
    float& u = Neox ? half[pair] : half[2 * pair];
    float& v = Neox ? half[pair + quarter] : half[2 * pair + 1];
    const float c = std::cos(theta), s = std::sin(theta), u0 = u, v0 = v;
    u = u0 * c - v0 * s;
    v = u0 * s + v0 * c;
  }
}

void k0692(const BlockRange& r, const float* x, const float* gamma, const float* beta, std::uint16_t* y,
           std::uint32_t n, float eps) {
  thread_local std::vector<float> out;
  if (out.size() < n) out.resize(n);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    layer_norm_row(x + row * n, gamma, beta, eps, n, out.data());
    simd::f32_to_f16(y + row * n, out.data(), n);
  }
}

// out = f16(gelu(x + bias[col])): exact (erf) form for slot 393, tanh form for slot 394.
template <bool Erf>
void gelu_bias(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t rows,
               std::uint32_t cols) {
  auto [a, b] = elems(r, std::uint64_t{rows} * cols);
  float v[256];
  for (auto i = a; i < b;) {  // pieces of a row, at most 256 values
    const std::uint64_t j = i % cols, m = std::min<std::uint64_t>({cols - j, b - i, 256});
    simd::add(v, x + i, bias + j, m);
    if (Erf) {
      for (std::uint64_t k = 0; k < m; ++k) v[k] = gelu_erf(v[k]);
    } else {
      simd::gelu_tanh(v, v, m);
    }
    simd::f32_to_f16(out + i, v, m);
    i += m;
  }
}
void k0547(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t rows,
           std::uint32_t cols) {
  gelu_bias<true>(r, x, bias, out, rows, cols);
}
void k0550(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t rows,
           std::uint32_t cols) {
  gelu_bias<false>(r, x, bias, out, rows, cols);
}

// x += res + bias[col].
void k0003(const BlockRange& r, float* x, const float* res, const float* bias, std::uint32_t rows,
           std::uint32_t cols) {
  auto [a, b] = elems(r, std::uint64_t{rows} * cols);
  float t[256];
  for (auto i = a; i < b;) {  // x + (res + bias), pieces of a row
    const std::uint64_t j = i % cols, m = std::min<std::uint64_t>({cols - j, b - i, 256});
    simd::add(t, res + i, bias + j, m);
    simd::add(x + i, x + i, t, m);
    i += m;
  }
}

// out row r = mean of the `group` source rows index[r * group + g].
void k0540(const BlockRange& r, const float* src, const std::int32_t* index, float* out, std::uint32_t group,
           std::uint32_t cols) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* o = out + row * cols;
    std::fill(o, o + cols, 0.0f);
    for (std::uint32_t g = 0; g < group; ++g) simd::add(o, o, src + std::uint64_t(index[row * group + g]) * cols, cols);
    for (std::uint32_t c = 0; c < cols; ++c) o[c] = o[c] / static_cast<float>(group);
  }
}

// out row r = the `count` source rows index[r * count + i], `width` values each, side by side.
void k0989(const BlockRange& r, const float* src, const std::int32_t* index, float* out, std::uint32_t count,
           std::uint32_t width) {
  for (std::uint64_t row = r.begin; row < r.end; ++row)
    for (std::uint32_t i = 0; i < count; ++i)
      std::copy_n(src + std::uint64_t(index[row * count + i]) * width, width,
                  out + (row * count + i) * std::uint64_t{width});
}

void k0551(const BlockRange& r, float* x, std::uint64_t n) {
  auto [a, b] = elems(r, n);
  for (auto i = a; i < b; ++i) x[i] = gelu_erf(x[i]);
}

// x[row] += src[row % src_rows].
void k0026(const BlockRange& r, float* x, const float* src, std::uint32_t src_rows, std::uint32_t cols) {
  for (std::uint64_t row = r.begin; row < r.end; ++row)
    for (std::uint32_t c = 0; c < cols; ++c) x[row * cols + c] += src[(row % src_rows) * cols + c];
}

// w[i] *= scale[ids[i]].
void k0778(const BlockRange& r, float* w, const std::uint32_t* ids, const float* scale, std::uint32_t n) {
  auto [a, b] = elems(r, n);
  for (auto i = a; i < b; ++i) w[i] *= scale[ids[i]];
}

// Images of S x S x 3 bytes (row-major, channels last) into patches of P x P:
// patch-major, each patch channel-planar, value (byte / 255 - m[c]) / s[c].
void k0965(const BlockRange& r, const std::uint8_t* img, std::uint16_t* out, float m0, float m1, float m2, float s0,
           float s1, float s2, std::uint32_t per_side, std::uint32_t p, std::uint32_t side, std::uint64_t n) {
  const float mean[3] = {m0, m1, m2}, stdv[3] = {s0, s1, s2};
  auto [a, b] = elems(r, n);
  const std::uint64_t patch_vals = 3ull * p * p, per_image = 3ull * side * side;
  for (auto i = a; i < b; ++i) {
    const std::uint64_t image = i / per_image, rest = i % per_image;
    const std::uint64_t patch = rest / patch_vals, in_patch = rest % patch_vals;
    const std::uint64_t ch = in_patch / (std::uint64_t{p} * p), py = (in_patch / p) % p, px = in_patch % p;
    const std::uint64_t y = (patch / per_side) * p + py, x = (patch % per_side) * p + px;
    const float v = img[image * per_image + (y * side + x) * 3 + ch] / 255.0f;
    out[i] = numeric::f32_to_f16((v - mean[ch]) / stdv[ch]);
  }
}

#define QL_VR_KERNEL(fn)                                     \
  const auto& kernel_##fn() {                                \
    static const auto k = make_kernel(#fn, 0, 0, &fn);       \
    return k;                                                \
  }
QL_VR_KERNEL(k0692)
QL_VR_KERNEL(k0547)
QL_VR_KERNEL(k0550)
QL_VR_KERNEL(k0003)
QL_VR_KERNEL(k0540)
QL_VR_KERNEL(k0989)
QL_VR_KERNEL(k0551)
QL_VR_KERNEL(k0026)
QL_VR_KERNEL(k0778)
QL_VR_KERNEL(k0965)
#undef QL_VR_KERNEL
template <bool Neox>
const auto& kernel_k1238() {
  static const auto k = make_kernel(Neox ? "k1238<true>" : "k1238<false>", 0, 0, &k1238<Neox>);
  return k;
}

float* F(DevPtr p) { return reinterpret_cast<float*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
std::uint16_t* H(DevPtr p) { return reinterpret_cast<std::uint16_t*>(p); }
const std::int32_t* CI(DevPtr p) { return reinterpret_cast<const std::int32_t*>(p); }
const std::uint32_t* CU(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
Dim3 row_block(std::uint32_t cols) { return Dim3{cols > 255 ? 256u : up32(cols), 1, 1}; }

}  // namespace

int rope2d_launch(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t head_dim,
                  float base, bool neox, StreamHandle s) {
  const std::uint32_t h = c1 * (head_dim / 4) * c2 * 2;
  if (h == 0) return 0;
  if (neox) {
    launch_plain(kernel_k1238<true>(), grid_of(h), kBlock256, 0, s, F(x), CU(xpos), CU(ypos), c1, c2, head_dim, base);
  } else {
    launch_plain(kernel_k1238<false>(), grid_of(h), kBlock256, 0, s, F(x), CU(xpos), CU(ypos), c1, c2, head_dim, base);
  }
  return rt::cuda_get_last_error();
}

int launch_rope2d_neox(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t hd,
                       float base, StreamHandle s) {
  return rope2d_launch(x, xpos, ypos, c1, c2, hd, base, true, s);
}
int launch_rope2d(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t hd, float base,
                  std::uint32_t flag, StreamHandle s) {
  return rope2d_launch(x, xpos, ypos, c1, c2, hd, base, flag != 0, s);
}

int launch_layernorm_f16(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr y, std::uint32_t rows, std::uint32_t cols,
                         float eps, StreamHandle s) {
  if (rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0692(), Dim3{rows, 1, 1}, kBlock256, 0, s, CF(x), CF(gamma), CF(beta), H(y), cols, eps);
  return rt::cuda_get_last_error();
}
int launch_gelu_bias_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t cols, StreamHandle s) {
  if (rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0547(), grid_of(std::uint64_t{rows} * cols), kBlock256, 0, s, CF(x), CF(bias), H(out), rows,
               cols);
  return rt::cuda_get_last_error();
}
int launch_gelu_tanh_bias_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t cols,
                              StreamHandle s) {
  if (rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0550(), grid_of(std::uint64_t{rows} * cols), kBlock256, 0, s, CF(x), CF(bias), H(out), rows,
               cols);
  return rt::cuda_get_last_error();
}
int launch_add_bias_res(DevPtr x, DevPtr res, DevPtr bias, std::uint32_t rows, std::uint32_t cols, StreamHandle s) {
  if (rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0003(), grid_of(std::uint64_t{rows} * cols), kBlock256, 0, s, F(x), CF(res), CF(bias), rows,
               cols);
  return rt::cuda_get_last_error();
}
int launch_gather_rows_avg(DevPtr src, DevPtr index, DevPtr out, std::uint32_t rows, std::uint32_t group,
                           std::uint32_t cols, StreamHandle s) {
  if (rows == 0 || group == 0 || cols == 0) return 0;
  launch_plain(kernel_k0540(), Dim3{rows, 1, 1}, row_block(cols), 0, s, CF(src), CI(index), F(out), group, cols);
  return rt::cuda_get_last_error();
}
int launch_pixel_shuffle_rows(DevPtr src, DevPtr index, DevPtr out, std::uint32_t rows, std::uint32_t count,
                              std::uint32_t width, StreamHandle s) {
  if (rows == 0 || count == 0 || width == 0) return 0;
  launch_plain(kernel_k0989(), Dim3{rows, 1, 1}, row_block(count * width), 0, s, CF(src), CI(index), F(out), count,
               width);
  return rt::cuda_get_last_error();
}
int launch_gelu_erf(DevPtr x, std::uint64_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0551(), elementwise_grid(static_cast<std::uint32_t>(n)), kBlock256, 0, s, F(x), n);
  return rt::cuda_get_last_error();
}
int launch_add_rows_bcast(DevPtr x, DevPtr src, std::uint32_t rows, std::uint32_t src_rows, std::uint32_t cols,
                          StreamHandle s) {
  if (rows == 0 || src_rows == 0 || cols == 0) return 0;
  launch_plain(kernel_k0026(), Dim3{rows, 1, 1}, row_block(cols), 0, s, F(x), CF(src), src_rows, cols);
  return rt::cuda_get_last_error();
}
int launch_moe_scale_w(DevPtr w, DevPtr ids, DevPtr scale, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0778(), elementwise_grid(n), kBlock256, 0, s, F(w), CU(ids), CF(scale), n);
  return rt::cuda_get_last_error();
}
int launch_ocr_patches_u8(DevPtr img, DevPtr out, float m0, float m1, float m2, float s0, float s1, float s2,
                          std::uint32_t images, std::uint32_t side, std::int32_t patch, StreamHandle s) {
  if (images == 0) return 0;
  if (patch <= 0 || side % static_cast<std::uint32_t>(patch) != 0) return 1;
  const auto p = static_cast<std::uint32_t>(patch);
  const std::uint64_t n = std::uint64_t{images} * side * side * 3;
  launch_plain(kernel_k0965(), grid_of(n), kBlock256, 0, s, reinterpret_cast<const std::uint8_t*>(img), H(out), m0, m1,
               m2, s0, s1, s2, side / p, p, side, n);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
