#include "engine/gpu_model/qwen35/layer.hpp"

#include <cmath>
#include <string>

#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_batch.hpp"
#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu/ops_vision.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/head_planes.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

// A checked device-to-device copy between views on the model's stream.
ModelResult<void> copy_f32(const g::Gpu& gpu, const F32View& src, std::uint64_t src_start, const F32View& dst,
                           std::uint64_t dst_start, std::uint64_t count) {
  if (src_start > src.len || count > src.len - src_start)
    return std::unexpected(model_error(g::GpuError::driver("copy_region: src range out of bounds")));
  if (dst_start > dst.len || count > dst.len - dst_start)
    return std::unexpected(model_error(g::GpuError::driver("copy_region: dst range out of bounds")));
  if (count == 0) return {};
  gpu.context()->make_current();
  const int r = g::cu::cu_memcpy_dtod_async(dst.ptr + dst_start * 4, src.ptr + src_start * 4, count * 4,
                                            gpu.stream()->raw());
  if (r != 0) return std::unexpected(model_error(g::cuda_result_to_gpu_error(r)));
  return {};
}

MoeScratch moe_scratch(const PrefillScratch& s) {
  MoeScratch m;
  m.router_logits = s.moe_router.view();
  m.ids = s.moe_topk_ids.view();
  m.weights = s.moe_topk_weights.view();
  m.expert_bias = s.moe_expert_vec.view();
  m.mid = s.moe_mid.view();
  m.mid_q = {s.moe_mid_q.addr(), s.moe_mid_q.len()};
  m.mid_scale = s.moe_mid_scale.view();
  m.in_q = {s.moe_in_q.addr(), s.moe_in_q.len()};
  m.in_scale = s.moe_in_scale.view();
  m.sorted_rows = s.moe_sorted_rows.view();
  m.sorted_slots = s.moe_sorted_aux.view();
  m.block_expert = s.moe_blocks.view();
  m.pair_rows = s.moe_choice_out.view();
  m.shared_gate = s.ffn_gate.view();
  m.shared_up = s.ffn_up.view();
  m.sums = s.act_q8_sums.view();
  return m;
}

ModelResult<void> moe(Qwen35Model& m, const BlockRecord& b, const F32View& xn, const F32View& out, std::uint32_t rows,
                      bool sorted_allowed, bool row_invariant = false) {
  if (!b.moe || !m.dims.is_moe) return std::unexpected(internal("moe dims"));
  const MoeFfn& f = *b.moe;
  const MoeWeights w{f.router.data.view(), f.shexp_router.data.view(), &f.gate_exps, &f.up_exps, &f.down_exps,
                     &f.shexp_gate, &f.shexp_up, &f.shexp_down};
  const MoeDims dims{m.dims.expert_count, m.dims.experts_used, m.dims.expert_ffn, m.dims.shared_ffn};
  return moe_ffn_forward(m.gpu(), w, dims, sorted_allowed, xn, moe_scratch(*m.scratch), scratch_act(*m.scratch), out,
                         m.dims.n_embd, rows, row_invariant);
}

g::DnChunkWork chunk_work(const PrefillScratch& s) {
  return {s.dn_chunk_0.addr(), s.dn_chunk_1.addr(), s.dn_chunk_attn.addr(), s.dn_chunk_rows.addr()};
}

// The gated delta rule over n tokens of one sequence: token by token for
// short runs, chunked for long ones.
ModelResult<void> gated_delta_route(Qwen35Model& m, const DnTarget& dn, std::uint32_t n) {
  const PrefillScratch& s = *m.scratch;
  const Qwen35Dims& d = m.dims;
  const std::uint64_t w = std::uint64_t{d.d_inner} * n;
  const F32View q = rows_of(s.dn_q, d.d_inner, n), k = rows_of(s.dn_k, d.d_inner, n), v = rows_of(s.dn_v, d.d_inner, n),
                gt = rows_of(s.dn_decay, d.n_v_heads, n), beta = rows_of(s.dn_beta, d.n_v_heads, n),
                out = F32View{s.dn_out.addr(), w};
  const auto heads = static_cast<std::int32_t>(d.n_v_heads), dim = static_cast<std::int32_t>(d.d_state);
  if (g::dn_prefill_route(n, m.gpu().sm_count(), false) == g::DnPrefillRoute::Recurrent)
    return ok(g::gated_delta_recurrent_v2(m.gpu(), q, k, v, gt, beta, nullptr, dn.state, dn.state_offset, nullptr, out,
                                          1, static_cast<std::int32_t>(n), heads, dim));
  return ok(g::gated_delta_chunked(m.gpu(), q, k, v, gt, beta, dn.state, dn.state_offset, out, chunk_work(s),
                                   static_cast<std::int32_t>(n), heads, dim));
}

}  // namespace

