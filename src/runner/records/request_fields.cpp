#include "runner/records/request_fields.hpp"

#include <nlohmann/json.hpp>

#include "common/display.hpp"

namespace quillet::runner::records {

namespace {

std::optional<std::string> range(std::string_view key, const std::optional<float>& v, float low, float high) {
  if (!v || (*v >= low && *v <= high)) return std::nullopt;
  return std::string(key) + " must be between " + common::float_display(low) + " and " + common::float_display(high) +
         " (got " + common::float_display(*v) + ")";
}

}  // namespace

std::optional<std::string> validate_sampling_params(const SamplingValues& v, float max_temperature) {
  if (auto e = range("temperature", v.temperature, 0.0f, max_temperature)) return e;
  if (auto e = range("top_p", v.top_p, 0.0f, 1.0f)) return e;
  if (auto e = range("min_p", v.min_p, 0.0f, 1.0f)) return e;
  if (auto e = range("frequency_penalty", v.frequency_penalty, -2.0f, 2.0f)) return e;
  if (auto e = range("presence_penalty", v.presence_penalty, -2.0f, 2.0f)) return e;
  return std::nullopt;
}

std::expected<DocumentOptions, std::string> parse_document_options(const std::optional<std::string>& file_metadata,
                                                                  const std::optional<std::uint32_t>& max_pages,
                                                                  const std::optional<std::string>& pdf_mode,
                                                                  const std::optional<std::string>& forensics) {
  DocumentOptions out;
  if (file_metadata) {
    if (*file_metadata == "off") {
      out.file_metadata_full = false;
    } else if (*file_metadata != "full") {
      return std::unexpected("file_metadata must be \"full\" (default) or \"off\", got " +
                             common::debug_str(*file_metadata));
    }
  }
  if (max_pages && *max_pages == 0) return std::unexpected("max_pages must be at least 1");
  out.max_pages = max_pages;
  if (pdf_mode) {
    if (*pdf_mode == "render") {
      out.pdf_mode = PdfMode::Render;
    } else if (*pdf_mode == "text") {
      out.pdf_mode = PdfMode::Text;
    } else {
      return std::unexpected("pdf_mode must be \"render\" or \"text\", got " + common::debug_str(*pdf_mode));
    }
  }
  if (forensics) {
    if (*forensics == "on") {
      out.forensics = Switch::On;
    } else if (*forensics == "off") {
      out.forensics = Switch::Off;
    } else {
      return std::unexpected("forensics must be \"on\" or \"off\", got " + common::debug_str(*forensics));
    }
  }
  return out;
}

std::expected<PixelLimits, std::string> parse_mm_processor_kwargs(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("mm_processor_kwargs must be an object");
  PixelLimits out;
  for (const auto& [key, value] : v.items()) {
    if (key != "min_pixels" && key != "max_pixels") {
      return std::unexpected("mm_processor_kwargs key " + common::debug_str(key) +
                             " is not served (supported: min_pixels, max_pixels)");
    }
    const bool positive = (value.is_number_unsigned() && value.get<std::uint64_t>() >= 1) ||
                          (value.is_number_integer() && value.get<std::int64_t>() >= 1);
    if (!positive) return std::unexpected("mm_processor_kwargs." + key + " must be a positive integer");
    (key == "min_pixels" ? out.min_pixels : out.max_pixels) = value.get<std::uint64_t>();
  }
  return out;
}

std::optional<std::string> check_mm_processor_kwargs(const nlohmann::json& v) {
  auto r = parse_mm_processor_kwargs(v);
  if (!r) return r.error();
  return std::nullopt;
}

std::optional<std::string> check_chat_template_kwargs(const nlohmann::json& v) {
  if (!v.is_object()) return "chat_template_kwargs must be a JSON object";
  return std::nullopt;
}

std::expected<int, std::string> reasoning_effort_grade(std::string_view name) {
  if (name == "none" || name == "minimal" || name == "low") return 0;
  if (name == "medium") return 1;
  if (name == "high") return 2;
  if (name == "xhigh" || name == "max") return 3;
  return std::unexpected("invalid reasoning_effort " + common::debug_str(name) +
                         " (expected one of none, minimal, low, medium, high, xhigh, max)");
}

const json_record::Record<RealtimeQuery>& RealtimeQuery::record() {
  using namespace json_record;
  static const Record<RealtimeQuery> r{
      "RealtimeQuery",
      Unknown::Skip,
      {defaulted<&RealtimeQuery::intent>("intent"), field<&RealtimeQuery::model>("model")}};
  return r;
}

const json_record::Record<EventsQuery>& EventsQuery::record() {
  using namespace json_record;
  static const Record<EventsQuery> r{"EventsQuery",
                                     Unknown::Skip,
                                     {field<&EventsQuery::since>("since"), field<&EventsQuery::max>("max"),
                                      field<&EventsQuery::wait_ms>("wait_ms")}};
  return r;
}

const json_record::Record<SnapshotsQuery>& SnapshotsQuery::record() {
  using namespace json_record;
  static const Record<SnapshotsQuery> r{
      "SnapshotsQuery", Unknown::Skip, {field<&SnapshotsQuery::since>("since"), field<&SnapshotsQuery::max>("max")}};
  return r;
}

std::string query_refusal_text(const json_record::ReadError& e) {
  return "Failed to deserialize query string: " + e.to_string();
}

}  // namespace quillet::runner::records

namespace quillet::json_record {

// Buffered, then tried as one string, then as an array of strings; a value
// that fits neither is refused as a whole.
Result<void> Reader<runner::records::Stop>::read(Source& s, runner::records::Stop& v) {
  nlohmann::json value;
  if (auto r = s.read_value(value); !r) return r;
  v.items.clear();
  if (value.is_string()) {
    v.items.push_back(value.get<std::string>());
    return {};
  }
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); })) {
    for (const auto& e : value) v.items.push_back(e.get<std::string>());
    return {};
  }
  return std::unexpected(s.data_error("data did not match any variant of untagged enum Stop"));
}

}  // namespace quillet::json_record
