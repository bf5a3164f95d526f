#include "manager/records/readiness.hpp"

#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"

namespace quillet::manager::records {

using json_record::JsonWriter;
using nlohmann::json;

std::string_view to_string(ReadinessState s) {
  switch (s) {
    case ReadinessState::Ready: return "ready";
    case ReadinessState::Untested: return "untested";
    case ReadinessState::DriverTooOld: return "driver-too-old";
    case ReadinessState::NoCard: return "no-card";
  }
  return "no-card";
}

const std::vector<GpuGeneration>& gpu_generations() {
  static const std::vector<GpuGeneration> table = {
      {"Blackwell (Jetson)", 12, 1, "planned", {}, {}, {"NVIDIA GB10 (DGX Spark)"}},
      {"Blackwell",
       12,
       0,
       "supported",
       {"NVIDIA RTX PRO 6000 Blackwell Server Edition", "NVIDIA RTX PRO 4500 Blackwell Server Edition"},
       {"NVIDIA RTX PRO 6000 Blackwell Workstation Edition", "NVIDIA RTX PRO 6000 Blackwell Max-Q Workstation Edition",
        "NVIDIA RTX PRO 5000 Blackwell", "NVIDIA RTX PRO 4500 Blackwell", "NVIDIA RTX PRO 4000 Blackwell",
        "NVIDIA RTX PRO 4000 Blackwell SFF Edition", "NVIDIA RTX PRO 2000 Blackwell", "GeForce RTX 5090",
        "GeForce RTX 5080", "GeForce RTX 5070 Ti", "GeForce RTX 5070", "GeForce RTX 5060 Ti", "GeForce RTX 5060",
        "GeForce RTX 5050"},
       {}},
      {"Blackwell (Jetson)", 11, 0, "planned", {}, {}, {"Jetson T5000", "Jetson T4000"}},
      {"Blackwell Ultra", 10, 3, "planned", {"NVIDIA GB300", "NVIDIA B300"}, {"NVIDIA GB300 (DGX Station)"}, {}},
      {"Blackwell (data center)", 10, 0, "supported", {"NVIDIA GB200", "NVIDIA B200"}, {}, {}},
      {"Hopper", 9, 0, "planned", {"NVIDIA GH200", "NVIDIA H200", "NVIDIA H100"}, {}, {}},
      {"Ada Lovelace",
       8,
       9,
       "planned",
       {"NVIDIA L4", "NVIDIA L40", "NVIDIA L40S"},
       {"NVIDIA RTX 6000 Ada", "NVIDIA RTX 5000 Ada", "NVIDIA RTX 4500 Ada", "NVIDIA RTX 4000 Ada",
        "NVIDIA RTX 4000 SFF Ada", "NVIDIA RTX 2000 Ada", "GeForce RTX 4090", "GeForce RTX 4080", "GeForce RTX 4070 Ti",
        "GeForce RTX 4070", "GeForce RTX 4060 Ti", "GeForce RTX 4060", "GeForce RTX 4050"},
       {}},
      {"Ampere (Jetson)", 8, 7, "too-old", {}, {}, {"Jetson AGX Orin", "Jetson Orin NX", "Jetson Orin Nano"}},
      {"Ampere",
       8,
       6,
       "supported",
       {"NVIDIA A40", "NVIDIA A10", "NVIDIA A16", "NVIDIA A2"},
       {"NVIDIA RTX A6000", "NVIDIA RTX A5000", "NVIDIA RTX A4000", "NVIDIA RTX A3000", "NVIDIA RTX A2000",
        "GeForce RTX 3090 Ti", "GeForce RTX 3090", "GeForce RTX 3080 Ti", "GeForce RTX 3080", "GeForce RTX 3070 Ti",
        "GeForce RTX 3070", "GeForce RTX 3060 Ti", "GeForce RTX 3060", "GeForce RTX 3050 Ti", "GeForce RTX 3050"},
       {}},
      {"Ampere (data center)", 8, 0, "planned", {"NVIDIA A100", "NVIDIA A30"}, {}, {}},
      {"Turing",
       7,
       5,
       "too-old",
       {"NVIDIA T4"},
       {"QUADRO RTX 8000", "QUADRO RTX 6000", "QUADRO RTX 5000", "QUADRO RTX 4000", "QUADRO RTX 3000", "QUADRO T2000",
        "NVIDIA T1200", "NVIDIA T1000", "NVIDIA T600", "NVIDIA T500", "NVIDIA T400", "GeForce GTX 1650 Ti",
        "NVIDIA TITAN RTX", "GeForce RTX 2080 Ti", "GeForce RTX 2080", "GeForce RTX 2070", "GeForce RTX 2060"},
       {}},
  };
  return table;
}

const GpuGeneration* generation_for(std::uint32_t major, std::uint32_t minor) {
  for (const auto& g : gpu_generations())
    if (g.cc_major == major && g.cc_minor == minor) return &g;
  return nullptr;
}

std::string cuda_version_text(int v) { return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10); }

