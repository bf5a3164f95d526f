#include "runner/reply.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/uuid.hpp"
#include "json_record/writer.hpp"
#include "runner/error_response.hpp"

namespace quillet::runner {

using nlohmann::json;

HandlerError HandlerError::from_engine(const engine::ErrorEvent& e) {
  Kind kind = Kind::Internal;
  if (e.error_class == engine::ErrorClass::RequestDoesNotFit) kind = Kind::BadRequest;
  if (e.error_class == engine::ErrorClass::OutOfMemory) kind = Kind::Unavailable;
  return {kind, e.message, e.code};
}

http::Response handler_error_response(const HandlerError& error) {
  unsigned status = 500;
  std::string type = "internal_error";
  if (error.kind == HandlerError::Kind::BadRequest) {
    status = 400;
    type = "invalid_request_error";
  } else if (error.kind == HandlerError::Kind::Unavailable) {
    status = 503;
    type = "server_error";
  }
  return api_error_response(status, {error.message, std::move(type), std::nullopt, error.code});
}

std::string context_length_message(std::uint64_t total, std::uint64_t window) {
  return "the prompt is " + std::to_string(total) + " tokens but the model's context window is " +
         std::to_string(window) + "; reduce the input (or restart with a larger --max-ctx)";
}

std::size_t find_stop(std::string_view text, std::span<const std::string> stops, std::size_t from) {
  std::size_t cut = std::string_view::npos;
  for (const auto& stop : stops) {
    if (stop.empty()) continue;
    const std::size_t at = text.find(stop, std::min(from, text.size()));
    if (at < cut) cut = at;
  }
  return cut;
}

std::pair<std::string, bool> truncate_at_stop(std::string_view text, std::span<const std::string> stops) {
  const std::size_t cut = find_stop(text, stops);
  if (cut == std::string_view::npos) return {std::string(text), false};
  return {std::string(text.substr(0, cut)), true};
}

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && continuation(text[pos])) --pos;
  return pos;
}

std::size_t char_boundary_at_or_after(std::string_view text, std::size_t pos) {
  while (pos < text.size() && continuation(text[pos])) ++pos;
  return pos;
}

std::size_t holdback_end(std::string_view text, std::span<const std::string_view> markers,
                         std::span<const std::string> stops) {
  std::size_t longest = 0;
  for (auto m : markers) longest = std::max(longest, m.size());
  for (const auto& s : stops) longest = std::max(longest, s.size());
  std::size_t k = std::min(longest > 0 ? longest - 1 : 0, text.size());
  auto prefix_of = [&](std::string_view pattern) {
    return pattern.size() > k && text.substr(text.size() - k) == pattern.substr(0, k);
  };
  for (; k > 0; --k) {
    if (std::any_of(markers.begin(), markers.end(), prefix_of) ||
        std::any_of(stops.begin(), stops.end(), [&](const std::string& s) { return prefix_of(s); })) {
      break;
    }
  }
  return char_boundary_at_or_before(text, text.size() - k);
}

