#include "runner/records/requests.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/env.hpp"

namespace quillet::runner::records {

namespace {

using json_record::custom_field;
using json_record::defaulted;
using json_record::field;
using json_record::Mode;
using json_record::Record;
using json_record::Unknown;
using json_record::Usize;

// Optional fields of the request records may also be left off the end of
// the positional form.
constexpr Mode kOpt = Mode::OptionalTrailing;

}  // namespace

const Record<ChatCompletionRequest>& ChatCompletionRequest::record() {
  using R = ChatCompletionRequest;
  static const Record<R> r{
      "ChatCompletionRequest",
      Unknown::Refuse,
      {
          field<&R::model>("model"),
          field<&R::messages>("messages"),
          field<&R::tools>("tools", kOpt),
          field<&R::tool_choice>("tool_choice", kOpt),
          field<&R::parallel_tool_calls>("parallel_tool_calls", kOpt),
          custom_field<&R::max_tokens, &Usize::read_optional>("max_tokens", kOpt),
          custom_field<&R::max_completion_tokens, &Usize::read_optional>("max_completion_tokens", kOpt),
          field<&R::temperature>("temperature", kOpt),
          field<&R::top_p>("top_p", kOpt),
          custom_field<&R::top_k, &Usize::read_optional>("top_k", kOpt),
          field<&R::min_p>("min_p", kOpt),
          field<&R::repeat_penalty>("repeat_penalty", kOpt),
          custom_field<&R::repeat_last_n, &Usize::read_optional>("repeat_last_n", kOpt),
          defaulted<&R::ignore_eos>("ignore_eos"),
          defaulted<&R::presence_penalty>("presence_penalty"),
          defaulted<&R::frequency_penalty>("frequency_penalty"),
          defaulted<&R::n>("n"),
          defaulted<&R::logprobs>("logprobs"),
          field<&R::top_logprobs>("top_logprobs", kOpt),
          field<&R::stream_options>("stream_options", kOpt),
          field<&R::seed>("seed", kOpt),
          field<&R::stop>("stop", kOpt),
          defaulted<&R::stream>("stream"),
          field<&R::chat_template_kwargs>("chat_template_kwargs", kOpt),
          field<&R::response_format>("response_format", kOpt),
          field<&R::logit_bias>("logit_bias", kOpt),
          field<&R::reasoning_effort>("reasoning_effort", kOpt),
          field<&R::reasoning>("reasoning", kOpt),
          field<&R::verbosity>("verbosity", kOpt),
          field<&R::ocr>("ocr", kOpt),
          field<&R::mm_processor_kwargs>("mm_processor_kwargs", kOpt),
          field<&R::skip_special_tokens>("skip_special_tokens", kOpt),
          field<&R::file_metadata>("file_metadata", kOpt),
          field<&R::max_pages>("max_pages", kOpt),
          field<&R::pdf_mode>("pdf_mode", kOpt),
          field<&R::forensics>("forensics", kOpt),
          field<&R::user>("user", kOpt),
          field<&R::safety_identifier>("safety_identifier", kOpt),
          field<&R::prompt_cache_key>("prompt_cache_key", kOpt),
          field<&R::service_tier>("service_tier", kOpt),
          field<&R::modalities>("modalities", kOpt),
          field<&R::store>("store", kOpt),
          field<&R::metadata>("metadata", kOpt),
      }};
  return r;
}

const Record<CompletionRequest>& CompletionRequest::record() {
  using R = CompletionRequest;
  static const Record<R> r{"CompletionRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               field<&R::prompt>("prompt"),
                               custom_field<&R::max_tokens, &Usize::read>("max_tokens", Mode::Default),
                               field<&R::temperature>("temperature", kOpt),
                               field<&R::top_p>("top_p", kOpt),
                               custom_field<&R::top_k, &Usize::read_optional>("top_k", kOpt),
                               field<&R::min_p>("min_p", kOpt),
                               field<&R::repeat_penalty>("repeat_penalty", kOpt),
                               defaulted<&R::presence_penalty>("presence_penalty"),
                               defaulted<&R::frequency_penalty>("frequency_penalty"),
                               field<&R::seed>("seed", kOpt),
                               field<&R::stop>("stop", kOpt),
                               defaulted<&R::stream>("stream"),
                               field<&R::stream_options>("stream_options", kOpt),
                               field<&R::logit_bias>("logit_bias", kOpt),
                               field<&R::logprobs>("logprobs", kOpt),
                               field<&R::user>("user", kOpt),
                           }};
  return r;
}

