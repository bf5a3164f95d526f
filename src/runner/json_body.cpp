#include "runner/json_body.hpp"

#include <nlohmann/json.hpp>

#include "json_record/record.hpp"

namespace quillet::runner {

bool is_json_content_type(const http::Request& req) {
  const std::string* ct = req.headers.get("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  if (!http::iequals(v.substr(0, slash), "application")) return false;
  std::string_view sub = v.substr(slash + 1);
  if (http::iequals(sub, "json")) return true;
  const auto plus = sub.rfind('+');
  return plus != std::string_view::npos && http::iequals(sub.substr(plus + 1), "json");
}

boost::asio::awaitable<std::expected<std::string, http::Response>> json_body_bytes(http::Request& req) {
  if (!is_json_content_type(req)) {
    co_return std::unexpected(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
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
