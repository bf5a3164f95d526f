#include "runner/startup.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

using nlohmann::json;

// Runs each test in a fresh folder with no QUILLET_* setting inherited.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    env_.set("QUILLET_DATA", data_.path().string());
    for (auto name : env_override_names()) env_.unset(name);
  }
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }

  std::expected<ResolvedSettings, ConfigError> resolve(std::initializer_list<const char*> args) {
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : args) argv.emplace_back(a);
    auto r = parse_cli_args(argv);
    if (auto* e = std::get_if<CliExit>(&r)) {
      ADD_FAILURE() << e->text;
      return std::unexpected(ConfigError::other("parse"));
    }
    return resolve_settings(std::get<Cli>(r));
  }
  ResolvedSettings resolved(std::initializer_list<const char*> args) {
    auto r = resolve(args);
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return ResolvedSettings{};
    }
    return std::move(*r);
  }
  std::string error_of(std::initializer_list<const char*> args) {
    auto r = resolve(args);
    if (r) return "(resolved)";
    return r.error().to_string();
  }

  std::filesystem::path saved_cwd_;
  testing::TempDir work_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
};

TEST_F(StartupTest, DefaultsWhenNothingIsGiven) {
  ResolvedSettings r = resolved({});
  EXPECT_TRUE(r.config == Config::default_config());
  EXPECT_FALSE(r.config_label);
  EXPECT_FALSE(r.settings_path);
  EXPECT_FALSE(r.host_origin || r.model_origin || r.device_origin || r.model_dirs_origin);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_FALSE(r.api_key);
}

// One setting through every layer: the file, the environment (which only
// counts without --config) and the flag.
TEST_F(StartupTest, PrecedenceOfFileEnvironmentAndFlags) {
  struct Row {
    std::string toml;
    const char* var;
    const char* env_value;
    std::vector<const char*> flag;
    std::function<std::string(const Config&)> get;
    std::string from_file, from_env, from_flag;
  };
  auto opt = [](const auto& o) -> std::string {
    if (!o) return "none";
    std::ostringstream s;
    s << *o;
    return s.str();
  };
  const std::vector<Row> rows = {
      {"port = 1", "QUILLET_PORT", "2", {"--port", "3"}, [](const Config& c) { return std::to_string(c.port); }, "1", "2", "3"},
      {"host = \"10.0.0.1\"", "QUILLET_HOST", "10.0.0.2", {"--host", "::1"},
       [](const Config& c) { return c.host.to_string(); }, "10.0.0.1", "10.0.0.2", "::1"},
      {"max_ctx = 100", "QUILLET_MAX_CTX", "200", {"-c", "300"}, [](const Config& c) { return std::to_string(c.max_ctx); },
       "100", "200", "300"},
      {"model = \"f.gguf\"", "QUILLET_MODEL", "e.gguf", {"-m", "a.gguf"},
       [](const Config& c) { return c.model->string(); }, "f.gguf", "e.gguf", "a.gguf"},
      {"model_dirs = [\"/f\"]", "QUILLET_MODEL_DIRS", "/e1,/e2", {"--model-dir", "/a"},
       [](const Config& c) {
         std::string s;
         for (auto& d : c.model_dirs) s += d.string() + ";";
         return s;
       },
       "/f;", "/e1;/e2;", "/a;"},
      {"max_tokens = 10", "QUILLET_MAX_OUTPUT_TOKENS", "20", {"--max-output-tokens", "30"},
       [&](const Config& c) { return opt(c.max_tokens); }, "10", "20", "30"},
      {"seed = 18446744073709551615", "QUILLET_SEED", "5", {"--seed", "6"}, [&](const Config& c) { return opt(c.seed); },
       "18446744073709551615", "5", "6"},
      {"temp = 0.5", "QUILLET_TEMP", "0.25", {"--temp", "0.125"}, [&](const Config& c) { return opt(c.temp); }, "0.5",
       "0.25", "0.125"},
      {"kv_cache_dtype = \"f16\"", "QUILLET_KV_CACHE_DTYPE", "fp8_e4m3", {"--kv-cache-dtype", "bf16"},
       [](const Config& c) { return c.kv_cache_dtype; }, "f16", "fp8_e4m3", "bf16"},
      {"metrics_auth = true", "QUILLET_METRICS_AUTH", "off", {"--metrics-auth", "on"},
       [&](const Config& c) { return opt(c.metrics_auth); }, "1", "0", "1"},
      {"session_headers = [\"x-f\"]", "QUILLET_SESSION_HEADERS", "X-E", {"--session-headers", "X-A, x-b"},
       [](const Config& c) {
         std::string s;
         for (auto& h : c.session_headers) s += h + ";";
         return s;
       },
       "x-f;", "x-e;", "x-a;x-b;"},
      {"mcp_servers = [{ n = 1 }]", "QUILLET_MCP_SERVERS", "[{\"n\":2}]", {"--mcp-servers", "[{\"n\":3}]"},
       [](const Config& c) { return json(c.mcp_servers).dump(); }, R"([{"n":1}])", R"([{"n":2}])", R"([{"n":3}])"},
      {"force_params = { t = 1 }", "QUILLET_FORCE_PARAMS", "{\"t\":2}", {"--force-params", "{\"t\":3,\"t\":4}"},
       [](const Config& c) { return c.force_params.at("t").dump(); }, "1", "2", "4"},
      {"api_key = \"file\"", "QUILLET_API_KEY", "env", {"--api-key", "flag"}, [&](const Config& c) { return opt(c.api_key); },
       "file", "env", "flag"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.toml);
    work_.write("given.toml", row.toml + "\n");
    work_.write("quillet.toml", row.toml + "\n");
    testing::ScopedEnv env(row.var, row.env_value);
    // With --config the environment is not read.
    EXPECT_EQ(row.get(resolved({"--config", "given.toml"}).config), row.from_file);
    // Without it, quillet.toml and then the environment.
    EXPECT_EQ(row.get(resolved({}).config), row.from_env);
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : row.flag) argv.emplace_back(a);
    auto cli = std::get<Cli>(parse_cli_args(argv));
    auto with_flag = resolve_settings(cli);
    ASSERT_TRUE(with_flag) << with_flag.error().to_string();
    EXPECT_EQ(row.get(with_flag->config), row.from_flag);
    argv.insert(argv.begin() + 1, {"--config", "given.toml"});
    auto file_and_flag = resolve_settings(std::get<Cli>(parse_cli_args(argv)));
    ASSERT_TRUE(file_and_flag);
    EXPECT_EQ(row.get(file_and_flag->config), row.from_flag);
  }
}

