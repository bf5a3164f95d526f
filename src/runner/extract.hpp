#pragma once
// Body extraction of the runner's JSON inference routes: a JSON content
// type, the whole body under the route's limit, then the strict record
// reader. Every refusal is 400 "invalid_request_error" with the text the
// client sees, decided before any handler runs (so also without a model).
#include <expected>
#include <string>

#include "json_record/record.hpp"
#include "runner/http/message.hpp"

namespace quillet::runner {

// The body bytes, or the refusal: "requests must have content-type:
// application/json", or "Failed to buffer the request body: <error>".
boost::asio::awaitable<std::expected<std::string, http::Response>> inference_body(http::Request& req);

// The refusal of a body that does not read as the route's record.
http::Response inference_read_refusal(const json_record::ReadError& error);

// Both steps for a record type.
template <typename T>
boost::asio::awaitable<std::expected<T, http::Response>> extract_inference_record(http::Request& req) {
  auto bytes = co_await inference_body(req);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto record = json_record::read_text<T>(*bytes);
  if (!record) co_return std::unexpected(inference_read_refusal(record.error()));
  co_return std::move(*record);
}

}  // namespace quillet::runner
