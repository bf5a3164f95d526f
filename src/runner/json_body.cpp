#include "runner/json_body.hpp"

#include <nlohmann/json.hpp>

#include "json_record/body.hpp"

namespace quillet::runner {

bool is_json_content_type(const http::Request& req) {
  const std::string* ct = req.headers.get("content-type");
  return ct && json_record::is_json_content_type(*ct);
}

boost::asio::awaitable<std::expected<std::string, http::Response>> json_body_bytes(http::Request& req) {
  if (!is_json_content_type(req)) {
    const auto refusal = json_record::missing_json_content_type();
    co_return std::unexpected(http::Response::text(static_cast<unsigned>(refusal.status), refusal.message));
  }
  auto bytes = co_await req.read_body();
  if (!bytes) {
    const unsigned status = bytes.error().kind == http::BodyError::Kind::TooLarge ? 413 : 400;
    co_return std::unexpected(http::Response::text(status, "Failed to buffer the request body: " + bytes.error().text));
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<nlohmann::json, http::Response>> json_body_value(http::Request& req) {
  auto bytes = co_await json_body_bytes(req);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = json_record::parse_text(*bytes);
  if (!value) {
    co_return std::unexpected(
        http::Response::text(400, "Failed to parse the request body as JSON: " + value.error().to_string()));
  }
  co_return std::move(*value);
}

}  // namespace quillet::runner
