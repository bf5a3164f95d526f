#pragma once
// Numbers and walks over Word XML attributes, shared by the part readers:
// unsigned values take one leading "+", signed ones "+" or "-"; anything
// else (spaces, fractions, out of range) does not parse.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "carrel/numbers.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {

inline std::optional<std::int64_t> parse_signed(std::string_view s, std::int64_t min, std::int64_t max) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (negative && !s.empty() && s.front() == '+') return std::nullopt;
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  auto n = parse_unsigned(s, limit);
  if (!n) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - *n) : static_cast<std::int64_t>(*n);
}

inline std::optional<std::int32_t> parse_i32(std::string_view s) {
  auto v = parse_signed(s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

inline std::optional<std::int64_t> parse_i64(std::string_view s) {
  return parse_signed(s, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

template <typename T>
std::optional<T> unsigned_attr(const xml::Event& element, std::string_view name) {
  auto v = xml::xml_attr(element, name);
  if (!v) return std::nullopt;
  auto n = parse_unsigned(*v, std::numeric_limits<T>::max());
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

inline std::optional<std::int32_t> i32_attr(const xml::Event& element, std::string_view name) {
  auto v = xml::xml_attr(element, name);
  return v ? parse_i32(*v) : std::nullopt;
}

// Calls `f(event)` for each start or empty-element tag until it returns
// false, the input ends or the reader fails.
template <typename F>
void for_each_open_tag(std::string_view text, F&& f) {
  xml::PullReader reader(text);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == xml::EventKind::eof) return;
    if (ev->kind != xml::EventKind::start && ev->kind != xml::EventKind::empty) continue;
    if (!f(*ev)) return;
  }
}

}  // namespace quillet::carrel
