// Expert output combine and the fused edges of a mixture-of-experts layer:
// the per-slot rows of every token folded into its output row (f32 or bf16
// rows, alone or fused with the next RMSNorm and Q8 quantisation), the head
// (router and expert RMSNorms of one row, expert input quantised) and the
// tail (two post-norms, their sum normed again and added with a scale), and
// the shared expert's sigmoid-gated add. Sums run in slot order.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

// A row of h values (h a multiple of 32) into codes and one scale per 32.
void quantize_row(const float* v, std::uint32_t h, std::int8_t* q, float* d) {
  for (std::uint32_t b = 0; b < h / 32; ++b) d[b] = qcore::quantize_run32(v + 32 * b, q + 32 * b);
}

// 1 / sqrt(mean of squares + eps), summed in double in index order.
float inv_rms(const float* x, std::uint32_t n, float eps) {
  double ss = 0.0;
  for (std::uint32_t j = 0; j < n; ++j) ss += static_cast<double>(x[j]) * x[j];
  return static_cast<float>(1.0 / std::sqrt(ss / n + eps));
}

// out[t][c] += sum over j of rows[t*k + j][c]: one work item per 4 columns.
template <class T>
void combine_items(const BlockRange& r, const T* rows, float* out, std::uint32_t h4, std::int32_t k, std::uint32_t n) {
  const std::uint64_t total = std::uint64_t{n} * h4, t_per = r.threads();
  const std::uint64_t a = std::min(r.begin * t_per, total), b = std::min(r.end * t_per, total);
  const std::uint32_t h = h4 * 4;
  const std::uint32_t kk = k > 0 ? static_cast<std::uint32_t>(k) : 0;
  for (std::uint64_t i = a; i < b; ++i) {
    const std::uint64_t t = i / h4, c = (i % h4) * 4;
    float s[4] = {0, 0, 0, 0};
    for (std::uint32_t j = 0; j < kk; ++j) {
      const T* src = rows + (t * kk + j) * h + c;
      for (int v = 0; v < 4; ++v) {
        if constexpr (sizeof(T) == 2) {
          s[v] += numeric::bf16_to_f32(src[v]);
        } else {
          s[v] += src[v];
        }
      }
    }
    for (int v = 0; v < 4; ++v) out[t * h + c + v] += s[v];
  }
}
void k0782(const BlockRange& r, const float* rows, float* out, std::uint32_t h4, std::int32_t k, std::uint32_t n) {
  combine_items(r, rows, out, h4, k, n);
}
void k0781(const BlockRange& r, const std::uint16_t* rows, float* out, std::uint32_t h4, std::int32_t k,
           std::uint32_t n) {
  combine_items(r, rows, out, h4, k, n);
}

// Grid (ceil(H / 256), n): the same sum per scalar column.
void k0770(const BlockRange& r, const float* rows, float* out, std::uint32_t h, std::uint32_t k) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t t = idx.y;
    const std::uint32_t c0 = idx.x * 256, c1 = std::min(c0 + 256, h);
    for (std::uint32_t c = c0; c < c1; ++c) {
      float s = 0.0f;
      for (std::uint32_t j = 0; j < k; ++j) s += rows[(t * k + j) * h + c];
      out[t * h + c] += s;
    }
  }
}

// x[t] += sum of its slot rows; y[t] = RMSNorm(x[t]) * w, quantised to (q, d).
void k0772(const BlockRange& r, float* x, const float* rows, const float* w, float* y, std::int8_t* q, float* d,
           std::uint32_t h, std::uint32_t k, float eps) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    float* xr = x + t * h;
    for (std::uint32_t c = 0; c < h; ++c) {
      float s = 0.0f;
      for (std::uint32_t j = 0; j < k; ++j) s += rows[(t * k + j) * h + c];
      xr[c] += s;
    }
    const float inv = inv_rms(xr, h, eps);
    float* yr = y + t * h;
    for (std::uint32_t c = 0; c < h; ++c) yr[c] = xr[c] * inv * w[c];
    quantize_row(yr, h, q + t * h, d + t * (h / 32));
  }
}

