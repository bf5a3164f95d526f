// libFuzzer target: the lenient converters of a posted forensic report.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "json_record/record.hpp"
#include "manager/records/forensic_rows.hpp"

using namespace quillet::manager::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = quillet::json_record::parse_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const nlohmann::json& report = *doc;
  static const nlohmann::json none;
  auto member = [&](const nlohmann::json& o, const char* k) -> const nlohmann::json& {
    if (!o.is_object()) return none;
    auto it = o.find(k);
    return it == o.end() ? none : *it;
  };
  auto k = key_findings_from_report(member(report, "key_findings"));
  auto c = categories_from_explanation(member(member(report, "explanation"), "categories"));
  auto f = findings_from_report(member(report, "findings"));
  // One row per element, always.
  auto count = [](const nlohmann::json& v) { return v.is_array() ? v.size() : 0; };
  if (k.size() != count(member(report, "key_findings")) || f.size() != count(member(report, "findings")) ||
      c.size() != count(member(member(report, "explanation"), "categories")))
    __builtin_trap();
  for (const auto& x : c)
    if (x.severity.empty()) __builtin_trap();
  return 0;
}
