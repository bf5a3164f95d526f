#pragma once
// A server-side websocket after a completed upgrade, and the check of an
// upgrade request. A session runs on the connection's own executor.
#include <optional>
#include <string>

#include "runner/http/message.hpp"

namespace quillet::runner::http {

struct WsMessage {
  enum class Kind { Text, Binary } kind = Kind::Text;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next text or binary message (control frames are answered and not
  // shown); nullopt once the client closed, failed or went away.
  virtual boost::asio::awaitable<std::optional<WsMessage>> read() = 0;
  // False when the send failed (the socket is then unusable).
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
  // Sends a close frame and ends the session.
  virtual boost::asio::awaitable<void> close() = 0;
  // Cancels the read or write in progress (it completes as failed), without
  // a close frame.
  virtual void cancel() = 0;
};

// The refusal of a request that cannot be upgraded, or nullopt when it can:
// method GET, `Connection` naming upgrade, `Upgrade` websocket,
// `Sec-WebSocket-Version` 13 and a `Sec-WebSocket-Key`.
std::optional<Response> websocket_refusal(const Request& req);

// The 101 answer that hands the connection to `session`.
Response websocket_upgrade(std::function<boost::asio::awaitable<void>(WebSocket&)> session);

}  // namespace quillet::runner::http
