#include "runner/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "runner/http/router.hpp"
#include "runner/http/websocket.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::http_request;
using testing::HttpOptions;
using testing::RawSocket;

// Set when a streamed body is destroyed, and whether it had ended.
struct DropProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool dropped = false;
  bool ended = false;
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return dropped; });
  }
};

class ProbeBody final : public Body {
 public:
  ProbeBody(std::unique_ptr<Body> inner, std::shared_ptr<DropProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  ~ProbeBody() override {
    std::lock_guard lock(probe_->mutex);
    probe_->dropped = true;
    probe_->ended = ended_;
    probe_->cv.notify_all();
  }
  Poll poll(const Waker& w) override {
    Poll p = inner_->poll(w);
    if (p.state == Poll::State::End) ended_ = true;
    return p;
  }

 private:
  std::unique_ptr<Body> inner_;
  std::shared_ptr<DropProbe> probe_;
  bool ended_ = false;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.body_bytes = 1 << 20;
    limits_.header_bytes = 8 * 1024;
    limits_.header_timeout = 300ms;
    limits_.idle_timeout = 5s;
    start();
  }

  void start() {
    Router router;
    router.route("GET", "/hello", [](Request) -> asio::awaitable<Response> {
      co_return Response::text(200, "hi");
    });
    router.route("GET", "/items/{id}", [](Request req) -> asio::awaitable<Response> {
      co_return Response::text(200, req.path_params.at("id"));
    });
    router.route("POST", "/echo", [](Request req) -> asio::awaitable<Response> {
      auto body = co_await req.read_body();
      if (!body) {
        co_return Response::text(body.error().kind == BodyError::Kind::TooLarge ? 413 : 400,
                                 "Failed to buffer the request body: " + body.error().text);
      }
      co_return Response::text(200, *body);
    });
    router.route("POST", "/ignore", [](Request) -> asio::awaitable<Response> {
      co_return Response::text(200, "ignored");
    });
    router.route("GET", "/sse", [probe = probe_, senders = senders_](Request) -> asio::awaitable<Response> {
      auto [tx, body] = channel_body();
      tx.send(sse_event("first"));
      {
        std::lock_guard lock(senders->mutex);
        senders->list.push_back(std::move(tx));  // kept open: the stream stays idle
      }
      Response r;
      r.headers.set("content-type", "text/event-stream");
      r.body = std::make_unique<ProbeBody>(std::move(body), probe);
      co_return r;
    });
    router.route("GET", "/slow", [](Request) -> asio::awaitable<Response> {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer t(executor, 400ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return Response::text(200, "slow done");
    });
    router.route("GET", "/ws", [](Request req) -> asio::awaitable<Response> {
      if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
      co_return websocket_upgrade([](WebSocket& ws) -> asio::awaitable<void> {
        while (auto m = co_await ws.read()) {
          std::string reply = "echo:" + m->data;
          const bool sent = co_await ws.send_text(std::move(reply));
          if (!sent) break;
        }
      });
    });
    router.fallback([](Request req) -> asio::awaitable<Response> {
      co_return Response::text(404, "no route for " + req.target);
    });
    router.layer([](Request req, const Handler& next) -> asio::awaitable<Response> {
      auto resp = co_await next(std::move(req));
      resp.headers.set("x-layer", "seen");
      co_return resp;
    });
    server_ = std::make_unique<Server>(ioc_, router.build(), limits_);
    auto port = server_->listen_tcp(common::IpAddr::v4(127, 0, 0, 1), 0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    socket_path_ = dir_ / "admin.sock";
    ASSERT_TRUE(server_->listen_unix(socket_path_));
    server_->start();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    {
      std::lock_guard lock(senders_->mutex);
      senders_->list.clear();
    }
    server_->shutdown();
    std::promise<void> ended;
    asio::co_spawn(
        ioc_, [server = server_.get()]() -> asio::awaitable<void> { co_await server->wait(); },
        [&](std::exception_ptr) { ended.set_value(); });
    ended.get_future().wait_for(10s);
    work_.reset();
    threads_.clear();  // run() returns once nothing is left to do
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  struct Senders {
    std::mutex mutex;
    std::vector<concurrency::Sender<std::string>> list;
  };

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  ServerLimits limits_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  testing::TempDir dir_;
  std::filesystem::path socket_path_;
  std::shared_ptr<DropProbe> probe_ = std::make_shared<DropProbe>();
  std::shared_ptr<Senders> senders_ = std::make_shared<Senders>();
  std::vector<std::jthread> threads_;
};

TEST_F(ServerFixture, RoutesMethodsFallbackAndLayers) {
  auto hello = http_request("GET", url("/hello"));
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hi");
  EXPECT_EQ(hello.header("content-length"), "2");
  EXPECT_EQ(hello.header("x-layer"), "seen");
  EXPECT_FALSE(hello.header("date").empty());

  auto head = http_request("HEAD", url("/hello"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto wrong = http_request("POST", url("/hello"), "x");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(wrong.header("x-layer"), "seen");

  auto missing = http_request("GET", url("/nope?a=1"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no route for /nope?a=1");

  EXPECT_EQ(http_request("GET", url("/items/a%20b")).body, "a b");
  EXPECT_EQ(http_request("GET", url("/items/")).status, 404);

  auto over_unix = http_request("GET", "http://localhost/hello", {}, HttpOptions{.unix_socket = socket_path_});
  EXPECT_EQ(over_unix.status, 200);
  EXPECT_EQ(over_unix.body, "hi");
}

TEST_F(ServerFixture, AUnixSocketReplacesOnlyAStaleSocket) {
  // The fixture's own socket is in use by this server: a second server takes
  // the path over (what a restart after a crash does).
  asio::io_context other;
  Server second(other, [](Request) -> asio::awaitable<Response> { co_return Response::text(200, ""); });
  EXPECT_TRUE(second.listen_unix(socket_path_));
  // Anything else at the path is left alone.
  const auto file = dir_.write("settings.toml", "keep me");
  auto refused = second.listen_unix(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a socket"), std::string::npos) << refused.error();
  EXPECT_EQ(testing::read_file(file), "keep me");
  std::filesystem::create_directory(dir_ / "empty");
  EXPECT_FALSE(second.listen_unix(dir_ / "empty"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "empty"));
}

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  RawSocket s(port_);
  ASSERT_TRUE(s.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = s.read_until("\r\n\r\n7", 5s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\nhi"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\n7"), std::string::npos);
  // HTTP/1.0 without keep-alive closes after the answer.
  auto old = http_request("GET", url("/hello"), {}, HttpOptions{.http10 = true});
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.header("connection"), "close");
}

TEST_F(ServerFixture, RequestBodiesAndLimits) {
  EXPECT_EQ(http_request("POST", url("/echo"), "payload").body, "payload");
  const std::string big(300 * 1024, 'x');
  auto chunked = http_request("POST", url("/echo"), big, HttpOptions{.chunked_upload = true});
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body.size(), big.size());
  // Over the limit: refused by the handler's reader; curl sends Expect:
  // 100-continue for this size and gets the answer before sending it all.
  auto too_big = http_request("POST", url("/echo"), std::string((1 << 20) + 1, 'y'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_TRUE(too_big.body == "Failed to buffer the request body: length limit exceeded") << too_big.body.size();
  EXPECT_EQ(http_request("POST", url("/echo"), std::string(1 << 20, 'z')).body.size(), 1u << 20);
  // A body nobody reads: answered, then the connection closes.
  auto ignored = http_request("POST", url("/ignore"), "abc");
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.header("connection"), "close");
}

TEST_F(ServerFixture, ARefusedBodyStillLetsTheClientReadTheAnswer) {
  // A client that sends its whole body before reading (no Expect): the
  // server answers 413 early and must not reset the connection under it.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    RawSocket s(port_);
    const std::string body(64u << 20, 'x');
    std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(s.send(head));
    if (chunked) {
      for (std::size_t off = 0; off < body.size(); off += 65536) s.send("10000\r\n" + body.substr(off, 65536) + "\r\n");
      s.send("0\r\n\r\n");
    } else {
      s.send(body);
    }
    auto got = s.read_until_close(10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  }
  EXPECT_EQ(http_request("GET", url("/hello")).body, "hi");
}

TEST_F(ServerFixture, BadInputIsRefusedAndTheServerKeepsServing) {
  {  // Headers that never end: 408 once the header time is up.
    RawSocket s(port_);
    ASSERT_TRUE(s.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    auto got = s.read_until_close(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
  }
  {  // Oversized headers.
    RawSocket s(port_);
    ASSERT_TRUE(s.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n"));
    auto got = s.read_until_close(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got;
  }
  {  // A chunk size that is not hexadecimal.
    RawSocket s(port_);
    ASSERT_TRUE(s.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
    auto got = s.read_until_close(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    EXPECT_NE(got.find("Failed to buffer the request body"), std::string::npos);
    EXPECT_NE(got.find("connection: close"), std::string::npos);
  }
  // Framing that two parsers could read two ways (request smuggling) is
  // refused, never guessed at.
  for (const char* framing : {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                              "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                              "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                              "Content-Length: 3, 4\r\n\r\nabcd",
                              "Content-Length: -1\r\n\r\n",
                              "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    RawSocket s(port_);
    ASSERT_TRUE(s.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + framing));
    auto got = s.read_until_close(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    EXPECT_NE(got.find("connection: close"), std::string::npos) << got;
  }
  {  // Not HTTP at all.
    RawSocket s(port_);
    ASSERT_TRUE(s.send("\x01\x02 garbage\r\n\r\n"));
    auto got = s.read_until_close(5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  }
  EXPECT_EQ(http_request("GET", url("/hello")).body, "hi");
}

TEST_F(ServerFixture, IdleStreamNoticesTheClientHangingUp) {
  RawSocket s(port_);
  ASSERT_TRUE(s.send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = s.read_until("data: first\n\n", 5s);
  ASSERT_NE(got.find("data: first"), std::string::npos) << got;
  EXPECT_NE(got.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_FALSE(probe_->dropped);
  s.close();
  // Nothing more is ever sent on this stream: only the hang-up ends it.
  ASSERT_TRUE(probe_->wait(5s));
  EXPECT_FALSE(probe_->ended);
  EXPECT_EQ(http_request("GET", url("/hello")).status, 200);
}

TEST_F(ServerFixture, GracefulShutdownLetsRequestsInFlightFinish) {
  auto in_flight = std::async(std::launch::async, [&] { return http_request("GET", url("/slow")); });
  // Wait until the request has reached the server.
  for (int i = 0; i < 200 && server_->connection_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  RawSocket idle(port_);  // an idle keep-alive connection is closed at once
  std::this_thread::sleep_for(50ms);
  server_->shutdown();
  std::promise<void> done;
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { co_await server_->wait(); },
      [&](std::exception_ptr) { done.set_value(); });
  auto reply = in_flight.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "slow done");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(idle.read_until_close(5s), "");
  EXPECT_NE(http_request("GET", url("/hello"), {}, HttpOptions{.timeout = 2s}).status, 200);
}

TEST_F(ServerFixture, WebsocketUpgradeAndRefusal) {
  auto plain = http_request("GET", url("/ws"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");

  asio::io_context client;
  asio::ip::tcp::socket sock(client);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("ping")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:ping");
  ws.close(boost::beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace quillet::runner::http
