// The engine thread: lane set-up, dispatch by architecture, start-up
// reports and the spawner.
#include "engine/engine_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <mutex>

#include "engine/spawn.hpp"
#include "models/mapped.hpp"
#include "testing/fake_model.hpp"
#include "testing/gguf_writer.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::engine {
namespace {

using testing::FakeModel;

// A fake whose enable_batch answers from a table of widths.
class LaneModel : public FakeModel {
 public:
  explicit LaneModel(std::function<StepResult<std::uint64_t>(std::uint64_t)> answer) : answer_(std::move(answer)) {}
  StepResult<std::uint64_t> enable_batch(std::uint64_t rows) override {
    asked.push_back(rows);
    auto a = answer_(rows);
    if (a) (void)FakeModel::enable_batch(*a);
    return a;
  }
  std::vector<std::uint64_t> asked;

 private:
  std::function<StepResult<std::uint64_t>(std::uint64_t)> answer_;
};

StepResult<std::uint64_t> fail(StepError e) { return std::unexpected(std::move(e)); }

TEST(BatchLaneSetUp, BacksOffAndChoosesTheServingMode) {
  const StepError msg = StepError::message("no room");
  struct Case {
    const char* name;
    std::uint64_t max_batch;
    std::function<StepResult<std::uint64_t>(std::uint64_t)> answer;
    std::vector<std::uint64_t> asked;
    std::optional<std::uint64_t> batched;  // none: serial or fatal
    std::optional<std::string> fatal;
  };
  const Case cases[] = {
      {"two users, all fail", 2, [&](auto) { return fail(msg); }, {2}, std::nullopt, std::nullopt},
      {"three users, all fail", 3, [&](auto) { return fail(msg); }, {3, 1}, std::nullopt, std::nullopt},
      {"only 8 fits", 32, [&](std::uint64_t w) { return w <= 8 ? StepResult<std::uint64_t>(w) : fail(msg); },
       {32, 16, 8}, 8, std::nullopt},
      {"grant of 1 for many users", 4, [](auto) { return StepResult<std::uint64_t>(1); }, {4}, std::nullopt,
       std::nullopt},
      {"single user, grant of 0", 1, [](auto) { return StepResult<std::uint64_t>(0); }, {1}, 1, std::nullopt},
      {"single user, out of memory", 1, [](auto) { return fail(StepError::out_of_memory()); }, {1}, std::nullopt,
       std::string(kLaneDoesNotFit)},
      {"single user, pool exhausted", 1, [](auto) { return fail(StepError::pool_exhausted()); }, {1},
       std::nullopt, std::nullopt},
      {"passthrough stops at once", 8, [](auto) { return fail(StepError::passthrough("as is")); }, {8},
       std::nullopt, std::string("as is")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneModel model(c.answer);
    const LaneChoice choice = set_up_batch_lane(model, c.max_batch);
    EXPECT_EQ(model.asked, c.asked);
    if (c.batched) {
      ASSERT_TRUE(std::holds_alternative<LaneBatched>(choice));
      EXPECT_EQ(std::get<LaneBatched>(choice).width, *c.batched);
    } else if (c.fatal) {
      ASSERT_TRUE(std::holds_alternative<LaneFatal>(choice));
      EXPECT_EQ(std::get<LaneFatal>(choice).text, *c.fatal);
    } else {
      EXPECT_TRUE(std::holds_alternative<LaneSerial>(choice));
    }
  }
}

TEST(BatchLaneSetUp, LogLines) {
  testing::LogCapture logs;
  LaneModel wide([](std::uint64_t w) { return w <= 8 ? StepResult<std::uint64_t>(w) : fail(StepError::message("x")); });
  (void)set_up_batch_lane(wide, 32);
  EXPECT_EQ(logs.matching("quillet: enable_batch(").size(), 2u);
  EXPECT_TRUE(logs.contains("quillet: enable_batch(16) failed: generation failed: x"));
  EXPECT_TRUE(logs.contains("quillet: retrying continuous batching at width 8 (width-by-VRAM backstop)"));

  logs.clear();
  LaneModel pool([](auto) { return fail(StepError::pool_exhausted()); });
  (void)set_up_batch_lane(pool, 1);
  const auto notice = logs.matching("single-user batched decode UNAVAILABLE");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].message.substr(0, notice[0].message.find('\n')),
            "quillet: single-user batched decode UNAVAILABLE - serving SERIAL: KV pool exhausted");
  EXPECT_EQ(std::count(notice[0].message.begin(), notice[0].message.end(), '\n'), 6);

  logs.clear();
  LaneModel serial([](auto) { return fail(StepError::message("x")); });
  (void)set_up_batch_lane(serial, 2);
  EXPECT_TRUE(logs.contains(kSerialNotice));
}

EngineArgs args_for(std::string arch, std::string device = "cuda") {
  EngineArgs a;
  a.architecture = std::move(arch);
  a.device = std::move(device);
  a.max_ctx = 4096;
  return a;
}

