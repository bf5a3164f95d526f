// Scenario tests of the serve loop on the CPU fake model.
#include "engine/serve_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/knobs.hpp"
#include "engine/serve_slot.hpp"
#include "testing/fake_model.hpp"
#include "testing/log_capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/serve_harness.hpp"

namespace quillet::engine {
namespace {

using testing::FakeModel;

constexpr std::size_t kVocab = 64;

// Next token from a hash of the last three tokens: outputs depend on the
// prompt, and two requests interleaved wrongly would give other tokens.
TokenId scripted_next(std::span<const TokenId> ctx) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = ctx.size() > 3 ? ctx.size() - 3 : 0; i < ctx.size(); ++i) {
    h ^= ctx[i];
    h *= 16777619u;
  }
  return h % kVocab;
}

Logits script(std::span<const TokenId> ctx) {
  Logits row(kVocab, 0.0f);
  const TokenId best = scripted_next(ctx);
  row[best] = 10.0f;
  row[(best + 7) % kVocab] = 6.0f;
  return row;
}

// What a request gets when it runs alone: greedy continuation of the script.
std::vector<TokenId> solo(std::vector<TokenId> ctx, std::uint64_t max_new, const std::vector<TokenId>& stops,
                          bool* hit_stop = nullptr) {
  std::vector<TokenId> out;
  if (hit_stop) *hit_stop = false;
  while (out.size() < max_new) {
    const TokenId t = scripted_next(ctx);
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) {
      if (hit_stop) *hit_stop = true;
      break;
    }
    out.push_back(t);
    ctx.push_back(t);
  }
  return out;
}

FakeModel::Options options(bool chunked) {
  FakeModel::Options o;
  o.vocab = kVocab;
  o.max_context = 1 << 16;
  o.max_batch = 8;
  o.kv_pages = 4096;
  o.chunked_prefill = chunked;
  o.script = script;
  return o;
}

struct Outcome {
  std::optional<AdmittedEvent> admitted;
  std::vector<TokenId> tokens;
  std::optional<DoneEvent> done;
  std::optional<ErrorEvent> error;
};

Outcome collect(EventReceiver& rx) {
  Outcome out;
  while (auto event = rx.recv()) {
    if (auto* a = std::get_if<AdmittedEvent>(&*event)) out.admitted = *a;
    if (auto* t = std::get_if<TokenEvent>(&*event)) out.tokens.push_back(t->token);
    if (auto* d = std::get_if<DoneEvent>(&*event)) out.done = *d;
    if (auto* e = std::get_if<ErrorEvent>(&*event)) out.error = *e;
  }
  return out;
}

EngineRequest greedy(std::vector<TokenId> prompt, std::uint64_t max_new, std::vector<TokenId> stops = {}) {
  EngineRequest r;
  r.prompt = std::move(prompt);
  r.max_new_tokens = max_new;
  r.stop_ids = std::move(stops);
  return r;
}

// The serve loop on its own thread over a fake model.
class Loop {
 public:
  // `setup` runs on the model before the loop starts (failure injection).
  Loop(FakeModel::Options o, std::uint64_t width, const std::function<void(FakeModel&)>& setup = {})
      : model_(std::move(o)) {
    const std::uint64_t w = model_.enable_batch(width).value();
    if (setup) setup(model_);
    harness_.emplace(model_, w);
  }

  void submit_with(EngineRequest r, EventSender reply) { harness_->submit_with(std::move(r), std::move(reply)); }
  EventReceiver submit(EngineRequest r) { return harness_->submit(std::move(r)); }
  void stop() { harness_->stop(); }
  void join() { harness_->join(); }

  FakeModel& model() { return model_; }
  EngineControl& control() { return harness_->control(); }
  EngineStats& stats() { return harness_->stats(); }
  RequestSender& sender() { return harness_->sender(); }

 private:
  FakeModel model_;
  std::optional<testing::ServeHarness> harness_;  // declared last: stops before the model goes
};

class ServeLoopModes : public ::testing::TestWithParam<bool> {};

TEST_P(ServeLoopModes, ConcurrentRequestsGetTheirSoloTokens) {
  Loop loop(options(GetParam()), 8);
  std::mt19937 rng(7);
  std::vector<TokenId> shared_prefix(40);
  for (auto& t : shared_prefix) t = rng() % kVocab;
  struct Case {
    std::vector<TokenId> prompt;
    std::uint64_t max_new;
    std::vector<TokenId> stops;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 30; ++i) {
    Case c;
    if (i % 2 == 0) c.prompt = shared_prefix;
    const std::size_t extra = 1 + rng() % 90;
    for (std::size_t k = 0; k < extra; ++k) c.prompt.push_back(rng() % kVocab);
    c.max_new = 1 + rng() % 48;
    if (i % 3 == 0) c.stops = {static_cast<TokenId>(rng() % kVocab)};
    cases.push_back(std::move(c));
  }
  // Four submitting threads, like concurrent handlers.
  std::vector<EventReceiver> receivers(cases.size());
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        for (std::size_t i = t; i < cases.size(); i += 4) {
          receivers[i] = loop.submit(greedy(cases[i].prompt, cases[i].max_new, cases[i].stops));
        }
      });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const Outcome got = collect(receivers[i]);
    bool hit_stop = false;
    const auto want = solo(cases[i].prompt, cases[i].max_new, cases[i].stops, &hit_stop);
    ASSERT_FALSE(got.error) << got.error->message;
    ASSERT_TRUE(got.admitted);
    EXPECT_EQ(got.admitted->prompt_tokens, cases[i].prompt.size());
    EXPECT_EQ(got.tokens, want);
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.done->token_limit, !hit_stop);
  }
  loop.stop();
  EXPECT_EQ(loop.stats().tokens_generated.load(), [&] {
    std::uint64_t n = 0;
    for (const auto& c : cases) n += solo(c.prompt, c.max_new, c.stops).size();
    return n;
  }());
}

