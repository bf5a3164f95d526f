#pragma once
// Request records of the runner's inference routes, read strictly from the
// body: unknown keys refused, no aliases, null meaning "not given" for
// optional fields and refused for fields with a default. Structured members
// are kept as JSON value trees and interpreted by the handlers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_record/record.hpp"
#include "runner/records/request_fields.hpp"

namespace quillet::runner::records {

using Json = nlohmann::json;

// Body of POST /v1/chat/completions.
struct ChatCompletionRequest {
  std::string model;
  std::vector<Json> messages;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  std::optional<std::uint64_t> repeat_last_n;
  bool ignore_eos = false;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::uint32_t n = 1;
  bool logprobs = false;
  std::optional<std::uint8_t> top_logprobs;
  std::optional<Json> stream_options;
  std::optional<std::uint64_t> seed;
  std::optional<Stop> stop;
  bool stream = false;
  std::optional<Json> chat_template_kwargs;
  std::optional<Json> response_format;
  std::optional<std::map<std::string, float>> logit_bias;
  std::optional<std::string> reasoning_effort;
  std::optional<Json> reasoning;
  std::optional<std::string> verbosity;
  std::optional<Json> ocr;
  std::optional<Json> mm_processor_kwargs;
  std::optional<bool> skip_special_tokens;
  std::optional<std::string> file_metadata;
  std::optional<std::uint32_t> max_pages;
  std::optional<std::string> pdf_mode;
  std::optional<std::string> forensics;
  std::optional<std::string> user;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> service_tier;
  std::optional<std::vector<std::string>> modalities;
  std::optional<bool> store;
  std::optional<Json> metadata;

  static const json_record::Record<ChatCompletionRequest>& record();
};

// `prompt` of a text completion: one string or a list of strings.
struct Prompt {
  std::vector<std::string> items;
  bool list = false;  // given as an array
  bool operator==(const Prompt&) const = default;
};

// Body of POST /v1/completions.
struct CompletionRequest {
  std::string model;
  Prompt prompt;
  std::uint64_t max_tokens = 128;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::optional<std::uint64_t> seed;
  std::optional<Stop> stop;
  bool stream = false;
  std::optional<Json> stream_options;
  std::optional<std::map<std::string, float>> logit_bias;
  std::optional<std::uint8_t> logprobs;
  std::optional<std::string> user;

  static const json_record::Record<CompletionRequest>& record();
};

// Body of POST /v1/messages.
struct MessagesRequest {
  std::string model;
  std::uint64_t max_tokens = 0;
  std::vector<Json> messages;
  std::optional<std::vector<Json>> mcp_servers;
  std::optional<Json> system;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  std::vector<std::string> stop_sequences;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<float> min_p;
  std::optional<std::uint64_t> seed;
  std::optional<Json> thinking;
  bool stream = false;
  std::optional<Json> metadata;
  std::optional<std::string> service_tier;
  std::optional<Json> ocr;
  std::optional<Json> mm_processor_kwargs;
  std::optional<std::string> file_metadata;
  std::optional<std::uint32_t> max_pages;
  std::optional<std::string> pdf_mode;
  std::optional<std::string> forensics;
  std::optional<Json> cache_control;
  std::optional<Json> inference_geo;
  std::optional<Json> user_profile_id;
  std::optional<Json> context_management;

  static const json_record::Record<MessagesRequest>& record();
};

// Body of POST /v1/messages/count_tokens.
struct CountTokensRequest {
  std::string model;
  std::vector<Json> messages;
  std::optional<Json> system;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> thinking;
  std::optional<std::string> file_metadata;
  std::optional<std::uint32_t> max_pages;
  std::optional<std::string> pdf_mode;
  std::optional<std::string> forensics;
  std::optional<Json> ocr;
  std::optional<Json> context_management;

  static const json_record::Record<CountTokensRequest>& record();
};

// QUILLET_MAX_OUTPUT_TOKENS when it holds a positive decimal integer, else
// 1024; read anew each time, since start-up may set it.
std::uint64_t max_output_tokens_env();

// Body of POST /v1/responses.
struct ResponsesRequest {
  std::string model;
  Json input;
  std::optional<std::string> instructions;
  std::optional<std::vector<Json>> tools;
  std::optional<Json> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> previous_response_id;
  std::optional<bool> store;
  std::optional<Json> text;
  std::optional<std::vector<std::string>> include;
  std::optional<std::uint8_t> top_logprobs;
  std::uint64_t max_output_tokens = max_output_tokens_env();
  std::optional<std::uint64_t> max_tool_calls;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<float> min_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repeat_penalty;
  std::optional<std::uint64_t> seed;
  bool stream = false;
  std::optional<Json> reasoning;
  std::optional<Json> chat_template_kwargs;
  std::optional<std::string> truncation;
  std::optional<std::vector<Json>> context_management;
  std::optional<std::string> user;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> service_tier;
  std::optional<Json> metadata;
  std::optional<Json> ocr;
  std::optional<Json> mm_processor_kwargs;
  std::optional<std::string> file_metadata;
  std::optional<std::uint32_t> max_pages;
  std::optional<std::string> pdf_mode;
  std::optional<std::string> forensics;

  static const json_record::Record<ResponsesRequest>& record();
};

// A request whose `model` and `input` are empty strings and every other
// field at its default, for the compaction path to fill in.
ResponsesRequest minimal_responses_request();

// Body of POST /v1/responses/compact.
struct CompactRequest {
  std::optional<std::string> model;
  Json input;
  std::optional<std::string> instructions;
  std::optional<std::string> previous_response_id;
  std::optional<std::string> prompt_cache_key;
  std::optional<Json> prompt_cache_options;
  std::optional<std::string> prompt_cache_retention;
  std::optional<std::string> service_tier;

  static const json_record::Record<CompactRequest>& record();
};

// Body of POST /v1/embeddings.
struct EmbeddingRequest {
  std::string model;
  Json input;
  std::optional<std::string> encoding_format;
  std::optional<std::uint64_t> dimensions;
  std::optional<std::string> user;

  static const json_record::Record<EmbeddingRequest>& record();
};

// Body of POST /v1/rerank.
struct RerankRequest {
  std::string model;
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::uint64_t> top_n;
  bool return_documents = false;
  std::optional<std::string> instruction;

  static const json_record::Record<RerankRequest>& record();
};

// The message of the 400 "invalid_request_error" answer to a body that did
// not read: "Unrecognized request argument supplied: <key>" for an unknown
// key, else "Failed to parse the request body as JSON: <error>" (malformed or
// cut short) or "Failed to deserialize the JSON body into the target type:
// <error>".
std::string request_read_error_message(const json_record::ReadError& e);

}  // namespace quillet::runner::records

namespace quillet::json_record {
template <>
struct Reader<runner::records::Prompt> {
  static Result<void> read(Source& s, runner::records::Prompt& v);
};
}  // namespace quillet::json_record
