#include "tokenizer/parsers/output_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace quillet::tokenizer::parsers {

void PrintTo(const ParsedOutput& o, std::ostream* os) {
  *os << "{calls:[";
  for (const auto& c : o.tool_calls) *os << c.name << "(" << c.arguments << ") ";
  *os << "] content:" << (o.content ? "\"" + *o.content + "\"" : "none")
      << " reasoning:" << (o.reasoning ? "\"" + *o.reasoning + "\"" : "none") << " complete:" << o.complete_calls
      << "}";
}

namespace {

ParsedToolCall call(std::string name, std::string args) { return {std::move(name), std::move(args)}; }

ParsedOutput output(std::vector<ParsedToolCall> calls, std::optional<std::string> content,
                    std::optional<std::string> reasoning, std::size_t complete) {
  return ParsedOutput{std::move(calls), std::move(content), std::move(reasoning), complete};
}

std::optional<ToolParamIndex> tools() {
  return index_tools_by_name(nlohmann::json::parse(R"([
    {"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{
        "city":{"type":"string"},"days":{"type":"integer"},"opts":{"type":"object"}}}}},
    {"name":"search","parameters":{"properties":{"q":{"type":"string"}}}},
    {"function":{"name":7}},
    {"function":{"name":"bare"}}
  ])"));
}

TEST(ToolIndex, ReadsNamesAndStringParameters) {
  auto idx = tools();
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(idx->size(), 3u);
  EXPECT_EQ(idx->at("get_weather"), (std::map<std::string, bool>{{"city", true}, {"days", false}, {"opts", false}}));
  EXPECT_EQ(idx->at("search"), (std::map<std::string, bool>{{"q", true}}));
  EXPECT_TRUE(idx->at("bare").empty());
  EXPECT_FALSE(index_tools_by_name(nlohmann::json::array()).has_value());
  EXPECT_FALSE(index_tools_by_name(nlohmann::json()).has_value());
  // A later tool with the same name replaces the earlier one.
  auto twice = index_tools_by_name(nlohmann::json::parse(
      R"([{"name":"a","parameters":{"properties":{"x":{"type":"string"}}}},{"name":"a"}])"));
  EXPECT_TRUE(twice->at("a").empty());
}

TEST(ArgumentValue, StringsStayAndOthersParse) {
  EXPECT_EQ(parse_argument_value(" 42 ", true), nlohmann::json(" 42 "));
  EXPECT_EQ(parse_argument_value(" 42 ", false), nlohmann::json(42));
  EXPECT_EQ(parse_argument_value(" 42 ", std::nullopt), nlohmann::json(42));
  EXPECT_EQ(parse_argument_value("{\"a\": [1]}", false), nlohmann::json::parse("{\"a\":[1]}"));
  EXPECT_EQ(parse_argument_value(" {\"a\": ", false), nlohmann::json(" {\"a\": "));
  EXPECT_EQ(parse_argument_value("hello world", false), nlohmann::json("hello world"));
}

// Model output can nest brackets without bound; writing such a value back
// out would recurse once per level, so past 128 levels it stays text.
TEST(ArgumentValue, DeepNestingStaysText) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_argument_value(nested(128), std::nullopt).is_array());
  EXPECT_EQ(parse_argument_value(nested(129), std::nullopt), nlohmann::json(nested(129)));
  // Brackets inside strings do not count.
  std::string in_string = "[\"" + std::string(500, '[') + "\"]";
  EXPECT_TRUE(parse_argument_value(in_string, std::nullopt).is_array());

  const std::string deep = nested(200000);
  auto qwen = parse_tool_calls_from_text(
      OutputFamily::Qwen, "<tool_call><function=get_weather><parameter=opts>" + deep + "</parameter></function></tool_call>",
      false, tools());
  ASSERT_EQ(qwen.tool_calls.size(), 1u);
  EXPECT_EQ(qwen.tool_calls[0].arguments, nlohmann::json({{"opts", deep}}).dump());
  auto granite = parse_tool_calls_from_text(
      OutputFamily::Granite, "<tool_call>{\"name\": \"f\", \"arguments\": " + deep + "}</tool_call>", false, tools());
  EXPECT_TRUE(granite.tool_calls.empty());
  auto leading = parse_tool_calls_from_text(
      OutputFamily::Granite, "{\"name\": \"get_weather\", \"arguments\": " + deep + "}", false, tools());
  EXPECT_TRUE(leading.tool_calls.empty());
}

