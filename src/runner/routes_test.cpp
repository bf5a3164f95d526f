#include "runner/routes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "concurrency/async_recv.hpp"
#include "runner/error_response.hpp"
#include "runner/held_streams_for_tests.hpp"
#include "runner/http/server.hpp"
#include "runner/json_body.hpp"
#include "runner/shutdown.hpp"
#include "testing/http_client.hpp"
#include "testing/log_capture.hpp"

namespace quillet::runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::http_request;
using testing::HttpOptions;
using testing::HttpReply;

using test_support::eventually;
using test_support::HeldStreams;

class RunnerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<ServerState>();
    state_->session_headers = {"x-session-id", "x-litellm-session-id"};
    state_->main_model_name = "m";
    // Stand-ins for the generation handlers: echo the (filtered) body.
    auto echo = [](http::Request req) -> asio::awaitable<http::Response> {
      auto scope = event_scope_of(req);
      auto body = co_await json_body_bytes(req);
      if (!body) co_return std::move(body.error());
      scope.set_model("m");
      scope.set_usage(3, 4);
      co_return http::Response::json(200, *body);
    };
    state_->handlers["chatCompletions"] = echo;
    state_->handlers["messages"] = echo;
    state_->handlers["countTokens"] = echo;
    state_->handlers["embeddings"] = echo;
    // A stream that sends one event and then stays open until the test ends it.
    state_->handlers["completions"] = test_support::held_stream_handler(streams_);
  }

  void start() {
    server_ = std::make_unique<http::Server>(ioc_, build_router(state_));
    auto port = server_->listen_tcp(common::IpAddr::v4(127, 0, 0, 1), 0);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    server_->start();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    streams_->close_all();
    if (server_) {
      server_->shutdown();
      std::promise<void> ended;
      asio::co_spawn(
          ioc_, [s = server_.get()]() -> asio::awaitable<void> { co_await s->wait(); },
          [&](std::exception_ptr) { ended.set_value(); });
      ended.get_future().wait_for(10s);
    }
    work_.reset();
    threads_.clear();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
    return http_request("GET", url(path), {}, HttpOptions{.headers = std::move(headers)});
  }
  HttpReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return http_request("POST", url(path), body, HttpOptions{.headers = std::move(headers)});
  }

  // A raw streaming request that stays open; returns once the first event arrived.
  std::unique_ptr<testing::RawSocket> open_stream() {
    auto s = std::make_unique<testing::RawSocket>(port_);
    s->send("POST /v1/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
    auto got = s->read_until("data: {\"first\":true}", 5s);
    EXPECT_NE(got.find("data: {\"first\":true}"), std::string::npos) << got;
    return s;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<HeldStreams> streams_ = std::make_shared<HeldStreams>();
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::jthread> threads_;
};

TEST_F(RunnerHttp, OpenRoutesFallbackAndContentTypes) {
  start();
  auto health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(health.header("x-request-id"), "");

  auto doc = get("/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc.body, get("/openapi.json").body);
  EXPECT_EQ(doc.body.find("__VERSION__"), std::string::npos);
  auto parsed = nlohmann::json::parse(doc.body);
  EXPECT_EQ(parsed["openapi"], "3.1.0");
  EXPECT_EQ(parsed["paths"].size(), route_table().size());
  for (const auto& r : route_table()) EXPECT_TRUE(parsed["paths"].contains(std::string(r.path))) << r.path;
  EXPECT_EQ(parsed["components"]["schemas"].size(), 6u);

  for (const char* path : {"/", "/v2/anything?x=1&y=%20"}) {
    auto missing = get(path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, std::string(R"({"error":{"message":"route )") + path +
                                R"( not found","type":"not_found_error"}})");
    EXPECT_EQ(missing.header("content-type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(http_request("DELETE", url("/nowhere")).status, 404);
  EXPECT_EQ(get("/v1/chat/completions").status, 405);

  auto stats_reply = get("/api/stats");
  EXPECT_EQ(stats_reply.status, 200);
  EXPECT_EQ(stats_reply.body, "{}");  // no statistics thread in this fixture

  // No main model in this fixture: an empty list, and a card naming none.
  auto models = get("/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"object":"list","data":[]})");
  EXPECT_EQ(models.header("content-type"), "application/json; charset=utf-8");
  auto card = get("/api/server");
  EXPECT_EQ(card.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(card.body)["model"].is_null());

  auto unserved = get("/v1/realtime");
  EXPECT_EQ(unserved.status, 501);
  EXPECT_EQ(unserved.header("content-type"), "application/json; charset=utf-8");
}

TEST_F(RunnerHttp, ApiKeyIsComparedExactlyAndLoopbackNeedsALoopbackHost) {
  state_->api_key = "s3cret";
  start();
  const std::string refusal = R"({"error":{"message":"missing or invalid API key","type":"invalid_api_key"}})";
  // A loopback peer that names a loopback host skips the key.
  EXPECT_EQ(post("/v1/chat/completions", "{}").status, 200);
  EXPECT_EQ(post("/v1/chat/completions", "{}", {"Host: [::1]:8080"}).status, 200);
  EXPECT_EQ(post("/v1/chat/completions", "{}", {"Host: app.localhost"}).status, 200);
  // A rebound DNS name (or any other host) needs the key, like a network peer.
  const std::vector<std::string> remote = {"Host: evil.example.com"};
  struct Case {
    std::vector<std::string> auth;
    long status;
  } cases[] = {
      {{}, 401},
      {{"Authorization: Bearer s3cret"}, 200},
      {{"Authorization: bearer s3cret"}, 401},
      {{"Authorization: Bearer  s3cret"}, 401},
      {{"Authorization: Bearer s3cre"}, 401},
      {{"Authorization: Basic s3cret"}, 401},
      {{"X-Api-Key: s3cret"}, 401},
  };
  for (const auto& c : cases) {
    auto headers = remote;
    headers.insert(headers.end(), c.auth.begin(), c.auth.end());
    auto r = post("/v1/chat/completions", "{}", headers);
    EXPECT_EQ(r.status, c.status) << (c.auth.empty() ? "(none)" : c.auth[0]);
    if (c.status == 401) {
      EXPECT_EQ(r.body, refusal);
      EXPECT_EQ(r.header("www-authenticate"), "");
    }
  }
  EXPECT_EQ(get("/api/stats", remote).status, 401);
  EXPECT_EQ(get("/v1/models", remote).status, 401);
  EXPECT_EQ(get("/healthz", remote).status, 200);
  EXPECT_EQ(get("/openapi.json", remote).status, 200);
  EXPECT_EQ(get("/elsewhere", remote).status, 404);
  EXPECT_EQ(get("/v1/elsewhere", remote).status, 401);
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

TEST_F(RunnerHttp, RateLimitKeysOnATrustedProxysClientAddress) {
  state_->rate_limiter = std::make_shared<RateLimiter>(2, std::nullopt, true);
  start();
  const std::vector<std::string> client = {"X-Real-IP:  203.0.113.7 "};
  EXPECT_EQ(post("/v1/chat/completions", "{}", client).status, 200);
  EXPECT_EQ(post("/v1/responses/compact", "{}", client).status, 501);  // counted, then unserved
  auto third = post("/v1/chat/completions", "{}", client);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.header("retry-after"), "60");
  EXPECT_EQ(third.body,
            R"({"error":{"message":"Rate limit exceeded. Please wait a minute and try again.","type":"rate_limit_exceeded"}})");
  // Other paths are neither limited nor counted; other clients have their own window.
  EXPECT_EQ(post("/v1/embeddings", "{}", client).status, 200);
  EXPECT_EQ(post("/v1/messages/count_tokens", "{}", client).status, 200);
  EXPECT_EQ(post("/v1/chat/completions", "{}", {"X-Real-IP: 203.0.113.8"}).status, 200);
  // No usable X-Real-IP: the proxy's own loopback address is the key, never limited.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("/v1/chat/completions", "{}", {"X-Real-IP: 203.0.113.7:80"}).status, 200);
}

TEST(RateLimiter, FixedWindowsAndPrecedence) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto client = *common::IpAddr::parse("198.51.100.1");
  RateLimiter minute(2, std::nullopt, false);
  EXPECT_EQ(minute.check(client, t0), RateVerdict::Allowed);
  EXPECT_EQ(minute.check(client, t0 + 1s), RateVerdict::Allowed);
  EXPECT_EQ(minute.check(client, t0 + 2s), RateVerdict::MinuteExceeded);
  EXPECT_EQ(minute.check(client, t0 + 60s), RateVerdict::Allowed);
  EXPECT_EQ(minute.check(*common::IpAddr::parse("::1"), t0), RateVerdict::Allowed);
  EXPECT_EQ(minute.clients(), 1u);

  RateLimiter day(std::nullopt, 1, false);
  EXPECT_EQ(day.check(client, t0), RateVerdict::Allowed);
  EXPECT_EQ(day.check(client, t0 + 3600s), RateVerdict::DayExceeded);
  EXPECT_EQ(day.check(client, t0 + 86400s), RateVerdict::Allowed);

  RateLimiter both(1, 1, false);
  EXPECT_EQ(both.check(client, t0), RateVerdict::Allowed);
  EXPECT_EQ(both.check(client, t0 + 1s), RateVerdict::MinuteExceeded);

  // Over 4,096 clients, the ones idle for a day are pruned.
  RateLimiter many(100, std::nullopt, false);
  for (int i = 0; i < 4097; ++i) {
    common::IpAddr ip = common::IpAddr::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                           static_cast<std::uint8_t>(i));
    many.check(ip, t0);
  }
  many.check(client, t0 + 86400s);
  EXPECT_EQ(many.clients(), 1u);

  http::Headers h;
  h.add("X-Real-IP", "192.0.2.9");
  RateLimiter off(1, std::nullopt, false);
  EXPECT_EQ(rate_limit_client_key(off, h, client), client);
  RateLimiter proxy(1, std::nullopt, true);
  EXPECT_EQ(rate_limit_client_key(proxy, h, common::IpAddr::v4(127, 0, 0, 1)), common::IpAddr::parse("192.0.2.9"));
  // X-Real-IP from a peer that is not on loopback is not believed.
  EXPECT_EQ(rate_limit_client_key(proxy, h, client), client);
  EXPECT_EQ(rate_limit_client_key(proxy, h, std::nullopt), std::nullopt);
}

TEST_F(RunnerHttp, DrainingRefusesInferenceInBothShapes) {
  start();
  state_->drain->begin();
  auto chat = post("/v1/chat/completions", "{}");
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(chat.header("retry-after"), "15");
  EXPECT_EQ(chat.body,
            R"({"error":{"message":"this endpoint is draining (model switch or shutdown in progress); retry shortly","type":"overloaded_error"}})");
  auto messages = post("/v1/messages/count_tokens", "{}");
  EXPECT_EQ(messages.status, 529);
  EXPECT_EQ(messages.header("retry-after"), "15");
  EXPECT_EQ(messages.body,
            R"({"error":{"message":"this endpoint is draining (model switch or shutdown in progress); retry shortly","type":"overloaded_error"},"type":"error"})");
  auto health = get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "draining");
  EXPECT_EQ(post("/v1/responses/compact", "{}").status, 501);
  EXPECT_EQ(get("/v1/models").status, 200);  // the listing is not inference: no drain refusal
}

