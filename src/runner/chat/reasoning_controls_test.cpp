#include "runner/chat/reasoning_controls.hpp"

#include <gtest/gtest.h>

#include "testing/npm_tokenizer.hpp"

namespace quillet::runner::chat {
namespace {

const tokenizer::Tokenizer& npm_tokenizer(std::string_view name) { return *quillet::testing::npm_tokenizer(name); }

TEST(ReasoningEffort, LevelsSwitchesAndRefusals) {
  const EffortLevels graded{{"low", "medium", "high"}, "reasoning_effort", false};
  const EffortLevels switched{{}, std::nullopt, true};
  const EffortLevels both{{"low", "medium", "high"}, "reasoning_effort", true};
  const EffortLevels bare{};
  const EffortLevels unpublished{{}, "reasoning_effort", false};
  struct Case {
    const EffortLevels* levels;
    std::string effort;
    std::optional<nlohmann::json> args;
    std::string want;  // compact JSON, or the error
  };
  const Case cases[] = {
      {&graded, "max", std::nullopt, R"({"reasoning_effort":"high"})"},
      {&graded, "xhigh", std::nullopt, R"({"reasoning_effort":"high"})"},
      {&graded, "minimal", std::nullopt, R"({"reasoning_effort":"low"})"},
      {&switched, "low", std::nullopt, R"({"enable_thinking":true})"},
      {&switched, "none", std::nullopt, R"({"enable_thinking":false})"},
      {&both, "none", std::nullopt, R"({"enable_thinking":false})"},
      {&switched, "none", nlohmann::json{{"enable_thinking", true}, {"x", 1}}, R"({"enable_thinking":false,"x":1})"},
      {&switched, "high", nlohmann::json("not an object"), R"({"enable_thinking":true})"},
      {&graded, "High", std::nullopt,
       "invalid reasoning_effort \"High\" (expected one of none, minimal, low, medium, high, xhigh, max)"},
      {&bare, "high", std::nullopt,
       "reasoning_effort is not settable on this model: its chat template has no reasoning mode to constrain"},
      {&unpublished, "high", std::nullopt, "this model grades reasoning effort but publishes no levels"},
  };
  for (const auto& c : cases) {
    auto r = apply_reasoning_effort(*c.levels, c.effort, c.args);
    EXPECT_EQ(r ? r->dump() : r.error(), c.want) << c.effort;
  }
}

TEST(ReasoningBudget, FamiliesAndTheOpenBlock) {
  const auto& qwen = npm_tokenizer("qwen3");
  auto b = reasoning_budget_closer(ChatFamily::Qwen, qwen, 64, true, "reasoning.max_tokens");
  ASSERT_TRUE(b) << b.error();
  const std::uint32_t closer = *qwen.token_to_id("</think>");
  EXPECT_EQ(b->end_id, closer);
  EXPECT_EQ(b->forced_ids.back(), closer);
  EXPECT_EQ(b->budget, 64u);
  EXPECT_EQ(*qwen.decode_ids(std::span(b->forced_ids).first(b->forced_ids.size() - 1), false),
            "\n\nConsidering the limited time by the user, I have to give the solution based on the thinking "
            "directly now.\n");
  EXPECT_EQ(b->nesting, std::make_pair(std::string("<tool_call>"), std::string("</tool_call>")));

  EXPECT_EQ(reasoning_budget_closer(ChatFamily::GptOss, qwen, 64, false, "reasoning.max_tokens").error(),
            "reasoning.max_tokens is not supported on this model family yet (its reasoning is channel-structured, not "
            "a <think> block)");
  EXPECT_EQ(reasoning_budget_closer(ChatFamily::Qwen, qwen, 64, false, "reasoning.max_tokens").error(),
            "reasoning.max_tokens was sent but thinking is not enabled on this request (the rendered prompt does not "
            "open a think block)");
  // A gemma tokenizer without "<channel|>".
  EXPECT_EQ(reasoning_budget_closer(ChatFamily::Gemma4, npm_tokenizer("gemma3"), 64, true, "budget").error(),
            "this model's tokenizer has no single <channel|> token");
}

TEST(ReasoningMarkers, ByFamily) {
  using Kind = ReasoningMarkers::Kind;
  const auto& qwen = npm_tokenizer("qwen3");
  const auto& gptoss = npm_tokenizer("gptoss");
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::Qwen, qwen, true, false)->kind, Kind::Closer);
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::Qwen, qwen, false, false)->kind, Kind::None);
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::Granite, qwen, true, false)->kind, Kind::None);
  auto channel = reasoning_marker_tokens(ChatFamily::GptOss, gptoss, false, false);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->kind, Kind::ChannelPair);
  EXPECT_EQ(channel->first, *gptoss.token_to_id("<|channel|>"));
  EXPECT_EQ(channel->second, *gptoss.token_to_id("<|message|>"));
  auto start = reasoning_marker_tokens(ChatFamily::MuseGlimmer, gptoss, true, false);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->kind, Kind::StartPair);
  EXPECT_TRUE(start->opens_reasoning);
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::MuseGlimmer, gptoss, true, true)->kind, Kind::None);
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::GptOss, qwen, false, false).error(),
            "gpt-oss model has no <|channel|> token");
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::MuseGlimmer, qwen, true, false).error(),
            "dudu-vavazor model has no <|start|> token");
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::Gemma4, npm_tokenizer("gemma3"), true, false).error(),
            "gemma4 model has no <channel|> token");
  EXPECT_EQ(reasoning_marker_tokens(ChatFamily::Laguna, gptoss, true, false).error(),
            "thinking model has no </think> token");
}

}  // namespace
}  // namespace quillet::runner::chat
