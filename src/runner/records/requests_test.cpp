#include "runner/records/requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_env.hpp"

namespace quillet::runner::records {
namespace {

using json_record::read_text;

// The error text without its " at line L column C" tail.
template <typename T>
std::string refusal(std::string_view body) {
  auto r = read_text<T>(body);
  if (r) return "<read>";
  std::string s = r.error().to_string();
  if (auto at = s.rfind(" at line "); at != std::string::npos) s.resize(at);
  return s;
}

template <typename T>
T ok(std::string_view body) {
  auto r = read_text<T>(body);
  EXPECT_TRUE(r.has_value()) << body << "\n" << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : T{};
}

// Bodies as the official openai client writes them (keys in its order,
// nulls left out, content parts, tools, response formats).
TEST(ChatCompletionRequestRecord, ReadsBodiesOfTheOpenAiClient) {
  auto plain = ok<ChatCompletionRequest>(
      R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],"model":"qwen"})");
  EXPECT_EQ(plain.model, "qwen");
  ASSERT_EQ(plain.messages.size(), 2u);
  EXPECT_EQ(plain.messages[1]["content"], "Hi");
  EXPECT_EQ(plain.n, 1u);
  EXPECT_FALSE(plain.stream);
  EXPECT_FALSE(plain.logprobs);
  EXPECT_FALSE(plain.ignore_eos);
  EXPECT_EQ(plain.presence_penalty, 0.0f);
  EXPECT_EQ(plain.frequency_penalty, 0.0f);
  EXPECT_FALSE(plain.tools || plain.max_tokens || plain.stop || plain.logit_bias || plain.metadata || plain.seed);

  auto full = ok<ChatCompletionRequest>(R"({
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "What is in this image?"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo=", "detail": "low"}}]},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\"}"}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "sunny"}],
    "model": "qwen",
    "frequency_penalty": 0.5, "logit_bias": {"50256": -100, "+12": 2.5}, "logprobs": true, "top_logprobs": 5,
    "max_completion_tokens": 64, "n": 2, "parallel_tool_calls": false, "presence_penalty": -1,
    "reasoning_effort": "low", "response_format": {"type": "json_schema", "json_schema": {"name": "x", "schema": {"type": "object"}, "strict": true}},
    "seed": 42, "stop": ["\n\n", "END"], "stream": true, "stream_options": {"include_usage": true},
    "temperature": 1, "tool_choice": "required",
    "tools": [{"type": "function", "function": {"name": "get_weather", "description": "d",
               "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}],
    "top_p": 0.9, "user": "u-1", "metadata": {}, "store": false, "modalities": ["text"], "verbosity": "low",
    "service_tier": "auto", "prompt_cache_key": "k", "safety_identifier": "s"})");
  EXPECT_EQ(full.messages.size(), 3u);
  EXPECT_EQ(full.max_completion_tokens, 64u);
  EXPECT_EQ(full.n, 2u);
  EXPECT_EQ(full.temperature, 1.0f);
  EXPECT_EQ(full.presence_penalty, -1.0f);
  EXPECT_EQ(full.top_logprobs, 5u);
  ASSERT_TRUE(full.stop);
  EXPECT_EQ(full.stop->items, (std::vector<std::string>{"\n\n", "END"}));
  ASSERT_TRUE(full.logit_bias);
  EXPECT_EQ(full.logit_bias->at("50256"), -100.0f);
  EXPECT_EQ(full.logit_bias->at("+12"), 2.5f);
  EXPECT_EQ(*full.tool_choice, "required");
  EXPECT_EQ((*full.response_format)["json_schema"]["schema"]["type"], "object");
  EXPECT_EQ((*full.stream_options)["include_usage"], true);
  EXPECT_EQ(full.parallel_tool_calls, false);
  EXPECT_EQ(full.modalities, (std::vector<std::string>{"text"}));
  EXPECT_TRUE(full.metadata->is_object());
  ASSERT_EQ(full.tools->size(), 1u);

  EXPECT_EQ(ok<ChatCompletionRequest>(R"({"model":"m","messages":[],"stop":"END"})").stop->items,
            (std::vector<std::string>{"END"}));
}

