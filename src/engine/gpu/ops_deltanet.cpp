#include "engine/gpu/ops_deltanet.hpp"

#include <string>

#include "engine/gpu/ops_batch.hpp"

namespace quillet::engine::gpu {

namespace pc = packs::cuda;

namespace {

cu::DevicePtr opt(const U32* v) { return v != nullptr ? v->addr() : 0; }
cu::DevicePtr opt(const Bytes* v) { return v != nullptr ? v->addr() : 0; }
cu::DevicePtr at_elems(const Bytes& b, std::uint64_t elems) { return b.addr() + elems * dn_state_elem_bytes(); }
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// ---- state precision and geometry ----------------------------------------------------

GpuResult<DnStatePrecision> dn_state_precision_for_load() {
  const auto& p = pc::dn_state_precision();
  if (!p) return std::unexpected(GpuError::unsupported(p.error()));
  return *p;
}

std::uint32_t dn_state_elem_bytes() {
  const auto& p = pc::dn_state_precision();
  return p ? pc::dn_state_elem_bytes(*p) : 4;
}

GpuResult<void> check_deltanet_geometry(std::uint32_t key_heads, std::uint32_t value_heads, std::uint32_t head_dim,
                                        std::uint32_t conv_width) {
  if (head_dim != pc::kDnHeadDim)
    return std::unexpected(GpuError::unsupported(
        "gated DeltaNet head dimension " + std::to_string(head_dim) +
        " is not supported: the recurrent kernels need 128. Use a model with 128-wide linear-attention heads."));
  if (key_heads == 0 || value_heads == 0 || value_heads % key_heads != 0)
    return std::unexpected(GpuError::unsupported("gated DeltaNet with " + std::to_string(key_heads) + " key heads and " +
                                                 std::to_string(value_heads) +
                                                 " value heads is not supported: the value heads must be a whole "
                                                 "multiple of the key heads."));
  if (conv_width == 0 || conv_width > 8)
    return std::unexpected(GpuError::unsupported("gated DeltaNet convolution of width " + std::to_string(conv_width) +
                                                 " is not supported: the decode kernels take 1 to 8 taps."));
  return {};
}

DnPrefillRoute dn_prefill_route(std::uint64_t tokens, std::uint64_t sm_count, bool v_is_b16) {
  const std::uint64_t floor = sm_count > 127 ? 384 : 128;
  if (tokens < floor) return DnPrefillRoute::Recurrent;
  return v_is_b16 ? DnPrefillRoute::ChunkedVb16 : DnPrefillRoute::Chunked;
}

DnPackedTables dn_packed_tables(std::span<const std::uint32_t> token_counts, std::span<const std::uint32_t> slots,
                                std::uint32_t heads) {
  DnPackedTables t;
  std::vector<std::uint32_t> seq_map;
  std::uint32_t first = 0;
  for (std::size_t s = 0; s < token_counts.size(); ++s) {
    const std::uint32_t count = token_counts[s], slot = slots[s];
    for (std::uint32_t o = 0; o < count; o += pc::kDnChunk) {
      t.conv.insert(t.conv.end(), {first, count, o, slot});
      t.chunks.insert(t.chunks.end(), {first + o, std::min(pc::kDnChunk, count - o)});
    }
    seq_map.insert(seq_map.end(),
                   {t.chunk_count, count, static_cast<std::uint32_t>(slot * pc::dn_state_elems(heads)), first});
    t.chunk_count += static_cast<std::uint32_t>(pc::dn_chunk_count(count));
    t.windows.insert(t.windows.end(), {first, count, slot, 0});
    t.items.insert(t.items.end(), {first, count, slot, 0, 0, 0, 0, 0});
    first += count;
  }
  t.chunks.insert(t.chunks.end(), seq_map.begin(), seq_map.end());
  return t;
}

// ---- gates ------------------------------------------------------------------------------

GpuResult<void> delta_gate(const Gpu& gpu, const F32& alpha, const F32& beta_in, const F32& a, const F32& dt_bias,
                           const F32& g_out, const F32& beta_out, std::int32_t rows, std::int32_t heads, Here at) {
  return gpu.launch<44>(at, alpha.addr(), beta_in.addr(), a.addr(), dt_bias.addr(), g_out.addr(), beta_out.addr(),
                        u32(rows), u32(heads));
}

GpuResult<void> delta_gate_ab(const Gpu& gpu, const F32& ab, const F32& a, const F32& dt_bias, const F32& g_out,
                              const F32& beta_out, std::int32_t rows, std::int32_t heads, Here at) {
  return gpu.launch<165>(at, ab.addr(), a.addr(), dt_bias.addr(), g_out.addr(), beta_out.addr(), u32(rows),
                         u32(heads));
}

GpuResult<void> deltanet_gate_proj(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& ab, const F32& a,
                                   const F32& dt_bias, const F32& g_out, const F32& beta_out, std::uint64_t rows,
                                   std::int32_t heads, Here at) {
  if (w_ab.shape.size() < 2)
    return std::unexpected(GpuError::unsupported("deltanet_gate_proj: the ab plane needs a shape of two dimensions"));
  if (auto r = matvec_f32_batch(gpu, w_ab.data, u32(i32(w_ab.shape[0])), u32(i32(w_ab.shape[1])), x, ab,
                                static_cast<std::uint32_t>(rows), at);
      !r)
    return r;
  return delta_gate_ab(gpu, ab, a, dt_bias, g_out, beta_out, i32(rows), heads, at);
}

GpuResult<void> matvec_ab_gate(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& a, const F32& dt_bias,
                               const F32& g_out, const F32& beta_out, std::int32_t rows, std::int32_t heads, Here at) {
  if (w_ab.shape.empty())
    return std::unexpected(GpuError::unsupported("matvec_ab_gate: the ab plane has no shape"));
  return gpu.launch<234>(at, w_ab.data.addr(), x.addr(), a.addr(), dt_bias.addr(), g_out.addr(), beta_out.addr(),
                         static_cast<std::uint32_t>(w_ab.shape[0]), u32(heads), u32(rows));
}

GpuResult<void> deltanet_ab_gates(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& ab, const F32& a,
                                  const F32& dt_bias, const F32& g_out, const F32& beta_out, std::uint64_t rows,
                                  std::int32_t heads, Here at) {
  if (rows < 16 && gpu.table().slot(234) != nullptr)
    return matvec_ab_gate(gpu, w_ab, x, a, dt_bias, g_out, beta_out, static_cast<std::int32_t>(rows), heads, at);
  return deltanet_gate_proj(gpu, w_ab, x, ab, a, dt_bias, g_out, beta_out, rows, heads, at);
}

GpuResult<void> deltanet_alpha_beta_gate(const Gpu& gpu, const RepackedQ8Weight& w_alpha,
                                         const RepackedQ8Weight& w_beta, const F32& x, const F32& a,
                                         const F32& dt_bias, const F32& g_out, const F32& beta_out,
                                         std::int32_t heads, Here at) {
  if (w_alpha.shape.empty())
    return std::unexpected(GpuError::unsupported("deltanet_alpha_beta_gate: the alpha weight has no shape"));
  return gpu.launch<57>(at, w_alpha.data.addr(), w_alpha.scales.addr(), w_beta.data.addr(), w_beta.scales.addr(),
                        x.addr(), a.addr(), dt_bias.addr(), g_out.addr(), beta_out.addr(),
                        static_cast<std::uint32_t>(w_alpha.shape[0]), heads);
}

GpuResult<void> row_slice2_gate(const Gpu& gpu, const F32& src, std::uint64_t src_stride, std::uint64_t rows,
                                const RowSlice& first, const RowSlice& second, std::int32_t gate_col,
                                std::int32_t gate_heads, const F32& a, const F32& dt_bias, const F32& g_out,
                                const F32& beta_out, Here at) {
  return gpu.launch<345>(at, src.addr(), u32(i32(src_stride)), static_cast<std::uint32_t>(rows), first.dst.addr(),
                         u32(first.col), u32(first.width), second.dst.addr(), u32(second.col), u32(second.width),
                         u32(gate_col), u32(gate_heads), a.addr(), dt_bias.addr(), g_out.addr(), beta_out.addr());
}

// ---- short convolution ---------------------------------------------------------------------

GpuResult<void> causal_conv1d_silu(const Gpu& gpu, const F32& x, const F32& w, const F32& out, std::uint64_t tokens,
                                   std::int32_t channels, std::int32_t width, Here at) {
  return gpu.launch<43>(at, x.addr(), w.addr(), out.addr(), static_cast<std::uint32_t>(tokens), u32(channels), width);
}

GpuResult<void> causal_conv1d_silu_rows(const Gpu& gpu, const F32& x, const F32& w, const F32& out,
                                        std::uint64_t x_row, std::uint64_t out_row, std::uint64_t tokens,
                                        std::uint64_t channels, std::int32_t width, Here at) {
  return gpu.launch<43>(at, x.addr() + x_row * channels * 4, w.addr(), out.addr() + out_row * channels * 4,
                        static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(channels), width);
}

GpuResult<void> causal_conv1d_silu_qkv(const Gpu& gpu, const F32& x, const F32& w, const F32& q, const F32& k,
                                       const F32& v, std::uint64_t x_row, std::uint64_t out_row, std::int32_t tokens,
                                       std::uint64_t hk, std::uint64_t hv, std::uint64_t d, std::int32_t width,
                                       Here at) {
  const std::uint64_t xo = x_row * (2 * hk + hv) * d * 4, oo = out_row * hv * d * 4;
  return gpu.launch<262>(at, x.addr() + xo, w.addr(), q.addr() + oo, k.addr() + oo, v.addr() + oo, tokens, i32(hk),
                         i32(hv), static_cast<std::uint32_t>(d), width);
}

GpuResult<void> causal_conv1d_silu_qkv_b16(const Gpu& gpu, const F32& x, const F32& w, const F32& q, const F32& k,
                                           const DeviceView<std::uint16_t>& v, std::uint64_t x_row,
                                           std::uint64_t out_row, std::int32_t tokens, std::uint64_t hk,
                                           std::uint64_t hv, std::uint64_t d, std::int32_t width, Here at) {
  const std::uint64_t xo = x_row * (2 * hk + hv) * d * 4, oo = out_row * hv * d;
  return gpu.launch<263>(at, x.addr() + xo, w.addr(), q.addr() + oo * 4, k.addr() + oo * 4, v.addr() + oo * 2, tokens,
                         i32(hk), i32(hv), static_cast<std::uint32_t>(d), width);
}

GpuResult<void> causal_conv1d_silu_qkv_vl(const Gpu& gpu, const F32& x, const F32& w, const U32& seqs, const F32& q,
                                          const F32& k, const F32& v, std::int32_t tokens, std::int32_t hk,
                                          std::int32_t hv, std::int32_t d, std::int32_t width, Here at) {
  return gpu.launch<441>(at, x.addr(), w.addr(), seqs.addr(), q.addr(), k.addr(), v.addr(), tokens, hk, hv, u32(d),
                         width);
}

GpuResult<void> causal_conv1d_silu_qkv_vl_qkc(const Gpu& gpu, const F32& x, const F32& w, const U32& seqs,
                                              const F32& q, const F32& k, const F32& v, std::int32_t tokens,
                                              std::int32_t hk, std::int32_t hv, std::int32_t d, std::int32_t width,
                                              Here at) {
  return gpu.launch<448>(at, x.addr(), w.addr(), seqs.addr(), q.addr(), k.addr(), v.addr(), tokens, hk, hv, u32(d),
                         width);
}

GpuResult<void> conv_win_store_vl(const Gpu& gpu, const F32& x, const U32& seqs, const F32& windows,
                                  std::uint64_t n_seqs, std::int32_t window_rows, std::int32_t channels, Here at) {
  return gpu.launch<350>(at, x.addr(), seqs.addr(), windows.addr(), i32(n_seqs), u32(window_rows), u32(channels));
}

GpuResult<void> conv_step(const Gpu& gpu, const F32& window, const F32& x, const F32& w, const F32& out,
                          std::int32_t channels, std::int32_t width, Here at) {
  return gpu.launch<51>(at, window.addr(), x.addr(), w.addr(), out.addr(), u32(channels), width);
}

GpuResult<void> conv_step_slots(const Gpu& gpu, const F32& windows, const F32& x, const F32& w, const F32& out,
                                const U32& slots, std::int32_t rows, std::int32_t channels, std::int32_t width,
                                Here at) {
  return gpu.launch<70>(at, windows.addr(), x.addr(), w.addr(), out.addr(), slots.addr(), rows, channels, width);
}

GpuResult<void> conv_step_slots_s(const Gpu& gpu, const F32& windows, const F32& x_plane, std::uint64_t x_offset,
                                  std::int32_t x_stride, const F32& w, const F32& out, const U32& slots,
                                  std::int32_t rows, std::int32_t channels, std::int32_t width, Here at) {
  return gpu.launch<438>(at, windows.addr(), x_plane.addr() + x_offset * 4, w.addr(), out.addr(), slots.addr(), rows,
                         u32(channels), width, u32(x_stride));
}

// ---- split and norms --------------------------------------------------------------------------

GpuResult<void> deltanet_split_gqa_norm(const Gpu& gpu, const F32& x, const F32& q, const F32& k, const F32& v,
                                        std::int32_t rows, std::int32_t hk, std::int32_t hv, std::int32_t d,
                                        Here at) {
  return gpu.launch<73>(at, x.addr(), q.addr(), k.addr(), v.addr(), rows, hk, hv, u32(d));
}

GpuResult<void> deltanet_split_gqa_norm_rows(const Gpu& gpu, const F32& x, const F32& q, const F32& k, const F32& v,
                                             std::uint64_t x_row, std::uint64_t out_row, std::int32_t rows,
                                             std::uint64_t hk, std::uint64_t hv, std::uint64_t d, Here at) {
  const std::uint64_t xo = x_row * (2 * hk + hv) * d * 4, oo = out_row * hv * d * 4;
  return gpu.launch<73>(at, x.addr() + xo, q.addr() + oo, k.addr() + oo, v.addr() + oo, rows, i32(hk), i32(hv),
                        static_cast<std::uint32_t>(d));
}

GpuResult<void> gated_rmsnorm(const Gpu& gpu, const F32& x, const F32& z, const F32& w, const F32& out,
                              std::int32_t rows, std::int32_t d, float eps, Here at) {
  return gpu.launch<45>(at, x.addr(), z.addr(), w.addr(), out.addr(), rows, u32(d), eps);
}

GpuResult<void> gated_rmsnorm_s(const Gpu& gpu, const F32& x, const F32& z_plane, std::uint64_t z_offset,
                                std::int32_t z_stride, std::int32_t z_heads, const F32& w, const F32& out,
                                std::int32_t rows, std::int32_t d, float eps, Here at) {
  return gpu.launch<439>(at, x.addr(), z_plane.addr() + z_offset * 4, w.addr(), out.addr(), rows, u32(d), eps,
                         u32(z_stride), u32(z_heads));
}

// ---- the gated delta rule ------------------------------------------------------------------------

GpuResult<void> gated_delta_recurrent_v2(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                         const F32& beta, const U32* slots, const Bytes& state,
                                         std::uint64_t state_offset, const Bytes* checkpoints, const F32& out,
                                         std::int32_t n_seq, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                         Here at) {
  return gpu.launch<74>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), opt(slots), at_elems(state, state_offset),
                        opt(checkpoints), out.addr(), n_seq, tokens, heads, d);
}

