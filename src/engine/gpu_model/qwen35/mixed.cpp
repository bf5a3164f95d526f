#include "engine/gpu_model/qwen35/mixed.hpp"

#include <algorithm>
#include <string>

#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/knobs.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::uint64_t queue_capacity() {
  const std::uint64_t v = env_u64("QUILLET_MAX_CHUNKS", 32);
  return v >= 1 && v <= 64 ? v : 32;
}

}  // namespace

ModelResult<void> qwen35_prefill_begin(Qwen35Model& m, std::uint64_t slot, std::span<const std::uint32_t> tokens) {
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  Qwen35Batch& lane = *m.batch;
  if (slot >= lane.max_batch) return std::unexpected(ModelError::batch_too_large(slot + 1, lane.max_batch));
  if (tokens.empty() || tokens.size() - 1 >= m.dims.max_ctx)
    return std::unexpected(ModelError::prompt_too_long(tokens.size(), m.dims.max_ctx));
  if (m.prefill_queue.size() >= queue_capacity())
    return std::unexpected(ModelError::message("chunked prefill queue is full"));
  for (const QueuedPrefill& q : m.prefill_queue)
    if (q.slot == slot) return std::unexpected(ModelError::message("slot already has a chunked prefill in flight"));
  QL_TRY(check_token_ids(tokens, m.dims.vocab));
  release_page_refs(lane.slot_blocks[slot], *lane.pool);
  lane.slot_len[slot] = 0;
  m.prefill_queue.push_back(QueuedPrefill{{tokens.begin(), tokens.end()}, slot, 0, false});
  return {};
}

bool qwen35_abort_prefill(Qwen35Model& m, std::uint64_t slot) {
  if (!m.batch) return false;
  auto it = std::find_if(m.prefill_queue.begin(), m.prefill_queue.end(),
                         [&](const QueuedPrefill& q) { return q.slot == slot; });
  if (it == m.prefill_queue.end()) return false;
  m.prefill_queue.erase(it);
  Qwen35Batch& lane = *m.batch;
  release_page_refs(lane.slot_blocks[slot], *lane.pool);
  lane.slot_len[slot] = 0;
  lane.slot_reused[slot] = 0;
  return true;
}

ModelResult<std::vector<PrefillCompletion>> qwen35_mixed_step(Qwen35Model& m, std::uint64_t budget) {
  std::vector<PrefillCompletion> finished;
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  const std::uint64_t B = std::min<std::uint64_t>(8192, budget);
  std::uint64_t taken = 0;
  while (!m.prefill_queue.empty() && (finished.empty() || taken < B)) {
    QueuedPrefill& q = m.prefill_queue.front();
    if (!q.prepared) {
      auto done = prefix_reuse(m, q.slot, q.tokens);
      if (!done) return std::unexpected(done.error());
      q.done = *done;
      q.prepared = true;
    }
    auto logits = prefill_resume(m, q.slot, q.tokens, q.done);
    if (!logits) {
      // The slot's state may be part-way through the prompt.
      q.prepared = false;
      // Prompts already finished are handed over (their queue entries are
      // gone; dropped, their slots would wait forever); the failing prompt
      // stays queued and fails again next tick.
      if (!finished.empty()) return finished;
      return std::unexpected(logits.error());
    }
    PrefillCompletion c;
    c.slot = q.slot;
    c.prompt_positions = q.tokens.size();
    c.logits = std::move(*logits);
    taken += q.tokens.size();
    finished.push_back(std::move(c));
    m.prefill_queue.erase(m.prefill_queue.begin());
  }
  return finished;
}

}  // namespace quillet::engine::gpu_model::qwen35