TEST(ChatCompletionRequestRecord, NullsDefaultsAndPositionalForm) {
  auto a = ok<ChatCompletionRequest>(
      R"({"model":"m","messages":[],"tools":null,"stop":null,"top_k":null,"metadata":null,"logit_bias":{"42":5,"42":7}})");
  EXPECT_FALSE(a.tools || a.stop || a.top_k || a.metadata);
  EXPECT_EQ(a.logit_bias->at("42"), 7.0f);
  EXPECT_TRUE(ok<ChatCompletionRequest>(R"({"model":"m","messages":[],"stop":[]})").stop->items.empty());

  auto arr = ok<ChatCompletionRequest>(R"(["m", []])");
  EXPECT_EQ(arr.model, "m");
  EXPECT_EQ(arr.n, 1u);
  EXPECT_FALSE(arr.tools);
  // Values are taken in declaration order.
  auto arr3 = ok<ChatCompletionRequest>(R"(["m", [], [{"type":"function"}], "auto"])");
  EXPECT_EQ(arr3.tools->size(), 1u);
  EXPECT_EQ(*arr3.tool_choice, "auto");
}

const char* const kChatNames =
    "`model`, `messages`, `tools`, `tool_choice`, `parallel_tool_calls`, `max_tokens`, `max_completion_tokens`, "
    "`temperature`, `top_p`, `top_k`, `min_p`, `repeat_penalty`, `repeat_last_n`, `ignore_eos`, `presence_penalty`, "
    "`frequency_penalty`, `n`, `logprobs`, `top_logprobs`, `stream_options`, `seed`, `stop`, `stream`, "
    "`chat_template_kwargs`, `response_format`, `logit_bias`, `reasoning_effort`, `reasoning`, `verbosity`, `ocr`, "
    "`mm_processor_kwargs`, `skip_special_tokens`, `file_metadata`, `max_pages`, `pdf_mode`, `forensics`, `user`, "
    "`safety_identifier`, `prompt_cache_key`, `service_tier`, `modalities`, `store`, `metadata`";

TEST(ChatCompletionRequestRecord, Refusals) {
  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"messages":[]})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m","model":"m","messages":[]})", "duplicate field `model`"},
      {R"({"model":"m","tools":null,"tools":[],"messages":[]})", "duplicate field `tools`"},
      {R"({"model":"m","messages":[],"Model":"m"})",
       std::string("Model: unknown field `Model`, expected one of ") + kChatNames},
      {R"({"model":"m","messages":[],"stream":null})", "stream: invalid type: null, expected a boolean"},
      {R"({"model":"m","messages":[],"n":null})", "n: invalid type: null, expected u32"},
      {R"({"model":"m","messages":[],"n":-1})", "n: invalid value: integer `-1`, expected u32"},
      {R"({"model":"m","messages":[],"n":1.5})", "n: invalid type: floating point `1.5`, expected u32"},
      {R"({"model":"m","messages":[],"presence_penalty":null})",
       "presence_penalty: invalid type: null, expected f32"},
      {R"({"model":"m","messages":[],"top_logprobs":256})",
       "top_logprobs: invalid value: integer `256`, expected u8"},
      {R"({"model":"m","messages":[],"temperature":"1"})",
       "temperature: invalid type: string \"1\", expected f32"},
      {R"({"model":"m","messages":[],"max_tokens":-5})", "max_tokens: invalid value: integer `-5`, expected usize"},
      {R"({"model":"m","messages":[],"seed":1.0})", "seed: invalid type: floating point `1.0`, expected u64"},
      {R"({"model":"m","messages":[],"max_pages":4294967296})",
       "max_pages: invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","messages":[],"stop":[1]})", "stop: data did not match any variant of untagged enum Stop"},
      {R"({"model":"m","messages":[],"stop":{}})", "stop: data did not match any variant of untagged enum Stop"},
      {R"({"model":"m","messages":[],"logit_bias":{"1":"x"}})",
       "logit_bias.1: invalid type: string \"x\", expected f32"},
      {R"({"model":"m","messages":[],"logit_bias":[]})", "logit_bias: invalid type: sequence, expected a map"},
      {R"({"model":"m","messages":[],"modalities":["text",1]})",
       "modalities[1]: invalid type: integer `1`, expected a string"},
      {R"({"model":"m","messages":{}})", "messages: invalid type: map, expected a sequence"},
      {R"({"model":"m","messages":null})", "messages: invalid type: null, expected a sequence"},
      {R"("hi")", "invalid type: string \"hi\", expected struct ChatCompletionRequest"},
      {R"([])", "invalid length 0, expected struct ChatCompletionRequest with 43 elements"},
      {R"(["m"])", "invalid length 1, expected struct ChatCompletionRequest with 43 elements"},
      {R"({"model":"m","messages":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<ChatCompletionRequest>(c.body), c.text) << c.body;

  // Values read and refused later by the handler stay readable here.
  for (const char* body : {R"({"model":"m","messages":[],"top_logprobs":25})",
                           R"({"model":"m","messages":[],"modalities":[]})",
                           R"({"model":"m","messages":[],"reasoning":{"effort":"high"}})",
                           R"({"model":"m","messages":[],"max_tokens":0,"max_completion_tokens":5})",
                           R"({"model":"m","messages":[5, "x"]})"}) {
    EXPECT_EQ(refusal<ChatCompletionRequest>(body), "<read>") << body;
  }
}

