// The chat stream from scripted engine events, and the streaming parser
// against the family parser run over the whole text.
#include "runner/chat_stream.hpp"

#include <gtest/gtest.h>

#include "runner/handler_test_support.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;
using tokenizer::parsers::ParsedOutput;
namespace ts = test_support;

TEST(StreamingParser, EqualsTheWholeParseAtEveryLengthAndSkipsMostParses) {
  tokenizer::parsers::ToolParamIndex index{{"get_weather", {{"city", true}}}};
  const std::optional<tokenizer::parsers::ToolParamIndex> with_tools = index, no_tools;
  const std::vector<std::string> texts = {
      "Hello world, this is plain text.  And more  ",
      "<think>\nI think so.\n</think>\n\nThe answer is 42. <tool_call>\n<function=get_weather>\n"
      "<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call> after the call",
      "  leading spaces then text",
      "a < b and c > d, then <tool_ca and more",
      "reasoning without a closing tag, then more reasoning",
      "Caf\u00e9 \u3000 wide space\u3000x \u00e9",
      "text</think>more text after",
      "<tool_call>\n<function=get_weather>\n<parameter=city>\nRome\n</parameter>\n</function>\n</tool_call>",
      "\n\n<think>deep</think>",
  };
  for (OutputSyntax syntax : {OutputSyntax::Qwen, OutputSyntax::Other}) {
    for (bool open : {false, true}) {
      for (const auto* tools : {&with_tools, &no_tools}) {
        for (const auto& text : texts) {
          StreamingParser parser(syntax, open, tools);
          for (std::size_t n = 0; n <= text.size(); ++n) {
            // Decoded text never ends inside a character.
            if (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) continue;
            const std::string_view prefix(text.data(), n);
            const ParsedOutput expected = tokenizer::parsers::parse_tool_calls_from_text(syntax, prefix, open, *tools);
            ASSERT_EQ(parser.update(prefix), expected) << "text: " << text << "\nprefix: " << prefix;
          }
          // Other: only while the content is still empty.
          if (syntax == OutputSyntax::Other) EXPECT_LE(parser.full_parses(), 4u) << text;
        }
      }
    }
  }
  // Plain prose is appended without parsing it again.
  StreamingParser parser(OutputSyntax::Qwen, false, &no_tools);
  std::string text = "Once";
  for (int i = 0; i < 200; ++i) {
    text += " upon";
    parser.update(text);
  }
  EXPECT_LE(parser.full_parses(), 2u);
  EXPECT_EQ(*parser.update(text).content, text);
}

ChatStreamContext context(std::size_t stop_count = 0) {
  ChatStreamContext c;
  c.id = "chatcmpl-test";
  c.model = "tiny";
  c.created = 7;
  c.tokenizer = ts::fixture_tokenizer();
  c.prompt_tokens = 4;
  c.text_tokens = 4;
  c.output_syntax = OutputSyntax::Qwen;
  (void)stop_count;
  return c;
}

// Runs a stream over scripted choices; each choice's events are queued
// before the stream starts and its channel is closed.
std::vector<json> run_stream(ChatStreamContext c, const std::vector<std::vector<engine::EngineEvent>>& choices) {
  std::vector<engine::EventReceiver> receivers;
  for (const auto& events : choices) {
    auto [tx, rx] = engine::make_reply_channel();
    for (const auto& e : events) (void)tx.send(e);
    receivers.push_back(std::move(rx));
  }
  auto body = chat_stream(std::move(c), std::move(receivers));
  return ts::sse_json(ts::drain(*body));
}

std::vector<engine::EngineEvent> tokens_then(std::string_view text, std::vector<engine::EngineEvent> tail) {
  auto events = ts::byte_tokens(text);
  events.insert(events.end(), tail.begin(), tail.end());
  return events;
}

// "<delta key>:<text>" per chunk of one choice, plus "finish:<reason>".
std::vector<std::string> deltas(const std::vector<json>& chunks, std::size_t index) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    if (!c.is_object() || !c.contains("choices") || c["choices"].empty()) continue;
    const json& ch = c["choices"][0];
    if (ch["index"] != index) continue;
    for (const auto& [k, v] : ch["delta"].items()) {
      out.push_back(k + ":" + (v.is_string() ? v.get<std::string>() : v.dump()));
    }
    if (!ch["finish_reason"].is_null()) out.push_back("finish:" + ch["finish_reason"].get<std::string>());
  }
  return out;
}

std::string joined_content(const std::vector<std::string>& d) {
  std::string out;
  for (const auto& s : d) {
    if (s.starts_with("content:")) out += s.substr(8);
  }
  return out;
}

TEST(ChatStream, RoleChunksFirstThenEachChoiceFinishesUsageAndDone) {
  const auto chunks = run_stream(context(), {tokens_then("hi", {engine::AdmittedEvent{1, 6}, engine::DoneEvent{}}),
                                             tokens_then("yo", {engine::DoneEvent{{}, true}})});
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0]["choices"][0]["index"], 0);
  EXPECT_EQ(chunks[1]["choices"][0]["index"], 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(chunks[i]["choices"][0]["delta"].dump(), R"({"role":"assistant"})");
    EXPECT_TRUE(chunks[i]["choices"][0]["logprobs"].is_null());
  }
  EXPECT_EQ(joined_content(deltas(chunks, 0)), "hi");
  EXPECT_EQ(deltas(chunks, 0).back(), "finish:stop");
  EXPECT_EQ(joined_content(deltas(chunks, 1)), "yo");
  EXPECT_EQ(deltas(chunks, 1).back(), "finish:length");
  const json& usage = chunks[chunks.size() - 2];
  EXPECT_EQ(usage["object"], "chat.completion.chunk");
  EXPECT_EQ(usage["usage"].dump(),
            R"({"completion_tokens":4,"prompt_tokens":6,"prompt_tokens_details":{"cache_write_tokens":5,)"
            R"("cached_tokens":1,"image_tokens":2},"total_tokens":10})");
  EXPECT_EQ(chunks.back(), "[DONE]");
}

