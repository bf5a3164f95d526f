#include "engine/gpu_model/qwen35/batch_step.hpp"

#include <atomic>
#include <cmath>
#include <string>

#include "engine/gpu/graph.hpp"
#include "engine/gpu/ops_attention.hpp"
#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_batch.hpp"
#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/head_planes.hpp"
#include "engine/gpu_model/qwen35/layer.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::atomic<bool> g_uncaptured_step{false};

template <typename T>
g::DeviceView<T> first(const g::DeviceBuffer<T>& buf, std::uint64_t n) {
  return g::DeviceView<T>{buf.addr(), n};
}

// The attention block of R decode rows: each row appends its key and value
// to its own slot's pages and attends over that slot's history.
ModelResult<void> step_attention(Qwen35Model& m, const AttentionMixer& a, std::uint32_t li, const ActBuffers& act,
                                 std::uint32_t R) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  const Qwen35Batch& lane = *m.batch;
  const std::uint32_t D = d.head_dim, Hq = d.n_head, Hkv = d.n_head_kv, Q = Hq * D, KV = Hkv * D;
  const auto in = attention_inputs(m, a, act, first(lane.rope_positions, 4 * std::uint64_t{R}), R);
  if (!in) return std::unexpected(in.error());
  const auto [gate, v, qr, kr, att] = *in;
  const bool fp8 = m.kv_element_kind() == 1;
  const g::cu::DevicePtr kp = lane.kv_k_planes[li]->addr(), vp = lane.kv_v_planes[li]->addr();
  for (auto [src, cache] : {std::pair{kr, kp}, std::pair{v, vp}}) {
    const g::KvAppend ap{src.ptr, cache, lane.positions.addr(), lane.slot_map.addr(), lane.block_table.addr()};
    QL_GPU(g::kv_append_batch_paged(gpu, ap, lane.blocks_per_slot, KV, R, fp8));
  }
  AttnCall c;
  c.q = qr;
  c.out = att;
  c.k_cache = kp;
  c.v_cache = vp;
  c.pos = first(lane.positions, R);
  c.slot = first(lane.slot_map, R);
  c.n_head = Hq;
  c.n_head_kv = Hkv;
  c.head_dim = D;
  c.max_ctx = d.max_ctx;
  c.rows = R;
  c.scale = 1.0f / std::sqrt(static_cast<float>(D));
  c.kv_fp8 = fp8;
  c.block_table = lane.block_table.addr();
  c.bt_width = static_cast<std::uint32_t>(lane.blocks_per_slot);
  c.part_acc = s.attn_split_out.addr();
  c.part_ml = s.attn_split_stats.addr();
  QL_TRY(paged_attention_decode(gpu, c));
  return ok(g::mul_sigmoid(gpu, att, gate, R * Q));
}

// The DeltaNet block of R decode rows: one token a row, each row advancing
// its own slot's window and recurrent state.
ModelResult<void> step_deltanet(Qwen35Model& m, const DeltaNetMixer& dn, std::uint32_t li, const ActBuffers& act,
                                std::uint32_t R) {
  const g::Gpu& gpu = m.gpu();
  const Qwen35Dims& d = m.dims;
  const PrefillScratch& s = *m.scratch;
  const Qwen35Batch& lane = *m.batch;
  const std::uint32_t C = d.conv_channels, Hv = d.n_v_heads, S = d.d_state;
  const F32View proj = rows_of(s.dn_proj, C, R), conv = rows_of(s.dn_conv, C, R), q = rows_of(s.dn_q, d.d_inner, R),
                k = rows_of(s.dn_k, d.d_inner, R), v = rows_of(s.dn_v, d.d_inner, R),
                gt = rows_of(s.dn_decay, Hv, R), beta = rows_of(s.dn_beta, Hv, R), o = rows_of(s.dn_out, d.d_inner, R),
                z = rows_of(s.dn_z, d.d_inner, R), normed = rows_of(s.dn_norm_out, d.d_inner, R);
  const auto slots = first(lane.slot_map, R);
  QL_TRY(matmul_any(gpu, dn.qkv, act, proj, R));
  QL_GPU(g::conv_step_slots(gpu, lane.conv_state[li]->view(), proj, dn.conv.data.view(), conv, slots,
                            static_cast<std::int32_t>(R), static_cast<std::int32_t>(C),
                            static_cast<std::int32_t>(d.conv_kernel)));
  QL_GPU(g::deltanet_split_gqa_norm(gpu, conv, q, k, v, static_cast<std::int32_t>(R),
                                    static_cast<std::int32_t>(d.n_k_groups), static_cast<std::int32_t>(Hv),
                                    static_cast<std::int32_t>(S)));
  QL_TRY(prefill_gates(m, dn, R));
  QL_GPU(g::gated_delta_recurrent_v2(gpu, q, k, v, gt, beta, &slots, lane.dn_state[li]->view(), 0, nullptr, o,
                                     static_cast<std::int32_t>(R), 1, static_cast<std::int32_t>(Hv),
                                     static_cast<std::int32_t>(S)));
  QL_TRY(matmul_any(gpu, dn.gate_z, act, z, R));
  return ok(g::gated_rmsnorm(gpu, o, z, dn.norm.data.view(), normed, static_cast<std::int32_t>(R * Hv),
                             static_cast<std::int32_t>(S), d.eps));
}

}  // namespace

