#include "runner/server_state.hpp"

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "runner/config.hpp"

namespace quillet::runner {

std::shared_ptr<ServerState> ServerState::from_config(const Config& config) {
  auto s = std::make_shared<ServerState>();
  s->instance_id = common::uuid_v4();
  s->started_at_unix = common::unix_seconds();
  if (config.has_api_key() && !config.no_auth) s->api_key = config.api_key;
  s->metrics_auth = config.metrics_auth;
  s->concurrency_limit = config.concurrency_limit;
  s->session_headers = config.session_headers.empty() ? default_session_headers() : config.session_headers;
  s->max_ctx = config.max_ctx;
  s->max_batch = config.max_batch;
  s->default_max_output_tokens = config.max_tokens.value_or(1024);
  s->pdf_max_pages = config.pdf_max_pages;
  s->pdf_page_long_edge = config.pdf_page_long_edge;
  s->events = std::make_shared<EventRing>(!config.no_events);
  s->rate_limiter =
      std::make_shared<RateLimiter>(config.ratelimit_per_minute, config.ratelimit_per_day, config.trusted_proxy);
  s->filters = std::make_shared<RequestFilters>(RequestFilters::from_config(config));
  s->sampling = SamplingDefaults::from(config, std::nullopt);
  s->max_output_ceiling = config.max_output_ceiling;
  return s;
}

}  // namespace quillet::runner
