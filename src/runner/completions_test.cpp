// /v1/completions in process: body refusals, request checks, what reaches
// the engine, and the whole and streamed answers built from scripted
// engine events.
#include "runner/completions.hpp"

#include <gtest/gtest.h>

#include "runner/handler_test_support.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;
namespace ts = test_support;

http::Response call(ts::FakeServed& served, std::string body, std::string_view content_type = "application/json",
                    const std::function<void()>& engine = {}) {
  auto state = served.state;
  return ts::run(
      [state, req = ts::post("/v1/completions", std::move(body), content_type)]() mutable {
        return completions_handler(*state, std::move(req));
      },
      engine);
}

json error_of(http::Response& r) { return json::parse(ts::read_all(r))["error"]; }

TEST(CompletionsHandler, RefusesBodiesAndRequestsWithTheClientsTexts) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string message;  // a prefix when it ends with "..."
    std::optional<std::string> code;
  };
  const std::string long_prompt(300, 'x');
  const std::vector<Case> cases = {
      {R"({"model":"m","prompt":"hi"})", "text/plain", 400, "requests must have content-type: application/json"},
      {R"({"model":"m","prompt":"hi","foo":1})", "application/json", 400,
       "Unrecognized request argument supplied: foo"},
      {R"({"model":"m","prompt":"hi","n":2})", "application/json", 400, "Unrecognized request argument supplied: n"},
      {R"({"model":"m","prompt":"hi","echo":true})", "application/json; charset=utf-8", 400,
       "Unrecognized request argument supplied: echo"},
      {R"({"model":"m","prompt":)", "application/json", 400, "Failed to parse the request body as JSON: ..."},
      {R"({"model":"m","prompt":[1,2]})", "application/json", 400,
       "Failed to deserialize the JSON body into the target type: ..."},
      {R"({"model":"m","prompt":"hi","logprobs":256})", "application/json", 400,
       "Failed to deserialize the JSON body into the target type: logprobs: ..."},
      {R"({"model":"m","prompt":"hi","temperature":3})", "application/json", 400,
       "temperature must be between 0 and 2 (got 3)"},
      {R"({"model":"m","prompt":"hi","logprobs":21})", "application/json", 400, "logprobs must be 0..=20 (got 21)"},
      {R"({"model":"m","prompt":"hi","logit_bias":{"x1":1}})", "application/json", 400,
       "logit_bias key \"x1\" is not a token id"},
      {R"({"model":"m","prompt":"hi","logit_bias":{"512":1}})", "application/json", 400,
       "logit_bias token id 512 is out of vocabulary"},
      {R"({"model":"m","prompt":"hi","max_tokens":0})", "application/json", 400,
       "max_tokens must be at least 1 (got 0)"},
      {R"({"model":"m","prompt":"hi","stream_options":{}})", "application/json", 400,
       "stream_options requires stream: true"},
      {R"({"model":"m","prompt":")" + long_prompt + R"("})", "application/json", 400,
       "the prompt is 300 tokens but the model's context window is 256; reduce the input (or restart with a larger "
       "--max-ctx)",
       "context_length_exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ts::FakeServed served;
    http::Response r = call(served, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    const json e = error_of(r);
    EXPECT_EQ(e["type"], "invalid_request_error");
    const std::string message = e["message"];
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(e.contains("code"), c.code.has_value());
    if (c.code) EXPECT_EQ(e["code"], *c.code);
    EXPECT_FALSE(e.contains("param"));
    // Nothing reaches the engine for a refused request.
    EXPECT_TRUE(served.nothing_submitted());
  }
}

TEST(CompletionsHandler, NoModelIsAnsweredOnlyAfterTheBodyRead) {
  ts::FakeServed served;
  served.state->main_model = nullptr;
  http::Response bad = call(served, "{");
  EXPECT_EQ(bad.status, 400);
  http::Response r = call(served, R"({"model":"m","prompt":"hi"})");
  EXPECT_EQ(r.status, 503);
  const json e = error_of(r);
  EXPECT_EQ(e["type"], "model_not_loaded");
  EXPECT_EQ(e["message"], "no model is loaded; start quillet with a `model` in config");
}

TEST(CompletionsHandler, BuildsTheEngineRequestFromRequestSettingsAndDefaults) {
  ts::FakeServed served;
  served.state->max_output_ceiling = 64;
  served.state->sampling.temp = 0.5f;
  served.state->sampling.repeat_last_n = 32;
  engine::EngineRequest seen;
  http::Response r = call(served,
                          R"({"model":"m","prompt":["ab","ignored"],"max_tokens":500,"top_p":0.9,"seed":7,)"
                          R"("logit_bias":{"+97":-5.5},"logprobs":3,"frequency_penalty":0.5})",
                          "application/json", [&] {
                            seen = served.take();
                            ts::answer(seen, {engine::DoneEvent{}});
                          });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen.prompt, (std::vector<std::uint32_t>{'a', 'b'}));
  EXPECT_EQ(seen.max_new_tokens, 64u);
  EXPECT_EQ(seen.sampling.seed, 7u);
  EXPECT_EQ(seen.sampling.temperature, 0.5f);  // the runner setting
  EXPECT_EQ(seen.sampling.top_p, 0.9f);        // the request
  EXPECT_EQ(seen.sampling.repeat_last_n, 32u);
  EXPECT_EQ(seen.sampling.frequency_penalty, 0.5f);
  EXPECT_EQ(seen.sampling.logit_bias, (std::vector<std::pair<std::uint32_t, float>>{{97, -5.5f}}));
  EXPECT_EQ(seen.stop_ids, (std::vector<std::uint32_t>{258}));
  EXPECT_EQ(seen.logprobs, 1);
  EXPECT_EQ(seen.top_logprobs, 3);
}

