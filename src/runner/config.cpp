#include "runner/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <nlohmann/json.hpp>
#include <utility>

#include "admin/data_dir.hpp"
#include "common/display.hpp"
#include "common/json_depth.hpp"
#include "common/env.hpp"
#include "runner/text_util.hpp"
#include "runner/toml_doc.hpp"

namespace quillet::runner {

using nlohmann::json;
using toml::Kind;
using toml::Span;
using toml::Value;

std::string_view forensics_auto_name(ForensicsAuto a) {
  switch (a) {
    case ForensicsAuto::Off: return "off";
    case ForensicsAuto::Images: return "images";
    case ForensicsAuto::All: return "all";
  }
  return "off";
}

// ---------------------------------------------------------------- ConfigError

namespace {

bool is_secret_env(std::string_view name) {
  return name == "QUILLET_MCP_SERVERS" || name == "QUILLET_API_KEY" || name == "QUILLET_WEB_SEARCH_API_KEY";
}
constexpr std::string_view kHiddenValue = "(value hidden: it may hold credentials)";

}  // namespace

bool is_secret_flag(std::string_view flag) {
  return flag == "--mcp-servers" || flag == "--api-key" || flag == "--web-search-api-key";
}

ConfigError ConfigError::read(std::string path, std::string io_error) {
  ConfigError e;
  e.kind_ = Kind::Read;
  e.subject_ = std::move(path);
  e.detail_ = std::move(io_error);
  return e;
}
ConfigError ConfigError::parse(std::string path, std::string toml_error) {
  ConfigError e;
  e.kind_ = Kind::Parse;
  e.subject_ = std::move(path);
  e.detail_ = std::move(toml_error);
  return e;
}
ConfigError ConfigError::env(std::string name, std::string value) {
  ConfigError e;
  e.kind_ = Kind::Env;
  bool secret = is_secret_env(name);
  e.subject_ = std::move(name);
  e.detail_ = secret ? std::string(kHiddenValue) : common::debug_str(value);
  return e;
}
ConfigError ConfigError::flag(std::string flag, std::string value) {
  ConfigError e;
  e.kind_ = Kind::Flag;
  bool secret = is_secret_flag(flag);
  e.subject_ = std::move(flag);
  e.detail_ = secret ? std::string(kHiddenValue) : common::debug_str(value);
  return e;
}
ConfigError ConfigError::other(std::string text) {
  ConfigError e;
  e.kind_ = Kind::Other;
  e.detail_ = std::move(text);
  return e;
}

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Read: return "could not read config file " + subject_ + ": " + detail_;
    case Kind::Parse: return "config file " + subject_ + " is invalid: " + detail_;
    case Kind::Env: return "environment override " + subject_ + " is invalid: " + detail_;
    case Kind::Flag: return "flag " + subject_ + " has an invalid value: " + detail_;
    case Kind::Other: return detail_;
  }
  return detail_;
}

// ---------------------------------------------------------------- Config

Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

namespace {
bool same_float(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return std::memcmp(&*a, &*b, sizeof(float)) == 0;
}
}  // namespace

bool Config::operator==(const Config& o) const {
  return host == o.host && port == o.port && model_dirs == o.model_dirs && model == o.model &&
         catalog == o.catalog && device == o.device && gpu == o.gpu && kernel_pack == o.kernel_pack &&
         max_ctx == o.max_ctx && max_batch == o.max_batch && mmproj == o.mmproj && mtp == o.mtp &&
         fp8_native == o.fp8_native && vram_budget == o.vram_budget && kv_offload == o.kv_offload &&
         max_tokens == o.max_tokens && api_key == o.api_key && no_auth == o.no_auth &&
         web_search_provider == o.web_search_provider && web_search_api_key == o.web_search_api_key &&
         pdf_max_pages == o.pdf_max_pages && pdf_page_long_edge == o.pdf_page_long_edge &&
         max_output_ceiling == o.max_output_ceiling && ratelimit_per_minute == o.ratelimit_per_minute &&
         ratelimit_per_day == o.ratelimit_per_day && trusted_proxy == o.trusted_proxy && same_float(temp, o.temp) &&
         top_k == o.top_k && same_float(top_p, o.top_p) && same_float(min_p, o.min_p) &&
         same_float(repeat_penalty, o.repeat_penalty) && repeat_last_n == o.repeat_last_n && seed == o.seed &&
         kv_cache_dtype == o.kv_cache_dtype && served_model_name == o.served_model_name && no_spec == o.no_spec &&
         spec == o.spec && no_events == o.no_events && no_metrics == o.no_metrics &&
         metrics_auth == o.metrics_auth && vad_gate == o.vad_gate && session_headers == o.session_headers &&
         aliases == o.aliases && variants == o.variants && strip_params == o.strip_params &&
         force_params == o.force_params && concurrency_limit == o.concurrency_limit &&
         mcp_servers == o.mcp_servers && forensics == o.forensics && log_file == o.log_file;
}