TEST_P(ServeLoopModes, PoolExhaustionParksARowThatLaterResumesWithTheSameTokens) {
  FakeModel::Options o = options(GetParam());
  o.kv_pages = 40;
  o.prefix_cache = false;
  Loop loop(o, 4);
  std::vector<std::vector<TokenId>> prompts;
  std::vector<EventReceiver> receivers;
  for (TokenId i = 0; i < 4; ++i) {
    std::vector<TokenId> p(100);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = (i * 13 + k * 7) % kVocab;
    prompts.push_back(p);
    receivers.push_back(loop.submit(greedy(p, 300)));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const Outcome got = collect(receivers[i]);
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.tokens, solo(prompts[i], 300, {}));
  }
  loop.stop();
  EXPECT_EQ(loop.model().kv_free_pages(), 40u);
  // Some row was parked and prefilled again from its snapshot.
  const auto& calls = loop.model().calls();
  const auto prefills = std::count(calls.begin(), calls.end(), GetParam() ? "prefill_begin" : "prefill_slot");
  EXPECT_GT(prefills, 4);
}

TEST_P(ServeLoopModes, ClientGoneMidDecodeFreesTheSlotAndItsPages) {
  FakeModel::Options o = options(GetParam());
  o.prefix_cache = false;
  const std::vector<TokenId> gone_prompt = {1, 2, 3};
  std::optional<EventReceiver> gone;
  std::atomic<bool> dropped{false};
  // Drops the first client's receiver on its 20th decode step, from the
  // engine thread, so the loop sees it at a known tick.
  o.script = [&](std::span<const TokenId> ctx) {
    if (!dropped && ctx.size() == gone_prompt.size() + 20 && std::equal(gone_prompt.begin(), gone_prompt.end(), ctx.begin())) {
      gone.reset();
      dropped = true;
    }
    return script(ctx);
  };
  Loop loop(o, 4);
  {
    auto [reply, events] = make_reply_channel();
    gone = std::move(events);
    loop.submit_with(greedy(gone_prompt, 5000), std::move(reply));
  }
  EventReceiver stays = loop.submit(greedy({9, 8, 7, 6}, 60));
  const Outcome got = collect(stays);
  EXPECT_EQ(got.tokens, solo({9, 8, 7, 6}, 60, {}));
  loop.stop();
  EXPECT_TRUE(dropped);
  // The gone request stopped right after its client left.
  EXPECT_LT(loop.stats().tokens_generated.load(), 60u + 30u);
  EXPECT_EQ(loop.model().kv_free_pages(), 4096u);
}

TEST_P(ServeLoopModes, DecodePipeKeepsEveryRowsTokens) {
  FakeModel::Options o = options(GetParam());
  o.decode_pipe = true;
  Loop loop(o, 8);
  std::vector<std::vector<TokenId>> prompts;
  std::vector<std::uint64_t> limits;
  std::vector<EventReceiver> rxs;
  for (TokenId i = 0; i < 4; ++i) {
    prompts.push_back({i, 2 * i, 3});
    limits.push_back(60 + 10 * i);
    rxs.push_back(loop.submit(greedy(prompts.back(), limits.back(), {static_cast<TokenId>(50 + i)})));
  }
  // Wait for a few tokens, so that the later requests arrive while the
  // pipe runs and stop it.
  for (int k = 0; k < 10; ++k) (void)rxs[0].recv();
  for (TokenId i = 4; i < 8; ++i) {
    prompts.push_back({i, 1});
    limits.push_back(40);
    rxs.push_back(loop.submit(greedy(prompts.back(), limits.back())));
  }
  for (std::size_t i = 0; i < rxs.size(); ++i) {
    const Outcome got = collect(rxs[i]);
    const std::vector<TokenId> stops = i < 4 ? std::vector<TokenId>{static_cast<TokenId>(50 + i)} : std::vector<TokenId>{};
    auto want = solo(prompts[i], limits[i], stops);
    if (i == 0) want.erase(want.begin(), want.begin() + 9);  // the first events were read above
    EXPECT_EQ(got.tokens, want) << "request " << i;
    EXPECT_TRUE(got.done);
  }
  loop.stop();
  const auto& calls = loop.model().calls();
  EXPECT_GT(std::count(calls.begin(), calls.end(), "decode_pipe_next"), 0);
}

TEST(ServeLoop, ClientGoneDuringADecodePipeRunIsFreed) {
  FakeModel::Options o = options(true);
  o.decode_pipe = true;
  o.prefix_cache = false;
  std::optional<EventReceiver> gone;
  // The pipe is running by then (4 sampled ticks after the admission).
  o.script = [&](std::span<const TokenId> ctx) {
    if (ctx.size() == 2 + 40 && ctx[0] == 11) gone.reset();
    return script(ctx);
  };
  Loop loop(o, 2);
  {
    auto [reply, events] = make_reply_channel();
    gone = std::move(events);
    loop.submit_with(greedy({11, 12}, 3000), std::move(reply));
  }
  EventReceiver stays = loop.submit(greedy({13, 14}, 200));
  EXPECT_EQ(collect(stays).tokens, solo({13, 14}, 200, {}));
  loop.stop();
  EXPECT_LT(loop.stats().tokens_generated.load(), 200u + 60u);
  EXPECT_EQ(loop.model().kv_free_pages(), 4096u);
  const auto& calls = loop.model().calls();
  EXPECT_GT(std::count(calls.begin(), calls.end(), "decode_pipe_next"), 0);
}