GpuResult<void> gated_delta_recurrent_v2_rows(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                              const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                              const F32& out, std::uint64_t row, std::int32_t tokens,
                                              std::uint64_t heads, std::uint64_t d, Here at) {
  const std::uint64_t vo = row * heads * d * 4, go = row * heads * 4;
  return gpu.launch<74>(at, q.addr() + vo, k.addr() + vo, v.addr() + vo, g.addr() + go, beta.addr() + go,
                        cu::DevicePtr{0}, at_elems(state, state_offset), cu::DevicePtr{0}, out.addr() + vo, 1, tokens,
                        i32(heads), i32(d));
}

GpuResult<void> gated_delta_recurrent_v2f(const Gpu& gpu, const F32& mixed, const F32& g, const F32& beta,
                                          const U32* slots, const Bytes& state, const F32& out, std::int32_t rows,
                                          std::int32_t hk, std::int32_t heads, std::int32_t d, Here at) {
  return gpu.launch<437>(at, mixed.addr(), g.addr(), beta.addr(), opt(slots), state.addr(), out.addr(), rows, hk, heads,
                         d);
}

GpuResult<void> gated_delta_recurrent_v2f_g(const Gpu& gpu, const F32& mixed, const F32& ab_plane,
                                            std::uint64_t ab_offset, std::uint64_t ab_stride, const F32& a,
                                            const F32& dt_bias, const U32* slots, const Bytes& state, const F32& out,
                                            std::int32_t rows, std::int32_t hk, std::int32_t heads, std::int32_t d,
                                            Here at) {
  return gpu.launch<440>(at, mixed.addr(), ab_plane.addr(), static_cast<std::uint32_t>(ab_offset), i32(ab_stride),
                         a.addr(), dt_bias.addr(), opt(slots), state.addr(), out.addr(), rows, hk, heads, d);
}

