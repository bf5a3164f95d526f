// The reply helpers the completion handlers share.
#include "runner/reply.hpp"

#include <gtest/gtest.h>

#include "runner/handler_test_support.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;

TEST(Reply, TruncateAtStopCutsAtTheEarliestNonEmptyStop) {
  struct Case {
    std::string text;
    std::vector<std::string> stops;
    std::string kept;
    bool found;
  };
  const std::vector<Case> cases = {
      {"abc END\nx", {"END", "\n"}, "abc ", true},
      {"abc END\nx", {"\n", "END"}, "abc ", true},
      {"abc", {}, "abc", false},
      {"abc", {"", ""}, "abc", false},
      {"ENDabc", {"END"}, "", true},
      {"abEN", {"END"}, "abEN", false},
  };
  for (const auto& c : cases) {
    auto [kept, found] = truncate_at_stop(c.text, c.stops);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
}

TEST(Reply, HoldbackKeepsOnlyATailThatCouldStillBecomeAMarkerOrStop) {
  const std::vector<std::string_view> markers = {"<tool_call>", "<think>", "</think>"};
  struct Case {
    std::string text;
    std::vector<std::string> stops;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"Hello <tool", {}, 6},          // five bytes of the marker held
      {"Hello <x", {}, 8},             // cannot continue any marker
      {"Hello <tool_call>", {}, 17},   // a whole marker is the parser's
      {"abcEN", {"END"}, 3},           // two bytes of a stop string
      {"abcEND", {"END"}, 6},          // the whole stop string is not held
      {"<", {}, 0},                    // the whole text is a prefix
      {"plain", {}, 5},
      {"caf\xC3\xA9<thi", {}, 5},       // a marker start after a two-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(holdback_end(c.text, markers, c.stops), c.end) << c.text;
  EXPECT_EQ(holdback_end("text<", {}, {}), 5u);
}

TEST(Reply, ErrorResponsesByKind) {
  struct Case {
    HandlerError error;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {HandlerError::bad_request("too long", "context_length_exceeded"), 400,
       R"({"error":{"message":"too long","type":"invalid_request_error","code":"context_length_exceeded"}})"},
      {HandlerError::from_engine({"later", std::nullopt, engine::ErrorClass::OutOfMemory}), 503,
       R"({"error":{"message":"later","type":"server_error"}})"},
      {HandlerError::internal("engine thread is gone"), 500,
       R"({"error":{"message":"engine thread is gone","type":"internal_error"}})"},
  };
  for (const auto& c : cases) {
    http::Response r = handler_error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(test_support::read_all(r), c.body);
  }
}

TEST(Reply, ChunksWriteSortedKeysAndNulls) {
  EXPECT_EQ(chat_chunk_json("chatcmpl-1", "m", 7, 0, json{{"content", "Hel"}}, std::nullopt, std::nullopt),
            R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0,"logprobs":null}],)"
            R"("created":7,"id":"chatcmpl-1","model":"m","object":"chat.completion.chunk"})");
  EXPECT_EQ(completion_chunk_json("cmpl-1", "m", 7, "", std::nullopt, "stop"),
            R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"text":""}],)"
            R"("created":7,"id":"cmpl-1","model":"m","object":"text_completion"})");
  EXPECT_EQ(usage_chunk_json("text_completion", "cmpl-1", "m", 7, 5, 2, engine::usage_cache_details(5, 1)),
            R"({"choices":[],"created":7,"id":"cmpl-1","model":"m","object":"text_completion","usage":)"
            R"({"completion_tokens":2,"prompt_tokens":5,"prompt_tokens_details":{"cache_write_tokens":4,)"
            R"("cached_tokens":1},"total_tokens":7}})");
}

TEST(Reply, LogprobObjects) {
  const auto tok = test_support::fixture_tokenizer();
  const std::vector<std::uint32_t> ids = {'a', 0xC3, 0xA9};
  const float ninf = -std::numeric_limits<float>::infinity();
  const std::vector<engine::TokenLogprobs> records = {
      {-0.1f, {{'a', -0.1f}, {'b', ninf}}}, {-0.5f, {}}, {-0.25f, {{'a', -1.0f}, {'a', -2.0f}}}};
  const json chat = chat_logprobs_json(*tok, ids, records);
  EXPECT_EQ(chat["content"][0].dump(),
            R"({"bytes":[97],"logprob":-0.1,"token":"a","top_logprobs":[{"bytes":[97],"logprob":-0.1,"token":"a"},)"
            R"({"bytes":[98],"logprob":null,"token":"b"}]})");
  EXPECT_TRUE(chat["refusal"].is_null());
  EXPECT_EQ(chat["content"].size(), 3u);

  auto [legacy, next] = completion_logprobs_json(*tok, ids, records, 2, 10);
  EXPECT_EQ(legacy["tokens"].size(), 2u);  // the limit
  EXPECT_EQ(legacy["text_offset"].dump(), "[10,11]");
  EXPECT_EQ(next, 11u);
  // A repeated candidate text keeps the later value.
  auto [third, after] = completion_logprobs_json(*tok, std::span(ids).subspan(2), std::span(records).subspan(2), 1, 0);
  EXPECT_EQ(third["top_logprobs"][0].dump(), R"({"a":-2.0})");
  EXPECT_EQ(scalar_count("h\u00e9\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace quillet::runner