std::vector<std::string> default_session_headers() { return {"x-session-id", "x-litellm-session-id"}; }

Config Config::default_config() {
  Config c;
  c.model_dirs = {admin::resolve_data_dir().path / "models"};
  c.session_headers = default_session_headers();
  return c;
}

const std::array<std::string_view, 50>& config_keys() {
  static const std::array<std::string_view, 50> keys = {
      "host", "port", "model_dirs", "model", "catalog", "device", "gpu", "kernel_pack", "max_ctx", "max_batch",
      "mmproj", "mtp", "fp8_native", "vram_budget", "kv_offload", "max_tokens", "api_key", "no_auth",
      "web_search_provider", "web_search_api_key", "pdf_max_pages", "pdf_page_long_edge", "max_output_ceiling",
      "ratelimit_per_minute", "ratelimit_per_day", "trusted_proxy", "temp", "top_k", "top_p", "min_p",
      "repeat_penalty", "repeat_last_n", "seed", "kv_cache_dtype", "served_model_name", "no_spec", "spec",
      "no_events", "no_metrics", "metrics_auth", "vad_gate", "session_headers", "aliases", "variants",
      "strip_params", "force_params", "concurrency_limit", "mcp_servers", "forensics", "log_file"};
  return keys;
}

bool is_secret_key(std::string_view key) {
  return key == "api_key" || key == "web_search_api_key" || key == "mcp_servers";
}

// ---------------------------------------------------------------- TOML values

namespace {

struct ValueFail {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;
};

[[noreturn]] void fail(std::string message, std::optional<Span> span = std::nullopt) {
  throw ValueFail{std::move(message), span, {}};
}

// Set while a secret key's value is read: its descriptions name only the kind.
thread_local bool g_secret_value = false;

std::string describe(const Value& v) {
  bool hide = g_secret_value;
  switch (v.kind) {
    case Kind::String: return hide ? "string" : "string " + common::debug_str(v.text);
    case Kind::Integer: {
      if (hide) return "integer";
      std::string text = toml::integer_text(v);
      if (toml::as_i64(v) || toml::as_u64(v)) return "integer `" + text + "`";
      bool u128 = !v.negative && v.magnitude >= (static_cast<unsigned __int128>(1) << 127);
      return "integer `" + text + (u128 ? "` as u128" : "` as i128");
    }
    case Kind::Float: {
      if (hide) return "floating point";
      std::string t = common::float_display(v.number);
      if (std::isfinite(v.number) && t.find('.') == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Kind::Boolean: return hide ? "boolean" : std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::Datetime: return "map";
    case Kind::Array: return "sequence";
    case Kind::Table: return "map";
  }
  return "map";
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}
[[noreturn]] void invalid_value(const Value& v, std::string_view expected) {
  fail("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// Runs `read` for the value under `key`: an error without a place is placed
// at the value, and the key goes in front of the error's key chain.
template <typename F>
void under_key(const std::string& key, const Value& v, F&& read) {
  try {
    read();
  } catch (ValueFail& f) {
    if (!f.span) f.span = v.span;
    f.keys.insert(f.keys.begin(), key);
    throw;
  }
}

// An array element: placed at the element, no key.
template <typename F>
void at_element(const Value& v, F&& read) {
  try {
    read();
  } catch (ValueFail& f) {
    if (!f.span) f.span = v.span;
    throw;
  }
}

std::string read_text(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "a string");
  return v.text;
}

std::filesystem::path read_path(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "path string");
  return std::filesystem::path(v.text);
}

IpAddr read_ip(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "IP address");
  auto ip = IpAddr::parse(v.text);
  if (!ip) fail("invalid IP address syntax");
  return *ip;
}

bool read_bool(const Value& v) {
  if (v.kind != Kind::Boolean) invalid_type(v, "a boolean");
  return v.boolean;
}

std::uint64_t read_uint(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind != Kind::Integer) invalid_type(v, expected);
  auto u = toml::as_u64(v);
  if (u) {
    if (*u > max) invalid_value(v, expected);
    return *u;
  }
  if (toml::as_i64(v)) invalid_value(v, expected);  // negative
  invalid_type(v, expected);                        // beyond 64 bits
}

std::uint16_t read_u16(const Value& v) { return static_cast<std::uint16_t>(read_uint(v, 65535, "u16")); }
std::uint32_t read_u32(const Value& v) { return static_cast<std::uint32_t>(read_uint(v, 4294967295u, "u32")); }
std::uint64_t read_u64(const Value& v) { return read_uint(v, UINT64_MAX, "u64"); }
std::uint64_t read_usize(const Value& v) { return read_uint(v, UINT64_MAX, "usize"); }

// Round to the nearest 32-bit float; beyond its range an infinity.
float to_f32(double d) {
  if (std::isnan(d)) return std::copysign(std::numeric_limits<float>::quiet_NaN(), static_cast<float>(std::signbit(d) ? -1 : 1));
  // FLT_MAX plus half an ulp rounds (to even) up to infinity.
  constexpr double kLimit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::fabs(d) >= kLimit) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d < 0 ? -1 : 1));
  return static_cast<float>(d);
}