ReadinessReport readiness_from(const DriverFacts& facts) {
  ReadinessReport r;
  for (const auto& g : gpu_generations()) {
    if (g.status != "supported") continue;
    SupportedGeneration s{std::string(g.name), {}};
    for (const auto* list : {&g.datacenter, &g.workstation, &g.jetson})
      for (auto c : *list) s.cards.emplace_back(c);
    r.supported.push_back(std::move(s));
  }
  if (!facts.library_opened || facts.gpus.empty()) {
    r.state = ReadinessState::NoCard;
    return r;
  }
  auto fill = [&](const ProbedGpu& gpu) {
    if (!gpu.name.empty()) r.card = gpu.name;
    if (auto* row = generation_for(gpu.cc_major, gpu.cc_minor)) {
      r.generation = std::string(row->name);
      r.cc = std::array<std::uint32_t, 2>{row->cc_major, row->cc_minor};
    }
    r.driver = facts.driver_version;
    if (facts.cuda_version) r.cuda = cuda_version_text(*facts.cuda_version);
  };
  if (facts.cuda_version && *facts.cuda_version <= 12999) {
    r.state = ReadinessState::DriverTooOld;
    fill(facts.gpus.front());
    return r;
  }
  for (const auto& gpu : facts.gpus) {
    auto* row = generation_for(gpu.cc_major, gpu.cc_minor);
    if (row && row->status == "supported") {
      r.state = ReadinessState::Ready;
      fill(gpu);
      return r;
    }
  }
  r.state = ReadinessState::Untested;
  fill(facts.gpus.front());
  return r;
}

std::string write_json_text(const ReadinessReport& r) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("state", to_string(r.state));
  if (r.card) w.member("card", *r.card);
  if (r.generation) w.member("generation", *r.generation);
  if (r.cc) w.key("cc").begin_array().u64((*r.cc)[0]).u64((*r.cc)[1]).end_array();
  if (r.driver) w.member("driver", *r.driver);
  if (r.cuda) w.member("cuda", *r.cuda);
  w.member("cuda_needed", kCudaNeeded).member("os", kOsName);
  w.key("supported").begin_array();
  for (const auto& s : r.supported) {
    w.begin_object().member("name", s.name).key("cards").begin_array();
    for (const auto& c : s.cards) w.string(c);
    w.end_array().end_object();
  }
  w.end_array().end_object();
  return out;
}

std::vector<GpuCatalogEntry> gpu_catalog() {
  std::vector<GpuCatalogEntry> out;
  for (const auto& g : gpu_generations()) {
    for (auto c : g.workstation) out.push_back({std::string(c), std::string(g.name), "workstation", std::string(g.status)});
    for (auto c : g.datacenter) out.push_back({std::string(c), std::string(g.name), "datacenter", std::string(g.status)});
    for (auto c : g.jetson) out.push_back({std::string(c), std::string(g.name), "jetson", std::string(g.status)});
  }
  return out;
}

json to_json(const std::vector<GpuCatalogEntry>& list) {
  json out = json::array();
  for (const auto& e : list)
    out.push_back(json{{"card", e.card}, {"generation", e.generation}, {"kind", e.kind}, {"status", e.status}});
  return out;
}

namespace {

void write_gpu_readiness(JsonWriter& w, const ReadinessReport& r) {
  w.begin_object().member("state", to_string(r.state));
  if (r.card) w.member("card", *r.card);
  if (r.generation) w.member("generation", *r.generation);
  if (r.driver) w.member("driver", *r.driver);
  if (r.cuda) w.member("cuda", *r.cuda);
  w.member("cuda_needed", kCudaNeeded).end_object();
}

void write_runner(JsonWriter& w, const RunnerSummary& r) {
  w.begin_object().member("model", r.model).member("status", r.status);
  if (r.version) w.member("version", *r.version);
  if (r.artifact) w.member("artifact", *r.artifact);
  if (r.kv_cache_dtype) w.member("kv_cache_dtype", *r.kv_cache_dtype);
  if (r.max_ctx) w.member_u64("max_ctx", *r.max_ctx);
  if (r.max_batch) w.member_u64("max_batch", *r.max_batch);
  if (r.spec) w.member("spec", *r.spec);
  w.end_object();
}

}  // namespace

std::string write_json_text(const SystemStatus& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .key("manager")
      .begin_object()
      .member("version", s.version)
      .member("build", s.build)
      .member("os", kOsName)
      .member("arch", "x86_64")
      .end_object();
  w.key("gpu");
  write_gpu_readiness(w, s.gpu);
  w.key("runners").begin_array();
  for (const auto& r : s.runners) write_runner(w, r);
  w.end_array().end_object();
  return out;
}

json to_json(const SystemStatus& s) {
  // The same keys and values as the text form, as a value tree.
  return json::parse(write_json_text(s));
}

}  // namespace quillet::manager::records
