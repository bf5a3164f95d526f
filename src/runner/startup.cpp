#include "runner/startup.hpp"

#include "runner/serve.hpp"
#include "runner/service.hpp"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "admin/logging.hpp"
#include "common/display.hpp"
#include "common/env.hpp"
#include "common/env_scrub.hpp"
#include "common/log.hpp"
#include "runner/text_util.hpp"
#include "runner/version.hpp"

namespace quillet::runner {
namespace {

constexpr std::string_view kTarget = "quillet_runner::startup";

std::expected<std::map<std::string, nlohmann::json>, ConfigError> json_object_flag(std::string_view flag,
                                                                                     const std::string& text) {
  auto j = parse_json_text(text);
  if (!j || !j->is_object()) return std::unexpected(ConfigError::flag(std::string(flag), text));
  std::map<std::string, nlohmann::json> out;
  for (auto it = j->begin(); it != j->end(); ++it) out[it.key()] = it.value();
  return out;
}

std::string note(std::string_view label, std::string_view reason) {
  return std::string(label) + ": accepted for compatibility \u2014 " + std::string(reason);
}

bool is_quantized_cache(std::string_view t) {
  return t == "q8_0" || t == "q4_0" || t == "q4_1" || t == "q5_0" || t == "q5_1" || t == "iq4_nl";
}

constexpr std::string_view kR1 =
    "--cache-type-k/v: quillet's quantized KV cache is fp8-e4m3, not the llama.cpp integer types \u2014 use "
    "--kv-cache-dtype fp8_e4m3 (or f16 for exact)";
constexpr std::string_view kR2 = "--cache-type-k/v: expected f16 here; quillet's lossy KV mode is  --kv-cache-dtype fp8_e4m3";
constexpr std::string_view kR3 =
    "--n-gpu-layers: partial CPU/GPU layer offload is not yet supported \u2014 quillet serves fully on-GPU (MoE "
    "expert offload is on the roadmap)";
constexpr std::string_view kR4 =
    "--flash-attn off: quillet's fused attention kernels are the only attention path \u2014 there is no scalar "
    "fallback to switch to";
constexpr std::string_view kR5 =
    "--mlock/--no-mmap: quillet memory-maps the GGUF for load and keeps serving state on the GPU \u2014 host-side "
    "pinning knobs are not supported";
constexpr std::string_view kR6 =
    "--lora: LoRA adapters are not yet supported \u2014 merge the adapter into the  GGUF for now";
constexpr std::string_view kR7 =
    "-t/--threads: quillet's serving path is GPU-resident; there is no CPU  thread pool to size";
constexpr std::string_view kR8 =
    "--speculative-config/--draft-model: speculative decode is auto-on when the  GGUF carries MTP tensors, or pass a "
    "drafter GGUF with --mtp; disable with  --no-spec";
constexpr std::string_view kR9 =
    "--quantization: the GGUF file already decides weight precision \u2014 pick the quant file you want to serve";
constexpr std::string_view kR10 =
    "--tensor-parallel-size: quillet serves one GPU per process today (multi-GPU              tensor parallelism is "
    "not yet supported) \u2014 drop the flag";
constexpr std::string_view kR11 =
    "--gpu-memory-utilization: quillet sizes pools from measured will-it-fit              estimation instead of a "
    "fraction \u2014 drop the flag (use --max-ctx/--max-batch              to bound the footprint)";
constexpr std::string_view kR12 =
    "--dtype: the GGUF file decides weight precision (labeled quants, honest              naming) \u2014 pick a "
    "different quant file instead; --kv-cache-dtype controls              the KV cache";

// The live re-read must find the file even if the working folder changes.
std::filesystem::path absolute_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs;
}

std::unexpected<ConfigError> refuse(std::string_view text) { return std::unexpected(ConfigError::other(std::string(text))); }

}  // namespace

std::string_view setting_origin_name(SettingOrigin o) { return o == SettingOrigin::Env ? "env" : "arg"; }

