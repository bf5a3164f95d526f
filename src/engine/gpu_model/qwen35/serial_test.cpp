// The serial lane against the reference forward on the tiny fixtures.
#include <gtest/gtest.h>

#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::Qwen35Storage;

// Tolerances, relative to the largest reference logit of the row: the
// dense decode step multiplies f32 activations (only the KV cache's f16
// rounding remains); expert products and every prompt pass quantise their
// activations to 8 bits first.
constexpr double kDenseDecode = 0.005, kExpertDecode = 0.03, kPromptPass = 0.04;

struct Case {
  const char* name;
  bool moe;
  Qwen35Storage storage;
};
const Case kCases[] = {
    {"dense_q8_0", false, Qwen35Storage::Q8_0}, {"dense_f16", false, Qwen35Storage::F16},
    {"dense_q4k", false, Qwen35Storage::Q4K},   {"moe_q8_0", true, Qwen35Storage::Q8_0},
    {"moe_f16", true, Qwen35Storage::F16},      {"moe_q4k", true, Qwen35Storage::Q4K},
};

class SerialLane : public Qwen35Test, public ::testing::WithParamInterface<Case> {};

TEST_P(SerialLane, DecodeAndPrefillFollowTheReference) {
  const Case c = GetParam();
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(c.moe, c.storage), dir / "m.gguf");
  auto model = load_path(path);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  auto ref = testing::Qwen35Reference::open(path);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  Qwen35Model& m = **model;
  const auto prompt = prompt_tokens(64, static_cast<std::uint32_t>(m.vocab_size()));
  const std::size_t V = m.vocab_size();

  // Token by token through the decode step: every position.
  const std::vector<float> want = ref->prefill_all(prompt);
  m.reset();
  double worst = 0;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    auto got = m.forward_token(prompt[i]);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    worst = std::max(worst, rel_err(*got, std::span(want).subspan(i * V, V)));
  }
  EXPECT_LT(worst, c.moe ? kExpertDecode : kDenseDecode) << c.name;

  // The whole prompt in one pass.
  m.reset();
  auto last = m.prefill(prompt);
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  EXPECT_LT(rel_err(*last, std::span(want).subspan(63 * V, V)), kPromptPass) << c.name;

  // Greedy continuation.
  const auto ref_tokens = ref->greedy(prompt, 32);
  std::vector<std::uint32_t> got_tokens;
  std::vector<float> logits = *last;
  while (got_tokens.size() < 32) {
    got_tokens.push_back(testing::argmax_of(logits));
    auto next = m.forward_token(got_tokens.back());
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    logits = std::move(*next);
  }
  EXPECT_EQ(got_tokens, ref_tokens) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SerialLane, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SerialGraphs : public Qwen35Test {};

TEST_F(SerialGraphs, ReplayEqualsUncapturedRunsBitForBit) {
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(true, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto loaded = load_path(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  Qwen35Model& m = **loaded;
  const auto prompt = prompt_tokens(40, static_cast<std::uint32_t>(m.vocab_size()), 5);
  auto run = [&](bool captured) {
    set_uncaptured_decode_for_testing(!captured);
    m.reset();
    std::vector<std::vector<float>> rows;
    auto first = m.prefill(std::span(prompt).first(30));
    EXPECT_TRUE(first.has_value());
    rows.push_back(*first);
    for (std::size_t i = 30; i < prompt.size(); ++i) rows.push_back(*m.forward_token(prompt[i]));
    set_uncaptured_decode_for_testing(false);
    return rows;
  };
  const auto graphs = run(true);
  const g::CapturedGraph* step = m.decode_graph.get();
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(m.prefill_graphs.size(), 1u);
  EXPECT_EQ(run(false), graphs);
  // Reset keeps the recorded step: it reads its positions from device buffers.
  EXPECT_EQ(run(true), graphs);
  EXPECT_EQ(m.decode_graph.get(), step);
}

TEST_F(SerialGraphs, DecodeStopsAtTheContextWindow) {
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(false, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto loaded = load_path(path, 16);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  Qwen35Model& m = **loaded;
  m.reset();
  for (std::uint32_t t = 0; t < 16; ++t) ASSERT_TRUE(m.forward_token(t).has_value()) << t;
  auto refused = m.forward_token(1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "generation failed: decode position 16 exceeds max_ctx 16");
  EXPECT_EQ(m.serial->position, 16u);
}

TEST_F(SerialGraphs, TokenIdsPastTheVocabularyAreRefusedBeforeAnyWork) {
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(false, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto loaded = load_path(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  Qwen35Model& m = **loaded;
  const auto V = static_cast<std::uint32_t>(m.vocab_size());
  const std::string want = "generation failed: token id " + std::to_string(V) +
                           " is outside the model's vocabulary of " + std::to_string(V);
  m.reset();
  auto prompt = prompt_tokens(8, V, 3);
  prompt[5] = V;
  auto pass = m.prefill(prompt);
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().to_string(), want);
  ASSERT_TRUE(m.forward_token(V - 1).has_value());
  auto step = m.forward_token(V);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().to_string(), want);
  EXPECT_EQ(m.serial->position, 1u);
  EXPECT_EQ(m.token_history, std::vector<std::uint32_t>{V - 1});

  ASSERT_TRUE(build_batch_lane(m, LaneShape{2, 32, 4}).has_value());
  auto slot = m.prefill_slot(1, prompt);
  ASSERT_FALSE(slot.has_value());
  EXPECT_EQ(slot.error().to_string(), want);
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
