#pragma once
// Request events: one record per inference request (endpoint, status,
// timings, token counts, correlation ids), finished when the response body
// is dropped, handed first to the metrics registry and then to the
// `EventRing` that the admin channel pages out.
//
// `EventScope` is the handle a handler fills (model, usage, engine
// timings); the `request_context` layer puts it into the request's
// extensions. Setters on an empty scope do nothing; after the event is
// finished the scope stays empty, so late setters cannot change it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "concurrency/notifier.hpp"
#include "engine/engine_request.hpp"
#include "runner/http/message.hpp"

namespace quillet::runner {

struct ServerState;

enum class RequestOrigin : std::uint8_t { Live = 0, Batch = 1, Studio = 2 };

// "batch" or "studio" in any ASCII case; anything else is live.
RequestOrigin origin_from_header(const std::string* value);

struct EventFields {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> prefix_resume_pos;
  std::optional<std::uint64_t> tokenize_ms;
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> prefill_ms;
  std::optional<std::uint64_t> decode_ms;
  std::optional<std::uint64_t> spec_drafted;
  std::optional<std::uint64_t> spec_accepted;
  std::optional<std::uint64_t> kv_pages;
  std::vector<std::string> finish_reasons;
  std::optional<std::string> model;
  std::optional<std::string> user;
};

// The engine's statistics of one finished choice.
using EngineRequestStats = engine::FinishStats;

class EventScope {
 public:
  EventScope() = default;
  static EventScope make();
  bool empty() const { return !shared_; }

  void set_user(const std::optional<std::string>& user) const;
  void set_model(std::string_view model) const;
  void set_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) const;
  void set_prefix_resume_pos(std::uint64_t position) const;
  void push_finish_reason(std::string_view reason) const;
  // Times and speculation counts add up over choices; KV pages keep the largest.
  void record_engine_stats(const EngineRequestStats& stats) const;
  void add_tokenize_time(std::chrono::nanoseconds elapsed) const;

  // Moves every field out, leaving the scope empty of values.
  EventFields take() const;

 private:
  struct Shared {
    std::mutex mutex;
    EventFields fields;
  };
  std::shared_ptr<Shared> shared_;
};

// The scope attached to a request, or an empty one.
EventScope event_scope_of(const http::Request& req);

struct RequestEvent {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::string endpoint;
  std::uint16_t status = 0;
  std::uint64_t duration_ms = 0;
  bool stream = false;
  std::string request_id;
  std::optional<std::string> traceparent;
  std::optional<std::string> session_id;
  EventFields fields;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<double> decode_tok_s;
  std::optional<std::string> api_key_hash;
  RequestOrigin origin = RequestOrigin::Live;
  bool client_disconnected = false;

  // Keys in byte order; absent values left out.
  nlohmann::json to_json() const;
};

// What the metrics registry takes from each finished request.
struct RequestMetricsSample {
  std::optional<std::uint64_t> decode_ms;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> prefix_resume_pos;
  std::optional<std::uint64_t> spec_drafted;
  std::optional<std::uint64_t> spec_accepted;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_span_id;
  std::chrono::nanoseconds duration{0};
  std::optional<std::chrono::nanoseconds> first_frame;
  std::string endpoint;
  std::optional<std::string> model;
  std::uint16_t status = 0;
  bool client_disconnected = false;
  RequestOrigin origin = RequestOrigin::Live;
};

// The metrics registry as the request events see it.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual bool enabled() const = 0;
  virtual void record(const RequestMetricsSample& sample) = 0;
};

// A registry that records nothing (metrics switched off).
std::shared_ptr<MetricsRecorder> disabled_metrics();

class EventRing {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit EventRing(bool enabled);
  bool enabled() const { return enabled_; }
  void push(RequestEvent event);

  struct Page {
    std::uint64_t dropped = 0;
    std::uint64_t next = 0;
    std::vector<std::shared_ptr<const RequestEvent>> events;
  };
  Page page(std::uint64_t since, std::uint64_t limit) const;
  // Woken after every push (long-polling readers).
  concurrency::AsyncNotifier& waiters() { return waiters_; }

 private:
  bool enabled_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const RequestEvent>> events_;
  std::uint64_t next_seq_ = 0;
  concurrency::AsyncNotifier waiters_;
};

// A trace parent "00-<32 hex>-<16 hex>-<2 hex>" as (trace id, parent span id).
std::optional<std::pair<std::string, std::string>> parse_traceparent(std::string_view value);

// FNV-1a 64 of `bytes` as 16 lowercase hex digits.
std::string fnv1a64_hex(std::string_view bytes);

// The request-events layer.
http::Middleware request_context(std::shared_ptr<ServerState> state);

}  // namespace quillet::runner
