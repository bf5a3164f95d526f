#include "engine/serve_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "common/log.hpp"
#include "engine/errors.hpp"
#include "engine/knobs.hpp"
#include "engine/kv_pool.hpp"
#include "engine/row_workers.hpp"
#include "engine/sampler.hpp"
#include "engine/serial_lane.hpp"
#include "engine/serve_slot.hpp"
#include "engine/spec_policy.hpp"
#include "engine/tickseg.hpp"

namespace quillet::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillet_engine::service";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kResumeReserve = 32;
constexpr std::uint64_t kIntakeFloor = 33;
constexpr std::uint64_t kMixedTokens = 8192;
constexpr std::size_t kHostWorkersMax = 12;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) {
  return a > kMaxU32 - b ? kMaxU32 : a + b;
}
std::uint64_t ms_since(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::uint64_t spec_max_rows() {
  static const std::uint64_t v = read_u64_knob("QUILLET_SPEC_MAX_ROWS").value_or(32);
  return v;
}
std::uint64_t spec_k_miss_floor() {
  static const std::uint64_t v = read_u64_knob("QUILLET_SPEC_K_MISS_FLOOR").value_or(1);
  return v;
}
std::uint64_t spec_max_k() {
  static const std::uint64_t v = read_u64_knob("QUILLET_SPEC_MAX_K").value_or(7);
  return v;
}
std::uint64_t max_chunks() {
  static const std::uint64_t v = [] {
    auto k = read_u64_knob("QUILLET_MAX_CHUNKS");
    return (k && *k >= 1 && *k <= 64) ? *k : 32;
  }();
  return v;
}

// The admission window's process-wide observations, one pair per mode.
struct WindowObservation {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> changed_ms{0};
};
WindowObservation g_window_chunked;
WindowObservation g_window_whole;
std::uint64_t epoch_ms() {
  static const Instant epoch = Clock::now();
  return ms_since(Clock::now() - epoch);
}
// Records k; true when fewer than w ms have passed since the count changed.
bool window_holds(WindowObservation& obs, std::uint64_t k, std::uint64_t w) {
  const std::uint64_t now = epoch_ms();
  if (obs.count.exchange(k) != k) obs.changed_ms.store(now);
  return now - std::min(now, obs.changed_ms.load()) < w;
}

// Whether the n-gram ban of a greedy row cannot fire on this step.
bool ngram_ban_idle(const SamplingSettings& s, std::span<const std::uint32_t> history) {
  const std::uint64_t n = s.no_repeat_ngram_size;
  const std::uint64_t w = s.ngram_window;
  const std::uint64_t len = history.size();
  if (len < n) return true;
  const std::uint64_t start = len > w ? len - w : 0;
  const std::uint64_t end = len - n + 1;
  if (start >= end) return true;
  if (n == 1) return false;
  for (std::uint64_t p = start; p < end; ++p) {
    if (std::equal(history.begin() + static_cast<std::ptrdiff_t>(p),
                   history.begin() + static_cast<std::ptrdiff_t>(p + n - 1),
                   history.end() - static_cast<std::ptrdiff_t>(n - 1))) {
      return false;
    }
  }
  return true;
}

bool neutral_penalties(const SamplingSettings& s) {
  return s.repeat_last_n == 0 ||
         (s.repeat_penalty == 1.0f && s.presence_penalty == 0.0f && s.frequency_penalty == 0.0f);
}

// Host-sampling workers kept for the life of the loop: a tick hands them
// disjoint blocks of rows and waits until every block is done.
class SamplerPool {
 public:
  ~SamplerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
  }

  // Runs job(k) for k in [0, jobs) on `jobs` workers; returns when all
  // have finished.
  void run(std::size_t jobs, const std::function<void(std::size_t)>& job) {
    while (threads_.size() < jobs) threads_.emplace_back([this] { worker(); });
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      jobs_ = jobs;
      next_ = 0;
      pending_ = jobs;
      ++generation_;
    }
    work_.notify_all();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void worker() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      while (next_ < jobs_) {
        const std::size_t k = next_++;
        const auto* job = job_;
        lock.unlock();
        (*job)(k);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last member: joined first
};

// Rows' sampling streams as they were before plans were drawn, so plans
// that end up unused give their draws back: a seeded row's tokens must not
// depend on when a pipe happened to stop.
class StreamMarks {
 public:
  void keep(SlotId slot, const EngineSlot& s) { marks_.emplace_back(slot, s.sampler.rng); }
  void restore(SlotTable& slots) const {
    for (const auto& [slot, rng] : marks_) {
      if (slot < slots.size() && slots[slot]) slots[slot]->sampler.rng = rng;
    }
  }

 private:
  std::vector<std::pair<SlotId, ChaCha8Rng>> marks_;
};

class ServeLoop {
 public:
  ServeLoop(GpuModel& model, RequestReceiver& requests, std::uint64_t n, std::uint64_t vocab,
            std::shared_ptr<EngineStats> stats, std::shared_ptr<EngineControl> control,
            std::shared_ptr<ServeLoopStats> loop_stats)
      : model_(model),
        requests_(requests),
        n_(n),
        vocab_(vocab),
        stats_(std::move(stats)),
        control_(std::move(control)),
        lstats_(loop_stats ? std::move(loop_stats) : std::make_shared<ServeLoopStats>()),
        policy_(speculation_setting()) {}

  void run();

 private:
  enum class Flow { Go, EndTick, Leave };

  // --- small helpers
  std::size_t occupied() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s != nullptr; }));
  }
  std::size_t live_bound() const {
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i]) return i + 1;
    }
    return 0;
  }
  bool has_free_slot() const { return std::find(slots_.begin(), slots_.end(), nullptr) != slots_.end(); }
  bool in_prefilling(SlotId s) const { return std::find(prefilling_.begin(), prefilling_.end(), s) != prefilling_.end(); }
  void leave_prefilling(SlotId s) { std::erase(prefilling_, s); }
  bool running(SlotId s) const { return slots_[s] && slots_[s]->req.running; }
  bool needs_serial(const EngineRequest& r) const { return r.images.has_value(); }
  bool headroom_low() const { return headroom_ && *headroom_ < kIntakeFloor; }
  std::chrono::steady_clock::duration since_tick() const { return Clock::now() - tick_start_; }

  bool needs_host(const EngineSlot& s) const { return s.constraint || s.logprobs; }
  bool device_plannable(const EngineSlot& s) const {
    if (needs_host(s) || !simple_settings(s.sampler.settings)) return false;
    const SamplingSettings& st = s.sampler.settings;
    if (st.temperature <= 0.0f) return true;
    if (st.top_k == 0 && st.top_p >= 1.0f && st.min_p <= 0.0f) return true;
    return topp_ && st.top_k <= 64;
  }

  void admit(EngineRequest r);
  Flow admission(std::size_t live_at_top);
  Flow idle_wait();
  void prefill_scheduling();
  void begin_chunked_prefills();
  // Finishes the queued completions; with `all_prefills_done` only once
  // every prefill in flight has completed.
  void finish_queued_completions(bool all_prefills_done);
  void whole_prompt_prefill();
  void sweep_gone_clients();
  void decode_stage();
  void stall_warning(std::size_t live);

  // rows
  std::vector<SlotId> running_rows() const;
  // The row's device plan (kind 7 when the host must sample it); a sampling
  // plan draws from the row's stream.
  RowPlan plan_for(EngineSlot& s, bool trunc_head, bool ngram_exception = true);
  // Whether the row's plan would be kind 7, without drawing.
  bool host_row(const EngineSlot& s, bool trunc_head) const {
    if (needs_host(s)) return true;
    const SamplingSettings& st = s.sampler.settings;
    if (simple_settings(st)) {
      return !(st.temperature <= 0.0f || (st.top_k == 0 && st.top_p >= 1.0f && st.min_p <= 0.0f) ||
               (trunc_head && st.temperature > 0.0f && st.top_k <= 64));
    }
    return !(ngram_greedy_ && st.temperature <= 0.0f && st.logit_bias.empty() && neutral_penalties(st) &&
             ngram_ban_idle(st, s.req.tokens));
  }
  void commit_row(SlotId slot, std::uint32_t token);
  void fail_all_slots(const StepError& e);
  void park_last_row();
  // A failed plain decode step: a full pool parks the last row, anything
  // else fails every slot.
  void decode_step_failed(const StepError& e) {
    if (e.kind() == StepError::Kind::PoolExhausted) return park_last_row();
    fail_all_slots(e);
  }
  void finish_completions(std::vector<PrefillCompletion>& done);
  void tick_failure(const StepError& e, const std::string& warn_line);

  // plain path
  void plain_decode_tick(const std::vector<SlotId>& rows);
  void host_tick(const std::vector<SlotId>& rows);
  void sampled_tick(const std::vector<SlotId>& rows, const std::vector<RowPlan>& plans, const StreamMarks& marks);
  // Commits the device-sampled rows' ids and host-samples the kind 7 rows.
  void commit_sampled(const std::vector<SlotId>& rows, std::span<const RowPlan> plans, std::span<const TokenId> ids,
                      std::span<const HostRow> host_rows);
  bool decode_pipe(std::size_t lb, std::vector<RowPlan> plans);
  void commit_pipe_tokens(const std::vector<TokenId>& tokens, const std::vector<RowPlan>& plans);

  // speculation
  bool try_spec_round(const std::vector<SlotId>& rows);
  std::vector<std::uint8_t> readiness(const std::vector<SlotId>& rows, bool& all_ready);
  std::vector<SpecRow> draft_rows(const std::vector<SlotId>& rows, std::uint64_t d);
  bool spec_round_greedy(const std::vector<SlotId>& rows);
  bool spec_round_planned(const std::vector<SlotId>& rows);
  // Picks the draft length, starts the round's timing and drafts each row.
  std::vector<SpecRow> begin_spec_round(const std::vector<SlotId>& rows);
  // A round the model declined (or that advanced no row): no timing, and no
  // new round for a while. Returns false for the caller to pass on.
  bool decline_spec_round();
  // Gives the number of rows the result covered.
  std::size_t apply_outcomes(const std::vector<SpecRow>& rows, const SpecRoundResult& result);
  void spec_shared_steps(SlotId slot, std::uint64_t drafted, std::span<const TokenId> emitted);

  // mixed path
  void mixed_path();
  void mixed_sampled_tick(const std::vector<SlotId>& rows);
  void mixed_host_tick(const std::vector<SlotId>& rows);
  bool spec_mixed_tick(const std::vector<SlotId>& rows);
  void unified_tick(const std::vector<SlotId>& rows);
  std::uint64_t mixed_budget(std::size_t rows) const {
    return std::max<std::uint64_t>(1, sat_sub(kMixedTokens, rows));
  }
  std::vector<TokenId> last_tokens(const std::vector<SlotId>& rows) const {
    std::vector<TokenId> out;
    out.reserve(rows.size());
    for (SlotId s : rows) out.push_back(slots_[s]->req.last_token);
    return out;
  }
  std::vector<DecodeRow> decode_rows(const std::vector<SlotId>& rows) const {
    std::vector<DecodeRow> out;
    out.reserve(rows.size());
    for (SlotId s : rows) out.push_back({s, slots_[s]->req.last_token});
    return out;
  }

  void leave();

  GpuModel& model_;
  RequestReceiver& requests_;
  const std::uint64_t n_;
  const std::uint64_t vocab_;
  std::shared_ptr<EngineStats> stats_;
  std::shared_ptr<EngineControl> control_;
  std::shared_ptr<ServeLoopStats> lstats_;

  SlotTable slots_;
  std::vector<SlotId> prefilling_;
  std::vector<PrefillCompletion> prefill_completions_;
  ParkedQueue parked_;
  std::optional<EngineRequest> held_;
  std::optional<std::uint64_t> headroom_;
  std::vector<std::uint8_t> live_mask_;

  // entry flags
  std::uint64_t spec_live_cap_ = 0;
  std::uint64_t spec_rows_limit_ = kMax;
  bool sampled_decode_ = false;
  bool pipe_capable_ = false;
  bool ngram_greedy_ = false;
  bool chunked_ = false;
  bool unified_ = false;
  bool multimodal_ready_ = false;
  std::uint32_t pipe_start_wait_ = 4;
  std::uint64_t stall_warn_ms_ = 750;
  std::uint64_t window_ms_ = 0;
  // per-tick capability answers
  bool topk_ = false;
  bool topp_ = false;

  // timing
  Instant tick_start_{};
  std::chrono::steady_clock::duration mark_admit_{}, mark_prefill_{}, mark_mixed_{}, mark_spec_{}, mark_decode_{};
  std::optional<Instant> last_stall_;

  // speculation
  DraftLenPolicy policy_;
  SpecTickStats tick_stats_;
  std::optional<Instant> round_start_;
  std::uint64_t round_w_ = 0;
  std::uint64_t round_k_ = 0;
  std::uint64_t tick_counter_ = 0;
  std::uint64_t spec_resume_tick_ = 0;

  // decode pipe
  std::uint32_t ticks_since_admission_ = kMaxU32;
  std::uint32_t pipe_extra_wait_ = 0;
  std::uint32_t pipe_steps_ = 0;
  std::size_t admitted_in_tick_ = 0;

  SamplerPool samplers_;
};

