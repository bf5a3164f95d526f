// The serial lane: its device state, the one-token decode step recorded as a
// graph, and the prompt pass recorded as one graph per prompt length.
#include "engine/gpu_model/qwen35/forward.hpp"

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_batch.hpp"
#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu/ops_vision.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/head_planes.hpp"
#include "engine/gpu_model/qwen35/layer.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::atomic<bool> g_uncaptured_decode{false};

std::uint64_t kv_elem_bytes(const Qwen35Model& m) { return m.kv_element_kind() == 1 ? 1 : 2; }

}  // namespace

void set_uncaptured_decode_for_testing(bool on) { g_uncaptured_decode.store(on); }

// ---------------------------------------------------------------- state

gpu::GpuResult<void> build_serial_state(Qwen35Model& model) {
  if (model.serial) return {};
  const Qwen35Dims& d = model.dims;
  const g::Gpu& gpu = model.gpu();
  SerialDecodeState s;
  const std::uint64_t kv_bytes = std::uint64_t{d.n_head_kv} * d.head_dim * d.max_ctx * kv_elem_bytes(model);
  const std::uint64_t dn_bytes = std::uint64_t{d.n_v_heads} * d.d_state * d.d_state * 4;
  const std::uint64_t conv_elems = std::uint64_t{d.conv_kernel - 1} * d.conv_channels;
  for (std::uint32_t i = 0; i < d.main_blocks; ++i) {
    if (d.full_attention(i)) {
      auto k = gpu.alloc_zeros<std::uint8_t>(kv_bytes);
      if (!k) return std::unexpected(k.error());
      auto v = gpu.alloc_zeros<std::uint8_t>(kv_bytes);
      if (!v) return std::unexpected(v.error());
      s.k_cache.emplace_back(std::move(*k));
      s.v_cache.emplace_back(std::move(*v));
      s.dn_state.emplace_back();
      s.conv_state.emplace_back();
    } else {
      s.k_cache.emplace_back();
      s.v_cache.emplace_back();
      auto st = gpu.alloc_zeros<std::uint8_t>(dn_bytes);
      if (!st) return std::unexpected(st.error());
      auto cv = gpu.alloc_zeros<float>(std::max<std::uint64_t>(conv_elems, 1));
      if (!cv) return std::unexpected(cv.error());
      s.dn_state.emplace_back(std::move(*st));
      s.conv_state.emplace_back(std::move(*cv));
    }
  }
  auto u32 = [&](g::DeviceBuffer<std::uint32_t>& out, std::uint64_t n) -> gpu::GpuResult<void> {
    auto b = gpu.alloc_zeros<std::uint32_t>(n);
    if (!b) return std::unexpected(b.error());
    out = std::move(*b);
    return {};
  };
  auto f32 = [&](g::DeviceBuffer<float>& out, std::uint64_t n) -> gpu::GpuResult<void> {
    auto b = gpu.alloc_zeros<float>(n);
    if (!b) return std::unexpected(b.error());
    out = std::move(*b);
    return {};
  };
  for (auto r : {u32(s.token, 1), u32(s.kv_pos, 1), u32(s.seq_index, 1), u32(s.rope_pos, 4), f32(s.scratch64, 64),
                 f32(s.scratch1, 1), f32(s.scratch512a, 512), f32(s.scratch512b, 512)})
    if (!r) return r;
  if (model.mtp) {
    auto k = gpu.alloc_zeros<std::uint8_t>(kv_bytes);
    if (!k) return std::unexpected(k.error());
    auto v = gpu.alloc_zeros<std::uint8_t>(kv_bytes);
    if (!v) return std::unexpected(v.error());
    s.mtp_k = std::move(*k);
    s.mtp_v = std::move(*v);
  }
  if (auto r = f32(s.hidden_row, d.n_embd); !r) return r;
  if (auto r = u32(s.row_tokens, d.max_ctx); !r) return r;
  if (auto r = u32(s.slot_table, d.max_ctx); !r) return r;
  std::vector<std::uint32_t> ids(d.max_ctx);
  std::iota(ids.begin(), ids.end(), 0u);
  if (auto r = gpu.upload_u32(ids, s.slot_table); !r) return r;
  if (auto r = u32(s.row_seq, d.max_ctx); !r) return r;
  if (auto r = u32(s.row_rope, 4 * d.max_ctx); !r) return r;
  model.serial = std::move(s);
  return {};
}