// Decay and write-strength gates of n rows from the kept f32 norm rows.
ModelResult<void> prefill_gates(Qwen35Model& m, const DeltaNetMixer& d, std::uint32_t n) {
  const g::Gpu& gpu = m.gpu();
  const PrefillScratch& s = *m.scratch;
  const Qwen35Dims& dm = m.dims;
  const F32View xn = rows_of(s.hidden_norm, dm.n_embd, n);
  const F32View g_out = rows_of(s.dn_decay, dm.n_v_heads, n), b_out = rows_of(s.dn_beta, dm.n_v_heads, n);
  const bool pair = d.alpha && d.beta;
  if (pair && (n < 128 || !d.ab)) {
    const F32View alpha = rows_of(s.dn_alpha, dm.n_v_heads, n), beta = rows_of(s.dn_beta_in, dm.n_v_heads, n);
    if (gpu.table().slot(164) != nullptr) {
      QL_GPU(g::q8_0_gemm_repacked_x2(gpu, view_of(*d.alpha), view_of(*d.beta), xn, alpha, beta, n));
    } else {
      QL_GPU(g::q8_0_gemm_repacked(gpu, view_of(*d.alpha), nullptr, xn, alpha, n));
      QL_GPU(g::q8_0_gemm_repacked(gpu, view_of(*d.beta), nullptr, xn, beta, n));
    }
    return ok(g::delta_gate(gpu, alpha, beta, d.a.data.view(), d.dt_bias.data.view(), g_out, b_out,
                            static_cast<std::int32_t>(n), static_cast<std::int32_t>(dm.n_v_heads)));
  }
  if (!d.ab) return std::unexpected(internal(pair ? "Q8 beta (pair path)" : "Q8 alpha (pair path)"));
  return ok(g::deltanet_ab_gates(gpu, g::F32Weight{d.ab->shape, d.ab->data.view()}, xn,
                                 rows_of(s.dn_alpha_beta, 2 * dm.n_v_heads, n), d.a.data.view(),
                                 d.dt_bias.data.view(), g_out, b_out, n, static_cast<std::int32_t>(dm.n_v_heads)));
}

namespace {

// After the q, k, v rows exist: gates, the rule, z and the gated norm.
ModelResult<void> deltanet_tail(Qwen35Model& m, const DeltaNetMixer& d, const ActBuffers& act, const DnTarget& dn,
                                std::uint32_t n) {
  const PrefillScratch& s = *m.scratch;
  const Qwen35Dims& dm = m.dims;
  QL_TRY(prefill_gates(m, d, n));
  QL_TRY(gated_delta_route(m, dn, n));
  QL_TRY(matmul_any(m.gpu(), d.gate_z, act, rows_of(s.dn_z, dm.d_inner, n), n));
  return ok(g::gated_rmsnorm(m.gpu(), rows_of(s.dn_out, dm.d_inner, n), rows_of(s.dn_z, dm.d_inner, n),
                             d.norm.data.view(), rows_of(s.dn_norm_out, dm.d_inner, n),
                             static_cast<std::int32_t>(n * dm.n_v_heads), static_cast<std::int32_t>(dm.d_state),
                             dm.eps));
}

}  // namespace

F32View rows_of(const g::DeviceBuffer<float>& buf, std::uint64_t width, std::uint64_t rows, std::uint64_t first) {
  return F32View{buf.addr() + first * width * 4, width * rows};
}

// ---------------------------------------------------------------- one row

