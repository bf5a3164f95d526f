#pragma once
// Requests, responses and bodies of the runner's HTTP server.
//
// A response body is polled, one frame at a time, by the connection that
// sends it: poll() answers a data frame, the end, or "pending" after it has
// arranged for the waker to be called (from any thread) when it can go on.
// Wrappers that observe a body (request events, in-flight counting) forward
// poll() and act when they are destroyed; the connection destroys a body
// right after its last frame was written, or at once when the client goes
// away mid-response.
//
// A request body is read on demand by the handler, under the request's
// body limit; a body nobody reads is never received (the connection closes
// after the answer instead), and `Expect: 100-continue` is answered only
// when the handler starts reading.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "common/asio.hpp"
#include "common/ip_addr.hpp"
#include "concurrency/channel.hpp"
#include "runner/http/headers.hpp"

namespace quillet::runner::http {

using Waker = std::function<void()>;

struct Poll {
  enum class State { Ready, Pending, End } state = State::End;
  std::string data;  // Ready only

  static Poll ready(std::string d) { return Poll{State::Ready, std::move(d)}; }
  static Poll pending() { return Poll{State::Pending, {}}; }
  static Poll end() { return Poll{State::End, {}}; }
};

class Body {
 public:
  virtual ~Body() = default;
  // Called on the connection's own executor only.
  virtual Poll poll(const Waker& waker) = 0;
  // True once the body has nothing more to send.
  virtual bool is_end_stream() const { return false; }
  // The whole length, when known before the first poll (sent as
  // Content-Length; otherwise the body goes out chunked).
  virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
};

std::unique_ptr<Body> full_body(std::string bytes);
std::unique_ptr<Body> empty_body();

// A streamed body fed by a sender that any thread or coroutine holds: each
// sent text is one frame; dropping every sender ends the body. A send fails
// once the body was dropped (the client went away).
std::pair<concurrency::Sender<std::string>, std::unique_ptr<Body>> channel_body();

// "data: <text>\n\n" (one event of a server-sent event stream; multi-line
// texts get one "data:" line per line).
std::string sse_event(std::string_view data);

struct BodyError {
  enum class Kind { TooLarge, Malformed, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // "length limit exceeded", the parser's text, ...
};

// The request's body as the connection delivers it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, at most `limit` bytes. Once only.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(std::uint64_t limit) = 0;
};

// Values that layers attach to a request for the layers and handler
// inside them, one per type.
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  unsigned version = 11;
  Headers headers;
  // The TCP peer; none for Unix-socket peers.
  std::optional<common::IpAddr> peer_ip;
  std::uint16_t peer_port = 0;
  // Set by the router's body limit; body readers stop there.
  std::uint64_t body_limit = 201326592;
  std::shared_ptr<BodyReader> body;  // null when the request has no body
  Extensions extensions;
  // `{name}` segments of the matched route.
  std::map<std::string, std::string> path_params;

  std::string_view path() const;
  // The text after the first '?', without it; empty when there is none.
  std::string_view query() const;
  bool has_query() const { return target.find('?') != std::string::npos; }
  // The whole body under `body_limit` (empty when there is none).
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body();
  // Replaces the body by bytes already read.
  void set_body(std::string bytes);
};

class WebSocket;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::unique_ptr<Body> body;
  // With status 101: the session that runs once the upgrade completed.
  std::function<boost::asio::awaitable<void>(WebSocket&)> on_upgrade;

  static Response text(unsigned status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);  // "application/json"
  static Response empty(unsigned status);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;

}  // namespace quillet::runner::http