INSTANTIATE_TEST_SUITE_P(Prefill, ServeLoopModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Chunked" : "WholePrompt"; });

TEST(ServeLoop, ClientGoneMidPrefillAbortsTheQueuedPrefill) {
  testing::LogCapture logs;
  FakeModel::Options o = options(true);
  o.prefix_cache = false;
  // A 30000-token prompt takes four mixed ticks. The decoding neighbour's
  // steps send it (first step) and drop its client two ticks later, while
  // its chunks are still queued.
  const std::vector<TokenId> neighbour = {5, 6, 7};
  std::vector<TokenId> long_prompt(30000);
  for (std::size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = i % kVocab;
  auto [reply, events] = make_reply_channel();
  std::optional<EventReceiver> gone = std::move(events);
  std::optional<EventSender> gone_reply = std::move(reply);
  Loop* self = nullptr;
  o.script = [&](std::span<const TokenId> ctx) {
    if (std::equal(neighbour.begin(), neighbour.end(), ctx.begin())) {
      if (ctx.size() == neighbour.size() + 1 && gone_reply) {
        self->submit_with(greedy(long_prompt, 10), std::move(*gone_reply));
        gone_reply.reset();
      }
      if (ctx.size() == neighbour.size() + 3) gone.reset();
    }
    return script(ctx);
  };
  Loop loop(o, 4);
  self = &loop;
  EventReceiver stays = loop.submit(greedy(neighbour, 40));
  const Outcome got = collect(stays);
  EXPECT_EQ(got.tokens, solo(neighbour, 40, {}));
  loop.stop();
  EXPECT_TRUE(logs.contains("serve: client gone mid-prefill - aborted slot 1"));
  EXPECT_EQ(loop.model().kv_free_pages(), 4096u);
  EXPECT_EQ(loop.stats().prompt_tokens.load(), neighbour.size());
}

// A fake whose speculative mixed tick is its mixed sampled tick: each row
// takes the model's own token, and prompts whose last chunk ran complete.
// With `launch` the round is launched and finished in two calls.
class SpecMixedModel : public FakeModel {
 public:
  SpecMixedModel(Options o, bool launch) : FakeModel(std::move(o)), launch_(launch) {}

  StepResult<std::optional<SpecRoundResult>> forward_mixed_spec_plans(std::span<const DecodeRow> rows,
                                                                     std::uint64_t budget,
                                                                     std::span<const SpecPlan> plans,
                                                                     std::span<const PrefillChunk>) override {
    return round(rows, budget, plans);
  }
  StepResult<bool> forward_mixed_spec_launch(std::span<const DecodeRow> rows, std::uint64_t budget,
                                             std::span<const SpecPlan> plans,
                                             std::span<const PrefillChunk>) override {
    if (!launch_) return false;
    auto result = round(rows, budget, plans);
    if (!result) return std::unexpected(result.error());
    in_flight_ = std::move(**result);
    return true;
  }
  StepResult<SpecRoundResult> forward_mixed_spec_finish() override {
    SpecRoundResult out = std::move(*in_flight_);
    in_flight_.reset();
    return out;
  }

 private:
  StepResult<std::optional<SpecRoundResult>> round(std::span<const DecodeRow> rows, std::uint64_t budget,
                                                   std::span<const SpecPlan> plans) {
    std::vector<RowPlan> row_plans;
    for (const SpecPlan& p : plans) row_plans.push_back(p.plan);
    auto tick = forward_mixed_sampled(rows, budget, row_plans);
    if (!tick) return std::unexpected(tick.error());
    SpecRoundResult result;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      result.rows.push_back({rows[i].slot, plans[i].draft.size(), 0, {tick->decode_tokens[i]}});
    }
    result.mixed.completed = std::move(tick->completed);
    return result;
  }

  bool launch_;
  std::optional<SpecRoundResult> in_flight_;
};

// A decoding row (slot 0) while a short prompt (slot 1) and a 30000-token
// prompt (slot 2) begin together: the short one completes in the first
// speculative mixed tick, the long one three ticks later. `on_complete`
// runs on the engine thread when either prompt completes.
struct SpecMixedScenario {
  std::vector<TokenId> decoding = {3, 1, 4};
  std::vector<TokenId> short_prompt = {7, 7, 7};
  std::vector<TokenId> long_prompt = std::vector<TokenId>(30000);
  std::function<void(SpecMixedModel&, bool long_one)> on_complete;
  std::shared_ptr<EngineStats> stats = std::make_shared<EngineStats>();

  void run(bool launch, const std::function<void(RequestSender&, std::vector<Outcome>&)>& after) {
    for (std::size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = (i * 3) % kVocab;
    FakeModel::Options o = options(true);
    o.prefix_cache = false;
    auto [tx, rx] = make_request_channel();
    std::vector<EventReceiver> replies;
    std::vector<EngineRequest> later;
    for (const auto& prompt : {short_prompt, long_prompt}) {
      auto [reply, events] = make_reply_channel();
      later.push_back(greedy(prompt, 5));
      later.back().reply = std::move(reply);
      replies.push_back(std::move(events));
    }
    SpecMixedModel* model_ptr = nullptr;
    o.script = [&](std::span<const TokenId> ctx) {
      // The decoding row's first step sends both prompts.
      if (ctx.size() == decoding.size() + 1 && std::equal(decoding.begin(), decoding.end(), ctx.begin())) {
        for (auto& r : later) EXPECT_TRUE(submit_request(tx, std::move(r)).has_value());
        later.clear();
      }
      if (on_complete && std::ranges::equal(ctx, short_prompt)) on_complete(*model_ptr, false);
      if (on_complete && std::ranges::equal(ctx, long_prompt)) on_complete(*model_ptr, true);
      return script(ctx);
    };
    SpecMixedModel model(o, launch);
    model_ptr = &model;
    const std::uint64_t width = model.enable_batch(4).value();
    std::jthread engine([&, rx = std::move(rx)]() mutable {
      serve_loop(model, rx, width, model.vocab_size(), stats, std::make_shared<EngineControl>());
    });
    auto [reply, events] = make_reply_channel();
    EngineRequest first = greedy(decoding, 60);
    first.reply = std::move(reply);
    EXPECT_TRUE(submit_request(tx, std::move(first)).has_value());
    std::vector<Outcome> outcomes{collect(events)};
    for (auto& r : replies) outcomes.push_back(collect(r));
    after(tx, outcomes);
    tx = RequestSender{};
  }
};

TEST(ServeLoop, LaunchedSpeculativeMixedTickFinishesCompletedPromptsFirst) {
  // While the launched round runs, the short prompt's completion is
  // finished: it is admitted before the long prompt completes.
  SpecMixedScenario scenario;
  std::optional<std::uint64_t> prompt_tokens_then;
  scenario.on_complete = [&](SpecMixedModel&, bool long_one) {
    if (long_one) prompt_tokens_then = scenario.stats->prompt_tokens.load();
  };
  scenario.run(true, [&](RequestSender&, std::vector<Outcome>& got) {
    EXPECT_EQ(got[0].tokens, solo(scenario.decoding, 60, {}));
    EXPECT_EQ(got[1].tokens, solo(scenario.short_prompt, 5, {}));
    EXPECT_EQ(got[2].tokens, solo(scenario.long_prompt, 5, {}));
  });
  EXPECT_EQ(prompt_tokens_then, scenario.decoding.size() + scenario.short_prompt.size());
}

TEST(ServeLoop, FailedMixedTickDropsCompletionsItLeftQueued) {
  // The short prompt's completion waits for the long one when the tick
  // that follows fails: the completion must not outlive its request.
  testing::LogCapture logs;
  SpecMixedScenario scenario;
  scenario.on_complete = [&](SpecMixedModel& model, bool long_one) {
    if (!long_one) model.fail_next("forward_mixed_sampled", StepError::message("device fault"));
  };
  scenario.run(false, [&](RequestSender& tx, std::vector<Outcome>& got) {
    for (const Outcome& o : got) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->message, "generation failed: device fault");
    }
    auto [reply, events] = make_reply_channel();
    EngineRequest next = greedy({9, 9}, 5);
    next.reply = std::move(reply);
    ASSERT_TRUE(submit_request(tx, std::move(next)).has_value());
    const Outcome after = collect(events);
    EXPECT_EQ(after.tokens, solo({9, 9}, 5, {}));
    ASSERT_TRUE(after.admitted);
    EXPECT_EQ(after.admitted->prompt_tokens, 2u);
  });
  EXPECT_TRUE(logs.contains("serve: forward_mixed_spec_plans failed (1 decode rows): generation failed: device fault"));
  EXPECT_FALSE(logs.contains("already cleared"));
}

