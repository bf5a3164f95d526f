#pragma once
// The runner's defaults for requests that send no sampling settings: the
// server settings over the model family's published values. Reported once
// at start-up when the main engine runs.
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/sampling_defaults.hpp"

namespace quillet::runner {

struct Config;

struct SamplingDefaults {
  std::optional<std::uint64_t> top_k;
  std::optional<models::SamplingDefaults> published;
  std::optional<float> temp;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  std::uint64_t repeat_last_n = 64;
  std::optional<std::uint64_t> seed;

  // The settings, with the published values of `architecture` (none: the
  // main engine does not run).
  static SamplingDefaults from(const Config& config, std::optional<std::string_view> architecture);
};

// What a request that sends no sampling values gets: each server setting,
// else the family's published value (its thinking-off row when thinking is
// off and it has one), else the OpenAI defaults.
struct SamplingValues {
  std::uint64_t top_k = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float repeat_penalty = 1.0f;
};
SamplingValues default_sampling_values(const SamplingDefaults& d, bool thinking);

// The request's seed, else the configured one, else the clock in
// nanoseconds since 1970 (0 before it).
std::uint64_t resolve_seed(const SamplingDefaults& d, std::optional<std::uint64_t> request_seed);

// Where the defaults come from (one of four fixed texts).
std::string_view sampling_source_label(const SamplingDefaults& d);
// "default sampling for requests that send none" with the effective values.
void report_default_sampling(const SamplingDefaults& d);

}  // namespace quillet::runner
