#pragma once
// What the completion handlers share when they shape a reply: error answers,
// stop strings, the hold-back that keeps a partial marker or stop string
// unsent until the next token settles it, the log-probability objects and
// the streamed chunks. All synchronous and stateless.
//
// Generic JSON here (chunks, logprobs objects, usage details) is written
// with its keys in byte order; floats that come from 32-bit values are
// written in their shortest 32-bit form (0.1, not 0.10000000149011612).
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_request.hpp"
#include "runner/http/message.hpp"
#include "tokenizer/tokenizer.hpp"

namespace quillet::runner {

// A handler's failure, answered by `handler_error_response`.
struct HandlerError {
  enum class Kind : std::uint8_t { BadRequest, Unavailable, Internal };
  Kind kind = Kind::BadRequest;
  std::string message;
  std::optional<std::string> code;

  static HandlerError bad_request(std::string message, std::optional<std::string> code = std::nullopt) {
    return {Kind::BadRequest, std::move(message), std::move(code)};
  }
  static HandlerError internal(std::string message) { return {Kind::Internal, std::move(message), std::nullopt}; }
  // The engine's error event: request at fault 400, cannot serve now 503,
  // anything else 500.
  static HandlerError from_engine(const engine::ErrorEvent& e);
};

// 400 "invalid_request_error", 503 "server_error" or 500 "internal_error"
// by kind, with the message and the code when there is one.
http::Response handler_error_response(const HandlerError& error);

// "the prompt is <total> tokens but the model's context window is <window>; ..."
std::string context_length_message(std::uint64_t total, std::uint64_t window);

// The text before the earliest occurrence of any non-empty stop string, and
// whether one occurred.
std::pair<std::string, bool> truncate_at_stop(std::string_view text, std::span<const std::string> stops);
// The byte offset of the earliest stop string in `text` at or after `from`,
// or npos. A caller that saw no match in a shorter text may pass that
// text's length minus the longest stop's length plus one.
std::size_t find_stop(std::string_view text, std::span<const std::string> stops, std::size_t from = 0);

// How much of `text` may be sent now: a tail that is a proper prefix of a
// marker or a non-empty stop string is kept back (the longest such tail),
// and the end is moved back out of an unfinished UTF-8 sequence.
std::size_t holdback_end(std::string_view text, std::span<const std::string_view> markers,
                         std::span<const std::string> stops);

// `pos` moved back while it sits on a UTF-8 continuation byte.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos);
// `pos` moved forward past continuation bytes.
std::size_t char_boundary_at_or_after(std::string_view text, std::size_t pos);

// A 32-bit value as the JSON number that prints as its shortest decimal;
// null when not finite.
nlohmann::json f32_json(float v);

// {"content":[{"bytes","logprob","token","top_logprobs"}...],"refusal":null}
// over as many tokens as both lists hold.
nlohmann::json chat_logprobs_json(const tokenizer::Tokenizer& tokenizer, std::span<const std::uint32_t> ids,
                                  std::span<const engine::TokenLogprobs> records);

// The legacy object {"text_offset","token_logprobs","tokens","top_logprobs"}
// over the first `limit` tokens, offsets counted in Unicode scalar values
// from `first_offset`; also the offset after the last token.
std::pair<nlohmann::json, std::uint64_t> completion_logprobs_json(const tokenizer::Tokenizer& tokenizer,
                                                                  std::span<const std::uint32_t> ids,
                                                                  std::span<const engine::TokenLogprobs> records,
                                                                  std::size_t limit, std::uint64_t first_offset);

// One "chat.completion.chunk" with a single choice.
std::string chat_chunk_json(std::string_view id, std::string_view model, std::uint64_t created, std::uint64_t index,
                            nlohmann::json delta, std::optional<std::string_view> finish_reason,
                            std::optional<nlohmann::json> logprobs);
// One streamed "text_completion" chunk (choice index 0).
std::string completion_chunk_json(std::string_view id, std::string_view model, std::uint64_t created,
                                  std::string_view text, std::optional<nlohmann::json> logprobs,
                                  std::optional<std::string_view> finish_reason);
// The closing chunk of both streams: empty choices and the usage object.
std::string usage_chunk_json(std::string_view object, std::string_view id, std::string_view model,
                             std::uint64_t created, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                             const std::map<std::string, std::uint64_t>& details);

// The number of Unicode scalar values of a UTF-8 text (a stray byte counts one).
std::uint64_t scalar_count(std::string_view text);

// "<prefix>" followed by the 32 hex digits of a fresh version-4 UUID.
std::string new_reply_id(std::string_view prefix);

// An answer whose body is a server-sent event stream.
http::Response sse_response(std::unique_ptr<http::Body> body);

// A server-sent event body driven by the connection's polls: one step may
// queue several events, which go out one per poll.
class QueuedEventBody : public http::Body {
 public:
  http::Poll poll(const http::Waker& waker) final;
  bool is_end_stream() const final { return ended_ && queue_.empty(); }

 protected:
  // One step that never waits: true when it moved on (queued events or
  // changed state), false when nothing can happen before `waker` is called.
  virtual bool advance(const http::Waker& waker) = 0;
  void push_event(std::string_view data) { queue_.push_back(http::sse_event(data)); }
  // Nothing follows the events already queued.
  void end_stream() { ended_ = true; }

 private:
  std::deque<std::string> queue_;
  bool ended_ = false;
};

}  // namespace quillet::runner