TEST(ServeLoop, AdmissionRefusals) {
  FakeModel::Options o = options(true);
  o.max_context = 64;
  Loop loop(o, 2);
  struct Case {
    std::size_t prompt_len;
    std::string message;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {0, "empty prompt", std::nullopt},
      {64, "the prompt fills the model's entire context window; there is no room to generate", std::nullopt},
      {65,
       "the prompt is 65 tokens but the model's context window is 64; reduce the input (or restart with a larger "
       "--max-ctx)",
       "context_length_exceeded"},
  };
  for (const Case& c : cases) {
    EventReceiver rx = loop.submit(greedy(std::vector<TokenId>(c.prompt_len, 3), 10));
    const Outcome got = collect(rx);
    ASSERT_TRUE(got.error) << c.prompt_len;
    EXPECT_EQ(got.error->message, c.message);
    EXPECT_EQ(got.error->code, c.code);
    EXPECT_EQ(got.error->error_class, ErrorClass::RequestDoesNotFit);
    EXPECT_FALSE(got.admitted);
  }
  // One token of room: the limit is lowered to it.
  EventReceiver rx = loop.submit(greedy(std::vector<TokenId>(63, 3), 10));
  const Outcome got = collect(rx);
  EXPECT_EQ(got.tokens.size(), 1u);
  ASSERT_TRUE(got.done);
  EXPECT_TRUE(got.done->token_limit);
}

TEST(ServeLoop, SpeculativeRoundsAcceptWhatTheDrafterGotRight) {
  struct Case {
    std::uint64_t right;  // guesses the drafter gets right before it errs
    std::uint64_t max_new;
    std::uint32_t drafted;
    std::uint32_t accepted;
  };
  // The first token comes from the prefill; then each round drafts
  // min(7, draft_cap) tokens: the cap starts at 2, doubles (up to 7) after a
  // fully accepted round and drops to accepted + 1 after a miss.
  const Case cases[] = {
      {3, 20, 2 + 4 * 4, 2 + 3 * 4},  // 2 of 2, then 3 of 4 per round
      {0, 10, 2 + 8, 0},               // the cap falls to 1; every round misses
      {100, 20, 2 + 4 + 7 + 7, 2 + 4 + 7 + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("right " + std::to_string(c.right));
    FakeModel::Options o = options(true);
    o.drafter = [right = c.right](std::span<const TokenId> ctx, std::uint64_t d) {
      std::vector<TokenId> context(ctx.begin(), ctx.end());
      std::vector<TokenId> guesses;
      for (std::uint64_t i = 0; i < d; ++i) {
        const TokenId truth = scripted_next(context);
        guesses.push_back(i < right ? truth : (truth + 1) % kVocab);
        context.push_back(truth);
      }
      return guesses;
    };
    Loop loop(o, 2);
    EventReceiver rx = loop.submit(greedy({4, 9, 2}, c.max_new));
    const Outcome got = collect(rx);
    EXPECT_EQ(got.tokens, solo({4, 9, 2}, c.max_new, {}));
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.done->stats.spec_drafted, c.drafted);
    EXPECT_EQ(got.done->stats.spec_accepted, c.accepted);
  }
}

