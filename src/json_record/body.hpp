#pragma once
// Request bodies and query strings read into records, with the status and
// text that the manager's API answers a refusal with:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body"
//   400 "Failed to parse the request body as JSON: <error>" (malformed, empty, trailing)
//   422 "Failed to deserialize the JSON body into the target type: <path>: <error>"
//   400 "Failed to deserialize query string: <error>"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json_record/record.hpp"

namespace quillet::json_record {

struct Rejection {
  int status = 400;
  std::string message;
};

template <typename T>
using BodyResult = std::expected<T, Rejection>;

// `application/json`, or an application media type whose suffix is `+json`
// (parameters such as charset ignored, names matched without case).
bool is_json_content_type(std::string_view content_type);

Rejection missing_json_content_type();
Rejection body_too_large();
Rejection body_read_error(const ReadError& e);
Rejection query_read_error(const ReadError& e);

// Reads a whole request body; `content_type` is the header's value, none when
// the request has no such header.
template <typename T>
BodyResult<T> read_json_body(std::optional<std::string_view> content_type, std::string_view body,
                             std::size_t limit) {
  if (!content_type || !is_json_content_type(*content_type)) return std::unexpected(missing_json_content_type());
  if (body.size() > limit) return std::unexpected(body_too_large());
  auto r = read_text<T>(body);
  if (!r) return std::unexpected(body_read_error(r.error()));
  return std::move(*r);
}

template <typename T>
BodyResult<T> read_query_string(std::string_view query) {
  auto r = read_query<T>(query);
  if (!r) return std::unexpected(query_read_error(r.error()));
  return std::move(*r);
}

}  // namespace quillet::json_record
