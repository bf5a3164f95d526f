#pragma once
// A tiny CPU model behind the engine's `GpuModel` interface, for serve-loop
// tests: deterministic logits from a script, a real KV page pool and prefix
// cache on its batch lane, chunked prefill, device-style sampling of the
// plans it is given, failure injection and a log of the operations called.
//
// Header-only so that test programs that link the engine can use it
// without the shared testing library depending on the engine.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu_model.hpp"
#include "engine/kv_pool.hpp"
#include "engine/paged_radix.hpp"

namespace quillet::testing {

class FakeModel : public engine::GpuModel {
 public:
  using TokenId = engine::TokenId;
  using SlotId = engine::SlotId;
  using Logits = engine::Logits;
  template <typename T>
  using StepResult = engine::StepResult<T>;

  struct Options {
    std::size_t vocab = 32;
    std::uint64_t max_context = 4096;
    std::uint64_t max_batch = 8;
    std::uint32_t kv_pages = 256;
    bool prefix_cache = true;
    bool device_sampling = true;
    // Logits of the next position given the whole context. The default
    // favours (last token + 1) % vocab.
    std::function<Logits(std::span<const TokenId>)> script;
    // Prompts are prefilled in chunks inside mixed ticks (else whole).
    bool chunked_prefill = true;
    // Pipelined decode (decode_pipe_begin / next / drain) on either lane.
    bool decode_pipe = false;
    // Unified spans (prefill chunks on the device) with a slot-mapped
    // overlap pipe beside them.
    bool unified = false;
    // Speculation: given a row's context (its last token included) and a
    // draft length, the guesses the drafter makes. Empty: no speculation.
    std::function<std::vector<TokenId>(std::span<const TokenId>, std::uint64_t)> drafter;
  };

  explicit FakeModel(Options options) : options_(std::move(options)) {
    if (!options_.script) {
      const std::size_t vocab = options_.vocab;
      options_.script = [vocab](std::span<const TokenId> context) {
        Logits row(vocab, 0.0f);
        const TokenId last = context.empty() ? 0 : context.back();
        row[(last + 1) % vocab] = 10.0f;
        return row;
      };
    }
  }
  FakeModel() : FakeModel(Options{}) {}

  // Makes the next call of `op` fail with `error`.
  void fail_next(const std::string& op, engine::StepError error) { failures_.insert_or_assign(op, std::move(error)); }
  // Names of the operations called, in order.
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<TokenId>& slot_context(SlotId slot) const { return slots_.at(slot).context; }
  const std::vector<std::uint32_t>& slot_pages(SlotId slot) const { return slots_.at(slot).pages; }
  bool batch_enabled() const { return !slots_.empty(); }
  engine::KvPool* pool() { return pool_ ? &*pool_ : nullptr; }
  engine::PagedRadix& radix() { return radix_; }

  // --- serial lane
  void reset() override {
    log("reset");
    serial_lane_ = true;
    serial_.clear();
  }
  StepResult<Logits> forward_token(TokenId token) override {
    if (auto e = injected("forward_token")) return std::unexpected(*e);
    serial_.push_back(token);
    return options_.script(serial_);
  }
  std::size_t vocab_size() const override { return options_.vocab; }
  std::uint64_t max_context() const override { return options_.max_context; }
  StepResult<std::uint64_t> enable_batch(std::uint64_t rows) override {
    if (auto e = injected("enable_batch")) return std::unexpected(*e);
    const std::uint64_t width = std::min(rows, options_.max_batch);
    slots_.assign(width, Slot{});
    pool_.emplace(options_.kv_pages);
    radix_ = engine::PagedRadix();
    return width;
  }
  std::optional<std::uint64_t> optional_count() const override { return std::nullopt; }
  std::optional<std::uint64_t> resident_bytes() const override { return 1u << 20; }
  bool sampler_kernel_present() const override { return batch_enabled() && options_.device_sampling; }
  bool device_sampling_available() const override { return batch_enabled() && options_.device_sampling; }