TEST(ChatCompletionRequestRecord, ReadErrorMessages) {
  auto unknown = read_text<ChatCompletionRequest>(R"({"model":"m","messages":[],"best_of":2})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(request_read_error_message(unknown.error()), "Unrecognized request argument supplied: best_of");
  auto data = read_text<ChatCompletionRequest>(R"({"model":"m","messages":[],"n":"2"})");
  ASSERT_FALSE(data);
  EXPECT_EQ(request_read_error_message(data.error()),
            "Failed to deserialize the JSON body into the target type: n: invalid type: string \"2\", expected u32 "
            "at line 1 column 34");
  auto syntax = read_text<ChatCompletionRequest>(R"({"model":"m",)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(request_read_error_message(syntax.error()).rfind("Failed to parse the request body as JSON: ", 0), 0u);
}

TEST(CompletionRequestRecord, ReadsClientBodiesAndDefaults) {
  auto a = ok<CompletionRequest>(R"({"model":"m","prompt":"Hello"})");
  EXPECT_EQ(a.prompt.items, (std::vector<std::string>{"Hello"}));
  EXPECT_FALSE(a.prompt.list);
  EXPECT_EQ(a.max_tokens, 128u);
  EXPECT_EQ(a.presence_penalty, 0.0f);
  EXPECT_FALSE(a.stream);
  EXPECT_FALSE(a.temperature || a.top_k || a.seed || a.stop || a.logit_bias || a.logprobs || a.user);

  // As the openai client sends a streamed completion.
  auto b = ok<CompletionRequest>(
      R"({"model":"m","prompt":["a","b"],"max_tokens":0,"temperature":1,"logprobs":255,"stop":"\n",
               "stream":true,"stream_options":{"include_usage":true},"logit_bias":{"50256":-100},"seed":7,"user":"u"})");
  EXPECT_TRUE(b.prompt.list);
  EXPECT_EQ(b.prompt.items.size(), 2u);
  EXPECT_EQ(b.max_tokens, 0u);
  EXPECT_EQ(b.temperature, 1.0f);
  EXPECT_EQ(b.logprobs, 255u);
  EXPECT_EQ(b.stop->items, (std::vector<std::string>{"\n"}));
  EXPECT_TRUE(b.stream);
  EXPECT_EQ(b.logit_bias->at("50256"), -100.0f);

  auto empty = ok<CompletionRequest>(R"({"model":"m","prompt":[],"top_k":null,"stop":null})");
  EXPECT_TRUE(empty.prompt.list);
  EXPECT_TRUE(empty.prompt.items.empty());
  EXPECT_FALSE(empty.stop);

  auto arr = ok<CompletionRequest>(R"(["m", "Hello"])");
  EXPECT_EQ(arr.max_tokens, 128u);
  // Stream options without stream read; the handler refuses them.
  EXPECT_TRUE(ok<CompletionRequest>(R"({"model":"m","prompt":"x","stream_options":{"include_usage":true}})")
                  .stream_options);
}

TEST(CompletionRequestRecord, Refusals) {
  const std::string names =
      "`model`, `prompt`, `max_tokens`, `temperature`, `top_p`, `top_k`, `min_p`, `repeat_penalty`, "
      "`presence_penalty`, `frequency_penalty`, `seed`, `stop`, `stream`, `stream_options`, `logit_bias`, `logprobs`, "
      "`user`";
  const std::string prompt_text = "prompt: data did not match any variant of untagged enum Prompt";
  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"model":"m","prompt":[1,2,3]})", prompt_text},
      {R"({"model":"m","prompt":[[1,2]]})", prompt_text},
      {R"({"model":"m","prompt":null})", prompt_text},
      {R"({"model":"m","prompt":5})", prompt_text},
      {R"({"model":"m","prompt":["a",1]})", prompt_text},
      {R"({"model":"m","prompt":"x","stop":3})", "stop: data did not match any variant of untagged enum Stop"},
      {R"({"model":"m","prompt":"x","max_tokens":null})", "max_tokens: invalid type: null, expected usize"},
      {R"({"model":"m","prompt":"x","max_tokens":1.5})", "max_tokens: invalid type: floating point `1.5`, expected usize"},
      {R"({"model":"m","prompt":"x","logprobs":256})", "logprobs: invalid value: integer `256`, expected u8"},
      {R"({"model":"m","prompt":"x","logprobs":true})", "logprobs: invalid type: boolean `true`, expected u8"},
      {R"({"model":"m","prompt":"x","temperature":"hot"})", "temperature: invalid type: string \"hot\", expected f32"},
      {R"({"model":"m","prompt":"x","n":2})", "n: unknown field `n`, expected one of " + names},
      {R"({"model":"m","model":"m","prompt":"x"})", "duplicate field `model`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `prompt`"},
      {R"([])", "invalid length 0, expected struct CompletionRequest with 17 elements"},
      {R"(["m"])", "invalid length 1, expected struct CompletionRequest with 17 elements"},
      {R"("hi")", "invalid type: string \"hi\", expected struct CompletionRequest"},
      {R"({"model":"m","prompt":"x"} x)", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<CompletionRequest>(c.body), c.text) << c.body;
}

