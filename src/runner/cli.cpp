// Our own small command-line parser: the runner needs hidden aliases beside
// shown ones, "given twice" across all names of one option, negative values
// only when attached with '=', and help text laid out exactly as written.
#include "runner/cli.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>

#include "runner/text_util.hpp"
#include "runner/version.hpp"

namespace quillet::runner {
namespace {

enum class Type : std::uint8_t { Switch, Text, Path, PathList, Ip, U16, U32, U64, I64, F32 };

struct OptSpec {
  std::string_view id;
  std::string_view long_name;
  char short_name = 0;
  std::vector<std::string_view> shown_aliases;
  std::vector<std::string_view> hidden_aliases;
  std::string_view value_name;
  Type type = Type::Text;
  std::string_view help;
  bool hidden = false;
  std::string_view long_help = {};
};

constexpr std::string_view kAbout =
    "Quillet runner - one model, one port, the full OpenAI/Anthropic API (headless; `quillet` is the manager + "
    "Roravi)";

constexpr std::string_view kCapabilitiesLong =
    "Print what this build can do as one JSON line, then exit.\n\n"
    "For the manager's use: runners are versioned separately from the manager, so a runner installed under "
    "`runners/<v>/quillet-runner` may answer differently from the one beside `quillet.exe`, and a guess made when "
    "the manager was compiled would be an assertion about another program. Asking is the only honest way.";

const std::vector<OptSpec>& options() {
  static const std::vector<OptSpec> opts = {
      {"config", "config", 0, {}, {}, "PATH", Type::Path, "Config file to load (default: ./quillet.toml if present)"},
      {"host", "host", 0, {}, {}, "IP", Type::Ip,
       "Address to bind the HTTP API to (default: 0.0.0.0 \u2014 network callers need a key, loopback callers never do)"},
      {"port", "port", 0, {}, {}, "PORT", Type::U16, "Port to bind the HTTP API to (default: 11540)"},
      {"model", "model", 'm', {}, {}, "PATH", Type::Path, "GGUF model to load and serve at startup"},
      {"model_dir", "model-dir", 0, {}, {}, "PATH", Type::PathList, "Directory to scan for GGUF models (repeatable)"},
      {"device", "device", 0, {}, {}, "DEVICE", Type::Text, "Compute device: \"cpu\" or \"cuda\""},
      {"gpu", "gpu", 0, {}, {}, "ID", Type::Text,
       "Which GPU to serve on: a CUDA ordinal (\"1\") or a device UUID (\"GPU-\u2026\" as nvidia-smi prints it; a "
       "unique prefix is enough)"},
      {"kernel_pack", "kernel-pack", 0, {}, {}, "PATH", Type::Path,
       "Kernel pack path. Only needed by a build that has no kernels of its own \u2014 see --capabilities \u2014 and "
       "it OVERRIDES built-in kernels when both exist, which is how a bring-up campaign runs an architecture the "
       "shipped binary deliberately omits"},
      {"capabilities", "capabilities", 0, {}, {}, "", Type::Switch,
       "Print what this build can do as one JSON line, then exit", false, kCapabilitiesLong},
      {"max_ctx", "max-ctx", 'c', {"ctx-size"}, {"max-model-len"}, "N", Type::U64,
       "Max context length (KV cache) for the served model. Aliases: --ctx-size (llama.cpp), --max-model-len "
       "(vLLM). (-c is llama.cpp muscle memory for context size, 2026-07-24)"},
      {"max_batch", "max-batch", 0, {"parallel"}, {"np", "max-num-seqs"}, "N", Type::U64,
       "Continuous-batching width (concurrent sequences; 1 = serial loop). Aliases: --parallel/--np (llama.cpp), "
       "--max-num-seqs (vLLM)"},
      {"mmproj", "mmproj", 0, {}, {}, "PATH", Type::Path, "Vision tower GGUF (mmproj) enabling image input"},
      {"mtp", "mtp", 0, {}, {}, "PATH", Type::Path, "MTP drafter GGUF (speculative decoding; gemma4's mtp-*.gguf)"},
      {"fp8_native", "fp8-native", 0, {}, {}, "DIR", Type::Path,
       "Official-FP8/bf16 safetensors snapshot dir for native-fp8 plane ingestion (opt-in; skips the Q8_0 middle "
       "hop on fp8 hardware)"},
      {"vram_budget", "vram-budget", 0, {}, {}, "MIB", Type::U64,
       "Hard VRAM budget in MiB: pools/caches size inside it and a load that can't fit it refuses (co-resident "
       "servers can't oversubscribe the card)"},
      {"max_output_tokens", "max-output-tokens", 0, {}, {}, "N", Type::U64,
       "Default max output tokens per reply (when a request doesn't specify)"},
      {"api_key", "api-key", 0, {}, {}, "KEY", Type::Text, "API key required for Bearer auth (empty on loopback = no auth)"},
      {"web_search_provider", "web-search-provider", 0, {}, {}, "NAME", Type::Text,
       "Web-search provider for the server-executed web_search tool: exa | tavily | firecrawl | brave | perplexity"},
      {"web_search_api_key", "web-search-api-key", 0, {}, {}, "KEY", Type::Text, "API key for the web-search provider"},
      {"no_auth", "no-auth", 0, {}, {}, "", Type::Switch,
       "EXPLICITLY disable Bearer auth on a network bind (default: a non-loopback bind auto-generates and requires a "
       "key). Only for deployments where an external boundary (firewall/reverse proxy) carries the auth \u2014 the "
       "server will log a loud warning"},
      {"max_output_ceiling", "max-output-ceiling", 0, {}, {}, "N", Type::U64,
       "Hard ceiling on generated tokens per reply, clamping whatever a request asks (abuse control for exposed "
       "instances)"},
      {"ratelimit_per_minute", "ratelimit-per-minute", 0, {}, {}, "N", Type::U32,
       "Per-client generation-request rate limit, requests/minute"},
      {"ratelimit_per_day", "ratelimit-per-day", 0, {}, {}, "N", Type::U32,
       "Per-client generation-request quota, requests/day"},
      {"trusted_proxy", "trusted-proxy", 0, {}, {}, "", Type::Switch,
       "Trust a reverse proxy's X-Real-IP for rate-limit keying"},
      {"pdf_max_pages", "pdf-max-pages", 0, {}, {}, "N", Type::U64,
       "Max pages rendered per PDF (past this is dropped, surfaced, never silent)"},
      {"pdf_page_long_edge", "pdf-page-long-edge", 0, {}, {}, "PX", Type::U32,
       "Target long-edge (px) for rendered PDF pages"},
      {"mcp_servers", "mcp-servers", 0, {}, {}, "JSON", Type::Text,
       "Registered MCP servers as one JSON array, e.g. [{\"server_label\":\"docs\",\"server_url\":\"https://\u2026/mcp\"}]"},
      {"log_file", "log-file", 0, {}, {}, "PATH", Type::Path, "Append logs to this file instead of stdout"},
      {"temp", "temp", 0, {}, {}, "T", Type::F32, "Pin the default temperature (unset: the model's published value)"},
      {"top_k", "top-k", 0, {}, {}, "K", Type::U64, "Pin the default top-k cutoff, 0 = off"},
      {"top_p", "top-p", 0, {}, {}, "P", Type::F32, "Pin the default nucleus (top-p) cutoff"},
      {"min_p", "min-p", 0, {}, {}, "P", Type::F32, "Pin the default min-p cutoff"},
      {"repeat_penalty", "repeat-penalty", 0, {}, {}, "X", Type::F32, "Pin the default repetition penalty, 1.0 = off"},
      {"repeat_last_n", "repeat-last-n", 0, {}, {}, "N", Type::U64, "Default repetition-penalty window (tokens)"},
      {"seed", "seed", 0, {}, {}, "N", Type::U64,
       "Default RNG seed when a request omits `seed` (unset = per-request time-derived seed, the OpenAI semantics)"},
      {"kv_cache_dtype", "kv-cache-dtype", 0, {}, {}, "DTYPE", Type::Text,
       "KV cache dtype: auto | f16 | fp8_e4m3 (auto = per-family default)"},
      {"served_model_name", "served-model-name", 0, {}, {}, "NAME", Type::Text,
       "Serve the model under this id in /v1/models (vLLM flag)"},
      {"no_spec", "no-spec", 0, {}, {}, "", Type::Switch, "Disable speculative decode / MTP for this run"},
      {"spec", "spec", 0, {}, {}, "POLICY", Type::Text,
       "Speculation policy: off | auto | ladder | <draft length 1..16>. \"auto\" is the closed-loop goodput "
       "controller (it turns speculation off by itself when the load says it does not pay); a number pins the draft "
       "length for A/B work"},
      {"no_events", "no-events", 0, {}, {}, "", Type::Switch,
       "Disable the per-request event ring (metadata-only, RAM-only; on by default)"},
      {"no_metrics", "no-metrics", 0, {}, {}, "", Type::Switch,
       "Disable the Prometheus /metrics surface (on by default; independent of --no-events)"},
      {"metrics_auth", "metrics-auth", 0, {}, {}, "on|off", Type::Text,
       "/metrics auth: on = API key required from everyone, off = open. Default: key required for network callers "
       "only, loopback scrapes open"},
      {"vad_gate", "vad-gate", 0, {}, {}, "", Type::Switch,
       "Skip 30 s transcription windows the VAD finds no speech in, before the encoder sees them (whisper lane). "
       "Off by default: it changes what a transcript contains, so it is a deliberate choice, not a default"},
      {"session_headers", "session-headers", 0, {}, {}, "H1,H2", Type::Text,
       "Session headers captured into event records (comma-separated; default X-Session-ID,X-Litellm-Session-Id)"},
      {"aliases", "aliases", 0, {}, {}, "ID1,ID2", Type::Text,
       "Alternative model ids this endpoint answers to (comma-separated) \u2014 e.g. impersonate \"gpt-4o-mini\" for "
       "tools that hardcode cloud ids"},
      {"variants", "variants", 0, {}, {}, "JSON", Type::Text,
       "Parameter variants as one JSON object, e.g. {\"high\":{\"chat_template_kwargs\":{\"reasoning_effort\":"
       "\"high\"}}} \u2014 each key becomes a selectable model id <model>:<key>"},
      {"strip_params", "strip-params", 0, {}, {}, "F1,F2", Type::Text,
       "Client request fields to strip server-side (comma-separated), e.g. \"temperature,top_p\" to pin sampling to "
       "the server defaults"},
      {"force_params", "force-params", 0, {}, {}, "JSON", Type::Text,
       "Request fields forced to these values as one JSON object, e.g. {\"temperature\":0.7} \u2014 applied "
       "regardless of what clients send"},
      {"concurrency_limit", "concurrency-limit", 0, {}, {}, "N", Type::U64,
       "Max in-flight inference requests before an Overloaded refusal (queue depth; distinct from --max-batch, the "
       "compute width)"},
      // Options of other model servers: accepted so their command lines parse, never listed.
      {"tensor_parallel_size", "tensor-parallel-size", 0, {}, {}, "N", Type::Text, "", true},
      {"gpu_memory_utilization", "gpu-memory-utilization", 0, {}, {}, "F", Type::Text, "", true},
      {"dtype", "dtype", 0, {}, {}, "DTYPE", Type::Text, "", true},
      {"n_gpu_layers", "n-gpu-layers", 0, {}, {"ngl"}, "N", Type::I64,
       "llama.cpp -ngl: quillet is always fully on-GPU; partial offload is rejected", true},
      {"flash_attn", "flash-attn", 0, {}, {"fa"}, "MODE", Type::Text, "", true},
      {"cache_type_k", "cache-type-k", 0, {}, {"ctk"}, "T", Type::Text, "", true},
      {"cache_type_v", "cache-type-v", 0, {}, {"ctv"}, "T", Type::Text, "", true},
      {"mlock", "mlock", 0, {}, {}, "", Type::Switch, "", true},
      {"no_mmap", "no-mmap", 0, {}, {}, "", Type::Switch, "", true},
      {"lora", "lora", 0, {}, {}, "PATH", Type::Text, "", true},
      {"threads", "threads", 't', {}, {}, "N", Type::Text, "", true},
      {"n_predict", "n-predict", 'n', {}, {}, "N", Type::U64, "llama.cpp -n/--n-predict -> --max-output-tokens", true},
      {"batch_size", "batch-size", 'b', {}, {}, "N", Type::Text, "", true},
      {"ubatch_size", "ubatch-size", 0, {}, {"ub"}, "N", Type::Text, "", true},
      {"jinja", "jinja", 0, {}, {}, "", Type::Switch, "", true},
      {"no_webui", "no-webui", 0, {}, {}, "", Type::Switch, "llama.cpp --no-webui -> --no-studio", true},
      {"model_alias", "alias", 'a', {}, {}, "NAME", Type::Text, "llama.cpp -a/--alias -> --served-model-name", true},
      {"enable_prefix_caching", "enable-prefix-caching", 0, {}, {}, "", Type::Switch, "", true},
      {"quantization", "quantization", 0, {}, {}, "Q", Type::Text, "", true},
      {"trust_remote_code", "trust-remote-code", 0, {}, {}, "", Type::Switch, "", true},
      {"enable_auto_tool_choice", "enable-auto-tool-choice", 0, {}, {}, "", Type::Switch, "", true},
      {"tool_call_parser", "tool-call-parser", 0, {}, {}, "P", Type::Text, "", true},
      {"reasoning_parser", "reasoning-parser", 0, {}, {}, "P", Type::Text, "", true},
      {"speculative_config", "speculative-config", 0, {}, {}, "JSON", Type::Text, "", true},
      {"draft_model", "draft-model", 0, {}, {}, "PATH", Type::Text, "", true},
  };
  return opts;
}

constexpr std::string_view kUsage = "Usage: quillet-runner [OPTIONS] [COMMAND]";

std::string display_name(const OptSpec& o) {
  std::string s = "--" + std::string(o.long_name);
  if (o.type != Type::Switch) s += " <" + std::string(o.value_name) + ">";
  return s;
}

CliExit error_exit(const std::string& message, std::string_view usage = kUsage, std::string_view help_hint = "--help") {
  return CliExit{2, true,
                 "error: " + message + "\n\n" + std::string(usage) + "\n\nFor more information, try '" +
                     std::string(help_hint) + "'.\n"};
}

constexpr std::string_view kHiddenArgument = "(hidden: it may hold credentials)";

bool names_secret_flag(std::string_view a, bool* with_empty_value = nullptr) {
  if (!a.starts_with("--")) return false;
  auto eq = a.find('=');
  if (with_empty_value) *with_empty_value = eq != std::string_view::npos && eq + 1 == a.size();
  return is_secret_flag(a.substr(0, eq));
}

// An argument as an error text shows it: never the value of a secret option,
// attached ("--api-key=...") or the word after it.
std::string shown_argument(std::span<const std::string> args, std::size_t i) {
  const std::string& a = args[i];
  if (auto eq = a.find('='); eq != std::string::npos && names_secret_flag(a)) return "'" + a.substr(0, eq) + "'";
  if (i > 0) {
    bool empty_value = false;
    const std::string& prev = args[i - 1];
    if (names_secret_flag(prev, &empty_value) && (prev.find('=') == std::string::npos || empty_value))
      return std::string(kHiddenArgument);
  }
  return "'" + utf8_lossy(a) + "'";
}

// Sampling defaults that no sampler can use are refused with the value.
std::optional<std::string> check_sampling_range(std::string_view id, float v) {
  if (id == "temp" && !(std::isfinite(v) && v >= 0)) return "must be a finite number, 0 or more";
  if ((id == "top_p" || id == "min_p") && !(v >= 0 && v <= 1)) return "must be a number from 0 to 1";
  if (id == "repeat_penalty" && !(std::isfinite(v) && v > 0)) return "must be a finite number above 0";
  return std::nullopt;
}

// Value conversion; the error is the reason shown after the value.
std::optional<std::string> check_value(Type type, const std::string& v) {
  switch (type) {
    case Type::Text:
      // Text settings end up in JSON answers and logs: UTF-8 only. Paths
      // may hold any bytes.
      if (is_valid_utf8(v)) return std::nullopt;
      return "invalid UTF-8 was detected";
    case Type::Switch:
    case Type::Path:
    case Type::PathList:
      return std::nullopt;
    case Type::Ip:
      if (IpAddr::parse(v)) return std::nullopt;
      return "invalid IP address syntax";
    case Type::U16:
    case Type::U32:
    case Type::U64: {
      std::uint64_t max = type == Type::U16 ? 65535 : type == Type::U32 ? 4294967295u : UINT64_MAX;
      if (v.empty()) return "cannot parse integer from empty string";
      if (parse_unsigned_decimal(v, max)) return std::nullopt;
      std::string_view body = v;
      if (body[0] == '+') body.remove_prefix(1);
      bool digits = !body.empty() && std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; });
      return digits ? "number too large to fit in target type" : "invalid digit found in string";
    }
    case Type::I64: {
      if (v.empty()) return "cannot parse integer from empty string";
      std::string_view body = v;
      bool neg = body[0] == '-';
      if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
      std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
      if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "invalid digit found in string";
      if (!parse_unsigned_decimal(body, limit)) return neg ? "number too small to fit in target type" : "number too large to fit in target type";
      return std::nullopt;
    }
    case Type::F32:
      if (parse_f32(v)) return std::nullopt;
      return "invalid float literal";
  }
  return std::nullopt;
}

