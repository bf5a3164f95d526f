#include "runner/constrained/tool_grammar.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillet::runner::constrained {
namespace {

using nlohmann::ordered_json;
constexpr std::size_t kAll = std::string_view::npos;

const char* kTools = R"([
  {"type":"function","function":{"name":"get","parameters":{"type":"object","properties":{"id":{"type":"integer"}},"required":["id"]}}},
  {"type":"function","function":{"name":"get_weather","description":"w","parameters":{"type":"object",
     "properties":{"city":{"type":"string"},"unit":{"type":"string","enum":["c","f"]},"days":{"type":"number"}},"required":["city"]}}},
  {"name":"ping"}
])";

std::shared_ptr<const ToolGrammar> grammar(ToolMarkup m, const char* tools = kTools) {
  auto g = compile_tool_grammar(ordered_json::parse(tools), std::nullopt, m);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error());
  return *g;
}

struct Fed {
  std::size_t reject_at = kAll;
  bool done = false;
};

Fed feed(const ToolGrammar& g, MarkupState s, std::string_view text) {
  Fed r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!feed_markup(g, s, static_cast<std::uint8_t>(text[i]))) {
      r.reject_at = i;
      return r;
    }
  }
  r.done = s.done();
  return r;
}

struct CallCase {
  ToolMarkup markup;
  bool bare;            // JSON markup's bare form at the start of the output
  std::string good;     // accepted
  std::string bad;      // empty: `good` is a whole call; else its first byte is refused
};

TEST(ToolGrammar, CallsOfEveryMarkup) {
  using M = ToolMarkup;
  const CallCase cases[] = {
      // function-tag markup: any parameter order, free text values
      {M::FunctionTag, false, "<tool_call>\n<function=get_weather>\n<parameter=unit>\nc\n</parameter>\n<parameter=city>\nOslo <b>x</b>\n</parameter>\n</function>\n</tool_call>", ""},
      {M::FunctionTag, false, "<tool_call>\n<function=get>\n<", "/function>"},  // required id missing
      {M::FunctionTag, false, "<tool_call>\n<function=get>\n<parameter=id>\n1\n</parameter>\n<", "parameter=id>"},
      {M::FunctionTag, false, "<tool_call>\n<function=ping>\n</function>\n</tool_call>", ""},
      {M::FunctionTag, false, "<tool_call>\n<function=ge", "x"},
      // argument-key markup
      {M::ArgumentKey, false, "<tool_call>ping</tool_call>", ""},
      {M::ArgumentKey, false, "<tool_call>get<", "/tool_call>"},
      {M::ArgumentKey, false, "<tool_call>get<arg_key>id</arg_key><arg_value>42</arg_value></tool_call>", ""},
      {M::ArgumentKey, false, "<tool_call>get<arg_key>id</arg_key><arg_value>4", " 2"},  // typed: a number, then the tag
      {M::ArgumentKey, false, "<tool_call>get<arg_key>id</arg_key><arg_value>42</arg_value><", "arg_key>"},
      {M::ArgumentKey, false, "<tool_call>get_weather<arg_key>unit</arg_key><arg_value>f</arg_value><arg_key>city</arg_key><arg_value>a<b</arg_value></tool_call>", ""},
      {M::ArgumentKey, false, "<tool_call>get_weather<arg_key>unit</arg_key><arg_value>", "k"},
      // JSON markup
      {M::Json, false, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"unit\": \"c\", \"city\": \"Rome\"}}\n</tool_call>", ""},
      {M::Json, false, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"unit\": \"c\"", "}"},
      {M::Json, false, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"a\", \"", "city"},
      {M::Json, false, "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"", "town"},
      {M::Json, false, "<tool_call>\n{\"name\": \"get\", \"arguments\": {\"id\": 1}", " }"},
      {M::Json, false, "<tool_call>\n{\"name\": \"ping\", \"arguments\": {}}\n</tool_call>", ""},
      {M::Json, false, "<tool_call>\n{\"name\": \"ping\", \"arguments\": {", "\"x\": 1"},
      {M::Json, true, "{\"name\": \"get\", \"arguments\": {\"id\": 7}}", ""},
      // invoke-block markup
      {M::InvokeBlock, false, "<atem:function_calls>\n<atem:invoke name=\"get_weather\">\n<atem:parameter name=\"unit\">f</atem:parameter>\n<atem:parameter name=\"days\">2.5</atem:parameter>\n<atem:parameter name=\"city\">Paris</atem:parameter>\n</atem:invoke>\n</atem:function_calls>", ""},
      {M::InvokeBlock, false, "<atem:function_calls>\n<atem:invoke name=\"get_weather\">\n<atem:parameter name=\"unit\">", "x"},
      {M::InvokeBlock, false, "<atem:function_calls>\n<atem:invoke name=\"get_weather\">\n<atem:parameter name=\"days\">2", " <"},
  };
  for (const auto& c : cases) {
    auto g = grammar(c.markup);
    MarkupState s = c.bare ? bare_call_state(*g) : call_header_state(*g);
    Fed r = feed(*g, s, c.good + c.bad);
    EXPECT_EQ(r.reject_at, c.bad.empty() ? kAll : c.good.size()) << static_cast<int>(c.markup) << ": " << c.good << "|" << c.bad;
    if (c.bad.empty()) {
      EXPECT_TRUE(r.done) << c.good;
    }
  }
}

TEST(ToolGrammar, SharedNamePrefixesStayAliveUntilTheyDiffer) {
  auto g = grammar(ToolMarkup::FunctionTag);
  MarkupState s = call_header_state(*g);
  for (char c : std::string_view("<tool_call>\n<function=get")) ASSERT_TRUE(feed_markup(*g, s, c));
  MarkupState a = s;
  MarkupState b = s;
  EXPECT_TRUE(feed_markup(*g, a, '>'));
  EXPECT_TRUE(feed_markup(*g, b, '_'));
  EXPECT_FALSE(feed_markup(*g, s, 'x'));
}

TEST(ToolGrammar, InvokeBlockChannelsAfterReasoning) {
  auto g = grammar(ToolMarkup::InvokeBlock);
  std::string text = " to=self<|message|>thinking...<|eom|><|start|>assistant to=ping<|message|>"
                     "<atem:function_calls>\n<atem:invoke name=\"ping\">\n</atem:invoke>\n</atem:function_calls>";
  Fed r = feed(*g, channel_state(*g, false), text);
  EXPECT_EQ(r.reject_at, kAll);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(feed(*g, channel_state(*g, false), " to=user").reject_at, 4u);
}

TEST(ToolGrammar, CompileErrorsAndFlatTools) {
  struct Case {
    const char* tools;
    std::optional<std::string> forced;
    ToolMarkup markup;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", std::nullopt, ToolMarkup::FunctionTag, "tool_choice \"required\" needs at least one tool"},
      {R"([1, {"function": {"name": 3}}])", std::nullopt, ToolMarkup::Json, "tool_choice \"required\" needs at least one tool"},
      {kTools, std::string("nope"), ToolMarkup::FunctionTag, "tool_choice names unknown function \"nope\""},
      {R"([{"name":"a<b"}])", std::nullopt, ToolMarkup::Json, "tool name \"a<b\" contains grammar bytes"},
      {R"([{"name":"self"}])", std::nullopt, ToolMarkup::InvokeBlock,
       "tool name \"self\" collides with a dudu-vavazor channel address (`self` is its reasoning channel, `user` its answer channel)"},
      {R"([{"name":"f","parameters":{"properties":{"a\"b":{}}}}])", std::nullopt, ToolMarkup::ArgumentKey, "tool parameter \"a\\\"b\" contains grammar bytes"},
  };
  for (const auto& c : cases) {
    auto g = compile_tool_grammar(ordered_json::parse(c.tools), c.forced, c.markup);
    ASSERT_FALSE(g.has_value()) << c.tools;
    EXPECT_EQ(g.error(), c.error);
  }
  ordered_json many = {{"name", "big"}, {"parameters", {{"properties", ordered_json::object()}}}};
  for (int i = 0; i < 33; ++i) many["parameters"]["properties"]["p" + std::to_string(i)] = ordered_json::object();
  auto big = compile_tool_grammar(ordered_json::array({many}), std::nullopt, ToolMarkup::FunctionTag);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "function \"big\" has more than 32 parameters");
  // JSON markup has no per-parameter limit: the arguments become any value.
  EXPECT_TRUE(compile_tool_grammar(ordered_json::array({many}), std::nullopt, ToolMarkup::Json).has_value());

  auto flat = compile_tool_grammar(ordered_json::parse(R"([{"name":"f","parameters":{"properties":{"x":{}},"required":["x"]}}])"),
                                   std::nullopt, ToolMarkup::FunctionTag);
  auto wrapped = compile_tool_grammar(
      ordered_json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"properties":{"x":{}},"required":["x"]}}}])"),
      std::nullopt, ToolMarkup::FunctionTag);
  ASSERT_TRUE(flat && wrapped);
  ASSERT_EQ((*flat)->functions.size(), 1u);
  EXPECT_EQ((*flat)->functions[0].name, (*wrapped)->functions[0].name);
  EXPECT_EQ((*flat)->functions[0].params[0].name, "x");
  EXPECT_TRUE((*wrapped)->functions[0].params[0].required);
}