// ---------------------------------------------------------------- entry

void ServeLoop::run() {
  slots_.resize(n_);
  if (policy_.mode().kind() != SpecMode::Kind::On) {
    common::log::info(kTarget, "speculation policy: " + policy_.mode().to_string());
  }
  const std::uint64_t live_max = read_u64_knob("QUILLET_QWEN35_SPEC_PLANS_LIVE_MAX").value_or(8);
  spec_live_cap_ = std::min({model_.spec_live_rows_max(), spec_max_rows(), live_max});
  spec_rows_limit_ = model_.spec_live_rows_max();
  sampled_decode_ = model_.sampler_kernel_present();
  pipe_capable_ = sampled_decode_ && model_.device_sampling_available();
  ngram_greedy_ = sampled_decode_ && !pipe_capable_ && model_.device_ngram_ban();
  chunked_ = model_.chunked_prefill_enabled();
  unified_ = chunked_ && common::env::contains("QUILLET_UNIFIED");
  pipe_start_wait_ = (model_.spec_enabled() && policy_.mode().kind() != SpecMode::Kind::Off) ? 512 : 4;
  multimodal_ready_ = model_.multimodal_ready();
  live_mask_.assign(n_, 0);
  stall_warn_ms_ = env_u64("QUILLET_TICK_STALL_WARN_MS", 750);
  window_ms_ = env_u64("QUILLET_ADM_WINDOW_MS", 0);
  tick_start_ = Clock::now();

  for (;;) {
    // 1. The last round's timing goes to the draft-length policy.
    if (round_start_) {
      const double secs = std::chrono::duration<double>(Clock::now() - *round_start_).count();
      policy_.record_step_time(round_w_, round_k_, secs, tick_stats_);
      round_start_.reset();
    }
    tick_stats_ = SpecTickStats{};
    tickseg_report();
    ++tick_counter_;
    lstats_->ticks.fetch_add(1, std::memory_order_relaxed);

    const std::size_t live = occupied();
    if (control_ && control_->shutdown_requested.load()) {
      common::log::info(kTarget, "engine: shutdown requested \u2014 leaving the scheduler (" +
                                     std::to_string(live) + " live)");
      return leave();
    }
    stall_warning(live);
    tick_start_ = Clock::now();
    mark_admit_ = mark_prefill_ = mark_mixed_ = mark_spec_ = mark_decode_ = {};
    lstats_->live_rows.store(static_cast<std::uint32_t>(live), std::memory_order_relaxed);
    lstats_->engine_state.store(live > 0 ? 2 : 0, std::memory_order_relaxed);

    // KV bookkeeping.
    if (auto f = model_.kv_free_pages()) {
      const std::uint32_t free32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(*f, kMaxU32));
      const std::uint32_t mx = std::max(lstats_->kv_free_pages_max.load(std::memory_order_relaxed), free32);
      lstats_->kv_free_pages_max.store(mx, std::memory_order_relaxed);
      lstats_->kv_pages_used.store(mx - std::min(mx, free32), std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < n_; ++i) live_mask_[i] = slots_[i] ? 1 : 0;
    model_.release_idle_slots(live_mask_);
    model_.tier_pump();
    if (auto report = model_.kv_tier_stats(); report && stats_) stats_->set_kv_tier_report(std::move(report));

    switch (admission(live)) {
      case Flow::Leave:
        return leave();
      case Flow::EndTick:
        continue;
      case Flow::Go:
        break;
    }
    const std::size_t live_after = occupied();
    model_.set_spec_live(live_after <= spec_live_cap_);
    model_.set_spec_live_b(live_after <= spec_rows_limit_);

    prefill_scheduling();
    decode_stage();
  }
}

