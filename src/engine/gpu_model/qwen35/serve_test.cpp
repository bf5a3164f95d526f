// The batch lane under the engine's serve loop on a real (tiny) model: many
// requests together give the tokens each gets alone, and cancelled requests
// leave no page or checkpoint behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "engine/gpu_model/qwen35/pipe.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "engine/serve_loop.hpp"
#include "testing/scoped_env.hpp"
#include "testing/serve_harness.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

struct Served {
  std::vector<TokenId> tokens;
  std::optional<ErrorEvent> error;
  bool done = false;
};

Served collect(EventReceiver& rx) {
  Served out;
  while (auto e = rx.recv()) {
    if (auto* t = std::get_if<TokenEvent>(&*e)) out.tokens.push_back(t->token);
    if (std::get_if<DoneEvent>(&*e)) out.done = true;
    if (auto* err = std::get_if<ErrorEvent>(&*e)) out.error = *err;
  }
  return out;
}

// The serve loop on its own thread over the model with its batch lane.
class RealLoop : public testing::ServeHarness {
 public:
  RealLoop(Qwen35Model& model, std::uint64_t width) : ServeHarness(model, enabled(model, width)) {}

 private:
  static std::uint64_t enabled(Qwen35Model& model, std::uint64_t width) {
    auto w = model.enable_batch(width);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    return w.value_or(1);
  }
};

EngineRequest request(std::vector<TokenId> prompt, std::uint64_t max_new, std::optional<std::uint64_t> seed) {
  EngineRequest r;
  r.prompt = std::move(prompt);
  r.max_new_tokens = max_new;
  if (seed) {
    r.sampling.temperature = 0.8f;
    r.sampling.seed = *seed;
  }
  return r;
}

// Every page is free or held once by a live prefix-cache node, every
// checkpoint is free or attached to one, no prompt is queued, no slot holds
// pages.
void expect_lane_idle(const Qwen35Model& m) {
  ASSERT_TRUE(m.batch.has_value());
  const Qwen35Batch& lane = *m.batch;
  EXPECT_TRUE(m.prefill_queue.empty());
  for (const auto& pages : lane.slot_blocks) EXPECT_TRUE(pages.empty());
  std::uint64_t cached = 0, attached = 0;
  for (std::size_t i = 1; i < lane.prefix_radix.nodes.size(); ++i) {
    const RadixNode& n = lane.prefix_radix.nodes[i];
    if (!n.live) continue;
    ++cached;
    EXPECT_EQ(lane.pool->refcount(n.page), 1u);
    attached += n.aux.has_value();
  }
  EXPECT_EQ(lane.pool->free_count() + cached, lane.pool->page_count());
  EXPECT_EQ(lane.prefix_radix.aux_free.size() + attached, lane.ckpt_count);
}

struct Case {
  std::vector<TokenId> prompt;
  std::uint64_t max_new = 0;
  std::optional<std::uint64_t> seed;
};

std::vector<Case> sixteen_cases(std::uint32_t vocab) {
  std::vector<Case> cases;
  for (std::uint32_t i = 0; i < 16; ++i) {
    Case c;
    c.prompt = prompt_tokens(3 + (i * 37) % 120, vocab, 100 + i);
    c.max_new = 6 + (i * 5) % 14;
    if (i % 2 == 1) c.seed = 1000 + i;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::unique_ptr<Qwen35Model> load_tiny(testing::TempDir& dir, bool moe) {
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(moe, testing::Qwen35Storage::Q8_0),
                                                  dir / (moe ? "moe.gguf" : "dense.gguf"));
  auto m = load_path(path);
  EXPECT_TRUE(m.has_value()) << m.error().to_string();
  return m ? std::move(*m) : nullptr;
}

// A run's switches: MoE or dense, chunked prefill, the decode pipe, unified
// spans (which need chunked prefill).
struct Mode {
  bool moe = false, chunked = false, pipe = false, unified = false;
};

class BatchLaneServe : public Qwen35Test, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    Qwen35Test::SetUp();
    const Mode mode = GetParam();
    // The loader writes each switch's tuned default unless its negation is set.
    auto on = [](bool b) { return b ? std::optional<std::string_view>("1") : std::nullopt; };
    env_.set("QUILLET_CHUNKED_PREFILL", on(mode.chunked)).set("QUILLET_NO_CHUNKED_PREFILL", on(!mode.chunked));
    env_.set("QUILLET_UNIFIED", on(mode.unified)).set("QUILLET_NO_UNIFIED", on(!mode.unified));
    set_decode_pipe_off_for_testing(!mode.pipe);
  }
  void TearDown() override {
    set_decode_pipe_off_for_testing(false);
    Qwen35Test::TearDown();
  }

 private:
  testing::ScopedEnv env_;
};

