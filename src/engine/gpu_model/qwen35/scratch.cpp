// The prefill scratch: one set of row buffers shared by every multi-row pass
// of the model, sized from the model's dimensions and grown on demand.
#include <algorithm>
#include <cstdio>

#include "common/log.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "packs/cuda/mmq_layout.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::uint64_t roundup(std::uint64_t x, std::uint64_t m) { return (x + m - 1) / m * m; }
std::uint64_t ceil_div(std::uint64_t x, std::uint64_t m) { return (x + m - 1) / m; }

std::optional<std::uint64_t> free_memory(const g::Gpu& gpu) {
  gpu.context()->make_current();
  std::uint64_t free = 0, total = 0;
  if (g::cu::cu_mem_get_info(&free, &total) != g::cu::CUDA_SUCCESS) return std::nullopt;
  return free;
}

// Allocates every buffer of the set or none (the caller keeps the old set).
struct Allocator {
  const g::Gpu& gpu;
  std::optional<g::GpuError> error;
  template <typename T>
  void operator()(g::DeviceBuffer<T>& out, std::uint64_t n, bool condition = true) {
    if (error) return;
    auto b = gpu.alloc_zeros<T>(condition ? std::max<std::uint64_t>(n, 1) : 1);
    if (!b) {
      error = b.error();
      return;
    }
    out = std::move(*b);
  }
};

}  // namespace

void drop_captured_graphs(Qwen35Model& model) {
  model.decode_graph.reset();
  model.prefill_graphs.clear();
  if (model.batch) model.batch->step_graphs.clear();
}

std::uint64_t qwen35_effective_width(const Qwen35Model& model) {
  const Qwen35Dims& d = model.dims;
  const std::uint64_t q = std::uint64_t{d.n_head} * d.head_dim, kv = std::uint64_t{d.n_head_kv} * d.head_dim;
  return std::max({std::uint64_t{d.ffn_width}, 2 * std::uint64_t{d.n_embd}, std::uint64_t{d.conv_channels}, 2 * q,
                   2 * (q + kv), std::uint64_t{d.conv_channels} + d.d_inner});
}

ActBuffers scratch_act(const PrefillScratch& s) {
  ActBuffers a;
  a.q8 = {s.act_q8.addr(), s.act_q8.len()};
  a.q8_scale = s.act_q8_scale.view();
  a.mmq = s.act_mmq.view();
  a.q8_sums = s.act_q8_sums.view();
  a.mmq_sums = s.act_mmq_sums.view();
  a.gemm_extra = s.gemm_workspace.view();
  return a;
}