// Nesting counts across object levels, so a deep schema compiles in bounded
// recursion: past the limit a value is any JSON.
TEST(ToolGrammar, DeeplyNestedSchemasCompileWithBoundedDepth) {
  for (ToolMarkup m : {ToolMarkup::Json, ToolMarkup::FunctionTag, ToolMarkup::ArgumentKey}) {
    ordered_json schema = {{"type", "string"}};
    for (int i = 0; i < 3000; ++i) {
      ordered_json outer = {{"type", "object"}, {"properties", ordered_json::object()}};
      outer["properties"]["a"] = std::move(schema);
      schema = std::move(outer);
    }
    ordered_json tool = {{"name", "f"}, {"parameters", std::move(schema)}};
    auto g = compile_tool_grammar(ordered_json::array({std::move(tool)}), std::nullopt, m);
    ASSERT_TRUE(g.has_value()) << g.error();
    // 128 levels or so are typed; the rest is left open.
    EXPECT_LT((*g)->json.nodes.size(), 300u);
  }
}

TEST(ToolGrammar, StreamingMatchFallsBack) {
  std::string_view p = "<tool_call>";
  std::uint32_t m = 0;
  for (char c : std::string_view("<<tool_call>")) m = advance_match(p, m, static_cast<std::uint8_t>(c));
  EXPECT_EQ(m, p.size());
  std::string_view tag = "\n</parameter>\n";
  m = 0;
  for (char c : std::string_view("x\n\n</parameter>\n")) m = advance_match(tag, m, static_cast<std::uint8_t>(c));
  EXPECT_EQ(m, tag.size());
}

}  // namespace
}  // namespace quillet::runner::constrained
