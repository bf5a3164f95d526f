#pragma once
// Fused QK norm, rotary embedding and KV append: per-head RMS norms of the
// query and key heads, their rotation, and the keys' and values' write into
// the KV cache, in one launch each. The results equal the unfused sequence
// (rmsnorm_batch on head rows, rope_yarn_batch, kv_append_batch); the batch5
// forms write normalised and rotated Q, K and V to plain buffers instead.
// Head rows are token-major then head-major; the first three forms need
// head_dim 128 (the launcher refuses others with status 1).
#include <cstdint>

#include "engine/gpu/ops_basic.hpp"

namespace quillet::engine::gpu {

// A KV cache plane (f16 or E4M3 bytes by `fp8`).
using CachePlane = DeviceView<std::uint8_t>;

GpuResult<void> q_norm_rope(const Gpu& gpu, const DeviceView<float>& q, const DeviceView<float>& wq,
                            const DeviceView<float>& q_out, const DeviceView<std::uint32_t>& pos, std::int32_t heads,
                            std::int32_t head_dim, float eps, const RopeParams& rope, std::int32_t rows,
                            Here at = Here::current());
// `slots` may be null (every token in slot 0).
GpuResult<void> k_norm_rope_append(const Gpu& gpu, const DeviceView<float>& k, const DeviceView<float>& wk,
                                   const CachePlane& k_cache, const DeviceView<std::uint32_t>& pos,
                                   const DeviceView<std::uint32_t>* slots, std::int32_t kv_heads,
                                   std::int32_t head_dim, std::int32_t capacity, float eps, const RopeParams& rope,
                                   std::int32_t rows, bool fp8, Here at = Here::current());

// Fused QKV rows: Hq query heads, then Hkv key heads, then Hkv value heads.
struct QkvNormRopeAppend {
  DeviceView<float> qkv, wq, wk, q_out;
  CachePlane k_cache, v_cache;
  DeviceView<std::uint32_t> pos;
  const DeviceView<std::uint32_t>* slots = nullptr;
  std::int32_t q_heads = 0, kv_heads = 0, head_dim = 0, capacity = 0;
  float eps = 0.0f;
  RopeParams rope;
  std::int32_t rows = 0;
  bool fp8 = false;
};
GpuResult<void> qkv_norm_rope_append(const Gpu& gpu, const QkvNormRopeAppend& a, Here at = Here::current());

// Separate Q, K and V heads normalised (Q, K; V too when the flags are set),
// rotated (Q, K) and written to q_out, k_out and v_out. kv_heads may be 0
// (query heads only). The buffers hold f32, or bf16 / f16 as the entry says.
struct QkvNormRopeBatch {
  cu::DevicePtr q = 0, k = 0, v = 0;
  DeviceView<float> wq, wk;
  cu::DevicePtr q_out = 0, k_out = 0, v_out = 0;
  DeviceView<std::uint32_t> pos;
  const DeviceView<float>* freq_factors = nullptr;
  std::uint32_t q_heads = 0, kv_heads = 0, head_dim = 0;
  float eps = 0.0f;
  RopeParams rope;
  std::uint32_t rows = 0;
  bool flag_a = false, flag_b = false;
};
GpuResult<void> qkv_norm_rope_batch5(const Gpu& gpu, const QkvNormRopeBatch& a, Here at = Here::current());
// q, k and v in bf16; f32 outputs.
GpuResult<void> qkv_norm_rope_batch5_b16(const Gpu& gpu, const QkvNormRopeBatch& a, Here at = Here::current());
// f16 outputs; inputs bf16 when `in_bf16`, else f32. head_dim above 256 or not
// a multiple of 64 is refused by the launcher.
GpuResult<void> qkv_norm_rope_batch5_o16(const Gpu& gpu, const QkvNormRopeBatch& a, bool in_bf16,
                                         Here at = Here::current());

}  // namespace quillet::engine::gpu
