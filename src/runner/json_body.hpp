#pragma once
// JSON request bodies as the runner's routes take them: a JSON content type
// (application/json, or an application type with a +json suffix), the body
// under the request's limit, then the strict reader.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runner/http/message.hpp"

namespace quillet::runner {

bool is_json_content_type(const http::Request& req);

// The body bytes, or the plain-text refusal: 415 "Expected request with
// `Content-Type: application/json`", 413/400 "Failed to buffer the request
// body: <error>".
boost::asio::awaitable<std::expected<std::string, http::Response>> json_body_bytes(http::Request& req);

// Any JSON value; a body that does not parse is 400 "Failed to parse the
// request body as JSON: <error>".
boost::asio::awaitable<std::expected<nlohmann::json, http::Response>> json_body_value(http::Request& req);

}  // namespace quillet::runner