double read_number(const Value& v, std::string_view expected) {
  if (v.kind == Kind::Float) return v.number;
  if (v.kind == Kind::Integer) {
    if (auto i = toml::as_i64(v)) return static_cast<double>(*i);
    if (auto u = toml::as_u64(v)) return static_cast<double>(*u);
  }
  invalid_type(v, expected);
}

float read_f32(const Value& v) {
  if (v.kind == Kind::Integer) {
    if (auto i = toml::as_i64(v)) return static_cast<float>(*i);
    if (auto u = toml::as_u64(v)) return static_cast<float>(*u);
  }
  return to_f32(read_number(v, "f32"));
}

double read_f64(const Value& v) { return read_number(v, "f64"); }

std::vector<std::string> read_text_list(const Value& v) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v.array) at_element(e, [&] { out.push_back(read_text(e)); });
  return out;
}

std::vector<std::filesystem::path> read_path_list(const Value& v) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<std::filesystem::path> out;
  for (const auto& e : v.array) at_element(e, [&] { out.push_back(read_path(e)); });
  return out;
}

constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

json to_json(const Value& v) {
  switch (v.kind) {
    case Kind::String: return json(v.text);
    case Kind::Integer:
      if (auto i = toml::as_i64(v)) return json(*i);
      if (auto u = toml::as_u64(v)) return json(*u);
      fail("JSON number out of range", v.span);
    case Kind::Float:
      if (!std::isfinite(v.number)) return json(nullptr);
      return json(v.number);
    case Kind::Boolean: return json(v.boolean);
    case Kind::Datetime: {
      json o = json::object();
      o[std::string(kDatetimeKey)] = v.text;
      return o;
    }
    case Kind::Array: {
      json a = json::array();
      for (const auto& e : v.array) a.push_back(to_json(e));
      return a;
    }
    case Kind::Table: {
      json o = json::object();
      for (const auto& e : v.table) under_key(e.key, e.value, [&] { o[e.key] = to_json(e.value); });
      return o;
    }
  }
  return json(nullptr);
}

std::vector<json> read_json_list(const Value& v) {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<json> out;
  for (const auto& e : v.array) at_element(e, [&] { out.push_back(to_json(e)); });
  return out;
}

std::map<std::string, json> read_json_map(const Value& v) {
  std::map<std::string, json> out;
  if (v.kind == Kind::Datetime) {
    out[std::string(kDatetimeKey)] = v.text;
    return out;
  }
  if (v.kind != Kind::Table) invalid_type(v, "a map");
  for (const auto& e : v.table) under_key(e.key, e.value, [&] { out[e.key] = to_json(e.value); });
  return out;
}

