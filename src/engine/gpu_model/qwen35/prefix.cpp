#include "engine/gpu_model/qwen35/prefix.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu/ops_moe.hpp"
#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/layer.hpp"
#include "engine/knobs.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::uint64_t unified_rows() {
  const std::uint64_t v = env_u64("QUILLET_UNIFIED_PREFILL_ROWS", 64);
  return v >= 8 && v <= 8192 ? v : 64;
}

std::uint64_t checkpoint_stride(const Qwen35Batch&) { return 16; }  // no KV tier: one page

// Runs the copy list in one batched copy launch.
g::GpuResult<void> run_copies(Qwen35Model& m, const std::vector<std::uint64_t>& list) {
  if (list.empty()) return {};
  Qwen35Batch& lane = *m.batch;
  if (!lane.copy_list || lane.copy_list->len() < list.size())
    return std::unexpected(g::GpuError::driver("copy list buffer too small"));
  if (auto r = m.gpu().upload_u64(list, *lane.copy_list); !r) return r;
  return g::batched_copy(m.gpu(), lane.copy_list->view(), static_cast<std::uint32_t>(list.size() / 3));
}

// (slot side, checkpoint side, bytes) for every DeltaNet layer.
std::vector<std::uint64_t> state_copy_list(Qwen35Model& m, std::uint64_t slot, std::uint32_t ckpt, bool save) {
  Qwen35Batch& lane = *m.batch;
  std::vector<std::uint64_t> list;
  const std::uint64_t rec_bytes = lane.dn_elems * g::dn_state_elem_bytes(), win_bytes = lane.conv_elems * 4;
  std::uint64_t off = std::uint64_t{ckpt} * lane.state_elems * 4;
  for (std::size_t li = 0; li < lane.dn_state.size(); ++li) {
    if (!lane.dn_state[li]) continue;
    const g::cu::DevicePtr pool = lane.prefix_state_pool->addr();
    auto push = [&](std::uint64_t slot_side, std::uint64_t ckpt_side, std::uint64_t bytes) {
      list.push_back(save ? slot_side : ckpt_side);
      list.push_back(save ? ckpt_side : slot_side);
      list.push_back(bytes);
    };
    push(lane.dn_state[li]->addr() + slot * rec_bytes, pool + off, rec_bytes);
    off += lane.dn_elems * 4;
    push(lane.conv_state[li]->addr() + slot * win_bytes, pool + off, win_bytes);
    off += win_bytes;
  }
  return list;
}

// Makes the slot's page list cover `tokens` positions, evicting cached
// prefixes when the pool runs dry.
ModelResult<void> reserve_pages(Qwen35Model& m, std::uint64_t slot, std::uint64_t tokens) {
  Qwen35Batch& lane = *m.batch;
  std::vector<std::uint32_t>& pages = lane.slot_blocks[slot];
  const std::uint64_t need = pages_for_tokens(tokens);
  if (need > lane.blocks_per_slot) return std::unexpected(ModelError::kv_pool_exhausted());
  const std::uint64_t have = pages.size();
  if (need > have && !alloc_pages_with_eviction(*lane.pool, &lane.prefix_radix, pages, need - have))
    return std::unexpected(ModelError::kv_pool_exhausted());
  return {};
}

// Writes the slot's page-table row, then the table, to the device.
ModelResult<void> upload_page_row(Qwen35Model& m, std::uint64_t slot) {
  Qwen35Batch& lane = *m.batch;
  const std::uint64_t bps = lane.blocks_per_slot;
  std::uint32_t* row = lane.block_table_host.data() + slot * bps;
  std::fill(row, row + bps, 0u);
  std::copy(lane.slot_blocks[slot].begin(), lane.slot_blocks[slot].end(), row);
  return ok(m.gpu().upload_u32(lane.block_table_host, lane.block_table));
}

void release_pages(Qwen35Batch& lane, std::uint64_t slot) { release_page_refs(lane.slot_blocks[slot], *lane.pool); }

}  // namespace

