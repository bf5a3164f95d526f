// libFuzzer target: every query record of the manager's routes on one query string.
#include <cstddef>
#include <cstdint>

#include "json_record/body.hpp"
#include "manager/records/queries.hpp"

using namespace quillet::manager::records;
using quillet::json_record::read_query_string;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view q(reinterpret_cast<const char*>(data), size);
  if (auto r = read_query_string<AttachmentPutQuery>(q)) (void)r->name;
  if (auto r = read_query_string<RenditionQuery>(q)) (void)r->longest_edge();
  if (auto r = read_query_string<LogsQuery>(q)) (void)logs_target(r->target);
  (void)read_query_string<BridgeQuery>(q);
  if (auto r = read_query_string<ActivityQuery>(q)) (void)r->effective_limit();
  if (auto r = read_query_string<UsageHistoryQuery>(q)) (void)usage_window(*r, 1'770'000'000'000);
  (void)read_query_string<RunnerStopQuery>(q);
  (void)read_query_string<RunnerLogsQuery>(q);
  if (auto r = read_query_string<EstimateQuery>(q)) {
    (void)r->compute_capability();
    (void)r->offload_ram_bytes();
    (void)r->budget_bytes();
  }
  (void)read_query_string<ArtifactContentQuery>(q);
  if (auto r = read_query_string<ArtifactFrameQuery>(q)) (void)r->allow_remote_images();
  (void)query_map(q);
  return 0;
}
