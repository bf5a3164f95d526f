#include "runner/events.hpp"

#include <cstdio>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "runner/error_response.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(d.count() / 1'000'000);
}

bool valid_request_id(std::string_view v) {
  if (v.empty() || v.size() > 120) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

const std::string* visible_header(const http::Request& req, std::string_view name) {
  const std::string* v = req.headers.get(name);
  if (v && http::is_visible_ascii(*v)) return v;
  return nullptr;
}

void add_to(std::optional<std::uint64_t>& field, std::uint64_t v) { field = field.value_or(0) + v; }

class DisabledMetrics final : public MetricsRecorder {
 public:
  bool enabled() const override { return false; }
  void record(const RequestMetricsSample&) override {}
};

// What the layer keeps of one recorded request until its body is dropped.
struct PerRequest {
  std::string endpoint;
  std::string request_id;
  std::optional<std::string> traceparent;
  std::optional<std::string> session_id;
  std::optional<std::string> api_key_hash;
  RequestOrigin origin = RequestOrigin::Live;
  Clock::time_point start;
  std::uint64_t ts_ms = 0;
  std::uint16_t status = 0;
  bool stream = false;
  std::optional<std::chrono::nanoseconds> first_frame;
  bool ended = false;
  std::shared_ptr<EventRing> ring;
  std::shared_ptr<MetricsRecorder> metrics;
  EventScope scope;
};

// Observes the response body and finishes the event when dropped.
class EventBody final : public http::Body {
 public:
  EventBody(std::unique_ptr<http::Body> inner, std::unique_ptr<PerRequest> info)
      : inner_(std::move(inner)), info_(std::move(info)) {}
  ~EventBody() override {
    try {
      finish();
    } catch (...) {
      // A failure to record must not end the connection's thread.
    }
  }
  http::Poll poll(const http::Waker& waker) override {
    http::Poll p = inner_->poll(waker);
    if (p.state == http::Poll::State::Ready && !info_->first_frame) {
      auto d = Clock::now() - info_->start;
      info_->first_frame = d.count() < 0 ? std::chrono::nanoseconds(0) : d;
    }
    if (p.state == http::Poll::State::End) info_->ended = true;
    return p;
  }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

 private:
  void finish() {
    auto& i = *info_;
    const bool disconnected = !(i.ended || inner_->is_end_stream());
    auto elapsed = Clock::now() - i.start;
    if (elapsed.count() < 0) elapsed = Clock::duration::zero();
    EventFields fields = i.scope.take();
    RequestEvent ev;
    ev.ts_ms = i.ts_ms;
    ev.endpoint = i.endpoint;
    ev.status = i.status;
    ev.duration_ms = whole_ms(elapsed);
    ev.stream = i.stream;
    ev.request_id = i.request_id;
    ev.traceparent = i.traceparent;
    ev.session_id = i.session_id;
    if (i.first_frame) ev.ttft_ms = whole_ms(*i.first_frame);
    if (i.first_frame && i.stream && fields.output_tokens && *fields.output_tokens > 0 && elapsed > *i.first_frame) {
      const double secs = std::chrono::duration<double>(elapsed - *i.first_frame).count();
      ev.decode_tok_s = static_cast<double>(*fields.output_tokens) / secs;
    }
    ev.api_key_hash = i.api_key_hash;
    ev.origin = i.origin;
    ev.client_disconnected = disconnected;

    RequestMetricsSample sample;
    sample.decode_ms = fields.decode_ms;
    sample.input_tokens = fields.input_tokens;
    sample.output_tokens = fields.output_tokens;
    sample.prefix_resume_pos = fields.prefix_resume_pos;
    sample.spec_drafted = fields.spec_drafted;
    sample.spec_accepted = fields.spec_accepted;
    if (i.traceparent) {
      if (auto tp = parse_traceparent(*i.traceparent)) {
        sample.trace_id = tp->first;
        sample.parent_span_id = tp->second;
      }
    }
    sample.duration = elapsed;
    sample.first_frame = i.first_frame;
    sample.endpoint = i.endpoint;
    sample.model = fields.model;
    sample.status = i.status;
    sample.client_disconnected = disconnected;
    sample.origin = i.origin;
    if (i.metrics && i.metrics->enabled()) i.metrics->record(sample);

    ev.fields = std::move(fields);
    if (i.ring && i.ring->enabled()) i.ring->push(std::move(ev));
  }

  std::unique_ptr<http::Body> inner_;
  std::unique_ptr<PerRequest> info_;
};

}  // namespace

