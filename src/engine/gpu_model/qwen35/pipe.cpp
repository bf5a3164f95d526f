#include "engine/gpu_model/qwen35/pipe.hpp"

#include <atomic>
#include <string>

#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/sampled.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::atomic<bool> g_pipe_off{false};

// Rows the pipe steps: the ones the device samples. Idle rows (free slots,
// slots waiting for their prefill) have no sequence to extend.
bool stepped(const RowPlan& p) {
  return p.kind == RowPlan::kGreedy || p.kind == RowPlan::kTemperature || p.kind == RowPlan::kTruncHead;
}

// One tick: the stepped rows' tokens onto their slots, sampled by the plans.
ModelResult<std::vector<std::uint32_t>> tick(Qwen35Model& m, std::span<const std::uint32_t> tokens,
                                             std::span<const RowPlan> plans) {
  const DecodePipeState& pipe = *m.decode_pipe;
  std::vector<std::uint64_t> slots;
  std::vector<std::uint32_t> input;
  std::vector<RowPlan> row_plans;
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < plans.size(); ++r) {
    if (plans[r].kind == RowPlan::kHost)
      return std::unexpected(internal("decode pipe: row " + std::to_string(r) + " needs the host sampler"));
    if (!stepped(plans[r])) continue;
    rows.push_back(r);
    slots.push_back(pipe.slots[r]);
    input.push_back(tokens[r]);
    row_plans.push_back(plans[r]);
  }
  std::vector<std::uint32_t> ids(plans.size(), 0);
  if (rows.empty()) return ids;
  QL_TRY(qwen35_decode_step(m, slots, input));
  auto sampled = sample_lane_rows(m, row_plans);
  if (!sampled) return std::unexpected(sampled.error());
  for (std::size_t i = 0; i < rows.size(); ++i) ids[rows[i]] = sampled->ids[i];
  return ids;
}

}  // namespace

void set_decode_pipe_off_for_testing(bool off) { g_pipe_off.store(off); }
bool decode_pipe_off_for_testing() { return g_pipe_off.load(); }

ModelResult<void> qwen35_pipe_begin(Qwen35Model& m, std::span<const std::uint32_t> tokens,
                                    std::span<const std::uint64_t> positions,
                                    std::optional<std::span<const std::uint64_t>> slots,
                                    std::span<const RowPlan> plans) {
  const std::size_t n = plans.size();
  if (tokens.size() != n || positions.size() != n || (slots && slots->size() != n))
    return std::unexpected(internal("decode pipe: one token, position and slot per plan"));
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  const Qwen35Batch& lane = *m.batch;
  if (n > lane.max_batch) return std::unexpected(ModelError::batch_too_large(n, lane.max_batch));
  if (m.decode_pipe) return std::unexpected(internal("decode pipe already active"));
  DecodePipeState pipe;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t slot = slots ? (*slots)[r] : r;
    if (slot >= lane.max_batch) return std::unexpected(ModelError::batch_too_large(slot + 1, lane.max_batch));
    // The lane places each token by its slot's length; a caller whose
    // position disagrees would decode a different sequence than it thinks.
    if (stepped(plans[r]) && positions[r] != lane.slot_len[slot])
      return std::unexpected(internal("decode pipe: row " + std::to_string(r) + " at position " +
                                      std::to_string(positions[r]) + ", its slot holds " +
                                      std::to_string(lane.slot_len[slot]) + " tokens"));
    pipe.slots.push_back(slot);
  }
  m.decode_pipe = std::move(pipe);
  auto ids = tick(m, tokens, plans);
  if (!ids) {
    m.decode_pipe.reset();
    return std::unexpected(ids.error());
  }
  m.decode_pipe->in_flight = std::move(*ids);
  return {};
}

ModelResult<std::vector<std::uint32_t>> qwen35_pipe_next(Qwen35Model& m, std::span<const RowPlan> plans) {
  if (!m.decode_pipe) return std::unexpected(ModelError::message("decode_pipe_next without begin"));
  if (plans.size() != m.decode_pipe->slots.size()) {
    m.decode_pipe.reset();
    return std::unexpected(internal("one plan per row"));
  }
  std::vector<std::uint32_t> previous = std::move(m.decode_pipe->in_flight);
  auto ids = tick(m, previous, plans);
  if (!ids) {
    m.decode_pipe.reset();
    return std::unexpected(ids.error());
  }
  m.decode_pipe->in_flight = std::move(*ids);
  return previous;
}

ModelResult<std::vector<std::uint32_t>> qwen35_pipe_drain(Qwen35Model& m) {
  if (!m.decode_pipe) return std::unexpected(ModelError::message("decode_pipe_drain without begin"));
  std::vector<std::uint32_t> ids = std::move(m.decode_pipe->in_flight);
  m.decode_pipe.reset();
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  return ids;
}

}  // namespace quillet::engine::gpu_model::qwen35