json f32_json(float v) {
  if (!std::isfinite(v)) return nullptr;
  // The shortest decimal of the 32-bit value, read back as a double, prints
  // as that same decimal.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

namespace {

std::string token_text(const tokenizer::Tokenizer& tokenizer, std::uint32_t id) {
  const std::uint32_t one[1] = {id};
  auto text = tokenizer.decode_ids(one, false);
  return text ? std::move(*text) : std::string();
}

json bytes_json(std::string_view text) {
  json out = json::array();
  for (char c : text) out.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return out;
}

json chat_logprob_entry(const tokenizer::Tokenizer& tokenizer, std::uint32_t id, float logprob) {
  const std::string text = token_text(tokenizer, id);
  return json{{"bytes", bytes_json(text)}, {"logprob", f32_json(logprob)}, {"token", text}};
}

}  // namespace

json chat_logprobs_json(const tokenizer::Tokenizer& tokenizer, std::span<const std::uint32_t> ids,
                        std::span<const engine::TokenLogprobs> records) {
  json content = json::array();
  const std::size_t n = std::min(ids.size(), records.size());
  for (std::size_t i = 0; i < n; ++i) {
    json entry = chat_logprob_entry(tokenizer, ids[i], records[i].logprob);
    json top = json::array();
    for (const auto& alt : records[i].top) top.push_back(chat_logprob_entry(tokenizer, alt.token, alt.logprob));
    entry["top_logprobs"] = std::move(top);
    content.push_back(std::move(entry));
  }
  return json{{"content", std::move(content)}, {"refusal", nullptr}};
}

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

std::pair<json, std::uint64_t> completion_logprobs_json(const tokenizer::Tokenizer& tokenizer,
                                                        std::span<const std::uint32_t> ids,
                                                        std::span<const engine::TokenLogprobs> records,
                                                        std::size_t limit, std::uint64_t first_offset) {
  json tokens = json::array(), token_logprobs = json::array(), top_logprobs = json::array(),
       text_offset = json::array();
  std::uint64_t offset = first_offset;
  const std::size_t n = std::min({limit, ids.size(), records.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = token_text(tokenizer, ids[i]);
    text_offset.push_back(offset);
    token_logprobs.push_back(f32_json(records[i].logprob));
    json top = json::object();
    for (const auto& alt : records[i].top) top[token_text(tokenizer, alt.token)] = f32_json(alt.logprob);
    top_logprobs.push_back(std::move(top));
    offset += scalar_count(text);
    tokens.push_back(text);
  }
  json out{{"text_offset", std::move(text_offset)},
           {"token_logprobs", std::move(token_logprobs)},
           {"tokens", std::move(tokens)},
           {"top_logprobs", std::move(top_logprobs)}};
  return {std::move(out), offset};
}

namespace {

json optional_json(std::optional<json> v) { return v ? std::move(*v) : json(nullptr); }
json optional_text(std::optional<std::string_view> v) { return v ? json(std::string(*v)) : json(nullptr); }

}  // namespace

std::string chat_chunk_json(std::string_view id, std::string_view model, std::uint64_t created, std::uint64_t index,
                            json delta, std::optional<std::string_view> finish_reason,
                            std::optional<json> logprobs) {
  json choice{{"delta", std::move(delta)},
              {"finish_reason", optional_text(finish_reason)},
              {"index", index},
              {"logprobs", optional_json(std::move(logprobs))}};
  json chunk{{"choices", json::array({std::move(choice)})},
             {"created", created},
             {"id", std::string(id)},
             {"model", std::string(model)},
             {"object", "chat.completion.chunk"}};
  return json_record::to_json_text(chunk);
}

std::string completion_chunk_json(std::string_view id, std::string_view model, std::uint64_t created,
                                  std::string_view text, std::optional<json> logprobs,
                                  std::optional<std::string_view> finish_reason) {
  json choice{{"finish_reason", optional_text(finish_reason)},
              {"index", 0},
              {"logprobs", optional_json(std::move(logprobs))},
              {"text", std::string(text)}};
  json chunk{{"choices", json::array({std::move(choice)})},
             {"created", created},
             {"id", std::string(id)},
             {"model", std::string(model)},
             {"object", "text_completion"}};
  return json_record::to_json_text(chunk);
}

std::string usage_chunk_json(std::string_view object, std::string_view id, std::string_view model,
                             std::uint64_t created, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                             const std::map<std::string, std::uint64_t>& details) {
  json usage{{"completion_tokens", completion_tokens},
             {"prompt_tokens", prompt_tokens},
             {"prompt_tokens_details", details},
             {"total_tokens", prompt_tokens + completion_tokens}};
  json chunk{{"choices", json::array()},
             {"created", created},
             {"id", std::string(id)},
             {"model", std::string(model)},
             {"object", std::string(object)},
             {"usage", std::move(usage)}};
  return json_record::to_json_text(chunk);
}

std::string new_reply_id(std::string_view prefix) { return std::string(prefix) + common::uuid_v4_hex(); }

http::Response sse_response(std::unique_ptr<http::Body> body) {
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.body = std::move(body);
  return r;
}

http::Poll QueuedEventBody::poll(const http::Waker& waker) {
  for (;;) {
    if (!queue_.empty()) {
      std::string next = std::move(queue_.front());
      queue_.pop_front();
      return http::Poll::ready(std::move(next));
    }
    if (ended_) return http::Poll::end();
    if (!advance(waker)) return http::Poll::pending();
  }
}

}  // namespace quillet::runner