std::vector<std::uint64_t> checkpoint_candidates(std::uint64_t n, std::uint64_t stride) {
  std::uint64_t f = n < 48 ? 0 : (n - 1) / 16 * 16;
  f = f / stride * stride;
  return {f < stride ? 0 : f - stride, f};
}

std::optional<ModelError> paged_kv_refusal(const Qwen35Model& m) {
  const g::Gpu& gpu = m.gpu();
  if (m.dims.max_ctx % 16 == 0 && gpu.table().slot(157) != nullptr && gpu.table().slot(158) != nullptr)
    return std::nullopt;
  return ModelError::refused(
      "kernel pack has no paged-KV support for qwen35 (paged kernels missing, or max_ctx " +
      std::to_string(m.dims.max_ctx) +
      " not a multiple of 16) \u2014 update the pack; QUILLET_DENSE_KV=1 is the explicit dense A/B escape hatch (no "
      "prefix cache)");
}

ModelResult<void> build_batch_lane(Qwen35Model& m, const LaneShape& shape) {
  const Qwen35Dims& d = m.dims;
  const g::Gpu& gpu = m.gpu();
  const std::uint64_t W = std::max<std::uint64_t>(shape.width, 1);
  if (auto refused = paged_kv_refusal(m)) return std::unexpected(*refused);
  m.batch.reset();
  drop_captured_graphs(m);
  Qwen35Batch lane;
  lane.max_batch = W;
  lane.blocks = shape.blocks;
  lane.blocks_per_slot = (d.max_ctx + 15) / 16;
  const std::uint64_t kv_dim = std::uint64_t{d.n_head_kv} * d.head_dim;
  const std::uint64_t block_bytes = 16 * kv_dim * (m.kv_element_kind() == 1 ? 1 : 2);
  lane.dn_elems = std::uint64_t{d.d_state} * d.d_state * d.n_v_heads;
  lane.conv_elems = std::uint64_t{d.conv_kernel - 1} * d.conv_channels;
  std::uint64_t n_dn = 0;
  for (std::uint32_t i = 0; i < d.main_blocks; ++i) n_dn += d.full_attention(i) ? 0 : 1;
  lane.state_elems = n_dn * (lane.dn_elems + lane.conv_elems);
  auto fail = [](const g::GpuError& e) { return std::unexpected(model_error(e)); };
  for (std::uint32_t i = 0; i < d.main_blocks; ++i) {
    if (d.full_attention(i)) {
      auto k = gpu.alloc_zeros<std::uint8_t>(lane.blocks * block_bytes);
      if (!k) return fail(k.error());
      auto v = gpu.alloc_zeros<std::uint8_t>(lane.blocks * block_bytes);
      if (!v) return fail(v.error());
      lane.kv_k_planes.emplace_back(std::move(*k));
      lane.kv_v_planes.emplace_back(std::move(*v));
      lane.dn_state.emplace_back();
      lane.conv_state.emplace_back();
    } else {
      lane.kv_k_planes.emplace_back();
      lane.kv_v_planes.emplace_back();
      auto st = gpu.alloc_zeros<std::uint8_t>(W * lane.dn_elems * 4);
      if (!st) return fail(st.error());
      auto cv = gpu.alloc_zeros<float>(std::max<std::uint64_t>(W * lane.conv_elems, 1));
      if (!cv) return fail(cv.error());
      lane.dn_state.emplace_back(std::move(*st));
      lane.conv_state.emplace_back(std::move(*cv));
    }
  }
  lane.pool = std::make_unique<KvPool>(static_cast<std::uint32_t>(lane.blocks));
  lane.slot_blocks.assign(W, {});
  {
    auto bt = gpu.alloc_zeros<std::uint32_t>(W * lane.blocks_per_slot);
    if (!bt) return fail(bt.error());
    lane.block_table = std::move(*bt);
  }
  lane.block_table_host.assign(W * lane.blocks_per_slot, 0);
  if (lane.state_elems > 0 && shape.ckpt_count > 0) {
    lane.ckpt_count = shape.ckpt_count;
    descending_id_stack(lane.prefix_radix, lane.ckpt_count);
    auto pool = gpu.alloc_zeros<float>(std::uint64_t{lane.ckpt_count} * lane.state_elems);
    if (!pool) return fail(pool.error());
    lane.prefix_state_pool = std::move(*pool);
    auto list = gpu.alloc_zeros<std::uint64_t>(std::uint64_t{d.main_blocks} * 6);
    if (!list) return fail(list.error());
    lane.copy_list = std::move(*list);
  } else if (lane.state_elems > 0) {
    auto list = gpu.alloc_zeros<std::uint64_t>(std::uint64_t{d.main_blocks} * 6);
    if (!list) return fail(list.error());
    lane.copy_list = std::move(*list);
  }
  auto seq_dn = gpu.alloc_zeros<float>(std::max<std::uint64_t>(lane.dn_elems, 1));
  if (!seq_dn) return fail(seq_dn.error());
  lane.seq_dn_state = std::move(*seq_dn);
  auto seq_conv = gpu.alloc_zeros<float>(std::max<std::uint64_t>(lane.conv_elems, 1));
  if (!seq_conv) return fail(seq_conv.error());
  lane.seq_conv_state = std::move(*seq_conv);
  lane.conv_stage_elems = (std::max<std::uint64_t>(8192, unified_rows()) + d.conv_kernel - 1) * d.conv_channels;
  for (auto& t : lane.conv_staging) {
    auto b = gpu.alloc_zeros<float>(lane.conv_stage_elems);
    if (!b) return fail(b.error());
    t = std::move(*b);
  }
  lane.slot_rope_offset.assign(W, 0);
  lane.slot_reused.assign(W, 0);
  m.batch = std::move(lane);
  QL_TRY(build_batch_rows(m));
  if (auto r = qwen35_ensure_prefill_scratch(m, std::min<std::uint64_t>(d.max_ctx, std::max<std::uint64_t>(8192, unified_rows())));
      !r)
    return fail(r.error());
  return {};
}

