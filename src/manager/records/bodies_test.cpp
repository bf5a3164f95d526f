#include <gtest/gtest.h>

#include "json_record/body.hpp"
#include "manager/records/answers.hpp"
#include "manager/records/bodies.hpp"
#include "manager/records/queries.hpp"
#include "manager/records/tool_args.hpp"

namespace quillet::manager::records {
namespace {

using nlohmann::json;

template <class T>
std::string refusal(std::string_view body) {
  auto r = json_record::read_text<T>(body);
  return r ? std::string("<read>") : r.error().to_string();
}

TEST(Bodies, EndpointBodies) {
  EXPECT_EQ(json_record::read_text<ProjectReq>(R"({"toml": "x", "extra": 1})")->toml, "x");
  EXPECT_TRUE(refusal<ProjectReq>(R"({"toml": "a", "toml": "b"})").starts_with("duplicate field `toml`"));
  EXPECT_TRUE(refusal<ConfigFilePut>("{}").starts_with("missing field `content`"));
  auto put = json_record::read_text<ConfigFilePut>(R"({"content": "x", "apply": "Defer", "expect_hash": null})");
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->defers());
  EXPECT_FALSE(put->expect_hash);
  EXPECT_TRUE(json_record::read_text<ConfigFilePut>(R"({"content": "", "apply": "defer"})")->defers());
  EXPECT_EQ(json_record::read_text<StartBody>("{}")->evict.size(), 0u);
  EXPECT_TRUE(refusal<StartBody>(R"({"evict": [70000]})").starts_with("evict[0]: invalid value"));
  EXPECT_TRUE(refusal<PinBody>(R"({"pinned": "true"})").starts_with("pinned: invalid type"));
  EXPECT_TRUE(json_record::read_text<PersistBody>("[true]")->persist);
  EXPECT_TRUE(refusal<PersistBody>("[]").starts_with("invalid length 0, expected struct PersistBody with 1 element"));
  auto empty = json_record::read_json_body<PinBody>("application/json", "", 1 << 20);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().status, 400);
}

