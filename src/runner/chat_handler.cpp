#include "runner/chat_handler.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/display.hpp"
#include "concurrency/async_recv.hpp"
#include "runner/chat_prepare.hpp"
#include "runner/chat_stream.hpp"
#include "runner/error_response.hpp"
#include "runner/extract.hpp"
#include "runner/records/responses.hpp"
#include "runner/reply.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool is_file_part(const json& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  return t == "input_file" || t == "file" || t == "document";
}

const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string attachment_name(const json& part) {
  const json* file = member(part, "file");
  for (const json* name : {file ? member(*file, "filename") : nullptr, member(part, "filename"), member(part, "title")}) {
    if (name && name->is_string()) return name->get<std::string>();
  }
  return "unnamed file";
}

// Inline bytes in any of the forms the APIs use.
bool has_payload(const json& part) {
  const json* file = member(part, "file");
  if (file) {
    if (const json* d = member(*file, "file_data"); d && d->is_string()) return true;
  }
  if (const json* d = member(part, "file_data"); d && d->is_string()) return true;
  if (const json* source = member(part, "source")) {
    if (const json* t = member(*source, "type"); t && t->is_string() && t->get<std::string>() == "base64") return true;
  }
  return false;
}

template <typename Visit>
const json* first_file_part(std::span<const json> messages, Visit accept) {
  for (const auto& m : messages) {
    const json* content = member(m, "content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (is_file_part(part) && accept(part)) return &part;
    }
  }
  return nullptr;
}

http::Response refusal(unsigned status, std::string message, std::string type = "invalid_request_error",
                       std::optional<std::string> code = std::nullopt) {
  return api_error_response(status, {std::move(message), std::move(type), std::nullopt, std::move(code)});
}

}  // namespace

std::optional<std::string> validate_file_attachments(std::span<const json> messages) {
  const json* part = first_file_part(messages, [](const json&) { return true; });
  if (!part) return std::nullopt;
  const std::string name = common::debug_str(attachment_name(*part));
  const json* file = member(*part, "file");
  const bool file_id = (file && member(*file, "file_id")) || member(*part, "file_id");
  if (file_id) {
    return "file attachment " + name +
           " references a file_id \u2014 this server has no file storage; send the bytes inline as base64 `file_data`";
  }
  if (const json* source = member(*part, "source")) {
    if (const json* t = member(*source, "type"); t && t->is_string() && t->get<std::string>() == "url") {
      return "file attachment " + name +
             " references a URL \u2014 this server does not fetch documents; send the bytes inline as a base64 "
             "`source`";
    }
  }
  return "could not read file attachment " + name +
         " \u2014 expected inline base64 bytes (`file_data`, or a base64 `source` on the Anthropic surface)";
}