TEST(CompletionsHandler, WholeAnswerCutsAtTheEarliestStopAndCountsEveryToken) {
  ts::FakeServed served;
  auto events = ts::byte_tokens("abc END\nx");
  events.insert(events.begin(), engine::AdmittedEvent{2, 5});
  events.push_back(engine::DoneEvent{{}, true});
  http::Response r = call(served, R"({"model":"m","prompt":"hello","stop":["\n","END"]})", "application/json", [&] {
    auto req = served.take();
    ts::answer(req, events);
  });
  ASSERT_EQ(r.status, 200);
  const std::string text = ts::read_all(r);
  const json body = json::parse(text);
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("cmpl-"));
  EXPECT_EQ(body["id"].get<std::string>().size(), 5u + 32u);
  EXPECT_EQ(body["object"], "text_completion");
  EXPECT_EQ(body["model"], "tiny");
  EXPECT_EQ(body["choices"][0]["text"], "abc ");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(body["choices"][0]["logprobs"].is_null());
  // The record's declared order, details in key order.
  EXPECT_TRUE(text.ends_with(R"("usage":{"prompt_tokens":5,"completion_tokens":9,"total_tokens":14,)"
                             R"("prompt_tokens_details":{"cache_write_tokens":3,"cached_tokens":2}}})"))
      << text;
}

TEST(CompletionsHandler, WholeAnswerFinishReasonsAndEngineErrors) {
  struct Case {
    std::vector<engine::EngineEvent> tail;
    unsigned status;
    std::string finish_or_type;
  };
  const std::vector<Case> cases = {
      {{engine::DoneEvent{{}, false}}, 200, "stop"},
      {{engine::DoneEvent{{}, true}}, 200, "length"},
      {{}, 200, "length"},  // closed without an end
      {{engine::ErrorEvent{"no room", "context_length_exceeded", engine::ErrorClass::RequestDoesNotFit}}, 400,
       "invalid_request_error"},
      {{engine::ErrorEvent{"out of pages", std::nullopt, engine::ErrorClass::OutOfMemory}}, 503, "server_error"},
      {{engine::ErrorEvent{"broken", std::nullopt, engine::ErrorClass::Other}}, 500, "internal_error"},
  };
  for (const auto& c : cases) {
    ts::FakeServed served;
    auto events = ts::byte_tokens("ok");
    events.insert(events.end(), c.tail.begin(), c.tail.end());
    http::Response r = call(served, R"({"model":"m","prompt":"hi"})", "application/json", [&] {
      auto req = served.take();
      ts::answer(req, events);
    });
    EXPECT_EQ(r.status, c.status);
    const json body = json::parse(ts::read_all(r));
    if (c.status == 200) {
      EXPECT_EQ(body["choices"][0]["text"], "ok");
      EXPECT_EQ(body["choices"][0]["finish_reason"], c.finish_or_type);
    } else {
      EXPECT_EQ(body["error"]["type"], c.finish_or_type);
    }
  }
}

// A streamed request: the handler's answer and the submitted request.
struct Streamed {
  http::Response response;
  engine::EngineRequest request;
};

Streamed stream(ts::FakeServed& served, std::string body) {
  Streamed s;
  s.response = call(served, std::move(body));
  s.request = served.take();
  return s;
}

std::vector<std::string> texts(const std::vector<json>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    if (c.is_object() && !c["choices"].empty()) out.push_back(c["choices"][0]["text"]);
  }
  return out;
}

