// VRAM estimate, eviction offer, telemetry, orders, readiness, forensic rows,
// release record, download errors, conversions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_record/record.hpp"
#include "manager/records/conversions.hpp"
#include "manager/records/endpoint_toml.hpp"
#include "manager/records/forensic_rows.hpp"
#include "manager/records/orders.hpp"
#include "manager/records/readiness.hpp"
#include "manager/records/release.hpp"
#include "manager/records/telemetry.hpp"
#include "manager/records/usage_rows.hpp"
#include "manager/records/vram.hpp"

namespace quillet::manager::records {
namespace {

using nlohmann::json;

TEST(VramRecords, EveryKeyAndTheVerdictShapes) {
  VramProjection p;
  p.fit = {FitVerdict::Kind::DoesNotFit, 5};
  json v = to_json(p);
  EXPECT_EQ(v.size(), 14u);
  EXPECT_EQ(v["overhead_parts"].size(), 9u);
  EXPECT_EQ(v["limited_by"], "not_applicable");
  EXPECT_EQ(v["fit"].dump(), R"({"short_by_bytes":5,"verdict":"does_not_fit"})");
  EXPECT_EQ(to_json(FitVerdict{FitVerdict::Kind::Tight, 1}).dump(), R"({"headroom_bytes":1,"verdict":"tight"})");
  EXPECT_EQ(curve_to_json({}).dump(), "[]");
  EXPECT_EQ(curve_to_json({{1, 4096}}).dump(), R"([{"at":1,"ctx":4096}])");
}

TEST(VramRecords, AdmissionPlanRules) {
  const std::uint64_t G = 1ULL << 30;
  std::vector<EvictionCandidate> cands = {{4, "d", 4 * G, 1 * G}, {2, {}, 2 * G, {}}, {1, "a", 3 * G, 5 * G}};
  EXPECT_EQ(plan_admission(7 * G, 1 * G, cands).plan, (std::vector<std::uint16_t>{4, 2}));  // exactly reached
  EXPECT_EQ(plan_admission(8 * G, 1 * G, cands).plan, (std::vector<std::uint16_t>{4, 2, 1}));
  EXPECT_TRUE(plan_admission(20 * G, 1 * G, cands).plan.empty());
  auto covered = plan_admission(1 * G, 2 * G, cands);
  EXPECT_TRUE(covered.plan.empty());
  EXPECT_EQ(covered.candidates.size(), 3u);
  std::vector<EvictionCandidate> ties = {{9, {}, G, {}}, {8, {}, G, {}}};
  EXPECT_EQ(plan_admission(2 * G, 0, ties).plan, (std::vector<std::uint16_t>{9, 8}));
  EXPECT_EQ(to_json(plan_admission(0, 0, {})).dump(), R"({"candidates":[],"need":0,"plan":[],"residual":0})");
  EXPECT_EQ(to_json(EvictionCandidate{1, {}, 2, {}}).dump(), R"({"display":null,"frees":2,"port":1,"restore_cost":null})");
  std::vector<json> costs = {json{{"port", 1}, {"evict_cost", 5}}, json{{"port", 2}}, json{{"port", 3}, {"evict_cost", 1}},
                             json{{"port", 4}, {"evict_cost", 5}}};
  sort_eviction_costs(costs);
  EXPECT_EQ(costs[0]["port"], 3);
  EXPECT_EQ(costs[1]["port"], 1);
  EXPECT_EQ(costs[2]["port"], 4);
  EXPECT_EQ(costs[3]["port"], 2);
}

TEST(Telemetry, LedgersAndFleetSummary) {
  struct Case {
    std::int64_t drift;
    bool anomaly;
  };
  for (auto c : {Case{2147483648LL, false}, Case{-268435456LL, false}, Case{2147483649LL, true}, Case{-268435457LL, true}}) {
    RunnerVramLedger l;
    l.self_mem = 10ULL << 30;
    l.nvml_mem = static_cast<std::uint64_t>(static_cast<std::int64_t>(*l.self_mem) + c.drift);
    settle_ledger(l);
    EXPECT_EQ(l.anomaly, c.anomaly) << c.drift;
    EXPECT_EQ(l.drift, c.drift);
  }
  RunnerVramLedger only_nvml;
  only_nvml.nvml_mem = 5;
  settle_ledger(only_nvml);
  json lj = to_json(only_nvml);
  EXPECT_EQ(lj["drift"], nullptr);
  EXPECT_EQ(lj["anomaly"], false);
  EXPECT_FALSE(lj.contains("engine"));

  GpuList gpus;
  GpuInfo g;
  g.mem_used = 100;
  g.mem_total = 1000;
  gpus.gpus.push_back(g);
  auto empty = summarise_fleet(1, {}, gpus);
  EXPECT_TRUE(empty.attribution);
  EXPECT_EQ(empty.quillet_mem, 0u);
  EXPECT_EQ(empty.other_mem, 100u);
  RunnerVramLedger unknown;
  unknown.self_mem = 5000;
  auto blind = summarise_fleet(1, {unknown}, gpus);
  EXPECT_FALSE(blind.quillet_mem);
  EXPECT_EQ(to_json(blind)["other_mem"], nullptr);
  ASSERT_TRUE(blind.overcommit);
  EXPECT_EQ(blind.overcommit->committed, 5000u);
  RunnerVramLedger big;
  big.nvml_mem = 500;
  EXPECT_EQ(summarise_fleet(1, {big}, gpus).other_mem, 0u);
  EXPECT_FALSE(summarise_fleet(1, {unknown}, GpuList{}).overcommit);

  auto procs = merge_processes({{1, 10}, {2, std::nullopt}, {3, 5}}, {{2, 7}, {1, 4}, {3, 9}, {4, std::nullopt}});
  ASSERT_EQ(procs.size(), 4u);
  EXPECT_EQ(procs[0].mem, 10u);
  EXPECT_EQ(procs[1].mem, 7u);
  EXPECT_EQ(procs[2].mem, 9u);
  EXPECT_FALSE(procs[3].mem);
  GpuInfo p;
  p.power_w = 71234 / 1000.0;
  p.power_limit_w = std::numeric_limits<double>::infinity();
  json pj = to_json(p);
  EXPECT_EQ(pj["power_w"].dump(), "71.234");
  EXPECT_EQ(pj["power_limit_w"], nullptr);
}

TEST(Orders, StableAndNumeric) {
  std::vector<json> servers = {json{{"port", 2}, {"k", "a"}}, json{{"k", "none"}}, json{{"port", 2}, {"k", "b"}},
                               json{{"port", -1}, {"k", "neg"}}, json{{"port", 1}}};
  sort_cache_servers(servers);
  EXPECT_EQ(servers[0]["k"], "none");
  EXPECT_EQ(servers[1]["k"], "neg");
  EXPECT_EQ(servers[3]["k"], "a");
  EXPECT_EQ(servers[4]["k"], "b");
  EXPECT_EQ(endpoint_file_ports({"11541.toml", "11540.toml", "9000.toml", "x.toml", "70000.toml", "1.txt"}),
            (std::vector<std::uint16_t>{9000, 11540, 11541}));
  std::vector<std::string> names = {"b", "a", "ab"};
  sort_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(Readiness, VerdictsAndTexts) {
  auto none = readiness_from({});
  EXPECT_EQ(write_json_text(none).substr(0, 60), R"({"state":"no-card","cuda_needed":"13.0","os":"linux","suppor)");
  ASSERT_EQ(none.supported.size(), 3u);
  EXPECT_EQ(none.supported[0].name, "Blackwell");
  EXPECT_EQ(none.supported[0].cards[0], "NVIDIA RTX PRO 6000 Blackwell Server Edition");
  EXPECT_EQ(none.supported[2].name, "Ampere");

  DriverFacts old{true, 12080, "555.1", {{"GeForce RTX 4090", 8, 9}}};
  auto o = readiness_from(old);
  EXPECT_EQ(o.state, ReadinessState::DriverTooOld);
  EXPECT_EQ(o.cuda, "12.8");
  EXPECT_EQ(o.generation, "Ada Lovelace");

  DriverFacts ada{true, 13000, "580.1", {{"GeForce RTX 4090", 8, 9}}};
  auto a = readiness_from(ada);
  EXPECT_EQ(a.state, ReadinessState::Untested);
  EXPECT_NE(write_json_text(a).find(R"("generation":"Ada Lovelace","cc":[8,9],)"), std::string::npos);
  DriverFacts pascal{true, 13000, "580.1", {{"GTX 1080", 6, 1}}};
  auto pa = readiness_from(pascal);
  EXPECT_EQ(pa.card, "GTX 1080");
  EXPECT_FALSE(pa.generation || pa.cc);
  DriverFacts mixed{true, 13010, "580.1", {{"", 8, 9}, {"RTX 3090", 8, 6}}};
  auto m = readiness_from(mixed);
  EXPECT_EQ(m.state, ReadinessState::Ready);
  EXPECT_EQ(m.card, "RTX 3090");

  auto cat = gpu_catalog();
  EXPECT_EQ(cat.front().card, "NVIDIA GB10 (DGX Spark)");
  EXPECT_EQ(cat.front().kind, "jetson");
  EXPECT_EQ(cat[1].card, "NVIDIA RTX PRO 6000 Blackwell Workstation Edition");

  RunnerSummary rs;
  rs.model = "m";
  rs.status = "ok";
  SystemStatus s{"0.1.3", "0.1.3 (gabc)", none, {rs}};
  EXPECT_EQ(write_json_text(s),
            R"x({"manager":{"version":"0.1.3","build":"0.1.3 (gabc)","os":"linux","arch":"x86_64"},)x"
            R"x("gpu":{"state":"no-card","cuda_needed":"13.0"},"runners":[{"model":"m","status":"ok"}]})x");
  EXPECT_EQ(to_json(s).begin().key(), "gpu");
}

TEST(ForensicRows, LenientConverters) {
  auto k = key_findings_from_report(json::parse(
      R"([{"title":"t","confidence":1,"count":2.0,"sources":["a",1,null,"b"],"region":{"y":1,"x":2,"type":"box"}},
          {"count":-3,"confidence":"x","sources":"a","region":"r"},
          {"count":18446744073709551615,"region":null}, 7])"));
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(k[0].confidence, 1.0);
  EXPECT_EQ(k[0].count, 0);
  EXPECT_EQ(k[0].sources, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k[0].region, R"({"type":"box","x":2,"y":1})");
  EXPECT_EQ(k[1].count, -3);
  EXPECT_EQ(k[1].confidence, 0.0);
  EXPECT_TRUE(k[1].sources.empty());
  EXPECT_EQ(k[1].region, "\"r\"");
  EXPECT_EQ(k[2].count, 0);
  EXPECT_EQ(k[2].region, "");
  auto c = categories_from_explanation(json::parse(R"([{"severity":""},{"severity":"high","finding_codes":["x"]}])"));
  EXPECT_EQ(c[0].severity, "info");
  EXPECT_EQ(c[1].finding_codes, (std::vector<std::string>{"x"}));
  EXPECT_EQ(key_findings_from_report(json::parse(R"([{"severity":""}])"))[0].severity, "");
  EXPECT_TRUE(findings_from_report(json::parse("{}")).empty());
  auto f = findings_from_report(json::parse("[3]"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].analyzer, "");
}

TEST(Release, LatestVersionAndItsAddress) {
  auto v = json_record::read_text<LatestVersion>(R"({"version":"0.2.0","downloadAvailable":false})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->releaseNotes || v->fileSize || v->sha256);
  auto nulls = json_record::read_text<LatestVersion>(
      R"({"version":"0.2.0","downloadAvailable":true,"fileSize":null,"sha256":null,"release_notes":"x"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->releaseNotes);
  for (const char* bad : {R"({"version":"1"})", R"({"version":"1","downloadAvailable":"true"})",
                          R"({"version":"1","downloadAvailable":true,"fileSize":1.5})",
                          R"({"version":"1","downloadAvailable":true,"fileSize":9223372036854775808})",
                          R"(["1",null,null,true,null])"})
    EXPECT_FALSE(json_record::read_text<LatestVersion>(bad)) << bad;
  EXPECT_EQ(latest_version_url("https://x.example//"), "https://x.example/api/versions/quillet/latest?platform=linux-x64");
  EXPECT_FALSE(*latest_version_from_reply(HttpReply{404, ""}));
  EXPECT_EQ(latest_version_from_reply(HttpReply{500, ""}).error(), "HTTP 500");
  EXPECT_EQ(latest_version_from_reply(std::unexpected(std::string("Couldn't connect"))).error(),
            "request failed: Couldn't connect");
  EXPECT_EQ((*latest_version_from_reply(HttpReply{200, R"({"version":"9","downloadAvailable":true})"}))->version, "9");
  auto client = UpdateHttpClient::shared();
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, *UpdateHttpClient::shared());
}

TEST(DownloadErrors, TextsAndAnswers) {
  auto gone = DownloadError::from_status(410, "https://h/f.gguf");
  EXPECT_EQ(gone.to_string(),
            "model file is no longer available at the origin (removed, moved, or access revoked): https://h/f.gguf");
  EXPECT_EQ(gone.http_status(), 404);
  EXPECT_EQ(gone.error_type(), "model_unavailable");
  auto st = DownloadError::from_status(500, "u");
  EXPECT_EQ(st.to_string(), "origin returned status 500");
  EXPECT_EQ(st.http_status(), 502);
  EXPECT_EQ(st.error_type(), "registry_error");
  const std::uint64_t G = 1ULL << 30;
  auto disk = check_disk_space("/models", 5 * G, 5 * G + G / 2);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->to_string(), "not enough disk space at /models: need 5368709120 bytes, 5905580032 free");
  EXPECT_EQ(disk->http_status(), 507);
  EXPECT_FALSE(check_disk_space("/m", 4 * G, 5 * G + 1));
  EXPECT_EQ(DownloadError(DownloadError::Cancelled{}).to_string(), "download cancelled");
  EXPECT_EQ(DownloadError(DownloadError::SizeMismatch{1, 2}).to_string(), "size mismatch: manifest says 1, origin served 2");
  EXPECT_EQ(DownloadError(DownloadError::ChecksumMismatch{"f", "aa", "bb"}).to_string(),
            "checksum mismatch for f: expected aa, got bb");
}

TEST(Conversions, PathsMcpEntriesAndToolSizes) {
  EXPECT_TRUE(toml_path_strings({}).empty());
  EXPECT_EQ(toml_path_strings({"/a/b", std::string("/x\xff")}), (std::vector<std::string>{"/a/b", "/x\xef\xbf\xbd"}));
  auto doc = toml::parse(R"(mcp_servers = [1, {server_label = 7}, {server_label = "a", n = 1}, {server_label = "a", n = 2}])");
  auto* arr = doc["mcp_servers"].as_array();
  auto* hit = find_mcp_server_entry(arr, "a");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["n"].value<int>(), 1);
  EXPECT_FALSE(find_mcp_server_entry(arr, "7"));
  EXPECT_FALSE(find_mcp_server_entry(nullptr, "a"));
  auto sizes = tool_list_sizes({{"s", {json{{"description", "\xc3\xa9"}}}}, {"empty", {}}});
  EXPECT_EQ(sizes[0].tools, 1u);
  EXPECT_EQ(sizes[0].chars, std::string(R"({"description":"é"})").size() - 1);
  EXPECT_EQ(sizes[1].chars, 0u);
}

TEST(UsageRows, KeysInByteOrderAndTheMergeClause) {
  UsageBucketRow b;
  EXPECT_TRUE(to_json(b).dump().starts_with(R"({"cached_tokens":0,"disconnects":0,"duration_ms_sum":0,"e2e_h":[)"));
  EXPECT_EQ(to_json(b)["e2e_h"].size(), 14u);
  UsageGapRow g;
  g.from_seq = 1;
  EXPECT_EQ(to_json(g)["lost_requests"], nullptr);
  ServiceGenerationRow s;
  EXPECT_EQ(to_json(s)["ended_ms"], nullptr);
  const auto& cols = bucket_counter_columns();
  ASSERT_EQ(cols.size(), 38u);
  EXPECT_EQ(cols[8], "ttft_h0");
  EXPECT_EQ(cols[22], "e2e_h0");
  EXPECT_EQ(bucket_sum_clause({"a", "b"}),
            "a = a + excluded.a, b = b + excluded.b, kv_pages_max = MAX(kv_pages_max, excluded.kv_pages_max)");
}

}  // namespace
}  // namespace quillet::manager::records