std::expected<void, ConfigError> apply_flags(const Cli& cli, ResolvedSettings& out) {
  Config& c = out.config;
  if (cli.host) {
    c.host = *cli.host;
    out.host_origin = SettingOrigin::Arg;
  }
  if (cli.port) {
    c.port = *cli.port;
    out.host_origin = SettingOrigin::Arg;
  }
  if (cli.model) {
    c.model = *cli.model;
    out.model_origin = SettingOrigin::Arg;
  }
  if (!cli.model_dir.empty()) {
    c.model_dirs = cli.model_dir;
    out.model_dirs_origin = SettingOrigin::Arg;
  }
  if (cli.device) {
    c.device = *cli.device;
    out.device_origin = SettingOrigin::Arg;
  }
  if (cli.gpu) c.gpu = cli.gpu;
  if (cli.kernel_pack) c.kernel_pack = cli.kernel_pack;
  if (cli.max_ctx) c.max_ctx = *cli.max_ctx;
  if (cli.max_batch) c.max_batch = *cli.max_batch;
  if (cli.mmproj) c.mmproj = cli.mmproj;
  if (cli.mtp) c.mtp = cli.mtp;
  if (cli.fp8_native) c.fp8_native = cli.fp8_native;
  if (cli.vram_budget) c.vram_budget = cli.vram_budget;
  if (cli.max_output_tokens) c.max_tokens = cli.max_output_tokens;
  if (cli.api_key) c.api_key = cli.api_key;
  if (cli.web_search_provider) c.web_search_provider = cli.web_search_provider;
  if (cli.web_search_api_key) c.web_search_api_key = cli.web_search_api_key;
  if (cli.no_auth) c.no_auth = true;
  if (cli.max_output_ceiling) c.max_output_ceiling = cli.max_output_ceiling;
  if (cli.ratelimit_per_minute) c.ratelimit_per_minute = cli.ratelimit_per_minute;
  if (cli.ratelimit_per_day) c.ratelimit_per_day = cli.ratelimit_per_day;
  if (cli.trusted_proxy) c.trusted_proxy = true;
  if (cli.pdf_max_pages) c.pdf_max_pages = *cli.pdf_max_pages;
  if (cli.pdf_page_long_edge) c.pdf_page_long_edge = *cli.pdf_page_long_edge;
  if (cli.mcp_servers) {
    auto j = parse_json_text(*cli.mcp_servers);
    if (!j || !j->is_array()) return std::unexpected(ConfigError::flag("--mcp-servers", *cli.mcp_servers));
    c.mcp_servers.assign(j->begin(), j->end());
  }
  if (cli.log_file) c.log_file = cli.log_file;

  if (cli.temp) c.temp = cli.temp;
  if (cli.top_k) c.top_k = cli.top_k;
  if (cli.top_p) c.top_p = cli.top_p;
  if (cli.min_p) c.min_p = cli.min_p;
  if (cli.repeat_penalty) c.repeat_penalty = cli.repeat_penalty;
  if (cli.repeat_last_n) c.repeat_last_n = *cli.repeat_last_n;
  if (cli.seed) c.seed = cli.seed;
  if (cli.kv_cache_dtype) c.kv_cache_dtype = *cli.kv_cache_dtype;
  if (cli.served_model_name) c.served_model_name = cli.served_model_name;
  if (cli.no_spec) c.no_spec = true;
  if (cli.spec) c.spec = cli.spec;
  if (cli.vad_gate) c.vad_gate = true;
  if (cli.no_events) c.no_events = true;
  if (cli.no_metrics) c.no_metrics = true;
  if (cli.metrics_auth) {
    const std::string& v = *cli.metrics_auth;
    if (v == "on" || v == "true" || v == "1") {
      c.metrics_auth = true;
    } else if (v == "off" || v == "false" || v == "0") {
      c.metrics_auth = false;
    } else {
      return std::unexpected(ConfigError::flag("--metrics-auth", v));
    }
  }
  if (cli.session_headers) c.session_headers = split_comma_list(*cli.session_headers, true, true);
  if (cli.aliases) c.aliases = split_comma_list(*cli.aliases, false, true);
  if (cli.variants) {
    auto m = json_object_flag("--variants", *cli.variants);
    if (!m) return std::unexpected(m.error());
    c.variants = std::move(*m);
  }
  if (cli.strip_params) c.strip_params = split_comma_list(*cli.strip_params, false, true);
  if (cli.force_params) {
    auto m = json_object_flag("--force-params", *cli.force_params);
    if (!m) return std::unexpected(m.error());
    c.force_params = std::move(*m);
  }
  if (cli.concurrency_limit) c.concurrency_limit = cli.concurrency_limit;
  return {};
}