TEST(ServeLoop, NgramGuessesStandInWhenTheModelGivesNone) {
  // The default script counts up modulo the vocabulary; a prompt holding one
  // whole cycle lets the n-gram history guess the continuation.
  FakeModel::Options o;
  o.vocab = 32;
  o.drafter = [](std::span<const TokenId>, std::uint64_t) { return std::vector<TokenId>{}; };
  Loop loop(o, 2);
  std::vector<TokenId> prompt(40);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = i % 32;
  EventReceiver rx = loop.submit(greedy(prompt, 30));
  const Outcome got = collect(rx);
  std::vector<TokenId> want(30);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = (40 + i) % 32;
  EXPECT_EQ(got.tokens, want);
  ASSERT_TRUE(got.done);
  EXPECT_GT(got.done->stats.spec_accepted, 0u);
  EXPECT_EQ(got.done->stats.spec_accepted, got.done->stats.spec_drafted);
}

// Allows nothing: the host sampler finds no legal token.
class Deadlock : public TokenConstraint {
 public:
  bool stop_allowed() const override { return false; }
  bool allows(std::uint32_t) const override { return false; }
  void accept(std::uint32_t) override {}
};

TEST(ServeLoop, HostRowsCarryLogprobsAndConstraintFailures) {
  Loop loop(options(true), 4);
  EngineRequest with_logprobs = greedy({1, 2, 3}, 12);
  with_logprobs.logprobs = 1;
  with_logprobs.top_logprobs = 2;
  EngineRequest dead = greedy({4, 5, 6}, 12);
  dead.constraint = std::make_unique<Deadlock>();
  EventReceiver a = loop.submit(std::move(with_logprobs));
  EventReceiver b = loop.submit(std::move(dead));
  EventReceiver c = loop.submit(greedy({7, 8, 9}, 12));
  std::vector<TokenId> tokens;
  std::size_t with_report = 0;
  while (auto e = a.recv()) {
    if (auto* t = std::get_if<TokenEvent>(&*e)) {
      tokens.push_back(t->token);
      if (t->logprobs && t->logprobs->top.size() == 2) ++with_report;
    }
  }
  EXPECT_EQ(tokens, solo({1, 2, 3}, 12, {}));
  EXPECT_EQ(with_report, 12u);
  const Outcome failed = collect(b);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message, "constraint deadlock: no legal next token");
  EXPECT_EQ(collect(c).tokens, solo({7, 8, 9}, 12, {}));
  loop.stop();
  // The host rows came back alone from the sampled step; no step read
  // every row's logits.
  const auto& calls = loop.model().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "decode_batch"), 0);
  EXPECT_GT(loop.model().host_rows_returned(), 0u);
}

TEST(ServeLoop, DeclinedRoundPausesSpeculationUntilTheNextAdmission) {
  // Without a drafter the fake declines every round.
  Loop loop(options(true), 2);
  const std::vector<TokenId> first_prompt = {1, 2, 3};
  EventReceiver first = loop.submit(greedy(first_prompt, 100));
  EXPECT_EQ(collect(first).tokens.size(), 100u);
  EventReceiver second = loop.submit(greedy({4, 5, 6}, 100));
  EXPECT_EQ(collect(second).tokens.size(), 100u);
  loop.stop();
  const auto& calls = loop.model().calls();
  // One declined round per admission; 99 decode ticks each stay under 257.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "spec_round"), 2);
}

TEST(ServeLoop, ShutdownWhileIdleLeavesWithinTheIdleWait) {
  testing::LogCapture logs;
  Loop loop(options(true), 2);
  EventReceiver rx = loop.submit(greedy({1, 2, 3}, 3));
  EXPECT_EQ(collect(rx).tokens.size(), 3u);
  // Let the loop settle into its idle wait (the flag may also be seen at a
  // tick top, which is the busy form of the same exit).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  loop.control().shutdown_requested = true;
  loop.join();
  EXPECT_TRUE(logs.contains("engine: shutdown requested \u2014 leaving the scheduler (idle)") ||
              logs.contains("engine: shutdown requested \u2014 leaving the scheduler (0 live)"));
}

TEST(ServeLoop, ShutdownWithBusySlotsClosesTheirChannelsWithoutDone) {
  testing::LogCapture logs;
  FakeModel::Options o = options(true);
  std::shared_ptr<EngineControl> control;
  // Shutdown only once every request is in a slot and has had tokens: a
  // step count alone lets the loop leave before a late submission is
  // admitted, and that request's reply would stay open in the test's
  // request channel.
  std::mutex mu;
  int steps = 0;
  std::set<TokenId> generating;
  Loop* self = nullptr;
  o.script = [&](std::span<const TokenId> ctx) {
    std::lock_guard lock(mu);
    if (ctx.size() >= 5) generating.insert(ctx[0]);
    if (++steps >= 60 && generating.size() == 3 && self) self->control().shutdown_requested = true;
    return script(ctx);
  };
  Loop loop(o, 4);
  self = &loop;
  std::vector<EventReceiver> rxs;
  for (TokenId i = 0; i < 3; ++i) rxs.push_back(loop.submit(greedy({i, 1, 2}, 100000)));
  for (auto& rx : rxs) {
    const Outcome got = collect(rx);
    EXPECT_FALSE(got.done);
    EXPECT_FALSE(got.error);
    EXPECT_FALSE(got.tokens.empty());
  }
  loop.join();
  EXPECT_TRUE(logs.contains("engine: shutdown requested \u2014 leaving the scheduler (3 live)"));
}

