// Granite speech conformer launchers: bias + SiLU / GLU / softmax steps,
// the depthwise convolution with folded batch norm and SiLU, block-local
// self-attention with relative positions, and the scaled residual norms.
// Rows are audio frames (f32); outputs that feed a GEMM are f16.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/speech_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

const float* F(DevPtr p) { return reinterpret_cast<const float*>(p); }
std::uint16_t* H(DevPtr p) { return reinterpret_cast<std::uint16_t*>(p); }

float* row_buffer(std::uint32_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

Dim3 elementwise64(std::uint64_t n) { return Dim3{static_cast<std::uint32_t>((n + 255) / 256), 1, 1}; }

void k0578(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t width,
           std::uint64_t n) {
  const std::uint64_t t = r.threads();
  for (std::uint64_t i = r.begin * t; i < std::min(n, r.end * t); ++i)
    out[i] = numeric::f32_to_f16(silu(x[i] + bias[i % width]));
}

// Input rows of 2 x width values: out[r][j] = (x[j] + b[j]) x sigmoid(x[j + w] + b[j + w]).
void k0576(const BlockRange& r, const float* x, const float* bias, float* out, std::uint32_t width, std::uint64_t n) {
  const std::uint64_t t = r.threads();
  for (std::uint64_t i = r.begin * t; i < std::min(n, r.end * t); ++i) {
    const std::uint64_t row = i / width, j = i % width;
    const float* xr = x + row * 2 * width;
    out[i] = (xr[j] + bias[j]) * sigmoid(xr[j + width] + bias[j + width]);
  }
}

void k0584(const BlockRange& r, const float* x, const float* w, const float* scale, const float* shift,
           std::uint16_t* out, std::uint32_t rows, std::uint32_t channels, std::uint32_t ksize, std::uint32_t half,
           std::uint64_t n) {
  const std::uint64_t t = r.threads();
  for (std::uint64_t i = r.begin * t; i < std::min(n, r.end * t); ++i) {
    const std::int64_t row = static_cast<std::int64_t>(i / channels);
    const std::uint64_t c = i % channels;
    float y = 0.0f;
    for (std::uint32_t k = 0; k < ksize; ++k) {
      const std::int64_t src = row + k - static_cast<std::int64_t>(half);
      if (src < 0 || src >= static_cast<std::int64_t>(rows)) continue;
      y += w[c * ksize + k] * x[static_cast<std::uint64_t>(src) * channels + c];
    }
    out[i] = numeric::f32_to_f16(silu(y * scale[c] + shift[c]));
  }
}

// Fused rows: [q | k | v], each heads x head_dim. Block (head, group of 8
// frames, frame block): every query sees the keys of its own block of ctx
// frames with score scale x (q . k + q . rel[clamp(i - j, -ctx, ctx) + max_rel]).
void k0582(const BlockRange& r, const float* qkv, std::uint16_t* out, const float* rel, std::uint32_t rows,
           std::uint32_t ctx, std::uint32_t heads, std::uint32_t head_dim, std::uint32_t max_rel, float scale) {
  const std::uint32_t d = head_dim, width = heads * d;
  thread_local std::vector<float> s, acc, relq;
  if (s.size() < ctx) s.resize(ctx);
  if (acc.size() < d) acc.resize(d);
  if (relq.size() < 2 * max_rel + 1) relq.resize(2 * max_rel + 1);
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 b = r.block_idx(blk);
    const std::uint32_t h = b.x, first = b.z * ctx, last = std::min(rows, first + ctx);
    for (std::uint32_t i = first + b.y * 8; i < std::min(last, first + b.y * 8 + 8); ++i) {
      const float* q = qkv + std::uint64_t{i} * 3 * width + std::uint64_t{h} * d;
      // q . rel for every distance this query meets.
      const std::int64_t lo = std::max<std::int64_t>(-static_cast<std::int64_t>(ctx),
                                                     static_cast<std::int64_t>(i) - (last - 1));
      const std::int64_t hi = std::min<std::int64_t>(ctx, static_cast<std::int64_t>(i) - first);
      for (std::int64_t dist = lo; dist <= hi; ++dist)
        relq[dist + max_rel] = simd::dot(q, rel + (dist + max_rel) * std::uint64_t{d}, d);
      float m = -INFINITY;
      for (std::uint32_t j = first; j < last; ++j) {
        const float* k = qkv + std::uint64_t{j} * 3 * width + width + std::uint64_t{h} * d;
        const std::int64_t dist = std::clamp<std::int64_t>(static_cast<std::int64_t>(i) - j, -static_cast<std::int64_t>(ctx),
                                                           static_cast<std::int64_t>(ctx));
        s[j - first] = scale * (simd::dot(q, k, d) + relq[dist + max_rel]);
        m = std::max(m, s[j - first]);
      }
      float l = 0.0f;
      for (std::uint32_t j = 0; j < last - first; ++j) l += (s[j] = std::exp(s[j] - m));
      std::fill_n(acc.data(), d, 0.0f);
      for (std::uint32_t j = first; j < last; ++j)
        simd::axpy(acc.data(), s[j - first] / l, qkv + std::uint64_t{j} * 3 * width + 2 * width + std::uint64_t{h} * d,
                   d);
      simd::f32_to_f16(out + std::uint64_t{i} * width + std::uint64_t{h} * d, acc.data(), d);
    }
  }
}

