#pragma once
// The server's connections, shared by the TCP and the Unix-socket listeners;
// included only by the server's own sources (one per stream type, so the
// two instantiations compile in parallel).
#include "runner/http/server.hpp"

#include <atomic>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "concurrency/async_recv.hpp"
#include "concurrency/notifier.hpp"
#include "runner/http/websocket.hpp"

namespace quillet::runner::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

namespace conn {

inline constexpr std::string_view kLogTarget = "quillet_runner::http";

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Runs on any thread: asks the connection to end after its exchange.
  virtual void on_shutdown() = 0;
  // Runs on any thread: ends the connection now.
  virtual void close_now() = 0;
};

}  // namespace conn

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  asio::io_context& ioc;
  Handler handler;
  ServerLimits limits;
  std::atomic<bool> shutting_down{false};
  std::atomic<int> accept_loops{0};
  mutable std::mutex mutex;
  std::set<std::shared_ptr<conn::ConnectionBase>> connections;
  concurrency::AsyncNotifier changed;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp_acceptors;
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> unix_acceptors;
  Server::UnixPeerCheck unix_peer_allowed;
  bool started = false;

  ServerCore(asio::io_context& io, Handler h, ServerLimits l) : ioc(io), handler(std::move(h)), limits(l) {}

  void add(const std::shared_ptr<conn::ConnectionBase>& c) {
    std::lock_guard lock(mutex);
    connections.insert(c);
  }
  void remove(const std::shared_ptr<conn::ConnectionBase>& c) {
    {
      std::lock_guard lock(mutex);
      connections.erase(c);
    }
    changed.notify_all();
  }
};

namespace conn {

inline std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

inline bool safe_header_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

inline std::string status_line(unsigned version, unsigned status) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  if (reason.empty()) out += "Unknown";
  out += "\r\n";
  return out;
}

inline std::optional<common::IpAddr> to_ip(const asio::ip::address& a) {
  common::IpAddr ip;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) ip.bytes[i] = b[i];
  } else {
    ip.v6 = true;
    auto b = a.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) ip.bytes[i] = b[i];
  }
  return ip;
}

template <typename Stream>
void fill_peer(Stream& stream, Request& req) {
  if constexpr (std::is_same_v<typename Stream::protocol_type, asio::ip::tcp>) {
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) {
      req.peer_ip = to_ip(ep.address());
      req.peer_port = ep.port();
    }
  }
}

// What the watcher of an idle streamed answer found.
struct WatchState {
  bool running = false;
  bool gone = false;
  std::shared_ptr<concurrency::AsyncSignal> exited = std::make_shared<concurrency::AsyncSignal>();
};

template <typename Stream>
class WsAdapter final : public WebSocket {
 public:
  explicit WsAdapter(websocket::stream<Stream>& ws) : ws_(ws) {}
  asio::awaitable<std::optional<WsMessage>> read() override {
    beast::flat_buffer buf;
    error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    WsMessage m;
    m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }
  asio::awaitable<bool> send_text(std::string text) override { co_return co_await send(std::move(text), true); }
  asio::awaitable<bool> send_binary(std::string bytes) override { co_return co_await send(std::move(bytes), false); }
  asio::awaitable<void> close() override {
    error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
  void cancel() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().cancel(ec);
  }

