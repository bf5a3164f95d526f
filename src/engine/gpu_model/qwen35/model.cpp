// The Qwen3.5 model object's GpuModel operations: thin wrappers that check a
// precondition, call one body and convert its error to the form the serve
// loop expects.
#include "engine/gpu_model/qwen35/model.hpp"

#include "common/env.hpp"
#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/enable.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/mixed.hpp"
#include "engine/gpu_model/qwen35/pipe.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/gpu_model/qwen35/sampled.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

// Operations with text errors: the model error's display text.
template <typename T>
StepResult<T> as_text(ModelResult<T> r) {
  if (r) return std::move(*r);
  return std::unexpected(StepError::message(r.error().to_string()));
}

StepError not_enabled() { return to_step_error(ModelError::batch_not_enabled()); }

}  // namespace

std::string_view ffn_kind_name(FfnKind kind) {
  switch (kind) {
    case FfnKind::Dense: return "dense";
    case FfnKind::Nvf4Dense: return "nvf4-dense";
    case FfnKind::Moe: return "moe";
  }
  return "dense";
}

std::uint64_t Embedding::bytes() const {
  if (const auto* raw = std::get_if<g::DeviceTensor>(&plane)) return raw->data.bytes();
  const auto& kq = std::get<g::RepackedKQ>(plane);
  return kq.qs.bytes() + kq.sc.bytes();
}

Qwen35Model::~Qwen35Model() {
  // Graphs first: they record the addresses of the buffers below.
  drop_captured_graphs(*this);
}

void Qwen35Model::reset() {
  decode_pipe.reset();
  reset_serial(*this);
}

StepResult<Logits> Qwen35Model::forward_token(TokenId token) { return as_text(serial_forward_token(*this, token)); }

StepResult<Logits> Qwen35Model::prefill(std::span<const TokenId> prompt) {
  return to_step_result(serial_prefill(*this, prompt));
}

StepResult<std::uint64_t> Qwen35Model::enable_batch(std::uint64_t rows) {
  return to_step_result(qwen35_enable_batch(*this, rows));
}

bool Qwen35Model::spec_enabled() const {
  if (!mtp) return false;
  return common::env::contains("QUILLET_QWEN35_SPEC");
}

std::optional<std::uint64_t> Qwen35Model::resident_bytes() const { return serial_state_bytes(*this); }

std::optional<std::uint64_t> Qwen35Model::pool_used_bytes() const { return gpu_->pool_used_bytes(); }

StepResult<Logits> Qwen35Model::decode_batch(std::span<const SlotId> slots, std::span<const TokenId> tokens) {
  if (!batch) return std::unexpected(not_enabled());
  return to_step_result(qwen35_decode_batch(*this, slots, tokens));
}

StepResult<SampledRows> Qwen35Model::decode_batch_sampled(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                                          std::span<const RowPlan> plans) {
  if (!batch) return std::unexpected(not_enabled());
  return to_step_result(qwen35_decode_batch_sampled(*this, slots, tokens, plans));
}

bool Qwen35Model::sampler_kernel_present() const { return gpu_->table().slot(142) != nullptr; }

bool Qwen35Model::device_sampling_available() const {
  return batch.has_value() && gpu_->table().slot(142) != nullptr && gpu_->table().slot(151) != nullptr &&
         !decode_pipe_off_for_testing();
}

StepResult<void> Qwen35Model::decode_pipe_begin(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                                                std::span<const RowPlan> plans) {
  if (!device_sampling_available()) return std::unexpected(StepError::message("decode pipe"));
  if (auto r = qwen35_pipe_begin(*this, tokens, positions, std::nullopt, plans); !r)
    return std::unexpected(to_step_error(r.error()));
  return {};
}

StepResult<void> Qwen35Model::decode_pipe_begin_mapped(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                                       std::span<const std::uint64_t> positions,
                                                       std::span<const RowPlan> plans) {
  if (!device_sampling_available()) return std::unexpected(StepError::message("decode pipe"));
  if (auto r = qwen35_pipe_begin(*this, tokens, positions, slots, plans); !r)
    return std::unexpected(to_step_error(r.error()));
  return {};
}

StepResult<std::vector<TokenId>> Qwen35Model::decode_pipe_next(std::span<const RowPlan> plans) {
  return to_step_result(qwen35_pipe_next(*this, plans));
}

StepResult<std::vector<TokenId>> Qwen35Model::decode_pipe_drain() { return to_step_result(qwen35_pipe_drain(*this)); }

bool Qwen35Model::has_overlap_pipe() const { return batch.has_value(); }

StepResult<void> Qwen35Model::unified_span_launch(std::uint64_t token_budget, std::span<const DecodeRow>) {
  if (!batch) return std::unexpected(not_enabled());
  if (span) return std::unexpected(StepError::message("unified span already in flight"));
  auto finished = qwen35_mixed_step(*this, token_budget);
  if (!finished) return std::unexpected(to_step_error(finished.error()));
  span = std::move(*finished);
  return {};
}

StepResult<TickResult> Qwen35Model::unified_span_finish() {
  if (!span) return std::unexpected(StepError::message(std::string(kSpanFinishUnsupported)));
  TickResult out;
  out.completed = std::move(*span);
  span.reset();
  return out;
}