void ServeLoop::leave() {
  parked_.clear();
  live_mask_.clear();
  held_.reset();
  prefill_completions_.clear();
  prefilling_.clear();
  for (auto& s : slots_) s.reset();
  slots_.clear();
}

void ServeLoop::stall_warning(std::size_t live) {
  if (stall_warn_ms_ == 0 || live == 0) return;
  const Instant now = Clock::now();
  const auto wall = now > tick_start_ ? now - tick_start_ : std::chrono::steady_clock::duration{};
  if (ms_since(wall) < stall_warn_ms_) return;
  if (last_stall_ && (now < *last_stall_ || now - *last_stall_ < 1s)) return;
  last_stall_ = now;
  // Shown rounded to whole milliseconds.
  auto shown = [](std::chrono::steady_clock::duration v) {
    return std::to_string(std::llround(std::chrono::duration<double, std::milli>(v).count()));
  };
  auto d = [&](auto a, auto b) { return shown(a > b ? a - b : decltype(a){}); };
  const std::chrono::steady_clock::duration zero{};
  common::log::warn(kTarget, "tick-stall phases: admit " + d(mark_admit_, zero) + " prefill " +
                                 d(mark_prefill_, mark_admit_) + " mixed " + d(mark_mixed_, mark_prefill_) + " spec " +
                                 d(mark_spec_, mark_mixed_) + " decode+sample " + d(mark_decode_, mark_spec_) + " ms");
  common::log::warn(kTarget, "tick-stall phases: decode " + d(mark_decode_, mark_spec_) + " sample+emit " +
                                 d(wall, mark_decode_) + " ms");
  common::log::warn(kTarget, "tick-stall: " + shown(wall) + " ms wall (live " +
                                 std::to_string(live) + ", chunking " + std::to_string(prefilling_.size()) +
                                 ", preempted " + std::to_string(parked_.size()) + ")");
}

// ---------------------------------------------------------------- admission

void ServeLoop::admit(EngineRequest r) {
  if (headroom_) *headroom_ = sat_sub(*headroom_, pages_for_tokens(r.prompt.size()));
  (void)admit_into_slot(slots_, std::move(r), model_.max_context(), stats_);
  ticks_since_admission_ = 0;
  spec_resume_tick_ = tick_counter_;
  ++admitted_in_tick_;
}

ServeLoop::Flow ServeLoop::admission(std::size_t live_at_top) {
  admitted_in_tick_ = 0;
  // 1. Headroom: free pages less what waiting prompts will take.
  std::uint64_t reserved = 0;
  for (const auto& s : slots_) {
    if (s && !s->req.running) reserved += pages_for_tokens(s->req.tokens.size());
  }
  if (auto f = model_.kv_free_pages()) {
    headroom_ = sat_sub(*f, reserved);
  } else {
    headroom_.reset();
  }
  // A request whose client has gone before it ran is dropped.
  if (held_ && held_->reply.is_closed()) held_.reset();
  std::erase_if(parked_, [](const auto& p) { return p->req.reply.is_closed(); });

  // 2. Resume parked slots, oldest first. With nothing occupied the front
  // record resumes whatever the headroom says: nothing else would free pages.
  while (!parked_.empty() && has_free_slot()) {
    const std::uint64_t p = pages_for_tokens(parked_.front()->req.prefill_tokens.size());
    if (headroom_ && p + kResumeReserve > *headroom_ && occupied() > 0) break;
    if (headroom_) *headroom_ = sat_sub(*headroom_, p);
    *std::find(slots_.begin(), slots_.end(), nullptr) = std::move(parked_.front());
    parked_.pop_front();
  }
  // 3. A held request runs alone once nothing is occupied.
  if (live_at_top == 0 && held_) {
    EngineRequest r = std::move(*held_);
    held_.reset();
    serve_serial_request(model_, std::move(r), stats_);
    return Flow::EndTick;
  }
  // 4. Idle wait.
  if (occupied() == 0 && !held_) {
    Flow f = idle_wait();
    if (f != Flow::Go) return f;
  }
  // 5. Drain the channel without blocking.
  while (!held_ && has_free_slot() && !headroom_low()) {
    auto got = requests_.try_recv();
    if (got.status != concurrency::RecvStatus::Value) break;
    if (needs_serial(*got.value)) {
      held_ = std::move(*got.value);
      break;
    }
    admit(std::move(*got.value));
  }
  // 6. Burst window after an idle engine woke up with several requests.
  if (live_at_top == 0 && admitted_in_tick_ >= 2) {
    const Instant deadline = Clock::now() + 8ms;
    Instant last = Clock::now();
    for (;;) {
      const Instant now = Clock::now();
      if (now >= deadline || now - last >= 2ms) break;
      if (held_ || !has_free_slot() || headroom_low()) break;
      auto got = requests_.try_recv();
      if (got.status == concurrency::RecvStatus::Empty) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (got.status != concurrency::RecvStatus::Value) break;
      if (needs_serial(*got.value)) {
        held_ = std::move(*got.value);
        break;
      }
      admit(std::move(*got.value));
      last = Clock::now();
    }
  }
  mark_admit_ = since_tick();
  return Flow::Go;
}

