#include "engine/gpu_model/qwen35/enable.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/log.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/gpu_model/qwen35/width.hpp"
#include "engine/kv_plan.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

constexpr std::uint64_t kScratchReserve = 3'221'225'472;  // 3 GiB for graphs and prefill scratch

std::optional<std::uint64_t> free_vram(const g::Gpu& gpu) {
  gpu.context()->make_current();
  std::uint64_t free = 0, total = 0;
  if (g::cu::cu_mem_get_info(&free, &total) != g::cu::CUDA_SUCCESS) return std::nullopt;
  return free;
}

}  // namespace

ModelResult<std::uint64_t> qwen35_enable_batch(Qwen35Model& m, std::uint64_t requested) {
  if (requested == 0) return std::unexpected(internal("assertion failed: max_batch >= 1"));
  const Qwen35Dims& d = m.dims;
  const g::Gpu& gpu = m.gpu();
  if (auto refused = paged_kv_refusal(m)) return std::unexpected(*refused);

  // Width by the memory left after the weights.
  const WidthInputs in = width_inputs(m, requested, free_vram(gpu));
  const WidthElection e = elect_batch_width(in);
  for (const std::string& line : e.log_lines) common::log::info(kLoadTarget, line);
  if (e.cap_pinned) m.spec_live_cap = e.live_cap;
  const std::uint64_t W = e.width;

  // Any older lane goes first, so the second reading sees its memory free.
  drop_captured_graphs(m);
  m.prefill_queue.clear();
  m.batch.reset();
  const std::optional<std::uint64_t> f2 = free_vram(gpu);
  if (!f2)
    return std::unexpected(ModelError::refused(
        "qwen35: the driver gave no free-VRAM reading, so the KV cache cannot be sized inside this server's budget "
        "\u2014 refusing rather than allocating blind"));
  const std::uint64_t state_bytes = 4 * in.state_elems;
  const std::uint32_t ckpt_count =
      state_bytes > 0 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(*f2 / 5 / state_bytes, 16), 256))
                      : 0;
  const std::uint64_t live = std::min(m.spec_live_cap.value_or(in.cap0), W);
  const std::uint64_t spec_bytes = in.spec_on && in.spec_estimate ? in.spec_estimate(W, live) : 0;

  KvPlanInput plan_in;
  plan_in.pool_fraction = 0.4;
  plan_in.reserves = {{"conv staging", 8 * in.conv_stage_elems},
                      {"prefix state pool", state_bytes * ckpt_count},
                      {"checkpoint staging", 8 * in.state_elems},
                      {"draft state (spec)", spec_bytes},
                      {"graph/prefill scratch", kScratchReserve},
                      {"kv-tier staging", 0}};
  plan_in.family = "qwen35";
  plan_in.max_ctx = d.max_ctx;
  plan_in.asked_slots = W;
  plan_in.blocks_per_slot = in.blocks_per_slot;
  plan_in.block_bytes = 2 * in.block_bytes * in.n_attn;
  plan_in.slot_state_bytes = 4 * (in.state_elems + in.blocks_per_slot + in.vocab);
  plan_in.min_blocks_per_slot = 128;
  auto plan = plan_kv(plan_in, *f2);
  if (!plan) return std::unexpected(ModelError::refused(plan.error()));
  log_kv_plan(*plan, plan_in, *f2);

  QL_TRY(build_batch_lane(m, LaneShape{W, plan->pool_blocks, ckpt_count}));
  char line[256];
  std::snprintf(line, sizeof line, "qwen35 paged KV BUDGET POOL active (%llu blocks, %.2f GB full-attn KV, blocks_per_slot=%llu)",
                static_cast<unsigned long long>(plan->pool_blocks),
                static_cast<double>(in.block_bytes * in.n_attn * plan->pool_blocks * 2) / 1e9,
                static_cast<unsigned long long>(in.blocks_per_slot));
  common::log::info(kLoadTarget, line);
  if (m.batch->prefix_state_pool)
    common::log::info(kLoadTarget, "qwen35 paged zero-copy prefix cache active (" + std::to_string(ckpt_count) +
                                       " state checkpoints)");
  return W;
}

}  // namespace quillet::engine::gpu_model::qwen35
