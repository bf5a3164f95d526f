#include "runner/serve_prepare.hpp"

#include <sys/statvfs.h>

#include <cmath>
#include <mutex>

#include "admin/data_dir.hpp"
#include "common/display.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "engine/cuda_device_query.hpp"
#include "engine/spec_policy.hpp"
#include "models/hf_config.hpp"
#include "models/mapped.hpp"
#include "models/scan.hpp"

namespace quillet::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillet_runner";

std::string lossy(const fs::path& p) { return common::utf8_lossy(p.native()); }

std::string lower_utf8(std::string_view s) {
  // ASCII folding covers the names this looks for ("mmproj", "mtp", ".gguf").
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string debug_list(const std::vector<fs::path>& dirs) {
  std::string out = "[";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ", ";
    out += common::debug_str(lossy(dirs[i]));
  }
  return out + "]";
}

struct ArmingCells {
  std::mutex mutex;
  KvT1Arming t1;
  std::optional<KvT2Arming> t2;
  bool t1_set = false, t2_set = false;
};
ArmingCells& cells() {
  static ArmingCells c;
  return c;
}

}  // namespace

// --- model resolution

std::expected<void, std::string> resolve_model_arg(Config& config) {
  if (!config.model) return {};
  std::error_code ec;
  if (fs::exists(*config.model, ec)) {
    const fs::path weights = *config.model;
    discover_companions(config, weights);
    return {};
  }
  const std::string name = lossy(*config.model);
  const auto entries = models::scan_model_roots(config.model_dirs);
  for (const auto& e : entries) {
    if (e.id != name) continue;
    common::log::info(kTarget, "resolved installed model by name", {{"name", name}, {"weights", lossy(e.path)}});
    discover_companions(config, e.path);
    config.model = e.path;
    return {};
  }
  return std::unexpected("model " + common::debug_str(name) + " is neither a file nor an installed model in " +
                         debug_list(config.model_dirs) +
                         ". The runner does not download models \u2014 pull it with the manager (`quillet pull " + name +
                         "`) or pass a GGUF path.");
}

void discover_companions(Config& config, const fs::path& weights) {
  if (config.mmproj && config.mtp) return;
  std::error_code ec;
  if (fs::is_directory(weights, ec)) return;
  const fs::path parent = weights.has_parent_path() ? weights.parent_path() : fs::path(".");
  const fs::path own = weights.filename();
  std::optional<fs::path> projector, drafter;
  fs::directory_iterator it(parent, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!own.empty() && name.native() == own.native()) continue;
    const std::string lower = lower_utf8(lossy(name));
    if (lower.size() < 5 || !lower.ends_with(".gguf")) continue;
    if (lower.find("mmproj") != std::string::npos) {
      if (!projector) projector = it->path();
    } else if (lower.starts_with("mtp") || lower.find("-mtp.") != std::string::npos) {
      if (!drafter) drafter = it->path();
    }
  }
  if (!config.mmproj && projector) {
    common::log::info(kTarget, "companion mmproj discovered beside the weights", {{"mmproj", lossy(*projector)}});
    config.mmproj = projector;
  }
  if (!config.mtp && drafter) {
    common::log::info(kTarget, "companion MTP drafter discovered beside the weights", {{"mtp", lossy(*drafter)}});
    config.mtp = drafter;
  }
}

std::optional<fs::path> model_dir_from_safetensors_path(const fs::path& path) {
  std::error_code ec;
  fs::path folder;
  const auto st = fs::symlink_status(path, ec);
  if (!ec && fs::is_directory(st)) {
    folder = path;
  } else {
    const std::string file = path.filename().string();
    const auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "safetensors") return std::nullopt;
    if (!path.has_parent_path()) return std::nullopt;
    folder = path.parent_path();
  }
  if (!models::read_hf_config_multimodal(folder / "config.json")) return std::nullopt;
  return folder;
}

bool mmproj_has_audio_encoder(const fs::path& path) {
  auto m = models::MappedModel::open(path);
  if (!m) return false;
  const models::GgufValue* v = m->gguf().get("clip.has_audio_encoder");
  if (!v) return false;
  return v->as_bool().value_or(false);
}

// --- KV offload