GpuResult<void> gated_delta_recurrent_v2_packed(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                                const F32& beta, const U32& desc, const Bytes& state, const F32& out,
                                                std::optional<OffsetBuffer> extra0, std::optional<OffsetBuffer> extra1,
                                                std::int32_t n, std::int32_t heads, std::int32_t d, Here at) {
  auto ptr = [](const std::optional<OffsetBuffer>& b) { return b ? b->base + b->offset * 4 : cu::DevicePtr{0}; };
  return gpu.launch<321>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), desc.addr(), state.addr(), out.addr(),
                         ptr(extra0), ptr(extra1), n, heads, d);
}

GpuResult<void> gated_delta_chunked(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                    const F32& beta, const Bytes& state, std::uint64_t state_offset, const F32& out,
                                    const DnChunkWork& work, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                    Here at) {
  return gpu.launch<88>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), at_elems(state, state_offset),
                        out.addr(), work.s1, work.s2, work.s3, work.s4, tokens, heads, d);
}

GpuResult<void> gated_delta_chunked_rows(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                         const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                         const F32& out, std::uint64_t row, const DnChunkWork& work,
                                         std::int32_t tokens, std::int32_t heads, std::int32_t d, Here at) {
  const std::uint64_t vo = row * u32(heads) * u32(d) * 4, go = row * u32(heads) * 4;
  return gpu.launch<88>(at, q.addr() + vo, k.addr() + vo, v.addr() + vo, g.addr() + go, beta.addr() + go,
                        at_elems(state, state_offset), out.addr() + vo, work.s1, work.s2, work.s3, work.s4, tokens,
                        heads, d);
}