TEST_P(BatchLaneServe, SixteenRequestsGetTheirSoloTokens) {
  const bool moe = GetParam().moe;
  testing::TempDir dir;
  auto solo_model = load_tiny(dir, moe);
  ASSERT_TRUE(solo_model);
  const auto cases = sixteen_cases(static_cast<std::uint32_t>(solo_model->vocab_size()));

  // Alone: one request at a time.
  std::vector<Served> solo;
  {
    RealLoop loop(*solo_model, 16);
    for (const Case& c : cases) {
      EventReceiver rx = loop.submit(request(c.prompt, c.max_new, c.seed));
      solo.push_back(collect(rx));
      ASSERT_FALSE(solo.back().error) << solo.back().error->message;
      ASSERT_EQ(solo.back().tokens.size(), c.max_new);
    }
  }
  solo_model.reset();

  // Together, arriving in waves while earlier ones decode.
  auto model = load_tiny(dir, moe);
  ASSERT_TRUE(model);
  RealLoop loop(*model, 16);
  ASSERT_EQ(loop.width(), 16u);
  std::vector<EventReceiver> rxs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rxs.push_back(loop.submit(request(cases[i].prompt, cases[i].max_new, cases[i].seed)));
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Served got = collect(rxs[i]);
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_TRUE(got.done);
    EXPECT_EQ(got.tokens, solo[i].tokens);
  }
  loop.stop();
  expect_lane_idle(*model);
}

TEST_P(BatchLaneServe, CancelledRequestsLeaveNoPageOrCheckpointBehind) {
  testing::TempDir dir;
  auto model = load_tiny(dir, GetParam().moe);
  ASSERT_TRUE(model);
  const auto vocab = static_cast<std::uint32_t>(model->vocab_size());
  const auto shared = prompt_tokens(64, vocab, 7);
  auto with_tail = [&](std::size_t n, std::uint32_t seed) {
    auto p = shared;
    const auto tail = prompt_tokens(n, vocab, seed);
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  RealLoop loop(*model, 8);
  {
    // Gone before its prefill: a long prompt whose receiver is dropped at once.
    EventReceiver gone = loop.submit(request(with_tail(120, 1), 40, std::nullopt));
  }
  // Gone mid-decode: three tokens read, then the receiver is dropped.
  std::optional<EventReceiver> decoding = loop.submit(request(with_tail(30, 2), 150, 5));
  std::vector<EventReceiver> kept;
  for (std::uint32_t i = 0; i < 6; ++i) kept.push_back(loop.submit(request(with_tail(10 + 7 * i, 10 + i), 12, std::nullopt)));
  std::size_t seen = 0;
  while (seen < 3) {
    auto e = decoding->recv();
    ASSERT_TRUE(e.has_value());
    seen += std::holds_alternative<TokenEvent>(*e);
  }
  decoding.reset();
  for (auto& rx : kept) {
    const Served got = collect(rx);
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.tokens.size(), 12u);
  }
  // One more after everything settled: reuses the cached prefix.
  EventReceiver last = loop.submit(request(with_tail(40, 99), 5, std::nullopt));
  EXPECT_EQ(collect(last).tokens.size(), 5u);
  loop.stop();
  expect_lane_idle(*model);
  EXPECT_GT(model->batch->pool->page_count() - model->batch->pool->free_count(), 0u);  // the prefix stays cached
}

