#include "runner/http/websocket.hpp"

namespace quillet::runner::http {

std::optional<Response> websocket_refusal(const Request& req) {
  if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
  const auto* connection = req.headers.get("connection");
  if (!connection || !has_token(*connection, "upgrade")) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  const auto* upgrade = req.headers.get("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  const auto* version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.headers.get("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

Response websocket_upgrade(std::function<boost::asio::awaitable<void>(WebSocket&)> session) {
  Response r;
  r.status = 101;
  r.on_upgrade = std::move(session);
  return r;
}

}  // namespace quillet::runner::http