TEST_F(RunnerHttp, AdmissionCapHoldsASlotForAWholeStream) {
  state_->concurrency_limit = 1;
  start();
  auto stream = open_stream();
  EXPECT_EQ(state_->drain->in_flight(), 1u);
  auto refused = post("/v1/chat/completions", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"endpoint at its admission cap (1 concurrent requests); retry shortly","type":"overloaded_error"}})");
  EXPECT_EQ(post("/v1/messages", "{}").status, 529);
  EXPECT_EQ(post("/v1/messages/count_tokens", "{}").status, 200);
  // The client hangs up mid-stream: the slot comes back.
  stream->close();
  EXPECT_TRUE(eventually([&] { return state_->drain->in_flight() == 0; }));
  EXPECT_EQ(post("/v1/chat/completions", "{}").status, 200);
}

TEST_F(RunnerHttp, RequestEventsRecordEveryInferenceAnswer) {
  state_->api_key = "k";
  start();
  auto ok = post("/v1/chat/completions", "{}",
                 {"X-Request-Id: client-id-1", "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                  "x-litellm-session-id: s2", "x-session-id: s1", "X-Quillet-Origin: STUDIO",
                  "Authorization: Bearer abc"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("x-request-id"), "client-id-1");
  auto refused = post("/v1/chat/completions", "{}", {"Host: example.com", "X-Request-Id: bad id"});
  EXPECT_EQ(refused.status, 401);
  const std::string generated = refused.header("x-request-id");
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(generated.rfind("req_", 0), 0u);
  EXPECT_EQ(post("/v1/chat/completions", "{}", {"X-Request-Id: " + std::string(121, 'a')}).header("x-request-id").size(),
            36u);
  EXPECT_EQ(post("/v1/chat/completions", "{}", {"X-Request-Id: " + std::string(120, 'a')}).header("x-request-id"),
            std::string(120, 'a'));
  EXPECT_EQ(get("/healthz").header("x-request-id"), "");

  ASSERT_TRUE(eventually([&] { return state_->events->page(0, 100).events.size() == 4; }));
  auto page = state_->events->page(0, 100);
  auto find = [&](const std::string& id) {
    for (const auto& e : page.events) {
      if (e->request_id == id) return e->to_json();
    }
    return nlohmann::json();
  };
  auto first = find("client-id-1");
  EXPECT_EQ(first["endpoint"], "/v1/chat/completions");
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["session_id"], "s1");
  EXPECT_EQ(first["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(first["quillet.origin"], "studio");
  EXPECT_EQ(first["quillet.api_key_hash"], fnv1a64_hex("abc"));
  EXPECT_EQ(first["gen_ai.request.model"], "m");
  EXPECT_EQ(first["gen_ai.usage.output_tokens"], 4);
  EXPECT_EQ(first["stream"], false);
  EXPECT_FALSE(first.contains("quillet.client_disconnected"));
  auto second = find(generated);
  EXPECT_EQ(second["status"], 401);
  EXPECT_FALSE(second.contains("gen_ai.request.model"));
  std::set<std::uint64_t> seqs;
  for (const auto& e : page.events) seqs.insert(e->seq);
  EXPECT_EQ(seqs, (std::set<std::uint64_t>{0, 1, 2, 3}));

  // A stream cut by the client.
  auto stream = open_stream();
  stream->close();
  ASSERT_TRUE(eventually([&] { return state_->events->page(4, 10).events.size() == 1; }));
  auto cut = state_->events->page(4, 10).events[0]->to_json();
  EXPECT_EQ(cut["stream"], true);
  EXPECT_EQ(cut["status"], 200);
  EXPECT_EQ(cut["quillet.client_disconnected"], true);
  EXPECT_TRUE(cut.contains("quillet.ttft_ms"));
}

TEST(EventRingPages, CursorArithmeticAndEviction) {
  EventRing ring(true);
  for (int i = 0; i < 4097; ++i) ring.push(RequestEvent{});
  auto from_zero = ring.page(0, 2);
  EXPECT_EQ(from_zero.dropped, 1u);
  ASSERT_EQ(from_zero.events.size(), 2u);
  EXPECT_EQ(from_zero.events[0]->seq, 1u);
  EXPECT_EQ(from_zero.next, 3u);
  auto at_end = ring.page(4097, 10);
  EXPECT_TRUE(at_end.events.empty());
  EXPECT_EQ(at_end.next, 4097u);
  EXPECT_EQ(at_end.dropped, 0u);

  auto scope = EventScope::make();
  scope.record_engine_stats({1, 2, 3, 0, 0, 10});
  scope.record_engine_stats({1, 2, 3, 5, 4, 7});
  scope.add_tokenize_time(std::chrono::milliseconds(3) + std::chrono::microseconds(999));
  auto fields = scope.take();
  EXPECT_EQ(fields.queue_ms, 2u);
  EXPECT_EQ(fields.decode_ms, 6u);
  EXPECT_EQ(fields.kv_pages, 10u);
  EXPECT_EQ(fields.spec_drafted, 5u);
  EXPECT_EQ(fields.tokenize_ms, 3u);
  EXPECT_FALSE(scope.take().queue_ms);
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(origin_from_header(nullptr), RequestOrigin::Live);
  const std::string spaced = "batch ";
  EXPECT_EQ(origin_from_header(&spaced), RequestOrigin::Live);
}

TEST_F(RunnerHttp, RequestFiltersRewriteGenerationBodies) {
  auto filters = std::make_shared<RequestFilters>();
  filters->strip_params = {"temperature"};
  filters->force_params = {{"top_p", 0.5}};
  filters->variants = {{"high", {{"max_tokens", 9}}}};
  filters->aliases = {"alias"};
  state_->filters = filters;
  start();
  auto rewritten = post("/v1/chat/completions", R"({ "z": 1, "temperature": 0.2, "model": "m:high", "top_p": 0.9 })");
  EXPECT_EQ(rewritten.status, 200);
  EXPECT_EQ(rewritten.body, R"({"max_tokens":9,"model":"m:high","top_p":0.5,"z":1})");
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"alias:high"})").body, R"({"max_tokens":9,"model":"alias:high","top_p":0.5})");
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"other:turbo"})").body, R"({"model":"other:turbo","top_p":0.5})");
  auto unknown = post("/v1/chat/completions", R"({"model":"m:turbo"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body,
            R"({"error":{"message":"model \"m:turbo\" not found: declared variants are high","type":"model_not_found"}})");
  auto anthropic = post("/v1/messages", R"({"model":"m:turbo"})");
  EXPECT_EQ(anthropic.status, 404);
  EXPECT_EQ(anthropic.body,
            R"({"error":{"message":"model \"m:turbo\" not found: declared variants are high","type":"not_found_error"},"type":"error"})");
  // Not JSON: reaches the handler byte for byte.
  EXPECT_EQ(post("/v1/chat/completions", "{oops").body, "{oops");
  // Untouched paths.
  EXPECT_EQ(post("/v1/embeddings", R"({"temperature": 1})").body, R"({"temperature": 1})");
  auto big = post("/v1/chat/completions", "\"" + std::string(3 << 20, 'x') + "\"");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":{"message":"request body exceeds the size limit","type":"invalid_request_error"}})");
  EXPECT_EQ(model_not_found_message({"a:b:c", {}}),
            "model \"a:b:c\" not found: no parameter variants are declared on this endpoint");
}