TEST_F(StartupTest, ConfigSourceAndOrigins) {
  work_.write("quillet.toml", "port = 7\n");
  {
    testing::ScopedEnv env("QUILLET_PORT", "abc");
    // --config naming a missing file fails although quillet.toml exists.
    EXPECT_EQ(error_of({"--config", "missing.toml"}).rfind("could not read config file missing.toml: ", 0), 0u);
    // With --config an invalid variable is not even looked at.
    work_.write("given.toml", "port = 8\n");
    ResolvedSettings r = resolved({"--config", "given.toml"});
    EXPECT_EQ(r.config.port, 8);
    EXPECT_EQ(r.config_label, "given.toml");
    EXPECT_EQ(r.settings_path, work_.path() / "given.toml");
    EXPECT_FALSE(r.host_origin);
    // Without it the variable is read and refused.
    EXPECT_EQ(error_of({}), "environment override QUILLET_PORT is invalid: \"abc\"");
  }
  ResolvedSettings local = resolved({});
  EXPECT_EQ(local.config.port, 7);
  EXPECT_EQ(local.config_label, "quillet.toml");
  EXPECT_FALSE(local.host_origin);

  testing::ScopedEnv env("QUILLET_PORT", "9");
  env.set("QUILLET_MODEL", "m").set("QUILLET_DEVICE", "cpu").set("QUILLET_MODEL_DIRS", "/d");
  ResolvedSettings from_env = resolved({});
  EXPECT_EQ(from_env.host_origin, SettingOrigin::Env);
  EXPECT_EQ(from_env.model_origin, SettingOrigin::Env);
  EXPECT_EQ(from_env.device_origin, SettingOrigin::Env);
  EXPECT_EQ(from_env.model_dirs_origin, SettingOrigin::Env);
  ResolvedSettings from_args = resolved({"--port", "10", "-m", "x", "--device", "cuda", "--model-dir", "/e"});
  EXPECT_EQ(from_args.config.port, 10);
  EXPECT_EQ(from_args.host_origin, SettingOrigin::Arg);
  EXPECT_EQ(from_args.model_origin, SettingOrigin::Arg);
  EXPECT_EQ(from_args.device_origin, SettingOrigin::Arg);
  EXPECT_EQ(from_args.model_dirs_origin, SettingOrigin::Arg);
  ResolvedSettings with_config = resolved({"--config", "quillet.toml"});
  EXPECT_FALSE(with_config.host_origin || with_config.model_origin);
  EXPECT_EQ(resolved({"--config", "quillet.toml", "--host", "::1"}).host_origin, SettingOrigin::Arg);
}

