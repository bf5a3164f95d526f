#include "runner/records/stats.hpp"

namespace quillet::runner::records {

using json_record::JsonWriter;

namespace {
void opt_u64(JsonWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}
}  // namespace

void write_kv_tier_report(JsonWriter& w, const engine::KvTierReport& r) {
  w.begin_object()
      .member_u64("lookups", r.lookups)
      .member_u64("hits", r.hits)
      .member_u64("miss_cold", r.miss_cold)
      .member_u64("miss_no_new_tokens", r.miss_no_new_tokens)
      .member_u64("miss_tripped", r.miss_tripped)
      .member_u64("miss_ghost", r.miss_ghost)
      .member_u64("elected_restore", r.elected_restore)
      .member_u64("elected_recompute", r.elected_recompute)
      .member_u64("parked", r.parked)
      .member_u64("park_refused", r.park_refused)
      .member_u64("resolved", r.resolved)
      .member_u64("abandoned", r.abandoned)
      .member_u64("served_from_ram", r.served_from_ram)
      .member_u64("served_from_nvme", r.served_from_nvme)
      .member_u64("promoted_to_disk", r.promoted_to_disk)
      .member_u64("useful_bytes", r.useful_bytes)
      .member_u64("moved_bytes", r.moved_bytes)
      .member_u64("ram_ready", r.ram_ready)
      .member_u64("ram_in_flight", r.ram_in_flight)
      .member_u64("ram_reserved", r.ram_reserved)
      .member_u64("ram_capacity", r.ram_capacity)
      .member_u64("disk_ready", r.disk_ready)
      .member_u64("disk_capacity", r.disk_capacity)
      .member_u64("resident_runs", r.resident_runs)
      .member_u64("in_flight_demotes", r.in_flight_demotes)
      .member_u64("open_tickets", r.open_tickets)
      .member_u64("pending_durable_writes", r.pending_durable_writes)
      .member("tripped", r.tripped)
      .member_u64("io_failures", r.io_failures)
      .member_u64("integrity_failures", r.integrity_failures)
      .member_u64("evictions", r.evictions)
      .member_u64("single_flight_joins", r.single_flight_joins)
      .member_u64("stale_completions", r.stale_completions)
      .member_f64("rate_ram_bpus", r.rate_ram_bpus)
      .member_f64("rate_disk_bpus", r.rate_disk_bpus);
  w.key("prediction_error_pct");
  if (r.prediction_error_pct) {
    w.f64(*r.prediction_error_pct);
  } else {
    w.null();
  }
  w.member_f64("disk_read_gbs", r.disk_read_gbs)
      .member_f64("disk_write_gbs", r.disk_write_gbs)
      .member("disk_unbuffered", r.disk_unbuffered)
      .member_u64("disk_written_today", r.disk_written_today)
      .member_u64("ghost_keys", r.ghost_keys)
      .end_object();
}

std::string StatsSample::serialize() const {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  w.begin_object().member_u64("ts", ts).member_u64("pid", pid).key("engine");
  if (!engine) {
    w.null();
  } else {
    const auto& e = *engine;
    w.begin_object()
        .member_f64("tok_s", e.tok_s)
        .member("phase", e.phase)
        .member_u64("active_slots", e.active_slots)
        .member_u64("kv_used", e.kv_used)
        .member_u64("kv_total", e.kv_total)
        .member_u64("tokens_total", e.tokens_total)
        .member_f64("prefix_hit_rate", e.prefix_hit_rate)
        .member_u64("prefill_tokens_total", e.prefill_tokens_total)
        .member_u64("prefill_tokens_cached", e.prefill_tokens_cached);
    opt_u64(w, "model_mem", e.model_mem);
    opt_u64(w, "weights_mem", e.weights_mem);
    opt_u64(w, "kv_mem", e.kv_mem);
    opt_u64(w, "scratch_mem", e.scratch_mem);
    w.key("cache_tier");
    if (e.cache_tier) {
      write_kv_tier_report(w, *e.cache_tier);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace quillet::runner::records