TEST(Bodies, FeedbackAndForensics) {
  struct Case {
    std::string body;
    std::optional<std::string> refusal;
  };
  const std::string two_byte = "\xc3\xa9";
  std::string ten_k, ten_k1;
  for (int i = 0; i < 10000; ++i) ten_k += two_byte;
  ten_k1 = ten_k + two_byte;
  const Case cases[] = {
      {R"({"category":" bug ","message":"x"})", std::nullopt},
      {R"({"category":"Bug","message":"x"})", "category must be bug, feature or feedback"},
      {R"({"category":"feature","message":" \n "})", "message is required"},
      {R"({"category":"feedback","message":")" + ten_k + R"("})", std::nullopt},
      {R"({"category":"feedback","message":")" + ten_k1 + R"("})", "message must be 10000 characters or less"},
  };
  for (const auto& c : cases) {
    auto s = json_record::read_text<Submission>(c.body);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(check_submission(*s), c.refusal);
  }
  EXPECT_FALSE(json_record::read_text<Submission>(R"({"category":"bug","message":"x"})")->include_context);
  EXPECT_TRUE(refusal<Submission>(R"({"category":"bug","message":"x","include_context":null})").starts_with("include_context"));

  auto p = json_record::read_text<PersistRequest>(R"({"report":{}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->sha256, "");
  EXPECT_EQ(p->elapsed_ms, 0u);
  EXPECT_TRUE(refusal<PersistRequest>(R"({"sha256":"ab"})").starts_with("missing field `report`"));
  auto null_report = json_record::read_text<PersistRequest>(R"({"sha256":"ab","report":null})");
  ASSERT_TRUE(null_report) << null_report.error().to_string();
  EXPECT_TRUE(null_report->report.is_null());
  EXPECT_TRUE(refusal<PersistRequest>(R"({"report":1,"elapsed_ms":-1})").starts_with("elapsed_ms"));
  EXPECT_TRUE(refusal<PersistRequest>(R"({"report":1,"elapsed_ms":1.5})").starts_with("elapsed_ms"));
  EXPECT_EQ(json_record::read_text<LoginBody>(R"({"key":""})")->key, "");
}

TEST(ToolArgs, EveryFieldReadsAsOptional) {
  auto q = read_tool_args<QueryArgs>(nullptr);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->cypher);
  json null_cypher = {{"cypher", nullptr}};
  EXPECT_FALSE(read_tool_args<QueryArgs>(&null_cypher)->cypher);
  json bad = {{"cypher", 5}};
  auto r = read_tool_args<QueryArgs>(&bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_TRUE(r.error().message.starts_with("failed to deserialize parameters: ")) << r.error().message;
  json v = {{"artifact_id", "a1"}, {"version", -1}};
  EXPECT_EQ(read_tool_args<ReadArgs>(&v)->version, -1);
  for (json wrong : {json{{"artifact_id", "a1"}, {"version", "3"}}, json{{"artifact_id", "a1"}, {"version", 1.5}}})
    EXPECT_FALSE(read_tool_args<ReadArgs>(&wrong));
  json extra = {{"kind", "code"}, {"title", "t"}, {"content", "x"}, {"language", "sql"}, {"color", "red"}};
  EXPECT_EQ(read_tool_args<CreateArgs>(&extra)->language, "sql");
  json anything = {{"a", 1}};
  EXPECT_TRUE(read_tool_args<ListArgs>(&anything));
  EXPECT_EQ(CreateArgs::schema()["required"], json::array({"kind", "title", "content"}));
  EXPECT_EQ(UpdateArgs::schema()["required"], json::array({"artifact_id", "old_string", "new_string"}));
  EXPECT_EQ(QueryArgs::schema()["title"], "QueryArgs");
  EXPECT_FALSE(ListArgs::schema().contains("properties"));
  EXPECT_EQ(ReadArgs::schema()["properties"]["version"]["default"], nullptr);
}

TEST(Queries, DefaultsLimitsAndRefusals) {
  auto read_activity = [](std::string_view q) { return json_record::read_query_string<ActivityQuery>(q); };
  EXPECT_EQ(read_activity("limit=5000")->effective_limit(), 1000);
  EXPECT_EQ(read_activity("limit=0")->effective_limit(), 0);
  EXPECT_EQ(read_activity("")->effective_limit(), 100);
  auto dup = json_record::read_query_string<RunnerLogsQuery>("tail=1&tail=1&x=2");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("duplicate field `tail`"), std::string::npos);
  auto bridge = json_record::read_query_string<BridgeQuery>("");
  ASSERT_FALSE(bridge);
  EXPECT_NE(bridge.error().message.find("missing field `conversation`"), std::string::npos);
  EXPECT_FALSE(json_record::read_query_string<LogsQuery>("tail="));
  EXPECT_FALSE(json_record::read_query_string<LogsQuery>("follow=yes"));
  EXPECT_EQ(json_record::read_query_string<AttachmentPutQuery>("name=")->name, "");

  EXPECT_EQ(RenditionQuery{5}.longest_edge(), 16u);
  EXPECT_EQ(RenditionQuery{10000}.longest_edge(), 4096u);
  EXPECT_EQ(RenditionQuery{}.longest_edge(), 1600u);

  EXPECT_EQ(std::get<std::uint16_t>(*logs_target("+11540")), 11540);
  EXPECT_TRUE(std::holds_alternative<LogsAll>(*logs_target(std::nullopt)));
  EXPECT_EQ(logs_target("Manager").error(), "target Manager: expected \"manager\", \"all\", or a runner port");
  EXPECT_FALSE(logs_target("70000"));

  EXPECT_EQ(usage_window(UsageHistoryQuery{5, 5, {}, {}}, 0).error(), "from must be before to");
  auto w = *usage_window(UsageHistoryQuery{}, 100'000'000'000);
  EXPECT_EQ(w.to - w.from, 86'400'000);
  EXPECT_EQ(w.grain, "5m");
  EXPECT_EQ(w.port, -1);
  auto wide = *usage_window(UsageHistoryQuery{0, 45LL * 86'400'000, 11540, -5}, 0);
  EXPECT_EQ(wide.width_ms, 3'600'000);
  EXPECT_EQ(wide.buckets_from, 0);
  EXPECT_EQ(usage_window(UsageHistoryQuery{0, 200LL * 86'400'000, {}, {}}, 0)->width_ms, 21'600'000);
  EXPECT_EQ(usage_window(UsageHistoryQuery{0, 201LL * 86'400'000, {}, {}}, 0)->width_ms, 86'400'000);

  auto e = *json_record::read_query_string<EstimateQuery>("kv=FP8&cc=8.9&offload_ram_gb=-1&budget=2");
  EXPECT_FALSE(e.fp8_kv());
  EXPECT_EQ(e.compute_capability(), (std::pair<std::uint32_t, std::uint32_t>{8, 9}));
  EXPECT_FALSE(e.offload_ram_bytes());
  EXPECT_EQ(e.budget_bytes(), 2u << 20);
  EXPECT_FALSE(json_record::read_query_string<EstimateQuery>("cc=sm89")->compute_capability());
  EXPECT_TRUE(json_record::read_query_string<EstimateQuery>("kv=fp8")->fp8_kv());
  EXPECT_EQ(json_record::read_query_string<EstimateQuery>("offload_ram_gb=inf")->offload_ram_bytes(), UINT64_MAX);
  EXPECT_FALSE(json_record::read_query_string<ArtifactFrameQuery>("img=true")->allow_remote_images());
  EXPECT_TRUE(json_record::read_query_string<ArtifactFrameQuery>("img=1")->allow_remote_images());
  EXPECT_EQ(query_map("a=1&b=2&a=3")["a"], "3");
}

TEST(Answers, ErrorBodyRunnerInfoBridgeAndMetadata) {
  EXPECT_EQ(error_answer(404, "not_found_error", "no runner recorded on port 5").body,
            R"({"error":{"message":"no runner recorded on port 5","type":"not_found_error"}})");
  EXPECT_EQ(write_error_envelope({"m", "t", "p", "c"}), R"({"error":{"message":"m","type":"t","param":"p","code":"c"}})");
  auto db = store_error_answer(true, "disk I/O error");
  EXPECT_EQ(db.status, 500);
  EXPECT_EQ(db.body, R"({"error":{"message":"database error: disk I/O error","type":"internal_error"}})");

  RunnerInfo r;
  r.port = 11540;
  r.pid = 7;
  r.status = "unreachable";
  r.endpoint = "http://127.0.0.1:11540";
  EXPECT_EQ(write_json_text(r),
            R"({"port":11540,"pid":7,"origin":"own","status":"unreachable","model":null,"embedder":null,)"
            R"("version":null,"uptime_s":null,"in_flight":null,"endpoint":"http://127.0.0.1:11540","pinned":false})");
  r.asr = "whisper";
  r.origin = RunnerOrigin::Adopted;
  EXPECT_EQ(to_json(r).dump(),
            R"({"asr":"whisper","embedder":null,"endpoint":"http://127.0.0.1:11540","in_flight":null,"model":null,)"
            R"("origin":"adopted","pid":7,"pinned":false,"port":11540,"status":"unreachable","uptime_s":null,)"
            R"("version":null})");
  EXPECT_EQ(to_string(StopOutcome::StillRunning), "still_running");

  EXPECT_EQ(json_record::read_text<Answer>(R"({"body":"x","id":3,"extra":true})")->id, 3u);
  EXPECT_EQ(json_record::read_text<Answer>(R"([3,"x"])")->body, "x");
  EXPECT_EQ(json_record::read_text<Answer>(R"({"id":3,"body":"[]"})")->body, "[]");
  for (const char* bad : {R"({"id":-1,"body":"x"})", R"({"id":3})", R"([3])", R"({"id":3,"body":"x"} x)"})
    EXPECT_FALSE(json_record::read_text<Answer>(bad)) << bad;

  EXPECT_EQ(write_attachment_meta("a", "n.jpg", "image/jpeg", 0, R"({"format":"jpeg","reader":"r","groups":[]})"),
            R"({"id":"a","name":"n.jpg","mime":"image/jpeg","size":0,"format":"jpeg","reader":"r","groups":[]})");
}

}  // namespace
}  // namespace quillet::manager::records