ServeLoop::Flow ServeLoop::idle_wait() {
  for (;;) {
    auto got = requests_.recv_for(250ms);
    if (got.status == concurrency::RecvStatus::Value) {
      tick_start_ = Clock::now();
      if (needs_serial(*got.value)) {
        held_ = std::move(*got.value);
        return Flow::EndTick;
      }
      admit(std::move(*got.value));
      return Flow::Go;
    }
    if (got.status == concurrency::RecvStatus::Closed) return Flow::Leave;
    if (control_ && control_->shutdown_requested.load()) {
      common::log::info(kTarget, "engine: shutdown requested \u2014 leaving the scheduler (idle)");
      return Flow::Leave;
    }
  }
}

// ---------------------------------------------------------------- prefill

void ServeLoop::prefill_scheduling() {
  if (chunked_) {
    bool hold = false;
    if (window_ms_ > 0 && prefilling_.empty()) {
      bool any_running = false;
      for (const auto& s : slots_) any_running = any_running || (s && s->req.running);
      if (!any_running) {
        const std::uint64_t k = occupied();
        hold = window_holds(g_window_chunked, k, window_ms_) && k >= 2;
      }
    }
    if (!hold) begin_chunked_prefills();
    finish_queued_completions(true);
  } else {
    whole_prompt_prefill();
  }
  mark_prefill_ = since_tick();
  sweep_gone_clients();
}

void ServeLoop::begin_chunked_prefills() {
  while (sat_sub(prefilling_.size(), prefill_completions_.size()) < max_chunks()) {
    std::optional<SlotId> pick;
    for (SlotId i = 0; i < slots_.size() && !pick; ++i) {
      EngineSlot* s = slots_[i].get();
      if (!s || s->req.running || in_prefilling(i) || s->images) continue;
      auto restoring = model_.tier_restore(i, s->req.prefill_tokens);
      if (restoring && *restoring) continue;
      pick = i;
    }
    if (!pick) return;
    EngineSlot& s = *slots_[*pick];
    std::vector<std::uint32_t> tokens = std::move(s.req.prefill_tokens);
    s.req.prefill_tokens.clear();
    lstats_->engine_state.store(1, std::memory_order_relaxed);
    auto begun = model_.prefill_begin(*pick, tokens);
    if (begun) {
      s.prefill_begun_at = Clock::now();
      prefilling_.push_back(*pick);
    } else {
      common::log::warn(kTarget, "serve: prefill_begin failed on slot " + std::to_string(*pick) + ": " +
                                     begun.error().to_string());
      clear_slot_with(slots_, *pick, engine_error(begun.error()));
    }
  }
}

void ServeLoop::finish_queued_completions(bool all_prefills_done) {
  if (prefill_completions_.empty()) return;
  if (all_prefills_done && prefill_completions_.size() != prefilling_.size()) return;
  std::vector<PrefillCompletion> done = std::move(prefill_completions_);
  prefill_completions_.clear();
  finish_completions(done);
}

void ServeLoop::whole_prompt_prefill() {
  std::vector<GpuModel::SlotPrompt> list;
  for (SlotId i = 0; i < slots_.size(); ++i) {
    EngineSlot* s = slots_[i].get();
    if (!s || s->req.running || s->images || in_prefilling(i)) continue;
    auto restoring = model_.tier_restore(i, s->req.prefill_tokens);
    if (restoring && *restoring) continue;
    list.push_back({i, std::move(s->req.prefill_tokens)});
    s->req.prefill_tokens.clear();
  }
  if (list.empty()) return;
  if (window_ms_ > 0) {
    bool any_running = false;
    for (const auto& s : slots_) any_running = any_running || (s && s->req.running);
    if (!any_running && window_holds(g_window_whole, list.size(), window_ms_)) {
      for (auto& e : list) {
        if (slots_[e.slot]) slots_[e.slot]->req.prefill_tokens = std::move(e.tokens);
      }
      std::this_thread::sleep_for(1ms);
      return;
    }
  }
  lstats_->engine_state.store(1, std::memory_order_relaxed);
  const Instant begun = Clock::now();
  for (const auto& e : list) {
    if (slots_[e.slot]) slots_[e.slot]->prefill_begun_at = begun;
  }
  auto results = model_.prefill_slots(list);
  if (!results) {
    for (const auto& e : list) {
      if (slots_[e.slot]) clear_slot_with(slots_, e.slot, engine_error(results.error()));
    }
    return;
  }
  for (std::size_t i = 0; i < list.size() && i < results->size(); ++i) {
    finish_prefill(model_, slots_, list[i].slot, (*results)[i], static_cast<std::uint32_t>(list[i].tokens.size()));
  }
  // A prompt the model gave no result for has lost its tokens: it would
  // wait for a prefill forever.
  for (std::size_t i = results->size(); i < list.size(); ++i) {
    if (slots_[list[i].slot]) {
      clear_slot_with(slots_, list[i].slot, engine_error(StepError::message("the prefill gave no result for this prompt")));
    }
  }
}

void ServeLoop::sweep_gone_clients() {
  for (SlotId i = 0; i < slots_.size(); ++i) {
    if (!slots_[i] || !slots_[i]->req.reply.is_closed()) continue;
    if (in_prefilling(i)) {
      if (!model_.abort_prefill(i)) continue;
      leave_prefilling(i);
      std::erase_if(prefill_completions_, [&](const PrefillCompletion& c) { return c.slot == i; });
      slots_[i].reset();
      common::log::info(kTarget, "serve: client gone mid-prefill - aborted slot " + std::to_string(i));
    } else {
      // Nobody listens: the slot is freed, its pages go back next tick.
      slots_[i].reset();
      common::log::debug(kTarget, "serve: client gone - freed slot " + std::to_string(i));
    }
  }
}

// ---------------------------------------------------------------- rows

std::vector<SlotId> ServeLoop::running_rows() const {
  std::vector<SlotId> rows;
  for (SlotId i = 0; i < slots_.size(); ++i) {
    if (slots_[i] && slots_[i]->req.running && !in_prefilling(i)) rows.push_back(i);
  }
  return rows;
}