TEST(ServeLoop, RequestsInFlightFinishAfterTheLastSenderGoes) {
  Loop loop(options(false), 4);
  EventReceiver a = loop.submit(greedy({1, 2}, 30));
  EventReceiver b = loop.submit(greedy({3, 4}, 20));
  loop.stop();
  EXPECT_EQ(collect(a).tokens, solo({1, 2}, 30, {}));
  EXPECT_EQ(collect(b).tokens, solo({3, 4}, 20, {}));
}

TEST(ServeLoop, ImageRequestOnALaneWithoutImagesIsServedSerially) {
  Loop loop(options(true), 2);
  EventReceiver text = loop.submit(greedy({1, 2, 3}, 5));
  EngineRequest image = greedy({1, 2, 3}, 5);
  image.images.emplace();
  EventReceiver rx = loop.submit(std::move(image));
  const Outcome got = collect(rx);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "this model does not support image input");
  EXPECT_EQ(collect(text).tokens, solo({1, 2, 3}, 5, {}));
}

// A seeded request at temperature 4: that spreads the script's choice, so a
// draw taken out of turn changes the tokens.
EngineRequest hot_seeded(TokenId i, std::uint64_t max_new, std::uint64_t seed) {
  EngineRequest r = greedy({i, static_cast<TokenId>(i + 3), 9}, max_new);
  r.sampling.temperature = 4.0f;
  r.sampling.seed = seed + i;
  return r;
}

// The tokens of hot_seeded(0 .. n - 1) each alone on a fresh loop.
std::vector<std::vector<TokenId>> alone_hot(const FakeModel::Options& o, TokenId n, std::uint64_t max_new,
                                            std::uint64_t seed) {
  std::vector<std::vector<TokenId>> alone;
  for (TokenId i = 0; i < n; ++i) {
    Loop loop(o, 8);
    EventReceiver rx = loop.submit(hot_seeded(i, max_new, seed));
    alone.push_back(collect(rx).tokens);
    EXPECT_EQ(alone.back().size(), max_new);
  }
  return alone;
}

TEST(ServeLoop, SeededRowsGetTheirSoloTokensWhateverStopsThePipe) {
  // Each arrival lands while the rows before it run in the pipe, ending that
  // pipe run with its next plans unused.
  auto seeded = [](TokenId i) { return hot_seeded(i, 30, 500); };
  FakeModel::Options o = options(false);
  o.decode_pipe = true;
  const auto alone = alone_hot(o, 6, 30, 500);
  std::mutex mu;
  std::vector<EventReceiver> rxs;
  rxs.reserve(6);  // receivers stay put while the test reads them
  Loop* self = nullptr;
  o.script = [&](std::span<const TokenId> ctx) {
    // Request i at 12 tokens of context brings request i + 1.
    std::lock_guard lock(mu);
    if (ctx.size() == 12 && ctx[1] == ctx[0] + 3 && ctx[0] + 1 == rxs.size() && rxs.size() < 6 && self) {
      rxs.push_back(self->submit(seeded(static_cast<TokenId>(rxs.size()))));
    }
    return script(ctx);
  };
  Loop loop(o, 8);
  {
    std::lock_guard lock(mu);
    self = &loop;
    rxs.push_back(loop.submit(seeded(0)));
  }
  for (TokenId i = 0; i < 6; ++i) {
    while (true) {
      std::lock_guard lock(mu);
      if (rxs.size() > i) break;
    }
    EventReceiver* rx = nullptr;
    {
      std::lock_guard lock(mu);
      rx = &rxs[i];
    }
    EXPECT_EQ(collect(*rx).tokens, alone[i]) << i;
  }
}

TEST(ServeLoop, SeededRowsKeepTheirSoloTokensThroughAFullPool) {
  // A full pool fails the step after every row's plan was drawn; the rows
  // that run on must not have lost a draw to the step that never ran. With
  // chunked prefill the failing step is a mixed tick: a third request
  // arrives as the pool fills.
  auto seeded = [](TokenId i) { return hot_seeded(i, 24, 700); };
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "mixed tick" : "sampled tick");
    const FakeModel::Options base = options(chunked);
    const auto alone = alone_hot(base, 2, 24, 700);
    FakeModel::Options o = base;
    std::atomic<Loop*> self{nullptr};
    std::atomic<bool> injected{false};
    std::optional<EventReceiver> third;
    o.script = [&](std::span<const TokenId> ctx) {
      // Once both rows decode (request 1 at 10 tokens of context).
      if (ctx.size() == 10 && ctx[0] == 1 && !injected.exchange(true)) {
        Loop& loop = *self.load();
        if (chunked) third = loop.submit(greedy({20, 21, 22}, 4));
        loop.model().fail_next(chunked ? "forward_mixed_sampled" : "decode_batch_sampled", StepError::pool_exhausted());
      }
      return script(ctx);
    };
    Loop loop(o, 8);
    self.store(&loop);
    EventReceiver first = loop.submit(seeded(0));
    EventReceiver second = loop.submit(seeded(1));
    const Outcome a = collect(first), b = collect(second);
    ASSERT_TRUE(injected.load());
    EXPECT_EQ(a.tokens, alone[0]);
    EXPECT_EQ(b.tokens, alone[1]);
    if (third) EXPECT_EQ(collect(*third).tokens, solo({20, 21, 22}, 4, {}));
    loop.stop();
  }
}