void set_uncaptured_batch_step_for_testing(bool on) { g_uncaptured_step.store(on); }

ModelResult<void> build_batch_rows(Qwen35Model& m) {
  if (!m.batch) return std::unexpected(internal("batch"));
  Qwen35Batch& lane = *m.batch;
  const g::Gpu& gpu = m.gpu();
  const std::uint64_t W = lane.max_batch;
  auto fail = [](const g::GpuError& e) { return std::unexpected(model_error(e)); };
  for (auto* b : {&lane.tokens, &lane.positions}) {
    auto r = gpu.alloc_zeros<std::uint32_t>(W);
    if (!r) return fail(r.error());
    *b = std::move(*r);
  }
  std::vector<std::uint32_t> identity(W);
  for (std::uint64_t i = 0; i < W; ++i) identity[i] = static_cast<std::uint32_t>(i);
  auto map = gpu.upload_new<std::uint32_t>(identity);
  if (!map) return fail(map.error());
  lane.slot_map = std::move(*map);
  auto rope = gpu.alloc_zeros<std::uint32_t>(4 * W);
  if (!rope) return fail(rope.error());
  lane.rope_positions = std::move(*rope);
  auto logits = gpu.alloc_zeros<float>(m.dims.vocab * W);
  if (!logits) return fail(logits.error());
  lane.logits = std::move(*logits);
  for (auto [b, n] : {std::pair{&lane.samp_rows, 4 * W}, std::pair{&lane.samp_trunc, 4 * W},
                      std::pair{&lane.samp_out, W}, std::pair{&lane.samp_head, 128 * W}}) {
    auto r = gpu.alloc_zeros<std::uint32_t>(n);
    if (!r) return fail(r.error());
    *b = std::move(*r);
  }
  lane.slot_len.assign(W, 0);
  lane.step_graphs.clear();
  return {};
}

ModelResult<void> record_batch_step(Qwen35Model& m, std::uint32_t R) {
  if (!m.scratch) return std::unexpected(internal("scratch"));
  if (!m.batch) return std::unexpected(internal("batch"));
  const Qwen35Dims& d = m.dims;
  Qwen35Batch& lane = *m.batch;
  PrefillScratch& s = *m.scratch;
  if (R == 0 || R > lane.max_batch || R > s.cap)
    return std::unexpected(internal("decode step of " + std::to_string(R) + " rows on a lane of " +
                                    std::to_string(lane.max_batch) + " (scratch " + std::to_string(s.cap) + ")"));
  const g::Gpu& gpu = m.gpu();
  const std::uint32_t H = d.n_embd;
  const ActBuffers act = scratch_act(s);
  const F32View x = rows_of(s.hidden, H, R), xn = rows_of(s.hidden_norm, H, R), proj = rows_of(s.branch_out, H, R);
  QL_TRY(gather_rows_any(gpu, m.embedding.plane, first(lane.tokens, R), x, H, R));
  for (std::uint32_t li = 0; li < d.main_blocks; ++li) {
    const BlockRecord& b = m.blocks[li];
    const bool linear = b.deltanet() != nullptr;
    // The DeltaNet gates read the f32 norm rows, so those layers keep them.
    QL_TRY(add_residual_norm(gpu, x, nullptr, b.attn_norm.data.view(), xn, linear, act, H, R, d.eps));
    if (const AttentionMixer* a = b.attention()) {
      QL_TRY(step_attention(m, *a, li, act, R));
      QL_TRY(kquant_matmul_q8act(gpu, a->o, rows_of(s.attn_out, d.n_head * d.head_dim, R), act, proj, R));
    } else {
      QL_TRY(step_deltanet(m, *b.deltanet(), li, act, R));
      QL_TRY(kquant_matmul_q8act(gpu, b.deltanet()->out, rows_of(s.dn_norm_out, d.d_inner, R), act, proj, R));
    }
    QL_TRY(ffn_after_mixer(m, b, R, true, true));
    QL_GPU(gpu.add_inplace(x, proj, H * R));
  }
  const F32View xf = rows_of(s.final_norm, H, R);
  QL_GPU(g::rmsnorm_batch(gpu, x, 0, m.out_norm.data.view(), xf, H, d.eps, R));
  if (m.f8_head) return f8_head_rows(m, xf, F32View{lane.logits.addr(), d.vocab * R}, R);
  QL_TRY(check_q8_plane_not_stubbed(m.head, "batch record_batch_step head"));
  return kquant_matmul_q8act(gpu, m.head, xf, act, F32View{lane.logits.addr(), d.vocab * R}, R);
}