GpuResult<void> gated_delta_chunked_vb16(const Gpu& gpu, const F32& q, const F32& k, const DeviceView<std::uint16_t>& v,
                                         const F32& g, const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                         const F32& out, const DnChunkWork& work, std::int32_t tokens,
                                         std::int32_t heads, std::int32_t d, Here at) {
  return gpu.launch<264>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), at_elems(state, state_offset),
                         out.addr(), work.s1, work.s2, work.s3, work.s4, tokens, heads, d);
}

GpuResult<void> gated_delta_chunked_rs_vl(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                          const F32& beta, const Bytes& state, const F32& out, const DnChunkWork& work,
                                          const U32& desc, std::int32_t chunks, std::uint64_t desc_offset,
                                          std::int32_t n_seq, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                          Here at) {
  return gpu.launch<323>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), state.addr(), out.addr(), work.s1,
                         work.s2, work.s3, work.s4, desc.addr(), chunks, desc.addr() + desc_offset * 4, n_seq, tokens,
                         heads, d);
}

GpuResult<void> gated_delta_chunked_rs_vl_qkc(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                              const F32& beta, const Bytes& state, const F32& out,
                                              const DnChunkWork& work, const U32& desc, std::int32_t chunks,
                                              std::uint64_t desc_offset, std::int32_t n_seq, std::int32_t tokens,
                                              std::int32_t heads, std::int32_t hk, std::int32_t d, Here at) {
  return gpu.launch<449>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), state.addr(), out.addr(), work.s1,
                         work.s2, work.s3, work.s4, desc.addr(), chunks, desc.addr() + desc_offset * 4, n_seq, tokens,
                         heads, hk, d);
}