RequestOrigin origin_from_header(const std::string* value) {
  if (!value || !http::is_visible_ascii(*value)) return RequestOrigin::Live;
  if (http::iequals(*value, "batch")) return RequestOrigin::Batch;
  if (http::iequals(*value, "studio")) return RequestOrigin::Studio;
  return RequestOrigin::Live;
}

EventScope EventScope::make() {
  EventScope s;
  s.shared_ = std::make_shared<Shared>();
  return s;
}

void EventScope::set_user(const std::optional<std::string>& user) const {
  if (!shared_ || !user) return;
  std::lock_guard lock(shared_->mutex);
  shared_->fields.user = *user;
}

void EventScope::set_model(std::string_view model) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->fields.model = std::string(model);
}

void EventScope::set_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->fields.input_tokens = input_tokens;
  shared_->fields.output_tokens = output_tokens;
}

void EventScope::set_prefix_resume_pos(std::uint64_t position) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->fields.prefix_resume_pos = position;
}

void EventScope::push_finish_reason(std::string_view reason) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->fields.finish_reasons.emplace_back(reason);
}

void EventScope::record_engine_stats(const EngineRequestStats& s) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  auto& f = shared_->fields;
  add_to(f.queue_ms, s.queue_ms);
  add_to(f.prefill_ms, s.prefill_ms);
  add_to(f.decode_ms, s.decode_ms);
  if (s.spec_drafted != 0) {
    add_to(f.spec_drafted, s.spec_drafted);
    add_to(f.spec_accepted, s.spec_accepted);
  }
  if (s.kv_pages != 0) f.kv_pages = std::max<std::uint64_t>(f.kv_pages.value_or(0), s.kv_pages);
}

void EventScope::add_tokenize_time(std::chrono::nanoseconds elapsed) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  add_to(shared_->fields.tokenize_ms, whole_ms(elapsed));
}

EventFields EventScope::take() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->fields, EventFields{});
}

EventScope event_scope_of(const http::Request& req) {
  const EventScope* s = req.extensions.get<EventScope>();
  return s ? *s : EventScope{};
}

nlohmann::json RequestEvent::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["seq"] = seq;
  o["ts_ms"] = ts_ms;
  o["endpoint"] = endpoint;
  o["status"] = status;
  o["duration_ms"] = duration_ms;
  o["stream"] = stream;
  o["request_id"] = request_id;
  if (traceparent) o["traceparent"] = *traceparent;
  if (session_id) o["session_id"] = *session_id;
  if (fields.user) o["user"] = *fields.user;
  if (fields.model) o["gen_ai.request.model"] = *fields.model;
  if (fields.input_tokens) o["gen_ai.usage.input_tokens"] = *fields.input_tokens;
  if (fields.output_tokens) o["gen_ai.usage.output_tokens"] = *fields.output_tokens;
  if (!fields.finish_reasons.empty()) o["gen_ai.response.finish_reasons"] = fields.finish_reasons;
  if (fields.prefix_resume_pos) o["quillet.prefix_resume_pos"] = *fields.prefix_resume_pos;
  if (fields.tokenize_ms) o["quillet.tokenize_ms"] = *fields.tokenize_ms;
  if (fields.queue_ms) o["quillet.queue_ms"] = *fields.queue_ms;
  if (fields.prefill_ms) o["quillet.prefill_ms"] = *fields.prefill_ms;
  if (fields.decode_ms) o["quillet.decode_ms"] = *fields.decode_ms;
  if (fields.spec_drafted) o["quillet.spec_drafted"] = *fields.spec_drafted;
  if (fields.spec_accepted) o["quillet.spec_accepted"] = *fields.spec_accepted;
  if (fields.kv_pages) o["quillet.kv_pages"] = *fields.kv_pages;
  if (ttft_ms) o["quillet.ttft_ms"] = *ttft_ms;
  if (decode_tok_s) o["quillet.decode_tok_s"] = *decode_tok_s;
  if (api_key_hash) o["quillet.api_key_hash"] = *api_key_hash;
  if (origin == RequestOrigin::Batch) o["quillet.origin"] = "batch";
  if (origin == RequestOrigin::Studio) o["quillet.origin"] = "studio";
  if (client_disconnected) o["quillet.client_disconnected"] = true;
  return o;
}