ModelResult<void> capture_batch_step_graph(Qwen35Model& m, std::uint64_t rows) {
  const g::Gpu& gpu = m.gpu();
  if (auto r = gpu.synchronize(); !r) return std::unexpected(model_error(r.error()));
  if (int r = g::begin_capture(gpu); r != 0)
    return std::unexpected(model_error(g::GpuError::driver("begin_capture: " + g::driver_error_text(r))));
  ModelResult<void> recorded = record_batch_step(m, static_cast<std::uint32_t>(rows));
  g::CaptureEnd end = g::end_capture_instantiate(gpu);
  if (!recorded) return recorded;
  if (end.status != 0)
    return std::unexpected(model_error(g::GpuError::driver("end_capture: " + g::driver_error_text(end.status))));
  if (!end.graph) return std::unexpected(model_error(g::GpuError::driver("batch step capture produced no graph")));
  m.batch->step_graphs[rows] = std::move(end.graph);
  return {};
}

ModelResult<void> qwen35_alloc_slot_pages(Qwen35Model& m, std::uint64_t slot, std::uint64_t n) {
  Qwen35Batch& lane = *m.batch;
  std::vector<std::uint32_t>& pages = lane.slot_blocks[slot];
  const std::uint64_t need = n / 16 + 1;
  if (need > lane.blocks_per_slot) return std::unexpected(ModelError::kv_pool_exhausted());
  if (need <= pages.size()) return {};
  if (!alloc_pages_with_eviction(*lane.pool, &lane.prefix_radix, pages, need - pages.size()))
    return std::unexpected(ModelError::kv_pool_exhausted());
  const std::uint64_t bps = lane.blocks_per_slot;
  std::uint32_t* row = lane.block_table_host.data() + slot * bps;
  std::fill(row, row + bps, 0u);
  std::copy(pages.begin(), pages.end(), row);
  // Only this slot's row: the whole table is W x blocks_per_slot entries.
  return ok(m.gpu().upload_u32_at(std::span<const std::uint32_t>(row, bps), lane.block_table, slot * bps));
}

ModelResult<void> qwen35_decode_step(Qwen35Model& m, std::span<const std::uint64_t> slots,
                                     std::span<const std::uint32_t> tokens) {
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  Qwen35Batch& lane = *m.batch;
  const std::uint64_t R = slots.size();
  if (R == 0 || R != tokens.size() || R > lane.max_batch)
    return std::unexpected(internal("decode_batch: " + std::to_string(R) + " slots, " +
                                    std::to_string(tokens.size()) + " tokens, lane width " +
                                    std::to_string(lane.max_batch)));
  QL_TRY(check_token_ids(tokens, m.dims.vocab));
  std::vector<std::uint32_t> pos(R), slot_ids(R), rope(4 * R);
  for (std::uint64_t i = 0; i < R; ++i) {
    const std::uint64_t slot = slots[i];
    if (slot >= lane.max_batch) return std::unexpected(internal("decode_batch: slot " + std::to_string(slot)));
    for (std::uint64_t j = 0; j < i; ++j)
      if (slots[j] == slot) return std::unexpected(internal("decode_batch: slot " + std::to_string(slot) + " twice"));
    const std::uint64_t p = lane.slot_len[slot];
    if (p >= m.dims.max_ctx) return std::unexpected(ModelError::prompt_too_long(p + 1, m.dims.max_ctx));
    QL_TRY(qwen35_alloc_slot_pages(m, slot, p));
    pos[i] = static_cast<std::uint32_t>(p);
    slot_ids[i] = static_cast<std::uint32_t>(slot);
    const auto r = static_cast<std::uint32_t>(p + lane.slot_rope_offset[slot]);
    for (std::uint64_t plane = 0; plane < 4; ++plane) rope[plane * R + i] = r;
  }
  const g::Gpu& gpu = m.gpu();
  for (auto r : {gpu.upload_u32(tokens, lane.tokens), gpu.upload_u32(pos, lane.positions),
                 gpu.upload_u32(slot_ids, lane.slot_map), gpu.upload_u32(rope, lane.rope_positions)})
    if (!r) return std::unexpected(model_error(r.error()));
  if (g_uncaptured_step.load()) {
    QL_TRY(record_batch_step(m, static_cast<std::uint32_t>(R)));
  } else {
    if (!lane.step_graphs.contains(R)) QL_TRY(capture_batch_step_graph(m, R));
    if (int r = g::graph_launch(gpu, *lane.step_graphs.at(R)); r != 0)
      return std::unexpected(model_error(g::GpuError::driver("batch step graph launch: " + g::driver_error_text(r))));
  }
  for (std::uint64_t i = 0; i < R; ++i) ++lane.slot_len[slots[i]];
  return {};
}

ModelResult<std::vector<float>> qwen35_decode_batch(Qwen35Model& m, std::span<const std::uint64_t> slots,
                                                    std::span<const std::uint32_t> tokens) {
  QL_TRY(qwen35_decode_step(m, slots, tokens));
  auto logits = m.gpu().to_host_len(m.batch->logits, m.dims.vocab * slots.size());
  if (!logits) return std::unexpected(model_error(logits.error()));
  return std::move(*logits);
}

}  // namespace quillet::engine::gpu_model::qwen35
