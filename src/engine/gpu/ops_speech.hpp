#pragma once
// Speech tower operations: the Whisper encoder and decoder steps (layer norms
// to f16, bias + GELU, embeddings, QKV splits into the caches, cross stores,
// decoder attention, cross-attention probabilities, timestamp rules) and the
// Granite conformer steps. One launch each on the primary stream; optional
// operands are null pointers when absent. KV planes hold f16, or E4M3 when
// the format flag is set.
#include <cstdint>
#include <optional>

#include "engine/gpu/ops_basic.hpp"

namespace quillet::engine::gpu {

using F16View = DeviceView<std::uint16_t>;
using KvPlane = DeviceView<std::uint8_t>;

// ---- norms and activations --------------------------------------------------------------
GpuResult<void> whisper_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w,
                               const DeviceView<float>& b, const F16View& out, std::int32_t rows, std::int32_t width,
                               float eps, Here at = Here::current());
GpuResult<void> whisper_res_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                                   const DeviceView<float>& y_bias, const DeviceView<float>& ln_w,
                                   const DeviceView<float>& ln_b, const F16View& out, std::int32_t rows,
                                   std::int32_t width, float eps, Here at = Here::current());
GpuResult<void> whisper_bias_gelu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                      const F16View& out, std::uint64_t rows, std::int32_t width,
                                      Here at = Here::current());
GpuResult<void> gs_bias_silu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                 const F16View& out, std::uint64_t rows, std::int32_t width, Here at = Here::current());
GpuResult<void> gs_bias_glu(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                            const DeviceView<float>& out, std::uint64_t rows, std::int32_t width,
                            Here at = Here::current());
GpuResult<void> gs_bias_softmax_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                    const F16View& out, std::uint64_t rows, std::int32_t width,
                                    Here at = Here::current());
GpuResult<void> gs_dwconv_bn_silu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w,
                                      const DeviceView<float>& bn_scale, const DeviceView<float>& bn_shift,
                                      const F16View& out, std::int32_t frames, std::int32_t channels,
                                      std::int32_t kernel, Here at = Here::current());
// The layer norm of the updated rows (weight, bias, optional f16 output).
struct LnTriple {
  DeviceView<float> w, b;
  const F16View* out = nullptr;
};
// x += scale (y + bias); with `ln` the norm of the new x goes to ln->out.
GpuResult<void> gs_res_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                              const DeviceView<float>& bias, const LnTriple* ln, std::int32_t rows, std::int32_t width,
                              float scale, float eps, Here at = Here::current());
// x += scale (y + bias), then x = its layer norm (also to ln.out when given).
GpuResult<void> gs_post_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                               const DeviceView<float>& bias, const LnTriple& ln, std::int32_t rows, std::int32_t width,
                               float scale, float eps, Here at = Here::current());

// ---- attention and QKV handling ---------------------------------------------------------
GpuResult<void> gs_conf_attn(const Gpu& gpu, const DeviceView<float>& qkv, const F16View& out,
                             const DeviceView<float>& rel_pos, std::uint64_t frames, std::int32_t chunk,
                             std::int32_t heads, std::int32_t head_dim, std::int32_t max_pos, float scale,
                             Here at = Here::current());
GpuResult<void> whisper_enc_qkv_split(const Gpu& gpu, const DeviceView<float>& qkv, const DeviceView<float>* q_bias,
                                      const DeviceView<float>* v_bias, const DeviceView<float>& q,
                                      const DeviceView<float>& k, const DeviceView<float>& v, std::int32_t width,
                                      std::int32_t rows, Here at = Here::current());
