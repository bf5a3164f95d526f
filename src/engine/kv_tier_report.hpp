#pragma once
// The KV tiers' counters as the engine hands them to its statistics: one
// copy per tick, written out by the engine self-report in this field order.
#include <cstdint>
#include <optional>

namespace quillet::engine {

struct KvTierReport {
  std::uint64_t lookups = 0;
  std::uint64_t hits = 0;
  std::uint64_t miss_cold = 0;
  std::uint64_t miss_no_new_tokens = 0;
  std::uint64_t miss_tripped = 0;
  std::uint64_t miss_ghost = 0;
  std::uint64_t elected_restore = 0;
  std::uint64_t elected_recompute = 0;
  std::uint64_t parked = 0;
  std::uint64_t park_refused = 0;
  std::uint64_t resolved = 0;
  std::uint64_t abandoned = 0;
  std::uint64_t served_from_ram = 0;
  std::uint64_t served_from_nvme = 0;
  std::uint64_t promoted_to_disk = 0;
  std::uint64_t useful_bytes = 0;
  std::uint64_t moved_bytes = 0;
  std::uint64_t ram_ready = 0;
  std::uint64_t ram_in_flight = 0;
  std::uint64_t ram_reserved = 0;
  std::uint64_t ram_capacity = 0;
  std::uint64_t disk_ready = 0;
  std::uint64_t disk_capacity = 0;
  std::uint64_t resident_runs = 0;
  std::uint64_t in_flight_demotes = 0;
  std::uint64_t open_tickets = 0;
  std::uint64_t pending_durable_writes = 0;
  bool tripped = false;
  std::uint64_t io_failures = 0;
  std::uint64_t integrity_failures = 0;
  std::uint64_t evictions = 0;
  std::uint64_t single_flight_joins = 0;
  std::uint64_t stale_completions = 0;
  double rate_ram_bpus = 0;
  double rate_disk_bpus = 0;
  std::optional<double> prediction_error_pct;  // none until a prediction was recorded
  double disk_read_gbs = 0;
  double disk_write_gbs = 0;
  bool disk_unbuffered = false;
  std::uint64_t disk_written_today = 0;
  std::uint64_t ghost_keys = 0;
};

}  // namespace quillet::engine
