#include "runner/sampling_report.hpp"

#include <chrono>

#include "common/display.hpp"
#include "common/log.hpp"
#include "runner/config.hpp"

namespace quillet::runner {

SamplingDefaults SamplingDefaults::from(const Config& c, std::optional<std::string_view> architecture) {
  SamplingDefaults d;
  d.top_k = c.top_k;
  d.temp = c.temp;
  d.top_p = c.top_p;
  d.min_p = c.min_p;
  d.repeat_penalty = c.repeat_penalty;
  d.repeat_last_n = c.repeat_last_n;
  d.seed = c.seed;
  if (architecture) d.published = models::sampling_defaults_by_model(*architecture);
  return d;
}

SamplingValues default_sampling_values(const SamplingDefaults& d, bool thinking) {
  std::optional<models::SamplingRow> row;
  if (d.published) {
    row = models::SamplingRow{d.published->top_k, d.published->temperature, d.published->top_p, d.published->min_p};
    if (!thinking && d.published->non_thinking) row = d.published->non_thinking;
  }
  SamplingValues v;
  v.top_k = d.top_k ? *d.top_k : row ? row->top_k : 0;
  v.temperature = d.temp ? *d.temp : row ? row->temperature : 1.0f;
  v.top_p = d.top_p ? *d.top_p : row ? row->top_p : 1.0f;
  v.min_p = d.min_p ? *d.min_p : row ? row->min_p : 0.0f;
  v.repeat_penalty = d.repeat_penalty.value_or(1.0f);
  return v;
}

std::uint64_t resolve_seed(const SamplingDefaults& d, std::optional<std::uint64_t> request_seed) {
  if (request_seed) return *request_seed;
  if (d.seed) return *d.seed;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string_view sampling_source_label(const SamplingDefaults& d) {
  const bool server = d.temp || d.top_k || d.top_p || d.min_p || d.repeat_penalty;
  if (d.published) {
    return server ? "this model's published defaults, with server settings on top" : "this model's published defaults";
  }
  return server ? "server settings - this model publishes no defaults of its own"
                : "the OpenAI API defaults - this model publishes none of its own";
}

void report_default_sampling(const SamplingDefaults& d) {
  const auto& p = d.published;
  const SamplingValues v = default_sampling_values(d, true);
  // Floats are shown as the f32 values they are (0.6, not 0.6000000238).
  common::log::info("quillet_runner", "default sampling for requests that send none",
                    {{"temperature", common::float_display(v.temperature)},
                     {"top_k", v.top_k},
                     {"top_p", common::float_display(v.top_p)},
                     {"min_p", common::float_display(v.min_p)},
                     {"source", sampling_source_label(d)},
                     {"cite", p ? p->cite : std::string_view("-")}});
}

}  // namespace quillet::runner