ModelResult<void> decode_attention(Qwen35Model& m, const AttentionMixer& a, std::uint32_t li, const F32View& xn,
                                   const F32View& out) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  SerialDecodeState& st = *m.serial;
  const std::uint32_t D = d.head_dim, Hq = d.n_head, Hkv = d.n_head_kv, Q = Hq * D, KV = Hkv * D;
  const F32View proj = rows_of(s.attn_proj, 2 * Q, 1), q = rows_of(s.attn_q, Q, 1), gate = rows_of(s.attn_gate, Q, 1),
                k = rows_of(s.attn_k, KV, 1), v = rows_of(s.attn_v, KV, 1), qr = rows_of(s.attn_q_rope, Q, 1),
                kr = rows_of(s.attn_k_rope, KV, 1), att = rows_of(s.attn_out, Q, 1);
  QL_TRY(check_q8_plane_not_stubbed(a.q, "forward serial wq"));
  QL_TRY(gemv_dispatch(gpu, a.q, xn, proj));
  QL_GPU(g::split_qg(gpu, proj, q, gate, 1, Hq, D));
  QL_TRY(check_q8_plane_not_stubbed(a.k, "forward serial wk"));
  QL_TRY(gemv_dispatch(gpu, a.k, xn, k));
  QL_TRY(check_q8_plane_not_stubbed(a.v, "forward serial wv"));
  QL_TRY(gemv_dispatch(gpu, a.v, xn, v));
  QL_GPU(g::rmsnorm_batch(gpu, q, 0, a.q_norm.data.view(), qr, D, d.eps, Hq));
  QL_GPU(g::rmsnorm_batch(gpu, k, 0, a.k_norm.data.view(), kr, D, d.eps, Hkv));
  const g::RopeSections sections{d.rope_sections};
  QL_GPU(g::mrope(gpu, qr, st.rope_pos.view(), 1, Hq, D, d.rope_dim, d.rope, sections));
  QL_GPU(g::mrope(gpu, kr, st.rope_pos.view(), 1, Hkv, D, d.rope_dim, d.rope, sections));
  const bool fp8 = m.kv_element_kind() == 1;
  const auto seq = st.seq_index.view();
  QL_GPU(g::kv_append_batch(gpu, kr, st.k_cache[li]->view(), st.kv_pos.view(), &seq, KV, d.max_ctx, 1, fp8));
  QL_GPU(g::kv_append_batch(gpu, v, st.v_cache[li]->view(), st.kv_pos.view(), &seq, KV, d.max_ctx, 1, fp8));
  AttnCall c;
  c.q = qr;
  c.out = att;
  c.k_cache = st.k_cache[li]->addr();
  c.v_cache = st.v_cache[li]->addr();
  c.pos = st.kv_pos.view();
  c.slot = seq;
  c.n_head = Hq;
  c.n_head_kv = Hkv;
  c.head_dim = D;
  c.max_ctx = d.max_ctx;
  c.rows = 1;
  c.scale = 1.0f / std::sqrt(static_cast<float>(D));
  c.kv_fp8 = fp8;
  c.part_acc = s.attn_split_out.addr();
  c.part_ml = s.attn_split_stats.addr();
  QL_TRY(paged_attention_decode(gpu, c));
  QL_GPU(g::mul_sigmoid(gpu, att, gate, Q));
  QL_TRY(check_q8_plane_not_stubbed(a.o, "forward serial wo"));
  return gemv_dispatch(gpu, a.o, att, out);
}