struct Matches {
  std::map<std::string_view, std::vector<std::string>> values;  // by id
  std::map<std::string_view, int> seen;
};

const OptSpec* find_long(std::string_view name) {
  for (const auto& o : options()) {
    if (o.long_name == name) return &o;
    for (auto a : o.shown_aliases)
      if (a == name) return &o;
    for (auto a : o.hidden_aliases)
      if (a == name) return &o;
  }
  return nullptr;
}

const OptSpec* find_short(char c) {
  for (const auto& o : options())
    if (o.short_name == c) return &o;
  return nullptr;
}

std::string wrap_help(std::string_view text, std::size_t indent) {
  std::string out;
  std::string pad(indent, ' ');
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      if (!line.empty()) out += pad;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string service_help(std::string_view action) {
  if (action == "install") {
    return "Register an auto-start OS service for a config file (Windows service / systemd unit). Windows needs an "
           "elevated terminal\n\nUsage: quillet-runner service install [OPTIONS] --config <PATH>\n\nOptions:\n"
           "      --config <PATH>  The server's config file (servers/<port>.toml)\n"
           "      --name <NAME>    Service name (default: quillet-runner-<port>)\n"
           "      --system         A system unit (run as the config file's owner) instead of a user unit\n"
           "      --allow-root     Let the service run as root\n"
           "  -h, --help           Print help\n";
  }
  if (action == "uninstall") {
    return "Remove a previously installed service\n\nUsage: quillet-runner service uninstall [OPTIONS]\n\nOptions:\n"
           "      --config <PATH>  The config file the service was installed for\n"
           "      --name <NAME>    Service name, when it was installed with a custom one\n"
           "      --system         The service is a system unit\n"
           "  -h, --help           Print help\n";
  }
  if (action == "run") {
    return "(internal) the entry point the service manager (systemd) invokes\n\nUsage: quillet-runner service run "
           "--config <PATH>\n\nOptions:\n      --config <PATH>  \n  -h, --help           Print help\n";
  }
  if (action == "stop") {
    return "(internal) the service manager's stop: drain the runner of a config file and wait for it to end\n\n"
           "Usage: quillet-runner service stop --config <PATH>\n\nOptions:\n      --config <PATH>  \n"
           "  -h, --help           Print help\n";
  }
  return "Install/uninstall this model server as an OS service\n\nUsage: quillet-runner service <COMMAND>\n\n"
         "Commands:\n"
         "  install    Register an auto-start OS service for a config file (Windows service / systemd unit). Windows "
         "needs an elevated terminal\n"
         "  uninstall  Remove a previously installed service\n"
         "  help       Print this message or the help of the given subcommand(s)\n\n"
         "Options:\n  -h, --help  Print help\n";
}

std::variant<ServiceAction, CliExit> parse_service(std::span<const std::string> args) {
  if (args.empty()) return CliExit{2, true, service_help("")};
  const std::string& action = args[0];
  if (action == "-h" || action == "--help") return CliExit{0, false, service_help("")};
  if (action == "help") {
    if (args.size() == 1) return CliExit{0, false, service_help("")};
    if (args[1] == "install" || args[1] == "uninstall" || args[1] == "run" || args[1] == "stop")
      return CliExit{0, false, service_help(args[1])};
    return error_exit("unrecognized subcommand " + shown_argument(args, 1), "Usage: quillet-runner service <COMMAND>");
  }
  ServiceAction out;
  if (action == "install") {
    out.kind = ServiceActionKind::Install;
  } else if (action == "uninstall") {
    out.kind = ServiceActionKind::Uninstall;
  } else if (action == "run") {
    out.kind = ServiceActionKind::Run;
  } else if (action == "stop") {
    out.kind = ServiceActionKind::Stop;
  } else {
    return error_exit("unrecognized subcommand " + shown_argument(args, 0), "Usage: quillet-runner service <COMMAND>");
  }
  std::string usage = out.kind == ServiceActionKind::Install   ? "Usage: quillet-runner service install [OPTIONS] --config <PATH>"
                      : out.kind == ServiceActionKind::Uninstall ? "Usage: quillet-runner service uninstall [OPTIONS]"
                      : out.kind == ServiceActionKind::Stop      ? "Usage: quillet-runner service stop --config <PATH>"
                                                                 : "Usage: quillet-runner service run --config <PATH>";
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") return CliExit{0, false, service_help(action)};
    std::optional<std::string> attached;
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      attached = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    const bool managed = out.kind == ServiceActionKind::Install || out.kind == ServiceActionKind::Uninstall;
    if (!attached && managed && a == "--system") {
      if (out.system) return error_exit("the argument '--system' cannot be used multiple times", usage);
      out.system = true;
      continue;
    }
    if (!attached && out.kind == ServiceActionKind::Install && a == "--allow-root") {
      if (out.allow_root) return error_exit("the argument '--allow-root' cannot be used multiple times", usage);
      out.allow_root = true;
      continue;
    }
    bool is_config = a == "--config";
    bool is_name = a == "--name" && managed;
    if (!is_config && !is_name) return error_exit("unexpected argument " + shown_argument(args, i) + " found", usage);
    std::string shown = is_config ? "--config <PATH>" : "--name <NAME>";
    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return error_exit("a value is required for '" + shown + "' but none was supplied", usage);
    }
    if (is_config) {
      if (out.config) return error_exit("the argument '" + shown + "' cannot be used multiple times", usage);
      out.config = std::filesystem::path(value);
    } else {
      if (out.name) return error_exit("the argument '" + shown + "' cannot be used multiple times", usage);
      out.name = value;
    }
  }
  if (out.kind != ServiceActionKind::Uninstall && !out.config)
    return error_exit("the following required arguments were not provided:\n  --config <PATH>", usage);
  return out;
}