asio::awaitable<http::Response> chat_completions_handler(const ServerState& state, http::Request req) {
  EventScope scope = event_scope_of(req);
  auto read = co_await extract_inference_record<records::ChatCompletionRequest>(req);
  if (!read) co_return std::move(read.error());
  records::ChatCompletionRequest& request = *read;

  if (!state.main_model) co_return refusal(503, "no model is loaded", "model_not_loaded");
  const MainModel& model = *state.main_model;
  scope.set_model(model.served_name);
  scope.set_user(request.user);

  auto documents =
      records::parse_document_options(request.file_metadata, request.max_pages, request.pdf_mode, request.forensics);
  if (!documents) co_return refusal(400, documents.error());
  // Documents are not expanded by this build: inline bytes are refused
  // with what the client can do instead, every other file part as the
  // attachment check says.
  if (const json* part = first_file_part(request.messages, has_payload)) {
    if (documents->pdf_mode == records::PdfMode::Render && !model.image_input) {
      co_return refusal(400,
                        "pdf_mode \"render\" is not possible here \u2014 the loaded model has no vision tower; use "
                        "\"text\" (extracted text) or omit pdf_mode");
    }
    co_return refusal(400, "file attachment " + common::debug_str(attachment_name(*part)) +
                               " cannot be read: this build of the runner does not read documents; send the text "
                               "itself as a text part");
  }
  if (auto text = validate_file_attachments(request.messages)) co_return refusal(400, *text);

  const auto started = std::chrono::steady_clock::now();
  auto prepared = prepare_chat_request(request, model, state.max_output_ceiling, state.sampling);
  if (!prepared) co_return refusal(400, prepared.error());
  scope.add_tokenize_time(std::max(std::chrono::steady_clock::now() - started, std::chrono::steady_clock::duration{0}));
  // The engine is never asked for nothing: a zero budget would still
  // sample one token.
  if (request.max_completion_tokens == 0 || request.max_tokens == 0) {
    const char* field = request.max_completion_tokens ? "max_completion_tokens" : "max_tokens";
    co_return refusal(400, std::string(field) + " must be at least 1 (got 0)");
  }

  ChatStreamContext c;
  c.id = new_reply_id("chatcmpl-");
  c.model = model.served_name;
  c.stop = prepared->stop_strings;
  c.tokenizer = model.tokenizer;
  c.prompt_tokens = prepared->prompt_ids.size();
  c.text_tokens = prepared->engine_prompt_ids.size();
  c.media_is_audio = model.audio_input;
  c.tools = prepared->tools_index;
  c.output_syntax = model.template_family;
  c.reasoning_open = prepared->opens_reasoning;
  c.single_tool_call = prepared->single_tool_call;
  c.logprobs = prepared->logprobs;
  c.skip_special_tokens = prepared->skip_special_tokens.value_or(true);
  c.event_scope = scope;

  const std::uint64_t window = state.max_ctx;
  if (window != 0) {
    const std::span<const chat::PromptPiece> pieces =
        prepared->media ? std::span<const chat::PromptPiece>(*prepared->media) : std::span<const chat::PromptPiece>();
    if (auto message = chat::check_context_length(media_facts(model), c.text_tokens, pieces, window)) {
      co_return refusal(400, *message, "invalid_request_error", std::string(chat::kContextLengthExceeded));
    }
  }

  const bool has_images =
      prepared->media && std::any_of(prepared->media->begin(), prepared->media->end(), [](const chat::PromptPiece& p) {
        return std::holds_alternative<chat::PromptPiece::Image>(p.value);
      });
  std::vector<engine::EventReceiver> receivers;
  engine::RequestSender sender = model.engine.requests;
  for (std::uint32_t i = 0; i < prepared->n; ++i) {
    auto [tx, rx] = engine::make_reply_channel();
    engine::EngineRequest er;
    er.prompt = prepared->engine_prompt_ids;
    er.sampling = choice_sampling(*prepared, i);
    er.stop_ids = prepared->stop_token_ids;
    // Image input reaches the engine, which answers for its vision support.
    if (has_images) er.images.emplace();
    er.max_new_tokens = prepared->max_new_tokens;
    er.constraint = make_choice_constraint(*prepared, model);
    er.logprobs = prepared->logprobs ? 1 : 0;
    er.top_logprobs = prepared->top_logprobs;
    er.reply = std::move(tx);
    if (auto sent = engine::submit_request(sender, std::move(er)); !sent) {
      co_return refusal(500, sent.error(), "internal_error");
    }
    receivers.push_back(std::move(rx));
  }

  if (request.stream) {
    c.created = common::unix_seconds();
    co_return sse_response(chat_stream(std::move(c), std::move(receivers)));
  }

  // All choices run together; their answers are read one after the other.
  records::ChatCompletionResponse body;
  std::uint64_t completion_tokens = 0, resume = 0, prompt_tokens = c.prompt_tokens;
  for (std::uint32_t i = 0; i < receivers.size(); ++i) {
    std::vector<std::uint32_t> ids;
    std::vector<engine::TokenLogprobs> records;
    bool length_flag = true;
    concurrency::AsyncReceiver<engine::EngineEvent> events(std::move(receivers[i]));
    for (;;) {
      std::optional<engine::EngineEvent> event = co_await events.recv();
      if (!event) break;
      if (auto* a = std::get_if<engine::AdmittedEvent>(&*event)) {
        prompt_tokens = std::max<std::uint64_t>(prompt_tokens, a->prompt_tokens);
        resume = std::max<std::uint64_t>(resume, a->cached_tokens);
      } else if (auto* t = std::get_if<engine::TokenEvent>(&*event)) {
        ids.push_back(t->token);
        if (t->logprobs) records.push_back(*t->logprobs);
      } else if (auto* d = std::get_if<engine::DoneEvent>(&*event)) {
        length_flag = d->token_limit;
        scope.record_engine_stats(d->stats);
        break;
      } else {
        co_return handler_error_response(HandlerError::from_engine(std::get<engine::ErrorEvent>(*event)));
      }
    }
    tokenizer::parsers::ParsedOutput parsed = parse_choice_output(c, ids);
    bool stop_found = false;
    records::ChatChoice choice;
    choice.index = i;
    if (parsed.content) {
      auto [kept, hit] = truncate_at_stop(*parsed.content, c.stop);
      stop_found = hit;
      if (!kept.empty()) choice.message.content = std::move(kept);
    }
    std::string reason = "stop";
    if (!parsed.tool_calls.empty()) {
      reason = "tool_calls";
    } else if (!stop_found && length_flag) {
      reason = "length";
    }
    for (auto& call : parsed.tool_calls) {
      choice.message.tool_calls.push_back(
          records::ToolCall{new_reply_id("call_"), "function", {std::move(call.name), std::move(call.arguments)}});
    }
    choice.message.reasoning_content = std::move(parsed.reasoning);
    completion_tokens += ids.size();
    scope.push_finish_reason(reason);
    if (c.logprobs) choice.logprobs = chat_logprobs_json(*c.tokenizer, ids, records);
    choice.finish_reason = std::move(reason);
    body.choices.push_back(std::move(choice));
  }
  scope.set_usage(prompt_tokens, completion_tokens);
  scope.set_prefix_resume_pos(resume);
  const std::uint64_t media = prompt_tokens > c.text_tokens ? prompt_tokens - c.text_tokens : 0;
  body.id = c.id;
  body.created = common::unix_seconds();
  body.model = c.model;
  body.usage.prompt_tokens = prompt_tokens;
  body.usage.completion_tokens = completion_tokens;
  body.usage.total_tokens = prompt_tokens + completion_tokens;
  body.usage.prompt_tokens_details = json(engine::usage_details(prompt_tokens, resume, media, c.media_is_audio));
  co_return http::Response::json(200, body.serialize());
}

}  // namespace quillet::runner
