#pragma once
// Child rows of a posted forensic report, built leniently from its JSON
// arrays: every element gives exactly one row, and anything missing or of
// another type takes the field's default.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace quillet::manager::records {

struct ForensicKeyFinding {
  std::string title, description, severity;
  double confidence = 0.0;
  std::vector<std::string> sources;
  std::string region;  // compact JSON text, "" when none
  std::int64_t count = 0;
};

struct ForensicCategory {
  std::string name;
  std::int64_t finding_count = 0;
  std::string severity = "info";
  std::string explanation;
  std::vector<std::string> finding_codes;
};

struct ForensicFinding {
  std::string analyzer, code, severity;
  double confidence = 0.0;
  std::string description;
  std::string region;
};

std::vector<ForensicKeyFinding> key_findings_from_report(const nlohmann::json& elements);
std::vector<ForensicCategory> categories_from_explanation(const nlohmann::json& elements);
std::vector<ForensicFinding> findings_from_report(const nlohmann::json& elements);

}  // namespace quillet::manager::records