TEST_F(StartupTest, AFolderNamedQuilletTomlFailsTheStart) {
  std::filesystem::create_directory(work_ / "quillet.toml");
  EXPECT_EQ(error_of({}).rfind("could not read config file quillet.toml: ", 0), 0u);
}

TEST_F(StartupTest, SwitchesOnlyTurnSettingsOn) {
  work_.write("quillet.toml", "no_events = true\nno_auth = true\n");
  ResolvedSettings r = resolved({});
  EXPECT_TRUE(r.config.no_events);
  EXPECT_TRUE(r.config.no_auth);
  EXPECT_FALSE(r.config.no_metrics);
  ResolvedSettings on = resolved({"--no-metrics", "--vad-gate", "--no-spec", "--trusted-proxy"});
  EXPECT_TRUE(on.config.no_metrics && on.config.vad_gate && on.config.no_spec && on.config.trusted_proxy);
}

TEST_F(StartupTest, FlagValuesSplitAndParse) {
  ResolvedSettings r = resolved({"--aliases", " a, B , ,c ", "--session-headers", "X-Trace-Id, ,X-User",
                                 "--strip-params", "temperature,top_p", "--variants", "{}"});
  EXPECT_EQ(r.config.aliases, (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(r.config.session_headers, (std::vector<std::string>{"x-trace-id", "x-user"}));
  EXPECT_EQ(r.config.strip_params, (std::vector<std::string>{"temperature", "top_p"}));
  EXPECT_TRUE(r.config.variants.empty());
  EXPECT_TRUE(resolved({"--session-headers", ","}).config.session_headers.empty());
  EXPECT_TRUE(resolved({"--session-headers="}).config.session_headers.empty());
  work_.write("quillet.toml", "mcp_servers = [{ a = 1 }]\n");
  EXPECT_TRUE(resolved({"--mcp-servers", "[]"}).config.mcp_servers.empty());
  EXPECT_EQ(resolved({"--metrics-auth", "0"}).config.metrics_auth, std::optional<bool>(false));
  EXPECT_EQ(resolved({"--metrics-auth", "true"}).config.metrics_auth, std::optional<bool>(true));
}

TEST_F(StartupTest, FlagErrorsInTheirOrder) {
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  const std::string hidden = "(value hidden: it may hold credentials)";
  const std::vector<Case> cases = {
      {{"--metrics-auth", "ON"}, "flag --metrics-auth has an invalid value: \"ON\""},
      {{"--metrics-auth", "yes"}, "flag --metrics-auth has an invalid value: \"yes\""},
      {{"--metrics-auth", " on"}, "flag --metrics-auth has an invalid value: \" on\""},
      {{"--metrics-auth="}, "flag --metrics-auth has an invalid value: \"\""},
      {{"--variants", "[]"}, "flag --variants has an invalid value: \"[]\""},
      {{"--variants", "null"}, "flag --variants has an invalid value: \"null\""},
      {{"--variants", "{} x"}, "flag --variants has an invalid value: \"{} x\""},
      {{"--force-params", "{\"a\\\"\":1"}, "flag --force-params has an invalid value: \"{\\\"a\\\\\\\"\\\":1\""},
      {{"--mcp-servers", "{}"}, "flag --mcp-servers has an invalid value: " + hidden},
      {{"--mcp-servers", "abc", "--metrics-auth", "bad"}, "flag --mcp-servers has an invalid value: " + hidden},
      {{"--metrics-auth", "bad", "--variants", "[]"}, "flag --metrics-auth has an invalid value: \"bad\""},
      {{"--mlock", "--mcp-servers", "abc"}, "flag --mcp-servers has an invalid value: " + hidden},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : c.args) argv.emplace_back(a);
    auto r = resolve_settings(std::get<Cli>(parse_cli_args(argv)));
    ASSERT_FALSE(r) << argv[1];
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(StartupTest, OptionsOfOtherServers) {
  const std::string R1 =
      "--cache-type-k/v: quillet's quantized KV cache is fp8-e4m3, not the llama.cpp integer types \u2014 use "
      "--kv-cache-dtype fp8_e4m3 (or f16 for exact)";
  const std::string R2 = "--cache-type-k/v: expected f16 here; quillet's lossy KV mode is  --kv-cache-dtype fp8_e4m3";
  const std::string R3 =
      "--n-gpu-layers: partial CPU/GPU layer offload is not yet supported \u2014 quillet serves fully on-GPU (MoE "
      "expert offload is on the roadmap)";
  const std::string R4 =
      "--flash-attn off: quillet's fused attention kernels are the only attention path \u2014 there is no scalar "
      "fallback to switch to";
  const std::string R5 =
      "--mlock/--no-mmap: quillet memory-maps the GGUF for load and keeps serving state on the GPU \u2014 host-side "
      "pinning knobs are not supported";
  const std::string R6 = "--lora: LoRA adapters are not yet supported \u2014 merge the adapter into the  GGUF for now";
  const std::string R7 = "-t/--threads: quillet's serving path is GPU-resident; there is no CPU  thread pool to size";
  const std::string R8 =
      "--speculative-config/--draft-model: speculative decode is auto-on when the  GGUF carries MTP tensors, or pass "
      "a drafter GGUF with --mtp; disable with  --no-spec";
  const std::string R9 =
      "--quantization: the GGUF file already decides weight precision \u2014 pick the quant file you want to serve";
  const std::string R10 =
      "--tensor-parallel-size: quillet serves one GPU per process today (multi-GPU              tensor parallelism "
      "is not yet supported) \u2014 drop the flag";
  const std::string R11 =
      "--gpu-memory-utilization: quillet sizes pools from measured will-it-fit              estimation instead of a "
      "fraction \u2014 drop the flag (use --max-ctx/--max-batch              to bound the footprint)";
  const std::string R12 =
      "--dtype: the GGUF file decides weight precision (labeled quants, honest              naming) \u2014 pick a "
      "different quant file instead; --kv-cache-dtype controls              the KV cache";
  struct Refused {
    std::vector<const char*> args;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {{"--cache-type-k", "q8_0", "--cache-type-v", "f16"}, R1},
      {{"--cache-type-k", "q8_0", "--mlock"}, R1},
      {{"--cache-type-v", "iq4_nl"}, R1},
      {{"--cache-type-k", "f16", "--cache-type-v", "q8_0"}, R2},
      {{"--cache-type-v", "F16"}, R2},
      {{"--ctk", "bf16"}, R2},
      {{"--n-gpu-layers", "98"}, R3},
      {{"--ngl", "0"}, R3},
      {{"--flash-attn", "off"}, R4},
      {{"--fa", "0"}, R4},
      {{"--mlock", "--lora", "x"}, R5},
      {{"--no-mmap"}, R5},
      {{"--lora", "x", "--threads", "4"}, R6},
      {{"-t", "4"}, R7},
      {{"--draft-model", "d.gguf"}, R8},
      {{"--speculative-config", "{}"}, R8},
      {{"--quantization", "awq"}, R9},
      {{"--tensor-parallel-size", "2"}, R10},
      {{"--gpu-memory-utilization", "0.9"}, R11},
      {{"--dtype", "bf16"}, R12},
      {{"--jinja", "--dtype", "auto"}, R12},
  };
  for (const auto& c : refused) {
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : c.args) argv.emplace_back(a);
    auto r = resolve_settings(std::get<Cli>(parse_cli_args(argv)));
    ASSERT_FALSE(r) << argv[1];
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), c.text) << argv[1];
  }

  auto note = [](std::string label, std::string reason) { return label + ": accepted for compatibility \u2014 " + reason; };
  ResolvedSettings all = resolved({"--n-predict", "256", "--max-output-tokens", "512", "--no-webui", "-a", "b",
                                   "--served-model-name", "a", "--cache-type-k", "f16", "--cache-type-v", "f16",
                                   "--kv-cache-dtype", "fp8_e4m3", "--ngl", "999", "--flash-attn", "OFF", "-b", "512",
                                   "--ub", "256", "--jinja", "--enable-prefix-caching", "--trust-remote-code",
                                   "--enable-auto-tool-choice", "--tool-call-parser", "hermes", "--reasoning-parser",
                                   "deepseek_r1"});
  EXPECT_EQ(all.config.max_tokens, 256u);
  EXPECT_EQ(all.config.served_model_name, "b");
  EXPECT_EQ(all.config.kv_cache_dtype, "f16");
  const std::vector<std::string> notes = {
      note("--no-webui", "the runner is always headless \u2014 the Roravi lives in the manager (`quillet`)"),
      note("-ngl/--n-gpu-layers", "quillet always runs the whole model on the GPU"),
      note("--flash-attn", "quillet's fused attention kernels are always on"),
      note("-b/-ub batch sizing", "quillet tunes prefill chunking automatically (see --max-batch for concurrency width)"),
      note("--jinja", "chat templates are always rendered from the GGUF's template"),
      note("--enable-prefix-caching", "the radix prefix cache is always on when batching"),
      note("--trust-remote-code", "GGUF models carry no code \u2014 nothing to trust"),
      note("--enable-auto-tool-choice", "tool choice is auto by default on every endpoint"),
      note("--tool-call-parser/--reasoning-parser",
           "quillet selects the parser from the model architecture (harmony/qwen-xml/gemma-channel); requested hermes"),
  };
  EXPECT_EQ(all.notes, notes);
  EXPECT_EQ(resolved({"--n-gpu-layers=-1"}).notes.size(), 1u);
  EXPECT_EQ(resolved({"--cache-type-v", "f16"}).config.kv_cache_dtype, "f16");
  EXPECT_EQ(resolved({"--reasoning-parser", "r1"}).notes.back(),
            note("--tool-call-parser/--reasoning-parser",
                 "quillet selects the parser from the model architecture (harmony/qwen-xml/gemma-channel); requested r1"));
}