// ---- speculative verification and row picks -----------------------------------------------------

GpuResult<void> gated_delta_verify_hold(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                        const F32& beta, const U32* slots, const Bytes& state, const F32& out,
                                        std::int32_t rows, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                        Here at) {
  return gpu.launch<462>(at, q.addr(), k.addr(), v.addr(), g.addr(), beta.addr(), opt(slots), state.addr(), out.addr(),
                         rows, tokens, heads, d);
}

GpuResult<void> gated_delta_commit_walk(const Gpu& gpu, const F32& k, const F32& v, const F32& g, const F32& beta,
                                        const U32* slots, const U32& accepted, const Bytes& state, std::int32_t rows,
                                        std::int32_t tokens, std::int32_t heads, std::int32_t d, Here at) {
  return gpu.launch<463>(at, k.addr(), v.addr(), g.addr(), beta.addr(), opt(slots), accepted.addr(), state.addr(), rows,
                         tokens, heads, d);
}

GpuResult<void> argmax_rows(const Gpu& gpu, const F32& logits, const U32& out, std::uint64_t rows, std::uint64_t cols,
                            Here at) {
  return gpu.launch<75>(at, logits.addr(), out.addr(), static_cast<std::uint32_t>(rows),
                        static_cast<std::uint32_t>(cols));
}

GpuResult<void> argmax_top2_rows(const Gpu& gpu, const F32& logits, const U32& out_best, const U32& out_a,
                                 const F32& out_b, std::int32_t nospeech, std::int32_t rows, std::int32_t cols,
                                 Here at) {
  return gpu.launch<343>(at, logits.addr(), out_best.addr(), out_a.addr(), out_b.addr(), u32(nospeech), u32(rows),
                         u32(cols));
}

GpuResult<void> dflash_chain_picks(const Gpu& gpu, const U32& block_ids, const U32& picks, std::uint64_t rows,
                                   std::uint64_t stride, std::int32_t n_picks, Here at) {
  return gpu.launch<464>(at, block_ids.addr(), picks.addr(), static_cast<std::uint32_t>(rows),
                         static_cast<std::uint32_t>(stride), u32(n_picks));
}

}  // namespace quillet::engine::gpu