ModelResult<void> zero_slot_state(Qwen35Model& m, std::uint64_t slot) {
  Qwen35Batch& lane = *m.batch;
  std::vector<std::uint64_t> list;
  const std::uint64_t rec = lane.dn_elems * g::dn_state_elem_bytes(), win = lane.conv_elems * 4;
  for (std::size_t li = 0; li < lane.dn_state.size(); ++li) {
    if (lane.dn_state[li]) list.insert(list.end(), {lane.seq_dn_state.addr(), lane.dn_state[li]->addr() + slot * rec, rec});
    if (lane.conv_state[li])
      list.insert(list.end(), {lane.seq_conv_state.addr(), lane.conv_state[li]->addr() + slot * win, win});
  }
  return ok(run_copies(m, list));
}

g::GpuResult<void> qwen35_snapshot_slot_state(Qwen35Model& m, std::uint64_t slot, std::uint32_t ckpt) {
  if (!m.batch->prefix_state_pool) return {};
  return run_copies(m, state_copy_list(m, slot, ckpt, true));
}

g::GpuResult<void> qwen35_restore_slot_state(Qwen35Model& m, std::uint64_t slot, std::uint32_t ckpt) {
  if (!m.batch->prefix_state_pool) return {};
  return run_copies(m, state_copy_list(m, slot, ckpt, false));
}

