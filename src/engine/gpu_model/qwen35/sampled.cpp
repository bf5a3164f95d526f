#include "engine/gpu_model/qwen35/sampled.hpp"

#include <string>
#include <vector>

#include "engine/gpu/ops_sampling.hpp"
#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

constexpr std::uint32_t kModeGreedy = 1, kModeTemperature = 2, kModeTruncated = 5;

}  // namespace

ModelResult<SampledRows> sample_lane_rows(Qwen35Model& m, std::span<const RowPlan> plans) {
  if (!m.batch) return std::unexpected(ModelError::batch_not_enabled());
  Qwen35Batch& lane = *m.batch;
  const g::Gpu& gpu = m.gpu();
  const std::uint64_t R = plans.size(), V = m.dims.vocab;
  if (R > lane.max_batch) return std::unexpected(internal("sample: " + std::to_string(R) + " rows past the width"));
  // Truncated sampling on the device needs its kernel and at least three
  // rows; otherwise such a row goes to the host like a kind 7 row.
  const bool trunc_ok = R >= 3 && gpu.table().slot(435) != nullptr;
  std::vector<std::uint32_t> rows(4 * R, 0), trunc(4 * R, 0);
  std::vector<std::size_t> host;
  bool base = false, truncated = false;
  for (std::uint64_t i = 0; i < R; ++i) {
    const RowPlan& p = plans[i];
    switch (p.kind) {
      case RowPlan::kGreedy:
        rows[4 * i + 2] = kModeGreedy;
        base = true;
        break;
      case RowPlan::kTemperature:
        rows[4 * i] = p.u(0);
        rows[4 * i + 1] = p.u(1);
        rows[4 * i + 2] = kModeTemperature;
        base = true;
        break;
      case RowPlan::kTruncHead:
        if (!trunc_ok) {
          host.push_back(i);
          break;
        }
        rows[4 * i] = p.u(0);
        rows[4 * i + 1] = p.u(1);
        rows[4 * i + 2] = kModeTruncated;
        trunc[4 * i] = p.u(2);
        trunc[4 * i + 1] = p.u(3);
        trunc[4 * i + 2] = p.u(4);
        truncated = true;
        break;
      case RowPlan::kHost:
        host.push_back(i);
        break;
      default:
        break;  // idle and speculative kinds: not sampled here
    }
  }
  SampledRows out;
  if (base || truncated) {
    const g::F32View logits{lane.logits.addr(), V * R};
    QL_GPU(gpu.upload_u32_at(rows, lane.samp_rows, 0));
    if (base)
      QL_GPU(g::sample_rows(gpu, logits, lane.samp_rows.view(), 0, lane.samp_out.view(), 0,
                            static_cast<std::uint32_t>(R), static_cast<std::uint32_t>(V)));
    if (truncated) {
      QL_GPU(gpu.upload_u32_at(trunc, lane.samp_trunc, 0));
      QL_GPU(g::sample_rows_t(gpu, logits, lane.samp_rows.view(), 0, lane.samp_trunc.view(), 0, lane.samp_out.view(),
                              0, static_cast<std::uint32_t>(R), static_cast<std::uint32_t>(V)));
    }
  }
  if (lane.samp_out.len() < R) return std::unexpected(model_error(g::GpuError::driver("samp_out slice out of range")));
  auto ids = gpu.to_host_len(lane.samp_out, R);
  if (!ids) return std::unexpected(model_error(ids.error()));
  out.ids = std::move(*ids);
  for (std::size_t i : host) {
    auto row = gpu.to_host_range(lane.logits, i * V, V);
    if (!row) return std::unexpected(model_error(row.error()));
    out.host_rows.push_back(HostRow{i, std::move(*row)});
  }
  return out;
}

ModelResult<SampledRows> qwen35_decode_batch_sampled(Qwen35Model& m, std::span<const std::uint64_t> slots,
                                                     std::span<const std::uint32_t> tokens,
                                                     std::span<const RowPlan> plans) {
  if (plans.size() != slots.size()) return std::unexpected(internal("one plan per row"));
  QL_TRY(qwen35_decode_step(m, slots, tokens));
  return sample_lane_rows(m, plans);
}

}  // namespace quillet::engine::gpu_model::qwen35