ModelLoader fake_loader(FakeModel::Options o = {}) {
  return [o](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
    return std::make_unique<FakeModel>(o);
  };
}

TEST(EngineThread, StartUpFailuresComeBackAsTheirText) {
  bool loaded = false;
  ModelLoader counting = [&](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
    loaded = true;
    return std::make_unique<FakeModel>();
  };
  EngineArgs paddle = args_for("paddleocr");
  struct Case {
    EngineArgs args;
    ModelLoader loader;
    std::string text;
  };
  const Case cases[] = {
      {args_for("llama"), counting,
       "unsupported architecture \"llama\" for serving (supported: gpt-oss, qwen35, qwen35moe, gemma4, laguna, "
       "granite)"},
      {args_for("granite", "cpu"), counting, "granite needs cuda (got \"cpu\")"},
      {args_for("qwen35moe", "cpu"), counting, "qwen35 needs cuda (got \"cpu\")"},
      {args_for("dudu-vavazor", "cpu"), counting, "gemma4 needs cuda (got \"cpu\")"},
      {paddle, counting, "paddleocr is a document parser \u2014 pass its vision mmproj (--mmproj *mmproj*.gguf)"},
      {args_for("gpt-oss"),
       [](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
         return std::unexpected(std::string("weights are broken"));
       },
       "weights are broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.architecture);
    auto spawned = spawn_engine_thread(c.args, 4, c.loader);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error(), c.text);
  }
  EXPECT_FALSE(loaded);
}

TEST(EngineThread, RegisteredFamiliesMapTheModelFileFirst) {
  testing::TempDir dir;
  // A file that cannot be mapped fails with the mapping error's text.
  EngineArgs missing = args_for("qwen35");
  missing.model_path = dir / "absent.gguf";
  auto spawned = spawn_engine_thread(missing, 1);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), models::MappedModel::open(missing.model_path).error().to_string());

  // A mapped file of an architecture nobody serves.
  testing::GgufWriter w;
  w.kv("general.architecture", testing::GgufVal::str("llama"));
  EngineArgs llama = args_for("llama");
  llama.model_path = w.write(dir / "llama.gguf");
  spawned = spawn_engine_thread(llama, 1);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(),
            "unsupported architecture \"llama\" for serving (supported: gpt-oss, qwen35, qwen35moe, gemma4, laguna, "
            "granite)");

  // A served name whose family registered no loader in this program.
  EngineArgs laguna = args_for("laguna");
  laguna.model_path = llama.model_path;
  spawned = spawn_engine_thread(laguna, 1);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(),
            "unsupported architecture \"laguna\" for serving (supported: gpt-oss, qwen35, qwen35moe, gemma4, laguna, "
            "granite)");
}

TEST(EngineThread, FailedStartStillConfirmsStopped) {
  auto [startup_tx, startup_rx] = concurrency::channel<EngineStartup>();
  auto [request_tx, request_rx] = make_request_channel();
  auto control = std::make_shared<EngineControl>();
  EngineThreadStart start{args_for("granite", "cpu"), std::move(startup_tx), std::move(request_rx),
                          std::make_shared<EngineStats>(), control, nullptr, 1, fake_loader()};
  run_engine(std::move(start));
  auto message = startup_rx.try_recv();
  ASSERT_EQ(message.status, concurrency::RecvStatus::Value);
  EXPECT_EQ(std::get<std::string>(*message.value), "granite needs cuda (got \"cpu\")");
  EXPECT_TRUE(control->is_stopped());
  EXPECT_TRUE(stop_engine(*control, std::chrono::seconds(0)));
}

TEST(EngineThread, LaneThatDoesNotFitStopsTheStart) {
  auto spawned = spawn_engine_thread(args_for("laguna"), 1,
                                     [](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
                                       return std::make_unique<LaneModel>(
                                           [](auto) { return fail(StepError::out_of_memory()); });
                                     });
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), kLaneDoesNotFit);
}

TEST(EngineThread, ThreadThatDiesBeforeReportingIsReported) {
  auto spawned = spawn_engine_thread(args_for("gpt-oss"), 2,
                                     [](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
                                       throw std::runtime_error("boom");
                                     });
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "engine thread died during startup");
}

std::vector<TokenId> collect_tokens(EventReceiver& rx, bool* done = nullptr) {
  std::vector<TokenId> out;
  while (auto e = rx.recv()) {
    if (auto* t = std::get_if<TokenEvent>(&*e)) out.push_back(t->token);
    if (done && std::holds_alternative<DoneEvent>(*e)) *done = true;
  }
  return out;
}