ModelResult<void> decode_deltanet(Qwen35Model& m, const DeltaNetMixer& dn, std::uint32_t li, const F32View& xn,
                                  const F32View& out) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  SerialDecodeState& st = *m.serial;
  const std::uint32_t C = d.conv_channels, Hv = d.n_v_heads, S = d.d_state;
  const F32View proj = rows_of(s.dn_proj, C, 1), conv = rows_of(s.dn_conv, C, 1), q = rows_of(s.dn_q, d.d_inner, 1),
                k = rows_of(s.dn_k, d.d_inner, 1), v = rows_of(s.dn_v, d.d_inner, 1),
                gt = rows_of(s.dn_decay, Hv, 1), beta = rows_of(s.dn_beta, Hv, 1), o = rows_of(s.dn_out, d.d_inner, 1),
                z = rows_of(s.dn_z, d.d_inner, 1), normed = rows_of(s.dn_norm_out, d.d_inner, 1);
  QL_TRY(check_q8_plane_not_stubbed(dn.qkv, "forward serial in_qkv"));
  QL_TRY(gemv_dispatch(gpu, dn.qkv, xn, proj));
  QL_GPU(g::conv_step(gpu, st.conv_state[li]->view(), proj, dn.conv.data.view(), conv, static_cast<std::int32_t>(C),
                      static_cast<std::int32_t>(d.conv_kernel)));
  QL_GPU(g::deltanet_split_gqa_norm(gpu, conv, q, k, v, 1, static_cast<std::int32_t>(d.n_k_groups),
                                    static_cast<std::int32_t>(Hv), static_cast<std::int32_t>(S)));
  if (dn.alpha && dn.beta) {
    QL_GPU(g::deltanet_alpha_beta_gate(gpu, view_of(*dn.alpha), view_of(*dn.beta), xn, dn.a.data.view(),
                                       dn.dt_bias.data.view(), gt, beta, static_cast<std::int32_t>(Hv)));
  } else {
    if (!dn.ab) return std::unexpected(internal("non-Q8 alpha/beta load the ab plane"));
    QL_GPU(g::deltanet_ab_gates(gpu, g::F32Weight{dn.ab->shape, dn.ab->data.view()}, xn,
                                rows_of(s.dn_alpha_beta, 2 * Hv, 1), dn.a.data.view(), dn.dt_bias.data.view(), gt,
                                beta, 1, static_cast<std::int32_t>(Hv)));
  }
  QL_GPU(g::gated_delta_recurrent_v2(gpu, q, k, v, gt, beta, nullptr, st.dn_state[li]->view(), 0, nullptr, o, 1, 1,
                                     static_cast<std::int32_t>(Hv), static_cast<std::int32_t>(S)));
  QL_TRY(check_q8_plane_not_stubbed(dn.gate_z, "forward serial gate_w"));
  QL_TRY(gemv_dispatch(gpu, dn.gate_z, xn, z));
  QL_GPU(g::gated_rmsnorm(gpu, o, z, dn.norm.data.view(), normed, static_cast<std::int32_t>(Hv),
                          static_cast<std::int32_t>(S), d.eps));
  QL_TRY(check_q8_plane_not_stubbed(dn.out, "forward serial out_w"));
  return gemv_dispatch(gpu, dn.out, normed, out);
}

ModelResult<void> ffn_rows(Qwen35Model& m, const BlockRecord& b, const F32View& xn, const F32View& out,
                           std::uint32_t rows, bool sorted_allowed) {
  if (b.ffn_kind == FfnKind::Moe) return moe(m, b, xn, out, rows, sorted_allowed);
  if (!b.dense) return std::unexpected(internal("dense FFN planes"));
  const g::Gpu& gpu = m.gpu();
  const PrefillScratch& s = *m.scratch;
  const std::uint32_t F = m.dims.ffn_width;
  const F32View gate = rows_of(s.ffn_gate, F, 1), up = rows_of(s.ffn_up, F, 1);
  QL_TRY(gemv_dispatch(gpu, b.dense->gate, xn, gate));
  QL_TRY(gemv_dispatch(gpu, b.dense->up, xn, up));
  QL_GPU(g::swiglu(gpu, gate, up, F));
  return gemv_dispatch(gpu, b.dense->down, gate, out);
}

// ---------------------------------------------------------------- prompt rows

ModelResult<AttnRows> attention_inputs(Qwen35Model& m, const AttentionMixer& a, const ActBuffers& act,
                                       g::DeviceView<std::uint32_t> rope, std::uint32_t n) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  const std::uint32_t D = d.head_dim, Hq = d.n_head, Hkv = d.n_head_kv, Q = Hq * D, KV = Hkv * D;
  const F32View proj = rows_of(s.attn_proj, 2 * Q, n), q = rows_of(s.attn_q, Q, n), k = rows_of(s.attn_k, KV, n);
  const AttnRows r{rows_of(s.attn_gate, Q, n), rows_of(s.attn_v, KV, n), rows_of(s.attn_q_rope, Q, n),
                   rows_of(s.attn_k_rope, KV, n), rows_of(s.attn_out, Q, n)};
  QL_TRY(matmul_any(gpu, a.q, act, proj, n));
  QL_GPU(g::split_qg(gpu, proj, q, r.gate, n, Hq, D));
  QL_TRY(matmul_any(gpu, a.k, act, k, n));
  QL_TRY(matmul_any(gpu, a.v, act, r.v, n));
  QL_GPU(g::rmsnorm_batch(gpu, q, 0, a.q_norm.data.view(), r.qr, D, d.eps, n * Hq));
  QL_GPU(g::rmsnorm_batch(gpu, k, 0, a.k_norm.data.view(), r.kr, D, d.eps, n * Hkv));
  const g::RopeSections sections{d.rope_sections};
  QL_GPU(g::mrope(gpu, r.qr, rope, n, Hq, D, d.rope_dim, d.rope, sections));
  QL_GPU(g::mrope(gpu, r.kr, rope, n, Hkv, D, d.rope_dim, d.rope, sections));
  return r;
}