TEST_F(RunnerHttp, BodyLimitAndBadBodies) {
  start();
  // 193 MiB: refused from its declared length; the server keeps serving.
  auto huge = post("/v1/chat/completions", std::string(193u << 20, ' '));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(get("/healthz").status, 200);
  auto no_type = http_request("POST", url("/v1/chat/completions"), "{}");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  // Non-UTF-8 JSON.
  auto bad = http_request("POST", url("/api/mcp-approvals/x"), "{\"approve\":\"\xff\"}",
                          HttpOptions{.headers = {"Content-Type: application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to parse the request body as JSON: approve: invalid unicode code point at line 1 column 14");
}

TEST_F(RunnerHttp, McpApprovals) {
  start();
  auto approved = state_->approvals->register_pending("a1");
  auto r = post("/api/mcp-approvals/a1", R"({"approve":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"approved":true,"ok":true})");
  EXPECT_EQ(approved.try_recv().value, true);
  auto again = post("/api/mcp-approvals/a1", R"({"approve":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":{"message":"no pending approval with that id","type":"not_found"}})");
  auto denied = state_->approvals->register_pending("a2");
  EXPECT_EQ(post("/api/mcp-approvals/a2", R"({"approve":"true"})").body, R"({"approved":false,"ok":true})");
  EXPECT_EQ(denied.try_recv().value, false);
}

TEST_F(RunnerHttp, StatsStreamPushesSamplesAndAnswersPokes) {
  auto [tx, rx] = concurrency::watch_channel<records::StatsSample>(
      std::make_shared<const records::StatsSample>(records::StatsSample{1, 2, std::nullopt}));
  state_->stats = std::move(rx);
  start();
  EXPECT_EQ(get("/api/stats").body, R"({"ts":1,"pid":2,"engine":null})");
  EXPECT_EQ(get("/api/stats/stream").status, 400);

  asio::io_context client;
  asio::ip::tcp::socket sock(client);
  sock.connect({asio::ip::make_address("127.0.0.1"), port_});
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake("localhost", "/api/stats/stream");
  auto next_text = [&] {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  };
  EXPECT_EQ(next_text(), R"({"ts":1,"pid":2,"engine":null})");
  EXPECT_EQ(tx.receiver_count(), 2u);  // the server's feed and this stream's
  tx.send(std::make_shared<const records::StatsSample>(records::StatsSample{3, 2, std::nullopt}));
  EXPECT_EQ(next_text(), R"({"ts":3,"pid":2,"engine":null})");
  ws.write(asio::buffer(std::string("ping")));
  EXPECT_EQ(next_text(), R"({"ts":3,"pid":2,"engine":null})");
  ws.close(boost::beast::websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return tx.receiver_count() == 1; }));
}

