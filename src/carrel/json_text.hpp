#pragma once
// JSON stored as text in the model: compact, members in ascending byte order
// of their keys (nlohmann's default object is ordered that way), standard
// escaping, other characters unchanged. Only for .cpp files: the header is heavy.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::carrel {

inline std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsed value, or discarded on a syntax error.
inline nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

inline std::optional<std::uint64_t> json_non_negative(const nlohmann::json* j) {
  if (j == nullptr) return std::nullopt;
  if (j->is_number_unsigned()) return j->get<std::uint64_t>();
  if (j->is_number_integer()) {
    auto v = j->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

inline std::optional<std::int64_t> json_signed(const nlohmann::json* j) {
  if (j == nullptr) return std::nullopt;
  if (j->is_number_unsigned()) {
    auto v = j->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (j->is_number_integer()) return j->get<std::int64_t>();
  return std::nullopt;
}

inline const nlohmann::json* json_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline std::string json_string_or_empty(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = json_member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace quillet::carrel