const Record<MessagesRequest>& MessagesRequest::record() {
  using R = MessagesRequest;
  static const Record<R> r{"MessagesRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               custom_field<&R::max_tokens, &Usize::read>("max_tokens", Mode::Required),
                               field<&R::messages>("messages"),
                               field<&R::mcp_servers>("mcp_servers", kOpt),
                               field<&R::system>("system", kOpt),
                               field<&R::tools>("tools", kOpt),
                               field<&R::tool_choice>("tool_choice", kOpt),
                               defaulted<&R::stop_sequences>("stop_sequences"),
                               field<&R::temperature>("temperature", kOpt),
                               field<&R::top_p>("top_p", kOpt),
                               custom_field<&R::top_k, &Usize::read_optional>("top_k", kOpt),
                               field<&R::min_p>("min_p", kOpt),
                               field<&R::seed>("seed", kOpt),
                               field<&R::thinking>("thinking", kOpt),
                               defaulted<&R::stream>("stream"),
                               field<&R::metadata>("metadata", kOpt),
                               field<&R::service_tier>("service_tier", kOpt),
                               field<&R::ocr>("ocr", kOpt),
                               field<&R::mm_processor_kwargs>("mm_processor_kwargs", kOpt),
                               field<&R::file_metadata>("file_metadata", kOpt),
                               field<&R::max_pages>("max_pages", kOpt),
                               field<&R::pdf_mode>("pdf_mode", kOpt),
                               field<&R::forensics>("forensics", kOpt),
                               field<&R::cache_control>("cache_control", kOpt),
                               field<&R::inference_geo>("inference_geo", kOpt),
                               field<&R::user_profile_id>("user_profile_id", kOpt),
                               field<&R::context_management>("context_management", kOpt),
                           }};
  return r;
}

const Record<CountTokensRequest>& CountTokensRequest::record() {
  using R = CountTokensRequest;
  static const Record<R> r{"CountTokensRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               field<&R::messages>("messages"),
                               field<&R::system>("system", kOpt),
                               field<&R::tools>("tools", kOpt),
                               field<&R::thinking>("thinking", kOpt),
                               field<&R::file_metadata>("file_metadata", kOpt),
                               field<&R::max_pages>("max_pages", kOpt),
                               field<&R::pdf_mode>("pdf_mode", kOpt),
                               field<&R::forensics>("forensics", kOpt),
                               field<&R::ocr>("ocr", kOpt),
                               field<&R::context_management>("context_management", kOpt),
                           }};
  return r;
}

std::uint64_t max_output_tokens_env() {
  constexpr std::uint64_t kDefault = 1024;
  auto v = common::env::get("QUILLET_MAX_OUTPUT_TOKENS");
  if (!v || v->empty()) return kDefault;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size() || n == 0) return kDefault;
  return n;
}

