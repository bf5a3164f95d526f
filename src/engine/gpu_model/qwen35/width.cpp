#include "engine/gpu_model/qwen35/width.hpp"

#include <algorithm>
#include <cstdio>

#include "common/env.hpp"
#include "engine/gpu_model/qwen35/spec_state.hpp"
#include "engine/knobs.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

constexpr std::uint64_t kHeadroom = 1'610'612'736;  // 1.5 GiB

std::uint64_t unified_rows() {
  const std::uint64_t v = env_u64("QUILLET_UNIFIED_PREFILL_ROWS", 64);
  return v >= 8 && v <= 8192 ? v : 64;
}

}  // namespace

WidthElection elect_batch_width(const WidthInputs& in) {
  WidthElection e;
  e.width = std::max<std::uint64_t>(in.requested, 1);
  e.live_cap = in.cap0;
  const std::uint64_t n = e.width;
  if (n < 2 || in.no_clamp || !in.free_vram) return e;
  const std::uint64_t F = *in.free_vram;
  auto spec = [&](std::uint64_t w, std::uint64_t k) { return in.spec_estimate ? in.spec_estimate(w, k) : 0; };
  const std::uint64_t prefix_pool_est = std::min(F / 5, in.state_elems * 1024);
  const std::uint64_t kv_row = 2 * in.block_bytes * in.n_attn * std::min<std::uint64_t>(in.blocks_per_slot, 128);
  const std::uint64_t per_row = 4 * (in.vocab + in.state_elems + in.blocks_per_slot) + kv_row;
  const std::uint64_t fixed = prefix_pool_est + kv_row + 12 * in.state_elems + 8 * in.conv_stage_elems +
                              4 * (in.vocab + in.blocks_per_slot) + kHeadroom;
  auto need = [&](std::uint64_t w, std::uint64_t k) { return spec(w, k) + (w - 1) * per_row + fixed; };
  // Widest w <= n that fits; width 1 is never tested (the serial fallback
  // needs no batch state).
  auto search = [&](std::uint64_t k) {
    for (std::uint64_t w = n;; --w) {
      if (need(w, k) <= F) return w;
      if (w - 1 < 2) return std::uint64_t{1};
    }
  };
  std::uint64_t k = in.cap0;
  std::uint64_t w = search(k);
  if (w < n && in.spec_on && k >= 2) {
    for (std::uint64_t halved = k;;) {
      const std::uint64_t trial = halved / 2;
      const std::uint64_t w2 = search(trial);
      if (w2 > w) {
        w = w2;
        k = trial;
      }
      if (halved < 4 || w2 >= n) break;
      halved = trial;
    }
  }
  char line[512];
  if (k < in.cap0) {
    std::snprintf(line, sizeof line,
                  "qwen35 width-by-VRAM: serving-spec live cap %llu -> %llu (frees the width-independent draft state "
                  "for batch width; QUILLET_QWEN35_SPEC_LIVE_MAX pins it).",
                  static_cast<unsigned long long>(in.cap0), static_cast<unsigned long long>(k));
    e.log_lines.emplace_back(line);
  }
  if (w < n) {
    const double x = static_cast<double>(spec(w, k) + prefix_pool_est + 8 * in.conv_stage_elems +
                                         8 * in.state_elems + kHeadroom);
    std::snprintf(line, sizeof line,
                  "qwen35 width-by-VRAM: max_batch %llu -> %llu (%.1f GB free after weights; ~%.2f GB/slot batched "
                  "state, %.1f GB width-independent%s). QUILLET_NO_WIDTH_CLAMP=1 forces the requested width.",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(w), static_cast<double>(F) / 1e9,
                  static_cast<double>(per_row) / 1e9, x / 1e9, in.spec_on ? " incl. serving-spec estimate" : "");
    e.log_lines.emplace_back(line);
  }
  e.width = w;
  e.live_cap = k;
  e.cap_pinned = k < in.cap0;
  return e;
}

WidthInputs width_inputs(const Qwen35Model& m, std::uint64_t requested, std::optional<std::uint64_t> free_vram) {
  const Qwen35Dims& d = m.dims;
  WidthInputs in;
  in.requested = requested;
  in.free_vram = free_vram;
  // No DFlash drafter is attached in this build, so the default cap is 8.
  in.cap0 = 8;
  in.spec_on = (m.mtp.has_value() || m.drafter_block.has_value()) && common::env::contains("QUILLET_QWEN35_SPEC");
  in.no_clamp = common::env::get("QUILLET_NO_WIDTH_CLAMP") == std::optional<std::string>("1");
  std::uint64_t n_dn = 0;
  for (std::uint32_t i = 0; i < d.main_blocks; ++i) n_dn += d.full_attention(i) ? 0 : 1;
  const std::uint64_t dn_elems = std::uint64_t{d.d_state} * d.d_state * d.n_v_heads;
  const std::uint64_t conv_elems = std::uint64_t{d.conv_kernel ? d.conv_kernel - 1 : 0} * d.conv_channels;
  in.state_elems = n_dn * (dn_elems + conv_elems);
  in.vocab = d.vocab;
  in.blocks_per_slot = (d.max_ctx + 15) / 16;
  const std::uint64_t kv_dim = std::uint64_t{d.n_head_kv} * d.head_dim;
  const std::uint64_t kvb = m.kv_element_kind() == 1 ? 1 : 2;
  in.block_bytes = 16 * kv_dim * kvb;
  in.n_attn = d.main_blocks - n_dn;
  in.conv_stage_elems = (std::max<std::uint64_t>(8192, unified_rows()) + d.conv_kernel - 1) * d.conv_channels;
  const Qwen35Model* model = &m;
  in.spec_estimate = [model, n_dn, dn_elems, kv_dim, kvb](std::uint64_t w, std::uint64_t k) {
    return spec_state_bytes(*model, SpecStatePlan{w, k, n_dn, dn_elems, kv_dim, kvb});
  };
  return in;
}

}  // namespace quillet::engine::gpu_model::qwen35
