// The runner as a systemd service: the unit it writes, install and
// uninstall through systemctl (a stand-in that records its arguments), and
// a service run stopped the way systemd stops it.
#include "runner/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/child_process.hpp"
#include "testing/http_client.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

TEST(ServiceUnit, NamesQuotingAndLogPath) {
  for (std::string_view ok : {"quillet-runner-11540", "a", "x.y_z:1"}) EXPECT_TRUE(validate_unit_name(ok)) << ok;
  for (std::string_view bad : std::vector<std::string_view>{"", "../etc/x", "a/b", "-x", ".x", "a b", "x@y", "a\nb",
                                                            std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(validate_unit_name(bad)) << bad;
  }
  EXPECT_FALSE(validate_unit_name(std::string(248, 'a')));
  EXPECT_EQ(systemd_quote("/opt/q r/bin"), "\"/opt/q r/bin\"");
  EXPECT_EQ(systemd_quote("a\"b\\c%d$e"), "\"a\\\"b\\\\c%%d$$e\"");
  EXPECT_EQ(service_log_path("/srv/servers/11540.toml"), fs::path("/srv/servers/11540.toml.log"));
  EXPECT_EQ(service_log_path("/srv/cfg"), fs::path("/srv/cfg.toml.log"));
  EXPECT_EQ(service_log_path("/srv/.hidden"), fs::path("/srv/.hidden.toml.log"));

  UnitSpec spec{"quillet-runner-11540", "/opt/quillet dir/quillet-runner", "/srv/11540.toml", true, "svc"};
  auto text = unit_file_text(spec);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("ExecStart=\"/opt/quillet dir/quillet-runner\" service run --config \"/srv/11540.toml\"\n"),
            std::string::npos);
  EXPECT_NE(text->find("ExecStop=\"/opt/quillet dir/quillet-runner\" service stop --config \"/srv/11540.toml\"\n"),
            std::string::npos);
  EXPECT_NE(text->find("\nUser=svc\n"), std::string::npos);
  EXPECT_NE(text->find("WantedBy=multi-user.target\n"), std::string::npos);
  spec.system = false;
  text = unit_file_text(spec);
  EXPECT_EQ(text->find("User="), std::string::npos);
  EXPECT_NE(text->find("WantedBy=default.target\n"), std::string::npos);
  spec.config = "/srv/a\nExecStartPre=/bin/sh";
  EXPECT_FALSE(unit_file_text(spec));
}

struct ServiceRun {
  int code = -1;
  std::string out;
};

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    const auto script = tmp_.write("bin/systemctl",
                                   "#!/bin/sh\necho \"$@\" >> " + (tmp_ / "systemctl.log").string() +
                                       "\n[ -e " + (tmp_ / "no-manager").string() +
                                       " ] && [ \"$2\" = show-environment ] && exit 1\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    config_ = tmp_.write("servers/11577.toml", "port = 11577\nhost = \"127.0.0.1\"\n");
  }
  ServiceRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    ChildProcess p(QL_RUNNER_BIN, args,
                   {{"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"},
                    {"XDG_CONFIG_HOME", (tmp_ / "xdg").string()},
                    {"HOME", tmp_.path().string()},
                    {"QUILLET_DATA", (tmp_ / "data").string()},
                    {"INVOCATION_ID", std::nullopt}},
                   tmp_ / "out.log");
    auto code = p.wait(std::chrono::seconds(60));
    return {code.value_or(-1), p.log()};
  }
  std::string systemctl_log() { return testing::read_file(tmp_ / "systemctl.log"); }

  testing::TempDir tmp_;
  fs::path config_;
};