ModelResult<void> prefill_attention(Qwen35Model& m, const AttentionMixer& a, const ActBuffers& act,
                                    const RowInputs& rows, const KvTarget& kv, std::uint32_t n) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  const std::uint32_t D = d.head_dim, Hq = d.n_head, Hkv = d.n_head_kv, Q = Hq * D, KV = Hkv * D;
  const auto in = attention_inputs(m, a, act, rows.rope, n);
  if (!in) return std::unexpected(in.error());
  const auto [gate, v, qr, kr, att] = *in;
  const bool fp8 = m.kv_element_kind() == 1;
  if (kv.block_table != 0) {
    for (auto [src, cache] : {std::pair{kr, kv.k}, std::pair{v, kv.v}}) {
      const g::KvAppend ap{src.ptr, cache, rows.positions.ptr, rows.slots.ptr, kv.block_table};
      QL_GPU(g::kv_append_batch_paged(gpu, ap, kv.bt_width, KV, n, fp8));
    }
  } else {
    QL_GPU(g::kv_append_batch(gpu, kr, {kv.k, 0}, rows.positions, &rows.slots, KV, d.max_ctx, n, fp8));
    QL_GPU(g::kv_append_batch(gpu, v, {kv.v, 0}, rows.positions, &rows.slots, KV, d.max_ctx, n, fp8));
  }
  AttnCall c;
  c.q = qr;
  c.out = att;
  c.k_cache = kv.k;
  c.v_cache = kv.v;
  c.pos = rows.positions;
  c.slot = rows.slots;
  c.n_head = Hq;
  c.n_head_kv = Hkv;
  c.head_dim = D;
  c.max_ctx = d.max_ctx;
  c.rows = n;
  c.scale = 1.0f / std::sqrt(static_cast<float>(D));
  c.kv_fp8 = fp8;
  c.block_table = kv.block_table;
  c.bt_width = kv.bt_width;
  c.part_acc = s.attn_split_out.addr();
  c.part_ml = s.attn_split_stats.addr();
  QL_TRY(attention_prefill(gpu, c));
  return ok(g::mul_sigmoid(gpu, att, gate, n * Q));
}

ModelResult<void> prefill_deltanet_fresh(Qwen35Model& m, const DeltaNetMixer& d, const ActBuffers& act,
                                         const DnTarget& dn, std::uint32_t n) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& dm = m.dims;
  const PrefillScratch& s = *m.scratch;
  const std::uint32_t C = dm.conv_channels, K = dm.conv_kernel;
  const F32View proj = rows_of(s.dn_proj, C, n), conv = rows_of(s.dn_conv, C, n);
  const F32View q = rows_of(s.dn_q, dm.d_inner, n), k = rows_of(s.dn_k, dm.d_inner, n), v = rows_of(s.dn_v, dm.d_inner, n);
  QL_TRY(matmul_any(gpu, d.qkv, act, proj, n));
  const bool fused = gpu.table().slot(262) != nullptr;
  if (fused) {
    QL_GPU(g::causal_conv1d_silu_qkv(gpu, proj, d.conv.data.view(), q, k, v, 0, 0, static_cast<std::int32_t>(n),
                                     dm.n_k_groups, dm.n_v_heads, dm.d_state, static_cast<std::int32_t>(K)));
  } else {
    QL_GPU(g::causal_conv1d_silu(gpu, proj, d.conv.data.view(), conv, n, static_cast<std::int32_t>(C),
                                 static_cast<std::int32_t>(K)));
  }
  const std::uint64_t keep = K - 1;
  if (n >= keep) {
    QL_TRY(copy_f32(gpu, proj, (n - keep) * C, dn.window, 0, keep * C));
  } else {
    QL_TRY(copy_f32(gpu, proj, 0, dn.window, (keep - n) * C, std::uint64_t{n} * C));
  }
  if (!fused)
    QL_GPU(g::deltanet_split_gqa_norm(gpu, conv, q, k, v, static_cast<std::int32_t>(n),
                                      static_cast<std::int32_t>(dm.n_k_groups), static_cast<std::int32_t>(dm.n_v_heads),
                                      static_cast<std::int32_t>(dm.d_state)));
  return deltanet_tail(m, d, act, dn, n);
}

