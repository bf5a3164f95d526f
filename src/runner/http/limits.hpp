#pragma once
// Every limit the HTTP server applies to what clients send, in one place.
#include <chrono>
#include <cstdint>

namespace quillet::runner::http {

struct ServerLimits {
  // Request line and headers together; more is refused with 431.
  std::uint64_t header_bytes = 64 * 1024;
  // From the first byte of a request to the end of its headers; a client
  // that stalls inside its headers gets 408 and the connection closes.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // A kept-alive connection with no new request is closed after this.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // One body read or response write that makes no progress for this long
  // ends the connection.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(120);
  // Request body limit until a layer sets the request's own
  // (201,326,592 bytes, 192 MiB).
  std::uint64_t body_bytes = 201326592;
  // Websocket messages larger than this close the socket.
  std::uint64_t websocket_message_bytes = 16 * 1024 * 1024;
};

}  // namespace quillet::runner::http