TEST(ServeLoop, HostSamplingRowsMatchTheirSoloTokens) {
  // Without device sampling every row goes through the host tick, over
  // worker threads once four or more slots are occupied.
  FakeModel::Options o = options(true);
  o.device_sampling = false;
  Loop loop(o, 8);
  std::vector<EventReceiver> rxs;
  for (TokenId i = 0; i < 8; ++i) rxs.push_back(loop.submit(greedy({i, i, 5}, 25 + i)));
  for (TokenId i = 0; i < 8; ++i) EXPECT_EQ(collect(rxs[i]).tokens, solo({i, i, 5}, 25 + i, {}));
}

TEST_P(ServeLoopModes, FailedDecodeStepEndsEveryRequestWithItsError) {
  FakeModel::Options o = options(GetParam());
  Loop* self = nullptr;
  // Once both rows decode, the next sampled step fails.
  o.script = [&](std::span<const TokenId> ctx) {
    if (ctx.size() == 2 + 4 && ctx[0] == 60 && self) {
      self->model().fail_next("decode_batch_sampled", StepError::message("device fault"));
    }
    return script(ctx);
  };
  Loop loop(o, 4);
  self = &loop;
  EventReceiver a = loop.submit(greedy({60, 61}, 50));
  EventReceiver b = loop.submit(greedy({62, 63}, 50));
  for (EventReceiver* rx : {&a, &b}) {
    const Outcome got = collect(*rx);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "generation failed: device fault");
    EXPECT_EQ(got.error->error_class, ErrorClass::Other);
    EXPECT_FALSE(got.done);
  }
  // The loop goes on serving.
  EventReceiver c = loop.submit(greedy({1, 2}, 5));
  EXPECT_EQ(collect(c).tokens, solo({1, 2}, 5, {}));
}

TEST(ServeLoop, PrefillBeginFailureClearsOnlyItsSlot) {
  testing::LogCapture logs;
  Loop loop(options(true), 4,
            [](FakeModel& m) { m.fail_next("prefill_begin", StepError::out_of_memory()); });
  EventReceiver a = loop.submit(greedy({1, 2, 3}, 5));
  EventReceiver b = loop.submit(greedy({4, 5, 6}, 5));
  const Outcome first = collect(a);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, "insufficient_memory");
  EXPECT_EQ(collect(b).tokens, solo({4, 5, 6}, 5, {}));
  EXPECT_TRUE(logs.contains(
      "serve: prefill_begin failed on slot 0: GPU out of memory (CUDA_ERROR_OUT_OF_MEMORY)"));
}

TEST(ServeLoop, UnifiedSpansOverlapDecodeWithALongPrefill) {
  testing::ScopedEnv env("QUILLET_UNIFIED", "");
  FakeModel::Options o = options(true);
  o.unified = true;
  std::vector<TokenId> long_prompt(30000);
  for (std::size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = (i * 5) % kVocab;
  // The prompt that takes four spans is sent from the engine thread once
  // the first request decodes, so the two always overlap.
  std::optional<EngineRequest> queued = greedy(long_prompt, 20);
  auto [reply, prefilling] = make_reply_channel();
  queued->reply = std::move(reply);
  Loop* self = nullptr;
  o.script = [&](std::span<const TokenId> ctx) {
    if (queued && self && ctx.size() == 3 + 2 && ctx[0] == 3) {
      EXPECT_TRUE(submit_request(self->sender(), std::move(*queued)).has_value());
      queued.reset();
    }
    return script(ctx);
  };
  Loop loop(o, 4);
  self = &loop;
  EventReceiver decoding = loop.submit(greedy({3, 1, 4}, 80));
  EXPECT_EQ(collect(decoding).tokens, solo({3, 1, 4}, 80, {}));
  EXPECT_EQ(collect(prefilling).tokens, solo(long_prompt, 20, {}));
  loop.stop();
  const auto& calls = loop.model().calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), "unified_span_launch"), 2);
  EXPECT_GE(std::count(calls.begin(), calls.end(), "decode_pipe_begin_mapped"), 2);
  // Only the first prompt, with no row decoding yet, took a mixed tick.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "forward_mixed_sampled"), 1);
}

TEST(ServeLoop, IntakeStopsBelowThirtyThreePagesOfHeadroom) {
  // Two one-page prompts already queued when the loop starts: the second
  // joins the first tick only when 33 pages are left after the first.
  for (const auto& [pages, same_tick] : {std::pair<std::uint32_t, bool>{34, true}, {33, false}}) {
    SCOPED_TRACE(pages);
    FakeModel::Options o = options(true);
    o.kv_pages = pages;
    o.prefix_cache = false;
    FakeModel model(o);
    const std::uint64_t width = model.enable_batch(4).value();
    auto [tx, rx] = make_request_channel();
    std::vector<EventReceiver> replies;
    for (TokenId i = 0; i < 2; ++i) {
      auto [reply, events] = make_reply_channel();
      EngineRequest r = greedy(std::vector<TokenId>(16, i), 3);
      r.reply = std::move(reply);
      ASSERT_TRUE(submit_request(tx, std::move(r)).has_value());
      replies.push_back(std::move(events));
    }
    tx = RequestSender{};
    serve_loop(model, rx, width, model.vocab_size(), std::make_shared<EngineStats>(),
               std::make_shared<EngineControl>());
    for (auto& r : replies) EXPECT_EQ(collect(r).tokens.size(), 3u);
    const auto& calls = model.calls();
    const auto first_mixed = std::find(calls.begin(), calls.end(), "forward_mixed_sampled");
    EXPECT_EQ(std::count(calls.begin(), first_mixed, "prefill_begin"), same_tick ? 2 : 1);
  }
}