void k0580(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t width) {
  float* buf = row_buffer(width);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    simd::add(buf, x + row * width, bias, width);
    const float m = simd::max(buf, width);
    float z = 0.0f;
    for (std::uint32_t j = 0; j < width; ++j) z += (buf[j] = std::exp(buf[j] - m));
    simd::scale(buf, buf, 1.0f / z, width);
    simd::f32_to_f16(out + row * width, buf, width);
  }
}

// x += factor x (delta + bias); with Post the norm replaces x, else it only
// goes to out. gamma, beta and out may be null (residual only).
template <bool Post>
void residual_norm(const BlockRange& r, float* x, const float* delta, const float* bias, const float* gamma,
                   const float* beta, std::uint16_t* out, std::uint32_t width, float factor, float eps) {
  float* buf = row_buffer(width);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* xr = x + row * width;
    const float* dr = delta + row * width;
    for (std::uint32_t j = 0; j < width; ++j) xr[j] += factor * (dr[j] + (bias ? bias[j] : 0.0f));
    if (gamma == nullptr || beta == nullptr) continue;
    layer_norm_row(xr, gamma, beta, eps, width, buf);
    if (Post) std::memcpy(xr, buf, sizeof(float) * width);
    if (out != nullptr) simd::f32_to_f16(out + row * width, buf, width);
  }
}

}  // namespace

int launch_gs_bias_silu_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                            StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k0578", 0, 0, &k0578);
  const std::uint64_t n = std::uint64_t{rows} * width;
  launch_plain(k, elementwise64(n), kBlock256, 0, s, F(x), F(bias), H(out), width, n);
  return rt::cuda_get_last_error();
}

int launch_gs_bias_glu(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k0576", 0, 0, &k0576);
  const std::uint64_t n = std::uint64_t{rows} * width;
  launch_plain(k, elementwise64(n), kBlock256, 0, s, F(x), F(bias), reinterpret_cast<float*>(out), width, n);
  return rt::cuda_get_last_error();
}

int launch_gs_dwconv_bn_silu_f16(DevPtr x, DevPtr w, DevPtr scale, DevPtr shift, DevPtr out, std::uint32_t rows,
                                 std::uint32_t channels, std::uint32_t ksize, StreamHandle s) {
  if (rows == 0 || channels == 0 || ksize == 0) return 0;
  static const auto k = make_kernel("k0584", 0, 0, &k0584);
  const std::uint64_t n = std::uint64_t{rows} * channels;
  launch_plain(k, elementwise64(n), kBlock256, 0, s, F(x), F(w), F(scale), F(shift), H(out), rows, channels, ksize,
               ksize / 2, n);
  return rt::cuda_get_last_error();
}

int launch_gs_conf_attn(DevPtr qkv, DevPtr out, DevPtr rel, std::uint32_t rows, std::uint32_t ctx,
                        std::uint32_t heads, std::uint32_t head_dim, std::uint32_t max_rel, float scale,
                        StreamHandle s) {
  if (rows == 0 || ctx == 0 || heads == 0) return 0;
  if (head_dim > 128 || max_rel < ctx) return 1;
  static const auto k = make_kernel("k0582", 42272, 256, &k0582);
  launch_plain(k, Dim3{heads, (ctx + 7) / 8, (rows + ctx - 1) / ctx}, kBlock256, 0, s, F(qkv), H(out), F(rel), rows,
               ctx, heads, head_dim, max_rel, scale);
  return rt::cuda_get_last_error();
}

int launch_gs_bias_softmax_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                               StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k0580", 144, 0, &k0580);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, F(x), F(bias), H(out), width);
  return rt::cuda_get_last_error();
}

int launch_gs_res_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                         std::uint32_t rows, std::uint32_t width, float factor, float eps, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k0589", 144, 0, &residual_norm<false>);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<float*>(x), F(delta), F(bias), F(gamma), F(beta),
               H(out), width, factor, eps);
  return rt::cuda_get_last_error();
}

int launch_gs_post_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                          std::uint32_t rows, std::uint32_t width, float factor, float eps, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k0587", 144, 0, &residual_norm<true>);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<float*>(x), F(delta), F(bias), F(gamma), F(beta),
               H(out), width, factor, eps);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