RowPlan ServeLoop::plan_for(EngineSlot& s, bool trunc_head, bool ngram_exception) {
  if (needs_host(s)) return RowPlan{RowPlan::kHost, {}};
  RowPlan p = trunc_head ? plan_trunc_head(s.sampler) : plan_simple(s.sampler);
  if (p.kind != RowPlan::kNotPlannable) return p;
  const SamplingSettings& st = s.sampler.settings;
  if (ngram_exception && ngram_greedy_ && st.temperature <= 0.0f && st.logit_bias.empty() && neutral_penalties(st) &&
      ngram_ban_idle(st, s.req.tokens)) {
    return RowPlan{RowPlan::kGreedy, {}};
  }
  return RowPlan{RowPlan::kHost, {}};
}

void ServeLoop::commit_row(SlotId slot, std::uint32_t token) {
  if (!running(slot)) return;
  EngineSlot& s = *slots_[slot];
  s.req.kv_len += 1;
  if (!emit_token(s, token)) slots_[slot].reset();
}

void ServeLoop::fail_all_slots(const StepError& e) {
  const ErrorEvent event = engine_error(e);
  for (SlotId i = 0; i < slots_.size(); ++i) {
    if (slots_[i]) clear_slot_with(slots_, i, event);
  }
  prefilling_.clear();
  // Their completions are stale: finished later, they would land on the
  // next request to take the slot.
  prefill_completions_.clear();
}

void ServeLoop::park_last_row() {
  for (std::size_t i = live_bound(); i-- > 0;) {
    if (slots_[i]) {
      leave_prefilling(i);
      park_slot(slots_, i, parked_);
      return;
    }
  }
}

void ServeLoop::tick_failure(const StepError& e, const std::string& warn_line) {
  if (e.kind() == StepError::Kind::PoolExhausted) {
    pick_pool_victim(slots_, parked_, prefilling_);
    std::erase_if(prefill_completions_, [&](const PrefillCompletion& c) { return !in_prefilling(c.slot); });
    return;
  }
  common::log::warn(kTarget, warn_line + e.to_string());
  fail_all_slots(e);
}

void ServeLoop::finish_completions(std::vector<PrefillCompletion>& done) {
  for (PrefillCompletion& c : done) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(c.prompt_positions, kMaxU32));
    const bool host_first = slots_[c.slot] && (needs_host(*slots_[c.slot]) || !device_plannable(*slots_[c.slot]));
    if (c.token && !(host_first && !c.logits.empty())) {
      finish_prefill_sampled(model_, slots_, c.slot, *c.token, c.plan_kind.value_or(RowPlan::kGreedy), len);
    } else {
      finish_prefill(model_, slots_, c.slot, c.logits, len);
    }
    leave_prefilling(c.slot);
  }
}

// ---------------------------------------------------------------- decode stage

void ServeLoop::decode_stage() {
  if (!prefilling_.empty()) {
    mixed_path();
    return;
  }
  const std::vector<SlotId> rows = running_rows();
  if (rows.empty()) return;
  if (try_spec_round(rows)) return;
  plain_decode_tick(running_rows());
}

void ServeLoop::plain_decode_tick(const std::vector<SlotId>& rows) {
  if (rows.empty()) return;
  if (!sampled_decode_) return host_tick(rows);
  topk_ = model_.topk_sampling_available();
  topp_ = model_.topp_sampling_available();
  const bool trunc_head = topk_ || topp_;
  // Rows the device cannot sample get plan kind 7: the sampled step hands
  // back their logits alone and the host samples them below, so one such
  // row does not pull every row's logits off the device.
  const std::size_t lb = live_bound();
  std::vector<RowPlan> plans(lb, RowPlan{RowPlan::kIdle, {}});
  StreamMarks marks;
  for (SlotId s : rows) {
    marks.keep(s, *slots_[s]);
    plans[s] = plan_for(*slots_[s], trunc_head);
  }
  const auto free = model_.kv_free_pages();
  const std::uint32_t wait =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{pipe_start_wait_} + pipe_extra_wait_, kMaxU32));
  bool eligible = pipe_capable_ && ticks_since_admission_ >= wait && (!free || *free > lb + 32);
  for (const RowPlan& p : plans) {
    eligible = eligible && p.kind != RowPlan::kHost && (topp_ || p.kind != RowPlan::kTruncHead);
  }
  if (eligible && decode_pipe(lb, plans)) return;
  std::vector<RowPlan> row_plans;
  row_plans.reserve(rows.size());
  for (SlotId s : rows) row_plans.push_back(plans[s]);
  sampled_tick(rows, row_plans, marks);
}

void ServeLoop::sampled_tick(const std::vector<SlotId>& rows, const std::vector<RowPlan>& plans,
                             const StreamMarks& marks) {
  auto out = model_.decode_batch_sampled(last_tokens(rows), rows, plans);
  mark_decode_ = since_tick();
  if (!out) {
    marks.restore(slots_);  // no row decoded on these plans
    return decode_step_failed(out.error());
  }
  lstats_->steps.fetch_add(1, std::memory_order_relaxed);
  commit_sampled(rows, plans, out->ids, out->host_rows);
  ticks_since_admission_ = sat_add32(ticks_since_admission_, 1);
}

void ServeLoop::commit_sampled(const std::vector<SlotId>& rows, std::span<const RowPlan> plans,
                               std::span<const TokenId> ids, std::span<const HostRow> host_rows) {
  for (std::size_t i = 0; i < rows.size() && i < ids.size() && i < plans.size(); ++i) {
    if (plans[i].kind != RowPlan::kHost) commit_row(rows[i], ids[i]);
  }
  for (const HostRow& h : host_rows) {
    if (h.row < rows.size() && h.row < plans.size() && plans[h.row].kind == RowPlan::kHost) {
      sample_row(slots_[rows[h.row]], std::span<const float>(h.logits.data(), std::min(vocab_, h.logits.size())));
    }
  }
}

void ServeLoop::host_tick(const std::vector<SlotId>& rows) {
  auto out = model_.decode_batch(rows, last_tokens(rows));
  mark_decode_ = since_tick();
  if (!out) return decode_step_failed(out.error());
  lstats_->steps.fetch_add(1, std::memory_order_relaxed);
  const Logits& logits = *out;
  const std::size_t m = std::min<std::size_t>((logits.size() + vocab_ - 1) / vocab_, rows.size());
  auto row_logits = [&](std::size_t i) {
    const std::size_t b = i * vocab_;
    return std::span<const float>(logits.data() + b, std::min<std::size_t>(vocab_, logits.size() - b));
  };
  const std::size_t occ = occupied();
  const std::size_t workers = std::min({occ, kHostWorkersMax, host_sampler_threads()});
  if (workers >= 2 && occ >= 4 && m >= 2) {
    const std::size_t block = (m + workers - 1) / workers;
    const std::function<void(std::size_t)> job = [&](std::size_t k) {
      for (std::size_t i = k * block; i < std::min(m, (k + 1) * block); ++i) sample_row(slots_[rows[i]], row_logits(i));
    };
    samplers_.run((m + block - 1) / block, job);
  } else {
    for (std::size_t i = 0; i < m; ++i) sample_row(slots_[rows[i]], row_logits(i));
  }
}

