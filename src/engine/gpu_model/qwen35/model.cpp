// The Qwen3.5 model object's GpuModel operations: thin wrappers that check a
// precondition, call one body and convert its error to the form the serve
// loop expects.
#include "engine/gpu_model/qwen35/model.hpp"

#include "common/env.hpp"
#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"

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

void Qwen35Model::reset() { reset_serial(*this); }

StepResult<Logits> Qwen35Model::forward_token(TokenId token) { return as_text(serial_forward_token(*this, token)); }

StepResult<Logits> Qwen35Model::prefill(std::span<const TokenId> prompt) {
  return to_step_result(serial_prefill(*this, prompt));
}

StepResult<std::uint64_t> Qwen35Model::enable_batch(std::uint64_t) {
  // The batched decode ticks are not built yet: the engine serves this family
  // on the serial lane.
  return std::unexpected(StepError::message("qwen35: the batched decode lane is not available in this build"));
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

StepResult<std::vector<TokenId>> Qwen35Model::decode_batch_sampled(std::span<const TokenId>, std::span<const SlotId>,
                                                                   std::span<const RowPlan>) {
  return std::unexpected(not_enabled());
}

bool Qwen35Model::sampler_kernel_present() const { return gpu_->table().slot(142) != nullptr; }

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
  for (std::size_t i = 0; i < batch->slot_blocks.size(); ++i)
    if (i >= live.size() || live[i] == 0) release_page_refs(batch->slot_blocks[i], *batch->pool);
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

StepResult<void> Qwen35Model::prefill_begin(SlotId, std::span<const TokenId>) {
  return std::unexpected(not_enabled());
}

StepResult<TickResult> Qwen35Model::forward_mixed_sampled(std::span<const DecodeRow>, std::uint64_t,
                                                          std::span<const RowPlan>) {
  return std::unexpected(not_enabled());
}

void Qwen35Model::set_kv_element_kind(std::uint8_t kind) {
  kv_kind_ = kind;
  drop_captured_graphs(*this);
  serial.reset();
  batch.reset();
  scratch.reset();
  token_history.clear();
}

}  // namespace quillet::engine::gpu_model::qwen35