// Bodies as the official anthropic client writes them.
TEST(MessagesRequestRecord, ReadsClientBodies) {
  auto m = ok<MessagesRequest>(R"({"max_tokens":1024,"messages":[{"role":"user","content":"Hello, Claude"}],
      "model":"m","system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],
      "temperature":0.5,"stop_sequences":["END"],"stream":true,
      "thinking":{"type":"enabled","budget_tokens":2048},
      "tools":[{"name":"get_weather","description":"d","input_schema":{"type":"object","properties":{}}},
               {"type":"web_search_20250305","name":"web_search","max_uses":3}],
      "tool_choice":{"type":"auto","disable_parallel_tool_use":true},"metadata":{"user_id":"u-1"}})");
  EXPECT_EQ(m.max_tokens, 1024u);
  EXPECT_EQ(m.stop_sequences, (std::vector<std::string>{"END"}));
  EXPECT_TRUE(m.stream);
  EXPECT_EQ(m.tools->size(), 2u);
  EXPECT_EQ((*m.thinking)["budget_tokens"], 2048);

  auto bare = ok<MessagesRequest>(R"({"model":"m","max_tokens":16,"messages":[],"system":null,"temperature":null})");
  EXPECT_TRUE(bare.stop_sequences.empty());
  EXPECT_FALSE(bare.system || bare.temperature);
  EXPECT_FALSE(bare.stream);
  EXPECT_EQ(ok<MessagesRequest>(R"({"model":"m","max_tokens":16,"messages":[],"system":5})").system, Json(5));
  EXPECT_EQ(ok<MessagesRequest>(R"(["m", 16, []])").max_tokens, 16u);
}

