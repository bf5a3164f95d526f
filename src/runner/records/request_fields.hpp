#pragma once
// Field types shared by the request records of the runner's API, and the
// checks of their meanings that the endpoints run after reading.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json_record/record.hpp"

namespace quillet::runner::records {

// `stop`: one string or an array of strings.
struct Stop {
  std::vector<std::string> items;
  bool operator==(const Stop&) const = default;
};

// Sampling values that the range check looks at (absent: not checked).
struct SamplingValues {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
};

// "temperature must be between 0 and 2 (got 3.5)" for the first value out
// of range; `max_temperature` is 2 for chat, completions and responses, 1
// for messages.
std::optional<std::string> validate_sampling_params(const SamplingValues& v, float max_temperature);

enum class PdfMode { Unset, Render, Text };
enum class Switch { Unset, On, Off };

struct DocumentOptions {
  std::optional<std::uint32_t> max_pages;
  bool file_metadata_full = true;
  PdfMode pdf_mode = PdfMode::Unset;
  Switch forensics = Switch::Unset;
};

std::expected<DocumentOptions, std::string> parse_document_options(const std::optional<std::string>& file_metadata,
                                                                  const std::optional<std::uint32_t>& max_pages,
                                                                  const std::optional<std::string>& pdf_mode,
                                                                  const std::optional<std::string>& forensics);

// `mm_processor_kwargs`: an object whose only members are `min_pixels` and
// `max_pixels`, each a positive integer; read in key order, the first bad
// member is the error.
struct PixelLimits {
  std::optional<std::uint64_t> min_pixels;
  std::optional<std::uint64_t> max_pixels;
  bool any() const { return min_pixels || max_pixels; }
};
std::expected<PixelLimits, std::string> parse_mm_processor_kwargs(const nlohmann::json& v);
std::optional<std::string> check_mm_processor_kwargs(const nlohmann::json& v);
// `chat_template_kwargs` must be an object.
std::optional<std::string> check_chat_template_kwargs(const nlohmann::json& v);

// none, minimal, low: 0; medium: 1; high: 2; xhigh, max: 3.
std::expected<int, std::string> reasoning_effort_grade(std::string_view name);

// Query strings.
struct RealtimeQuery {
  std::string intent;
  std::optional<std::string> model;
  static const json_record::Record<RealtimeQuery>& record();
};

struct EventsQuery {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> max;
  std::optional<std::uint64_t> wait_ms;
  static const json_record::Record<EventsQuery>& record();
};

struct SnapshotsQuery {
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> max;
  static const json_record::Record<SnapshotsQuery>& record();
};

// The plain-text refusal of a query that does not read:
// "Failed to deserialize query string: <error>".
std::string query_refusal_text(const json_record::ReadError& e);

}  // namespace quillet::runner::records

namespace quillet::json_record {
template <>
struct Reader<runner::records::Stop> {
  static Result<void> read(Source& s, runner::records::Stop& v);
};
}  // namespace quillet::json_record