TEST(ChatStream, HoldsBackPartialMarkersAndStopsWithoutSendingTheStopString) {
  ChatStreamContext c = context();
  c.tools = tokenizer::parsers::ToolParamIndex{{"f", {}}};
  auto chunks = run_stream(c, {tokens_then("Hello <tool_call>\n<function=f>\n</function>\n</tool_call>", {engine::DoneEvent{}})});
  auto d = deltas(chunks, 0);
  // The blank before the held-back marker start has gone out already.
  EXPECT_EQ(joined_content(d), "Hello ");
  for (const auto& s : d) EXPECT_EQ(s.find("<tool"), std::string::npos) << s;
  ASSERT_GE(d.size(), 3u);
  EXPECT_TRUE(d[d.size() - 2].starts_with("tool_calls:")) << d[d.size() - 2];
  EXPECT_EQ(d.back(), "finish:tool_calls");
  const json call = chunks[chunks.size() - 4]["choices"][0]["delta"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "f");
  EXPECT_EQ(call["index"], 0);
  EXPECT_EQ(call["type"], "function");
  EXPECT_TRUE(call["id"].get<std::string>().starts_with("call_"));

  ChatStreamContext s = context();
  s.stop = {"END"};
  // Later events are not waited for once the stop string is complete.
  chunks = run_stream(s, {tokens_then("abcENDxyz", {})});
  d = deltas(chunks, 0);
  EXPECT_EQ(joined_content(d), "abc");
  EXPECT_EQ(d.back(), "finish:stop");
  EXPECT_EQ(std::count(d.begin(), d.end(), "finish:stop"), 1);
}

TEST(ChatStream, SingleToolCallSendsOnlyTheFirst) {
  ChatStreamContext c = context();
  c.tools = tokenizer::parsers::ToolParamIndex{{"f", {}}, {"g", {}}};
  c.single_tool_call = true;
  const std::string two =
      "<tool_call>\n<function=f>\n</function>\n</tool_call><tool_call>\n<function=g>\n</function>\n</tool_call>";
  const auto chunks = run_stream(c, {tokens_then(two, {engine::DoneEvent{}})});
  int calls = 0;
  for (const auto& s : deltas(chunks, 0)) calls += s.starts_with("tool_calls:") ? 1 : 0;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(deltas(chunks, 0).back(), "finish:tool_calls");
}

TEST(ChatStream, EngineErrorSendsAnErrorEventAndStillFinishes) {
  const auto chunks =
      run_stream(context(), {tokens_then("ok", {engine::ErrorEvent{"slot lost", std::nullopt, engine::ErrorClass::Other}})});
  bool error_seen = false;
  for (const auto& c : chunks) {
    if (c.is_object() && c.contains("error")) {
      EXPECT_EQ(c.dump(), R"({"error":{"message":"slot lost","type":"engine_error"}})");
      error_seen = true;
    }
  }
  EXPECT_TRUE(error_seen);
  EXPECT_EQ(deltas(chunks, 0).back(), "finish:stop");
  EXPECT_EQ(chunks.back(), "[DONE]");
}

TEST(ChatStream, CharactersAreNeverCutAndLogprobsRideWithText) {
  ChatStreamContext c = context();
  c.logprobs = true;
  auto lp = [](std::uint32_t id) { return engine::TokenEvent{engine::TokenLogprobs{-0.5f, {{id, -0.5f}}}, id}; };
  const auto chunks = run_stream(c, {{lp(0xC3), lp(0xA9), lp('!'), engine::DoneEvent{}}});
  const auto d = deltas(chunks, 0);
  EXPECT_EQ(d[1], "content:\u00e9");
  // The chunk that carries "é" carries both tokens' entries.
  json carrying;
  for (const auto& ch : chunks) {
    if (ch.is_object() && !ch["choices"].empty() && ch["choices"][0]["delta"].value("content", "") == "\u00e9") {
      carrying = ch["choices"][0]["logprobs"];
    }
  }
  ASSERT_TRUE(carrying.is_object());
  EXPECT_EQ(carrying["content"].size(), 2u);
  EXPECT_TRUE(chunks[0]["choices"][0]["logprobs"].is_null());
}

TEST(ChatStream, DroppingTheStreamClosesEveryReceiver) {
  auto [tx1, rx1] = engine::make_reply_channel();
  auto [tx2, rx2] = engine::make_reply_channel();
  std::vector<engine::EventReceiver> receivers;
  receivers.push_back(std::move(rx1));
  receivers.push_back(std::move(rx2));
  auto body = chat_stream(context(), std::move(receivers));
  EXPECT_EQ(body->poll([] {}).state, http::Poll::State::Ready);
  body.reset();
  EXPECT_TRUE(tx1.is_closed());
  EXPECT_TRUE(tx2.is_closed());
}

}  // namespace
}  // namespace quillet::runner