 private:
  asio::awaitable<bool> send(std::string data, bool text) {
    error_code ec;
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  websocket::stream<Stream>& ws_;
};

template <typename Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<ServerCore> core, typename Stream::socket_type socket)
      : core_(std::move(core)), stream_(std::move(socket)) {}

  void on_shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) {
        error_code ec;
        self->stream_.socket().cancel(ec);
      }
    });
  }

  void close_now() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      error_code ec;
      self->stream_.socket().close(ec);
    });
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    try {
      co_await serve();
    } catch (const std::exception& e) {
      common::log::warn(kLogTarget, "connection ended by an error", {{"error", e.what()}});
    }
    error_code ec;
    stream_.socket().shutdown(Stream::socket_type::shutdown_both, ec);
    stream_.socket().close(ec);
    if (tracked_) core_->remove(self);
  }

  void set_tracked() { tracked_ = true; }

  // ---- request body, read on demand by the handler
  class Reader final : public BodyReader {
   public:
    explicit Reader(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}
    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::uint64_t limit) override {
      auto conn = conn_.lock();
      if (!conn || !conn->header_parser_ || conn->body_taken_) {
        co_return std::unexpected(BodyError{BodyError::Kind::Closed, "the request body is no longer available"});
      }
      co_return co_await conn->read_body(limit);
    }

   private:
    std::weak_ptr<Connection> conn_;
  };

 private:
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::uint64_t limit) {
    body_taken_ = true;
    auto& hp = *header_parser_;
    // A declared length over the limit is refused before anything is read
    // (and before a 100 Continue invites the client to send it).
    if (const auto declared = hp.content_length(); declared && *declared > limit) {
      body_broken_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    if (hp.get().version() == 11) {
      const auto expect = hp.get()[bhttp::field::expect];
      if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        stream_.expires_after(core_->limits.io_timeout);
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(BodyError{BodyError::Kind::Closed, ec.message()});
      }
    }
    bhttp::request_parser<bhttp::string_body> bp(std::move(hp));
    header_parser_.reset();
    bp.body_limit(limit);
    while (!bp.is_done()) {
      error_code ec;
      stream_.expires_after(core_->limits.io_timeout);
      co_await bhttp::async_read_some(stream_, buffer_, bp, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        body_broken_ = true;
        if (ec == bhttp::error::body_limit) {
          co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
        }
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
          co_return std::unexpected(BodyError{BodyError::Kind::Closed, "the client closed the connection"});
        }
        co_return std::unexpected(BodyError{BodyError::Kind::Malformed, ec.message()});
      }
    }
    body_done_ = true;
    co_return std::move(bp.get().body());
  }

  asio::awaitable<void> write_simple(unsigned version, unsigned status, std::string_view text) {
    std::string out = status_line(version, status);
    out += "content-type: text/plain; charset=utf-8\r\n";
    out += "content-length: " + std::to_string(text.size()) + "\r\n";
    out += "connection: close\r\ndate: " + http_date() + "\r\n\r\n";
    out += text;
    error_code ec;
    stream_.expires_after(core_->limits.io_timeout);
    co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve() {
    const auto& limits = core_->limits;
    for (;;) {
      if (core_->shutting_down.load()) co_return;
      // Wait for the first byte of the next request (idle keep-alive).
      if (buffer_.size() == 0) {
        idle_ = true;
        if (core_->shutting_down.load()) co_return;
        error_code ec;
        stream_.expires_after(limits.idle_timeout);
        std::size_t n = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        idle_ = false;
        if (ec) co_return;
        buffer_.commit(n);
      }
      idle_ = false;
      header_parser_.emplace();
      header_parser_->header_limit(static_cast<std::uint32_t>(limits.header_bytes));
      header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      body_taken_ = body_done_ = body_broken_ = false;
      {
        // Our own timer rather than the stream's: the stream's closes the
        // socket, and a stalled client still gets its 408.
        // An expiry already queued when the headers arrive must neither cancel
        // a later operation nor touch this frame: it checks `waiting` first.
        struct HeaderWait {
          bool waiting = true;
          bool timed_out = false;
        };
        auto wait = std::make_shared<HeaderWait>();
        error_code ec;
        asio::steady_timer deadline(stream_.get_executor(), limits.header_timeout);
        deadline.async_wait([self = this->shared_from_this(), wait](error_code wait_ec) {
          if (wait_ec || !wait->waiting) return;
          wait->timed_out = true;
          error_code ignored;
          self->stream_.socket().cancel(ignored);
        });
        stream_.expires_never();
        co_await bhttp::async_read_header(stream_, buffer_, *header_parser_,
                                          asio::redirect_error(asio::use_awaitable, ec));
        wait->waiting = false;
        deadline.cancel();
        if (ec) {
          if (ec == bhttp::error::header_limit) {
            co_await write_simple(11, 431, "request header fields too large");
          } else if (wait->timed_out) {
            co_await write_simple(11, 408, "request timed out before its headers were complete");
          } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                     ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
            co_await write_simple(11, 400, "bad request: " + ec.message());
          }
          co_return;
        }
      }
      auto& head = header_parser_->get();
      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.version = head.version();
      for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      fill_peer(stream_, req);
      req.body_limit = limits.body_bytes;
      const bool has_body = !header_parser_->is_done();
      if (has_body) req.body = std::make_shared<Reader>(this->weak_from_this());
      const bool client_keep_alive = head.keep_alive();
      const unsigned version = head.version();
      const bool head_request = req.method == "HEAD";
      bhttp::request<bhttp::empty_body> upgrade_head;
      if (iequals(req.method, "GET") && req.headers.contains("upgrade")) upgrade_head = head;

      Response resp;
      try {
        resp = co_await core_->handler(std::move(req));
      } catch (const std::exception& e) {
        common::log::error(kLogTarget, "handler failed", {{"error", e.what()}});
        resp = Response::text(500, "internal error");
      }
      if (!resp.body) resp.body = empty_body();

      if (resp.status == 101 && resp.on_upgrade) {
        co_await upgrade(std::move(upgrade_head), std::move(resp));
        co_return;
      }
      const bool body_settled = !has_body || body_done_;
      if (has_body && !body_taken_ && header_parser_ && header_parser_->is_done()) {
        // nothing to do: the parser saw the whole (empty) body
      }
      bool keep_alive = client_keep_alive && body_settled && !body_broken_ && !core_->shutting_down.load();
      if (const auto* c = resp.headers.get("connection"); c && has_token(*c, "close")) keep_alive = false;
      header_parser_.reset();
      const bool ok = co_await write_response(version, head_request, keep_alive, resp);
      if (!ok || !keep_alive) co_return;
    }
  }

  // Writes the head and polls the body to its end; false when the client
  // went away or a write failed.
  asio::awaitable<bool> write_response(unsigned version, bool head_request, bool& keep_alive, Response& resp) {
    const unsigned status = resp.status;
    const bool no_body = head_request || status == 204 || status == 304 || (status >= 100 && status < 200);
    auto size = resp.body->exact_size();
    bool chunked = false;
    if (!size && !no_body) {
      if (version == 11) {
        chunked = true;
      } else {
        keep_alive = false;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    std::string out = status_line(version, status);
    for (const auto& f : resp.headers.fields()) {
      if (iequals(f.name, "content-length") || iequals(f.name, "transfer-encoding") || iequals(f.name, "connection")) {
        continue;
      }
      if (!safe_header_text(f.name) || !safe_header_text(f.value) || f.name.empty()) {
        common::log::warn(kLogTarget, "dropped a response header with a line break", {{"name", f.name}});
        continue;
      }
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    if (size && status != 204 && status != 304 && !(status >= 100 && status < 200)) {
      out += "content-length: " + std::to_string(*size) + "\r\n";
    }
    if (chunked) out += "transfer-encoding: chunked\r\n";
    if (!keep_alive) {
      out += "connection: close\r\n";
    } else if (version == 10) {
      out += "connection: keep-alive\r\n";
    }
    out += "date: " + http_date() + "\r\n\r\n";

    auto signal = std::make_shared<concurrency::AsyncSignal>();
    Waker waker = [signal] { signal->notify(); };
    auto watch = std::make_shared<WatchState>();
    bool ok = true;
    for (;;) {
      Poll p = no_body ? Poll::end() : resp.body->poll(waker);
      if (p.state == Poll::State::Ready) {
        if (p.data.empty()) continue;
        if (chunked) {
          char hex[20];
          auto r = std::to_chars(hex, hex + sizeof hex, p.data.size(), 16);
          out.append(hex, r.ptr);
          out += "\r\n";
          out += p.data;
          out += "\r\n";
        } else {
          out += p.data;
        }
        if (out.size() < 64 * 1024) continue;
      }
      if (p.state == Poll::State::End && chunked) out += "0\r\n\r\n";
      if (!out.empty()) {
        if (!co_await write_all(out, *watch)) {
          ok = false;
          break;
        }
        out.clear();
      }
      if (p.state == Poll::State::End) break;
      if (p.state == Poll::State::Pending) {
        if (!watch->running && !watch->gone) start_watch(watch, signal);
        co_await signal->async_wait(asio::use_awaitable);
        if (watch->gone) {
          ok = false;
          break;
        }
      }
    }
    // The body goes first: its wrappers see the end (or the hang-up) now.
    resp.body.reset();
    if (watch->running) {
      error_code ec;
      stream_.socket().cancel(ec);
      while (watch->running) co_await watch->exited->async_wait(asio::use_awaitable);
    }
    if (watch->gone) ok = false;
    co_return ok;
  }

  asio::awaitable<bool> write_all(const std::string& out, WatchState& watch) {
    error_code ec;
    if (!watch.running) stream_.expires_after(core_->limits.io_timeout);
    co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Reads while an answer waits for its next frame: the end of the stream
  // means the client hung up. Bytes that arrive (a pipelined request) are
  // kept for the next exchange.
  void start_watch(const std::shared_ptr<WatchState>& watch, const std::shared_ptr<concurrency::AsyncSignal>& signal) {
    watch->running = true;
    stream_.expires_never();
    asio::co_spawn(
        stream_.get_executor(),
        [self = this->shared_from_this(), watch, signal]() -> asio::awaitable<void> {
          for (;;) {
            error_code ec;
            std::size_t n = co_await self->stream_.async_read_some(self->buffer_.prepare(4096),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) break;
            if (ec) {
              watch->gone = true;
              break;
            }
            self->buffer_.commit(n);
            if (self->buffer_.size() >= self->core_->limits.header_bytes) break;
          }
          watch->running = false;
          watch->exited->notify();
          signal->notify();
        },
        asio::detached);
  }

  asio::awaitable<void> upgrade(bhttp::request<bhttp::empty_body> head, Response resp) {
    // Upgraded connections live outside the graceful shutdown.
    if (tracked_) {
      tracked_ = false;
      core_->remove(this->shared_from_this());
    }
    websocket::stream<Stream> ws(std::move(stream_));
    beast::get_lowest_layer(ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = std::chrono::seconds(300);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(core_->limits.websocket_message_bytes);
    auto extra = std::make_shared<Headers>(std::move(resp.headers));
    ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
      for (const auto& f : extra->fields()) {
        if (safe_header_text(f.name) && safe_header_text(f.value)) res.set(f.name, f.value);
      }
    }));
    error_code ec;
    co_await ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    WsAdapter<Stream> adapter(ws);
    try {
      co_await resp.on_upgrade(adapter);
    } catch (const std::exception& e) {
      common::log::warn(kLogTarget, "websocket session ended by an error", {{"error", e.what()}});
    }
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(Stream::socket_type::shutdown_both, ec);
    sock.close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  bool idle_ = false;
  bool tracked_ = false;
  bool body_taken_ = false;
  bool body_done_ = false;
  bool body_broken_ = false;
};

using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;

// Asks the peer check about the credentials of a Unix-socket peer; a peer
// whose credentials cannot be read is refused.
bool unix_peer_ok(const Server::UnixPeerCheck& check, int fd);

template <typename Stream, typename Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<ServerCore> core, Acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto strand = asio::make_strand(core->ioc);
    auto socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (core->shutting_down.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      common::log::warn(kLogTarget, "accept failed", {{"error", ec.message()}});
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
    } else {
      if (core->unix_peer_allowed && !unix_peer_ok(core->unix_peer_allowed, socket.native_handle())) {
        socket.close(ec);
        continue;
      }
    }
    auto conn = std::make_shared<Connection<Stream>>(core, std::move(socket));
    conn->set_tracked();
    core->add(conn);
    asio::co_spawn(strand, conn->run(), asio::detached);
  }
  core->accept_loops.fetch_sub(1);
  core->changed.notify_all();
}

}  // namespace conn

using conn::accept_loop;
using conn::TcpStream;
using conn::UnixStream;

// Starts accepting on one listener (server_tcp.cpp, server_unix.cpp).
void start_accepting(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::acceptor& acceptor);
void start_accepting(const std::shared_ptr<ServerCore>& core, asio::local::stream_protocol::acceptor& acceptor);

}  // namespace quillet::runner::http