std::uint64_t gib_to_bytes(double gib) {
  const double bytes = gib * 1073741824.0;
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

KvT1Arming kv_t1_arming() {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  return c.t1_set ? c.t1 : KvT1Arming{};
}

std::optional<KvT2Arming> kv_t2_arming() {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  return c.t2_set ? c.t2 : std::nullopt;
}

void check_and_arm_kv_offload(const KvOffload& s) {
  if (!s.enabled && (s.ram_gb > 0 || s.nvme_gb > 0 || s.nvme_path)) {
    common::log::warn(kTarget,
                      "[kv_offload] has budgets set but enabled = false \u2014 no prefix cache offload will run. Set "
                      "enabled = true, or remove the budgets.");
  }
  if (s.enabled && !(s.ram_gb > 0)) {
    common::log::warn(kTarget,
                      "[kv_offload] enabled = true but ram_gb = 0 \u2014 nothing is armed. The RAM tier is the entry "
                      "point; the disk tier stores through it, so ram_gb must be set for either to run.");
  }
  if (s.enabled && s.nvme_path && !(s.nvme_gb > 0)) {
    common::log::warn(kTarget,
                      "[kv_offload] nvme_path is set but nvme_gb = 0 \u2014 the disk tier has no budget and will not "
                      "arm. Set nvme_gb to the space you want it to use.");
  }
  std::optional<fs::path> disk;
  if (s.enabled && s.ram_gb > 0 && s.nvme_gb > 0) {
    disk = s.nvme_path ? *s.nvme_path : admin::resolve_data_dir().path;
  }
  if (disk) {
    if (auto free = free_disk_bytes(*disk); !free) {
      common::log::warn(kTarget,
                        "[kv_offload] could not read free space for nvme_path \u2014 the disk tier will still arm, but "
                        "its budget is unchecked",
                        {{"path", lossy(*disk)}});
    } else if (gib_to_bytes(s.nvme_gb) > *free) {
      common::log::warn(kTarget,
                        "[kv_offload] nvme_gb exceeds the free space on that volume \u2014 the cache will evict against "
                        "a quota it can never reach",
                        {{"want_gib", s.nvme_gb},
                         {"free_gib", static_cast<double>(*free) / 1073741824.0},
                         {"path", lossy(*disk)}});
    }
  }
  {
    // Write-once: a later arming leaves the first values in place.
    auto& c = cells();
    std::lock_guard lock(c.mutex);
    if (!c.t1_set) {
      const std::uint64_t bytes = gib_to_bytes(s.ram_gb);
      c.t1 = KvT1Arming{s.enabled && s.ram_gb > 0 && bytes != 0, bytes};
      c.t1_set = true;
    }
    if (!c.t2_set) {
      const std::uint64_t bytes = gib_to_bytes(s.nvme_gb);
      if (disk && bytes != 0) c.t2 = KvT2Arming{*disk, bytes};
      c.t2_set = true;
    }
  }
  if (s.enabled && s.ram_gb > 0) {
    std::vector<common::log::Field> fields;
    fields.emplace_back("ram_gb", s.ram_gb);
    if (s.nvme_gb > 0) fields.emplace_back("nvme_gb", s.nvme_gb);
    std::string disk_text = disk ? lossy(*disk) : std::string();
    if (disk) fields.emplace_back("nvme_path", disk_text);
    common::log::emit(common::log::Level::Info, kTarget, "[kv_offload] KV offloading armed", std::span<const common::log::Field>(fields));
  }
}

// --- other steps

std::expected<std::uint64_t, std::string> select_gpu_ordinal(const Config& config) {
  if (!config.gpu) return 0;
  if (config.device != "cuda") {
    common::log::warn(kTarget, "gpu selector ignored \u2014 device is not cuda",
                      {{"gpu", *config.gpu}, {"device", config.device}});
    return 0;
  }
  const engine::GpuSelection sel = engine::select_gpu(*config.gpu);
  if (sel.kind != engine::GpuSelection::Kind::Ordinal) {
    return std::unexpected("gpu = " + common::debug_str(*config.gpu) + ": " + sel.message);
  }
  common::log::info(kTarget, "gpu selector resolved against the CUDA driver",
                    {{"gpu", *config.gpu}, {"ordinal", sel.ordinal}});
  return sel.ordinal;
}

void round_max_ctx(Config& config) {
  if (config.max_ctx % 16 == 0) return;
  const std::uint64_t old = config.max_ctx;
  config.max_ctx = (old & ~std::uint64_t{15}) + 16;
  common::log::info(kTarget, "max_ctx " + std::to_string(old) + " rounded up to " + std::to_string(config.max_ctx) +
                                 " (16-token KV page grid)");
}

std::string model_display_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string s = lossy(name);
  if (s.empty() || s == ".." || s == ".") return "model";
  const auto dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) return s;
  return s.substr(0, dot);
}

std::string read_architecture(const fs::path& path) {
  auto m = models::MappedModel::open(path);
  if (!m) return {};
  auto a = m->architecture();
  return a ? std::string(*a) : std::string();
}

std::expected<void, std::string> hand_off_kv_cache_dtype(const Config& config) {
  const std::string& v = config.kv_cache_dtype;
  if (v == "f16") {
    common::env::set("QUILLET_G4_KV16", "1");
    common::env::set("QUILLET_KV_CACHE_DTYPE", "f16");
  } else if (v == "fp8_e4m3") {
    common::env::set("QUILLET_KV_CACHE_DTYPE", "fp8_e4m3");
  } else if (v != "auto") {
    return std::unexpected("--kv-cache-dtype " + common::debug_str(v) + ": expected auto, f16, or fp8_e4m3");
  }
  return {};
}

std::expected<SpecDecision, std::string> settle_spec_policy(const Config& config) {
  bool off = config.no_spec;
  if (config.spec) {
    auto parsed = engine::parse_spec_mode(*config.spec);
    if (!parsed) return std::unexpected("config `spec`: " + parsed.error());
    if (parsed->kind() != engine::SpecMode::Kind::Off && config.no_spec) {
      return std::unexpected("config sets both no_spec = true and spec = " + common::debug_str(*config.spec) +
                             " - pick one (no_spec is the older spelling of spec = \"off\")");
    }
    common::env::set("QUILLET_SPEC", parsed->to_string());
    if (parsed->kind() == engine::SpecMode::Kind::Off) off = true;
  }
  SpecDecision d;
  d.off = off;
  if (off) {
    common::env::set("QUILLET_NO_SPEC", "1");
    if (config.mtp) {
      common::log::info(kTarget, "spec policy is off \u2014 MTP drafter left unloaded (spec \"off\" loads no drafter)");
    }
  } else {
    d.drafter = config.mtp;
  }
  return d;
}

}  // namespace quillet::runner