std::shared_ptr<MetricsRecorder> disabled_metrics() { return std::make_shared<DisabledMetrics>(); }

EventRing::EventRing(bool enabled) : enabled_(enabled) {}

void EventRing::push(RequestEvent event) {
  {
    std::lock_guard lock(mutex_);
    event.seq = next_seq_++;
    events_.push_back(std::make_shared<const RequestEvent>(std::move(event)));
    if (events_.size() > kCapacity) events_.pop_front();
  }
  waiters_.notify_all();
}

EventRing::Page EventRing::page(std::uint64_t since, std::uint64_t limit) const {
  std::lock_guard lock(mutex_);
  Page p;
  const std::uint64_t first = next_seq_ - events_.size();
  const std::uint64_t start = std::max(since, first);
  std::uint64_t skip = start - first;
  for (std::uint64_t k = skip; k < events_.size() && p.events.size() < limit; ++k) p.events.push_back(events_[k]);
  p.dropped = first > since ? first - since : 0;
  p.next = start + p.events.size();
  return p;
}

std::optional<std::pair<std::string, std::string>> parse_traceparent(std::string_view v) {
  auto hex_run = [](std::string_view s) {
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  if (v.size() != 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), parent = v.substr(36, 16), flags = v.substr(53, 2);
  if (!hex_run(version) || !hex_run(trace) || !hex_run(parent) || !hex_run(flags) || version == "ff") return std::nullopt;
  if (trace.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  if (parent.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(trace), std::string(parent));
}

std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

http::Middleware request_context(std::shared_ptr<ServerState> state) {
  return [state](http::Request req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    const bool ring_on = state->events && state->events->enabled();
    const bool metrics_on = state->metrics && state->metrics->enabled();
    if (!ring_on && !metrics_on) co_return co_await next(std::move(req));
    std::string endpoint(req.path());
    if (!is_inference_path(endpoint)) co_return co_await next(std::move(req));

    auto info = std::make_unique<PerRequest>();
    info->start = Clock::now();
    info->ts_ms = common::unix_millis();
    info->endpoint = std::move(endpoint);
    const std::string* rid = req.headers.get("x-request-id");
    info->request_id = rid && valid_request_id(*rid) ? *rid : "req_" + common::uuid_v4_hex();
    if (const auto* tp = visible_header(req, "traceparent")) info->traceparent = *tp;
    for (const auto& name : state->session_headers) {
      if (const auto* v = visible_header(req, name)) {
        info->session_id = *v;
        break;
      }
    }
    if (const auto* auth = visible_header(req, "authorization"); auth && auth->starts_with("Bearer ")) {
      info->api_key_hash = fnv1a64_hex(std::string_view(*auth).substr(7));
    }
    info->origin = origin_from_header(req.headers.get("x-quillet-origin"));
    info->ring = ring_on ? state->events : nullptr;
    info->metrics = state->metrics;
    info->scope = EventScope::make();
    req.extensions.insert(info->scope);

    http::Response resp = co_await next(std::move(req));
    resp.headers.set("x-request-id", info->request_id);
    const std::string* ct = resp.headers.get("content-type");
    info->stream = ct && http::is_visible_ascii(*ct) && ct->starts_with("text/event-stream");
    info->status = static_cast<std::uint16_t>(resp.status);
    if (!resp.body) resp.body = http::empty_body();
    resp.body = std::make_unique<EventBody>(std::move(resp.body), std::move(info));
    co_return resp;
  };
}

}  // namespace quillet::runner