TEST(MessagesRequestRecord, Refusals) {
  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `max_tokens`"},
      {R"({"model":"m","max_tokens":1})", "missing field `messages`"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stop_sequences":null})",
       "stop_sequences: invalid type: null, expected a sequence"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stop_sequences":"END"})",
       "stop_sequences: invalid type: string \"END\", expected a sequence"},
      {R"({"model":"m","max_tokens":1.0,"messages":[]})",
       "max_tokens: invalid type: floating point `1.0`, expected usize"},
      {R"({"model":"m","max_tokens":-1,"messages":[]})", "max_tokens: invalid value: integer `-1`, expected usize"},
      {R"({"model":"m","max_tokens":1,"messages":[],"max_pages":4294967296})",
       "max_pages: invalid value: integer `4294967296`, expected u32"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":null})", "stream: invalid type: null, expected a boolean"},
      {R"({"model":"m","max_tokens":1,"messages":[],"top_logprobs":1})",
       "top_logprobs: unknown field `top_logprobs`, expected one of `model`, `max_tokens`, `messages`, `mcp_servers`, "
       "`system`, `tools`, `tool_choice`, `stop_sequences`, `temperature`, `top_p`, `top_k`, `min_p`, `seed`, "
       "`thinking`, `stream`, `metadata`, `service_tier`, `ocr`, `mm_processor_kwargs`, `file_metadata`, "
       "`max_pages`, `pdf_mode`, `forensics`, `cache_control`, `inference_geo`, `user_profile_id`, "
       "`context_management`"},
      {R"({"model":"m","max_tokens":1,"max_tokens":1,"messages":[]})", "duplicate field `max_tokens`"},
      {R"(["m", 16])", "invalid length 2, expected struct MessagesRequest with 27 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct MessagesRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<MessagesRequest>(c.body), c.text) << c.body;
}

TEST(CountTokensRequestRecord, ReadsAndRefuses) {
  auto c = ok<CountTokensRequest>(
      R"({"messages":[{"role":"user","content":"Hi"}],"model":"m","system":"s","ocr":null,"tools":[]})");
  EXPECT_EQ(c.messages.size(), 1u);
  EXPECT_FALSE(c.ocr);
  EXPECT_EQ(ok<CountTokensRequest>(R"(["m", []])").model, "m");

  const std::string names =
      "`model`, `messages`, `system`, `tools`, `thinking`, `file_metadata`, `max_pages`, `pdf_mode`, `forensics`, "
      "`ocr`, `context_management`";
  EXPECT_EQ(refusal<CountTokensRequest>(R"({"model":"m","max_tokens":16,"messages":[]})"),
            "max_tokens: unknown field `max_tokens`, expected one of " + names);
  EXPECT_EQ(refusal<CountTokensRequest>(R"({"model":"m","messages":[],"stream":false})"),
            "stream: unknown field `stream`, expected one of " + names);
  EXPECT_EQ(refusal<CountTokensRequest>(R"({"messages":[]})"), "missing field `model`");
  EXPECT_EQ(refusal<CountTokensRequest>(R"({"model":"m"})"), "missing field `messages`");
  EXPECT_EQ(refusal<CountTokensRequest>(R"(["m"])"),
            "invalid length 1, expected struct CountTokensRequest with 11 elements");
}

TEST(ResponsesRequestRecord, ReadsClientBodiesAndTheOutputDefault) {
  {
    testing::ScopedEnv env("QUILLET_MAX_OUTPUT_TOKENS", std::nullopt);
    auto r = ok<ResponsesRequest>(R"({"model":"m","input":"Tell me a joke"})");
    EXPECT_EQ(r.input, "Tell me a joke");
    EXPECT_EQ(r.max_output_tokens, 1024u);
    EXPECT_FALSE(r.stream);
    EXPECT_FALSE(r.tools || r.instructions || r.include || r.metadata);
    EXPECT_EQ(ok<ResponsesRequest>(R"(["m", "Tell me a joke"])").max_output_tokens, 1024u);
  }
  for (const char* bad : {"0", "-3", "", "12x"}) {
    testing::ScopedEnv env("QUILLET_MAX_OUTPUT_TOKENS", bad);
    EXPECT_EQ(ok<ResponsesRequest>(R"({"model":"m","input":"x"})").max_output_tokens, 1024u) << bad;
  }
  {
    testing::ScopedEnv env("QUILLET_MAX_OUTPUT_TOKENS", "77");
    EXPECT_EQ(ok<ResponsesRequest>(R"({"model":"m","input":"x"})").max_output_tokens, 77u);
    EXPECT_EQ(ok<ResponsesRequest>(R"({"model":"m","input":"x","max_output_tokens":0})").max_output_tokens, 0u);
    EXPECT_EQ(minimal_responses_request().max_output_tokens, 77u);
  }
  auto m = minimal_responses_request();
  EXPECT_EQ(m.model, "");
  EXPECT_EQ(m.input, "");

  auto full = ok<ResponsesRequest>(R"({"input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]},
      {"type":"function_call_output","call_id":"c","output":"ok"}],"model":"m","instructions":"Be brief.",
      "include":["message.output_text.logprobs"],"top_logprobs":20,"stream":true,
      "text":{"format":{"type":"json_schema","name":"x","schema":{"type":"object"}},"verbosity":"low"},
      "reasoning":{"effort":"high"},"tools":[{"type":"function","name":"f","parameters":{}}],
      "context_management":[{"type":"compaction","compact_threshold":1000}],"metadata":null,"store":false})");
  EXPECT_EQ(full.input.size(), 2u);
  EXPECT_EQ(full.include, (std::vector<std::string>{"message.output_text.logprobs"}));
  EXPECT_EQ(full.top_logprobs, 20u);
  EXPECT_FALSE(full.metadata);
  EXPECT_TRUE(ok<ResponsesRequest>(R"({"model":"m","input":null})").input.is_null());
}

