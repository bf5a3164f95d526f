#include "engine/gpu/ops_speech.hpp"

#include <limits>

namespace quillet::engine::gpu {

namespace {
using U = std::uint32_t;
U u(std::int32_t v) { return static_cast<U>(v); }
template <class T>
cu::DevicePtr opt(const DeviceView<T>* v) {
  return v ? v->addr() : 0;
}
std::int32_t flag(bool b) { return b ? 1 : 0; }

// Row counts above 32 bits cannot reach a launcher.
GpuResult<U> rows32(std::uint64_t rows, const char* op) {
  if (rows > std::numeric_limits<U>::max())
    return std::unexpected(GpuError::driver(std::string(op) + ": row count out of range"));
  return static_cast<U>(rows);
}
}  // namespace

GpuResult<void> whisper_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w,
                               const DeviceView<float>& b, const F16View& out, std::int32_t rows, std::int32_t width,
                               float eps, Here at) {
  return gpu.launch<332>(at, x.addr(), w.addr(), b.addr(), out.addr(), u(rows), u(width), eps);
}

GpuResult<void> whisper_res_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                                   const DeviceView<float>& y_bias, const DeviceView<float>& ln_w,
                                   const DeviceView<float>& ln_b, const F16View& out, std::int32_t rows,
                                   std::int32_t width, float eps, Here at) {
  return gpu.launch<333>(at, x.addr(), y.addr(), y_bias.addr(), ln_w.addr(), ln_b.addr(), out.addr(), u(rows),
                         u(width), eps);
}

GpuResult<void> whisper_bias_gelu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                      const F16View& out, std::uint64_t rows, std::int32_t width, Here at) {
  auto r = rows32(rows, "whisper_bias_gelu_f16");
  if (!r) return std::unexpected(r.error());
  return gpu.launch<334>(at, x.addr(), bias.addr(), out.addr(), *r, u(width));
}

GpuResult<void> gs_bias_silu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                 const F16View& out, std::uint64_t rows, std::int32_t width, Here at) {
  auto r = rows32(rows, "gs_bias_silu_f16");
  if (!r) return std::unexpected(r.error());
  return gpu.launch<335>(at, x.addr(), bias.addr(), out.addr(), *r, u(width));
}

GpuResult<void> gs_bias_glu(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                            const DeviceView<float>& out, std::uint64_t rows, std::int32_t width, Here at) {
  auto r = rows32(rows, "gs_bias_glu");
  if (!r) return std::unexpected(r.error());
  return gpu.launch<336>(at, x.addr(), bias.addr(), out.addr(), *r, u(width));
}

GpuResult<void> gs_bias_softmax_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& bias,
                                    const F16View& out, std::uint64_t rows, std::int32_t width, Here at) {
  auto r = rows32(rows, "gs_bias_softmax_f16");
  if (!r) return std::unexpected(r.error());
  return gpu.launch<339>(at, x.addr(), bias.addr(), out.addr(), *r, u(width));
}

GpuResult<void> gs_dwconv_bn_silu_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w,
                                      const DeviceView<float>& bn_scale, const DeviceView<float>& bn_shift,
                                      const F16View& out, std::int32_t frames, std::int32_t channels,
                                      std::int32_t kernel, Here at) {
  return gpu.launch<337>(at, x.addr(), w.addr(), bn_scale.addr(), bn_shift.addr(), out.addr(), u(frames),
                         u(channels), u(kernel));
}

GpuResult<void> gs_res_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                              const DeviceView<float>& bias, const LnTriple* ln, std::int32_t rows, std::int32_t width,
                              float scale, float eps, Here at) {
  return gpu.launch<340>(at, x.addr(), y.addr(), bias.addr(), ln ? ln->w.addr() : 0, ln ? ln->b.addr() : 0,
                         ln ? opt(ln->out) : 0, u(rows), u(width), scale, eps);
}

GpuResult<void> gs_post_ln_f16(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& y,
                               const DeviceView<float>& bias, const LnTriple& ln, std::int32_t rows, std::int32_t width,
                               float scale, float eps, Here at) {
  return gpu.launch<341>(at, x.addr(), y.addr(), bias.addr(), ln.w.addr(), ln.b.addr(), opt(ln.out), u(rows),
                         u(width), scale, eps);
}

GpuResult<void> gs_conf_attn(const Gpu& gpu, const DeviceView<float>& qkv, const F16View& out,
                             const DeviceView<float>& rel_pos, std::uint64_t frames, std::int32_t chunk,
                             std::int32_t heads, std::int32_t head_dim, std::int32_t max_pos, float scale, Here at) {
  auto r = rows32(frames, "gs_conf_attn");
  if (!r) return std::unexpected(r.error());
  return gpu.launch<338>(at, qkv.addr(), out.addr(), rel_pos.addr(), *r, u(chunk), u(heads), u(head_dim), u(max_pos),
                         scale);
}

