#pragma once
// The manager's record of one endpoint (`SpawnSpec`) with its two optional
// blocks. JSON only: read from a request body or a parsed value (object or
// positional form; unknown keys are passed over so that routes can carry
// members of their own beside the endpoint's fields) and written as a JSON value with
// every key. The endpoint file's TOML form is the supervisor's.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json_record/record.hpp"
#include "json_record/writer.hpp"

namespace quillet::manager::records {

struct ForensicsSpec {
  bool enabled = false;
  std::optional<std::string> auto_;  // "auto"
  std::optional<bool> tool;
  std::optional<std::uint64_t> device;
  static const json_record::Record<ForensicsSpec>& record();
  bool operator==(const ForensicsSpec&) const = default;
};

struct KvOffloadSpec {
  bool enabled = false;
  double ram_gb = 0.0;
  double nvme_gb = 0.0;
  std::optional<std::string> nvme_path;
  static const json_record::Record<KvOffloadSpec>& record();
  bool operator==(const KvOffloadSpec&) const = default;
};

struct SpawnSpec {
  std::string model;
  std::optional<std::string> artifact;
  std::optional<std::string> drafter;
  bool pull = false;
  bool fp8_native = false;
  std::optional<bool> vision;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> max_ctx;
  std::optional<std::uint64_t> max_batch;
  std::optional<std::string> api_key;
  std::optional<std::string> runner_version;
  std::optional<std::string> gpu;  // normalised selector text
  bool persist = true;
  bool pinned = false;
  std::optional<std::string> web_search_provider;
  std::optional<std::string> web_search_api_key;
  std::vector<nlohmann::json> mcp_servers;
  std::optional<std::string> kv_cache_dtype;
  std::optional<std::string> spec;
  std::optional<std::uint64_t> vram_budget;
  std::vector<std::uint16_t> evict;
  std::optional<ForensicsSpec> forensics;
  std::optional<KvOffloadSpec> kv_offload;
  static const json_record::Record<SpawnSpec>& record();
};

// The `gpu` key: a number gives its JSON text, a string its trimmed text
// (empty: none), null none; anything else is refused.
json_record::Result<void> read_gpu_selector(json_record::Source& src, std::optional<std::string>& out);

// Writers. Values keep their keys in byte order; text keeps declaration order.
nlohmann::json to_json(const SpawnSpec& s);
nlohmann::json to_json(const ForensicsSpec& f);
nlohmann::json to_json(const KvOffloadSpec& k);
void write_json(json_record::JsonWriter& w, const ForensicsSpec& f);
void write_json(json_record::JsonWriter& w, const KvOffloadSpec& k);

}  // namespace quillet::manager::records
