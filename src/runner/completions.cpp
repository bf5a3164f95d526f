#include "runner/completions.hpp"

#include <chrono>

#include "common/clock.hpp"
#include "common/display.hpp"
#include "concurrency/async_recv.hpp"
#include "json_record/writer.hpp"
#include "runner/chat/sampling_checks.hpp"
#include "runner/chat_handler.hpp"
#include "runner/error_response.hpp"
#include "runner/extract.hpp"
#include "runner/main_model.hpp"
#include "runner/records/responses.hpp"
#include "runner/reply.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

template <typename T>
T pick(const std::optional<T>& request, const std::optional<T>& setting, std::optional<T> family, T neutral) {
  if (request) return *request;
  if (setting) return *setting;
  if (family) return *family;
  return neutral;
}

}  // namespace

std::expected<CompletionPlan, std::string> prepare_completion(const MainModel& model,
                                                              const records::CompletionRequest& request,
                                                              std::optional<std::uint64_t> output_ceiling,
                                                              const SamplingDefaults& defaults) {
  CompletionPlan plan;
  if (!request.prompt.items.empty()) plan.prompt_text = request.prompt.items.front();
  auto ids = model.tokenizer->encode_text(plan.prompt_text);
  if (!ids) return std::unexpected(ids.error().to_string());
  plan.prompt_ids = std::move(*ids);
  if (model.bos_token && (plan.prompt_ids.empty() || plan.prompt_ids.front() != *model.bos_token)) {
    plan.prompt_ids.insert(plan.prompt_ids.begin(), *model.bos_token);
  }
  records::SamplingValues values{request.temperature, request.top_p, request.min_p, request.frequency_penalty,
                                 request.presence_penalty};
  if (auto e = records::validate_sampling_params(values, 2.0f)) return std::unexpected(*e);

  const auto& fam = defaults.published;
  auto& s = plan.sampling;
  s.temperature = pick(request.temperature, defaults.temp, fam ? std::optional(fam->temperature) : std::nullopt, 1.0f);
  s.top_p = pick(request.top_p, defaults.top_p, fam ? std::optional(fam->top_p) : std::nullopt, 1.0f);
  s.min_p = pick(request.min_p, defaults.min_p, fam ? std::optional(fam->min_p) : std::nullopt, 0.0f);
  s.top_k = pick(request.top_k, defaults.top_k, fam ? std::optional(fam->top_k) : std::nullopt, std::uint64_t{0});
  s.repeat_penalty = pick(request.repeat_penalty, defaults.repeat_penalty, std::optional<float>(), 1.0f);
  s.repeat_last_n = defaults.repeat_last_n;
  s.presence_penalty = request.presence_penalty;
  s.frequency_penalty = request.frequency_penalty;
  s.seed = request.seed ? *request.seed : defaults.seed ? *defaults.seed : now_nanos();
  auto bias = chat::parse_logit_bias(request.logit_bias, model.tokenizer->vocab_size);
  if (!bias) return std::unexpected(bias.error());
  s.logit_bias = std::move(*bias);
  if (request.stop) plan.stop_strings = request.stop->items;
  if (request.logprobs && *request.logprobs > 20) {
    return std::unexpected("logprobs must be 0..=20 (got " + std::to_string(*request.logprobs) + ")");
  }
  plan.logprobs = request.logprobs;
  // The engine is never asked for nothing: a zero budget would still
  // sample one token.
  if (request.max_tokens == 0) return std::unexpected("max_tokens must be at least 1 (got 0)");
  plan.max_new_tokens =
      output_ceiling && *output_ceiling < request.max_tokens ? *output_ceiling : request.max_tokens;
  plan.stop_ids = model.stop_ids;
  return plan;
}

namespace {

// The streamed completion, driven by the connection's polls.
class CompletionStream final : public QueuedEventBody {
 public:
  CompletionStream(CompletionStreamContext context, engine::EventReceiver receiver)
      : c_(std::move(context)), rx_(std::move(receiver)), decoder_(true) {
    prompt_tokens_ = c_.prompt_tokens;
    offset_ = c_.text_offset_start;
    for (const auto& s : c_.stop) longest_stop_ = std::max(longest_stop_, s.size());
  }

 private:
  bool advance(const http::Waker& waker) override {
    if (finishing_) {
      finish();
      return true;
    }
    auto r = rx_.try_recv();
    if (r.status == concurrency::RecvStatus::Value) {
      on_event(std::move(*r.value));
      return true;
    }
    if (r.status == concurrency::RecvStatus::Closed) {
      finishing_ = true;
      return true;
    }
    if (waker_set_) return false;
    rx_.set_waker(waker);
    waker_set_ = true;
    return true;
  }