// One sum of squares serves both norms; the expert input is also quantised.
void k0776(const BlockRange& r, const float* x, const float* w_router, const float* w_expert, float* router_in,
           float* expert_in, std::int8_t* q, float* d, std::uint32_t h, float eps) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const float* xr = x + t * h;
    const float inv = inv_rms(xr, h, eps);
    float* ri = router_in + t * h;
    float* ei = expert_in + t * h;
    for (std::uint32_t c = 0; c < h; ++c) {
      ri[c] = xr[c] * inv * w_router[c];
      ei[c] = xr[c] * inv * w_expert[c];
    }
    quantize_row(ei, h, q + t * h, d + t * (h / 32));
  }
}

// s = RMSNorm(dense) * w_dense + RMSNorm(moe) * w_moe, held in the block's
// dynamic shared memory; x += scale * RMSNorm(s) * w_post.
void k0786(const BlockRange& r, float* x, const float* dense, const float* moe, const float* w_dense,
           const float* w_moe, const float* w_post, std::uint32_t h, float eps, float scale) {
  auto* s = reinterpret_cast<float*>(r.shared + 16);
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const float* dr = dense + t * h;
    const float* mr = moe + t * h;
    const float a = inv_rms(dr, h, eps), b = inv_rms(mr, h, eps);
    for (std::uint32_t c = 0; c < h; ++c) s[c] = dr[c] * a * w_dense[c] + mr[c] * b * w_moe[c];
    const float p = inv_rms(s, h, eps);
    float* xr = x + t * h;
    for (std::uint32_t c = 0; c < h; ++c) xr[c] += scale * (s[c] * p * w_post[c]);
  }
}

// Grid (ceil(n / 256), rows): out[t][i] += sigmoid(x[t] . gate) * shared[t][i].
// Every block of a row recomputes the row's gate over its m inputs.
void k1278(const BlockRange& r, float* out, const float* shared, const float* x, const float* gate, std::uint32_t n,
           std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t t = idx.y;
    float dot = 0.0f;
    for (std::uint32_t i = 0; i < m; ++i) dot += x[t * m + i] * gate[i];
    const float g = sigmoid(dot);
    const std::uint32_t c0 = idx.x * 256, c1 = std::min(c0 + 256, n);
    for (std::uint32_t c = c0; c < c1; ++c) out[t * n + c] += g * shared[t * n + c];
  }
}

#define QL_KERNEL(name, smem, bound)                              \
  const auto& kernel_##name() {                                   \
    static const auto k = make_kernel(#name, smem, bound, &name); \
    return k;                                                     \
  }
QL_KERNEL(k0782, 0, 256)
QL_KERNEL(k0781, 0, 256)
QL_KERNEL(k0770, 0, 256)
QL_KERNEL(k0772, 144, 1024)
QL_KERNEL(k0776, 144, 1024)
QL_KERNEL(k0786, 16, 1024)
QL_KERNEL(k1278, 0, 256)
#undef QL_KERNEL

std::atomic<bool> g_tail_raised{false};

float* F(DevPtr p) { return reinterpret_cast<float*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
std::int8_t* I8(DevPtr p) { return reinterpret_cast<std::int8_t*>(p); }
int status() { return rt::cuda_get_last_error(); }

std::uint32_t row_threads(std::uint32_t rows) { return rows < 64 ? 1024 : wide_norm_threads(rows); }

Dim3 combine_grid(std::uint32_t h, std::uint32_t rows) {
  const std::uint64_t items = std::uint64_t{rows} * (h / 4);
  return Dim3{static_cast<std::uint32_t>((items + 255) / 256), 1, 1};
}

}  // namespace

