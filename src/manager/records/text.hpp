#pragma once
// Small value helpers shared by the record writers.
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace quillet::manager::records {

inline std::string trim_white_space(std::string_view s) { return std::string(common::trim_white_space(s)); }

// JSON writers put null where a float is not finite.
inline nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// An optional value, or null.
template <class T>
nlohmann::json nullable(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace quillet::manager::records