std::optional<std::uint64_t> serial_state_bytes(const Qwen35Model& model) {
  if (model.batch) {
    std::uint64_t total = 0;
    for (const auto& b : model.batch->kv_k_planes) total += b ? b->bytes() : 0;
    for (const auto& b : model.batch->kv_v_planes) total += b ? b->bytes() : 0;
    for (const auto& b : model.batch->dn_state) total += b ? b->bytes() : 0;
    for (const auto& b : model.batch->conv_state) total += b ? b->bytes() : 0;
    return total;
  }
  if (!model.serial) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& b : model.serial->k_cache) total += b ? b->bytes() : 0;
  for (const auto& b : model.serial->v_cache) total += b ? b->bytes() : 0;
  if (model.serial->mtp_k) total += model.serial->mtp_k->bytes() + model.serial->mtp_v->bytes();
  return total;
}

void reset_serial(Qwen35Model& model) {
  model.token_history.clear();
  if (!model.serial) return;
  SerialDecodeState& s = *model.serial;
  s.position = 0;
  s.rope_position = 0;
  const g::Gpu& gpu = model.gpu();
  auto zero = [&](auto& buf) {
    if (auto r = gpu.zero_all(buf); !r)
      throw std::runtime_error("reset: zeroing sequence state: " + r.error().to_string());
  };
  for (auto& b : s.dn_state)
    if (b) zero(*b);
  for (auto& b : s.conv_state)
    if (b) zero(*b);
  zero(s.scratch64);
  zero(s.hidden_row);
}

// ---------------------------------------------------------------- decode step

ModelResult<void> record_decode_step(Qwen35Model& model) {
  if (!model.scratch || !model.serial) return std::unexpected(internal("scratch"));
  const Qwen35Dims& d = model.dims;
  const g::Gpu& gpu = model.gpu();
  PrefillScratch& s = *model.scratch;
  SerialDecodeState& st = *model.serial;
  const std::uint32_t H = d.n_embd;
  const F32View x = rows_of(s.hidden, H, 1), xn = rows_of(s.hidden_norm, H, 1), mix = rows_of(s.branch_out, H, 1);
  QL_TRY(gather_rows_any(gpu, model.embedding.plane, st.token.view(), x, H, 1));
  for (std::uint32_t li = 0; li < d.main_blocks; ++li) {
    const BlockRecord& b = model.blocks[li];
    QL_GPU(g::rmsnorm_batch(gpu, x, 0, b.attn_norm.data.view(), xn, H, d.eps, 1));
    if (const AttentionMixer* a = b.attention()) {
      QL_TRY(decode_attention(model, *a, li, xn, mix));
    } else {
      QL_TRY(decode_deltanet(model, *b.deltanet(), li, xn, mix));
    }
    QL_GPU(g::add_rmsnorm_batch(gpu, x, mix, b.post_norm.data.view(), xn, H, d.eps, 1));
    QL_TRY(ffn_rows(model, b, xn, mix, 1, false));
    QL_GPU(gpu.add_inplace(x, mix, H));
  }
  const F32View fin = rows_of(s.final_norm, H, 1);
  QL_GPU(g::rmsnorm_batch(gpu, x, 0, model.out_norm.data.view(), fin, H, d.eps, 1));
  if (model.f8_head) return f8_head_rows(model, fin, s.logits.view(), 1);
  QL_TRY(check_q8_plane_not_stubbed(model.head, "record_prefill head"));
  return gemv_dispatch(gpu, model.head, fin, s.logits.view());
}

namespace {

ModelResult<void> capture_decode_graph(Qwen35Model& model) {
  const g::Gpu& gpu = model.gpu();
  if (auto r = gpu.synchronize(); !r) return std::unexpected(internal("pre-capture sync: " + r.error().to_string()));
  if (int r = g::begin_capture(gpu); r != 0)
    return std::unexpected(model_error(g::GpuError::driver("begin_capture: " + g::driver_error_text(r))));
  ModelResult<void> recorded = record_decode_step(model);
  g::CaptureEnd end = g::end_capture_instantiate(gpu);
  if (!recorded) return recorded;
  if (end.status != 0)
    return std::unexpected(model_error(g::GpuError::driver("end_capture: " + g::driver_error_text(end.status))));
  if (!end.graph) return std::unexpected(model_error(g::GpuError::driver("capture produced no graph")));
  model.decode_graph = std::move(end.graph);
  return {};
}

}  // namespace

