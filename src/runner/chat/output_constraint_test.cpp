#include "runner/chat/output_constraint.hpp"

#include <gtest/gtest.h>

#include "runner/constrained/test_support.hpp"
#include "testing/log_capture.hpp"

namespace quillet::runner::chat {
namespace {

using OJson = nlohmann::ordered_json;

OJson weather_tool() {
  return OJson::parse(R"([{"type":"function","function":{"name":"get_weather","parameters":{
      "type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}])");
}

TEST(ToolConstraint, AutoNeedsToolsAKindAndACompilableGrammar) {
  const OJson tools = weather_tool();
  const OJson empty = OJson::array();
  EXPECT_TRUE(std::holds_alternative<ConstraintSpec::None>(build_tool_constraint(ChatFamily::Qwen, nullptr, false).kind));
  EXPECT_TRUE(std::holds_alternative<ConstraintSpec::None>(build_tool_constraint(ChatFamily::Qwen, &empty, false).kind));
  for (ChatFamily f : {ChatFamily::Gemma4, ChatFamily::GptOss, ChatFamily::Other}) {
    EXPECT_TRUE(std::holds_alternative<ConstraintSpec::None>(build_tool_constraint(f, &tools, false).kind));
  }
  for (bool single : {false, true}) {
    auto spec = build_tool_constraint(ChatFamily::Qwen, &tools, single);
    auto* t = std::get_if<ConstraintSpec::ToolTriggered>(&spec.kind);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->single_call, single);
  }
  // A tool name the grammar cannot hold: served free, with one debug event.
  const OJson bad = OJson::parse(R"([{"type":"function","function":{"name":"a<b>","parameters":{}}}])");
  quillet::testing::LogCapture log;
  EXPECT_TRUE(std::holds_alternative<ConstraintSpec::None>(build_tool_constraint(ChatFamily::Qwen, &bad, false).kind));
  EXPECT_TRUE(log.contains("tool grammar not compiled \u2014 auto tool calls decode free"));
}

TEST(ToolConstraint, ForcedRefusalTexts) {
  EXPECT_EQ(forced_tool_choice_error(ChatFamily::Gemma4),
            "tool_choice \"required\"/named function cannot be enforced on this model (gemma4 tool-call channels are "
            "not parsed yet, so a forced call could not come back as tool_calls); use \"auto\" or \"none\"");
  EXPECT_EQ(forced_tool_unsupported_message(ChatFamily::GptOss, "\"required\""),
            "tool_choice \"required\" cannot be enforced on this model (the gpt-oss Harmony channel grammar is a "
            "roadmap item); use \"auto\" or \"none\"");
  EXPECT_EQ(forced_tool_unsupported_message(ChatFamily::Other, "x"),
            "tool_choice x cannot be enforced on this model (this model family has no tool-call syntax); use \"auto\" "
            "or \"none\"");
}

TEST(TokenConstraint, LayersByWhatTheRequestAsks) {
  tokenizer::Tokenizer tok;
  auto table = constrained::testsupport::make_table({"{", "}", "x", "</think>"});
  const ReasoningMarkers none;
  EXPECT_EQ(make_token_constraint({}, none, ChatFamily::Qwen, tok, table, std::nullopt), nullptr);

  ReasoningBudget budget;
  budget.forced_ids = {3};
  budget.budget = 1;
  budget.end_id = 3;
  auto only_budget = make_token_constraint({}, none, ChatFamily::Qwen, tok, table, budget);
  ASSERT_NE(dynamic_cast<constrained::BudgetGate*>(only_budget.get()), nullptr);

  // Two choices share one grammar; each gate has its own state.
  const ConstraintSpec json{ConstraintSpec::JsonAnswer{constrained::json_object_grammar()}};
  auto a = make_token_constraint(json, none, ChatFamily::Qwen, tok, table, std::nullopt);
  auto b = make_token_constraint(json, none, ChatFamily::Qwen, tok, table, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->allows(2));
  EXPECT_TRUE(a->allows(0));
  a->accept(0);
  EXPECT_TRUE(a->allows(1));
  EXPECT_FALSE(b->allows(1));

  // After the reasoning closer only: free until "</think>" is generated.
  const ReasoningMarkers closer{ReasoningMarkers::Kind::Closer, 3, 0, true};
  auto gated = make_token_constraint(json, closer, ChatFamily::Qwen, tok, table, std::nullopt);
  EXPECT_TRUE(gated->allows(2));
  gated->accept(3);
  EXPECT_FALSE(gated->allows(2));
}

}  // namespace
}  // namespace quillet::runner::chat
