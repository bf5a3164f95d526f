#pragma once
// The runner's command line: the option table, its parser and the `Cli`
// record that settings resolution reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/config.hpp"

namespace quillet::runner {

enum class ServiceActionKind : std::uint8_t { Install, Uninstall, Run, Stop };

struct ServiceAction {
  ServiceActionKind kind = ServiceActionKind::Install;
  std::optional<std::filesystem::path> config;  // required for install and run
  std::optional<std::string> name;              // install and uninstall
  bool system = false;                          // install and uninstall: a system unit
  bool allow_root = false;                      // install: the service may run as root
};

// The `service` subcommand.
struct RunnerCommand {
  ServiceAction service;
};

using PathOpt = std::optional<std::filesystem::path>;
using TextOpt = std::optional<std::string>;

struct Cli {
  std::optional<RunnerCommand> command;
  PathOpt config;
  std::optional<IpAddr> host;
  std::optional<std::uint16_t> port;
  PathOpt model;
  std::vector<std::filesystem::path> model_dir;
  TextOpt device;
  TextOpt gpu;
  PathOpt kernel_pack;
  bool capabilities = false;
  std::optional<std::uint64_t> max_ctx;
  std::optional<std::uint64_t> max_batch;
  PathOpt mmproj;
  PathOpt mtp;
  PathOpt fp8_native;
  std::optional<std::uint64_t> vram_budget;
  std::optional<std::uint64_t> max_output_tokens;
  TextOpt api_key;
  TextOpt web_search_provider;
  TextOpt web_search_api_key;
  bool no_auth = false;
  std::optional<std::uint64_t> max_output_ceiling;
  std::optional<std::uint32_t> ratelimit_per_minute;
  std::optional<std::uint32_t> ratelimit_per_day;
  bool trusted_proxy = false;
  std::optional<std::uint64_t> pdf_max_pages;
  std::optional<std::uint32_t> pdf_page_long_edge;
  TextOpt mcp_servers;
  PathOpt log_file;
  std::optional<float> temp;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  std::optional<std::uint64_t> repeat_last_n;
  std::optional<std::uint64_t> seed;
  TextOpt kv_cache_dtype;
  TextOpt served_model_name;
  bool no_spec = false;
  TextOpt spec;
  bool no_events = false;
  bool no_metrics = false;
  TextOpt metrics_auth;
  bool vad_gate = false;
  TextOpt session_headers;
  TextOpt aliases;
  TextOpt variants;
  TextOpt strip_params;
  TextOpt force_params;
  std::optional<std::uint64_t> concurrency_limit;
  // Options of other model servers (hidden from help).
  TextOpt tensor_parallel_size;
  TextOpt gpu_memory_utilization;
  TextOpt dtype;
  std::optional<std::int64_t> n_gpu_layers;
  TextOpt flash_attn;
  TextOpt cache_type_k;
  TextOpt cache_type_v;
  bool mlock = false;
  bool no_mmap = false;
  TextOpt lora;
  TextOpt threads;
  std::optional<std::uint64_t> n_predict;
  TextOpt batch_size;
  TextOpt ubatch_size;
  bool jinja = false;
  bool no_webui = false;
  TextOpt model_alias;
  bool enable_prefix_caching = false;
  TextOpt quantization;
  bool trust_remote_code = false;
  bool enable_auto_tool_choice = false;
  TextOpt tool_call_parser;
  TextOpt reasoning_parser;
  TextOpt speculative_config;
  TextOpt draft_model;
};

// What the parser asks the process to do instead of running: print `text`
// to standard output (help, version; code 0) or standard error (code 2).
struct CliExit {
  int code = 0;
  bool to_stderr = false;
  std::string text;
};

// Parses an argument list whose first element is the program's path.
std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args);

// The same for the service run path: a refusal, help or version is written
// to its stream and ends the process with its code; never returns then.
Cli parse_cli_from_args(const std::vector<std::string>& args);

// Help texts: `long_help` is what --help shows, the short form is -h's.
std::string cli_help(bool long_help);

}  // namespace quillet::runner
