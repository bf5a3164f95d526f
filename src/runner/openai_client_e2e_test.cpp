// The runner as an OpenAI client program meets it: the real quillet-runner
// on the tiny Qwen3.5 model, driven by the official npm `openai` package
// (pinned under testdata/) through testdata/openai_e2e.mjs.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "runner/runner_process_test_support.hpp"
#include "testing/source_dir.hpp"

namespace quillet::runner {
namespace {

namespace fs = std::filesystem;

struct NodeRun {
  int status = -1;
  std::string output;
};

// Runs the client script's sections against the runner; stderr joins stdout.
NodeRun run_client(const test_support::RunnerProcess& r, const std::string& sections,
                   const std::string& extra_env = "") {
  const fs::path testdata = testing::source_dir() / "testdata";
  const std::string cmd = "cd '" + testdata.string() + "' && QUILLET_BASE_URL='" + r.base() +
                          "' QUILLET_MODEL='tiny-qwen' " + extra_env + " node openai_e2e.mjs " + sections + " 2>&1";
  NodeRun out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out.output += buf;
  const int rc = ::pclose(p);
  out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// node and the pinned client come from scripts/bootstrap.sh (which `make
// test` and CI run); a tree where they are missing skips these tests.
std::optional<std::string> client_missing() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (!fs::exists(testing::source_dir() / "testdata/node_modules/openai/package.json")) {
    return "the npm openai client is not installed under testdata/";
  }
  return std::nullopt;
}

class OpenAiClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runner_ = new test_support::RunnerProcess();
    // A declared variant makes an unknown one a "model not found".
    runner_->env["QUILLET_VARIANTS"] = R"({"precise":{"temperature":0}})";
    const auto model = test_support::write_tiny_model(runner_->dir);
    runner_->start({"--model", model.string()}, "4");
    ready_ = runner_->wait_ready();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = client_missing()) GTEST_SKIP() << *missing << " (run scripts/bootstrap.sh)";
    ASSERT_TRUE(ready_) << runner_->process->log();
  }

  static test_support::RunnerProcess* runner_;
  static bool ready_;
};

test_support::RunnerProcess* OpenAiClient::runner_ = nullptr;
bool OpenAiClient::ready_ = false;

TEST_F(OpenAiClient, TextCompletionsWholeStreamedStopsLogprobsAndErrors) {
  const NodeRun run = run_client(*runner_, "completions");
  EXPECT_EQ(run.status, 0) << run.output << "\n--- runner log ---\n" << runner_->process->log();
  for (std::string_view check : {"ok completions whole", "ok completions streamed equals whole",
                                 "ok completions logprobs", "ok completions errors"}) {
    EXPECT_NE(run.output.find(check), std::string::npos) << check << "\n" << run.output;
  }
}

TEST_F(OpenAiClient, ChatWholeStreamedChoicesToolsSchemaLogprobsStopsAndErrors) {
  const NodeRun run = run_client(*runner_, "chat");
  EXPECT_EQ(run.status, 0) << run.output << "\n--- runner log ---\n" << runner_->process->log();
  for (std::string_view check :
       {"ok chat whole", "ok chat streamed equals whole", "ok chat n=2", "ok chat logprobs",
        "ok chat tool_choice required", "ok chat response_format json_schema", "ok chat errors"}) {
    EXPECT_NE(run.output.find(check), std::string::npos) << check << "\n" << run.output;
  }
}

TEST_F(OpenAiClient, AClientLeavingMidStreamFreesItsSlot) {
  const NodeRun run = run_client(*runner_, "disconnect");
  EXPECT_EQ(run.status, 0) << run.output << "\n--- runner log ---\n" << runner_->process->log();
  EXPECT_NE(run.output.find("ok chat disconnect frees the slot"), std::string::npos) << run.output;
}

// 32 concurrent streams, each equal to its seed's whole reply. One round
// here; QUILLET_LOAD_SECONDS=60 in the environment runs the full load.
TEST_F(OpenAiClient, ConcurrentStreamsAreNeitherLostNorCrossed) {
  const NodeRun run = run_client(*runner_, "load");
  EXPECT_EQ(run.status, 0) << run.output << "\n--- runner log ---\n" << runner_->process->log();
  EXPECT_NE(run.output.find("ok chat load"), std::string::npos) << run.output;
  std::printf("%s", run.output.c_str());
}

}  // namespace
}  // namespace quillet::runner