ModelResult<std::vector<float>> prefill_chunk(Qwen35Model& m, std::uint64_t slot,
                                              std::span<const std::uint32_t> tokens, std::uint64_t start) {
  const Qwen35Dims& d = m.dims;
  const std::uint64_t n = tokens.size();
  if (n == 0 || start + n > d.max_ctx)
    return std::unexpected(ModelError::message("assertion failed: t_len > 0 && start + t_len <= self.max_ctx"));
  if (!m.batch) return std::unexpected(ModelError::message("batch"));
  Qwen35Batch& lane = *m.batch;
  if (auto r = qwen35_ensure_prefill_scratch(m, n); !r) return std::unexpected(model_error(r.error()));
  if (!m.scratch) return std::unexpected(ModelError::message("scratch"));
  const g::Gpu& gpu = m.gpu();
  const std::uint32_t R = static_cast<std::uint32_t>(n);
  std::vector<std::uint32_t> pos(n), slots(n, static_cast<std::uint32_t>(slot)), rope(4 * n);
  for (std::uint64_t i = 0; i < n; ++i) pos[i] = static_cast<std::uint32_t>(start + i);
  for (std::uint64_t i = 0; i < 4 * n; ++i) rope[i] = pos[i % n] + static_cast<std::uint32_t>(lane.slot_rope_offset[slot]);
  auto up = [&](const std::vector<std::uint32_t>& v) { return gpu.upload_new<std::uint32_t>(v); };
  auto ids = gpu.upload_new<std::uint32_t>(tokens);
  auto pbuf = up(pos);
  auto sbuf = up(slots);
  auto rbuf = up(rope);
  for (const auto* b : {&ids, &pbuf, &sbuf, &rbuf})
    if (!*b) return std::unexpected(model_error(b->error()));
  if (start == 0) release_pages(lane, slot);
  QL_TRY(reserve_pages(m, slot, start + n));
  QL_TRY(upload_page_row(m, slot));

  PrefillScratch& s = *m.scratch;
  const std::uint32_t H = d.n_embd;
  const ActBuffers act = scratch_act(s);
  const F32View x = rows_of(s.hidden, H, R), xn = rows_of(s.hidden_norm, H, R), proj = rows_of(s.branch_out, H, R);
  QL_TRY(gather_rows_any(gpu, m.embedding.plane, ids->view(), x, H, R));
  const RowInputs rows{ids->view(), pbuf->view(), sbuf->view(), rbuf->view()};
  const std::uint64_t bps = lane.blocks_per_slot;
  for (std::uint32_t li = 0; li < d.main_blocks; ++li) {
    const BlockRecord& b = m.blocks[li];
    const bool linear = b.deltanet() != nullptr;
    QL_TRY(add_residual_norm(gpu, x, nullptr, b.attn_norm.data.view(), xn, linear, act, H, R, d.eps));
    F32View mixer_in;
    const LinearWeight* out_w = nullptr;
    if (const AttentionMixer* a = b.attention()) {
      const KvTarget kv{lane.kv_k_planes[li]->addr(), lane.kv_v_planes[li]->addr(), lane.block_table.addr(),
                        static_cast<std::uint32_t>(bps)};
      QL_TRY(prefill_attention(m, *a, act, rows, kv, R));
      mixer_in = rows_of(s.attn_out, d.n_head * d.head_dim, R);
      out_w = &a->o;
    } else {
      const DnTarget dn{lane.dn_state[li]->view(), slot * lane.dn_elems,
                        F32View{lane.conv_state[li]->addr() + slot * lane.conv_elems * 4, lane.conv_elems}};
      QL_TRY(prefill_deltanet_resume(m, *b.deltanet(), act, dn, R));
      mixer_in = rows_of(s.dn_norm_out, d.d_inner, R);
      out_w = &b.deltanet()->out;
    }
    QL_TRY(kquant_matmul_q8act(gpu, *out_w, mixer_in, act, proj, R));
    QL_TRY(ffn_after_mixer(m, b, R, true));
    QL_GPU(gpu.add_inplace(x, proj, H * R));
  }
  QL_TRY(final_head(m, R, "prefix prefill head"));
  lane.slot_len[slot] = start + n;
  auto logits = gpu.to_host(s.logits);
  if (!logits) return std::unexpected(model_error(logits.error()));
  return std::move(*logits);
}

ModelResult<std::uint64_t> prefix_reuse(Qwen35Model& m, std::uint64_t slot, std::span<const std::uint32_t> tokens) {
  if (!m.batch) return std::unexpected(ModelError::message("enable_batch first"));
  Qwen35Batch& lane = *m.batch;
  lane.slot_rope_offset[slot] = 0;
  const std::uint64_t n = tokens.size();
  std::uint64_t reused = 0;
  if (lane.prefix_state_pool) {
    const RadixLookup hit = radix_lookup(lane.prefix_radix, tokens);
    if (hit.aux_hit) {
      const std::uint64_t mlen = hit.aux_hit->tokens;
      if (mlen >= 32 && mlen < n && (mlen >= 512 || lane.max_batch <= 12)) {
        release_pages(lane, slot);
        for (std::uint64_t p = 0; p < mlen / 16; ++p) {
          lane.pool->retain(hit.pages[p]);
          lane.slot_blocks[slot].push_back(hit.pages[p]);
        }
        if (auto r = qwen35_restore_slot_state(m, slot, hit.aux_hit->slot); !r)
          return std::unexpected(model_error(r.error()));
        reused = mlen;
      }
    }
  }
  if (reused == 0) QL_TRY(zero_slot_state(m, slot));
  lane.slot_reused[slot] = reused;
  return reused;
}

