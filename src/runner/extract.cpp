#include "runner/extract.hpp"

#include "runner/error_response.hpp"
#include "runner/json_body.hpp"
#include "runner/records/requests.hpp"

namespace quillet::runner {

namespace {
http::Response refusal(std::string message) {
  return api_error_response(400, {std::move(message), "invalid_request_error", std::nullopt, std::nullopt});
}
}  // namespace

boost::asio::awaitable<std::expected<std::string, http::Response>> inference_body(http::Request& req) {
  if (!is_json_content_type(req)) co_return std::unexpected(refusal("requests must have content-type: application/json"));
  auto bytes = co_await req.read_body();
  if (!bytes) co_return std::unexpected(refusal("Failed to buffer the request body: " + bytes.error().text));
  co_return std::move(*bytes);
}

http::Response inference_read_refusal(const json_record::ReadError& error) {
  return refusal(records::request_read_error_message(error));
}

}  // namespace quillet::runner