const Record<ResponsesRequest>& ResponsesRequest::record() {
  using R = ResponsesRequest;
  static const Record<R> r{"ResponsesRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               field<&R::input>("input"),
                               field<&R::instructions>("instructions", kOpt),
                               field<&R::tools>("tools", kOpt),
                               field<&R::tool_choice>("tool_choice", kOpt),
                               field<&R::parallel_tool_calls>("parallel_tool_calls", kOpt),
                               field<&R::previous_response_id>("previous_response_id", kOpt),
                               field<&R::store>("store", kOpt),
                               field<&R::text>("text", kOpt),
                               field<&R::include>("include", kOpt),
                               field<&R::top_logprobs>("top_logprobs", kOpt),
                               custom_field<&R::max_output_tokens, &Usize::read>("max_output_tokens", Mode::Default),
                               custom_field<&R::max_tool_calls, &Usize::read_optional>("max_tool_calls", kOpt),
                               field<&R::temperature>("temperature", kOpt),
                               field<&R::top_p>("top_p", kOpt),
                               custom_field<&R::top_k, &Usize::read_optional>("top_k", kOpt),
                               field<&R::min_p>("min_p", kOpt),
                               field<&R::presence_penalty>("presence_penalty", kOpt),
                               field<&R::frequency_penalty>("frequency_penalty", kOpt),
                               field<&R::repeat_penalty>("repeat_penalty", kOpt),
                               field<&R::seed>("seed", kOpt),
                               defaulted<&R::stream>("stream"),
                               field<&R::reasoning>("reasoning", kOpt),
                               field<&R::chat_template_kwargs>("chat_template_kwargs", kOpt),
                               field<&R::truncation>("truncation", kOpt),
                               field<&R::context_management>("context_management", kOpt),
                               field<&R::user>("user", kOpt),
                               field<&R::safety_identifier>("safety_identifier", kOpt),
                               field<&R::prompt_cache_key>("prompt_cache_key", kOpt),
                               field<&R::service_tier>("service_tier", kOpt),
                               field<&R::metadata>("metadata", kOpt),
                               field<&R::ocr>("ocr", kOpt),
                               field<&R::mm_processor_kwargs>("mm_processor_kwargs", kOpt),
                               field<&R::file_metadata>("file_metadata", kOpt),
                               field<&R::max_pages>("max_pages", kOpt),
                               field<&R::pdf_mode>("pdf_mode", kOpt),
                               field<&R::forensics>("forensics", kOpt),
                           }};
  return r;
}

ResponsesRequest minimal_responses_request() {
  auto r = json_record::read_value<ResponsesRequest>(Json{{"model", ""}, {"input", ""}});
  if (!r) std::abort();  // "minimal request parses": a fault of the record table itself
  return std::move(*r);
}

const Record<CompactRequest>& CompactRequest::record() {
  using R = CompactRequest;
  // `model` is optional but, like `input`, must be present in the positional form.
  static const Record<R> r{"CompactRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model", Mode::Optional),
                               field<&R::input>("input"),
                               field<&R::instructions>("instructions", kOpt),
                               field<&R::previous_response_id>("previous_response_id", kOpt),
                               field<&R::prompt_cache_key>("prompt_cache_key", kOpt),
                               field<&R::prompt_cache_options>("prompt_cache_options", kOpt),
                               field<&R::prompt_cache_retention>("prompt_cache_retention", kOpt),
                               field<&R::service_tier>("service_tier", kOpt),
                           }};
  return r;
}

const Record<EmbeddingRequest>& EmbeddingRequest::record() {
  using R = EmbeddingRequest;
  static const Record<R> r{"EmbeddingRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               field<&R::input>("input"),
                               field<&R::encoding_format>("encoding_format", kOpt),
                               custom_field<&R::dimensions, &Usize::read_optional>("dimensions", kOpt),
                               field<&R::user>("user", kOpt),
                           }};
  return r;
}

const Record<RerankRequest>& RerankRequest::record() {
  using R = RerankRequest;
  static const Record<R> r{"RerankRequest",
                           Unknown::Refuse,
                           {
                               field<&R::model>("model"),
                               field<&R::query>("query"),
                               field<&R::documents>("documents"),
                               custom_field<&R::top_n, &Usize::read_optional>("top_n", kOpt),
                               defaulted<&R::return_documents>("return_documents"),
                               field<&R::instruction>("instruction", kOpt),
                           }};
  return r;
}

std::string request_read_error_message(const json_record::ReadError& e) {
  if (e.unknown_field()) return "Unrecognized request argument supplied: " + *e.unknown_field();
  if (e.is_syntax()) return "Failed to parse the request body as JSON: " + e.to_string();
  return "Failed to deserialize the JSON body into the target type: " + e.to_string();
}

}  // namespace quillet::runner::records

namespace quillet::json_record {

// Buffered, then tried as one string, then as an array of strings.
Result<void> Reader<runner::records::Prompt>::read(Source& s, runner::records::Prompt& v) {
  nlohmann::json value;
  if (auto r = s.read_value(value); !r) return r;
  v.items.clear();
  if (value.is_string()) {
    v.list = false;
    v.items.push_back(value.get<std::string>());
    return {};
  }
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); })) {
    v.list = true;
    for (const auto& e : value) v.items.push_back(e.get<std::string>());
    return {};
  }
  return std::unexpected(s.data_error("data did not match any variant of untagged enum Prompt"));
}

}  // namespace quillet::json_record
