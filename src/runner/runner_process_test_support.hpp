#pragma once
// The real quillet-runner program for end-to-end tests: started on a free
// loopback port with its own data folder and log, and the tiny Qwen3.5
// model it serves.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/http_client.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner::test_support {

struct RunnerProcess {
  testing::TempDir dir;
  std::uint16_t port = testing::free_tcp_port();
  std::unique_ptr<testing::ChildProcess> process;
  // Added to (or, with nullopt, removed from) the program's environment.
  std::map<std::string, std::optional<std::string>> env;

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path admin_dir() const { return data() / "admin"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  void start(const std::vector<std::string>& extra, std::string max_batch = "2") {
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--max-ctx", "256",
                                     "--max-batch", std::move(max_batch)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = env;
    e.emplace("QUILLET_DATA", data().string());
    e.emplace("RUST_LOG", std::nullopt);
    process = std::make_unique<testing::ChildProcess>(QL_RUNNER_BIN, args, e, dir / "runner.log");
  }
  // True once /healthz answers 200; false when the process ended first.
  bool wait_ready() {
    for (int i = 0; i < 6000; ++i) {
      if (!process->running()) return false;
      testing::HttpOptions o;
      o.timeout = std::chrono::milliseconds(2000);
      if (testing::http_request("GET", url("/healthz"), {}, o).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// The served fixture (its name, "tiny-qwen", is the file's stem).
inline std::filesystem::path write_tiny_model(const testing::TempDir& dir) {
  auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
  spec.tokenizer = true;
  return testing::write_qwen35_fixture(spec, dir / "tiny-qwen.gguf");
}

}  // namespace quillet::runner::test_support
