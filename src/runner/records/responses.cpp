#include "runner/records/responses.hpp"

namespace quillet::runner::records {

using json_record::JsonWriter;

namespace {

void optional_value(JsonWriter& w, std::string_view key, const std::optional<nlohmann::json>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

void optional_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void string_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

std::string start() {
  std::string out;
  out.reserve(256);
  return out;
}

}  // namespace

void CompletionUsage::write(JsonWriter& w) const {
  w.begin_object()
      .member_u64("prompt_tokens", prompt_tokens)
      .member_u64("completion_tokens", completion_tokens)
      .member_u64("total_tokens", total_tokens);
  if (prompt_tokens_details) w.key("prompt_tokens_details").value(*prompt_tokens_details);
  w.end_object();
}

void CompletionChoice::write(JsonWriter& w) const {
  w.begin_object().member("text", text).member_u64("index", index);
  optional_value(w, "logprobs", logprobs);
  optional_text(w, "finish_reason", finish_reason);
  w.end_object();
}

std::string CompletionResponse::serialize() const {
  std::string out = start();
  JsonWriter w(out);
  w.begin_object().member("id", id).member("object", object).member_u64("created", created).member("model", model);
  w.key("choices").begin_array();
  for (const auto& c : choices) c.write(w);
  w.end_array();
  if (usage) {
    w.key("usage");
    usage->write(w);
  }
  w.end_object();
  return out;
}

void ModelCard::write(JsonWriter& w) const {
  w.begin_object().member("id", id).member("object", object).member_u64("created", created).member("owned_by", owned_by);
  if (vision) w.member("vision", *vision);
  if (vision_budget) w.key("vision_budget").value(*vision_budget);
  if (task_tags) w.key("task_tags").value(*task_tags);
  if (architecture) w.key("architecture").value(*architecture);
  if (capabilities) w.key("capabilities").value(*capabilities);
  if (supported_parameters) {
    w.key("supported_parameters");
    string_list(w, *supported_parameters);
  }
  if (context_length) w.member_u64("context_length", *context_length);
  if (aliases) {
    w.key("aliases");
    string_list(w, *aliases);
  }
  if (variant_of) w.member("variant_of", *variant_of);
  if (params) w.key("params").value(*params);
  w.end_object();
}

std::string ModelList::serialize() const {
  std::string out = start();
  JsonWriter w(out);
  w.begin_object().member("object", object).key("data").begin_array();
  for (const auto& card : data) card.write(w);
  w.end_array().end_object();
  return out;
}

void ChatResponseMessage::write(JsonWriter& w) const {
  w.begin_object().member("role", role);
  optional_text(w, "content", content);
  optional_text(w, "refusal", refusal);
  if (reasoning_content) w.member("reasoning_content", *reasoning_content);
  if (!tool_calls.empty()) {
    w.key("tool_calls").begin_array();
    for (const auto& call : tool_calls) {
      w.begin_object().member("id", call.id).member("type", call.type);
      w.key("function")
          .begin_object()
          .member("name", call.function.name)
          .member("arguments", call.function.arguments)
          .end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void ChatChoice::write(JsonWriter& w) const {
  w.begin_object().member_u64("index", index).key("message");
  message.write(w);
  optional_value(w, "logprobs", logprobs);
  optional_text(w, "finish_reason", finish_reason);
  w.end_object();
}

std::string ChatCompletionResponse::serialize() const {
  std::string out = start();
  JsonWriter w(out);
  w.begin_object().member("id", id).member("object", object).member_u64("created", created).member("model", model);
  w.key("choices").begin_array();
  for (const auto& c : choices) c.write(w);
  w.end_array().key("usage");
  usage.write(w);
  if (ocr) w.key("ocr").value(*ocr);
  w.end_object();
  return out;
}

void EmbeddingUsage::write(JsonWriter& w) const {
  w.begin_object().member_u64("prompt_tokens", prompt_tokens).member_u64("total_tokens", total_tokens).end_object();
}

std::string EmbeddingList::serialize() const {
  std::string out = start();
  JsonWriter w(out);
  w.begin_object().member("object", object).key("data").begin_array();
  for (const auto& item : data) {
    w.begin_object().member("object", item.object).key("embedding");
    if (const auto* floats = std::get_if<std::vector<float>>(&item.embedding)) {
      w.begin_array();
      for (float f : *floats) w.f32(f);
      w.end_array();
    } else {
      w.string(std::get<std::string>(item.embedding));
    }
    w.member_u64("index", item.index).end_object();
  }
  w.end_array().member("model", model).key("usage");
  usage.write(w);
  w.end_object();
  return out;
}

std::string RerankResponse::serialize() const {
  std::string out = start();
  JsonWriter w(out);
  w.begin_object().member("model", model).key("results").begin_array();
  for (const auto& r : results) {
    w.begin_object().member_u64("index", r.index).member_f32("relevance_score", r.relevance_score);
    if (r.document) w.member("document", *r.document);
    w.end_object();
  }
  w.end_array().key("usage");
  usage.write(w);
  w.end_object();
  return out;
}

}  // namespace quillet::runner::records