// "`a` or `b`" for two names, else "one of `a`, `b`, ...".
std::string key_list(std::span<const std::string_view> names) {
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

[[noreturn]] void unknown_field(const toml::Entry& e, const std::string& expected) {
  fail("unknown field `" + e.key + "`, expected " + expected, e.key_span);
}

// A sub-record's value that is neither a table nor an array.
void check_record_form(const Value& v, std::string_view struct_name, const std::string& keys) {
  if (v.kind == Kind::Datetime) fail("unknown field `" + std::string(kDatetimeKey) + "`, expected " + keys);
  if (v.kind != Kind::Table && v.kind != Kind::Array) invalid_type(v, struct_name);
}

// A record whose fields all have defaults, from a table (keys in byte order)
// or an array (fields by position, extra elements ignored); `set(i, value)`
// reads field i of `fields`.
template <std::size_t N, typename Set>
void read_record(const Value& v, std::string_view struct_name, const std::array<std::string_view, N>& fields,
                 Set&& set) {
  const std::string keys = key_list(fields);
  check_record_form(v, struct_name, keys);
  if (v.kind == Kind::Array) {
    for (std::size_t i = 0; i < v.array.size() && i < N; ++i) at_element(v.array[i], [&] { set(i, v.array[i]); });
    return;
  }
  for (const auto& e : v.table) {
    auto it = std::find(fields.begin(), fields.end(), e.key);
    if (it == fields.end()) unknown_field(e, keys);
    under_key(e.key, e.value, [&] { set(static_cast<std::size_t>(it - fields.begin()), e.value); });
  }
}

KvOffload read_kv_offload(const Value& v) {
  static constexpr std::array<std::string_view, 4> kFields = {"enabled", "ram_gb", "nvme_gb", "nvme_path"};
  KvOffload out;
  read_record(v, "struct KvOffload", kFields, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: out.enabled = read_bool(x); break;
      case 1: out.ram_gb = read_f64(x); break;
      case 2: out.nvme_gb = read_f64(x); break;
      case 3: out.nvme_path = read_path(x); break;
    }
  });
  return out;
}

CatalogRef read_catalog(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"model", "artifact"};
  static const std::string keys = key_list(kFields);
  check_record_form(v, "struct CatalogRef", keys);
  CatalogRef out;
  if (v.kind == Kind::Array) {
    if (v.array.empty()) fail("invalid length 0, expected struct CatalogRef with 2 elements");
    at_element(v.array[0], [&] { out.model = read_text(v.array[0]); });
    if (v.array.size() > 1) at_element(v.array[1], [&] { out.artifact = read_text(v.array[1]); });
    return out;
  }
  bool have_model = false;
  for (const auto& e : v.table) {
    if (e.key == "model") {
      under_key(e.key, e.value, [&] { out.model = read_text(e.value); });
      have_model = true;
    } else if (e.key == "artifact") {
      under_key(e.key, e.value, [&] { out.artifact = read_text(e.value); });
    } else {
      unknown_field(e, keys);
    }
  }
  if (!have_model) fail("missing field `model`");
  return out;
}

ForensicsAuto auto_variant(const std::string& name, std::optional<Span> at) {
  if (name == "off") return ForensicsAuto::Off;
  if (name == "images") return ForensicsAuto::Images;
  if (name == "all") return ForensicsAuto::All;
  fail("unknown variant `" + name + "`, expected one of `off`, `images`, `all`", at);
}

ForensicsAuto read_forensics_auto(const Value& v) {
  if (v.kind == Kind::String) return auto_variant(v.text, std::nullopt);
  if (v.kind != Kind::Table) fail("wanted string or table");
  if (v.table.empty()) fail("wanted exactly 1 element, found 0 elements");
  if (v.table.size() > 1) fail("wanted exactly 1 element, more than 1 element");
  const toml::Entry& e = v.table.front();
  ForensicsAuto a = auto_variant(e.key, e.key_span);
  const Value& inner = e.value;
  switch (inner.kind) {
    case Kind::Table:
      if (!inner.table.empty()) fail("expected empty table", e.key_span);
      break;
    case Kind::Array:
      if (!inner.array.empty()) fail("expected empty array", e.key_span);
      break;
    case Kind::String: fail("expected table, found string", e.key_span);
    case Kind::Integer: fail("expected table, found integer", e.key_span);
    case Kind::Float: fail("expected table, found float", e.key_span);
    case Kind::Boolean: fail("expected table, found boolean", e.key_span);
    case Kind::Datetime: fail("expected table, found datetime", e.key_span);
  }
  return a;
}

ForensicsConfig read_forensics(const Value& v) {
  static constexpr std::array<std::string_view, 4> kFields = {"enabled", "auto", "tool", "device"};
  ForensicsConfig out;
  read_record(v, "struct ForensicsConfig", kFields, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: out.enabled = read_bool(x); break;
      case 1: out.auto_ = read_forensics_auto(x); break;
      case 2: out.tool = read_bool(x); break;
      case 3: out.device = read_usize(x); break;
    }
  });
  return out;
}