StepResult<Logits> Qwen35Model::prefill_slot(SlotId slot, std::span<const TokenId> prompt) {
  if (!batch) return std::unexpected(not_enabled());
  return to_step_result(qwen35_prefill_slot(*this, slot, prompt));
}

std::uint64_t Qwen35Model::take_slot_state(SlotId slot) {
  if (!batch || slot >= batch->slot_reused.size()) return 0;
  return std::exchange(batch->slot_reused[slot], 0);
}

void Qwen35Model::release_idle_slots(std::span<const std::uint8_t> live) {
  if (!batch || !batch->pool) return;
  auto idle = [&](std::uint64_t slot) { return slot >= live.size() || live[slot] == 0; };
  // A slot the loop dropped without an abort (a failed tick) must not keep
  // its queued prompt: it would complete into the slot's next request.
  std::erase_if(prefill_queue, [&](const QueuedPrefill& q) { return idle(q.slot); });
  for (std::size_t i = 0; i < batch->slot_blocks.size(); ++i)
    if (idle(i)) release_page_refs(batch->slot_blocks[i], *batch->pool);
}

std::optional<std::uint64_t> Qwen35Model::kv_free_pages() const {
  if (!batch || !batch->pool) return std::nullopt;
  std::uint64_t n = batch->pool->free_count();
  const auto& nodes = batch->prefix_radix.nodes;
  if (nodes.size() > 1)
    for (std::size_t i = 1; i < nodes.size(); ++i)
      if (nodes[i].live && batch->pool->refcount(nodes[i].page) == 1) ++n;
  return n;
}

std::optional<KvPoolStats> Qwen35Model::kv_pool_stats() const {
  if (!batch || !batch->pool) return std::nullopt;
  KvPoolStats s;
  s.total_pages = batch->pool->page_count();
  s.free_pages = batch->pool->free_count();
  for (std::size_t i = 1; i < batch->prefix_radix.nodes.size(); ++i) s.cached_pages += batch->prefix_radix.nodes[i].live;
  return s;
}

bool Qwen35Model::chunked_prefill_enabled() const {
  return batch.has_value() && common::env::contains("QUILLET_CHUNKED_PREFILL");
}

StepResult<void> Qwen35Model::prefill_begin(SlotId slot, std::span<const TokenId> prompt) {
  if (auto r = qwen35_prefill_begin(*this, slot, prompt); !r) return std::unexpected(to_step_error(r.error()));
  return {};
}

bool Qwen35Model::abort_prefill(SlotId slot) { return qwen35_abort_prefill(*this, slot); }

namespace {

// A mixed tick's prefill work, and its decode rows split into slots and tokens.
struct MixedTick {
  TickResult out;
  std::vector<SlotId> slots;
  std::vector<TokenId> tokens;
};

StepResult<MixedTick> mixed_prefill(Qwen35Model& m, std::span<const DecodeRow> rows, std::uint64_t budget) {
  auto finished = qwen35_mixed_step(m, budget);
  if (!finished) return std::unexpected(to_step_error(finished.error()));
  MixedTick tick;
  tick.out.completed = std::move(*finished);
  for (const DecodeRow& r : rows) {
    tick.slots.push_back(r.slot);
    tick.tokens.push_back(r.token);
  }
  return tick;
}

// A decode step that failed after prompts completed in the same tick. A
// full pool hands the completions over without decode results (the rows
// keep their state and run next tick): dropped, the completed slots would
// wait for a prefill that no longer exists. Any other error ends the tick.
StepResult<TickResult> decode_failed(const ModelError& e, TickResult done) {
  if (e.kind() == ModelError::Kind::KvPoolExhausted && !done.completed.empty()) return done;
  return std::unexpected(to_step_error(e));
}

}  // namespace

StepResult<TickResult> Qwen35Model::forward_mixed(std::span<const DecodeRow> rows, std::uint64_t prefill_budget) {
  auto tick = mixed_prefill(*this, rows, prefill_budget);
  if (!tick) return std::unexpected(tick.error());
  if (rows.empty()) return std::move(tick->out);
  auto logits = qwen35_decode_batch(*this, tick->slots, tick->tokens);
  if (!logits) return decode_failed(logits.error(), std::move(tick->out));
  tick->out.decode_logits = std::move(*logits);
  return std::move(tick->out);
}

StepResult<TickResult> Qwen35Model::forward_mixed_sampled(std::span<const DecodeRow> rows, std::uint64_t prefill_budget,
                                                          std::span<const RowPlan> plans) {
  if (plans.size() != rows.size()) return std::unexpected(StepError::message("one plan per decode row"));
  auto tick = mixed_prefill(*this, rows, prefill_budget);
  if (!tick) return std::unexpected(tick.error());
  if (rows.empty()) return std::move(tick->out);
  auto sampled = qwen35_decode_batch_sampled(*this, tick->slots, tick->tokens, plans);
  if (!sampled) return decode_failed(sampled.error(), std::move(tick->out));
  tick->out.decode_tokens = std::move(sampled->ids);
  tick->out.decode_host_rows = std::move(sampled->host_rows);
  return std::move(tick->out);
}

void Qwen35Model::set_kv_element_kind(std::uint8_t kind) {
  kv_kind_ = kind;
  drop_captured_graphs(*this);
  serial.reset();
  prefill_queue.clear();
  decode_pipe.reset();
  span.reset();
  batch.reset();
  scratch.reset();
  token_history.clear();
}

}  // namespace quillet::engine::gpu_model::qwen35