TEST(ResponsesRequestRecord, Refusals) {
  struct Case {
    const char* body;
    std::string text;
  };
  const Case cases[] = {
      {R"({"model":"m"})", "missing field `input`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m","input":"x","max_output_tokens":null})", "max_output_tokens: invalid type: null, expected usize"},
      {R"({"model":"m","input":"x","stream":null})", "stream: invalid type: null, expected a boolean"},
      {R"({"model":"m","input":"x","top_logprobs":256})", "top_logprobs: invalid value: integer `256`, expected u8"},
      {R"({"model":"m","input":"x","top_k":1.0})", "top_k: invalid type: floating point `1.0`, expected usize"},
      {R"({"model":"m","input":"x","include":[5]})", "include[0]: invalid type: integer `5`, expected a string"},
      {R"({"model":"m","input":"x","input":"y"})", "duplicate field `input`"},
      {R"([])", "invalid length 0, expected struct ResponsesRequest with 37 elements"},
      {R"(["m"])", "invalid length 1, expected struct ResponsesRequest with 37 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<ResponsesRequest>(c.body), c.text) << c.body;
  auto unknown = read_text<ResponsesRequest>(R"({"model":"m","input":"x","Model":"m"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(request_read_error_message(unknown.error()), "Unrecognized request argument supplied: Model");
}

TEST(CompactRequestRecord, ReadsAndRefuses) {
  auto a = ok<CompactRequest>(R"({"input":"hello"})");
  EXPECT_FALSE(a.model);
  EXPECT_EQ(a.input, "hello");
  EXPECT_TRUE(ok<CompactRequest>(R"({"input":null})").input.is_null());
  auto b = ok<CompactRequest>(R"({"input":"a","prompt_cache_options":{"anything":[1,2]},"prompt_cache_retention":"24h"})");
  EXPECT_TRUE(b.prompt_cache_options);
  EXPECT_EQ(ok<CompactRequest>(R"([null, "hello"])").input, "hello");

  EXPECT_EQ(refusal<CompactRequest>("{}"), "missing field `input`");
  EXPECT_EQ(refusal<CompactRequest>(R"({"input":"a","stream":true})"),
            "stream: unknown field `stream`, expected one of `model`, `input`, `instructions`, `previous_response_id`, "
            "`prompt_cache_key`, `prompt_cache_options`, `prompt_cache_retention`, `service_tier`");
  EXPECT_EQ(refusal<CompactRequest>(R"({"input":"a","input":"b"})"), "duplicate field `input`");
  EXPECT_EQ(refusal<CompactRequest>(R"({"input":"a","model":5})"), "model: invalid type: integer `5`, expected a string");
  EXPECT_EQ(refusal<CompactRequest>("[null]"), "invalid length 1, expected struct CompactRequest with 8 elements");
  EXPECT_EQ(refusal<CompactRequest>("[]"), "invalid length 0, expected struct CompactRequest with 8 elements");
}

TEST(EmbeddingAndRerankRecords, ReadAndRefuse) {
  auto e = ok<EmbeddingRequest>(R"({"input":["a",[1,2]],"model":"m","encoding_format":"base64"})");
  EXPECT_EQ(e.input.size(), 2u);
  EXPECT_EQ(e.encoding_format, "base64");
  EXPECT_TRUE(ok<EmbeddingRequest>(R"({"model":"m","input":null,"dimensions":null})").input.is_null());
  EXPECT_EQ(ok<EmbeddingRequest>(R"({"model":"m","input":"x","dimensions":256})").dimensions, 256u);
  EXPECT_EQ(refusal<EmbeddingRequest>(R"({"model":"m"})"), "missing field `input`");
  EXPECT_EQ(refusal<EmbeddingRequest>(R"({"model":"m","input":"x","dimensions":-1})"),
            "dimensions: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(refusal<EmbeddingRequest>(R"({"model":"m","input":"x","n":1})"),
            "n: unknown field `n`, expected one of `model`, `input`, `encoding_format`, `dimensions`, `user`");
  EXPECT_EQ(refusal<EmbeddingRequest>(R"(["m"])"),
            "invalid length 1, expected struct EmbeddingRequest with 5 elements");

  auto r = ok<RerankRequest>(R"({"model":"m","query":"q","documents":["a","b"],"top_n":1})");
  EXPECT_EQ(r.documents.size(), 2u);
  EXPECT_FALSE(r.return_documents);
  EXPECT_FALSE(r.instruction);
  EXPECT_TRUE(ok<RerankRequest>(R"({"model":"m","query":"q","documents":[]})").documents.empty());
  EXPECT_EQ(refusal<RerankRequest>(R"({"query":"q","documents":["a"]})"), "missing field `model`");
  EXPECT_EQ(refusal<RerankRequest>(R"({"model":"m","query":"q"})"), "missing field `documents`");
  EXPECT_EQ(refusal<RerankRequest>(R"({"model":"m","query":"q","documents":["a","b",7]})"),
            "documents[2]: invalid type: integer `7`, expected a string");
  EXPECT_EQ(refusal<RerankRequest>(R"({"model":"m","query":"q","documents":[],"return_documents":null})"),
            "return_documents: invalid type: null, expected a boolean");
  EXPECT_EQ(refusal<RerankRequest>(R"(["m","q"])"),
            "invalid length 2, expected struct RerankRequest with 6 elements");
}

}  // namespace
}  // namespace quillet::runner::records