gpu::GpuResult<void> qwen35_ensure_prefill_scratch(Qwen35Model& model, std::uint64_t rows) {
  if (model.scratch && model.scratch->cap >= rows) return {};
  drop_captured_graphs(model);
  const Qwen35Dims& d = model.dims;
  const std::uint64_t R = std::max<std::uint64_t>(rows, 64) + (model.batch ? model.batch->max_batch : 0);
  const std::uint64_t H = d.n_embd, hd = d.head_dim, Q = std::uint64_t{d.n_head} * hd,
                      KV = std::uint64_t{d.n_head_kv} * hd, F = d.ffn_width, S = d.d_state, V = d.n_v_heads,
                      D = V * S, C = d.conv_channels;
  const bool moe = d.is_moe;
  const std::uint64_t E = d.expert_count, k = d.experts_used, Fe = d.expert_ffn;
  std::uint64_t W = std::max({2 * H, F, Q, D});
  if (moe) W = std::max(W, Fe);
  const std::uint64_t R128 = roundup(R, 128), Rt = 256, N64 = ceil_div(R, 64) + 32;
  const std::uint64_t P64 = moe ? roundup(k * R + 63 * E, 64) : 1;
  const std::uint64_t B32 = moe ? ceil_div(k * R + 31 * E, 32) : 1;
  const std::uint64_t W8 = qwen35_effective_width(model);
  const std::uint64_t sm = model.gpu().sm_count();
  const bool kq = d.kq_resident;
  const std::uint64_t groups = ceil_div(W, 128);

  const auto before = free_memory(model.gpu());
  PrefillScratch s;
  s.cap = R;
  Allocator a{model.gpu(), std::nullopt};
  a(s.hidden, H * R);
  a(s.hidden_norm, H * R);
  a(s.branch_out, H * R);
  a(s.attn_proj, 2 * (Q + KV) * R);
  a(s.attn_q, Q * R);
  a(s.attn_q_rope, Q * R);
  a(s.attn_gate, Q * R);
  a(s.attn_k, KV * R);
  a(s.attn_k_rope, KV * R);
  a(s.attn_v, KV * R);
  a(s.attn_out, Q * R);
  a(s.attn_split_out, 192 * sm * hd);
  a(s.attn_split_stats, 384 * sm);
  a(s.dn_proj, C * R);
  a(s.dn_conv, C * R);
  a(s.dn_q, D * R);
  a(s.dn_k, D * R);
  a(s.dn_v, D * R);
  a(s.dn_alpha, V * R);
  a(s.dn_beta_in, V * R);
  a(s.dn_alpha_beta, 2 * V * R);
  a(s.dn_decay, V * R);
  a(s.dn_beta, V * R);
  a(s.dn_out, D * R);
  a(s.dn_z, D * R);
  a(s.dn_norm_out, D * R);
  a(s.dn_chunk_0, V * S * 64 * N64);
  a(s.dn_chunk_1, V * S * 64 * N64);
  a(s.dn_chunk_attn, V * 4096 * N64);
  a(s.dn_chunk_rows, V * 64 * N64);
  a(s.ffn_gate, F * R);
  a(s.moe_router, E * R, moe);
  a(s.moe_topk_ids, k * R, moe);
  a(s.moe_topk_weights, k * R, moe);
  a(s.moe_mid, P64 * Fe, moe);
  a(s.moe_mid_q, P64 * Fe, moe);
  a(s.moe_mid_scale, P64 * Fe / 32, moe);
  a(s.moe_in_q, H * R, moe);
  a(s.moe_in_scale, H * R / 32, moe);
  a(s.moe_in_scale_b, H * R / 32, moe);
  a(s.moe_mid_scale_b, P64 * Fe / 32, moe);
  a(s.moe_expert_vec, E, moe);
  a(s.moe_sorted_rows, P64, moe);
  a(s.moe_sorted_aux, P64, moe);
  a(s.moe_blocks, B32, moe);
  a(s.moe_choice_out, k * R * H, moe);
  a(s.ffn_up, F * R);
  a(s.ffn_gate_up_e4m3, 8 * W8);
  a(s.act_q8, W * R);
  a(s.act_e4m3_rows, W * Rt);
  a(s.act_e4m3_row_scale, Rt);
  a(s.act_fp4, 1, false);
  a(s.act_fp4_sf, 1, false);
  a(s.act_q8_scale, W * R / 32);
  a(s.act_scale_b32, W * R / 32);
  a(s.act_scale_b16, W * R / 16);
  a(s.fp4_ffn_work, 512 * H, false);
  a(s.act_mmq, packs::cuda::mmq_bytes(W, R));
  // The pack's MMQ sums hold eight floats per record (two per 32 codes).
  a(s.act_mmq_sums, 8 * R128 * groups, kq);
  a(s.act_q8_sums, std::max(W * R / 16, moe ? P64 * Fe / 16 : 0), kq);
  a(s.gemm_workspace, 4'194'560);
  a(s.logits, d.vocab);
  a(s.logits_rows, 8 * d.vocab);
  a(s.final_norm, H * R);
  if (a.error) return std::unexpected(*a.error);
  model.scratch = std::move(s);

  const auto after = free_memory(model.gpu());
  const double used = before && after && *before > *after ? static_cast<double>(*before - *after) : 0.0;
  char line[160];
  std::snprintf(line, sizeof line, "qwen35 VRAM  prefill scratch (cap=%llu rows)     %7.2f GB",
                static_cast<unsigned long long>(R), used / 1e9);
  common::log::info(kForwardTarget, line);
  return {};
}

}  // namespace quillet::engine::gpu_model::qwen35