  void send(const std::string& json_text) { push_event(json_text); }

  void on_event(engine::EngineEvent event) {
    if (auto* a = std::get_if<engine::AdmittedEvent>(&event)) {
      resume_ = a->cached_tokens;
      prompt_tokens_ = std::max<std::uint64_t>(prompt_tokens_, a->prompt_tokens);
    } else if (auto* t = std::get_if<engine::TokenEvent>(&event)) {
      on_token(*t);
    } else if (auto* d = std::get_if<engine::DoneEvent>(&event)) {
      reason_ = d->token_limit ? "length" : "stop";
      c_.event_scope.record_engine_stats(d->stats);
      finishing_ = true;
    } else {
      // An engine error ends the stream as a normal stop; the text is not shown.
      reason_ = "stop";
      finishing_ = true;
    }
  }

  void on_token(const engine::TokenEvent& t) {
    ++generated_;
    const std::string text = decoder_.step(*c_.tokenizer, t.token);
    // A stop string seen in a shorter text would have ended the stream, so
    // only the tail that the new token could complete is searched.
    const std::size_t from = scanned_ + 1 > longest_stop_ ? scanned_ + 1 - longest_stop_ : 0;
    const std::size_t cut = find_stop(text, c_.stop, from);
    const bool stop_hit = cut != std::string::npos;
    const std::size_t kept = stop_hit ? cut : text.size();
    scanned_ = text.size();
    std::optional<json> logprobs;
    if (t.logprobs) {
      const std::uint32_t id[1] = {t.token};
      auto [object, next] = completion_logprobs_json(*c_.tokenizer, id, std::span(&*t.logprobs, 1), 1, offset_);
      logprobs = std::move(object);
      offset_ = next;
    }
    if (sent_ < kept || logprobs) {
      const std::string_view piece =
          sent_ < kept ? std::string_view(text).substr(sent_, kept - sent_) : std::string_view();
      send(completion_chunk_json(c_.id, c_.model, c_.created, piece, std::move(logprobs), std::nullopt));
      sent_ = std::max(sent_, kept);
    }
    if (stop_hit) {
      reason_ = "stop";
      finishing_ = true;
    }
  }

  void finish() {
    finishing_ = false;
    end_stream();
    // Later engine events are not waited for; the engine frees the slot
    // once it finds the receiver gone.
    rx_ = engine::EventReceiver();
    const std::string reason = reason_.value_or("length");
    c_.event_scope.push_finish_reason(reason);
    c_.event_scope.set_usage(prompt_tokens_, generated_);
    c_.event_scope.set_prefix_resume_pos(resume_);
    send(completion_chunk_json(c_.id, c_.model, c_.created, "", std::nullopt, reason));
    send(usage_chunk_json("text_completion", c_.id, c_.model, c_.created, prompt_tokens_, generated_,
                          engine::usage_cache_details(prompt_tokens_, resume_)));
    push_event("[DONE]");
  }

  CompletionStreamContext c_;
  engine::EventReceiver rx_;
  tokenizer::DecodeStream decoder_;
  std::optional<std::string> reason_;
  std::uint64_t prompt_tokens_ = 0;
  std::uint64_t resume_ = 0;
  std::uint64_t generated_ = 0;
  std::uint64_t offset_ = 0;
  std::size_t sent_ = 0;
  std::size_t scanned_ = 0;
  std::size_t longest_stop_ = 0;
  bool waker_set_ = false;
  bool finishing_ = false;
};

http::Response no_model_response() {
  return api_error_response(
      503, {"no model is loaded; start quillet with a `model` in config", "model_not_loaded", std::nullopt, std::nullopt});
}

}  // namespace

std::unique_ptr<http::Body> completions_stream(CompletionStreamContext context, engine::EventReceiver receiver) {
  return std::make_unique<CompletionStream>(std::move(context), std::move(receiver));
}