ModelResult<std::vector<float>> prefill_range(Qwen35Model& m, std::uint64_t slot,
                                              std::span<const std::uint32_t> tokens, std::uint64_t start) {
  // One pass stages at most the conv staging's rows of DeltaNet windows.
  const Qwen35Batch& lane = *m.batch;
  const std::uint64_t taps = m.dims.conv_kernel > 0 ? m.dims.conv_kernel - 1 : 0;
  const std::uint64_t staged = m.dims.conv_channels > 0 ? lane.conv_stage_elems / m.dims.conv_channels : 0;
  const std::uint64_t most = staged > taps ? std::max<std::uint64_t>(staged - taps, 1) : 8192;
  for (;;) {
    const std::uint64_t n = std::min<std::uint64_t>(tokens.size(), most);
    auto logits = prefill_chunk(m, slot, tokens.first(n), start);
    if (!logits || n == tokens.size()) return logits;
    tokens = tokens.subspan(n);
    start += n;
  }
}

ModelResult<std::vector<float>> prefill_resume(Qwen35Model& m, std::uint64_t slot,
                                               std::span<const std::uint32_t> tokens, std::uint64_t start) {
  Qwen35Batch& lane = *m.batch;
  const std::uint64_t n = tokens.size();
  if (!lane.prefix_state_pool) return prefill_range(m, slot, tokens.subspan(start), start);
  std::uint64_t c = start;
  for (std::uint64_t g_at : checkpoint_candidates(n, checkpoint_stride(lane))) {
    if (g_at <= c || g_at >= n) continue;
    auto part = prefill_range(m, slot, tokens.subspan(c, g_at - c), c);
    if (!part) return part;
    radix_insert(lane.prefix_radix, tokens.first(g_at),
                 std::span(lane.slot_blocks[slot]).first(g_at / 16), *lane.pool);
    if (auto id = radix_reserve_aux(lane.prefix_radix, tokens.first(g_at), g_at)) {
      if (auto r = qwen35_snapshot_slot_state(m, slot, *id); !r) return std::unexpected(model_error(r.error()));
      m.mtp_coverage.erase(*id);
      lane.drafter_coverage.erase(*id);
    }
    c = g_at;
  }
  auto logits = prefill_range(m, slot, tokens.subspan(c), c);
  if (!logits) return logits;
  if (n >= 16)
    radix_insert(lane.prefix_radix, tokens.first(n / 16 * 16), std::span(lane.slot_blocks[slot]).first(n / 16),
                 *lane.pool);
  return logits;
}

ModelResult<std::vector<float>> qwen35_prefill_slot(Qwen35Model& m, std::uint64_t slot,
                                                    std::span<const std::uint32_t> tokens) {
  const std::uint64_t n = tokens.size();
  if (n > m.dims.max_ctx) return std::unexpected(ModelError::prompt_too_long(n, m.dims.max_ctx));
  if (!m.batch) return std::unexpected(ModelError::message("enable_batch first"));
  if (slot >= m.batch->max_batch)
    return std::unexpected(ModelError::message("assertion failed: slot < self.batch.as_ref().unwrap().max_batch"));
  if (n == 0) return std::unexpected(ModelError::message("assertion failed: t_len > 0 && start + t_len <= self.max_ctx"));
  QL_TRY(check_token_ids(tokens, m.dims.vocab));
  auto reused = prefix_reuse(m, slot, tokens);
  if (!reused) return std::unexpected(reused.error());
  return prefill_resume(m, slot, tokens, *reused);
}

}  // namespace quillet::engine::gpu_model::qwen35