using FieldReader = void (*)(Config&, const Value&);

struct FieldDef {
  std::string_view key;
  FieldReader read;
};

// One reader per key, in record order.
const std::array<FieldDef, 50>& field_defs() {
  static const std::array<FieldDef, 50> defs = {{
      {"host", [](Config& c, const Value& v) { c.host = read_ip(v); }},
      {"port", [](Config& c, const Value& v) { c.port = read_u16(v); }},
      {"model_dirs", [](Config& c, const Value& v) { c.model_dirs = read_path_list(v); }},
      {"model", [](Config& c, const Value& v) { c.model = read_path(v); }},
      {"catalog", [](Config& c, const Value& v) { c.catalog = read_catalog(v); }},
      {"device", [](Config& c, const Value& v) { c.device = read_text(v); }},
      {"gpu", [](Config& c, const Value& v) { c.gpu = read_text(v); }},
      {"kernel_pack", [](Config& c, const Value& v) { c.kernel_pack = read_path(v); }},
      {"max_ctx", [](Config& c, const Value& v) { c.max_ctx = read_usize(v); }},
      {"max_batch", [](Config& c, const Value& v) { c.max_batch = read_usize(v); }},
      {"mmproj", [](Config& c, const Value& v) { c.mmproj = read_path(v); }},
      {"mtp", [](Config& c, const Value& v) { c.mtp = read_path(v); }},
      {"fp8_native", [](Config& c, const Value& v) { c.fp8_native = read_path(v); }},
      {"vram_budget", [](Config& c, const Value& v) { c.vram_budget = read_u64(v); }},
      {"kv_offload", [](Config& c, const Value& v) { c.kv_offload = read_kv_offload(v); }},
      {"max_tokens", [](Config& c, const Value& v) { c.max_tokens = read_usize(v); }},
      {"api_key", [](Config& c, const Value& v) { c.api_key = read_text(v); }},
      {"no_auth", [](Config& c, const Value& v) { c.no_auth = read_bool(v); }},
      {"web_search_provider", [](Config& c, const Value& v) { c.web_search_provider = read_text(v); }},
      {"web_search_api_key", [](Config& c, const Value& v) { c.web_search_api_key = read_text(v); }},
      {"pdf_max_pages", [](Config& c, const Value& v) { c.pdf_max_pages = read_usize(v); }},
      {"pdf_page_long_edge", [](Config& c, const Value& v) { c.pdf_page_long_edge = read_u32(v); }},
      {"max_output_ceiling", [](Config& c, const Value& v) { c.max_output_ceiling = read_usize(v); }},
      {"ratelimit_per_minute", [](Config& c, const Value& v) { c.ratelimit_per_minute = read_u32(v); }},
      {"ratelimit_per_day", [](Config& c, const Value& v) { c.ratelimit_per_day = read_u32(v); }},
      {"trusted_proxy", [](Config& c, const Value& v) { c.trusted_proxy = read_bool(v); }},
      {"temp", [](Config& c, const Value& v) { c.temp = read_f32(v); }},
      {"top_k", [](Config& c, const Value& v) { c.top_k = read_usize(v); }},
      {"top_p", [](Config& c, const Value& v) { c.top_p = read_f32(v); }},
      {"min_p", [](Config& c, const Value& v) { c.min_p = read_f32(v); }},
      {"repeat_penalty", [](Config& c, const Value& v) { c.repeat_penalty = read_f32(v); }},
      {"repeat_last_n", [](Config& c, const Value& v) { c.repeat_last_n = read_usize(v); }},
      {"seed", [](Config& c, const Value& v) { c.seed = read_u64(v); }},
      {"kv_cache_dtype", [](Config& c, const Value& v) { c.kv_cache_dtype = read_text(v); }},
      {"served_model_name", [](Config& c, const Value& v) { c.served_model_name = read_text(v); }},
      {"no_spec", [](Config& c, const Value& v) { c.no_spec = read_bool(v); }},
      {"spec", [](Config& c, const Value& v) { c.spec = read_text(v); }},
      {"no_events", [](Config& c, const Value& v) { c.no_events = read_bool(v); }},
      {"no_metrics", [](Config& c, const Value& v) { c.no_metrics = read_bool(v); }},
      {"metrics_auth", [](Config& c, const Value& v) { c.metrics_auth = read_bool(v); }},
      {"vad_gate", [](Config& c, const Value& v) { c.vad_gate = read_bool(v); }},
      {"session_headers", [](Config& c, const Value& v) { c.session_headers = read_text_list(v); }},
      {"aliases", [](Config& c, const Value& v) { c.aliases = read_text_list(v); }},
      {"variants", [](Config& c, const Value& v) { c.variants = read_json_map(v); }},
      {"strip_params", [](Config& c, const Value& v) { c.strip_params = read_text_list(v); }},
      {"force_params", [](Config& c, const Value& v) { c.force_params = read_json_map(v); }},
      {"concurrency_limit", [](Config& c, const Value& v) { c.concurrency_limit = read_usize(v); }},
      {"mcp_servers", [](Config& c, const Value& v) { c.mcp_servers = read_json_list(v); }},
      {"forensics", [](Config& c, const Value& v) { c.forensics = read_forensics(v); }},
      {"log_file", [](Config& c, const Value& v) { c.log_file = read_path(v); }},
  }};
  return defs;
}