TEST(EngineThread, ServesBatchedThenStopsAndConfirmsMemoryFreed) {
  testing::LogCapture logs;
  std::string thread_name;
  ModelLoader named = [&](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    thread_name = buf;
    return std::make_unique<FakeModel>();
  };
  auto handle = spawn_engine_thread(args_for("qwen35"), 0, named);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_EQ(thread_name, "quillet-engine");
  EXPECT_FALSE(handle->geometry);
  auto [tx, rx] = make_reply_channel();
  EngineRequest r;
  r.prompt = {1, 2, 3};
  r.max_new_tokens = 4;
  r.reply = std::move(tx);
  ASSERT_TRUE(submit_request(handle->requests, std::move(r)).has_value());
  bool done = false;
  EXPECT_EQ(collect_tokens(rx, &done), (std::vector<TokenId>{4, 5, 6, 7}));
  EXPECT_TRUE(done);
  // The warm-up ran before ready and counted its prompt.
  EXPECT_EQ(handle->stats->prompt_tokens.load(), 4u + 3u);
  EXPECT_EQ(handle->stats->figures().resident_bytes, 1u << 20);
  EXPECT_TRUE(stop_engine(*handle->control, std::chrono::seconds(30)));
  EXPECT_TRUE(logs.contains("engine: generator dropped \u2014 device memory freed"));
}

TEST(EngineThread, SerialEngineEndsWhenTheLastSenderGoes) {
  auto handle = spawn_engine_thread(args_for("gemma4"), 2,
                                    [](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
                                      return std::make_unique<LaneModel>(
                                          [](auto) { return fail(StepError::message("no lane")); });
                                    });
  ASSERT_TRUE(handle.has_value()) << handle.error();
  auto [tx, rx] = make_reply_channel();
  EngineRequest r;
  r.prompt = {7};
  r.max_new_tokens = 3;
  r.reply = std::move(tx);
  ASSERT_TRUE(submit_request(handle->requests, std::move(r)).has_value());
  EXPECT_EQ(collect_tokens(rx), (std::vector<TokenId>{8, 9, 10}));
  handle->requests = RequestSender{};
  std::unique_lock lock(handle->control->mutex);
  EXPECT_TRUE(handle->control->cv.wait_for(lock, std::chrono::seconds(30), [&] { return handle->control->stopped; }));
}

TEST(EngineThread, SerialEngineSeesShutdownInItsIdleWait) {
  testing::LogCapture logs;
  auto handle = spawn_engine_thread(args_for("gemma4"), 2,
                                    [](const EngineArgs&) -> std::expected<std::unique_ptr<GpuModel>, std::string> {
                                      return std::make_unique<LaneModel>(
                                          [](auto) { return fail(StepError::message("no lane")); });
                                    });
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_TRUE(logs.contains(kSerialNotice));
  EXPECT_TRUE(stop_engine(*handle->control, std::chrono::seconds(30)));
  EXPECT_TRUE(logs.contains("engine: generator dropped \u2014 device memory freed"));
}

TEST(SpawnModelThread, ReportsReadyFailureOrDeath) {
  using Startup = concurrency::Sender<StartupMessage<std::monostate>>;
  using Requests = concurrency::Receiver<int>;
  auto died = spawn_model_thread<int, std::monostate>("quillet-aligner", kAlignerSpawnTexts, [](Startup, Requests) {});
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error(), "receiving on a closed channel");

  auto failed = spawn_model_thread<int, std::monostate>(
      "quillet-encoder", kEncoderSpawnTexts,
      [](Startup startup, Requests) { (void)startup.send(StartupMessage<std::monostate>{std::string("no model")}); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no model");

  auto thrown = spawn_model_thread<int, std::monostate>(
      "quillet-transcriber", kTranscriberSpawnTexts,
      [](Startup, Requests) -> void { throw std::runtime_error("load failed"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "transcriber thread died during startup");

  // A ready thread serves its requests until the last sender goes.
  auto [results_tx, results_rx] = concurrency::channel<int>();
  auto ready = spawn_model_thread<int, std::monostate>(
      "quillet-encoder", kEncoderSpawnTexts,
      [results = std::move(results_tx)](Startup startup, Requests requests) mutable {
        (void)startup.send(StartupMessage<std::monostate>{std::monostate{}});
        while (auto r = requests.recv()) (void)results.send(*r * 2);
      });
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->requests.send(21).has_value());
  ready->requests = concurrency::Sender<int>{};
  EXPECT_EQ(results_rx.recv(), 42);
  EXPECT_EQ(results_rx.recv(), std::nullopt);
}

TEST(SpawnNamedThread, OsNamesKeepFifteenBytes) {
  EXPECT_EQ(os_thread_name("quillet-engine"), "quillet-engine");
  EXPECT_EQ(os_thread_name("quillet-transcriber"), "quillet-transcr");
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::string name;
  };
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(spawn_named_thread("quillet-transcriber", [seen] {
                char buf[32] = {};
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                std::lock_guard lock(seen->m);
                seen->name = buf;
                seen->cv.notify_all();
              }).has_value());
  std::unique_lock lock(seen->m);
  seen->cv.wait(lock, [&] { return !seen->name.empty(); });
  EXPECT_EQ(seen->name, "quillet-transcr");
}

}  // namespace
}  // namespace quillet::engine