TEST_F(StartupTest, MaxTokensIsHandedOnThroughTheEnvironment) {
  testing::ScopedEnv env("QUILLET_MAX_OUTPUT_TOKENS", "77");
  Config c = Config::default_config();
  export_max_tokens(c);
  EXPECT_EQ(common::env::get("QUILLET_MAX_OUTPUT_TOKENS"), "77");  // absent: left as it was
  c.max_tokens = 0;
  export_max_tokens(c);
  EXPECT_EQ(common::env::get("QUILLET_MAX_OUTPUT_TOKENS"), "0");
  ResolvedSettings r = resolved({"--max-output-tokens", "512"});
  export_max_tokens(r.config);
  EXPECT_EQ(common::env::get("QUILLET_MAX_OUTPUT_TOKENS"), "512");
}

TEST_F(StartupTest, ScrubRemovesUndocumentedNamesSorted) {
  (void)scrub_unknown_env();  // whatever this process inherited
  testing::ScopedEnv env;
  for (const char* name : {"QUILLET_ZETA", "QUILLET_ALPHA", "QUILLET_MID", "QUILLET_PORTS", "QUILLET_port", "QUILLET_",
                           "QUILLET_TICK_STALL_WARN_MS"})
    env.set(name, "1");
  for (const char* name : {"QUILLET_PORT", "QUILLET_DATA", "QUILLET_UNVALIDATED_ARCH", "quillet_port", "Quillet_PORT",
                           "QUILLET", "QL_FAST"})
    env.set(name, "1");
  std::vector<std::string> removed = scrub_unknown_env();
  EXPECT_EQ(removed, (std::vector<std::string>{"QUILLET_", "QUILLET_ALPHA", "QUILLET_MID", "QUILLET_PORTS",
                                               "QUILLET_TICK_STALL_WARN_MS", "QUILLET_ZETA", "QUILLET_port"}));
  for (const auto& name : removed) EXPECT_FALSE(common::env::contains(name)) << name;
  for (const char* kept : {"QUILLET_PORT", "QUILLET_DATA", "QUILLET_UNVALIDATED_ARCH", "quillet_port", "Quillet_PORT",
                           "QUILLET", "QL_FAST"})
    EXPECT_TRUE(common::env::contains(kept)) << kept;
  EXPECT_TRUE(scrub_unknown_env().empty());
}