TEST(StatsThread, SamplerFiguresAndThePublishedFeed) {
  const auto t0 = std::chrono::steady_clock::now();
  StatsSampler sampler(t0);
  LiveStatsReading r;
  r.tokens_total = 100;
  r.prefill_tokens_total = 40;
  r.prefill_tokens_cached = 10;
  r.phase = 2;
  r.model_mem = 100;
  r.weights_mem = 70;
  r.kv_mem = 40;
  auto e = sampler.sample(r, t0 + 2s);
  EXPECT_DOUBLE_EQ(e.tok_s, 50.0);
  EXPECT_EQ(e.phase, "decode");
  EXPECT_DOUBLE_EQ(e.prefix_hit_rate, 0.25);
  EXPECT_EQ(e.scratch_mem, 0u);
  auto idle = sampler.sample(LiveStatsReading{.tokens_total = 100}, t0 + 4s);
  EXPECT_DOUBLE_EQ(idle.tok_s, 0.0);
  EXPECT_EQ(idle.phase, "idle");
  EXPECT_EQ(idle.prefix_hit_rate, 0.0);
  EXPECT_FALSE(idle.model_mem);
  EXPECT_FALSE(idle.scratch_mem);

  auto feed = start_stats_thread(std::nullopt, StatsCadence{10ms, 10ms});
  EXPECT_FALSE(feed.current()->engine);
  LiveStatsReading fixed;
  fixed.tokens_total = 7;
  auto with_source = start_stats_thread([fixed] { return fixed; }, StatsCadence{10ms, 10ms});
  for (int i = 0; i < 500 && !with_source.current()->engine; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(with_source.current()->engine);
  EXPECT_EQ(with_source.current()->engine->tokens_total, 7u);
}

TEST_F(RunnerHttp, GracefulShutdownFinishesRequestsInFlightThenStopsTheEngine) {
  state_->handlers["embeddings"] = [](http::Request) -> asio::awaitable<http::Response> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return http::Response::json(200, "{}");
  };
  server_ = std::make_unique<http::Server>(ioc_, build_router(state_));
  auto port = server_->listen_tcp(common::IpAddr::v4(127, 0, 0, 1), 0);
  ASSERT_TRUE(port);
  port_ = *port;
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  testing::LogCapture logs;
  asio::thread_pool blocking(1);
  auto trigger = std::make_shared<concurrency::AsyncSignal>();
  std::atomic<bool> engine_asked{false};
  std::promise<void> served;
  asio::co_spawn(
      ioc_,
      serve_until_shutdown(
          *server_, [trigger]() -> asio::awaitable<void> { co_await trigger->async_wait(asio::use_awaitable); },
          EngineStopWait([&](std::chrono::seconds) {
            engine_asked = true;
            return true;
          }),
          blocking),
      [&](std::exception_ptr) { served.set_value(); });
  for (int i = 0; i < 200 && get("/healthz").status != 200; ++i) std::this_thread::sleep_for(5ms);
  auto in_flight = std::async(std::launch::async, [&] { return post("/v1/embeddings", "{}"); });
  EXPECT_TRUE(eventually([&] { return state_->drain->in_flight() == 1; }));
  trigger->notify();
  auto reply = in_flight.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("connection"), "close");
  ASSERT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(engine_asked);
  EXPECT_TRUE(logs.contains("shutdown: draining engine and freeing device memory"));
  EXPECT_TRUE(logs.contains("shutdown: device memory freed \xE2\x80\x94 exiting"));
  EXPECT_FALSE(logs.contains("connections still open"));
  blocking.join();
}

int g_exit_status = -1;

TEST(DrainTask, LogsAndExitsOnceIdle) {
  set_process_exit_for_tests([](int status) { g_exit_status = status; });
  testing::LogCapture logs;
  auto state = std::make_shared<ServerState>();
  asio::io_context ctx;
  asio::co_spawn(ctx, drain_then_exit(state, 30000), asio::detached);
  ctx.run();
  EXPECT_EQ(g_exit_status, 0);
  EXPECT_TRUE(logs.contains("drained; exiting"));

  g_exit_status = -1;
  ctx.restart();
  std::optional<InFlightGuard> stuck(state->drain);
  asio::co_spawn(ctx, drain_then_exit(state, 60), asio::detached);
  ctx.run();
  EXPECT_EQ(g_exit_status, 0);
  auto warned = logs.matching("drain timed out; exiting with requests still in flight");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("in_flight"), "1");
  set_process_exit_for_tests(nullptr);
  // Deadlines never overflow: a huge timeout is cut to the cap.
  const auto deadline = drain_deadline(UINT64_MAX);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(deadline - after, std::chrono::milliseconds(kMaxDrainTimeoutMs));
}

}  // namespace
}  // namespace quillet::runner