ModelResult<std::vector<float>> serial_forward_token(Qwen35Model& model, std::uint32_t token) {
  QL_TRY(check_token_ids(std::span(&token, 1), model.dims.vocab));
  model.token_history.push_back(token);
  if (auto r = qwen35_ensure_prefill_scratch(model, 1); !r) return std::unexpected(model_error(r.error()));
  if (auto r = build_serial_state(model); !r) return std::unexpected(model_error(r.error()));
  SerialDecodeState& st = *model.serial;
  const Qwen35Dims& d = model.dims;
  if (st.position >= d.max_ctx)
    return std::unexpected(internal("decode position " + std::to_string(st.position) + " exceeds max_ctx " +
                                    std::to_string(d.max_ctx)));
  const g::Gpu& gpu = model.gpu();
  const std::uint32_t pos = static_cast<std::uint32_t>(st.position);
  const std::uint32_t rope = static_cast<std::uint32_t>(st.rope_position);
  const std::uint32_t tok[1] = {token}, p[1] = {pos}, rp[4] = {rope, rope, rope, rope};
  for (auto r : {gpu.upload_u32(tok, st.token), gpu.upload_u32(p, st.kv_pos), gpu.upload_u32(rp, st.rope_pos)})
    if (!r) return std::unexpected(model_error(r.error()));
  if (g_uncaptured_decode.load()) {
    QL_TRY(record_decode_step(model));
  } else {
    if (!model.decode_graph) QL_TRY(capture_decode_graph(model));
    if (int r = g::graph_launch(gpu, *model.decode_graph); r != 0)
      return std::unexpected(internal("graph launch: " + g::driver_error_text(r)));
  }
  auto logits = gpu.to_host(model.scratch->logits);
  if (!logits) return std::unexpected(model_error(logits.error()));
  ++st.position;
  ++st.rope_position;
  return std::move(*logits);
}

// ---------------------------------------------------------------- prompt pass

ModelResult<void> record_prefill(Qwen35Model& model, std::uint64_t n) {
  if (!model.scratch) return std::unexpected(internal("scratch"));
  if (!model.serial) return std::unexpected(internal("decode"));
  const Qwen35Dims& d = model.dims;
  const g::Gpu& gpu = model.gpu();
  PrefillScratch& s = *model.scratch;
  SerialDecodeState& st = *model.serial;
  const std::uint32_t H = d.n_embd, R = static_cast<std::uint32_t>(n);
  const ActBuffers act = scratch_act(s);
  const F32View x = rows_of(s.hidden, H, R), xn = rows_of(s.hidden_norm, H, R), proj = rows_of(s.branch_out, H, R);
  QL_TRY(gather_rows_any(gpu, model.embedding.plane, st.row_tokens.view(), x, H, R));
  RowInputs rows{st.row_tokens.view(), st.slot_table.view(), st.row_seq.view(), st.row_rope.view()};
  for (std::uint32_t li = 0; li < d.main_blocks; ++li) {
    const BlockRecord& b = model.blocks[li];
    const bool linear = b.deltanet() != nullptr;
    QL_TRY(add_residual_norm(gpu, x, nullptr, b.attn_norm.data.view(), xn, linear, act, H, R, d.eps));
    F32View mixer_in;
    const LinearWeight* out_w = nullptr;
    if (const AttentionMixer* a = b.attention()) {
      if (!st.k_cache[li] || !st.v_cache[li]) return std::unexpected(internal("decode"));
      KvTarget kv{st.k_cache[li]->addr(), st.v_cache[li]->addr(), 0, 0};
      QL_TRY(prefill_attention(model, *a, act, rows, kv, R));
      mixer_in = rows_of(s.attn_out, d.n_head * d.head_dim, R);
      out_w = &a->o;
    } else {
      const DeltaNetMixer& m = *b.deltanet();
      DnTarget dn{st.dn_state[li]->view(), 0, st.conv_state[li]->view()};
      QL_TRY(prefill_deltanet_fresh(model, m, act, dn, R));
      mixer_in = rows_of(s.dn_norm_out, d.d_inner, R);
      out_w = &m.out;
    }
    QL_TRY(kquant_matmul_q8act(gpu, *out_w, mixer_in, act, proj, R));
    QL_TRY(ffn_after_mixer(model, b, R, true));
    QL_GPU(gpu.add_inplace(x, proj, H * R));
  }
  QL_TRY(final_head(model, R, "record_prefill head"));
  return {};
}