// Fills the record from the matched values; every value was checked.
Cli build_cli(const Matches& m) {
  Cli c;
  auto one = [&](std::string_view id) -> std::optional<std::string> {
    auto it = m.values.find(id);
    if (it == m.values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  auto flag = [&](std::string_view id) { return m.seen.count(id) > 0; };
  auto text = [&](std::string_view id) { return one(id); };
  auto path = [&](std::string_view id) -> PathOpt {
    auto v = one(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  };
  auto u64 = [&](std::string_view id) -> std::optional<std::uint64_t> {
    auto v = one(id);
    if (!v) return std::nullopt;
    return parse_unsigned_decimal(*v, UINT64_MAX);
  };
  auto u32 = [&](std::string_view id) -> std::optional<std::uint32_t> {
    auto v = u64(id);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  auto f32 = [&](std::string_view id) -> std::optional<float> {
    auto v = one(id);
    if (!v) return std::nullopt;
    return parse_f32(*v);
  };
  c.config = path("config");
  if (auto h = one("host")) c.host = IpAddr::parse(*h);
  if (auto p = u64("port")) c.port = static_cast<std::uint16_t>(*p);
  c.model = path("model");
  if (auto it = m.values.find("model_dir"); it != m.values.end())
    for (const auto& v : it->second) c.model_dir.emplace_back(v);
  c.device = text("device");
  c.gpu = text("gpu");
  c.kernel_pack = path("kernel_pack");
  c.capabilities = flag("capabilities");
  c.max_ctx = u64("max_ctx");
  c.max_batch = u64("max_batch");
  c.mmproj = path("mmproj");
  c.mtp = path("mtp");
  c.fp8_native = path("fp8_native");
  c.vram_budget = u64("vram_budget");
  c.max_output_tokens = u64("max_output_tokens");
  c.api_key = text("api_key");
  c.web_search_provider = text("web_search_provider");
  c.web_search_api_key = text("web_search_api_key");
  c.no_auth = flag("no_auth");
  c.max_output_ceiling = u64("max_output_ceiling");
  c.ratelimit_per_minute = u32("ratelimit_per_minute");
  c.ratelimit_per_day = u32("ratelimit_per_day");
  c.trusted_proxy = flag("trusted_proxy");
  c.pdf_max_pages = u64("pdf_max_pages");
  c.pdf_page_long_edge = u32("pdf_page_long_edge");
  c.mcp_servers = text("mcp_servers");
  c.log_file = path("log_file");
  c.temp = f32("temp");
  c.top_k = u64("top_k");
  c.top_p = f32("top_p");
  c.min_p = f32("min_p");
  c.repeat_penalty = f32("repeat_penalty");
  c.repeat_last_n = u64("repeat_last_n");
  c.seed = u64("seed");
  c.kv_cache_dtype = text("kv_cache_dtype");
  c.served_model_name = text("served_model_name");
  c.no_spec = flag("no_spec");
  c.spec = text("spec");
  c.no_events = flag("no_events");
  c.no_metrics = flag("no_metrics");
  c.metrics_auth = text("metrics_auth");
  c.vad_gate = flag("vad_gate");
  c.session_headers = text("session_headers");
  c.aliases = text("aliases");
  c.variants = text("variants");
  c.strip_params = text("strip_params");
  c.force_params = text("force_params");
  c.concurrency_limit = u64("concurrency_limit");
  c.tensor_parallel_size = text("tensor_parallel_size");
  c.gpu_memory_utilization = text("gpu_memory_utilization");
  c.dtype = text("dtype");
  if (auto v = one("n_gpu_layers")) c.n_gpu_layers = std::stoll(*v);
  c.flash_attn = text("flash_attn");
  c.cache_type_k = text("cache_type_k");
  c.cache_type_v = text("cache_type_v");
  c.mlock = flag("mlock");
  c.no_mmap = flag("no_mmap");
  c.lora = text("lora");
  c.threads = text("threads");
  c.n_predict = u64("n_predict");
  c.batch_size = text("batch_size");
  c.ubatch_size = text("ubatch_size");
  c.jinja = flag("jinja");
  c.no_webui = flag("no_webui");
  c.model_alias = text("model_alias");
  c.enable_prefix_caching = flag("enable_prefix_caching");
  c.quantization = text("quantization");
  c.trust_remote_code = flag("trust_remote_code");
  c.enable_auto_tool_choice = flag("enable_auto_tool_choice");
  c.tool_call_parser = text("tool_call_parser");
  c.reasoning_parser = text("reasoning_parser");
  c.speculative_config = text("speculative_config");
  c.draft_model = text("draft_model");
  return c;
}

}  // namespace

std::string cli_help(bool long_help) {
  std::string out = std::string(kAbout) + "\n\n" + std::string(kUsage) + "\n\nCommands:\n";
  out += "  service  Install/uninstall this model server as an OS service\n";
  out += "  help     Print this message or the help of the given subcommand(s)\n\nOptions:\n";
  for (const auto& o : options()) {
    if (o.hidden) continue;
    std::string left = o.short_name ? std::string("  -") + o.short_name + ", " : std::string("      ");
    left += display_name(o);
    std::string help = std::string(long_help && !o.long_help.empty() ? o.long_help : o.help);
    if (!o.shown_aliases.empty()) {
      help += " [aliases: ";
      for (std::size_t i = 0; i < o.shown_aliases.size(); ++i)
        help += (i ? ", --" : "--") + std::string(o.shown_aliases[i]);
      help += "]";
    }
    out += left + "\n          " + wrap_help(help, 10) + "\n";
    if (long_help) out += "\n";
  }
  out += "  -h, --help\n          Print help" + std::string(long_help ? " (see a summary with '-h')" : " (see more with '--help')") + "\n";
  if (long_help) out += "\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args) {
  Matches m;
  std::optional<RunnerCommand> command;

  auto record = [&](const OptSpec& o, std::optional<std::string> value) -> std::optional<CliExit> {
    if (o.type != Type::PathList && m.seen[o.id]++ > 0)
      return error_exit("the argument '" + display_name(o) + "' cannot be used multiple times");
    if (o.type == Type::PathList) m.seen[o.id]++;
    if (o.type == Type::Switch) return std::nullopt;
    auto why = check_value(o.type, *value);
    if (!why && o.type == Type::F32) why = check_sampling_range(o.id, *parse_f32(*value));
    if (why) {
      std::string shown = is_secret_flag("--" + std::string(o.long_name))
                              ? std::string("(hidden: it may hold credentials)")
                              : "'" + utf8_lossy(*value) + "'";
      return error_exit("invalid value " + shown + " for '" + display_name(o) + "': " + *why);
    }
    m.values[o.id].push_back(std::move(*value));
    return std::nullopt;
  };
  auto is_option_like = [](const std::string& a) { return a.size() > 1 && a[0] == '-'; };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) return error_exit("unexpected argument " + shown_argument(args, i + 1) + " found");
      break;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> attached;
      if (auto eq = name.find('='); eq != std::string::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help") return CliExit{0, false, cli_help(true)};
      if (name == "version") return CliExit{0, false, "quillet-runner " + std::string(version_text()) + "\n"};
      const OptSpec* o = find_long(name);
      if (!o) return error_exit("unexpected argument '--" + name + "' found");
      std::optional<std::string> value;
      if (o->type == Type::Switch) {
        if (attached)
          return error_exit("unexpected value '" + *attached + "' for '" + display_name(*o) + "' found; no more were expected");
      } else if (attached) {
        value = attached;
      } else if (i + 1 < args.size() && !is_option_like(args[i + 1])) {
        value = args[++i];
      } else {
        return error_exit("a value is required for '" + display_name(*o) + "' but none was supplied");
      }
      if (auto e = record(*o, std::move(value))) return *e;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      char c = a[1];
      if (c == 'h') return CliExit{0, false, cli_help(false)};
      if (c == 'V') return CliExit{0, false, "quillet-runner " + std::string(version_text()) + "\n"};
      const OptSpec* o = find_short(c);
      if (!o) return error_exit("unexpected argument '-" + std::string(1, c) + "' found");
      std::optional<std::string> value;
      std::string rest = a.substr(2);
      if (o->type == Type::Switch) {
        if (!rest.empty()) return error_exit("unexpected argument '-" + rest + "' found");
      } else if (!rest.empty()) {
        value = rest[0] == '=' ? rest.substr(1) : rest;
      } else if (i + 1 < args.size() && !is_option_like(args[i + 1])) {
        value = args[++i];
      } else {
        return error_exit("a value is required for '-" + std::string(1, c) + " <" + std::string(o->value_name) +
                          ">' but none was supplied");
      }
      if (auto e = record(*o, std::move(value))) return *e;
      continue;
    }
    if (a == "help") {
      if (i + 1 >= args.size()) return CliExit{0, false, cli_help(true)};
      if (args[i + 1] == "service") {
        if (i + 2 < args.size()) {
          const std::string& act = args[i + 2];
          if (act == "install" || act == "uninstall" || act == "run" || act == "stop")
            return CliExit{0, false, service_help(act)};
          return error_exit("unrecognized subcommand " + shown_argument(args, i + 2));
        }
        return CliExit{0, false, service_help("")};
      }
      if (args[i + 1] == "help") return CliExit{0, false, cli_help(true)};
      return error_exit("unrecognized subcommand " + shown_argument(args, i + 1));
    }
    if (a == "service") {
      auto r = parse_service(std::span<const std::string>(args).subspan(i + 1));
      if (auto* e = std::get_if<CliExit>(&r)) return *e;
      command = RunnerCommand{std::get<ServiceAction>(r)};
      break;
    }
    return error_exit("unexpected argument " + shown_argument(args, i) + " found");
  }
  Cli cli = build_cli(m);
  cli.command = std::move(command);
  return cli;
}

Cli parse_cli_from_args(const std::vector<std::string>& args) {
  auto r = parse_cli_args(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    std::FILE* stream = e->to_stderr ? stderr : stdout;
    std::fputs(e->text.c_str(), stream);
    std::fflush(stream);
    std::exit(e->code);
  }
  return std::move(std::get<Cli>(r));
}

}  // namespace quillet::runner