// Decoder step: q of each row, its key and value into the self cache of
// (slots[r], positions[r]), cache_len positions per slot.
struct WhisperQkvSplit {
  DeviceView<float> qkv;
  const DeviceView<float>* q_bias = nullptr;
  const DeviceView<float>* v_bias = nullptr;
  DeviceView<float> q;
  KvPlane k_cache, v_cache;
  DeviceView<std::uint32_t> positions, slots;
  std::int32_t cache_len = 0, width = 0, rows = 0;
  bool fp8 = false;
};
GpuResult<void> whisper_qkv_split(const Gpu& gpu, const WhisperQkvSplit& a, Here at = Here::current());
// Cross stores after the encoder: `rows` source rows of b groups of a values
// (a group per decoder layer) into the b caches of the `store` table (device
// addresses, one per layer), the rows being n windows whose slots `slots` holds.
struct WhisperKvStore {
  DeviceView<float> src;
  const DeviceView<float>* bias = nullptr;
  DeviceView<std::uint64_t> store;
  DeviceView<std::uint32_t> slots;
  std::int32_t rows = 0, a = 0, b = 0, c = 0;
  bool fp8 = false;
  std::int32_t n = 0;
};
GpuResult<void> whisper_kv_store_slots(const Gpu& gpu, const WhisperKvStore& a, Here at = Here::current());
// Attention of each decoder row over its slot's keys (kv_len positions per
// slot): self mode (self_mode 1, causal by position) with each row's position
// in `lens`, the row seeing keys 0 .. position; `lens` without self_mode holds
// lengths; or cross mode with fixed_len = kv_len frames and the
// cross query bias as `aux`. With `scratch` the keys may be split (up to 32
// splits per row and head); a scratch shorter than
// whisper_dec_attn_scratch_len is not handed on, and the keys are not split.
struct WhisperDecAttn {
  DeviceView<float> q;
  const DeviceView<float>* aux = nullptr;
  KvPlane k, v;
  DeviceView<std::uint32_t> slots;
  const DeviceView<std::uint32_t>* lens = nullptr;
  F16View out;
  const DeviceView<float>* scratch = nullptr;
  std::uint32_t kv_len = 0;
  std::int32_t fixed_len = 0, self_mode = 0;
  std::uint32_t heads = 0, head_dim = 0;
  std::int32_t rows = 0;
  float scale = 1.0f;
  bool fp8 = false;
};
GpuResult<void> whisper_dec_attn(const Gpu& gpu, const WhisperDecAttn& a, Here at = Here::current());
// f32 values a split decoder attention may write into its scratch: per row and
// head, 32 splits of head_dim partial values and a (max, sum) pair each.
constexpr std::uint64_t whisper_dec_attn_scratch_len(std::uint64_t rows, std::uint64_t heads,
                                                     std::uint64_t head_dim) {
  return rows * heads * 32 * (head_dim + 2);
}
// n_a x n_b x n_c probabilities written from element out_offset of `out`.
struct WhisperXattnProbs {
  DeviceView<float> q;
  const DeviceView<float>* aux = nullptr;
  KvPlane k;
  DeviceView<std::uint32_t> x, y;
  DeviceView<float> out;
  std::uint64_t out_offset = 0;
  std::int32_t p1 = 0;
  std::uint64_t n_a = 0;
  std::int32_t p2 = 0, head_dim = 0;
  std::uint64_t n_b = 0, n_c = 0;
  float scale = 1.0f;
  bool fp8 = false;
};
GpuResult<void> whisper_xattn_probs(const Gpu& gpu, const WhisperXattnProbs& a, Here at = Here::current());
GpuResult<void> whisper_embed_pos(const Gpu& gpu, const DeviceView<float>& tok_emb, const DeviceView<float>& pos_emb,
                                  const DeviceView<std::uint32_t>& token_ids,
                                  const DeviceView<std::uint32_t>& positions, const DeviceView<float>& out,
                                  std::int32_t width, std::int32_t rows, Here at = Here::current());
// Timestamp rules on each row's logits; `state` holds two values per row.
GpuResult<void> whisper_ts_rules(const Gpu& gpu, const DeviceView<float>& logits,
                                 const DeviceView<std::uint32_t>& state, std::uint64_t rows, std::uint64_t vocab,
                                 std::int32_t eot, std::int32_t no_timestamps, std::int32_t timestamp_begin,
                                 std::int32_t steps_per_second, Here at = Here::current());

}  // namespace quillet::engine::gpu