  // --- batch lane
  StepResult<Logits> decode_batch(std::span<const SlotId> slots, std::span<const TokenId> tokens) override {
    if (auto e = check_batch("decode_batch", slots.size())) return std::unexpected(*e);
    if (auto ok = reserve_rows(slots, [](SlotId s) { return s; }); !ok) return std::unexpected(ok.error());
    Logits out;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto row = step(slots[i], tokens[i]);
      if (!row) return std::unexpected(row.error());
      out.insert(out.end(), row->begin(), row->end());
    }
    return out;
  }
  // Kind 7 rows come back as host rows; the others are sampled here.
  StepResult<engine::SampledRows> decode_batch_sampled(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                                       std::span<const engine::RowPlan> plans) override {
    if (auto e = check_batch("decode_batch_sampled", slots.size())) return std::unexpected(*e);
    if (auto ok = reserve_rows(slots, [](SlotId s) { return s; }); !ok) return std::unexpected(ok.error());
    engine::SampledRows out;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto row = step(slots[i], tokens[i]);
      if (!row) return std::unexpected(row.error());
      out.ids.push_back(plans[i].kind == engine::RowPlan::kHost ? 0 : device_sample(*row, plans[i]));
      if (plans[i].kind == engine::RowPlan::kHost) out.host_rows.push_back({i, std::move(*row)});
    }
    host_rows_returned_ += out.host_rows.size();
    return out;
  }
  // Host rows handed back by the sampled forms so far.
  std::size_t host_rows_returned() const { return host_rows_returned_; }
  StepResult<Logits> prefill_slot(SlotId slot, std::span<const TokenId> prompt) override {
    if (auto e = check_batch("prefill_slot", 1)) return std::unexpected(*e);
    if (prompt.size() > options_.max_context) {
      return std::unexpected(engine::to_step_error(engine::ModelError::prompt_too_long(prompt.size(), options_.max_context)));
    }
    auto started = start_prefill(slot, prompt);
    if (!started) return std::unexpected(started.error());
    Slot& s = slots_.at(slot);
    auto done = write_tokens(slot, s.pending);
    if (!done) return std::unexpected(done.error());
    s.pending.clear();
    cache_prompt(slot);
    return options_.script(s.context);
  }
  void release_idle_slots(std::span<const std::uint8_t> live) override {
    log("release_idle_slots");
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (i < live.size() && live[i]) continue;
      release(i);
    }
  }
  std::optional<std::uint64_t> kv_free_pages() const override {
    return pool_ ? std::optional<std::uint64_t>(pool_->free_count()) : std::nullopt;
  }
  std::uint64_t take_slot_state(SlotId slot) override {
    if (slot >= slots_.size()) return 0;
    return std::exchange(slots_[slot].cached, 0);
  }

  // --- chunked prefill
  StepResult<void> prefill_begin(SlotId slot, std::span<const TokenId> prompt) override {
    if (auto e = check_batch("prefill_begin", 1)) return std::unexpected(*e);
    return start_prefill(slot, prompt);
  }
  bool abort_prefill(SlotId slot) override {
    log("abort_prefill");
    if (slot >= slots_.size() || slots_[slot].pending.empty()) return false;
    release(slot);
    return true;
  }
  StepResult<engine::TickResult> forward_mixed(std::span<const engine::DecodeRow> rows,
                                               std::uint64_t budget) override {
    if (auto e = check_batch("forward_mixed", rows.size())) return std::unexpected(*e);
    if (auto e = reserve_tick(rows, budget)) return std::unexpected(*e);
    if (auto ok = reserve_rows(rows, [](const engine::DecodeRow& r) { return r.slot; }); !ok) {
      return std::unexpected(ok.error());
    }
    engine::TickResult result;
    for (const auto& row : rows) {
      auto logits = step(row.slot, row.token);
      if (!logits) return std::unexpected(logits.error());
      result.decode_logits.insert(result.decode_logits.end(), logits->begin(), logits->end());
    }
    auto advanced = advance_prefills(budget, result, false);
    if (!advanced) return std::unexpected(advanced.error());
    return result;
  }
  StepResult<engine::TickResult> forward_mixed_sampled(std::span<const engine::DecodeRow> rows, std::uint64_t budget,
                                                       std::span<const engine::RowPlan> plans) override {
    if (auto e = check_batch("forward_mixed_sampled", rows.size())) return std::unexpected(*e);
    if (auto e = reserve_tick(rows, budget)) return std::unexpected(*e);
    if (auto ok = reserve_rows(rows, [](const engine::DecodeRow& r) { return r.slot; }); !ok) {
      return std::unexpected(ok.error());
    }
    engine::TickResult result;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto logits = step(rows[i].slot, rows[i].token);
      if (!logits) return std::unexpected(logits.error());
      const bool host = plans[i].kind == engine::RowPlan::kHost;
      result.decode_tokens.push_back(host ? 0 : device_sample(*logits, plans[i]));
      if (host) result.decode_host_rows.push_back({i, std::move(*logits)});
    }
    host_rows_returned_ += result.decode_host_rows.size();
    auto advanced = advance_prefills(budget, result, true);
    if (!advanced) return std::unexpected(advanced.error());
    return result;
  }

  bool chunked_prefill_enabled() const override { return options_.chunked_prefill; }

  // --- pipelined decode: each call launches one step and gives the tokens
  // of the step before it. The lane is the serial one after reset(), the
  // batch lane (rows are slots) once a batch operation ran.
  StepResult<void> decode_pipe_begin(std::span<const TokenId> tokens, std::span<const std::uint64_t> positions,
                                     std::span<const engine::RowPlan> plans) override {
    if (!options_.decode_pipe) return GpuModel::decode_pipe_begin(tokens, positions, plans);
    if (auto e = injected("decode_pipe_begin")) return std::unexpected(*e);
    auto first = pipe_step(tokens, plans);
    if (!first) return std::unexpected(first.error());
    in_flight_ = std::move(*first);
    return {};
  }
  StepResult<std::vector<TokenId>> decode_pipe_next(std::span<const engine::RowPlan> plans) override {
    if (!in_flight_) return GpuModel::decode_pipe_next(plans);
    if (span_ && span_steps_left_ > 0) --span_steps_left_;
    if (auto e = injected("decode_pipe_next")) return std::unexpected(*e);
    std::vector<TokenId> done = std::move(*in_flight_);
    in_flight_.reset();
    auto next = pipe_step(done, plans);
    if (!next) return std::unexpected(next.error());
    in_flight_ = std::move(*next);
    return done;
  }
  StepResult<std::vector<TokenId>> decode_pipe_drain() override {
    if (!in_flight_) return GpuModel::decode_pipe_drain();
    log("decode_pipe_drain");
    std::vector<TokenId> done = std::move(*in_flight_);
    in_flight_.reset();
    mapped_.reset();
    return done;
  }

  // --- unified spans: the span advances the queued prefills; it stays
  // busy for three overlap steps.
  bool has_overlap_pipe() const override { return options_.unified; }
  StepResult<void> decode_pipe_begin_mapped(std::span<const TokenId> tokens, std::span<const SlotId> slots,
                                            std::span<const std::uint64_t> positions,
                                            std::span<const engine::RowPlan> plans) override {
    if (!options_.unified) return GpuModel::decode_pipe_begin_mapped(tokens, slots, positions, plans);
    if (auto e = injected("decode_pipe_begin_mapped")) return std::unexpected(*e);
    mapped_.emplace(slots.begin(), slots.end());
    auto first = pipe_step(tokens, plans);
    if (!first) {
      mapped_.reset();
      return std::unexpected(first.error());
    }
    in_flight_ = std::move(*first);
    return {};
  }
  StepResult<void> unified_span_launch(std::uint64_t budget, std::span<const engine::DecodeRow> rows) override {
    if (!options_.unified) return GpuModel::unified_span_launch(budget, rows);
    if (auto e = check_batch("unified_span_launch", rows.size())) return std::unexpected(*e);
    if (auto e = reserve_tick({}, budget)) return std::unexpected(*e);
    span_.emplace();
    span_steps_left_ = 3;
    auto advanced = advance_prefills(budget, *span_, false);
    if (!advanced) return std::unexpected(advanced.error());
    return {};
  }
  bool pipe_idle() const override { return !span_ || span_steps_left_ == 0; }
  StepResult<engine::TickResult> unified_span_finish() override {
    if (!span_) return GpuModel::unified_span_finish();
    log("unified_span_finish");
    engine::TickResult out = std::move(*span_);
    span_.reset();
    return out;
  }

  // --- speculation (greedy verification on the script)
  bool spec_enabled() const override { return static_cast<bool>(options_.drafter); }
  StepResult<bool> spec_sync_row(SlotId slot, std::span<const TokenId>, std::uint64_t, std::uint64_t) override {
    log("spec_sync_row");
    return options_.drafter && slot < slots_.size();
  }
  StepResult<std::optional<std::vector<std::vector<TokenId>>>> spec_draft(std::span<const engine::SpecRow> rows,
                                                                         std::uint64_t draft_len) override {
    if (auto e = injected("spec_draft")) return std::unexpected(*e);
    if (!options_.drafter) return std::nullopt;
    std::vector<std::vector<TokenId>> out;
    for (const auto& row : rows) {
      std::vector<TokenId> context = slots_.at(row.slot).context;
      context.push_back(row.last_token);
      out.push_back(options_.drafter(context, draft_len));
    }
    return out;
  }
  StepResult<std::optional<engine::SpecRoundResult>> spec_round(std::span<const engine::SpecRow> rows) override {
    if (auto e = check_batch("spec_round", rows.size())) return std::unexpected(*e);
    if (!options_.drafter) return std::nullopt;
    for (const auto& row : rows) {
      if (row.slot >= slots_.size()) return std::unexpected(engine::StepError::message("slot out of range"));
      if (auto ok = reserve(row.slot, 1 + row.draft.size()); !ok) return std::unexpected(ok.error());
    }
    engine::SpecRoundResult result;
    for (const auto& row : rows) {
      engine::SpecRowOutcome out;
      out.slot = row.slot;
      out.drafted = row.draft.size();
      auto logits = step(row.slot, row.last_token);
      if (!logits) return std::unexpected(logits.error());
      out.tokens.push_back(argmax(*logits));
      while (out.accepted < row.draft.size() && row.draft[out.accepted] == out.tokens.back()) {
        logits = step(row.slot, row.draft[out.accepted]);
        if (!logits) return std::unexpected(logits.error());
        ++out.accepted;
        out.tokens.push_back(argmax(*logits));
      }
      result.rows.push_back(std::move(out));
    }
    return result;
  }

 private:
  struct Slot {
    std::vector<TokenId> context;  // tokens whose KV is written
    std::vector<TokenId> pending;  // prompt still to prefill
    std::vector<std::uint32_t> pages;
    std::uint64_t cached = 0;
    std::uint64_t prompt_len = 0;
  };

  void log(const std::string& op) {
    calls_.push_back(op);
    if (op != "reset" && op != "forward_token" && op.rfind("decode_pipe", 0) != 0) serial_lane_ = false;
  }

  // One pipelined step: rows whose plan samples (kinds 0 to 4) advance by
  // their token; the others give 0.
  StepResult<std::vector<TokenId>> pipe_step(std::span<const TokenId> tokens, std::span<const engine::RowPlan> plans) {
    std::vector<TokenId> out(tokens.size(), 0);
    if (serial_lane_) {
      if (tokens.empty()) return out;
      serial_.push_back(tokens[0]);
      out[0] = device_sample(options_.script(serial_), plans[0]);
      return out;
    }
    // Rows are slots, or mapped to slots by decode_pipe_begin_mapped.
    auto slot_of = [&](std::size_t r) { return mapped_ ? (*mapped_)[r] : r; };
    std::vector<std::size_t> rows;
    std::vector<SlotId> slots;
    for (std::size_t r = 0; r < tokens.size() && r < plans.size(); ++r) {
      if (plans[r].kind >= 0 && plans[r].kind < engine::RowPlan::kIdle) {
        rows.push_back(r);
        slots.push_back(slot_of(r));
      }
    }
    if (auto ok = reserve_rows(slots, [](SlotId s) { return s; }); !ok) return std::unexpected(ok.error());
    for (std::size_t r : rows) {
      auto logits = step(slot_of(r), tokens[r]);
      if (!logits) return std::unexpected(logits.error());
      out[r] = device_sample(*logits, plans[r]);
    }
    return out;
  }

  std::optional<engine::StepError> injected(const std::string& op) {
    log(op);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    engine::StepError e = it->second;
    failures_.erase(it);
    return e;
  }

  std::optional<engine::StepError> check_batch(const std::string& op, std::size_t rows) {
    if (auto e = injected(op)) return e;
    if (slots_.empty()) return engine::to_step_error(engine::ModelError::batch_not_enabled());
    if (rows > slots_.size()) return engine::to_step_error(engine::ModelError::batch_too_large(rows, slots_.size()));
    return std::nullopt;
  }

  // Makes room for `count` more tokens in the slot's pages.
  StepResult<void> reserve(SlotId slot, std::size_t count) {
    Slot& s = slots_.at(slot);
    const std::uint64_t need = engine::pages_for_tokens(s.context.size() + count);
    if (need > s.pages.size() &&
        !engine::alloc_pages_with_eviction(*pool_, options_.prefix_cache ? &radix_ : nullptr, s.pages,
                                           need - s.pages.size())) {
      return std::unexpected(engine::StepError::pool_exhausted());
    }
    return {};
  }

  StepResult<void> write_tokens(SlotId slot, std::span<const TokenId> tokens) {
    auto ok = reserve(slot, tokens.size());
    if (!ok) return ok;
    Slot& s = slots_.at(slot);
    s.context.insert(s.context.end(), tokens.begin(), tokens.end());
    return {};
  }

  // Takes the pages every row needs before any row advances, so a pool
  // exhaustion leaves every row as it was.
  template <typename SlotOf, typename Rows>
  StepResult<void> reserve_rows(const Rows& rows, SlotOf slot_of) {
    for (const auto& row : rows) {
      const SlotId slot = slot_of(row);
      if (slot >= slots_.size()) return std::unexpected(engine::StepError::message("slot out of range"));
      auto ok = reserve(slot, 1);
      if (!ok) return ok;
    }
    return {};
  }

  StepResult<Logits> step(SlotId slot, TokenId token) {
    if (slot >= slots_.size()) return std::unexpected(engine::StepError::message("slot out of range"));
    auto ok = write_tokens(slot, std::span<const TokenId>(&token, 1));
    if (!ok) return std::unexpected(ok.error());
    return options_.script(slots_[slot].context);
  }

  StepResult<void> start_prefill(SlotId slot, std::span<const TokenId> prompt) {
    if (slot >= slots_.size()) return std::unexpected(engine::StepError::message("slot out of range"));
    release(slot);
    Slot& s = slots_[slot];
    s.prompt_len = prompt.size();
    std::size_t adopted_tokens = 0;
    if (options_.prefix_cache) {
      auto lookup = engine::radix_lookup(radix_, prompt);
      for (std::uint32_t page : lookup.pages) pool_->retain(page);
      s.pages = lookup.pages;
      adopted_tokens = lookup.pages.size() * engine::kPageTokens;
    }
    s.cached = adopted_tokens;
    s.context.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(adopted_tokens));
    s.pending.assign(prompt.begin() + static_cast<std::ptrdiff_t>(adopted_tokens), prompt.end());
    return {};
  }

  void cache_prompt(SlotId slot) {
    if (!options_.prefix_cache) return;
    Slot& s = slots_[slot];
    engine::radix_insert(radix_, std::span<const TokenId>(s.context).first(s.prompt_len), s.pages, *pool_);
  }

  // reserve_rows for a mixed tick: its decode rows and the prefill chunks
  // the budget will run, all before anything is written.
  std::optional<engine::StepError> reserve_tick(std::span<const engine::DecodeRow> rows, std::uint64_t budget) {
    for (const auto& row : rows) {
      if (row.slot >= slots_.size()) return engine::StepError::message("slot out of range");
      if (auto ok = reserve(row.slot, 1); !ok) return ok.error();
    }
    for (SlotId slot = 0; slot < slots_.size() && budget > 0; ++slot) {
      const Slot& s = slots_[slot];
      if (s.pending.empty()) continue;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(budget, s.pending.size()));
      if (auto ok = reserve(slot, take); !ok) return ok.error();
      budget -= take;
    }
    return std::nullopt;
  }

  StepResult<void> advance_prefills(std::uint64_t budget, engine::TickResult& result, bool sampled) {
    for (SlotId slot = 0; slot < slots_.size() && budget > 0; ++slot) {
      Slot& s = slots_[slot];
      if (s.pending.empty()) continue;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(budget, s.pending.size()));
      auto ok = write_tokens(slot, std::span<const TokenId>(s.pending).first(take));
      if (!ok) return ok;
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(take));
      budget -= take;
      if (!s.pending.empty()) continue;
      cache_prompt(slot);
      engine::PrefillCompletion done;
      done.slot = slot;
      done.prompt_positions = s.context.size();
      Logits logits = options_.script(s.context);
      if (sampled) {
        done.token = argmax(logits);
        done.plan_kind = engine::RowPlan::kGreedy;
      } else {
        done.logits = std::move(logits);
      }
      result.completed.push_back(std::move(done));
    }
    return {};
  }

  void release(SlotId slot) {
    if (slot >= slots_.size()) return;
    Slot& s = slots_[slot];
    if (pool_) engine::release_page_refs(s.pages, *pool_);
    s.context.clear();
    s.pending.clear();
    s.cached = 0;
    s.prompt_len = 0;
  }

  static TokenId argmax(const Logits& row) {
    return static_cast<TokenId>(std::max_element(row.begin(), row.end()) - row.begin());
  }

  // Kind 1 samples the softmax at the plan's temperature with its draw;
  // every other kind takes the best token.
  static TokenId device_sample(const Logits& row, const engine::RowPlan& plan) {
    if (plan.kind != engine::RowPlan::kTemperature) return argmax(row);
    const float inv_temp = plan.f(0);
    const float m = *std::max_element(row.begin(), row.end()) * inv_temp;
    double z = 0.0;
    for (float v : row) z += std::exp(v * inv_temp - m);
    double t = plan.f(1) * z;
    for (std::size_t i = 0; i < row.size(); ++i) {
      t -= std::exp(row[i] * inv_temp - m);
      if (t <= 0.0) return static_cast<TokenId>(i);
    }
    return static_cast<TokenId>(row.size() - 1);
  }

  Options options_;
  std::vector<TokenId> serial_;
  std::vector<Slot> slots_;
  std::optional<engine::KvPool> pool_;
  engine::PagedRadix radix_;
  std::map<std::string, engine::StepError> failures_;
  std::vector<std::string> calls_;
  std::size_t host_rows_returned_ = 0;
  bool serial_lane_ = true;
  std::optional<std::vector<TokenId>> in_flight_;
  std::optional<std::vector<SlotId>> mapped_;
  std::optional<engine::TickResult> span_;
  int span_steps_left_ = 0;
};

}  // namespace quillet::testing
