#pragma once
// The engine's serve loop on its own thread over a model whose batch lane is
// already built, for serve-loop scenario tests on any model.
//
// Header-only, like fake_model.hpp: the shared testing library does not
// depend on the engine.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "engine/gpu_model.hpp"
#include "engine/serve_loop.hpp"

namespace quillet::testing {

class ServeHarness {
 public:
  ServeHarness(engine::GpuModel& model, std::uint64_t width) : model_(model), width_(width) {
    auto [tx, rx] = engine::make_request_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    thread_ = std::jthread([this] {
      engine::serve_loop(model_, rx_, width_, model_.vocab_size(), stats_, control_, loop_stats_);
    });
  }
  ~ServeHarness() { stop(); }
  ServeHarness(const ServeHarness&) = delete;
  ServeHarness& operator=(const ServeHarness&) = delete;

  // Submits with the reply sender of a channel whose receiver the caller
  // already holds (the engine may drop it from a script hook at any time).
  void submit_with(engine::EngineRequest r, engine::EventSender reply) {
    r.reply = std::move(reply);
    EXPECT_TRUE(engine::submit_request(tx_, std::move(r)).has_value());
  }
  engine::EventReceiver submit(engine::EngineRequest r) {
    auto [tx, rx] = engine::make_reply_channel();
    r.reply = std::move(tx);
    EXPECT_TRUE(engine::submit_request(tx_, std::move(r)).has_value());
    return std::move(rx);
  }
  // Drops the request sender; the loop leaves at its next idle wait, after
  // its tick top has given back the pages of every finished slot.
  void stop() {
    tx_ = engine::RequestSender{};
    join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t width() const { return width_; }
  engine::EngineControl& control() { return *control_; }
  engine::EngineStats& stats() { return *stats_; }
  engine::RequestSender& sender() { return tx_; }

 private:
  engine::GpuModel& model_;
  std::uint64_t width_ = 0;
  engine::RequestSender tx_;
  engine::RequestReceiver rx_;
  std::shared_ptr<engine::EngineStats> stats_ = std::make_shared<engine::EngineStats>();
  std::shared_ptr<engine::EngineControl> control_ = std::make_shared<engine::EngineControl>();
  std::shared_ptr<engine::ServeLoopStats> loop_stats_ = std::make_shared<engine::ServeLoopStats>();
  std::jthread thread_;
};

}  // namespace quillet::testing