ModelResult<void> prefill_deltanet_resume(Qwen35Model& m, const DeltaNetMixer& d, const ActBuffers& act,
                                          const DnTarget& dn, std::uint32_t n) {
  if (!m.batch) return std::unexpected(internal("batch"));
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& dm = m.dims;
  const PrefillScratch& s = *m.scratch;
  Qwen35Batch& lane = *m.batch;
  const std::uint64_t C = dm.conv_channels, K = dm.conv_kernel, keep = K - 1;
  const F32View proj = rows_of(s.dn_proj, C, n);
  QL_TRY(matmul_any(gpu, d.qkv, act, proj, n));
  if ((n + keep) * C > lane.conv_stage_elems)
    return std::unexpected(internal("resume chunk " + std::to_string(n) + " rows outgrew the conv ext staging"));
  const F32View t1 = lane.conv_staging[0].view(), t2 = lane.conv_staging[1].view();
  QL_TRY(copy_f32(gpu, dn.window, 0, t1, 0, keep * C));
  QL_TRY(copy_f32(gpu, proj, 0, t1, keep * C, std::uint64_t{n} * C));
  QL_GPU(g::causal_conv1d_silu(gpu, t1, d.conv.data.view(), t2, n + keep, static_cast<std::int32_t>(C),
                               static_cast<std::int32_t>(K)));
  QL_TRY(copy_f32(gpu, t1, std::uint64_t{n} * C, dn.window, 0, keep * C));
  const F32View conv{t2.ptr + keep * C * 4, std::uint64_t{n} * C};
  QL_GPU(g::deltanet_split_gqa_norm(gpu, conv, rows_of(s.dn_q, dm.d_inner, n), rows_of(s.dn_k, dm.d_inner, n),
                                    rows_of(s.dn_v, dm.d_inner, n), static_cast<std::int32_t>(n),
                                    static_cast<std::int32_t>(dm.n_k_groups), static_cast<std::int32_t>(dm.n_v_heads),
                                    static_cast<std::int32_t>(dm.d_state)));
  return deltanet_tail(m, d, act, dn, n);
}

ModelResult<void> ffn_after_mixer(Qwen35Model& m, const BlockRecord& b, std::uint32_t n, bool sorted_allowed,
                                  bool row_invariant) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  const ActBuffers act = scratch_act(s);
  const std::uint32_t H = d.n_embd;
  const F32View x = rows_of(s.hidden, H, n), xn = rows_of(s.hidden_norm, H, n), proj = rows_of(s.branch_out, H, n);
  if (b.ffn_kind == FfnKind::Moe) {
    QL_TRY(add_residual_norm(gpu, x, &proj, b.post_norm.data.view(), xn, true, act, H, n, d.eps));
    return moe(m, b, xn, proj, n, sorted_allowed, row_invariant);
  }
  if (!b.dense) return std::unexpected(internal("dense FFN planes"));
  const std::uint32_t F = d.ffn_width;
  QL_TRY(add_residual_norm(gpu, x, &proj, b.post_norm.data.view(), xn, false, act, H, n, d.eps));
  const F32View gate = rows_of(s.ffn_gate, F, n), up = rows_of(s.ffn_up, F, n);
  QL_TRY(matmul_any(gpu, b.dense->gate, act, gate, n));
  QL_TRY(matmul_any(gpu, b.dense->up, act, up, n));
  return swiglu_down_proj(gpu, b.dense->down, gate, up, act, proj, F, n);
}

ModelResult<void> final_head(Qwen35Model& m, std::uint32_t n, std::string_view site) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  PrefillScratch& s = *m.scratch;
  const std::uint32_t H = d.n_embd;
  QL_GPU(g::rmsnorm_batch(gpu, rows_of(s.hidden, H, n), 0, m.out_norm.data.view(), rows_of(s.final_norm, H, n), H,
                          d.eps, n));
  QL_GPU(gpu.copy_region(s.final_norm, std::uint64_t{n - 1} * H, s.hidden_norm, 0, H));
  if (m.f8_head) return f8_head_rows(m, rows_of(s.hidden_norm, H, 1), s.logits.view(), 1);
  QL_TRY(check_q8_plane_not_stubbed(m.head, site));
  return gemv_dispatch(gpu, m.head, rows_of(s.hidden_norm, H, 1), s.logits.view());
}

}  // namespace quillet::engine::gpu_model::qwen35
