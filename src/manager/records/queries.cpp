#include "manager/records/queries.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/saturating_cast.hpp"
#include "json_record/query_source.hpp"

namespace quillet::manager::records {

using json_record::field;
using json_record::Record;
using json_record::Unknown;

const Record<AttachmentPutQuery>& AttachmentPutQuery::record() {
  static const Record<AttachmentPutQuery> r{"AttachmentPutQuery",
                                            Unknown::Skip,
                                            {field<&AttachmentPutQuery::name>("name"),
                                             field<&AttachmentPutQuery::w>("w"), field<&AttachmentPutQuery::h>("h"),
                                             field<&AttachmentPutQuery::conv>("conv")}};
  return r;
}

const Record<RenditionQuery>& RenditionQuery::record() {
  static const Record<RenditionQuery> r{"RenditionQuery", Unknown::Skip, {field<&RenditionQuery::max>("max")}};
  return r;
}

std::uint32_t RenditionQuery::longest_edge() const {
  std::uint32_t m = max.value_or(1600);
  if (m < 17) return 16;
  return m > 4096 ? 4096 : m;
}

const Record<LogsQuery>& LogsQuery::record() {
  static const Record<LogsQuery> r{"LogsQuery",
                                   Unknown::Skip,
                                   {field<&LogsQuery::target>("target"), field<&LogsQuery::follow>("follow"),
                                    field<&LogsQuery::tail>("tail"), field<&LogsQuery::history>("history")}};
  return r;
}

std::expected<LogsTarget, std::string> logs_target(const std::optional<std::string>& target) {
  std::string_view t = target ? std::string_view(*target) : std::string_view("all");
  if (t == "all") return LogsAll{};
  if (t == "manager") return LogsManager{};
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return port;
  return std::unexpected("target " + std::string(t) + ": expected \"manager\", \"all\", or a runner port");
}

const Record<BridgeQuery>& BridgeQuery::record() {
  static const Record<BridgeQuery> r{"BridgeQuery", Unknown::Skip, {field<&BridgeQuery::conversation>("conversation")}};
  return r;
}

const Record<ActivityQuery>& ActivityQuery::record() {
  static const Record<ActivityQuery> r{"ActivityQuery",
                                       Unknown::Skip,
                                       {field<&ActivityQuery::limit>("limit"), field<&ActivityQuery::before>("before"),
                                        field<&ActivityQuery::port>("port"), field<&ActivityQuery::model>("model"),
                                        field<&ActivityQuery::session>("session")}};
  return r;
}

std::int64_t ActivityQuery::effective_limit() const {
  std::uint64_t l = limit.value_or(100);
  return static_cast<std::int64_t>(l > 1000 ? 1000 : l);
}

const Record<UsageHistoryQuery>& UsageHistoryQuery::record() {
  static const Record<UsageHistoryQuery> r{"UsageHistoryQuery",
                                           Unknown::Skip,
                                           {field<&UsageHistoryQuery::from>("from"), field<&UsageHistoryQuery::to>("to"),
                                            field<&UsageHistoryQuery::port>("port"),
                                            field<&UsageHistoryQuery::buckets_from>("buckets_from")}};
  return r;
}

std::expected<UsageWindow, std::string> usage_window(const UsageHistoryQuery& q, std::int64_t now_ms) {
  UsageWindow w;
  w.to = q.to.value_or(now_ms);
  // Saturating: a window edge near the end of the range must not wrap.
  std::int64_t day_before = 0;
  if (__builtin_sub_overflow(w.to, std::int64_t{86'400'000}, &day_before)) day_before = INT64_MIN;
  w.from = q.from.value_or(day_before);
  if (w.from >= w.to) return std::unexpected("from must be before to");
  w.buckets_from = q.buckets_from && *q.buckets_from >= w.from ? *q.buckets_from : w.from;
  w.port = q.port ? *q.port : -1;
  std::uint64_t span = static_cast<std::uint64_t>(w.to) - static_cast<std::uint64_t>(w.from);
  if (span <= 259'200'000) w.grain = "5m", w.width_ms = 300'000;
  else if (span <= 3'888'000'000) w.grain = "1h", w.width_ms = 3'600'000;
  else if (span <= 17'280'000'000) w.grain = "1h", w.width_ms = 21'600'000;
  else w.grain = "1h", w.width_ms = 86'400'000;
  return w;
}

const Record<RunnerStopQuery>& RunnerStopQuery::record() {
  static const Record<RunnerStopQuery> r{"RunnerStopQuery", Unknown::Skip,
                                         {field<&RunnerStopQuery::timeout_ms>("timeout_ms")}};
  return r;
}

const Record<RunnerLogsQuery>& RunnerLogsQuery::record() {
  static const Record<RunnerLogsQuery> r{"RunnerLogsQuery", Unknown::Skip, {field<&RunnerLogsQuery::tail>("tail")}};
  return r;
}

const Record<EstimateQuery>& EstimateQuery::record() {
  static const Record<EstimateQuery> r{
      "EstimateQuery",
      Unknown::Skip,
      {field<&EstimateQuery::batch>("batch"), field<&EstimateQuery::kv>("kv"), field<&EstimateQuery::spec>("spec"),
       field<&EstimateQuery::gpu>("gpu"), field<&EstimateQuery::vision>("vision"), field<&EstimateQuery::cc>("cc"),
       field<&EstimateQuery::offload_ram_gb>("offload_ram_gb"), field<&EstimateQuery::budget>("budget")}};
  return r;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> EstimateQuery::compute_capability() const {
  if (!cc) return std::nullopt;
  std::string_view s = *cc;
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view d) -> std::optional<std::uint32_t> {
    if (d.starts_with('+')) d.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (d.empty() || ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
    return v;
  };
  auto major = num(s.substr(0, dot));
  auto minor = num(s.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::optional<std::uint64_t> EstimateQuery::offload_ram_bytes() const {
  if (!offload_ram_gb || !(*offload_ram_gb > 0)) return std::nullopt;
  return common::saturating_cast<std::uint64_t>(*offload_ram_gb * 1073741824.0);
}

std::optional<std::uint64_t> EstimateQuery::budget_bytes() const {
  if (!budget) return std::nullopt;
  if (*budget > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
  return *budget << 20;
}

const Record<ArtifactContentQuery>& ArtifactContentQuery::record() {
  static const Record<ArtifactContentQuery> r{"ArtifactContentQuery", Unknown::Skip,
                                              {field<&ArtifactContentQuery::version>("version")}};
  return r;
}

const Record<ArtifactFrameQuery>& ArtifactFrameQuery::record() {
  static const Record<ArtifactFrameQuery> r{"ArtifactFrameQuery", Unknown::Skip,
                                            {field<&ArtifactFrameQuery::img>("img")}};
  return r;
}

std::map<std::string, std::string> query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : json_record::parse_form_pairs(query)) out.insert_or_assign(std::move(k), std::move(v));
  return out;
}

}  // namespace quillet::manager::records
