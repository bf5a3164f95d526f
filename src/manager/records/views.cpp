#include "manager/records/views.hpp"

#include <nlohmann/json.hpp>

#include "manager/records/text.hpp"
#include <toml++/toml.h>

#include "json_record/writer.hpp"

namespace quillet::manager::records {

using json_record::JsonWriter;
using nlohmann::json;

namespace {

void opt_string(JsonWriter& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  v ? w.string(*v) : w.null();
}
void opt_u64(JsonWriter& w, std::string_view k, const std::optional<std::uint64_t>& v) {
  w.key(k);
  v ? w.u64(*v) : w.null();
}
void json_list(JsonWriter& w, std::string_view k, const std::vector<json>& items) {
  w.key(k).begin_array();
  for (const auto& e : items) w.value(e);
  w.end_array();
}

// The two optional blocks, each left out when none.
void write_blocks(JsonWriter& w, const std::optional<ForensicsSpec>& f, const std::optional<KvOffloadSpec>& k) {
  if (f) {
    w.key("forensics");
    write_json(w, *f);
  }
  if (k) {
    w.key("kv_offload");
    write_json(w, *k);
  }
}

}  // namespace

RunnerConfigView RunnerConfigView::from_spec(const SpawnSpec& s) {
  RunnerConfigView v;
  v.model = s.model;
  v.artifact = s.artifact;
  v.drafter = s.drafter;
  v.max_ctx = s.max_ctx;
  v.max_batch = s.max_batch;
  v.gpu = s.gpu;
  v.kv_cache_dtype = s.kv_cache_dtype;
  v.spec = s.spec;
  v.keyed = s.api_key.has_value();
  v.api_key = s.api_key;
  v.runner_version = s.runner_version;
  v.web_search_provider = s.web_search_provider;
  v.web_search_api_key = s.web_search_api_key;
  v.mcp_servers = s.mcp_servers;
  v.forensics = s.forensics;
  v.kv_offload = s.kv_offload;
  return v;
}

void write_json(JsonWriter& w, const RunnerConfigView& v) {
  w.begin_object().member("model", v.model);
  opt_string(w, "artifact", v.artifact);
  opt_string(w, "drafter", v.drafter);
  opt_u64(w, "max_ctx", v.max_ctx);
  opt_u64(w, "max_batch", v.max_batch);
  opt_string(w, "gpu", v.gpu);
  opt_string(w, "kv_cache_dtype", v.kv_cache_dtype);
  if (v.spec) w.member("spec", *v.spec);
  w.member("keyed", v.keyed);
  opt_string(w, "api_key", v.api_key);
  opt_string(w, "runner_version", v.runner_version);
  opt_string(w, "web_search_provider", v.web_search_provider);
  opt_string(w, "web_search_api_key", v.web_search_api_key);
  json_list(w, "mcp_servers", v.mcp_servers);
  write_blocks(w, v.forensics, v.kv_offload);
  w.end_object();
}

json to_json(const RunnerConfigView& v) {
  json o = {{"model", v.model},
            {"artifact", nullable(v.artifact)},
            {"drafter", nullable(v.drafter)},
            {"max_ctx", nullable(v.max_ctx)},
            {"max_batch", nullable(v.max_batch)},
            {"gpu", nullable(v.gpu)},
            {"kv_cache_dtype", nullable(v.kv_cache_dtype)},
            {"keyed", v.keyed},
            {"api_key", nullable(v.api_key)},
            {"runner_version", nullable(v.runner_version)},
            {"web_search_provider", nullable(v.web_search_provider)},
            {"web_search_api_key", nullable(v.web_search_api_key)},
            {"mcp_servers", json(v.mcp_servers)}};
  if (v.spec) o["spec"] = *v.spec;
  if (v.forensics) o["forensics"] = to_json(*v.forensics);
  if (v.kv_offload) o["kv_offload"] = to_json(*v.kv_offload);
  return o;
}

std::expected<ConfigProjection, std::string> project_config(SpawnSpec spec, std::string_view file_text) {
  if (file_text.starts_with("\xEF\xBB\xBF")) file_text.remove_prefix(3);
  toml::table doc;
  try {
    doc = toml::parse(file_text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  ConfigProjection p;
  if (auto m = doc["model"].value<std::string>()) p.weights = *m;
  p.vision = doc.contains("mmproj");
  p.spec = std::move(spec);
  return p;
}

std::string write_json_text(const ConfigProjection& p) {
  std::string out;
  JsonWriter w(out);
  const SpawnSpec& s = p.spec;
  w.begin_object().member("model", s.model);
  opt_string(w, "artifact", s.artifact);
  opt_string(w, "drafter", s.drafter);
  opt_string(w, "weights", p.weights);
  w.member("vision", p.vision).member("fp8_native", s.fp8_native);
  opt_u64(w, "max_ctx", s.max_ctx);
  opt_u64(w, "max_batch", s.max_batch);
  opt_string(w, "gpu", s.gpu);
  opt_string(w, "kv_cache_dtype", s.kv_cache_dtype);
  opt_string(w, "spec", s.spec);
  opt_string(w, "api_key", s.api_key);
  opt_u64(w, "vram_budget", s.vram_budget);
  opt_string(w, "web_search_provider", s.web_search_provider);
  opt_string(w, "web_search_api_key", s.web_search_api_key);
  json_list(w, "mcp_servers", s.mcp_servers);
  write_blocks(w, s.forensics, s.kv_offload);
  w.end_object();
  return out;
}

}  // namespace quillet::manager::records