TEST_F(ServiceCommands, InstallAndUninstallAUserUnit) {
  const fs::path unit = tmp_ / "xdg/systemd/user/quillet-runner-11577.service";
  const std::string canonical = fs::canonical(config_).string();
  if (::geteuid() == 0) {
    auto refused = run({"install", "--config", config_.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("error: this would install a service that runs as root"), std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(unit));
  }
  auto installed = run({"install", "--config", config_.string(), "--allow-root"});
  EXPECT_EQ(installed.code, 0) << installed.out;
  EXPECT_NE(installed.out.find("service quillet-runner-11577 installed (auto-start with the user's session) and "
                               "starting.\nLogs: " + (fs::path(canonical).parent_path() / "11577.toml.log").string()),
            std::string::npos)
      << installed.out;
  ASSERT_TRUE(fs::exists(unit));
  const std::string text = testing::read_file(unit);
  EXPECT_NE(text.find("service run --config \"" + canonical + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(systemctl_log(), "--user show-environment\n--user daemon-reload\n--user enable --now "
                             "quillet-runner-11577.service\n");

  auto again = run({"install", "--config", config_.string(), "--allow-root"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.out.find("error: create service quillet-runner-11577: a unit file already exists"),
            std::string::npos);

  auto removed = run({"uninstall", "--config", config_.string()});
  EXPECT_EQ(removed.code, 0) << removed.out;
  EXPECT_NE(removed.out.find("service quillet-runner-11577 removed"), std::string::npos);
  EXPECT_FALSE(fs::exists(unit));
  auto gone = run({"uninstall", "--name", "quillet-runner-11577", "--config", "/does/not/matter"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.out.find("error: open service quillet-runner-11577: no unit file at"), std::string::npos);
}

TEST_F(ServiceCommands, RefusalsAndTheirTexts) {
  struct Row {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{"install", "--config", "/no/such.toml", "--allow-root"}, "error: config file /no/such.toml: "},
      {{"install", "--config", config_.string(), "--name", "../../etc/evil", "--allow-root"},
       "error: invalid service name \"../../etc/evil\""},
      {{"uninstall"}, "error: pass --config or --name to identify the service"},
      {{"run", "--config", config_.string()}, "not running under the service manager"},
      {{"run", "--config", "/no/such.toml"}, "error: config file /no/such.toml: "},
      {{"stop", "--config", "/no/such.toml"}, "error: config file /no/such.toml: "},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.code, 1) << row.args[0];
    EXPECT_NE(r.out.find(row.text), std::string::npos) << row.text << "\n" << r.out;
  }
  // A link where the unit goes (a masked unit, or one planted to redirect
  // the write) is refused and not written through.
  const fs::path unit_dir = tmp_ / "xdg/systemd/user";
  fs::create_directories(unit_dir);
  fs::create_symlink(tmp_ / "elsewhere.service", unit_dir / "quillet-runner-11577.service");
  auto linked = run({"install", "--config", config_.string(), "--allow-root"});
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.out.find("error: create service quillet-runner-11577: a unit file already exists"),
            std::string::npos)
      << linked.out;
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere.service"));
  fs::remove(unit_dir / "quillet-runner-11577.service");

  (void)tmp_.write("no-manager", "");
  auto no_manager = run({"install", "--config", config_.string(), "--allow-root"});
  EXPECT_EQ(no_manager.code, 1);
  EXPECT_NE(no_manager.out.find("error: cannot open the service manager (systemctl --user exited with status 1)"),
            std::string::npos)
      << no_manager.out;
}

TEST_F(ServiceCommands, ServiceRunStopsThroughTheAdminSocket) {
  const std::uint16_t port = testing::free_tcp_port();
  auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
  spec.tokenizer = true;
  const auto model = testing::write_qwen35_fixture(spec, tmp_ / "m.gguf");
  const auto config = tmp_.write("servers/svc.toml", "port = " + std::to_string(port) +
                                                         "\nhost = \"127.0.0.1\"\nmax_ctx = 256\nmodel = \"" +
                                                         model.string() + "\"\n");
  const std::map<std::string, std::optional<std::string>> env = {{"QUILLET_DATA", (tmp_ / "data").string()},
                                                                  {"INVOCATION_ID", "0123456789abcdef"}};
  ChildProcess service(QL_RUNNER_BIN, {"service", "run", "--config", config.string()}, env, tmp_ / "service.out");
  bool ready = false;
  for (int i = 0; i < 3000 && !ready && service.running(); ++i) {
    ready = testing::http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz").status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << testing::read_file(tmp_ / "servers/svc.toml.log");
  ChildProcess stop(QL_RUNNER_BIN, {"service", "stop", "--config", config.string()}, env, tmp_ / "stop.out");
  EXPECT_EQ(stop.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(service.wait(std::chrono::seconds(60)), 0);
  const std::string log = testing::read_file(tmp_ / "servers/svc.toml.log");
  EXPECT_NE(log.find("drained; exiting"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillet::runner