TEST(ServeLoop, PromptLargerThanThePoolFailsAsOverloaded) {
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "whole prompt");
    testing::LogCapture logs;
    FakeModel::Options o = options(chunked);
    o.kv_pages = 40;
    o.prefix_cache = false;
    Loop loop(o, 2);
    EventReceiver rx = loop.submit(greedy(std::vector<TokenId>(700, 9), 5));
    const Outcome got = collect(rx);
    ASSERT_TRUE(got.error);
    if (chunked) {
      // Every occupied slot was chunking: nothing to park.
      EXPECT_EQ(got.error->message, "the KV cache pool is exhausted under the current load; retry shortly");
      EXPECT_EQ(got.error->code, "overloaded");
      EXPECT_EQ(got.error->error_class, ErrorClass::OutOfMemory);
      EXPECT_TRUE(logs.contains("serve: mixed pool-exhausted with no decode victim; failing 1 chunking slot(s)"));
    } else {
      EXPECT_EQ(got.error->message, "KV pool exhausted");
    }
    // The loop carries on and the pages come back.
    EventReceiver next = loop.submit(greedy({1, 2, 3}, 4));
    EXPECT_EQ(collect(next).tokens, solo({1, 2, 3}, 4, {}));
    loop.stop();
    EXPECT_EQ(loop.model().kv_free_pages(), 40u);
  }
}

TEST(ServeLoop, AdmissionWindowHoldsABurstOfPrompts) {
  // Three prompts queued before the loop starts. With the window set the
  // loop waits (at least one more tick) for the count of waiting prompts
  // to settle before any prefill starts; without it the first tick starts.
  struct Case {
    bool chunked;
    std::optional<std::string_view> window;
    bool held;
  };
  for (const Case& c : {Case{true, std::nullopt, false}, Case{true, "30", true}, Case{false, std::nullopt, false},
                        Case{false, "30", true}}) {
    SCOPED_TRACE(std::string(c.chunked ? "chunked" : "whole") + (c.window ? " window" : ""));
    testing::ScopedEnv env("QUILLET_ADM_WINDOW_MS", c.window);
    reset_env_u64_cache_for_tests();
    FakeModel model(options(c.chunked));
    const std::uint64_t width = model.enable_batch(4).value();
    auto [tx, rx] = make_request_channel();
    std::vector<EventReceiver> replies;
    for (TokenId i = 0; i < 3; ++i) {
      auto [reply, events] = make_reply_channel();
      EngineRequest r = greedy({i, 1, 2}, 4);
      r.reply = std::move(reply);
      ASSERT_TRUE(submit_request(tx, std::move(r)).has_value());
      replies.push_back(std::move(events));
    }
    tx = RequestSender{};
    serve_loop(model, rx, width, model.vocab_size(), std::make_shared<EngineStats>(),
               std::make_shared<EngineControl>());
    for (TokenId i = 0; i < 3; ++i) EXPECT_EQ(collect(replies[i]).tokens, solo({i, 1, 2}, 4, {}));
    const auto& calls = model.calls();
    const auto first = std::find(calls.begin(), calls.end(), c.chunked ? "prefill_begin" : "prefill_slot");
    const auto ticks_before = std::count(calls.begin(), first, "release_idle_slots");
    if (c.held) {
      EXPECT_GE(ticks_before, 2);
    } else {
      EXPECT_EQ(ticks_before, 1);
    }
    // All three start together.
    EXPECT_EQ(std::count(first, first + 3, c.chunked ? "prefill_begin" : "prefill_slot"), 3);
  }
  reset_env_u64_cache_for_tests();
}

TEST(ServeLoop, SlowTicksWarnOncePerSecond) {
  struct Case {
    const char* setting;
    std::size_t warnings;
  };
  for (const Case& c : {Case{"10", 1}, Case{"0", 0}}) {
    SCOPED_TRACE(c.setting);
    testing::ScopedEnv env("QUILLET_TICK_STALL_WARN_MS", c.setting);
    reset_env_u64_cache_for_tests();
    testing::LogCapture logs;
    FakeModel::Options o = options(true);
    // Two slow decode steps in a row: the second comes within a second of
    // the first warning.
    o.script = [](std::span<const TokenId> ctx) {
      if (ctx.size() == 3 + 5 || ctx.size() == 3 + 6) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return script(ctx);
    };
    Loop loop(o, 2);
    EventReceiver rx = loop.submit(greedy({1, 2, 3}, 12));
    EXPECT_EQ(collect(rx).tokens.size(), 12u);
    loop.stop();
    EXPECT_EQ(logs.matching("tick-stall: ").size(), c.warnings);
    EXPECT_EQ(logs.matching("tick-stall phases: admit ").size(), c.warnings);
    EXPECT_EQ(logs.matching("tick-stall phases: decode ").size(), c.warnings);
    if (c.warnings) {
      EXPECT_NE(logs.matching("tick-stall: ")[0].message.find("ms wall (live 1, chunking 0, preempted 0)"),
                std::string::npos);
    }
  }
  reset_env_u64_cache_for_tests();
}

TEST(NgramHistory, DraftsWhatFollowedTheLongestEarlierSuffix) {
  NgramHistory h;
  for (std::uint32_t t : {1, 2, 3, 4, 5, 9, 1, 2, 3}) h.push(t);
  EXPECT_EQ(h.draft(3), (std::vector<std::uint32_t>{4, 5, 9}));
  EXPECT_EQ(h.draft(1), (std::vector<std::uint32_t>{4}));
  NgramHistory fresh;
  for (std::uint32_t t : {1, 2, 3, 4}) fresh.push(t);
  EXPECT_TRUE(fresh.draft(4).empty());
}

}  // namespace
}  // namespace quillet::engine
