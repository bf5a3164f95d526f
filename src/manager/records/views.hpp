#pragma once
// Output-only views of an endpoint's settings: the `config` object of a
// runner entry and the form values of an endpoint file.
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "manager/records/spawn_spec.hpp"

namespace quillet::manager::records {

struct RunnerConfigView {
  std::string model;
  std::optional<std::string> artifact, drafter;
  std::optional<std::uint64_t> max_ctx, max_batch;
  std::optional<std::string> gpu, kv_cache_dtype, spec;
  bool keyed = false;
  std::optional<std::string> api_key, runner_version, web_search_provider, web_search_api_key;
  std::vector<nlohmann::json> mcp_servers;
  std::optional<ForensicsSpec> forensics;
  std::optional<KvOffloadSpec> kv_offload;

  static RunnerConfigView from_spec(const SpawnSpec& s);
};

void write_json(json_record::JsonWriter& w, const RunnerConfigView& v);
nlohmann::json to_json(const RunnerConfigView& v);

struct ConfigProjection {
  SpawnSpec spec;                     // the endpoint file read as an endpoint record
  std::optional<std::string> weights;  // top-level `model` string of the file
  bool vision = false;                 // the file has a top-level `mmproj` key
};

// Steps 2 to 5 of the projection: `spec` is what the supervisor's parser
// made of `file_text`; the TOML text is looked at for `model` and `mmproj`.
std::expected<ConfigProjection, std::string> project_config(SpawnSpec spec, std::string_view file_text);
std::string write_json_text(const ConfigProjection& p);

}  // namespace quillet::manager::records
