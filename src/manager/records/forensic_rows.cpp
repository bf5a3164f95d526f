#include "manager/records/forensic_rows.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace quillet::manager::records {

using nlohmann::json;

namespace {

const json& member(const json& element, const char* key) {
  static const json null_value;
  if (!element.is_object()) return null_value;
  auto it = element.find(key);
  return it == element.end() ? null_value : *it;
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

double number(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::int64_t integer(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

std::vector<std::string> strings(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string region(const json& v) { return v.is_null() ? std::string() : v.dump(); }

template <class Row, class F>
std::vector<Row> rows(const json& elements, F make) {
  std::vector<Row> out;
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(make(e));
  return out;
}

}  // namespace

std::vector<ForensicKeyFinding> key_findings_from_report(const json& elements) {
  return rows<ForensicKeyFinding>(elements, [](const json& e) {
    return ForensicKeyFinding{text(member(e, "title")),          text(member(e, "description")),
                              text(member(e, "severity")),       number(member(e, "confidence")),
                              strings(member(e, "sources")),     region(member(e, "region")),
                              integer(member(e, "count"))};
  });
}

std::vector<ForensicCategory> categories_from_explanation(const json& elements) {
  return rows<ForensicCategory>(elements, [](const json& e) {
    std::string severity = text(member(e, "severity"));
    return ForensicCategory{text(member(e, "name")), integer(member(e, "finding_count")),
                            severity.empty() ? "info" : severity, text(member(e, "explanation")),
                            strings(member(e, "finding_codes"))};
  });
}

std::vector<ForensicFinding> findings_from_report(const json& elements) {
  return rows<ForensicFinding>(elements, [](const json& e) {
    return ForensicFinding{text(member(e, "analyzer")),       text(member(e, "code")),
                           text(member(e, "severity")),       number(member(e, "confidence")),
                           text(member(e, "description")),    region(member(e, "region"))};
  });
}

}  // namespace quillet::manager::records
