#pragma once
// The answer records of the inference routes, written as compact JSON in
// their declared member order: text completions and the model list, chat
// completions, embeddings and rerank. Members marked "left out" are not
// written without a value; members marked "null" are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"

namespace quillet::runner::records {

struct CompletionUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<nlohmann::json> prompt_tokens_details;  // left out
  void write(json_record::JsonWriter& w) const;
};

struct CompletionChoice {
  std::string text;
  std::uint32_t index = 0;
  std::optional<nlohmann::json> logprobs;     // null
  std::optional<std::string> finish_reason;  // null
  void write(json_record::JsonWriter& w) const;
};

struct CompletionResponse {
  std::string id;
  std::string object = "text_completion";
  std::uint64_t created = 0;
  std::string model;
  std::vector<CompletionChoice> choices;
  std::optional<CompletionUsage> usage;  // left out
  std::string serialize() const;
};

struct ModelCard {
  std::string id;
  std::string object = "model";
  std::uint64_t created = 0;
  std::string owned_by;
  std::optional<bool> vision;                              // left out, as are all below
  std::optional<nlohmann::json> vision_budget;
  std::optional<nlohmann::json> task_tags;
  std::optional<nlohmann::json> architecture;
  std::optional<nlohmann::json> capabilities;
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<std::uint64_t> context_length;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> variant_of;
  std::optional<nlohmann::json> params;
  void write(json_record::JsonWriter& w) const;
};

struct ModelList {
  std::string object = "list";
  std::vector<ModelCard> data;
  std::string serialize() const;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolCallFunction function;
};

struct ChatResponseMessage {
  std::string role = "assistant";
  std::optional<std::string> content;            // null
  std::optional<std::string> refusal;            // null
  std::optional<std::string> reasoning_content;  // left out
  std::vector<ToolCall> tool_calls;              // left out when empty
  void write(json_record::JsonWriter& w) const;
};

struct ChatChoice {
  std::uint32_t index = 0;
  ChatResponseMessage message;
  std::optional<nlohmann::json> logprobs;     // null
  std::optional<std::string> finish_reason;  // null
  void write(json_record::JsonWriter& w) const;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object = "chat.completion";
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatChoice> choices;
  CompletionUsage usage;
  std::optional<nlohmann::json> ocr;  // left out
  std::string serialize() const;
};

struct EmbeddingUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t total_tokens = 0;
  void write(json_record::JsonWriter& w) const;
};

struct EmbeddingItem {
  std::string object = "embedding";
  // The float form (each element from its 32-bit value) or base64 text.
  std::variant<std::vector<float>, std::string> embedding;
  std::uint64_t index = 0;
};

struct EmbeddingList {
  std::string object = "list";
  std::vector<EmbeddingItem> data;
  std::string model;
  EmbeddingUsage usage;
  std::string serialize() const;
};

struct RerankResult {
  std::uint64_t index = 0;
  float relevance_score = 0;
  std::optional<std::string> document;  // left out
};

struct RerankResponse {
  std::string model;
  std::vector<RerankResult> results;
  EmbeddingUsage usage;
  std::string serialize() const;
};

}  // namespace quillet::runner::records
