#pragma once
// The runner's settings record, its TOML file form and the `QUILLET_*`
// environment overlay. Values that are JSON (MCP servers, variants, forced
// parameters) are nlohmann::json; include <nlohmann/json.hpp> where they are
// read.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/ip_addr.hpp"

namespace quillet::runner {

using IpAddr = common::IpAddr;

struct KvOffload {
  bool enabled = false;
  double ram_gb = 0.0;
  double nvme_gb = 0.0;
  std::optional<std::filesystem::path> nvme_path;
  bool operator==(const KvOffload&) const = default;
};

struct CatalogRef {
  std::string model;
  std::optional<std::string> artifact;
  bool operator==(const CatalogRef&) const = default;
};

enum class ForensicsAuto : std::uint8_t { Off = 0, Images = 1, All = 2 };
std::string_view forensics_auto_name(ForensicsAuto a);  // "off", "images", "all"

struct ForensicsConfig {
  bool enabled = false;
  ForensicsAuto auto_ = ForensicsAuto::Off;  // key `auto`
  bool tool = false;
  std::optional<std::uint64_t> device;
  bool operator==(const ForensicsConfig&) const = default;
};

// The error of settings resolution. Its text is what `config error: ` is
// followed by at start-up.
class ConfigError {
 public:
  enum class Kind : std::uint8_t { Read, Parse, Env, Flag, Other };

  static ConfigError read(std::string path, std::string io_error);
  static ConfigError parse(std::string path, std::string toml_error);
  // `value` is the raw text; a secret variable's value is never shown.
  static ConfigError env(std::string name, std::string value);
  static ConfigError flag(std::string flag, std::string value);
  static ConfigError other(std::string text);

  Kind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }  // path, variable or flag
  const std::string& detail() const { return detail_; }    // error text or raw value
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Other;
  std::string subject_;
  std::string detail_;
};

// The settings record: one value per runner process, read-only once
// resolved. Field names are the settings-file keys.
struct Config {
  IpAddr host = IpAddr::v4(0, 0, 0, 0);
  std::uint16_t port = 11540;
  std::vector<std::filesystem::path> model_dirs;
  std::optional<std::filesystem::path> model;
  std::optional<CatalogRef> catalog;
  std::string device = "cuda";
  std::optional<std::string> gpu;
  std::optional<std::filesystem::path> kernel_pack;
  std::uint64_t max_ctx = 4096;
  std::uint64_t max_batch = 32;
  std::optional<std::filesystem::path> mmproj;
  std::optional<std::filesystem::path> mtp;
  std::optional<std::filesystem::path> fp8_native;
  std::optional<std::uint64_t> vram_budget;  // MiB
  KvOffload kv_offload;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> api_key;
  bool no_auth = false;
  std::optional<std::string> web_search_provider;
  std::optional<std::string> web_search_api_key;
  std::uint64_t pdf_max_pages = 20;
  std::uint32_t pdf_page_long_edge = 1568;
  std::optional<std::uint64_t> max_output_ceiling;
  std::optional<std::uint32_t> ratelimit_per_minute;
  std::optional<std::uint32_t> ratelimit_per_day;
  bool trusted_proxy = false;
  std::optional<float> temp;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> repeat_penalty;
  std::uint64_t repeat_last_n = 64;
  std::optional<std::uint64_t> seed;
  std::string kv_cache_dtype = "auto";
  std::optional<std::string> served_model_name;
  bool no_spec = false;
  std::optional<std::string> spec;
  bool no_events = false;
  bool no_metrics = false;
  std::optional<bool> metrics_auth;
  bool vad_gate = false;
  std::vector<std::string> session_headers;
  std::vector<std::string> aliases;
  std::map<std::string, nlohmann::json> variants;
  std::vector<std::string> strip_params;
  std::map<std::string, nlohmann::json> force_params;
  std::optional<std::uint64_t> concurrency_limit;
  std::vector<nlohmann::json> mcp_servers;
  ForensicsConfig forensics;
  std::optional<std::filesystem::path> log_file;

  Config();
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();
  bool operator==(const Config&) const;

  // The built-in defaults (`Config::default`): resolves the data directory
  // each time, which may create the portable data folder.
  static Config default_config();
  // Reads a settings file; keys the file lacks take their defaults.
  static std::expected<Config, ConfigError> load_file(const std::filesystem::path& path);
  // The same from a document already in memory (`path` only names it).
  static std::expected<Config, ConfigError> load_text(std::string text, const std::filesystem::path& path);

  // An empty key counts as no key.
  bool has_api_key() const { return api_key && !api_key->empty(); }
};

// The 50 key names in record order.
const std::array<std::string_view, 50>& config_keys();
// "x-session-id", "x-litellm-session-id".
std::vector<std::string> default_session_headers();
// Keys whose values are credentials: never echoed in an error.
bool is_secret_key(std::string_view key);
// The same for command-line options ("--api-key").
bool is_secret_flag(std::string_view flag);

// Lays the 48 documented `QUILLET_*` variables over `config` (read through
// the process-wide environment store). Fails with `Env` on the first
// variable, in table order, whose value does not parse.
std::expected<void, ConfigError> apply_env_overrides(Config& config);

// The 48 variables of the overlay, in the order they are applied.
const std::array<std::string_view, 48>& env_override_names();
// The 50 names the start-up scrub keeps (the 48, `QUILLET_DATA` and
// `QUILLET_UNVALIDATED_ARCH`).
const std::array<std::string_view, 50>& documented_env_names();

// Value parsers shared by the overlay and the command line.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);
std::optional<float> parse_f32(std::string_view text);
// Split at every ','; each piece trimmed, ASCII-lowered when `lower`, and
// dropped when empty and `drop_empty`.
std::vector<std::string> split_comma_list(std::string_view text, bool lower, bool drop_empty);
// One JSON value with only white space around it, or nullopt.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// The three settings re-read from the file while the runner serves.
struct LiveFields {
  std::vector<nlohmann::json> mcp_servers;
  std::optional<std::string> web_search_provider;
  std::optional<std::string> web_search_api_key;

  LiveFields();
  LiveFields(const LiveFields&);
  LiveFields(LiveFields&&) noexcept;
  LiveFields& operator=(const LiveFields&);
  LiveFields& operator=(LiveFields&&) noexcept;
  ~LiveFields();
};

// Reads the three live keys of a settings document and skips every other
// key. The error text shows the place of the fault.
std::expected<LiveFields, std::string> decode_live_fields(std::string text);

}  // namespace quillet::runner