// Keys that look like a misspelt credential: their value is masked too when
// the line is quoted for an unknown-key error.
bool looks_secret(std::string_view key) {
  std::string lower;
  for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos || lower.find("password") != std::string::npos;
}

bool secret_root_key(std::string_view key) { return is_secret_key(key) || looks_secret(key); }

toml::Error to_toml_error(ValueFail&& f, const toml::Document& doc) {
  toml::Error e;
  e.message = std::move(f.message);
  e.span = f.span;
  e.keys = std::move(f.keys);
  e.document = doc.text;
  e.masked = doc.secret_spans;
  // The quoted line may also name a secret in a comment ("port = x # api_key = ...").
  if (f.span && doc.text) toml::mask_secret_mentions(*doc.text, f.span->begin, &secret_root_key, e.masked);
  return e;
}

std::expected<void, toml::Error> read_config_table(const toml::Document& doc, Config& out) {
  const auto& defs = field_defs();
  for (const auto& e : doc.root.table) {
    auto def = std::find_if(defs.begin(), defs.end(), [&](const FieldDef& d) { return d.key == e.key; });
    g_secret_value = is_secret_key(e.key);
    try {
      if (def == defs.end()) unknown_field(e, key_list(config_keys()));
      under_key(e.key, e.value, [&] { def->read(out, e.value); });
    } catch (ValueFail& f) {
      g_secret_value = false;
      return std::unexpected(to_toml_error(std::move(f), doc));
    }
    g_secret_value = false;
  }
  return {};
}

std::string lossy_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace

std::expected<Config, ConfigError> Config::load_text(std::string text, const std::filesystem::path& path) {
  auto doc = toml::parse(std::move(text), &secret_root_key);
  if (!doc) return std::unexpected(ConfigError::parse(lossy_path(path), doc.error().to_string()));
  Config out = default_config();
  if (auto r = read_config_table(*doc, out); !r)
    return std::unexpected(ConfigError::parse(lossy_path(path), r.error().to_string()));
  return out;
}

std::expected<Config, ConfigError> Config::load_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(ConfigError::read(lossy_path(path), text.error()));
  return load_text(std::move(*text), path);
}

// ---------------------------------------------------------------- live fields

LiveFields::LiveFields() = default;
LiveFields::LiveFields(const LiveFields&) = default;
LiveFields::LiveFields(LiveFields&&) noexcept = default;
LiveFields& LiveFields::operator=(const LiveFields&) = default;
LiveFields& LiveFields::operator=(LiveFields&&) noexcept = default;
LiveFields::~LiveFields() = default;

std::expected<LiveFields, std::string> decode_live_fields(std::string text) {
  auto doc = toml::parse(std::move(text), &secret_root_key);
  if (!doc) return std::unexpected(doc.error().to_string());
  LiveFields out;
  for (const auto& e : doc->root.table) {
    g_secret_value = is_secret_key(e.key);
    try {
      if (e.key == "mcp_servers") {
        under_key(e.key, e.value, [&] { out.mcp_servers = read_json_list(e.value); });
      } else if (e.key == "web_search_provider") {
        under_key(e.key, e.value, [&] { out.web_search_provider = read_text(e.value); });
      } else if (e.key == "web_search_api_key") {
        under_key(e.key, e.value, [&] { out.web_search_api_key = read_text(e.value); });
      }
    } catch (ValueFail& f) {
      g_secret_value = false;
      return std::unexpected(to_toml_error(std::move(f), *doc).to_string());
    }
    g_secret_value = false;
  }
  return out;
}

