#include "manager/records/telemetry.hpp"

#include <algorithm>
#include <limits>

#include "manager/records/text.hpp"

namespace quillet::manager::records {

using nlohmann::json;

namespace {
json opt_float(const std::optional<double>& v) { return v ? finite_or_null(*v) : json(nullptr); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}
}  // namespace

std::vector<GpuProcess> merge_processes(const std::vector<GpuProcess>& compute,
                                        const std::vector<GpuProcess>& graphics) {
  std::vector<GpuProcess> out;
  for (const auto* list : {&compute, &graphics}) {
    for (const auto& p : *list) {
      auto it = std::find_if(out.begin(), out.end(), [&](const GpuProcess& q) { return q.pid == p.pid; });
      if (it == out.end()) {
        out.push_back(p);
      } else if (p.mem && (!it->mem || *p.mem >= *it->mem)) {
        it->mem = p.mem;
      }
    }
  }
  return out;
}

void settle_ledger(RunnerVramLedger& l) {
  l.drift.reset();
  l.anomaly = false;
  if (l.nvml_mem && l.self_mem) {
    // Both are device byte counts, far below 2^63.
    std::int64_t d = static_cast<std::int64_t>(*l.nvml_mem) - static_cast<std::int64_t>(*l.self_mem);
    l.drift = d;
    l.anomaly = d > 2147483648LL || d < -268435456LL;
  }
}

FleetVram summarise_fleet(std::uint64_t ts, std::vector<RunnerVramLedger> runners, const GpuList& gpus) {
  FleetVram f;
  f.ts = ts;
  for (const auto& g : gpus.gpus) {
    f.device_used = sat_add(f.device_used, g.mem_used.value_or(0));
    f.device_total = sat_add(f.device_total, g.mem_total.value_or(0));
  }
  std::uint64_t quillet = 0, committed = 0;
  bool any_nvml = false;
  for (auto& r : runners) {
    settle_ledger(r);
    if (r.nvml_mem) any_nvml = true, quillet = sat_add(quillet, *r.nvml_mem);
    committed = sat_add(committed, r.self_mem.value_or(0));
    f.anomaly = f.anomaly || r.anomaly;
  }
  f.attribution = runners.empty() || any_nvml;
  if (f.attribution) {
    f.quillet_mem = quillet;
    f.other_mem = f.device_used > quillet ? f.device_used - quillet : 0;
  }
  if (f.device_total > 0 && committed > f.device_total) f.overcommit = VramOvercommit{committed, f.device_total};
  f.runners = std::move(runners);
  return f;
}

json to_json(const GpuInfo& g) {
  json procs = json::array();
  for (const auto& p : g.procs) procs.push_back(json{{"pid", p.pid}, {"mem", nullable(p.mem)}});
  return json{{"index", g.index},
              {"name", g.name},
              {"uuid", nullable(g.uuid)},
              {"pci", nullable(g.pci)},
              {"util_gpu", nullable(g.util_gpu)},
              {"util_mem", nullable(g.util_mem)},
              {"mem_used", nullable(g.mem_used)},
              {"mem_total", nullable(g.mem_total)},
              {"temp_c", nullable(g.temp_c)},
              {"power_w", opt_float(g.power_w)},
              {"power_limit_w", opt_float(g.power_limit_w)},
              {"sm_clock_mhz", nullable(g.sm_clock_mhz)},
              {"mem_clock_mhz", nullable(g.mem_clock_mhz)},
              {"fan_pct", nullable(g.fan_pct)},
              {"procs", std::move(procs)}};
}

json to_json(const GpuList& l) {
  json gpus = json::array();
  for (const auto& g : l.gpus) gpus.push_back(to_json(g));
  return json{{"available", l.available}, {"ts", l.ts}, {"gpus", std::move(gpus)}};
}

json to_json(const RunnerVramLedger& l) {
  json o = {{"port", l.port},          {"pid", l.pid},
            {"gpu", nullable(l.gpu)},       {"nvml_mem", nullable(l.nvml_mem)},
            {"self_mem", nullable(l.self_mem)}, {"drift", nullable(l.drift)},
            {"anomaly", l.anomaly}};
  if (l.engine) o["engine"] = *l.engine;
  return o;
}

json to_json(const FleetVram& f) {
  json runners = json::array();
  for (const auto& r : f.runners) runners.push_back(to_json(r));
  return json{{"ts", f.ts},
              {"runners", std::move(runners)},
              {"attribution", f.attribution},
              {"quillet_mem", nullable(f.quillet_mem)},
              {"other_mem", nullable(f.other_mem)},
              {"device_used", f.device_used},
              {"device_total", f.device_total},
              {"anomaly", f.anomaly},
              {"overcommit", f.overcommit ? json{{"committed", f.overcommit->committed},
                                                 {"device_total", f.overcommit->device_total}}
                                          : json(nullptr)}};
}

}  // namespace quillet::manager::records
