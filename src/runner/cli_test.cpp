#include "runner/cli.hpp"

#include <gtest/gtest.h>

namespace quillet::runner {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> out = {"quillet-runner"};
  for (auto* a : args) out.emplace_back(a);
  return out;
}

Cli parsed(std::initializer_list<const char*> args) {
  auto r = parse_cli_args(argv_of(args));
  if (auto* e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->text;
    return Cli{};
  }
  return std::get<Cli>(r);
}

CliExit exit_of(std::initializer_list<const char*> args) {
  auto r = parse_cli_args(argv_of(args));
  if (auto* e = std::get_if<CliExit>(&r)) return *e;
  ADD_FAILURE() << "parsed, but an exit was expected";
  return CliExit{};
}

TEST(Cli, NoArgumentsParseToAnEmptyRecord) {
  Cli c = parsed({});
  EXPECT_FALSE(c.command);
  EXPECT_FALSE(c.config);
  EXPECT_FALSE(c.port);
  EXPECT_TRUE(c.model_dir.empty());
  EXPECT_FALSE(c.capabilities);
  EXPECT_FALSE(c.no_auth);
  EXPECT_FALSE(c.n_gpu_layers);
}

TEST(Cli, AcceptedForms) {
  EXPECT_EQ(parsed({"--model-dir", "A", "--model-dir=B"}).model_dir,
            (std::vector<std::filesystem::path>{"A", "B"}));
  EXPECT_EQ(parsed({"--port", "0"}).port, 0);
  EXPECT_EQ(parsed({"--port=65535"}).port, 65535);
  EXPECT_EQ(parsed({"--host", "127.0.0.1"}).host->to_string(), "127.0.0.1");
  EXPECT_EQ(parsed({"--host", "::1"}).host->to_string(), "::1");
  EXPECT_EQ(parsed({"-m", "x.gguf"}).model, std::filesystem::path("x.gguf"));
  EXPECT_EQ(parsed({"-mx.gguf"}).model, std::filesystem::path("x.gguf"));
  for (const char* name : {"-c", "--max-ctx", "--ctx-size", "--max-model-len"})
    EXPECT_EQ(parsed({name, "8192"}).max_ctx, 8192u) << name;
  for (const char* name : {"--max-batch", "--parallel", "--np", "--max-num-seqs"})
    EXPECT_EQ(parsed({name, "4"}).max_batch, 4u) << name;
  EXPECT_EQ(parsed({"--top-k", "+5"}).top_k, 5u);
  EXPECT_EQ(parsed({"--seed", "18446744073709551615"}).seed, UINT64_MAX);
  EXPECT_EQ(parsed({"--ratelimit-per-day", "4294967295"}).ratelimit_per_day, 4294967295u);
  EXPECT_EQ(parsed({"--temp", "0.25"}).temp, 0.25f);
  EXPECT_EQ(parsed({"--api-key="}).api_key, "");
  EXPECT_EQ(parsed({"--n-gpu-layers=-1"}).n_gpu_layers, -1);
  EXPECT_EQ(parsed({"--ngl", "999"}).n_gpu_layers, 999);
  EXPECT_EQ(parsed({"-n", "256"}).n_predict, 256u);
  EXPECT_EQ(parsed({"-a", "b"}).model_alias, "b");
  EXPECT_EQ(parsed({"--fa", "on"}).flash_attn, "on");
  EXPECT_EQ(parsed({"--variants", "{\"a\": {}}"}).variants, "{\"a\": {}}");
  EXPECT_EQ(parsed({"--aliases", "a,b"}).aliases, "a,b");
  EXPECT_EQ(parsed({"--model", "m\xFF"}).model, std::filesystem::path("m\xFF"));  // paths take any bytes
  Cli sw = parsed({"--no-auth", "--trusted-proxy", "--mlock", "--jinja", "--capabilities"});
  EXPECT_TRUE(sw.no_auth && sw.trusted_proxy && sw.mlock && sw.jinja && sw.capabilities);
}

