#include "admin/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/log_capture.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::admin {
namespace {
namespace fs = std::filesystem;
using common::log::Level;
using testing::ScopedEnv;
using testing::TempDir;

void write_size(const fs::path& p, std::uintmax_t size, char fill) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, fill);
  while (size > 0) {
    auto n = std::min<std::uintmax_t>(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

TEST(Logging, RotatedNames) {
  EXPECT_EQ(rotated_log_name("logs/manager.log"), fs::path("logs/manager.prev.log"));
  EXPECT_EQ(rotated_log_name("logs/runner-11540.log"), fs::path("logs/runner-11540.prev.log"));
  EXPECT_EQ(rotated_log_name("logs/plain"), fs::path("logs/plain.prev.log"));
}

TEST(Logging, RotatesAtExactlyEightMebibytesAndKeepsOneGeneration) {
  TempDir t;
  auto log = t.path() / "manager.log";
  auto prev = t.path() / "manager.prev.log";

  write_size(log, kLogRotateBytes - 1, 'a');
  rotate_log_if_large(log);
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes - 1);
  EXPECT_FALSE(fs::exists(prev));

  write_size(log, kLogRotateBytes, 'b');
  write_size(prev, 10, 'o');  // an older generation is replaced
  rotate_log_if_large(log);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(fs::exists(prev));
  EXPECT_EQ(fs::file_size(prev), kLogRotateBytes);
  EXPECT_EQ(testing::read_file(prev).front(), 'b');
}

TEST(Logging, FilterFromEnvironmentFallsBackToDefaults) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string_view> value;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, Level::Debug, "quillet_engine::gpu", true},
      {std::nullopt, Level::Trace, "quillet_engine::gpu", false},
      {std::nullopt, Level::Debug, "other_lib", false},
      {std::nullopt, Level::Info, "other_lib", true},
      {std::nullopt, Level::Info, "http2", false},
      {std::nullopt, Level::Warn, "mcp", true},
      {"debug", Level::Debug, "http2", true},
      {"debug", Level::Debug, "other_lib", true},
      {"warn,quillet_engine=trace", Level::Trace, "quillet_engine::kv", true},
      {"warn,quillet_engine=trace", Level::Info, "quillet_runner", false},
      {"not a level!!", Level::Debug, "quillet_runner", true},  // invalid: defaults
      {"quillet=bogus", Level::Info, "other_lib", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")) + " " + std::string(c.target));
    env.set("SPDLOG_LEVEL", c.value);
    EXPECT_EQ(log_filter_from_environment().enabled(c.level, c.target), c.enabled);
  }
}

TEST(Logging, ColourOnlyOnTerminalWithoutNoColor) {
  ScopedEnv env;
  env.unset("NO_COLOR");
  EXPECT_TRUE(console_colour(true));
  EXPECT_FALSE(console_colour(false));
  env.set("NO_COLOR", "");
  EXPECT_FALSE(console_colour(true));
}

TEST(Logging, InitCreatesFolderWritesLinesAndWarnsOnSecondCall) {
  TempDir t;
  ScopedEnv env("SPDLOG_LEVEL", std::nullopt);
  auto log = t.path() / "nested/logs/runner.log";
  ::testing::internal::CaptureStderr();
  init_logging(log);
  auto first = ::testing::internal::GetCapturedStderr();
  if (!first.empty()) GTEST_SKIP() << "logging was set up earlier in this process";
  common::log::info("quillet_runner::test", "hello file", {{"port", 11540}, {"note", "two words"}});
  ::testing::internal::CaptureStderr();
  init_logging(t.path() / "other.log");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: logging was already initialised - this call did nothing\n");
  EXPECT_FALSE(fs::exists(t.path() / "other.log"));
  auto text = testing::read_file(log);
  EXPECT_NE(text.find("INFO  quillet_runner::test: hello file port=11540 note=\"two words\"\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

TEST(Logging, UnopenableFileWarnsAndKeepsConsole) {
  // Run in a freshly started child: a forked one would inherit this
  // process's one-time set-up if an earlier test used it up.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t;
  t.write("blocker", "a file where a folder should be");
  auto log = t.path() / "blocker/runner.log";
  EXPECT_EXIT(
      {
        init_logging(log);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "warning: cannot open .*blocker/runner.log \\(Not a directory\\) - logging to the terminal only");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace quillet::admin