TEST(CompletionsStream, SendsTextAsItComesThenFinishUsageAndDone) {
  ts::FakeServed served;
  Streamed s = stream(served, R"({"model":"m","prompt":"hey","stream":true,"stop":"END"})");
  ASSERT_EQ(s.response.status, 200);
  EXPECT_EQ(*s.response.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(*s.response.headers.get("cache-control"), "no-cache");
  auto events = ts::byte_tokens("abcEND");
  events.insert(events.begin(), engine::AdmittedEvent{1, 3});
  events.push_back(engine::DoneEvent{});
  auto reply = s.request.reply;  // still open: later events are not waited for
  ts::answer(s.request, events);
  const auto chunks = ts::sse_json(ts::drain(*s.response.body));
  ASSERT_GE(chunks.size(), 3u);
  // "EN" goes out before the stop string is complete; nothing after it.
  EXPECT_EQ(texts(chunks), (std::vector<std::string>{"a", "b", "c", "E", "N", ""}));
  const json& finish = chunks[chunks.size() - 3];
  EXPECT_EQ(finish["choices"][0]["finish_reason"], "stop");
  const json& usage = chunks[chunks.size() - 2];
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_EQ(usage["usage"].dump(),
            R"({"completion_tokens":6,"prompt_tokens":3,"prompt_tokens_details":{"cache_write_tokens":2,)"
            R"("cached_tokens":1},"total_tokens":9})");
  EXPECT_EQ(chunks.back(), "[DONE]");
  // The stream let go of the reply channel once it finished.
  EXPECT_TRUE(reply.is_closed());
  const std::string id = chunks.front()["id"];
  for (const auto& c : chunks) {
    if (c.is_object()) EXPECT_EQ(c["id"], id);
  }
}

TEST(CompletionsStream, EndsWithLengthOrStopAndHidesEngineErrors) {
  struct Case {
    std::vector<engine::EngineEvent> tail;
    std::string finish;
  };
  const std::vector<Case> cases = {
      {{engine::DoneEvent{{}, true}}, "length"},
      {{}, "length"},
      {{engine::ErrorEvent{"boom", std::nullopt, engine::ErrorClass::Other}}, "stop"},
  };
  for (const auto& c : cases) {
    ts::FakeServed served;
    Streamed s = stream(served, R"({"model":"m","prompt":"hey","stream":true})");
    auto events = ts::byte_tokens("hi");
    events.insert(events.end(), c.tail.begin(), c.tail.end());
    ts::answer(s.request, events);
    const auto chunks = ts::sse_json(ts::drain(*s.response.body));
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(texts(chunks), (std::vector<std::string>{"h", "i", ""}));
    EXPECT_EQ(chunks[2]["choices"][0]["finish_reason"], c.finish);
    EXPECT_EQ(chunks[2].dump().find("boom"), std::string::npos);
  }
}

TEST(CompletionsStream, LogprobsComeWithEveryTokenAndOffsetsCountCharacters) {
  ts::FakeServed served;
  Streamed s = stream(served, R"({"model":"m","prompt":"h\u00e9","stream":true,"logprobs":1})");
  auto with_lp = [](std::uint32_t id, float lp) {
    return engine::TokenEvent{engine::TokenLogprobs{lp, {{id, lp}, {'z', -4.0f}}}, id};
  };
  // "é" arrives as two byte tokens: the first adds no text yet.
  ts::answer(s.request, {with_lp(0xC3, -0.5f), with_lp(0xA9, -0.25f), with_lp('x', -1.0f), engine::DoneEvent{}});
  const auto chunks = ts::sse_json(ts::drain(*s.response.body));
  ASSERT_EQ(chunks.size(), 6u);
  EXPECT_EQ(texts(chunks), (std::vector<std::string>{"", "\u00e9", "x", ""}));
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 3; ++i) offsets.push_back(chunks[i]["choices"][0]["logprobs"]["text_offset"][0]);
  // The prompt is 2 characters; the lone lead byte decodes to nothing.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(chunks[1]["choices"][0]["logprobs"]["token_logprobs"][0], -0.25);
  EXPECT_EQ(chunks[2]["choices"][0]["logprobs"]["top_logprobs"][0].dump(), R"({"x":-1.0,"z":-4.0})");
  EXPECT_TRUE(chunks[3]["choices"][0]["logprobs"].is_null());
}

TEST(CompletionsStream, DroppingTheBodyLetsTheEngineKnow) {
  ts::FakeServed served;
  Streamed s = stream(served, R"({"model":"m","prompt":"hey","stream":true})");
  auto reply = s.request.reply;
  (void)reply.send(engine::TokenEvent{std::nullopt, 'a'});
  http::Poll first = s.response.body->poll([] {});
  EXPECT_EQ(first.state, http::Poll::State::Ready);
  EXPECT_FALSE(reply.is_closed());
  s.response.body.reset();  // the client went away
  EXPECT_TRUE(reply.is_closed());
}

}  // namespace
}  // namespace quillet::runner