TEST(Capabilities, OneLineOfJson) {
  std::string line = capabilities_json();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto j = json::parse(line);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["kernels_builtin"], true);
  EXPECT_TRUE(j["version"].is_string());
  EXPECT_EQ(line.rfind("{\"kernels_builtin\":true,\"version\":\"", 0), 0u);
}

// The program itself: streams and exit codes.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

ProgramRun run_program(const testing::TempDir& dir, const std::string& env_and_args) {
  std::string cmd = "cd '" + dir.path().string() + "' && env -i PATH=/usr/bin:/bin QUILLET_DATA='" +
                    (dir / "data").string() + "' " + env_and_args + " > out.txt 2> err.txt";
  int status = std::system(cmd.c_str());
  ProgramRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(dir / "out.txt");
  r.err = testing::read_file(dir / "err.txt");
  return r;
}

const std::string kBin = std::string("'") + QL_RUNNER_BIN + "'";

TEST(RunnerProgram, CapabilitiesIgnoresSettingsAndEnvironment) {
  testing::TempDir dir;
  dir.write("quillet.toml", "port = \"broken\"\n");
  ProgramRun r = run_program(dir, "QUILLET_UNKNOWN=1 " + kBin + " --capabilities");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
  EXPECT_EQ(json::parse(r.out)["kernels_builtin"], true);
}