int launch_moe_slot_combine(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::int32_t k, std::uint32_t rows,
                            StreamHandle s) {
  if (rows == 0 || h == 0) return 0;
  if (h % 4 != 0) return 1;
  launch_plain(kernel_k0782(), combine_grid(h, rows), kBlock256, 0, s, CF(slot_rows), F(out), h / 4, k, rows);
  return status();
}

int launch_moe_slot_combine_bf16(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::int32_t k, std::uint32_t rows,
                                 StreamHandle s) {
  if (rows == 0 || h == 0) return 0;
  if (h % 4 != 0) return 1;
  launch_plain(kernel_k0781(), combine_grid(h, rows), kBlock256, 0, s, reinterpret_cast<const std::uint16_t*>(slot_rows),
               F(out), h / 4, k, rows);
  return status();
}

int launch_moe_slot_sum(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::uint32_t k, std::uint32_t rows,
                        StreamHandle s) {
  if (h == 0 || rows == 0) return 0;
  if (k > 8) return 1;
  launch_plain(kernel_k0770(), Dim3{(h + 255) / 256, rows, 1}, kBlock256, 0, s, CF(slot_rows), F(out), h, k);
  return status();
}

int launch_moe_combine_rmsnorm_quant_q8(DevPtr x, DevPtr slot_rows, DevPtr w, DevPtr y, DevPtr q, DevPtr d,
                                        std::uint32_t h, std::uint32_t k, float eps, std::uint32_t rows,
                                        StreamHandle s) {
  if (h == 0 || rows == 0) return 0;
  if (h % 32 != 0) return 1;
  launch_plain(kernel_k0772(), Dim3{rows, 1, 1}, Dim3{row_threads(rows), 1, 1}, 0, s, F(x), CF(slot_rows), CF(w), F(y),
               I8(q), F(d), h, k, eps);
  return status();
}

int launch_moe_head(DevPtr x, DevPtr w_router, DevPtr w_expert, DevPtr router_in, DevPtr expert_in, DevPtr q, DevPtr d,
                    std::int32_t h, float eps, std::uint32_t rows, StreamHandle s) {
  if (h == 0 || rows == 0) return 0;
  if (h < 0 || h % 32 != 0) return 1;
  launch_plain(kernel_k0776(), Dim3{rows, 1, 1}, Dim3{row_threads(rows), 1, 1}, 0, s, CF(x), CF(w_router),
               CF(w_expert), F(router_in), F(expert_in), I8(q), F(d), static_cast<std::uint32_t>(h), eps);
  return status();
}

int launch_moe_tail(DevPtr x, DevPtr dense_out, DevPtr moe_out, DevPtr w_dense, DevPtr w_moe, DevPtr w_post,
                    std::uint32_t h, float eps, float scale, std::uint32_t rows, StreamHandle s) {
  if (h == 0 || rows == 0) return 0;
  const std::uint64_t smem = std::uint64_t{h} * 4 + 256;
  if (h % 32 != 0 || smem > 98304) return 1;
  if (!g_tail_raised.exchange(true))
    (void)rt::cuda_func_set_attribute(kernel_k0786().handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 98304);
  launch_plain(kernel_k0786(), Dim3{rows, 1, 1}, Dim3{row_threads(rows), 1, 1}, static_cast<std::uint32_t>(smem), s,
               F(x), CF(dense_out), CF(moe_out), CF(w_dense), CF(w_moe), CF(w_post), h, eps, scale);
  return status();
}

int launch_shexp_gate_add(DevPtr out, DevPtr shared, DevPtr x, DevPtr gate, std::uint32_t n, std::uint32_t m,
                          std::uint32_t rows, StreamHandle s) {
  if (n == 0 || rows == 0) return 0;
  launch_plain(kernel_k1278(), Dim3{(n + 255) / 256, rows, 1}, kBlock256, 0, s, F(out), CF(shared), CF(x), CF(gate), n,
               m);
  return status();
}

void reset_moe_caches_for_testing() { g_tail_raised.store(false); }

}  // namespace quillet::packs::cuda
