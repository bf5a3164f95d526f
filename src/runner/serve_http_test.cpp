// The runner's HTTP side end to end: the whole router with every layer on a
// TCP port and a Unix socket at once, driven by libcurl, then the shutdown
// sequence set off by a real SIGTERM to this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "concurrency/async_recv.hpp"
#include "runner/held_streams_for_tests.hpp"
#include "runner/http/server.hpp"
#include "runner/json_body.hpp"
#include "runner/routes.hpp"
#include "runner/shutdown.hpp"
#include "runner/stats.hpp"
#include "testing/http_client.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::http_request;
using testing::HttpOptions;
using testing::HttpReply;
using test_support::eventually;

constexpr std::string_view kKey = "e2e-key-0123456789";
constexpr std::string_view kKeyRefusal =
    R"({"error":{"message":"missing or invalid API key","type":"invalid_api_key"}})";

// The SIGTERM disposition, to see when the shutdown signal's listener is in.
void (*sigterm_handler())(int) {
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  return sa.sa_handler;
}

class ServedRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<ServerState>();
    state_->api_key = std::string(kKey);
    state_->main_model_name = "m";
    LiveStatsReading reading;
    reading.tokens_total = 42;
    reading.kv_total = 64;
    state_->stats = start_stats_thread([reading] { return reading; }, StatsCadence{20ms, 20ms});

    // Answers how many body bytes arrived.
    state_->handlers["chatCompletions"] = [](http::Request req) -> asio::awaitable<http::Response> {
      auto body = co_await json_body_bytes(req);
      if (!body) co_return std::move(body.error());
      co_return http::Response::json(200, "{\"received\":" + std::to_string(body->size()) + "}");
    };
    // Held until the test opens the gate: a request in flight at shutdown.
    state_->handlers["embeddings"] = [gate = gate_](http::Request) -> asio::awaitable<http::Response> {
      co_await gate->async_wait(asio::use_awaitable);
      co_return http::Response::json(200, R"({"object":"list"})");
    };
    // A stream that sends one event and never ends by itself.
    state_->handlers["completions"] = test_support::held_stream_handler(held_);

    server_ = std::make_unique<http::Server>(ioc_, build_router(state_));
    auto port = server_->listen_tcp(common::IpAddr::v4(127, 0, 0, 1), 0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    socket_ = dir_ / "runner.sock";
    ASSERT_TRUE(server_->listen_unix(socket_));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });

    // Serving as the serve sequence does: until Ctrl+C or SIGTERM.
    original_sigterm_ = sigterm_handler();
    asio::co_spawn(
        ioc_,
        serve_until_shutdown(
            *server_, [] { return shutdown_signal(); },
            EngineStopWait([this](std::chrono::seconds) {
              engine_asked_ = true;
              return true;
            }),
            blocking_, ShutdownTimes{.connections = 1s}),
        [this](std::exception_ptr) { served_.set_value(); });
    ASSERT_TRUE(eventually([&] { return get("/healthz").status == 200; }));
    ASSERT_TRUE(eventually([&] { return sigterm_handler() != original_sigterm_; }));
  }

  void TearDown() override {
    held_->close_all();
    gate_->notify();
    if (!stopped_) {
      // Only once the listener is in: the default disposition ends the process.
      if (sigterm_handler() != original_sigterm_) {
        ::kill(::getpid(), SIGTERM);
      } else if (server_) {
        server_->shutdown();
      }
      // A failed set-up may leave serving waiting for a signal that never comes.
      if (done_.wait_for(20s) != std::future_status::ready) ioc_.stop();
    }
    work_.reset();
    threads_.clear();
    blocking_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
    HttpOptions options;
    options.headers = std::move(headers);
    return http_request("GET", url(path), {}, options);
  }
  HttpReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {},
                 bool chunked = false) {
    headers.push_back("Content-Type: application/json");
    HttpOptions options;
    options.headers = std::move(headers);
    options.timeout = 60s;
    options.chunked_upload = chunked;
    return http_request("POST", url(path), body, options);
  }
  HttpReply over_unix(const std::string& method, const std::string& path, const std::string& body = {},
                      std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return http_request(method, "http://localhost" + path, body,
                        HttpOptions{.headers = std::move(headers), .unix_socket = socket_.string()});
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  asio::thread_pool blocking_{1};
  testing::TempDir dir_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<concurrency::AsyncSignal> gate_ = std::make_shared<concurrency::AsyncSignal>();
  std::shared_ptr<test_support::HeldStreams> held_ = std::make_shared<test_support::HeldStreams>();
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::filesystem::path socket_;
  void (*original_sigterm_)(int) = SIG_DFL;
  std::atomic<bool> engine_asked_{false};
  std::promise<void> served_;
  std::shared_future<void> done_ = served_.get_future().share();
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

TEST_F(ServedRunner, HealthStatsAndTheKeyOverTcpAndTheUnixSocket) {
  const std::string bearer = "Authorization: Bearer " + std::string(kKey);
  // Open routes answer anyone, on both listeners.
  for (const auto& health : {get("/healthz", {"Host: runner.example.net"}), over_unix("GET", "/healthz")}) {
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
  }

  // The statistics thread's samples, as the route serves them.
  nlohmann::json sample;
  ASSERT_TRUE(eventually([&] {
    auto r = get("/api/stats");
    if (r.status != 200) return false;
    sample = nlohmann::json::parse(r.body);
    return !sample["engine"].is_null();
  }));
  EXPECT_EQ(sample["pid"], ::getpid());
  EXPECT_GT(sample["ts"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(sample["engine"]["tokens_total"], 42);
  EXPECT_EQ(sample["engine"]["kv_total"], 64);

  // The key: a network caller (a Host that is not loopback) and a Unix-socket
  // caller (no peer address) both need it; the loopback caller does not.
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    bool unix_socket;
    long status;
  } cases[] = {
      {"loopback, no key", {}, false, 200},
      {"network, no key", {"Host: runner.example.net"}, false, 401},
      {"network, wrong key", {"Host: runner.example.net", "Authorization: Bearer e2e-key-0123456788"}, false, 401},
      {"network, no scheme", {"Host: runner.example.net", "Authorization: e2e-key-0123456789"}, false, 401},
      {"network, good key", {"Host: runner.example.net", bearer}, false, 200},
      {"unix, no key", {}, true, 401},
      {"unix, wrong key", {"Authorization: Bearer nope"}, true, 401},
      {"unix, good key", {bearer}, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stats = c.unix_socket ? over_unix("GET", "/api/stats", {}, c.headers) : get("/api/stats", c.headers);
    EXPECT_EQ(stats.status, c.status);
    auto chat = c.unix_socket ? over_unix("POST", "/v1/chat/completions", "{}", c.headers)
                              : post("/v1/chat/completions", "{}", c.headers);
    EXPECT_EQ(chat.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(chat.body, kKeyRefusal);
      EXPECT_EQ(chat.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(chat.header("x-request-id").size(), 36u);  // refusals are request events too
    } else {
      EXPECT_EQ(chat.body, R"({"received":2})");
    }
  }
  // Unknown paths stay open to everyone, with the query as sent.
  auto missing = over_unix("GET", "/nowhere?x=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"message":"route /nowhere?x=1 not found","type":"not_found_error"}})");
}

TEST_F(ServedRunner, BodyLimitsAndBadJsonLeaveTheServerServing) {
  // Exactly 192 MiB is taken; one more MiB, sent chunked so that no declared
  // length warns the server, is cut off at the limit.
  const std::string at_limit(kRequestBodyLimit, ' ');
  auto taken = post("/v1/chat/completions", at_limit);
  EXPECT_EQ(taken.status, 200) << taken.error;
  EXPECT_EQ(taken.body, "{\"received\":" + std::to_string(kRequestBodyLimit) + "}");
  const std::string over(kRequestBodyLimit + (1u << 20), ' ');
  struct Upload {
    const char* what;
    std::vector<std::string> headers;
    bool chunked;
  } uploads[] = {
      {"declared length, waits for 100 Continue", {}, false},
      {"declared length, sent at once", {"Expect:"}, false},
      {"chunked", {}, true},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.what);
    auto refused = post("/v1/chat/completions", over, u.headers, u.chunked);
    EXPECT_EQ(refused.status, 413) << refused.error;
    EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(get("/healthz").status, 200);
  }

  struct Case {
    std::string body;
    long status;
    std::string answer;
  } cases[] = {
      {"{\"approve\": tru}", 400, "Failed to parse the request body as JSON: approve: expected ident at line 1 column 16"},
      {"{\"approve\": true", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 16"},
      {"{\"approve\": true} x", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 19"},
      {"{\"approve\": \"\xc3\x28\"}", 400,
       "Failed to parse the request body as JSON: approve: invalid unicode code point at line 1 column 16"},
      {"{\"approve\": true}", 404, R"({"error":{"message":"no pending approval with that id","type":"not_found"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/mcp-approvals/none", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(over_unix("GET", "/healthz").body, "ok");
}

TEST_F(ServedRunner, SigtermLetsRequestsInFlightFinishCutsStreamsAtTheCutOffThenStopsTheEngine) {
  testing::LogCapture logs;
  // One request held in its handler, one stream that never ends by itself.
  auto in_flight = std::async(std::launch::async, [&] { return post("/v1/embeddings", "{}"); });
  testing::RawSocket stream(port_);
  ASSERT_TRUE(stream.send("POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n{}"));
  ASSERT_NE(stream.read_until("data: {\"first\":true}", 10s).find("data: {\"first\":true}"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return state_->drain->in_flight() == 2; }));

  ::kill(::getpid(), SIGTERM);
  // The listeners close: new callers are turned away on both.
  EXPECT_TRUE(eventually([&] { return !testing::RawSocket(port_).connected(); }));
  EXPECT_TRUE(eventually([&] { return over_unix("GET", "/healthz").status == 0; }));

  // The request in flight still gets its answer, and the connection closes.
  gate_->notify();
  auto reply = in_flight.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"object":"list"})");
  EXPECT_EQ(reply.header("connection"), "close");

  // The stream outlives the cut-off: it is cut, then the engine is stopped.
  ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
  stopped_ = true;
  const std::string rest = stream.read_until_close(10s);
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << "the stream was ended, not cut: " << rest;
  EXPECT_TRUE(engine_asked_);
  const auto lines = logs.events();
  std::vector<std::string> serving;
  for (const auto& e : lines) {
    if (e.target == "quillet_runner::serving") serving.push_back(e.message);
  }
  EXPECT_EQ(serving, (std::vector<std::string>{"shutdown: connections still open after 10 s \xE2\x80\x94 proceeding",
                                               "shutdown: draining engine and freeing device memory",
                                               "shutdown: device memory freed \xE2\x80\x94 exiting"}));
  EXPECT_TRUE(eventually([&] { return state_->drain->in_flight() == 0; }));
  // The listener is given back to the default disposition.
  EXPECT_TRUE(eventually([&] { return sigterm_handler() == original_sigterm_; }));
}

}  // namespace
}  // namespace quillet::runner