void ServeLoop::commit_pipe_tokens(const std::vector<TokenId>& tokens, const std::vector<RowPlan>& plans) {
  for (std::size_t r = 0; r < plans.size() && r < tokens.size(); ++r) {
    if (plans[r].kind < RowPlan::kIdle && plans[r].kind >= 0) commit_row(r, tokens[r]);
  }
}

bool ServeLoop::decode_pipe(std::size_t lb, std::vector<RowPlan> plans) {
  std::vector<TokenId> tokens(lb, 0);
  std::vector<std::uint64_t> positions(lb, 0);
  for (std::size_t r = 0; r < lb; ++r) {
    if (running(r)) {
      tokens[r] = slots_[r]->req.last_token;
      positions[r] = slots_[r]->req.kv_len;
    }
  }
  auto begun = model_.decode_pipe_begin(tokens, positions, plans);
  if (!begun) {
    warn_decode_pipe_unavailable(begun.error().to_string());
    return false;
  }
  const bool receive_blocked = headroom_low();
  std::optional<EngineRequest> pending;
  std::vector<RowPlan> in_flight = std::move(plans);
  for (;;) {
    // Re-plan every row for the next step.
    bool stop = false;
    std::vector<RowPlan> next(lb, RowPlan{RowPlan::kIdle, {}});
    StreamMarks marks;
    // Rows that were not decoding when the pipe began (waiting for their
    // prefill) have no KV to extend: they stay idle.
    for (std::size_t r = 0; r < lb; ++r) {
      if (!slots_[r] || in_flight[r].kind == RowPlan::kIdle) continue;
      marks.keep(r, *slots_[r]);
      next[r] = plan_for(*slots_[r], topp_, false);
      if (next[r].kind == RowPlan::kHost) stop = true;
    }
    if (!stop && !held_ && has_free_slot() && !receive_blocked) {
      auto got = requests_.try_recv();
      if (got.status == concurrency::RecvStatus::Value) pending = std::move(got.value);
    }
    // A pipe run has no tick tops: a shutdown or a client that has gone
    // ends it here, so both are seen within one step.
    bool gone = control_ && control_->shutdown_requested.load();
    for (std::size_t r = 0; r < lb && !gone; ++r) gone = slots_[r] && slots_[r]->req.reply.is_closed();
    const auto free = model_.kv_free_pages();
    if (stop || pending || gone || (free && *free <= lb + 32)) {
      marks.restore(slots_);  // the next step never runs
      break;
    }
    auto step = model_.decode_pipe_next(next);
    if (!step) {
      common::log::warn(kTarget, "serve: decode_pipe_next failed: " + step.error().to_string());
      fail_all_slots(step.error());
      mark_decode_ = since_tick();
      return true;
    }
    ticks_since_admission_ = sat_add32(ticks_since_admission_, 1);
    pipe_steps_ = sat_add32(pipe_steps_, 1);
    lstats_->steps.fetch_add(1, std::memory_order_relaxed);
    bool ended = false;
    for (std::size_t r = 0; r < in_flight.size() && r < step->size(); ++r) {
      if (in_flight[r].kind >= 0 && in_flight[r].kind < RowPlan::kIdle) {
        commit_row(r, (*step)[r]);
        ended = ended || !slots_[r];
      }
    }
    in_flight = std::move(next);
    if (ended) {
      auto drained = model_.decode_pipe_drain();
      if (drained) {
        commit_pipe_tokens(*drained, in_flight);
      } else {
        common::log::warn(kTarget, "serve: decode_pipe_drain failed: " + drained.error().to_string());
        fail_all_slots(drained.error());
      }
      mark_decode_ = since_tick();
      return true;
    }
  }
  // Adapting exit.
  pipe_extra_wait_ = pipe_steps_ >= 12 ? pipe_extra_wait_ / 2 : std::min<std::uint32_t>(2 * pipe_extra_wait_ + 4, 192);
  auto drained = model_.decode_pipe_drain();
  if (drained) {
    commit_pipe_tokens(*drained, in_flight);
  } else {
    common::log::warn(kTarget, "serve: decode_pipe_drain failed: " + drained.error().to_string());
    fail_all_slots(drained.error());
  }
  if (pending) {
    if (needs_serial(*pending)) {
      held_ = std::move(*pending);
    } else {
      admit(std::move(*pending));
    }
  }
  pipe_steps_ = 0;
  mark_decode_ = since_tick();
  return true;
}

// ---------------------------------------------------------------- speculation

bool ServeLoop::try_spec_round(const std::vector<SlotId>& rows) {
  if (policy_.mode().kind() == SpecMode::Kind::Off || tick_counter_ + 1 < spec_resume_tick_ || rows.empty()) {
    return false;
  }
  bool greedy = rows.size() <= spec_max_rows() && rows.size() <= spec_rows_limit_;
  bool planned = rows.size() - 1 < spec_live_cap_;
  topp_ = model_.topp_sampling_available();
  for (SlotId s : rows) {
    const EngineSlot& slot = *slots_[s];
    greedy = greedy && slot.sampler.settings.temperature <= 0.0f && simple_settings(slot.sampler.settings) &&
             !needs_host(slot) && slot.req.tokens.size() >= slot.req.kv_len;
    planned = planned && device_plannable(slot);
  }
  bool ran = false;
  if (greedy) {
    ran = spec_round_greedy(rows);
  } else if (planned && sampled_decode_) {
    ran = spec_round_planned(rows);
  }
  mark_spec_ = since_tick();
  return ran;
}

std::vector<std::uint8_t> ServeLoop::readiness(const std::vector<SlotId>& rows, bool& all_ready) {
  std::vector<std::uint8_t> ready(rows.size(), 0);
  all_ready = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EngineSlot& s = *slots_[rows[i]];
    if (s.req.tokens.size() < s.req.kv_len && !model_.sync_short_history_ok()) {
      all_ready = false;
      break;
    }
    const std::uint64_t count = std::min<std::uint64_t>(s.req.kv_len, s.req.tokens.size());
    auto ok = model_.spec_sync_row(rows[i], s.req.tokens, count, std::max<std::uint64_t>(s.req.kv_len, 1) - 1);
    if (!ok || !*ok) {
      all_ready = false;
      break;
    }
    ready[i] = 1;
  }
  return ready;
}

std::vector<SpecRow> ServeLoop::draft_rows(const std::vector<SlotId>& rows, std::uint64_t d) {
  std::vector<SpecRow> plan;
  plan.reserve(rows.size());
  for (SlotId s : rows) plan.push_back({s, slots_[s]->req.last_token, {}});
  if (d == 0) return plan;
  bool all_ready = false;
  const std::vector<std::uint8_t> ready = readiness(rows, all_ready);
  std::optional<std::vector<std::vector<TokenId>>> guesses;
  if (all_ready || model_.draft_unsynced_ok()) {
    auto got = model_.spec_draft(plan, d);
    if (got) guesses = std::move(*got);
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EngineSlot& slot = *slots_[plan[i].slot];
    const std::uint64_t cap = std::min(d, slot.draft_cap);
    if (guesses && i < guesses->size() && !(*guesses)[i].empty()) {
      auto& g = (*guesses)[i];
      plan[i].draft.assign(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(cap, g.size())));
    } else {
      plan[i].draft = slot.history.draft(cap);
    }
  }
  (void)ready;
  return plan;
}