namespace {

ModelResult<void> capture_prefill_graph(Qwen35Model& model, std::uint64_t n) {
  const g::Gpu& gpu = model.gpu();
  if (auto r = gpu.synchronize(); !r)
    return std::unexpected(model_error(g::GpuError::driver("pre-capture sync: " + r.error().to_string())));
  if (int r = g::begin_capture(gpu); r != 0)
    return std::unexpected(model_error(g::GpuError::driver("begin_capture: " + g::driver_error_text(r))));
  ModelResult<void> recorded = record_prefill(model, n);
  g::CaptureEnd end = g::end_capture_instantiate(gpu);
  if (!recorded) return recorded;
  if (end.status != 0)
    return std::unexpected(model_error(g::GpuError::driver("end_capture: " + g::driver_error_text(end.status))));
  if (!end.graph) return std::unexpected(model_error(g::GpuError::driver("prefill capture produced no graph")));
  if (model.prefill_graphs.size() > 15) model.prefill_graphs.clear();
  model.prefill_graphs[n] = std::move(end.graph);
  return {};
}

}  // namespace

ModelResult<std::vector<float>> serial_prefill(Qwen35Model& model, std::span<const std::uint32_t> prompt) {
  const std::uint64_t n = prompt.size();
  if (n == 0) return std::unexpected(internal("empty prefill"));
  QL_TRY(check_token_ids(prompt, model.dims.vocab));
  if (!model.blocks.empty() && model.blocks[0].dense && is_reclaimed_stub(model.blocks[0].dense->gate))
    return std::unexpected(ModelError::message(
        "qwen35 prefill(): the Q8_0 dense-FFN planes were reclaimed at load (e4m3 twins serve every SERVING band), "
        "and this path has no e4m3 arm -- it would read 32-byte stubs and return garbage. Re-run with "
        "QUILLET_QWEN35_F8_FFN_PF_MIN=2 to keep the Q8_0 planes resident."));
  if (auto r = build_serial_state(model); !r) return std::unexpected(model_error(r.error()));
  SerialDecodeState& st = *model.serial;
  if (st.position != 0) return std::unexpected(internal("prefill requires a fresh sequence (reset first)"));
  if (n > model.dims.max_ctx)
    return std::unexpected(internal("prompt " + std::to_string(n) + " exceeds max_ctx " +
                                    std::to_string(model.dims.max_ctx)));
  if (auto r = qwen35_ensure_prefill_scratch(model, n); !r) return std::unexpected(model_error(r.error()));
  const g::Gpu& gpu = model.gpu();
  std::vector<std::uint32_t> rope(4 * n);
  for (std::uint64_t p = 0; p < 4 * n; ++p) rope[p] = static_cast<std::uint32_t>(p % n);
  if (auto r = gpu.upload_u32(prompt, st.row_tokens); !r) return std::unexpected(model_error(r.error()));
  if (auto r = gpu.upload_u32(rope, st.row_rope); !r) return std::unexpected(model_error(r.error()));
  if (g_uncaptured_decode.load()) {
    QL_TRY(record_prefill(model, n));
  } else {
    if (!model.prefill_graphs.contains(n)) QL_TRY(capture_prefill_graph(model, n));
    if (int r = g::graph_launch(gpu, *model.prefill_graphs.at(n)); r != 0)
      return std::unexpected(model_error(g::GpuError::driver("prefill graph launch: " + g::driver_error_text(r))));
  }
  auto logits = gpu.to_host(model.scratch->logits);
  if (!logits) return std::unexpected(model_error(logits.error()));
  model.token_history.assign(prompt.begin(), prompt.end());
  st.position = n;
  st.rope_position = n;
  return std::move(*logits);
}

}  // namespace quillet::engine::gpu_model::qwen35