std::expected<void, ConfigError> apply_other_server_options(const Cli& cli, ResolvedSettings& out) {
  Config& c = out.config;
  std::vector<std::string> notes;
  if (cli.n_predict) c.max_tokens = cli.n_predict;
  if (cli.no_webui)
    notes.push_back(note("--no-webui", "the runner is always headless \u2014 the Roravi lives in the manager (`quillet`)"));
  if (cli.model_alias) c.served_model_name = cli.model_alias;
  if (cli.cache_type_k || cli.cache_type_v) {
    if (cli.cache_type_k) {
      const std::string& k = *cli.cache_type_k;
      if (is_quantized_cache(k)) return refuse(kR1);
      if (k == "f16" && (!cli.cache_type_v || *cli.cache_type_v == "f16")) {
        c.kv_cache_dtype = "f16";
      } else {
        return refuse(kR2);
      }
    } else {
      const std::string& v = *cli.cache_type_v;
      if (v == "f16") {
        c.kv_cache_dtype = "f16";
      } else if (is_quantized_cache(v)) {
        return refuse(kR1);
      } else {
        return refuse(kR2);
      }
    }
  }
  if (cli.n_gpu_layers) {
    if (*cli.n_gpu_layers >= 0 && *cli.n_gpu_layers <= 98) return refuse(kR3);
    notes.push_back(note("-ngl/--n-gpu-layers", "quillet always runs the whole model on the GPU"));
  }
  if (cli.flash_attn) {
    if (*cli.flash_attn == "0" || *cli.flash_attn == "off") return refuse(kR4);
    notes.push_back(note("--flash-attn", "quillet's fused attention kernels are always on"));
  }
  if (cli.batch_size || cli.ubatch_size)
    notes.push_back(note("-b/-ub batch sizing",
                         "quillet tunes prefill chunking automatically (see --max-batch for concurrency width)"));
  if (cli.jinja) notes.push_back(note("--jinja", "chat templates are always rendered from the GGUF's template"));
  if (cli.enable_prefix_caching)
    notes.push_back(note("--enable-prefix-caching", "the radix prefix cache is always on when batching"));
  if (cli.trust_remote_code) notes.push_back(note("--trust-remote-code", "GGUF models carry no code \u2014 nothing to trust"));
  if (cli.enable_auto_tool_choice)
    notes.push_back(note("--enable-auto-tool-choice", "tool choice is auto by default on every endpoint"));
  if (cli.tool_call_parser || cli.reasoning_parser) {
    const std::string& requested = cli.tool_call_parser ? *cli.tool_call_parser : *cli.reasoning_parser;
    notes.push_back(note("--tool-call-parser/--reasoning-parser",
                         "quillet selects the parser from the model architecture (harmony/qwen-xml/gemma-channel); "
                         "requested " +
                             requested));
  }
  if (cli.mlock || cli.no_mmap) return refuse(kR5);
  if (cli.lora) return refuse(kR6);
  if (cli.threads) return refuse(kR7);
  if (cli.speculative_config || cli.draft_model) return refuse(kR8);
  if (cli.quantization) return refuse(kR9);
  if (cli.tensor_parallel_size) return refuse(kR10);
  if (cli.gpu_memory_utilization) return refuse(kR11);
  if (cli.dtype) return refuse(kR12);
  for (auto& n : notes) out.notes.push_back(std::move(n));
  return {};
}

