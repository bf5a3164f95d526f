// libFuzzer target: the command line and the QUILLET_* variables. The input
// is read as a small program that builds an argument list and an
// environment; the values of secret options and variables are a marker that
// no error text may show.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "runner/cli.hpp"
#include "runner/config.hpp"
#include "runner/startup.hpp"

namespace {

using namespace quillet::runner;
namespace env = quillet::common::env;

constexpr std::string_view kSecret = "QLSECRET";

void must_hide_secret(const std::string& text) {
  if (text.find(kSecret) == std::string::npos) return;
  std::fprintf(stderr, "secret shown in:\n%s\n", text.c_str());
  __builtin_trap();
}

constexpr const char* kOptions[] = {
    "--port",        "--host",       "--model",      "--model-dir",   "--temp",
    "--top-p",       "--top-k",      "--min-p",      "--repeat-penalty", "--seed",
    "--no-auth",     "--max-ctx",    "--ctx-size",   "--device",      "--gpu",
    "--variants",    "--force-params", "--metrics-auth", "--spec",     "--n-gpu-layers",
    "-ngl",          "-m",           "-p",           "--help",        "--config",
    "--name",        "--kv-offload", "--session-headers", "--aliases", "--dtype",
};
constexpr const char* kSecretOptions[] = {"--api-key", "--web-search-api-key", "--mcp-servers"};
constexpr const char* kWords[] = {"service", "install", "uninstall", "run", "help", "--", "-", "=", ""};
constexpr const char* kSecretEnv[] = {"QUILLET_API_KEY", "QUILLET_WEB_SEARCH_API_KEY", "QUILLET_MCP_SERVERS"};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool more() const { return n > 0; }
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // A short free word without the marker.
  std::string word() {
    std::string w;
    for (std::size_t len = byte() % 12; len > 0 && n > 0; --len) w.push_back(static_cast<char>(byte()));
    if (w.find(kSecret) != std::string::npos) w.clear();
    return w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  std::vector<std::string> args = {"quillet-runner"};
  std::vector<std::string> set_env;
  while (in.more() && args.size() < 40) {
    const std::uint8_t op = in.byte();
    const std::uint8_t pick = in.byte();
    switch (op % 8) {
      case 0: args.emplace_back(kOptions[pick % std::size(kOptions)]); break;
      case 1: args.push_back(std::string(kSecretOptions[pick % 3]) + "=" + std::string(kSecret)); break;
      case 2:
        args.emplace_back(kSecretOptions[pick % 3]);
        args.emplace_back(kSecret);
        break;
      case 3: args.push_back(in.word()); break;
      case 4: args.emplace_back(kWords[pick % std::size(kWords)]); break;
      case 5: args.push_back(std::string(kOptions[pick % std::size(kOptions)]) + "=" + in.word()); break;
      case 6: {
        const auto& names = env_override_names();
        std::string name(names[pick % names.size()]);
        bool secret = false;
        for (const char* s : kSecretEnv) secret = secret || name == s;
        env::set(name, secret ? std::string(kSecret) + in.word() : in.word());
        set_env.push_back(name);
        break;
      }
      default: args.push_back(std::string(kSecretOptions[pick % 3]) + "=" + in.word() + std::string(kSecret)); break;
    }
  }
  auto r = parse_cli_args(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    if (e->code != 0) must_hide_secret(e->text);
  } else {
    const Cli& cli = std::get<Cli>(r);
    ResolvedSettings out;
    if (auto env_ok = apply_env_overrides(out.config); !env_ok) must_hide_secret(env_ok.error().to_string());
    if (auto flags = apply_flags(cli, out); !flags) must_hide_secret(flags.error().to_string());
    if (auto other = apply_other_server_options(cli, out); !other) must_hide_secret(other.error().to_string());
  }
  for (const auto& name : set_env) env::unset(name);
  return 0;
}