// 200 random requests from 8 client threads (shared prefixes, greedy and
// seeded, some dropped early) with chunked prefill, the decode pipe and
// unified spans in play: every kept request ends, and the lane ends idle.
TEST_F(Qwen35Test, SoakOfTwoHundredRequestsEndsWithNoLiveRowOrLeakedPage) {
  testing::ScopedEnv env("QUILLET_CHUNKED_PREFILL", "1");
  env.set("QUILLET_UNIFIED", "1").unset("QUILLET_NO_CHUNKED_PREFILL").unset("QUILLET_NO_UNIFIED");
  testing::TempDir dir;
  auto model = load_tiny(dir, false);
  ASSERT_TRUE(model);
  const auto vocab = static_cast<std::uint32_t>(model->vocab_size());
  const auto shared = prompt_tokens(48, vocab, 77);
  RealLoop loop(*model, 8);
  std::atomic<int> ended{0}, dropped{0}, failed{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1234 + c);
      for (int i = 0; i < 25; ++i) {
        std::vector<TokenId> prompt;
        if (rng() % 2) prompt = shared;
        const auto tail = prompt_tokens(1 + rng() % 60, vocab, static_cast<std::uint32_t>(c * 100 + i));
        prompt.insert(prompt.end(), tail.begin(), tail.end());
        std::optional<std::uint64_t> seed;
        if (rng() % 2) seed = rng();
        EventReceiver rx = loop.submit(request(std::move(prompt), 1 + rng() % 24, seed));
        const std::uint32_t keep = rng() % 5 == 0 ? rng() % 4 : ~0u;
        std::uint32_t tokens = 0;
        bool done = false;
        while (auto e = rx.recv()) {
          if (std::holds_alternative<TokenEvent>(*e) && ++tokens > keep) break;
          if (std::holds_alternative<ErrorEvent>(*e)) ++failed;
          done = done || std::holds_alternative<DoneEvent>(*e);
        }
        if (keep != ~0u && !done) ++dropped;
        else ++ended;
      }
    });
  }
  clients.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ended.load() + dropped.load(), 200);
  loop.stop();
  expect_lane_idle(*model);
  EXPECT_FALSE(model->decode_pipe.has_value());
  EXPECT_FALSE(model->span.has_value());
}

// A row with log-probabilities is sampled on the host from its own logits
// row, beside rows the device samples, and keeps its solo tokens.
TEST_P(BatchLaneServe, HostRowsBesideDeviceRowsKeepTheirSoloTokens) {
  testing::TempDir dir;
  const bool moe = GetParam().moe;
  auto with_logprobs = [](std::vector<TokenId> prompt) {
    EngineRequest r = request(std::move(prompt), 10, std::nullopt);
    r.logprobs = 1;
    r.top_logprobs = 2;
    return r;
  };
  auto solo_model = load_tiny(dir, moe);
  ASSERT_TRUE(solo_model);
  const auto vocab = static_cast<std::uint32_t>(solo_model->vocab_size());
  const auto p0 = prompt_tokens(30, vocab, 41), p1 = prompt_tokens(17, vocab, 42), p2 = prompt_tokens(55, vocab, 43);
  std::vector<std::vector<TokenId>> alone;
  {
    RealLoop loop(*solo_model, 4);
    for (int i = 0; i < 3; ++i) {
      EventReceiver rx = loop.submit(i == 0 ? with_logprobs(p0) : i == 1 ? request(p1, 10, 7) : request(p2, 10, std::nullopt));
      alone.push_back(collect(rx).tokens);
    }
  }
  solo_model.reset();
  auto model = load_tiny(dir, moe);
  ASSERT_TRUE(model);
  RealLoop loop(*model, 4);
  EventReceiver a = loop.submit(with_logprobs(p0));
  EventReceiver b = loop.submit(request(p1, 10, 7));
  EventReceiver c = loop.submit(request(p2, 10, std::nullopt));
  std::vector<TokenId> tokens;
  std::size_t reported = 0;
  while (auto e = a.recv()) {
    if (auto* t = std::get_if<TokenEvent>(&*e)) {
      tokens.push_back(t->token);
      reported += t->logprobs && t->logprobs->top.size() == 2;
    }
  }
  EXPECT_EQ(tokens, alone[0]);
  EXPECT_EQ(reported, 10u);
  EXPECT_EQ(collect(b).tokens, alone[1]);
  EXPECT_EQ(collect(c).tokens, alone[2]);
  loop.stop();
  expect_lane_idle(*model);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BatchLaneServe,
                         ::testing::Values(Mode{false, false, false, false}, Mode{false, false, true, false},
                                           Mode{false, true, false, false}, Mode{false, true, true, false},
                                           Mode{false, true, true, true}, Mode{true, false, true, false},
                                           Mode{true, true, true, true}),
                         [](const auto& info) {
                           const Mode m = info.param;
                           return std::string(m.moe ? "moe" : "dense") + (m.chunked ? "_chunked" : "_whole") +
                                  (m.pipe ? "_pipe" : "") + (m.unified ? "_unified" : "");
                         });

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