TEST(RunnerProgram, SettingsErrorIsOneLineAndExitCode2) {
  testing::TempDir dir;
  ProgramRun refused = run_program(dir, "QUILLET_LOG_FILE=runner.log " + kBin + " --mlock");
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "config error: --mlock/--no-mmap: quillet memory-maps the GGUF for load and keeps serving state on the GPU "
            "\u2014 host-side pinning knobs are not supported\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "runner.log"));

  dir.write("quillet.toml", "\nport = \"8080\"\n");
  ProgramRun placed = run_program(dir, kBin);
  EXPECT_EQ(placed.code, 2);
  EXPECT_EQ(placed.err,
            "config error: config file quillet.toml is invalid: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = \"8080\"\n"
            "  |        ^^^^^^\n"
            "invalid type: string \"8080\", expected u16\n"
            "\n");

  ProgramRun bad_cli = run_program(dir, kBin + " --port 70000");
  EXPECT_EQ(bad_cli.code, 2);
  EXPECT_EQ(bad_cli.out, "");
  EXPECT_NE(bad_cli.err.find("error: invalid value '70000' for '--port <PORT>'"), std::string::npos);
}

TEST(RunnerProgram, HelpVersionAndAStartWithoutModel) {
  testing::TempDir dir;
  ProgramRun help = run_program(dir, kBin + " --help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--max-ctx <N>"), std::string::npos);
  ProgramRun version = run_program(dir, kBin + " -V");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("quillet-runner ", 0), 0u);

  // A port that is taken: the start logs its notes, then ends at the bind.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ProgramRun start = run_program(dir, "QUILLET_TICK_STALL_WARN_MS=5 QUILLET_ZZ=1 " + kBin + " --port " + port +
                                          " --host 127.0.0.1 --n-gpu-layers=99");
  ::close(taken);
  EXPECT_EQ(start.code, 1) << start.err;
  EXPECT_NE(start.out.find("server error"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("ignored 2 QUILLET_* variable(s) from the environment: QUILLET_TICK_STALL_WARN_MS, "
                           "QUILLET_ZZ. This build serves the settings it was tested with; the supported surface is "
                           "the config file and the CLI."),
            std::string::npos)
      << start.out;
  EXPECT_NE(start.out.find("-ngl/--n-gpu-layers: accepted for compatibility"), std::string::npos) << start.out;

  ProgramRun service = run_program(dir, "QUILLET_ZZ=1 " + kBin + " service uninstall --name x");
  EXPECT_EQ(service.code, 1);
  EXPECT_EQ(service.out.find("ignored"), std::string::npos) << "removed names are not reported for service";
}

}  // namespace
}  // namespace quillet::runner
