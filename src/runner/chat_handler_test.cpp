// /v1/chat/completions in process: refusals in their order, what reaches
// the engine per choice, and the whole answer built from scripted events.
#include "runner/chat_handler.hpp"

#include <gtest/gtest.h>

#include "runner/handler_test_support.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;
namespace ts = test_support;

http::Response call(ts::FakeServed& served, std::string body, const std::function<void()>& engine = {}) {
  auto state = served.state;
  return ts::run(
      [state, req = ts::post("/v1/chat/completions", std::move(body))]() mutable {
        return chat_completions_handler(*state, std::move(req));
      },
      engine);
}

json body_of(http::Response& r) { return json::parse(ts::read_all(r)); }

std::string chat(std::string_view extra, std::string_view content = "hi") {
  return std::string(R"({"model":"m","messages":[{"role":"user","content":)") + json(std::string(content)).dump() +
         "}]" + std::string(extra) + "}";
}

std::string with_file(std::string_view part) {
  return std::string(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"read"},)") +
         std::string(part) + "]}]}";
}

TEST(ChatHandler, NoModelComesFirstAfterTheBodyRead) {
  ts::FakeServed served;
  served.state->main_model = nullptr;
  http::Response r = call(served, chat(R"(,"file_metadata":"bogus")"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r).dump(), R"({"error":{"message":"no model is loaded","type":"model_not_loaded"}})");
  http::Response bad = call(served, R"({"model":"m","messages":"hi"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(body_of(bad)["error"]["message"].get<std::string>().starts_with(
      "Failed to deserialize the JSON body into the target type: messages: "));
}

TEST(ChatHandler, RefusesWithTheTextsAndCodesInOrder) {
  struct Case {
    std::string body;
    std::string message;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {chat(R"(,"file_metadata":"bogus")"), R"(file_metadata must be "full" (default) or "off", got "bogus")"},
      {with_file(R"({"type":"file","file":{"file_id":"f1","filename":"a.pdf"}})"),
       "file attachment \"a.pdf\" references a file_id \u2014 this server has no file storage; send the bytes inline "
       "as base64 `file_data`"},
      {with_file(R"({"type":"document","title":"T","source":{"type":"url","url":"http://x"}})"),
       "file attachment \"T\" references a URL \u2014 this server does not fetch documents; send the bytes inline as "
       "a base64 `source`"},
      {with_file(R"({"type":"input_file"})"),
       "could not read file attachment \"unnamed file\" \u2014 expected inline base64 bytes (`file_data`, or a base64 "
       "`source` on the Anthropic surface)"},
      {with_file(R"({"type":"file","file":{"file_data":"AAAA","filename":"b.pdf"}})"),
       "file attachment \"b.pdf\" cannot be read: this build of the runner does not read documents; send the text "
       "itself as a text part"},
      {chat(R"(,"stream_options":{})"), "stream_options requires stream: true"},
      {chat(R"(,"n":9)"), "n must be 1..=8 (got 9)"},
      {chat(R"(,"max_tokens":0)"), "max_tokens must be at least 1 (got 0)"},
      {chat("", std::string(300, 'x')),
       "the prompt is 319 tokens but the model's context window is 256; reduce the input (or restart with a larger "
       "--max-ctx)",
       "context_length_exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ts::FakeServed served;
    http::Response r = call(served, c.body);
    EXPECT_EQ(r.status, 400);
    const json e = body_of(r)["error"];
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e.contains("code"), c.code.has_value());
    if (c.code) EXPECT_EQ(e["code"], *c.code);
    EXPECT_TRUE(served.nothing_submitted());
  }
}

TEST(ChatHandler, SubmitsEveryChoiceThenCollectsThemInOrder) {
  ts::FakeServed served;
  std::vector<engine::EngineRequest> seen;
  http::Response r = call(served, chat(R"(,"n":3,"seed":10,"stop":"END","max_completion_tokens":7)"), [&] {
    for (int i = 0; i < 3; ++i) seen.push_back(served.take());
    ts::answer(seen[0], {engine::AdmittedEvent{3, 30}, engine::TokenEvent{std::nullopt, 'a'},
                         engine::DoneEvent{{}, false}});
    ts::answer(seen[1], {engine::TokenEvent{std::nullopt, 'b'}});  // closed without an end
    auto cut = ts::byte_tokens("END!");
    cut.push_back(engine::DoneEvent{{}, true});
    ts::answer(seen[2], cut);
  });
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].sampling.seed, 10 + i);
    EXPECT_EQ(seen[i].max_new_tokens, 7u);
    EXPECT_EQ(seen[i].prompt, seen[0].prompt);
    EXPECT_FALSE(seen[i].images.has_value());
  }
  const json body = body_of(r);
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "tiny");
  ASSERT_EQ(body["choices"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body["choices"][i]["index"], i);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "a");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(body["choices"][1]["message"]["content"], "b");
  EXPECT_EQ(body["choices"][1]["finish_reason"], "length");
  // Cut to nothing: no content, and the stop string decides.
  EXPECT_TRUE(body["choices"][2]["message"]["content"].is_null());
  EXPECT_EQ(body["choices"][2]["finish_reason"], "stop");
  EXPECT_EQ(body["usage"]["prompt_tokens"], 30);  // raised by the admission
  EXPECT_EQ(body["usage"]["completion_tokens"], 6);
  EXPECT_EQ(body["usage"]["total_tokens"], 36);
  EXPECT_EQ(body["usage"]["prompt_tokens_details"]["cached_tokens"], 3);
}

TEST(ChatHandler, AnEngineErrorOnAnyChoiceIsTheWholeAnswer) {
  ts::FakeServed served;
  http::Response r = call(served, chat(R"(,"n":2)"), [&] {
    auto first = served.take();
    auto second = served.take();
    ts::answer(first, {engine::TokenEvent{std::nullopt, 'a'}, engine::DoneEvent{}});
    ts::answer(second, {engine::ErrorEvent{"pool exhausted", std::nullopt, engine::ErrorClass::OutOfMemory}});
  });
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body_of(r).dump(), R"({"error":{"message":"pool exhausted","type":"server_error"}})");
}

TEST(ChatHandler, ToolCallsComeBackWithIdsAndTheirFinishReason) {
  ts::FakeServed served;
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
      R"("properties":{"city":{"type":"string"}}}}}])";
  http::Response r = call(served, chat(tools), [&] {
    auto req = served.take();
    auto events = ts::byte_tokens(
        "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>");
    events.push_back(engine::DoneEvent{});
    ts::answer(req, events);
  });
  ASSERT_EQ(r.status, 200);
  const json choice = body_of(r)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  const json call = choice["message"]["tool_calls"][0];
  EXPECT_TRUE(call["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "get_weather");
  EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), json({{"city", "Paris"}}));
}

}  // namespace
}  // namespace quillet::runner