std::vector<SpecRow> ServeLoop::begin_spec_round(const std::vector<SlotId>& rows) {
  const std::uint64_t c = spec_draft_cap_for_rows(rows.size(), model_.spec_draft_depth());
  const std::uint64_t d = policy_.next_draft_len(rows.size(), c).k;
  round_start_ = Clock::now();
  round_w_ = rows.size();
  round_k_ = d;
  return draft_rows(rows, d);
}

bool ServeLoop::decline_spec_round() {
  spec_resume_tick_ = tick_counter_ + 257;
  round_start_.reset();
  return false;
}

bool ServeLoop::spec_round_greedy(const std::vector<SlotId>& rows) {
  std::vector<SpecRow> plan = begin_spec_round(rows);
  auto result = model_.spec_round(plan);
  if (!result) {
    fail_all_slots(result.error());
    return true;
  }
  if (!*result) return decline_spec_round();
  // A result that advances no row would stall the loop: taken as declined.
  if (apply_outcomes(plan, **result) == 0) return decline_spec_round();
  return true;
}

bool ServeLoop::spec_round_planned(const std::vector<SlotId>& rows) {
  std::vector<SpecRow> plan = begin_spec_round(rows);
  std::vector<SpecPlan> plans;
  plans.reserve(plan.size());
  // Peeked plans: a declined round must leave the rows' streams where they
  // were, or a seeded row's tokens would depend on its neighbours' arrivals.
  for (const SpecRow& r : plan) {
    EngineSlot& slot = *slots_[r.slot];
    plans.push_back(
        {r.slot, r.last_token, r.draft, topp_ ? plan_trunc_head_peek(slot.sampler) : plan_simple_peek(slot.sampler)});
  }
  auto launched = model_.spec_round_launch(plan, plan.size(), plans);
  std::optional<SpecRoundResult> result;
  if (launched && *launched) {
    auto finished = model_.spec_round_finish();
    if (!finished) {
      fail_all_slots(finished.error());
      return true;
    }
    result = std::move(*finished);
  } else if (!launched) {
    fail_all_slots(launched.error());
    return true;
  }
  if (!result) return decline_spec_round();
  // The round ran on the peeked plans: their draws are taken now.
  for (const SpecRow& r : plan) {
    EngineSlot& slot = *slots_[r.slot];
    (void)(topp_ ? plan_trunc_head(slot.sampler) : plan_simple(slot.sampler));
  }
  if (apply_outcomes(plan, *result) == 0) return decline_spec_round();
  return true;
}

std::size_t ServeLoop::apply_outcomes(const std::vector<SpecRow>& rows, const SpecRoundResult& result) {
  lstats_->steps.fetch_add(1, std::memory_order_relaxed);
  std::size_t applied = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SpecRowOutcome* out = nullptr;
    if (i < result.rows.size() && result.rows[i].slot == rows[i].slot) {
      out = &result.rows[i];
    } else {
      for (const auto& o : result.rows) {
        if (o.slot == rows[i].slot) out = &o;
      }
    }
    if (!out || out->tokens.empty()) continue;
    ++applied;
    spec_shared_steps(rows[i].slot, rows[i].draft.size(), out->tokens);
  }
  return applied;
}

void ServeLoop::spec_shared_steps(SlotId slot, std::uint64_t drafted, std::span<const TokenId> emitted) {
  if (!running(slot)) return;
  EngineSlot& s = *slots_[slot];
  const std::uint64_t accepted = std::min<std::uint64_t>(emitted.size() - 1, drafted);
  if (drafted >= 1) {
    if (accepted < drafted) {
      const std::uint64_t floor = model_.spec_draft_cap().value_or(spec_k_miss_floor());
      s.draft_cap = std::min(s.draft_cap, std::max(accepted + 1, floor));
    } else {
      s.draft_cap = std::min(spec_max_k(), 2 * s.draft_cap);
    }
  }
  record_spec_round(s.req.spec_drafted, s.req.spec_accepted, tick_stats_, drafted, accepted);
  s.req.kv_len += emitted.size();
  for (TokenId t : emitted) {
    if (!emit_token(s, t)) {
      slots_[slot].reset();
      return;
    }
  }
}

// ---------------------------------------------------------------- mixed path

void ServeLoop::mixed_path() {
  lstats_->engine_state.store(1, std::memory_order_relaxed);
  const std::vector<SlotId> rows = running_rows();
  topk_ = model_.topk_sampling_available();
  topp_ = model_.topp_sampling_available();
  bool plannable = true;
  for (SlotId s : rows) plannable = plannable && device_plannable(*slots_[s]);
  const bool fits_spec = !rows.empty() && rows.size() - 1 < spec_live_cap_;
  const bool skip_unified = sampled_decode_ && model_.spec_live_rows_max() < kMax && fits_spec &&
                            spec_live_cap_ >= n_ && plannable;
  if (!skip_unified && unified_ && model_.has_overlap_pipe() && !rows.empty() && plannable) {
    const auto free = model_.kv_free_pages();
    if (!free || *free > n_ + 32) {
      unified_tick(rows);
      mark_mixed_ = since_tick();
      return;
    }
  }
  if (!sampled_decode_) {
    mixed_host_tick(rows);
  } else if (fits_spec && plannable) {
    if (!spec_mixed_tick(rows)) mixed_sampled_tick(rows);
  } else {
    mixed_sampled_tick(rows);
  }
  mark_mixed_ = since_tick();
}

void ServeLoop::mixed_sampled_tick(const std::vector<SlotId>& rows) {
  const bool trunc_head = topk_ || topp_;
  // Decode rows the host must sample (constraint, log-probabilities,
  // settings the device cannot follow) come back as host rows. A completing
  // prompt in the sampled form may carry a token only, so a prompt whose
  // first token the host must pick sends the tick to the host form.
  bool host = false;
  for (SlotId s : prefilling_) host = host || (slots_[s] && !slots_[s]->req.parked && host_row(*slots_[s], trunc_head));
  if (host) return mixed_host_tick(rows);
  std::vector<RowPlan> plans;
  plans.reserve(rows.size());
  StreamMarks marks;
  for (SlotId s : rows) {
    marks.keep(s, *slots_[s]);
    plans.push_back(plan_for(*slots_[s], trunc_head));
  }
  const auto drows = decode_rows(rows);
  auto out = (unified_ && occupied() <= 12)
                 ? model_.forward_mixed_sampled_chunks(drows, mixed_budget(rows.size()), plans, {})
                 : model_.forward_mixed_sampled(drows, mixed_budget(rows.size()), plans);
  // A failed tick, or one whose decode step gave way to a full pool after
  // prompts completed, decoded no row on these plans.
  if (!out || (!rows.empty() && out->decode_tokens.empty() && out->decode_host_rows.empty())) marks.restore(slots_);
  if (!out) {
    return tick_failure(out.error(), "serve: forward_mixed_sampled failed (" + std::to_string(rows.size()) +
                                         " decode rows): ");
  }
  lstats_->steps.fetch_add(1, std::memory_order_relaxed);
  commit_sampled(rows, plans, out->decode_tokens, out->decode_host_rows);
  finish_completions(out->completed);
}