struct Case {
  const char* what;
  OutputFamily family;
  std::string text;
  bool reasoning_open;
  bool with_tools;
  ParsedOutput expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Families : public ::testing::TestWithParam<Case> {};

TEST_P(Families, Parse) {
  const Case& c = GetParam();
  auto idx = c.with_tools ? tools() : std::nullopt;
  EXPECT_EQ(parse_tool_calls_from_text(c.family, c.text, c.reasoning_open, idx), c.expected) << c.what;
}

const Case kCases[] = {
    // Qwen.
    {"qwen think then answer", OutputFamily::Qwen, "<think>plan</think>Hello", false, false,
     output({}, "Hello", "plan", 0)},
    {"qwen open reasoning", OutputFamily::Qwen, "<think>still thinking", true, false,
     output({}, std::nullopt, "still thinking", 0)},
    {"qwen reasoning opened by the text", OutputFamily::Qwen, "  <think>hmm", false, false,
     output({}, std::nullopt, "hmm", 0)},
    {"qwen plain", OutputFamily::Qwen, "  Hi there \n", false, false, output({}, "Hi there", std::nullopt, 0)},
    {"qwen call inside thinking", OutputFamily::Qwen,
     "<think>let me check <tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
     "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call> ok</think>Done",
     false, true, output({call("get_weather", R"({"city":"Paris","days":3})")}, "Done", "let me check  ok", 1)},
    {"qwen call without tools is text", OutputFamily::Qwen,
     "<tool_call><function=get_weather></function></tool_call>", false, false,
     output({}, "<tool_call><function=get_weather></function></tool_call>", std::nullopt, 0)},
    {"qwen unfinished second call", OutputFamily::Qwen,
     "A<tool_call><function=search><parameter=q>x</parameter></function></tool_call>B<tool_call><function=bare>",
     false, true, output({call("search", R"({"q":"x"})"), call("bare", "{}")}, "AB", std::nullopt, 1)},
    {"qwen block without function is dropped", OutputFamily::Qwen, "x<tool_call>junk</tool_call>y", false, true,
     output({}, "xy", std::nullopt, 0)},
    {"qwen empty function name is dropped", OutputFamily::Qwen, "<tool_call><function= ></function></tool_call>",
     false, true, output({}, std::nullopt, std::nullopt, 0)},
    {"qwen repeated parameter keeps the last", OutputFamily::Qwen,
     "<tool_call><function=other><parameter=b>[1, 2]</parameter><parameter=a>x y</parameter>"
     "<parameter=b>true</parameter></function></tool_call>",
     false, true, output({call("other", R"({"a":"x y","b":true})")}, std::nullopt, std::nullopt, 1)},
    // Gemma 4.
    {"gemma opener beginning", OutputFamily::Gemma4, "<|channel", false, false,
     output({}, std::nullopt, std::nullopt, 0)},
    {"gemma thought and answer", OutputFamily::Gemma4, "<|channel>thought\nthink<channel|>Hi", false, false,
     output({}, "Hi", "think", 0)},
    {"gemma answer", OutputFamily::Gemma4, "Hi", false, false, output({}, "Hi", std::nullopt, 0)},
    {"gemma open reasoning", OutputFamily::Gemma4, "thinking more", true, false,
     output({}, std::nullopt, "thinking more", 0)},
    {"gemma open reasoning closed", OutputFamily::Gemma4, "a<channel|> b ", true, false, output({}, "b", "a", 0)},
    // Laguna.
    {"laguna typed values", OutputFamily::Laguna,
     "<tool_call>get_weather<arg_key>city</arg_key><arg_value>42</arg_value><arg_key>days</arg_key>"
     "<arg_value>42</arg_value></tool_call>",
     false, true, output({call("get_weather", R"({"city":"42","days":42})")}, std::nullopt, std::nullopt, 1)},
    {"laguna unclosed block still yields its call", OutputFamily::Laguna,
     "</think>x<tool_call>search<arg_key>q</arg_key><arg_value>a</arg_value></tool_call>"
     "<tool_call>bare<arg_key>k</arg_key><arg_value>1</arg_va",
     false, true, output({call("search", R"({"q":"a"})"), call("bare", "{}")}, "x", std::nullopt, 1)},
    {"laguna nested object and unfinished object", OutputFamily::Laguna,
     "<tool_call>get_weather<arg_key>opts</arg_key><arg_value>{\"u\": \"c\"}</arg_value>"
     "<arg_key>x</arg_key><arg_value>{\"u\": </arg_value></tool_call>",
     false, true,
     output({call("get_weather", R"({"opts":{"u":"c"},"x":"{\"u\": "})")}, std::nullopt, std::nullopt, 1)},
    {"laguna reasoning not searched for calls", OutputFamily::Laguna,
     "<think>r <tool_call>bare</tool_call></think> answer", false, true,
     output({}, "answer", "r <tool_call>bare</tool_call>", 0)},
    {"laguna open reasoning", OutputFamily::Laguna, "deep thought", true, true,
     output({}, std::nullopt, "deep thought", 0)},
    {"laguna empty name dropped", OutputFamily::Laguna, "a<tool_call> <arg_key>k</arg_key></tool_call>b", false,
     true, output({}, "ab", std::nullopt, 0)},
    // Granite.
    {"granite opener with a tool prefix", OutputFamily::Granite, "{\"name\": \"get_w", false, true,
     output({}, std::nullopt, std::nullopt, 0)},
    {"granite opener exactly", OutputFamily::Granite, " {\"name\": \"", false, true,
     output({}, std::nullopt, std::nullopt, 0)},
    {"granite opener with no such tool", OutputFamily::Granite, "{\"name\": \"zzz\"}", false, true,
     output({}, "{\"name\": \"zzz\"}", std::nullopt, 0)},
    {"granite leading call", OutputFamily::Granite,
     "{\"name\": \"search\", \"arguments\": {\"q\": \"x\"}} then <tool_call>{\"name\": \" bare \"}</tool_call>",
     false, true, output({call("search", R"({"q":"x"})"), call("bare", "{}")}, "then", std::nullopt, 2)},
    {"granite leading call unfinished", OutputFamily::Granite, "{\"name\": \"search\", \"arguments\": {\"q\"", false,
     true, output({}, std::nullopt, std::nullopt, 0)},
    {"granite string arguments kept", OutputFamily::Granite,
     "<tool_call>{\"name\": \"unlisted\", \"arguments\": \"{\\\"a\\\":1}\"}</tool_call>", false, true,
     output({call("unlisted", R"({"a":1})")}, std::nullopt, std::nullopt, 1)},
    {"granite invalid block dropped", OutputFamily::Granite, "a <tool_call>{nope</tool_call> b", false, true,
     output({}, "a  b", std::nullopt, 0)},
    {"granite without tools", OutputFamily::Granite, "{\"name\": \"search\"", false, false,
     output({}, "{\"name\": \"search\"", std::nullopt, 0)},
    // Other and Harmony dispatch.
    {"other", OutputFamily::Other, " <think>x</think> y ", false, true,
     output({}, "<think>x</think> y", std::nullopt, 0)},
    {"gpt-oss dispatch", OutputFamily::GptOss,
     "<|channel|>commentary to=functions.search <|constrain|>json<|message|>{\"q\":1}<|call|>", false, true,
     output({call("search", "{\"q\":1}")}, std::nullopt, std::nullopt, 1)},
    {"unknown family code uses harmony", static_cast<OutputFamily>(9), "hi<|return|>", false, false,
     output({}, "hi", std::nullopt, 0)},
};

INSTANTIATE_TEST_SUITE_P(Table, Families, ::testing::ValuesIn(kCases));

TEST(Families, NoToolsNoCalls) {
  const std::string texts[] = {
      "<tool_call><function=get_weather></function></tool_call>",
      "<tool_call>get_weather<arg_key>a</arg_key><arg_value>1</arg_value></tool_call>",
      "{\"name\": \"get_weather\", \"arguments\": {}}",
      "<|channel|>commentary to=functions.get_weather<|message|>{}<|call|>",
      "to=get_weather<|message|><atem:invoke name=\"get_weather\"></atem:invoke>",
  };
  for (int f = 0; f <= 6; ++f) {
    for (const auto& t : texts) {
      EXPECT_TRUE(parse_tool_calls_from_text(static_cast<OutputFamily>(f), t, false, std::nullopt).tool_calls.empty())
          << f << " " << t;
    }
  }
}

TEST(Harmony, ChannelsTable) {
  struct H {
    const char* what;
    std::string text;
    bool tools;
    ParsedOutput expected;
  };
  const H cases[] = {
      {"analysis then final",
       "<|channel|>analysis<|message|> think <|end|><|start|>assistant<|channel|>final<|message|>Hello<|return|>",
       false, output({}, "Hello", "think", 0)},
      {"two analysis messages", "<|channel|>analysis<|message|>a<|end|><|channel|>analysis<|message|> b ", false,
       output({}, std::nullopt, "a\nb", 0)},
      {"function call", "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|> {\"city\":1} <|call|>",
       true, output({call("get_weather", "{\"city\":1}")}, std::nullopt, std::nullopt, 1)},
      {"function call disabled", "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|> {} <|call|>",
       false, output({}, " {} ", std::nullopt, 0)},
      {"namespace recipient kept whole", "<|channel|>commentary to=browser.search<|message|>{}<|call|>", true,
       output({call("browser.search", "{}")}, std::nullopt, std::nullopt, 1)},
      // A call whose body has no end marker yet is still being written.
      {"unfinished call is not complete", "<|channel|>commentary to=functions.f<|message|>{\"a\": 1", true,
       output({call("f", "{\"a\": 1")}, std::nullopt, std::nullopt, 0)},
      {"finished call before an unfinished one",
       "<|channel|>commentary to=functions.f<|message|>{}<|call|><|start|>assistant<|channel|>commentary "
       "to=functions.g<|message|>{",
       true, output({call("f", "{}"), call("g", "{")}, std::nullopt, std::nullopt, 1)},
      {"commentary without recipient is content", "<|channel|>commentary<|message|>note", true,
       output({}, "note", std::nullopt, 0)},
      {"missing message marker ends parsing", "<|channel|>final<|message|>A<|end|><|channel|>final", false,
       output({}, "A", std::nullopt, 0)},
      {"no channel marker", "  plain answer <|return|> junk", false, output({}, "plain answer", std::nullopt, 0)},
      {"no channel marker, return wins", "x<|call|>y<|return|>", false, output({}, "x<|call|>y", std::nullopt, 0)},
      {"no channel marker, call cut", "x<|call|>y<|end|>", false, output({}, "x", std::nullopt, 0)},
      {"empty final body is present content", "<|channel|>final<|message|><|return|>", false,
       output({}, "", std::nullopt, 0)},
      {"last message runs to the end", "<|channel|>final<|message|>par tial", false,
       output({}, "par tial", std::nullopt, 0)},
      {"final parts join untrimmed", "<|channel|>final<|message|> a <|end|><|channel|>final<|message|>b", false,
       output({}, " a b", std::nullopt, 0)},
      {"other header skipped", "<|channel|>weird<|message|>x<|end|>", false, output({}, std::nullopt, std::nullopt, 0)},
      {"text before the first channel is ignored", "junk<|channel|>final<|message|>ok", false,
       output({}, "ok", std::nullopt, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_harmony(c.text, c.tools), c.expected) << c.what;
  }
}

TEST(MuseGlimmer, MessagesTable) {
  struct M {
    const char* what;
    std::string text;
    bool reasoning;
    bool tools;
    ParsedOutput expected;
  };
  const std::string invoke2 =
      "<|start|>assistant to=get_weather<|message|><atem:invoke name=\"get_weather\">"
      "<atem:parameter name=\"city\"> 42 </atem:parameter><atem:parameter name=\"days\"> 42 </atem:parameter>"
      "</atem:invoke><atem:invoke name=\"unlisted\"><atem:parameter name=\"v\">not json</atem:parameter>";
  const M cases[] = {
      {"reasoning then answer",
       "plan it<|eom|><|start|>assistant to=user<|message|>Hello<|eot|>", true, false,
       output({}, "Hello", "plan it", 0)},
      {"header first", "assistant to=user<|message|>Hi", false, false, output({}, "Hi", std::nullopt, 0)},
      {"recipient being written", "to=us", false, false, output({}, std::nullopt, std::nullopt, 0)},
      {"recipient followed by words", "to=user hello there", false, false,
       output({}, "to=user hello there", std::nullopt, 0)},
      {"unfinished header after start dropped", "assistant<|message|>A<|eot|><|start|>assis", false, false,
       output({}, "A", std::nullopt, 0)},
      {"unfinished header after a start is dropped", "<|start|>x", true, false, output({}, std::nullopt, std::nullopt, 0)},
      {"two words after to= (header first)", "assistant to=a b<|message|>x", false, false,
       output({}, "assistant to=a b<|message|>x", std::nullopt, 0)},
      {"role case-insensitive", "ASSISTANT to=self<|message|>r<|eom|><|start|>Assistant<|message|>a", false, false,
       output({}, "a", "r", 0)},
      {"role user ends parsing", "x<|eom|><|start|>user<|message|>no", true, false,
       output({}, std::nullopt, "x", 0)},
      {"two invokes, second open", "r<|eom|>" + invoke2, true, true,
       output({call("get_weather", R"({"city":" 42 ","days":42})"), call("unlisted", R"({"v":"not json"})")}, std::nullopt, "r", 1)},
      {"tool recipient without invoke is answer", "assistant to=get_weather<|message|> plain ", false, true,
       output({}, "plain", std::nullopt, 0)},
      {"tool recipient without index is answer", "assistant to=get_weather<|message|><atem:invoke name=\"x\"></atem:invoke>",
       false, false, output({}, "<atem:invoke name=\"x\"></atem:invoke>", std::nullopt, 0)},
      {"text after eom that is no message is dropped", "assistant<|message|>A<|eom|>trailing words", false, false,
       output({}, "A", std::nullopt, 0)},
      {"answers join with a line feed", "assistant<|message|>A<|eot|><|start|>assistant to=user<|message|>B", false,
       false, output({}, "A\nB", std::nullopt, 0)},
  };
  auto idx = tools();
  for (const auto& c : cases) {
    EXPECT_EQ(parse_muse_glimmer_output(c.text, c.reasoning, c.tools ? idx : std::nullopt), c.expected) << c.what;
  }
  // A long stretch after "<|start|>" without a header within reach is answer text.
  std::string long_text = "<|start|>" + std::string(120, 'x') + "<|message|>y";
  EXPECT_EQ(parse_muse_glimmer_output(long_text, true, std::nullopt),
            output({}, std::string(120, 'x') + "<|message|>y", std::nullopt, 0));
}

}  // namespace
}  // namespace quillet::tokenizer::parsers

namespace quillet::tokenizer::parsers {
namespace {

// Random mixes of every family's markers with text: no parser may throw,
// the complete-call count never exceeds the calls, and arguments this code
// writes itself are JSON.
// Thousands of short messages without end markers: every message is read
// (each marker is searched once over the text, not once per message).
TEST(Families, ManyMessagesWithoutEndMarkers) {
  constexpr int kMessages = 20000;
  std::string harmony, muse = "assistant<|message|>x";
  for (int i = 0; i < kMessages; ++i) harmony += "<|channel|>final<|message|>x";
  for (int i = 1; i < kMessages; ++i) muse += "<|start|>assistant<|message|>x";
  EXPECT_EQ(parse_harmony(harmony, false).content, std::string(kMessages, 'x'));
  auto answer = parse_muse_glimmer_output(muse, false, std::nullopt).content;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 2u * kMessages - 1);
}

TEST(Families, RandomMarkupNeverBreaksTheParsers) {
  const char* pieces[] = {"<think>", "</think>", "<tool_call>", "</tool_call>", "<function=", "</function>",
                          "<parameter=", "</parameter>", ">", "<arg_key>", "</arg_key>", "<arg_value>",
                          "</arg_value>", "{\"name\": \"", "search", "get_weather", "\"", "}", "{", "\"arguments\": ",
                          "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>", "<|start|>", "final",
                          "analysis", "commentary to=functions.search ", "<|channel>thought\n", "<channel|>", "<|eom|>",
                          "<|eot|>", "assistant to=self", "assistant to=search", "to=user", "<atem:invoke name=\"",
                          "\">", "</atem:invoke>", "<atem:parameter name=\"", "</atem:parameter>", " ", "\n", "42",
                          "text", "\xE6\x96\x87", "\xFF"};
  std::mt19937 rng(99);
  auto idx = tools();
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += pieces[rng() % std::size(pieces)];
    for (int f = 0; f <= 7; ++f) {
      for (bool open : {false, true}) {
        ParsedOutput out;
        ASSERT_NO_THROW(out = parse_tool_calls_from_text(static_cast<OutputFamily>(f), text, open,
                                                         rng() % 2 ? idx : std::nullopt))
            << f << " " << text;
        EXPECT_LE(out.complete_calls, out.tool_calls.size());
        if (f == 1 || f == 3 || f == 4) {
          for (const auto& c : out.tool_calls) {
            EXPECT_FALSE(nlohmann::json::parse(c.arguments, nullptr, false).is_discarded()) << c.arguments;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillet::tokenizer::parsers
