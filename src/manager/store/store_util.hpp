#pragma once
// Helpers shared by the store's operation files (not part of the store API).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "manager/store/store.hpp"

namespace quillet::manager::store::detail {

inline std::unexpected<StoreError> db_fail(const DbError& e) { return std::unexpected(StoreError(e)); }

// A JSON integer that fits a signed 64-bit value (fractions and larger
// unsigned values count as another type).
inline std::optional<std::int64_t> int64_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

inline std::optional<std::string> string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first error among several column reads, if any.
template <class... R>
std::optional<DbError> first_error(const R&... r) {
  std::optional<DbError> e;
  ((!e && !r ? (e = r.error(), 0) : 0), ...);
  return e;
}

// Stored JSON text, or `fallback` when it does not parse.
inline Json parse_or(const std::string& text, Json fallback) {
  auto v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? fallback : v;
}

inline std::string trim_white_space(std::string_view s) { return std::string(common::trim_white_space(s)); }

// Reads every row of `st` with `read(st)` (a StoreResult or DbResult) into a list.
template <class T, class F>
StoreResult<std::vector<T>> collect_rows(Statement& st, F read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    auto v = read(st);
    if (!v) return std::unexpected(StoreError(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

template <class F>
StoreResult<std::vector<Json>> collect_json(Statement& st, F read) {
  return collect_rows<Json>(st, read);
}

// The text in the first column of a row.
inline StoreResult<std::string> first_text(const Statement& s) {
  auto v = s.get_text(0);
  if (!v) return db_fail(v.error());
  return std::move(*v);
}

// Reads the first row with `read`, or none.
template <class T, class F>
StoreResult<std::optional<T>> first_row(Statement& st, F read) {
  auto row = st.step();
  if (!row) return db_fail(row.error());
  if (!*row) return std::optional<T>{};
  auto v = read(st);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace quillet::manager::store::detail