void ServeLoop::mixed_host_tick(const std::vector<SlotId>& rows) {
  auto out = model_.forward_mixed(decode_rows(rows), mixed_budget(rows.size()));
  if (!out) {
    return tick_failure(out.error(),
                        "serve: forward_mixed failed (" + std::to_string(rows.size()) + " decode rows): ");
  }
  lstats_->steps.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t b = i * vocab_;
    if (b + vocab_ > out->decode_logits.size()) break;
    sample_row(slots_[rows[i]], std::span<const float>(out->decode_logits.data() + b, vocab_));
  }
  finish_completions(out->completed);
}

bool ServeLoop::spec_mixed_tick(const std::vector<SlotId>& rows) {
  const std::uint64_t c = spec_draft_cap_for_rows(rows.size(), model_.spec_draft_depth());
  const std::uint64_t d = policy_.next_draft_len(rows.size(), c).k;
  std::vector<SpecRow> plan = draft_rows(rows, d);
  std::vector<SpecPlan> plans;
  plans.reserve(plan.size());
  const bool trunc_head = topk_ || topp_;
  for (const SpecRow& r : plan) {
    EngineSlot& slot = *slots_[r.slot];
    plans.push_back({r.slot, r.last_token, r.draft, RowPlan{}});
    plans.back().plan = trunc_head ? plan_trunc_head_peek(slot.sampler) : plan_simple_peek(slot.sampler);
  }
  const auto drows = decode_rows(rows);
  auto launched = model_.forward_mixed_spec_launch(drows, kMixedTokens, plans, {});
  std::optional<SpecRoundResult> result;
  if (launched && *launched) {
    // The device works on the round meanwhile.
    finish_queued_completions(false);
    auto finished = model_.forward_mixed_spec_finish();
    if (!finished) {
      tick_failure(finished.error(), "serve: forward_mixed_spec_plans failed (" + std::to_string(rows.size()) +
                                         " decode rows): ");
      return true;
    }
    result = std::move(*finished);
  } else if (launched) {
    auto got = model_.forward_mixed_spec_plans(drows, kMixedTokens, plans, {});
    if (!got) {
      tick_failure(got.error(), "serve: forward_mixed_spec_plans failed (" + std::to_string(rows.size()) +
                                    " decode rows): ");
      return true;
    }
    result = std::move(*got);
  } else {
    tick_failure(launched.error(),
                 "serve: forward_mixed_spec_plans failed (" + std::to_string(rows.size()) + " decode rows): ");
    return true;
  }
  if (!result) return false;
  // The plans the model used drew from the rows' streams.
  for (const SpecRow& r : plan) {
    EngineSlot& slot = *slots_[r.slot];
    (void)(trunc_head ? plan_trunc_head(slot.sampler) : plan_simple(slot.sampler));
  }
  round_start_ = Clock::now();
  round_w_ = rows.size();
  round_k_ = d;
  apply_outcomes(plan, *result);
  for (auto& c : result->mixed.completed) prefill_completions_.push_back(std::move(c));
  return true;
}

void ServeLoop::unified_tick(const std::vector<SlotId>& rows) {
  const auto drows = decode_rows(rows);
  auto launched = model_.unified_span_launch(mixed_budget(rows.size()), drows);
  if (!launched) return tick_failure(launched.error(), "serve: unified_span_launch failed: ");
  // Decode steps overlap the span on a second pipe.
  std::vector<TokenId> tokens;
  std::vector<std::uint64_t> positions;
  std::vector<RowPlan> plans;
  StreamMarks first_marks;
  for (SlotId s : rows) {
    first_marks.keep(s, *slots_[s]);
    tokens.push_back(slots_[s]->req.last_token);
    positions.push_back(slots_[s]->req.kv_len);
    // A row without a device choice sits the overlap pipe out.
    RowPlan p = needs_host(*slots_[s]) ? RowPlan{RowPlan::kIdle, {}}
                                       : (topp_ ? plan_trunc_head(slots_[s]->sampler) : plan_simple(slots_[s]->sampler));
    if (p.kind == RowPlan::kNotPlannable) p = RowPlan{RowPlan::kIdle, {}};
    plans.push_back(p);
  }
  auto clear_rows = [&](const StepError& e) {
    for (SlotId s : rows) {
      if (slots_[s]) clear_slot_with(slots_, s, engine_error(e));
    }
  };
  auto commit = [&](const std::vector<TokenId>& out, const std::vector<RowPlan>& p) {
    for (std::size_t i = 0; i < rows.size() && i < out.size(); ++i) {
      if (p[i].kind >= 0 && p[i].kind < RowPlan::kIdle) commit_row(rows[i], out[i]);
    }
  };
  auto begun = model_.decode_pipe_begin_mapped(tokens, rows, positions, plans);
  if (!begun) {
    first_marks.restore(slots_);  // no row decoded on these plans
    warn_overlap_pipe_unavailable(begun.error().to_string());
  } else {
    bool failed = false;
    for (;;) {
      bool any = false;
      for (SlotId s : rows) any = any || slots_[s] != nullptr;
      const auto free = model_.kv_free_pages();
      if (!any || model_.pipe_idle() || (free && *free <= n_ + 32)) break;
      std::vector<RowPlan> next;
      bool host = false;
      StreamMarks marks;
      for (SlotId s : rows) {
        if (!slots_[s]) {
          next.push_back(RowPlan{RowPlan::kIdle, {}});
          continue;
        }
        marks.keep(s, *slots_[s]);
        next.push_back(plan_for(*slots_[s], topp_, false));
        host = host || next.back().kind == RowPlan::kHost;
      }
      if (host) {
        marks.restore(slots_);
        break;
      }
      auto step = model_.decode_pipe_next(next);
      if (!step) {
        common::log::warn(kTarget, "serve: overlap decode_pipe_next failed: " + step.error().to_string());
        clear_rows(step.error());
        failed = true;
        break;
      }
      commit(*step, plans);
      plans = std::move(next);
    }
    if (!failed) {
      auto drained = model_.decode_pipe_drain();
      if (drained) {
        commit(*drained, plans);
      } else {
        common::log::warn(kTarget, "serve: overlap decode_pipe_drain failed: " + drained.error().to_string());
        clear_rows(drained.error());
      }
    }
  }
  auto finished = model_.unified_span_finish();
  if (!finished) return tick_failure(finished.error(), "serve: unified_span_finish failed: ");
  finish_completions(finished->completed);
}

}  // namespace

void serve_loop(GpuModel& model, RequestReceiver& requests, std::uint64_t n, std::uint64_t vocab_size,
                std::shared_ptr<EngineStats> stats, std::shared_ptr<EngineControl> control,
                std::shared_ptr<ServeLoopStats> loop_stats) {
  if (vocab_size == 0) throw std::invalid_argument("serve_loop: vocab_size must not be 0");
  ServeLoop loop(model, requests, n, vocab_size, std::move(stats), std::move(control), std::move(loop_stats));
  loop.run();
}

}  // namespace quillet::engine