std::expected<ResolvedSettings, ConfigError> resolve_settings(const Cli& cli) {
  ResolvedSettings out;
  if (cli.config) {
    auto loaded = Config::load_file(*cli.config);
    if (!loaded) return std::unexpected(loaded.error());
    out.config = std::move(*loaded);
    out.config_label = utf8_lossy(cli.config->native());
    out.settings_path = absolute_or_same(*cli.config);
  } else {
    std::error_code ec;
    std::filesystem::path local = "quillet.toml";
    auto st = std::filesystem::status(local, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      auto loaded = Config::load_file(local);
      if (!loaded) return std::unexpected(loaded.error());
      out.config = std::move(*loaded);
      out.config_label = "quillet.toml";
      out.settings_path = absolute_or_same(local);
    } else {
      out.config = Config::default_config();
    }
    if (common::env::contains("QUILLET_HOST") || common::env::contains("QUILLET_PORT"))
      out.host_origin = SettingOrigin::Env;
    if (common::env::contains("QUILLET_MODEL")) out.model_origin = SettingOrigin::Env;
    if (common::env::contains("QUILLET_DEVICE")) out.device_origin = SettingOrigin::Env;
    if (common::env::contains("QUILLET_MODEL_DIRS")) out.model_dirs_origin = SettingOrigin::Env;
    if (auto r = apply_env_overrides(out.config); !r) return std::unexpected(r.error());
  }
  if (auto r = apply_flags(cli, out); !r) return std::unexpected(r.error());
  if (auto r = apply_other_server_options(cli, out); !r) return std::unexpected(r.error());
  return out;
}

void export_max_tokens(const Config& config) {
  if (config.max_tokens) common::env::set("QUILLET_MAX_OUTPUT_TOKENS", std::to_string(*config.max_tokens));
}

std::vector<std::string> scrub_unknown_env() { return common::env::scrub_unknown_env(documented_env_names()); }

std::string capabilities_json() {
  nlohmann::ordered_json j;
  j["kernels_builtin"] = true;
  j["version"] = std::string(version_text());
  return j.dump();
}

namespace {

int service_command(const RunnerCommand& command) { return runner::service_command(command.service); }

}  // namespace

int run_startup(const std::vector<std::string>& args) {
  auto parsed = parse_cli_args(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    std::fflush(exit->to_stderr ? stderr : stdout);
    return exit->code;
  }
  Cli cli = std::move(std::get<Cli>(parsed));

  if (cli.capabilities) {
    std::string line = capabilities_json() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  std::vector<std::string> removed = scrub_unknown_env();

  if (cli.command) return service_command(*cli.command);

  auto resolved = resolve_settings(cli);
  if (!resolved) {
    std::string line = "config error: " + resolved.error().to_string() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return 2;
  }
  ResolvedSettings settings = std::move(*resolved);

  admin::init_logging(settings.config.log_file);
  for (const auto& n : settings.notes) common::log::info(kTarget, n);
  if (!removed.empty()) {
    std::string names;
    for (std::size_t i = 0; i < removed.size(); ++i) names += (i ? ", " : "") + removed[i];
    common::log::info(kTarget, "ignored " + std::to_string(removed.size()) +
                                   " QUILLET_* variable(s) from the environment: " + names +
                                   ". This build serves the settings it was tested with; the supported surface is "
                                   "the config file and the CLI.");
  }
  export_max_tokens(settings.config);

  auto served = runner_serve(std::move(settings));
  if (!served) {
    common::log::error(kTarget, "server error", {{"e", served.error()}});
    common::log::flush();
    return 1;
  }
  return 0;
}

}  // namespace quillet::runner