// ---------------------------------------------------------------- environment

std::vector<std::string> split_comma_list(std::string_view text, bool lower, bool drop_empty) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string piece = trim_ws(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (lower)
      for (auto& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!(drop_empty && piece.empty())) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<float> parse_f32(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity") return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (lower == "nan") return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  std::size_t i = 0, mant = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  float f = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the double reading.
    double d = std::strtod(std::string(body).c_str(), nullptr);
    f = to_f32(d);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -f : f;
}

namespace {

std::optional<std::string> env_nonempty(std::string_view name) {
  auto v = common::env::get(name);
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool truthy_word(std::string_view v) { return v == "1" || v == "true" || v == "yes" || v == "on"; }

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// Each setter parses one value form into a field, plain or optional;
// false: the value is invalid.
template <typename Field>
bool set_uint(Field& field, const std::string& v) {
  using U = typename Unwrap<Field>::type;
  auto n = parse_unsigned_decimal(v, std::numeric_limits<U>::max());
  if (!n) return false;
  field = static_cast<U>(*n);
  return true;
}

bool set_f32(std::optional<float>& field, const std::string& v) {
  auto f = parse_f32(v);
  if (!f) return false;
  field = *f;
  return true;
}

template <typename Field>
bool set_text(Field& field, const std::string& v) {
  field = v;
  return true;
}

template <typename Field>
bool set_path(Field& field, const std::string& v) {
  field = std::filesystem::path(v);
  return true;
}

bool set_word_switch(bool& field, const std::string& v) {
  field = truthy_word(v);
  return true;
}

bool set_presence(bool& field, const std::string&) {
  field = true;
  return true;
}

bool set_names(std::vector<std::string>& field, const std::string& v) {
  field = split_comma_list(v, false, true);
  return true;
}

bool set_json_object(std::map<std::string, json>& field, const std::string& v) {
  auto j = parse_json_text(v);
  if (!j || !j->is_object()) return false;
  field.clear();
  for (auto it = j->begin(); it != j->end(); ++it) field[it.key()] = it.value();
  return true;
}

using Apply = bool (*)(Config&, const std::string&);

struct EnvDef {
  std::string_view name;
  Apply apply;
};

#define QL_ENV(NAME, SETTER, FIELD) \
  EnvDef { NAME, [](Config& c, const std::string& v) { return SETTER(c.FIELD, v); } }

const std::array<EnvDef, 48>& env_defs() {
  static const std::array<EnvDef, 48> defs = {{
      {"QUILLET_HOST",
       [](Config& c, const std::string& v) {
         auto ip = IpAddr::parse(v);
         if (ip) c.host = *ip;
         return ip.has_value();
       }},
      QL_ENV("QUILLET_PORT", set_uint, port),
      QL_ENV("QUILLET_MODEL", set_path, model),
      {"QUILLET_MODEL_DIRS",
       [](Config& c, const std::string& v) {
         c.model_dirs.clear();
         for (auto& piece : split_comma_list(v, false, false)) c.model_dirs.emplace_back(piece);
         return true;
       }},
      QL_ENV("QUILLET_DEVICE", set_text, device),
      QL_ENV("QUILLET_GPU", set_text, gpu),
      QL_ENV("QUILLET_KERNEL_PACK", set_path, kernel_pack),
      QL_ENV("QUILLET_MAX_CTX", set_uint, max_ctx),
      QL_ENV("QUILLET_MAX_BATCH", set_uint, max_batch),
      QL_ENV("QUILLET_MMPROJ", set_path, mmproj),
      QL_ENV("QUILLET_MTP", set_path, mtp),
      QL_ENV("QUILLET_FP8_NATIVE", set_path, fp8_native),
      QL_ENV("QUILLET_NVFP4_NATIVE", set_path, fp8_native),
      QL_ENV("QUILLET_VRAM_BUDGET", set_uint, vram_budget),
      QL_ENV("QUILLET_MAX_OUTPUT_TOKENS", set_uint, max_tokens),
      QL_ENV("QUILLET_MAX_OUTPUT_CEILING", set_uint, max_output_ceiling),
      QL_ENV("QUILLET_RATELIMIT_PER_MINUTE", set_uint, ratelimit_per_minute),
      QL_ENV("QUILLET_RATELIMIT_PER_DAY", set_uint, ratelimit_per_day),
      QL_ENV("QUILLET_TRUSTED_PROXY", set_word_switch, trusted_proxy),
      QL_ENV("QUILLET_TEMP", set_f32, temp),
      QL_ENV("QUILLET_TOP_K", set_uint, top_k),
      QL_ENV("QUILLET_TOP_P", set_f32, top_p),
      QL_ENV("QUILLET_MIN_P", set_f32, min_p),
      QL_ENV("QUILLET_REPEAT_PENALTY", set_f32, repeat_penalty),
      QL_ENV("QUILLET_REPEAT_LAST_N", set_uint, repeat_last_n),
      QL_ENV("QUILLET_SEED", set_uint, seed),
      QL_ENV("QUILLET_KV_CACHE_DTYPE", set_text, kv_cache_dtype),
      QL_ENV("QUILLET_SERVED_MODEL_NAME", set_text, served_model_name),
      QL_ENV("QUILLET_NO_SPEC", set_presence, no_spec),
      QL_ENV("QUILLET_SPEC", set_text, spec),
      QL_ENV("QUILLET_NO_EVENTS", set_presence, no_events),
      QL_ENV("QUILLET_NO_METRICS", set_presence, no_metrics),
      {"QUILLET_METRICS_AUTH",
       [](Config& c, const std::string& v) {
         c.metrics_auth = (v == "1" || v == "true" || v == "on");
         return true;
       }},
      QL_ENV("QUILLET_VAD_GATE", set_presence, vad_gate),
      {"QUILLET_SESSION_HEADERS",
       [](Config& c, const std::string& v) {
         c.session_headers = split_comma_list(v, true, true);
         return true;
       }},
      QL_ENV("QUILLET_API_KEY", set_text, api_key),
      QL_ENV("QUILLET_NO_AUTH", set_word_switch, no_auth),
      QL_ENV("QUILLET_WEB_SEARCH_PROVIDER", set_text, web_search_provider),
      {"QUILLET_MCP_SERVERS",
       [](Config& c, const std::string& v) {
         auto j = parse_json_text(v);
         if (!j || !j->is_array()) return false;
         c.mcp_servers.assign(j->begin(), j->end());
         return true;
       }},
      QL_ENV("QUILLET_LOG_FILE", set_path, log_file),
      QL_ENV("QUILLET_WEB_SEARCH_API_KEY", set_text, web_search_api_key),
      QL_ENV("QUILLET_PDF_MAX_PAGES", set_uint, pdf_max_pages),
      QL_ENV("QUILLET_PDF_PAGE_LONG_EDGE", set_uint, pdf_page_long_edge),
      QL_ENV("QUILLET_ALIASES", set_names, aliases),
      QL_ENV("QUILLET_VARIANTS", set_json_object, variants),
      QL_ENV("QUILLET_STRIP_PARAMS", set_names, strip_params),
      QL_ENV("QUILLET_FORCE_PARAMS", set_json_object, force_params),
      QL_ENV("QUILLET_CONCURRENCY_LIMIT", set_uint, concurrency_limit),
  }};
  return defs;
}

#undef QL_ENV

}  // namespace

namespace {

// Whether arrays and objects nest deeper than `limit`. JSON values are copied
// and printed recursively, so a deeply nested one would exhaust the stack.
bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
  return common::json_too_deep_at(text, limit) != std::string_view::npos;
}

}  // namespace

std::optional<json> parse_json_text(std::string_view text) {
  // Only JSON white space may surround the value: no byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF") || json_nests_deeper_than(text, 128)) return std::nullopt;
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::expected<void, ConfigError> apply_env_overrides(Config& config) {
  for (const auto& def : env_defs()) {
    auto value = env_nonempty(def.name);
    if (!value) continue;
    if (!def.apply(config, *value)) return std::unexpected(ConfigError::env(std::string(def.name), *value));
  }
  return {};
}

const std::array<std::string_view, 48>& env_override_names() {
  static const std::array<std::string_view, 48> names = [] {
    std::array<std::string_view, 48> out{};
    for (std::size_t i = 0; i < 48; ++i) out[i] = env_defs()[i].name;
    return out;
  }();
  return names;
}

const std::array<std::string_view, 50>& documented_env_names() {
  static const std::array<std::string_view, 50> names = [] {
    std::array<std::string_view, 50> out{};
    for (std::size_t i = 0; i < 48; ++i) out[i] = env_defs()[i].name;
    out[48] = "QUILLET_DATA";
    out[49] = "QUILLET_UNVALIDATED_ARCH";
    return out;
  }();
  return names;
}

}  // namespace quillet::runner
