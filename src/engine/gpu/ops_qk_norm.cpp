#include "engine/gpu/ops_qk_norm.hpp"

namespace quillet::engine::gpu {

namespace {
using U = std::uint32_t;
U as_u32(std::int32_t v) { return static_cast<U>(v); }

GpuResult<void> batch5(const Gpu& gpu, const QkvNormRopeBatch& a, std::int32_t in_mode, std::int32_t out_mode,
                       Here at) {
  const RopeParams& p = a.rope;
  return gpu.launch<366>(at, a.q, a.k, a.v, a.wq.addr(), a.wk.addr(), a.q_out, a.k_out, a.v_out, a.pos.addr(),
                         a.freq_factors ? a.freq_factors->addr() : 0, a.q_heads, a.kv_heads, a.head_dim, a.eps,
                         p.theta_scale, p.freq_scale, p.corr_low, p.corr_high, p.ext_factor, p.attn_factor, a.rows,
                         in_mode, out_mode, std::int32_t{a.flag_a}, std::int32_t{a.flag_b});
}
}  // namespace

GpuResult<void> q_norm_rope(const Gpu& gpu, const DeviceView<float>& q, const DeviceView<float>& wq,
                            const DeviceView<float>& q_out, const DeviceView<std::uint32_t>& pos, std::int32_t heads,
                            std::int32_t head_dim, float eps, const RopeParams& rope, std::int32_t rows, Here at) {
  return gpu.launch<135>(at, q.addr(), wq.addr(), q_out.addr(), pos.addr(), as_u32(heads), head_dim, eps,
                         rope.theta_scale, rope.freq_scale, rope.corr_low, rope.corr_high, rope.ext_factor,
                         rope.attn_factor, as_u32(rows));
}

GpuResult<void> k_norm_rope_append(const Gpu& gpu, const DeviceView<float>& k, const DeviceView<float>& wk,
                                   const CachePlane& k_cache, const DeviceView<std::uint32_t>& pos,
                                   const DeviceView<std::uint32_t>* slots, std::int32_t kv_heads,
                                   std::int32_t head_dim, std::int32_t capacity, float eps, const RopeParams& rope,
                                   std::int32_t rows, bool fp8, Here at) {
  return gpu.launch<136>(at, k.addr(), wk.addr(), k_cache.addr(), pos.addr(), slots ? slots->addr() : 0,
                         as_u32(kv_heads), head_dim, capacity, eps, rope.theta_scale, rope.freq_scale, rope.corr_low,
                         rope.corr_high, rope.ext_factor, rope.attn_factor, as_u32(rows), std::int32_t{fp8 ? 1 : 0});
}

GpuResult<void> qkv_norm_rope_append(const Gpu& gpu, const QkvNormRopeAppend& a, Here at) {
  const RopeParams& p = a.rope;
  return gpu.launch<139>(at, a.qkv.addr(), a.wq.addr(), a.wk.addr(), a.q_out.addr(), a.k_cache.addr(),
                         a.v_cache.addr(), a.pos.addr(), a.slots ? a.slots->addr() : 0, as_u32(a.q_heads),
                         as_u32(a.kv_heads), a.head_dim, a.capacity, a.eps, p.theta_scale, p.freq_scale, p.corr_low,
                         p.corr_high, p.ext_factor, p.attn_factor, as_u32(a.rows), std::int32_t{a.fp8 ? 1 : 0});
}

GpuResult<void> qkv_norm_rope_batch5(const Gpu& gpu, const QkvNormRopeBatch& a, Here at) {
  return batch5(gpu, a, 0, 0, at);
}
GpuResult<void> qkv_norm_rope_batch5_b16(const Gpu& gpu, const QkvNormRopeBatch& a, Here at) {
  return batch5(gpu, a, 1, 0, at);
}
GpuResult<void> qkv_norm_rope_batch5_o16(const Gpu& gpu, const QkvNormRopeBatch& a, bool in_bf16, Here at) {
  return batch5(gpu, a, in_bf16 ? 1 : 0, 1, at);
}

}  // namespace quillet::engine::gpu
