#include "runner/sampling_report.hpp"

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
  // Floats are shown as the f32 values they are (0.6, not 0.6000000238).
  const float temperature = d.temp ? *d.temp : p ? p->temperature : 1.0f;
  const std::uint64_t top_k = d.top_k ? *d.top_k : p ? p->top_k : 0;
  const float top_p = d.top_p ? *d.top_p : p ? p->top_p : 1.0f;
  const float min_p = d.min_p ? *d.min_p : p ? p->min_p : 0.0f;
  common::log::info("quillet_runner", "default sampling for requests that send none",
                    {{"temperature", common::float_display(temperature)},
                     {"top_k", top_k},
                     {"top_p", common::float_display(top_p)},
                     {"min_p", common::float_display(min_p)},
                     {"source", sampling_source_label(d)},
                     {"cite", p ? p->cite : std::string_view("-")}});
}

}  // namespace quillet::runner
