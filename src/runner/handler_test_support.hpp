#pragma once
// In-process harness for the completion handlers' tests: a served model
// with the fixture's byte-level tokenizer whose engine is the test itself
// (requests are taken from the channel and answered with scripted events),
// a runner for one handler call, and a reader of streamed bodies.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/asio.hpp"
#include "models/mapped.hpp"
#include "runner/http/message.hpp"
#include "runner/main_model.hpp"
#include "runner/server_state.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "tokenizer/gguf_tokenizer.hpp"

namespace quillet::runner::test_support {

// The fixture's tokenizer: ids 0..255 are the bytes, 256 "<|endoftext|>",
// 257 "<|im_start|>", 258 "<|im_end|>" (end of sequence), then extras.
inline std::shared_ptr<const tokenizer::Tokenizer> fixture_tokenizer() {
  static std::shared_ptr<const tokenizer::Tokenizer> tok = [] {
    testing::TempDir dir;
    auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
    spec.tokenizer = true;
    const auto path = testing::write_qwen35_fixture(spec, dir / "tok.gguf");
    auto mapped = models::MappedModel::open(path);
    EXPECT_TRUE(mapped.has_value());
    auto t = tokenizer::load_tokenizer_for_gguf_model(mapped->gguf().metadata, dir.path());
    EXPECT_TRUE(t.has_value());
    return std::make_shared<const tokenizer::Tokenizer>(std::move(*t));
  }();
  return tok;
}

// A served model whose engine requests land in `requests`.
struct FakeServed {
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  engine::RequestReceiver requests;

  FakeServed() {
    auto [tx, rx] = engine::make_request_channel();
    requests = std::move(rx);
    auto m = std::make_shared<MainModel>();
    m->served_name = "tiny";
    m->architecture = "qwen35";
    m->tokenizer = fixture_tokenizer();
    m->chat_template = m->tokenizer->chat_template;
    m->stop_ids = {258};
    m->template_family = template_family("qwen35");
    m->engine.requests = std::move(tx);
    state->main_model = m;
    state->main_model_name = "tiny";
    state->max_ctx = 256;
  }

  // The next submitted request (fails the test when there is none).
  engine::EngineRequest take() {
    auto r = requests.try_recv();
    EXPECT_EQ(r.status, concurrency::RecvStatus::Value);
    return r.value ? std::move(*r.value) : engine::EngineRequest{};
  }
  bool nothing_submitted() { return requests.try_recv().status != concurrency::RecvStatus::Value; }
};

// Token events for the bytes of `text`.
inline std::vector<engine::EngineEvent> byte_tokens(std::string_view text) {
  std::vector<engine::EngineEvent> out;
  for (unsigned char c : text) out.push_back(engine::TokenEvent{std::nullopt, c});
  return out;
}

// Sends the events on the request's reply channel and closes it.
inline void answer(engine::EngineRequest& r, const std::vector<engine::EngineEvent>& events) {
  for (const auto& e : events) (void)r.reply.send(e);
  r.reply = engine::EventSender();
}

inline http::Request post(std::string_view path, std::string body,
                          std::string_view content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  req.target = std::string(path);
  if (!content_type.empty()) req.headers.set("content-type", content_type);
  req.set_body(std::move(body));
  return req;
}

// Runs one handler call to its answer. `engine` runs on this thread right
// after the call was started, so it can take the submitted request and
// answer it while a whole answer waits for its events.
template <typename Call>
http::Response run(Call call, const std::function<void()>& engine = {}) {
  boost::asio::io_context ioc;
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        http::Response r = co_await call();
        out = std::move(r);
      },
      boost::asio::detached);
  ioc.run_for(std::chrono::milliseconds(50));
  if (engine) engine();
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : http::Response{};
}

// Every frame of a body until its end; waits for the waker when pending.
inline std::vector<std::string> drain(http::Body& body) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  http::Waker waker = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  };
  std::vector<std::string> frames;
  for (;;) {
    http::Poll p = body.poll(waker);
    if (p.state == http::Poll::State::End) return frames;
    if (p.state == http::Poll::State::Ready) {
      frames.push_back(std::move(p.data));
      continue;
    }
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; })) {
      ADD_FAILURE() << "stream stalled";
      return frames;
    }
    woken = false;
  }
}

// The JSON of each "data: " event (the final [DONE] as the string "[DONE]").
inline std::vector<nlohmann::json> sse_json(const std::vector<std::string>& frames) {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.starts_with("data: ") && f.ends_with("\n\n")) << f;
    const std::string data = f.substr(6, f.size() - 8);
    out.push_back(data == "[DONE]" ? nlohmann::json("[DONE]") : nlohmann::json::parse(data));
  }
  return out;
}

inline std::string read_all(http::Response& r) {
  std::vector<std::string> frames = r.body ? drain(*r.body) : std::vector<std::string>{};
  std::string out;
  for (auto& f : frames) out += f;
  return out;
}

}  // namespace quillet::runner::test_support
