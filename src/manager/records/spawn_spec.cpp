#include "manager/records/spawn_spec.hpp"

#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"
#include "manager/records/text.hpp"

namespace quillet::manager::records {

using json_record::defaulted;
using json_record::field;
using json_record::Mode;
using json_record::Record;
using json_record::Unknown;
using nlohmann::json;

const Record<ForensicsSpec>& ForensicsSpec::record() {
  static const Record<ForensicsSpec> r{"ForensicsSpec",
                                       Unknown::Skip,
                                       {defaulted<&ForensicsSpec::enabled>("enabled"),
                                        field<&ForensicsSpec::auto_>("auto", Mode::OptionalTrailing),
                                        field<&ForensicsSpec::tool>("tool", Mode::OptionalTrailing),
                                        field<&ForensicsSpec::device>("device", Mode::OptionalTrailing)}};
  return r;
}

const Record<KvOffloadSpec>& KvOffloadSpec::record() {
  static const Record<KvOffloadSpec> r{"KvOffloadSpec",
                                       Unknown::Skip,
                                       {defaulted<&KvOffloadSpec::enabled>("enabled"),
                                        defaulted<&KvOffloadSpec::ram_gb>("ram_gb"),
                                        defaulted<&KvOffloadSpec::nvme_gb>("nvme_gb"),
                                        field<&KvOffloadSpec::nvme_path>("nvme_path", Mode::OptionalTrailing)}};
  return r;
}

json_record::Result<void> read_gpu_selector(json_record::Source& src, std::optional<std::string>& out) {
  json v;
  if (auto r = src.read_value(v); !r) return r;
  if (v.is_null()) {
    out.reset();
  } else if (v.is_number()) {
    out = v.dump();
  } else if (v.is_string()) {
    std::string t = trim_white_space(v.get_ref<const std::string&>());
    if (t.empty()) out.reset();
    else out = std::move(t);
  } else {
    return std::unexpected(src.error(json_record::Category::Data, "gpu: expected a device index or UUID string, got " + v.dump()));
  }
  return {};
}

const Record<SpawnSpec>& SpawnSpec::record() {
  // The first eleven elements of the positional form are always there; from
  // the twelfth on they may be left off the end.
  static const Record<SpawnSpec> r{
      "SpawnSpec",
      Unknown::Skip,
      {field<&SpawnSpec::model>("model"),
       field<&SpawnSpec::artifact>("artifact"),
       field<&SpawnSpec::drafter>("drafter"),
       defaulted<&SpawnSpec::pull>("pull"),
       defaulted<&SpawnSpec::fp8_native>("fp8_native"),
       field<&SpawnSpec::vision>("vision"),
       field<&SpawnSpec::port>("port"),
       field<&SpawnSpec::max_ctx>("max_ctx"),
       field<&SpawnSpec::max_batch>("max_batch"),
       field<&SpawnSpec::api_key>("api_key"),
       field<&SpawnSpec::runner_version>("runner_version"),
       json_record::custom_field<&SpawnSpec::gpu, &read_gpu_selector>("gpu", Mode::OptionalTrailing),
       defaulted<&SpawnSpec::persist>("persist"),
       defaulted<&SpawnSpec::pinned>("pinned"),
       field<&SpawnSpec::web_search_provider>("web_search_provider", Mode::OptionalTrailing),
       field<&SpawnSpec::web_search_api_key>("web_search_api_key", Mode::OptionalTrailing),
       defaulted<&SpawnSpec::mcp_servers>("mcp_servers"),
       field<&SpawnSpec::kv_cache_dtype>("kv_cache_dtype", Mode::OptionalTrailing),
       field<&SpawnSpec::spec>("spec", Mode::OptionalTrailing),
       field<&SpawnSpec::vram_budget>("vram_budget", Mode::OptionalTrailing),
       defaulted<&SpawnSpec::evict>("evict"),
       field<&SpawnSpec::forensics>("forensics", Mode::OptionalTrailing),
       field<&SpawnSpec::kv_offload>("kv_offload", Mode::OptionalTrailing)}};
  return r;
}

namespace {
}  // namespace

json to_json(const ForensicsSpec& f) {
  json o = {{"enabled", f.enabled}};
  if (f.auto_) o["auto"] = *f.auto_;
  if (f.tool) o["tool"] = *f.tool;
  if (f.device) o["device"] = *f.device;
  return o;
}

json to_json(const KvOffloadSpec& k) {
  json o = {{"enabled", k.enabled}, {"ram_gb", finite_or_null(k.ram_gb)}};
  if (k.nvme_gb != 0.0) o["nvme_gb"] = finite_or_null(k.nvme_gb);
  if (k.nvme_path) o["nvme_path"] = *k.nvme_path;
  return o;
}

void write_json(json_record::JsonWriter& w, const ForensicsSpec& f) {
  w.begin_object().member("enabled", f.enabled);
  if (f.auto_) w.member("auto", *f.auto_);
  if (f.tool) w.member("tool", *f.tool);
  if (f.device) w.member_u64("device", *f.device);
  w.end_object();
}

void write_json(json_record::JsonWriter& w, const KvOffloadSpec& k) {
  w.begin_object().member("enabled", k.enabled).member_f64("ram_gb", k.ram_gb);
  if (k.nvme_gb != 0.0) w.member_f64("nvme_gb", k.nvme_gb);
  if (k.nvme_path) w.member("nvme_path", *k.nvme_path);
  w.end_object();
}

json to_json(const SpawnSpec& s) {
  json evict = json::array();
  for (auto p : s.evict) evict.push_back(p);
  return json{{"model", s.model},
              {"artifact", nullable(s.artifact)},
              {"drafter", nullable(s.drafter)},
              {"pull", s.pull},
              {"fp8_native", s.fp8_native},
              {"vision", nullable(s.vision)},
              {"port", nullable(s.port)},
              {"max_ctx", nullable(s.max_ctx)},
              {"max_batch", nullable(s.max_batch)},
              {"api_key", nullable(s.api_key)},
              {"runner_version", nullable(s.runner_version)},
              {"gpu", nullable(s.gpu)},
              {"persist", s.persist},
              {"pinned", s.pinned},
              {"web_search_provider", nullable(s.web_search_provider)},
              {"web_search_api_key", nullable(s.web_search_api_key)},
              {"mcp_servers", json(s.mcp_servers)},
              {"kv_cache_dtype", nullable(s.kv_cache_dtype)},
              {"spec", nullable(s.spec)},
              {"vram_budget", nullable(s.vram_budget)},
              {"evict", std::move(evict)},
              {"forensics", s.forensics ? to_json(*s.forensics) : json(nullptr)},
              {"kv_offload", s.kv_offload ? to_json(*s.kv_offload) : json(nullptr)}};
}

}  // namespace quillet::manager::records