GpuResult<void> whisper_enc_qkv_split(const Gpu& gpu, const DeviceView<float>& qkv, const DeviceView<float>* q_bias,
                                      const DeviceView<float>* v_bias, const DeviceView<float>& q,
                                      const DeviceView<float>& k, const DeviceView<float>& v, std::int32_t width,
                                      std::int32_t rows, Here at) {
  return gpu.launch<388>(at, qkv.addr(), opt(q_bias), opt(v_bias), q.addr(), k.addr(), v.addr(), u(width), u(rows));
}

GpuResult<void> whisper_qkv_split(const Gpu& gpu, const WhisperQkvSplit& a, Here at) {
  return gpu.launch<330>(at, a.qkv.addr(), opt(a.q_bias), opt(a.v_bias), a.q.addr(), a.k_cache.addr(),
                         a.v_cache.addr(), a.positions.addr(), a.slots.addr(), u(a.width), u(a.cache_len), u(a.rows),
                         flag(a.fp8));
}

GpuResult<void> whisper_kv_store_slots(const Gpu& gpu, const WhisperKvStore& a, Here at) {
  return gpu.launch<405>(at, a.src.addr(), opt(a.bias), a.store.addr(), a.slots.addr(), u(a.rows), u(a.a), u(a.b),
                         u(a.c), flag(a.fp8), u(a.n));
}

GpuResult<void> whisper_dec_attn(const Gpu& gpu, const WhisperDecAttn& a, Here at) {
  // The kernels pick the split count themselves: a scratch that cannot hold
  // the most splits would be written past its end.
  const bool split = a.scratch != nullptr && a.rows > 0 &&
                     a.scratch->len >= whisper_dec_attn_scratch_len(u(a.rows), a.heads, a.head_dim);
  return gpu.launch<328>(at, a.q.addr(), opt(a.aux), a.k.addr(), a.v.addr(), a.slots.addr(), opt(a.lens), a.out.addr(),
                         split ? a.scratch->addr() : 0, a.kv_len, u(a.fixed_len), u(a.self_mode), a.heads, a.head_dim, u(a.rows),
                         a.scale, flag(a.fp8));
}

GpuResult<void> whisper_xattn_probs(const Gpu& gpu, const WhisperXattnProbs& a, Here at) {
  // out_offset + n_a x n_b x n_c must fit the output, without overflow.
  const std::uint64_t len = a.out.len;
  const auto fits = [&] {
    if (a.out_offset > len) return false;
    std::uint64_t n = a.n_a;
    for (std::uint64_t f : {a.n_b, a.n_c}) {
      if (f != 0 && n > std::numeric_limits<std::uint64_t>::max() / f) return false;
      n *= f;
    }
    return n <= len - a.out_offset;
  };
  if (!fits()) return std::unexpected(GpuError::driver("whisper_xattn_probs: out range"));
  return gpu.launch<369>(at, a.q.addr(), opt(a.aux), a.k.addr(), a.x.addr(), a.y.addr(),
                         a.out.addr() + a.out_offset * sizeof(float), u(a.p1), static_cast<U>(a.n_a), u(a.p2),
                         u(a.head_dim), static_cast<U>(a.n_b), static_cast<U>(a.n_c), a.scale, flag(a.fp8));
}

GpuResult<void> whisper_embed_pos(const Gpu& gpu, const DeviceView<float>& tok_emb, const DeviceView<float>& pos_emb,
                                  const DeviceView<std::uint32_t>& token_ids,
                                  const DeviceView<std::uint32_t>& positions, const DeviceView<float>& out,
                                  std::int32_t width, std::int32_t rows, Here at) {
  return gpu.launch<329>(at, tok_emb.addr(), pos_emb.addr(), token_ids.addr(), positions.addr(), out.addr(), u(width),
                         u(rows));
}

GpuResult<void> whisper_ts_rules(const Gpu& gpu, const DeviceView<float>& logits,
                                 const DeviceView<std::uint32_t>& state, std::uint64_t rows, std::uint64_t vocab,
                                 std::int32_t eot, std::int32_t no_timestamps, std::int32_t timestamp_begin,
                                 std::int32_t steps_per_second, Here at) {
  auto r = rows32(rows, "whisper_ts_rules");
  if (!r) return std::unexpected(r.error());
  auto v = rows32(vocab, "whisper_ts_rules");
  if (!v) return std::unexpected(v.error());
  return gpu.launch<344>(at, logits.addr(), state.addr(), *r, *v, u(eot), u(no_timestamps), u(timestamp_begin),
                         u(steps_per_second));
}

}  // namespace quillet::engine::gpu
