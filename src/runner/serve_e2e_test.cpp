// The runner as users meet it: the real program on a tiny Qwen3.5 model,
// its HTTP port, its metrics, its admin socket, a SIGTERM drain; and every
// start-up refusal with its text and exit code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "admin/client.hpp"
#include "admin/socket.hpp"
#include "runner/runner_process_test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/gguf_writer.hpp"
#include "testing/http_client.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

using Runner = test_support::RunnerProcess;

fs::path write_model(const testing::TempDir& dir) { return test_support::write_tiny_model(dir); }

// Runs promtool's parser over the text; nullopt when promtool is missing.
std::optional<std::string> promtool_problems(const testing::TempDir& dir, const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  const auto file = dir.write("scrape.txt", text);
  const std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = p ? ::pclose(p) : -1;
  // Lint findings (naming advice) come with exit status 3; parse errors with 1.
  if (rc != 0 && WEXITSTATUS(rc) != 3) return "promtool failed: " + out;
  if (out.find("error while linting") != std::string::npos) return out;
  return std::string();
}

TEST(ServeEndToEnd, ServesHealthMetricsAndAdminThenDrainsOnSigterm) {
  Runner r;
  const auto model = write_model(r.dir);
  r.start({"--model", model.string()});
  ASSERT_TRUE(r.wait_ready()) << r.process->log();

  // Metrics: every family the exposition always has, plus the live ones.
  auto scrape = testing::http_request("GET", r.url("/metrics"));
  ASSERT_EQ(scrape.status, 200) << scrape.body;
  EXPECT_EQ(scrape.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (std::string_view family :
       {"target_info", "quillet_build_info", "process_start_time_seconds", "gen_ai_server_request_duration_seconds",
        "gen_ai_server_time_to_first_token_seconds", "gen_ai_server_time_per_output_token_seconds",
        "quillet_prompt_tokens_total", "quillet_prompt_cached_tokens_total", "quillet_generation_tokens_total",
        "quillet_request_failure_total", "quillet_web_search_requests_total", "quillet_web_search_credits_total",
        "quillet_web_search_cost_microdollars_total", "quillet_spec_decode_draft_tokens_total",
        "quillet_spec_decode_accepted_tokens_total", "quillet_num_requests_in_flight", "quillet_num_requests_running",
        "quillet_kv_cache_usage_perc", "quillet_kv_pages_free", "quillet_kv_pages_used",
        "quillet_prefix_cache_queries_total", "quillet_prefix_cache_hits_total"}) {
    EXPECT_NE(scrape.body.find("# TYPE " + std::string(family) + " "), std::string::npos) << family;
  }
  testing::HttpOptions om;
  om.headers = {"Accept: application/openmetrics-text; version=1.0.0"};
  auto open_metrics = testing::http_request("GET", r.url("/metrics"), {}, om);
  EXPECT_EQ(open_metrics.header("content-type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(open_metrics.body.ends_with("# EOF\n"));

  // What the runner serves, as a client reads it first.
  auto models = testing::http_request("GET", r.url("/v1/models"));
  ASSERT_EQ(models.status, 200) << models.body;
  const auto list = nlohmann::json::parse(models.body);
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["id"], "tiny-qwen");
  EXPECT_EQ(list["data"][0]["capabilities"]["function_calling"], true);
  const auto card = nlohmann::json::parse(testing::http_request("GET", r.url("/api/server")).body);
  EXPECT_EQ(card["model"], "tiny-qwen");
  EXPECT_EQ(card["role"], "runner");

  // A refused request is recorded under its operation and class.
  auto refused = testing::http_request("POST", r.url("/v1/completions"), "{}", {});
  EXPECT_EQ(refused.status, 400);
  // The failure is counted once the reply has gone out, so a scrape right
  // after it may come first: look again for a while.
  const std::string failure_line =
      "quillet_request_failure_total{gen_ai_operation_name=\"text_completion\","
      "gen_ai_provider_name=\"quillet\",gen_ai_request_model=\"tiny-qwen\",origin=\"live\",class=\"4xx\"} 1";
  for (int i = 0; i < 200; ++i) {
    scrape = testing::http_request("GET", r.url("/metrics"));
    if (scrape.body.find(failure_line) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(scrape.body.find(failure_line), std::string::npos) << scrape.body;
  if (auto problems = promtool_problems(r.dir, scrape.body)) EXPECT_EQ(*problems, "") << scrape.body;

  // The admin socket: raw HTTP over the socket, then the typed client.
  const auto socket = admin::admin_socket_path(r.admin_dir(), r.port);
  testing::HttpOptions via_socket;
  via_socket.unix_socket = socket.string();
  auto identify = testing::http_request("GET", "http://admin/v1/identify", {}, via_socket);
  ASSERT_EQ(identify.status, 200) << r.process->log();
  admin::AdminTarget target{r.port, r.admin_dir()};
  auto id = admin::fetch_identify(target);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(id->model, "tiny-qwen");
  EXPECT_EQ(id->port, r.port);
  EXPECT_EQ(id->pid, static_cast<std::uint32_t>(r.process->pid()));
  EXPECT_EQ(id->capabilities, (std::vector<std::string>{"stats", "events", "metrics", "metrics-snapshots"}));
  ASSERT_TRUE(id->spec.has_value());
  auto health = admin::fetch_health(target);
  ASSERT_TRUE(health.has_value()) << health.error().to_string();
  EXPECT_EQ(health->status, "ok");
  auto admin_metrics = admin::fetch_metrics(target);
  ASSERT_TRUE(admin_metrics.has_value());
  EXPECT_NE(admin_metrics->find("quillet_build_info{"), std::string::npos);
  auto snapshots = admin::fetch_metrics_snapshots(target, 0, 10);
  ASSERT_TRUE(snapshots.has_value()) << snapshots.error().to_string();
  EXPECT_GE(snapshots->snapshots.size(), 1u);
  auto events = admin::fetch_events(target, 0, 10, 0);
  ASSERT_TRUE(events.has_value()) << events.error().to_string();
  EXPECT_EQ(events->events.size(), 1u);  // the refused completion
  EXPECT_EQ(admin::list_admin_sockets(r.admin_dir()), std::vector<std::uint16_t>{r.port});
  struct stat st {};
  ASSERT_EQ(::stat(r.admin_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // SIGTERM: the server drains and the engine frees the device.
  r.process->signal(SIGTERM);
  auto code = r.process->wait(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << r.process->log();
  const std::string log = r.process->log();
  EXPECT_NE(log.find("shutdown: device memory freed"), std::string::npos) << log;
  // Its socket file stays behind and is not discovered.
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_TRUE(admin::list_admin_sockets(r.admin_dir()).empty());
  auto gone = admin::fetch_health(target);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), admin::AdminError::Kind::NoEndpoint);
}

TEST(ServeEndToEnd, AdminShutdownDrainsAndExits) {
  Runner r;
  r.start({"--model", write_model(r.dir).string()});
  ASSERT_TRUE(r.wait_ready()) << r.process->log();
  auto ack = admin::post_shutdown({r.port, r.admin_dir()}, 5000);
  ASSERT_TRUE(ack.has_value()) << ack.error().to_string();
  EXPECT_EQ(ack->status, "draining-then-exit");
  auto code = r.process->wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(r.process->log().find("drained; exiting"), std::string::npos) << r.process->log();
}

fs::path gguf_with(const testing::TempDir& dir, std::string_view name, std::string_view arch) {
  testing::GgufWriter w;
  w.kv("general.architecture", testing::GgufVal::str(arch));
  testing::write_byte_tokenizer(w, 300);
  return dir.write(name, w.build());
}

TEST(ServeEndToEnd, StartupRefusalsEndWithTheirTextAndCode) {
  testing::TempDir files;
  const auto garbage = files.write("garbage.gguf", "this is not a model file at all");
  const auto llama = gguf_with(files, "other.gguf", "llama-unknown");
  const auto whisper = gguf_with(files, "speech.gguf", "whisper");
  const auto qwen3 = gguf_with(files, "embed.gguf", "qwen3");
  testing::GgufWriter bare;
  bare.kv("general.architecture", testing::GgufVal::str("qwen35"));
  const auto no_tokenizer = files.write("bare.gguf", bare.build());
  struct Row {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{"--model", (files / "missing.gguf").string()}, "is neither a file nor an installed model in"},
      {{"--model", garbage.string()}, "cannot open model " + garbage.string() + ": "},
      {{"--model", llama.string()}, "engine startup: unsupported architecture \\\"llama-unknown\\\" for serving"},
      {{"--model", whisper.string()}, "architecture \\\"whisper\\\" is a speech-to-text model"},
      {{"--model", qwen3.string()}, "architecture \\\"qwen3\\\" is an embeddings/rerank encoder"},
      {{"--model", no_tokenizer.string()}, "tokenizer: "},
      {{"--model", llama.string(), "--kv-cache-dtype", "F16"}, "--kv-cache-dtype \\\"F16\\\": expected auto, f16"},
      {{"--model", llama.string(), "--spec", "17"}, "config `spec`: "},
  };
  for (const auto& row : rows) {
    Runner r;
    r.start(row.args);
    auto code = r.process->wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << row.args[1];
    EXPECT_EQ(*code, 1) << r.process->log();
    const std::string log = r.process->log();
    EXPECT_NE(log.find("server error"), std::string::npos) << log;
    EXPECT_NE(log.find(row.text), std::string::npos) << row.text << "\n" << log;
    // Nothing was bound.
    EXPECT_EQ(testing::http_request("GET", r.url("/healthz")).status, 0);
  }
}

TEST(ServeEndToEnd, BusyPortEndsTheStart) {
  Runner first;
  first.start({});
  ASSERT_TRUE(first.wait_ready()) << first.process->log();
  Runner second;
  second.port = first.port;
  second.start({});
  auto code = second.process->wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.process->log().find("Address already in use"), std::string::npos) << second.process->log();
}

// --port 0 serves on a port the system picks; the admin socket is named
// after that port and says so, so the manager can find and reach it.
TEST(ServeEndToEnd, PickedPortNamesTheAdminSocket) {
  Runner r;
  r.port = 0;
  r.start({});
  std::vector<std::uint16_t> found;
  for (int i = 0; i < 1200 && found.empty() && r.process->running(); ++i) {
    found = admin::list_admin_sockets(r.admin_dir());
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(found.size(), 1u) << r.process->log();
  EXPECT_NE(found[0], 0);
  r.port = found[0];
  EXPECT_EQ(testing::http_request("GET", r.url("/healthz")).status, 200) << r.process->log();
  auto id = admin::fetch_identify({r.port, r.admin_dir()});
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(id->port, r.port);
  r.process->signal(SIGTERM);
  auto code = r.process->wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << r.process->log();
}

}  // namespace
}  // namespace quillet::runner