asio::awaitable<http::Response> completions_handler(const ServerState& state, http::Request req) {
  EventScope scope = event_scope_of(req);
  auto request = co_await extract_inference_record<records::CompletionRequest>(req);
  if (!request) co_return std::move(request.error());
  if (!state.main_model) co_return no_model_response();
  const MainModel& model = *state.main_model;
  scope.set_model(model.served_name);
  scope.set_user(request->user);

  const auto started = std::chrono::steady_clock::now();
  auto plan = prepare_completion(model, *request, state.max_output_ceiling, state.sampling);
  if (!plan) co_return handler_error_response(HandlerError::bad_request(plan.error()));
  scope.add_tokenize_time(std::max(std::chrono::steady_clock::now() - started, std::chrono::steady_clock::duration{0}));

  const std::uint64_t window = state.max_ctx;
  if (window != 0 && plan->prompt_ids.size() > window) {
    co_return handler_error_response(HandlerError::bad_request(context_length_message(plan->prompt_ids.size(), window),
                                                               "context_length_exceeded"));
  }
  // Checked before anything reaches the engine.
  if (request->stream_options && !request->stream) {
    co_return handler_error_response(HandlerError::bad_request("stream_options requires stream: true"));
  }
  const std::string id = new_reply_id("cmpl-");
  const std::uint64_t prompt_chars = scalar_count(plan->prompt_text);

  auto [tx, rx] = engine::make_reply_channel();
  engine::EngineRequest er;
  er.prompt = plan->prompt_ids;
  er.sampling = plan->sampling;
  er.stop_ids = plan->stop_ids;
  er.max_new_tokens = plan->max_new_tokens;
  er.logprobs = plan->logprobs ? 1 : 0;
  er.top_logprobs = plan->logprobs.value_or(0);
  er.reply = std::move(tx);
  engine::RequestSender sender = model.engine.requests;
  if (auto sent = engine::submit_request(sender, std::move(er)); !sent) {
    co_return handler_error_response(HandlerError::internal(sent.error()));
  }

  if (request->stream) {
    CompletionStreamContext c;
    c.id = id;
    c.model = model.served_name;
    c.created = common::unix_seconds();
    c.stop = plan->stop_strings;
    c.tokenizer = model.tokenizer;
    c.prompt_tokens = plan->prompt_ids.size();
    c.text_offset_start = prompt_chars;
    c.event_scope = scope;
    co_return sse_response(completions_stream(std::move(c), std::move(rx)));
  }

  std::uint64_t prompt_tokens = plan->prompt_ids.size(), cached = 0;
  std::string reason = "length";
  std::vector<std::uint32_t> ids;
  std::vector<engine::TokenLogprobs> records;
  concurrency::AsyncReceiver<engine::EngineEvent> events(std::move(rx));
  for (;;) {
    std::optional<engine::EngineEvent> event = co_await events.recv();
    if (!event) break;
    if (auto* a = std::get_if<engine::AdmittedEvent>(&*event)) {
      cached = a->cached_tokens;
      prompt_tokens = std::max<std::uint64_t>(prompt_tokens, a->prompt_tokens);
    } else if (auto* t = std::get_if<engine::TokenEvent>(&*event)) {
      ids.push_back(t->token);
      if (t->logprobs) records.push_back(*t->logprobs);
    } else if (auto* d = std::get_if<engine::DoneEvent>(&*event)) {
      reason = d->token_limit ? "length" : "stop";
      scope.record_engine_stats(d->stats);
      break;
    } else {
      co_return handler_error_response(HandlerError::from_engine(std::get<engine::ErrorEvent>(*event)));
    }
  }
  auto decoded = model.tokenizer->decode_ids(ids, true);
  auto [text, stopped] = truncate_at_stop(decoded ? *decoded : std::string(), plan->stop_strings);
  if (stopped) reason = "stop";

  records::CompletionResponse body;
  body.id = id;
  body.created = common::unix_seconds();
  body.model = model.served_name;
  records::CompletionChoice choice;
  choice.text = std::move(text);
  if (plan->logprobs && records.size() == ids.size()) {
    choice.logprobs = completion_logprobs_json(*model.tokenizer, ids, records, ids.size(), prompt_chars).first;
  }
  choice.finish_reason = reason;
  body.choices.push_back(std::move(choice));
  scope.push_finish_reason(reason);
  scope.set_usage(prompt_tokens, ids.size());
  scope.set_prefix_resume_pos(cached);
  records::CompletionUsage usage;
  usage.prompt_tokens = prompt_tokens;
  usage.completion_tokens = ids.size();
  usage.total_tokens = prompt_tokens + ids.size();
  usage.prompt_tokens_details = json(engine::usage_cache_details(prompt_tokens, cached));
  body.usage = std::move(usage);
  co_return http::Response::json(200, body.serialize());
}

void register_completion_routes(const std::shared_ptr<ServerState>& state) {
  std::weak_ptr<const ServerState> weak = state;
  state->handlers["completions"] = [weak](http::Request req) -> asio::awaitable<http::Response> {
    auto s = weak.lock();
    if (!s) co_return http::Response::empty(503);
    http::Response r = co_await completions_handler(*s, std::move(req));
    co_return r;
  };
  state->handlers["chatCompletions"] = [weak](http::Request req) -> asio::awaitable<http::Response> {
    auto s = weak.lock();
    if (!s) co_return http::Response::empty(503);
    http::Response r = co_await chat_completions_handler(*s, std::move(req));
    co_return r;
  };
}

}  // namespace quillet::runner