TEST(Cli, RefusedCommandLinesExitWithCode2OnStandardError) {
  struct Case {
    std::vector<const char*> args;
    const char* part;
  };
  const std::vector<Case> cases = {
      {{"--port", "70000"}, "invalid value '70000' for '--port <PORT>'"},
      {{"--port", "-1"}, "a value is required for '--port <PORT>'"},
      {{"--port=-1"}, "invalid value '-1' for '--port <PORT>'"},
      {{"--port", "x"}, "invalid digit found in string"},
      {{"--host", "localhost"}, "invalid value 'localhost' for '--host <IP>': invalid IP address syntax"},
      {{"--no-auth", "--no-auth"}, "the argument '--no-auth' cannot be used multiple times"},
      {{"--max-ctx", "1", "--ctx-size", "2"}, "the argument '--max-ctx <N>' cannot be used multiple times"},
      {{"--no-auth=yes"}, "unexpected value 'yes' for '--no-auth'"},
      {{"--top-k", "-1"}, "a value is required for '--top-k <K>'"},
      {{"--seed", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--ratelimit-per-day", "4294967296"}, "number too large"},
      {{"--pdf-page-long-edge=-1"}, "invalid digit found in string"},
      {{"--n-gpu-layers", "-1"}, "a value is required for '--n-gpu-layers <N>'"},
      {{"-ngl", "99"}, "invalid value 'gl' for '--n-predict <N>'"},
      {{"--temp", "warm"}, "invalid float literal"},
      {{"--device", "cu\xFF" "da"}, "invalid value 'cu\xEF\xBF\xBD" "da' for '--device <DEVICE>': invalid UTF-8 was detected"},
      {{"--mcp-servers", "[\"\xC3\"]"},
       "invalid value (hidden: it may hold credentials) for '--mcp-servers <JSON>': invalid UTF-8 was detected"},
      {{"--api-key", "sk-\xFF"}, "invalid value (hidden: it may hold credentials) for '--api-key <KEY>'"},
      {{"--model"}, "a value is required for '--model <PATH>'"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"stray"}, "unexpected argument 'stray' found"},
      {{"--capabilities", "--port", "70000"}, "invalid value '70000'"},
      {{"service", "uninstall", "--port", "1"}, "unexpected argument '--port' found"},
      {{"service", "install"}, "--config <PATH>"},
      {{"service", "run", "--name", "x", "--config", "c"}, "unexpected argument '--name' found"},
      {{"service", "start"}, "unrecognized subcommand 'start'"},
      {{"service", "--version"}, "unrecognized subcommand '--version'"},
      {{"service", "install", "--config", "a", "--config", "b"}, "cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"quillet-runner"};
    for (auto* a : c.args) args.emplace_back(a);
    auto r = parse_cli_args(args);
    auto* e = std::get_if<CliExit>(&r);
    ASSERT_NE(e, nullptr) << args.back();
    EXPECT_EQ(e->code, 2) << e->text;
    EXPECT_TRUE(e->to_stderr);
    EXPECT_EQ(e->text.rfind("error: ", 0), 0u) << e->text;
    EXPECT_NE(e->text.find(c.part), std::string::npos) << e->text;
    EXPECT_NE(e->text.find("Usage: quillet-runner"), std::string::npos) << e->text;
  }
}

// Sampling defaults no sampler can use are refused like any invalid value.
TEST(Cli, OutOfRangeSamplingValuesAreRefused) {
  const std::pair<std::vector<const char*>, const char*> refused[] = {
      {{"--temp", "nan"}, "invalid value 'nan' for '--temp <T>': must be a finite number, 0 or more"},
      {{"--temp", "inf"}, "invalid value 'inf' for '--temp <T>'"},
      {{"--temp=-0.5"}, "invalid value '-0.5' for '--temp <T>'"},
      {{"--top-p=-5"}, "invalid value '-5' for '--top-p <P>': must be a number from 0 to 1"},
      {{"--top-p", "1.5"}, "invalid value '1.5' for '--top-p <P>'"},
      {{"--min-p", "nan"}, "invalid value 'nan' for '--min-p <P>'"},
      {{"--repeat-penalty", "0"}, "invalid value '0' for '--repeat-penalty <X>': must be a finite number above 0"},
  };
  for (const auto& [args, part] : refused) {
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : args) argv.emplace_back(a);
    auto r = parse_cli_args(argv);
    auto* e = std::get_if<CliExit>(&r);
    ASSERT_NE(e, nullptr) << argv.back();
    EXPECT_EQ(e->code, 2);
    EXPECT_NE(e->text.find(part), std::string::npos) << e->text;
  }
  Cli edges = parsed({"--temp", "0", "--top-p", "1", "--min-p", "0", "--repeat-penalty", "1.1"});
  EXPECT_EQ(edges.temp, 0.0f);
  EXPECT_EQ(edges.top_p, 1.0f);
}

// The value of a secret option never appears in an error, wherever the
// parser stops on it.
TEST(Cli, SecretValuesNeverAppearInErrors) {
  const std::vector<std::vector<const char*>> lines = {
      {"service", "install", "--config", "c.toml", "--api-key=SECRET"},
      {"service", "install", "--config", "c.toml", "--web-search-api-key", "SECRET"},
      {"service", "--mcp-servers=SECRET"},
      {"--", "--api-key=SECRET"},
      {"--port", "1", "--", "--mcp-servers=SECRET"},
      {"--api-key=", "SECRET"},
      {"--api-key", "SECRET", "--api-key", "SECRET"},
      {"--api-key=SECRET", "--api-key=SECRET"},
      {"--web-search-api-key", "SECRET\xff"},
      {"help", "--api-key=SECRET"},
      {"help", "service", "--mcp-servers=SECRET"},
      {"service", "help", "--api-key=SECRET"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> argv = {"quillet-runner"};
    for (auto* a : line) argv.emplace_back(a);
    auto r = parse_cli_args(argv);
    auto* e = std::get_if<CliExit>(&r);
    ASSERT_NE(e, nullptr) << argv.back();
    EXPECT_EQ(e->text.find("SECRET"), std::string::npos) << e->text;
  }
  EXPECT_NE(exit_of({"--", "--api-key=SECRET"}).text.find("unexpected argument '--api-key' found"), std::string::npos);
}

TEST(Cli, ServiceSubcommand) {
  Cli before = parsed({"--port", "9", "service", "uninstall", "--name", "svc"});
  EXPECT_EQ(before.port, 9);
  ASSERT_TRUE(before.command);
  EXPECT_EQ(before.command->service.kind, ServiceActionKind::Uninstall);
  EXPECT_EQ(before.command->service.name, "svc");

  Cli bare_uninstall = parsed({"service", "uninstall"});
  EXPECT_FALSE(bare_uninstall.command->service.config);

  Cli run = parsed({"service", "run", "--config", "servers/1.toml"});
  EXPECT_EQ(run.command->service.kind, ServiceActionKind::Run);
  EXPECT_EQ(run.command->service.config, std::filesystem::path("servers/1.toml"));

  Cli install = parsed({"service", "install", "--config=c.toml", "--name", "n"});
  EXPECT_EQ(install.command->service.kind, ServiceActionKind::Install);

  CliExit bare = exit_of({"service"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_NE(bare.text.find("install"), std::string::npos);
  EXPECT_EQ(bare.text.find("  run "), std::string::npos) << "run is hidden";
}

TEST(Cli, HelpAndVersion) {
  CliExit version = exit_of({"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_FALSE(version.to_stderr);
  EXPECT_EQ(version.text.rfind("quillet-runner 0.", 0), 0u);

  CliExit long_help = exit_of({"--help"});
  CliExit short_help = exit_of({"-h"});
  for (const auto* h : {&long_help, &short_help}) {
    EXPECT_EQ(h->code, 0);
    EXPECT_FALSE(h->to_stderr);
    // Shown aliases are listed; hidden ones only appear in the help prose.
    EXPECT_NE(h->text.find("[aliases: --ctx-size]"), std::string::npos);
    EXPECT_NE(h->text.find("[aliases: --parallel]"), std::string::npos);
    for (const char* hidden : {"--mlock", "--lora", "--n-gpu-layers", "--n-predict", "--tensor-parallel-size",
                               "--cache-type-k", "--draft-model", "--alias ", "--jinja", "--no-webui", "--dtype"}) {
      EXPECT_EQ(h->text.find(std::string("      ") + hidden), std::string::npos) << hidden;
      EXPECT_EQ(h->text.find(std::string(", ") + hidden), std::string::npos) << hidden;
    }
    EXPECT_NE(h->text.find("--concurrency-limit <N>"), std::string::npos);
  }
  EXPECT_NE(long_help.text.find("Asking is the only honest way."), std::string::npos);
  EXPECT_EQ(short_help.text.find("Asking is the only honest way."), std::string::npos);
  // The runner's own options are listed in record order.
  EXPECT_LT(long_help.text.find("--log-file"), long_help.text.find("--temp"));
  EXPECT_LT(long_help.text.find("--config"), long_help.text.find("--host"));

  EXPECT_EQ(exit_of({"help"}).code, 0);
  CliExit install_help = exit_of({"help", "service", "install"});
  EXPECT_EQ(install_help.code, 0);
  EXPECT_NE(install_help.text.find("--name <NAME>"), std::string::npos);
  EXPECT_EQ(exit_of({"service", "run", "--help"}).code, 0);
}

}  // namespace
}  // namespace quillet::runner
