#pragma once
// Decimal numbers as the model's keys and markers write them, and the
// lenient reading of them (one leading "+", leading zeros).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::carrel {

inline std::string decimal_key(std::uint64_t n) { return std::to_string(n); }

// Digits only after one optional "+"; none for an empty text, a lone sign,
// a "-", any other character, or a value above `max`.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace quillet::carrel
