#include "admin/records.hpp"

#include <gtest/gtest.h>

namespace quillet::admin {
namespace {

using json_record::read_text;

const char* kIdentify =
    R"({"wire":1,"role":"runner","version":"0.1.0","pid":42,"port":11540,"model":"m","embedder":null,"asr":null,)"
    R"("aligner":null,"started_at_unix":1700000000,"instance_id":"0b9c2c9e-8a54-4b7e-9d8e-0e0d7c4e5f60",)"
    R"("capabilities":["stats","events","metrics","metrics-snapshots"],"spec":{"heads":true,"drafter":null,"off":false}})";

TEST(AdminRecords, IdentifyWritesEveryKeyInOrderAndReadsBack) {
  Identify id;
  id.version = "0.1.0";
  id.pid = 42;
  id.port = 11540;
  id.model = "m";
  id.started_at_unix = 1700000000;
  id.instance_id = "0b9c2c9e-8a54-4b7e-9d8e-0e0d7c4e5f60";
  id.capabilities = {"stats", "events", "metrics", "metrics-snapshots"};
  id.spec = SpecInfo{true, std::nullopt, false};
  EXPECT_EQ(id.serialize(), kIdentify);
  auto back = read_identify(kIdentify);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->model, "m");
  EXPECT_TRUE(back->spec->heads);
}

TEST(AdminRecords, ReaderRulesAndTexts) {
  auto minimal = read_identify(
      R"({"capabilities":[],"started_at_unix":0,"port":1,"pid":2,"version":"v","role":"runner","wire":2,"x":{"a":[[1]]}})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->instance_id, "");
  EXPECT_FALSE(minimal->model);
  EXPECT_FALSE(minimal->spec);

  struct Case {
    std::string body;
    std::string text;
  } identify_cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"wire":1,"role":"r","version":"v","pid":1,"port":65536})",
       "port: invalid value: integer `65536`, expected u16 at line 1 column 55"},
      {R"({"wire":1,"role":"r","version":"v","pid":7.0})",
       "pid: invalid type: floating point `7.0`, expected u32 at line 1 column 44"},
      {R"({"wire":1,"role":"r","version":"v","pid":1,"port":1,"started_at_unix":0})",
       "missing field `capabilities` at line 1 column 72"},
      {R"({"instance_id":null})", "instance_id: invalid type: null, expected a string at line 1 column 19"},
      {R"({"spec":{"off":true}})", "spec: missing field `heads` at line 1 column 20"},
      {R"([1,"runner","v",2,3,null,null])",
       "invalid length 9, expected struct Identify with 13 elements at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected struct Identify at line 1 column 1"},
  };
  for (const auto& c : identify_cases) {
    auto r = read_identify(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.text) << c.body;
  }
  EXPECT_EQ(read_health(R"({"status":"ok","status":"ok"})").error().to_string(),
            "duplicate field `status` at line 1 column 23");
  EXPECT_EQ(read_health(R"({"status":"ok","in_flight":0})").error().to_string(),
            "missing field `uptime_s` at line 1 column 29");
  EXPECT_EQ(read_shutdown_ack("{\"status\":\"draining-then-exit\"} \n")->status, "draining-then-exit");
  EXPECT_EQ(read_shutdown_ack(R"({"status":"x"}x)").error().to_string(), "trailing characters at line 1 column 15");
  auto spec = read_text<SpecInfo>("[true,null,false]");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->heads);
  EXPECT_EQ(read_text<SpecInfo>("[true,null]").error().to_string(),
            "invalid length 2, expected struct SpecInfo with 3 elements at line 1 column 11");
}

TEST(AdminRecords, EventsPageCarriesAnyValuesWithinTheDepthLimit) {
  EventsPage page;
  page.next = 150;
  page.events = {nlohmann::json::parse(R"({"seq":149,"b":1,"a":2})")};
  EXPECT_EQ(page.serialize(), R"({"dropped":0,"events":[{"a":2,"b":1,"seq":149}],"next":150})");
  auto mixed = read_events_page(R"({"dropped":1,"events":[1,"x",{}],"next":3})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->events.size(), 3u);
  EXPECT_EQ(read_events_page(R"({"next":-1,"dropped":0,"events":[]})").error().to_string(),
            "next: invalid value: integer `-1`, expected u64 at line 1 column 10");
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto too_deep = read_events_page(R"({"next":0,"dropped":0,"events":[)" + deep + "]}");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
  EXPECT_TRUE(read_events_page(R"({"next":0,"dropped":0,"events":[],"other":)" + deep + "}"));
}

TEST(AdminRecords, SnapshotsRoundTripBothKeyOrders) {
  MetricsSnapshot snap;
  snap.seq = 3;
  snap.ts_ms = 99;
  SnapshotSeries s;
  s.operation = "chat";
  s.origin = "live";
  s.model = "m";
  s.requests = 2;
  s.duration_seconds_sum = 3;
  s.e2e.fill(2);
  snap.series.push_back(s);
  snap.web.push_back(WebSpendSeries{"brave", 1, 0, 5000});
  SnapshotsPage page{4, 0, {snap}};
  const std::string text = page.serialize();
  EXPECT_EQ(text.substr(0, 60), R"({"dropped":0,"next":4,"snapshots":[{"kv_pages_used":0,"seq":)");
  auto back = read_snapshots_page(text);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->snapshots.size(), 1u);
  EXPECT_EQ(back->snapshots[0], snap);
  auto stored = read_metrics_snapshot(snap.serialize());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, snap);
  EXPECT_EQ(snap.serialize().substr(0, 30), R"({"seq":3,"ts_ms":99,"series":[)");

  auto no_web = read_metrics_snapshot(R"({"seq":1,"ts_ms":2,"series":[],"spec_drafted":0,"spec_accepted":0,"kv_pages_used":0})");
  ASSERT_TRUE(no_web);
  EXPECT_TRUE(no_web->web.empty());
  EXPECT_TRUE(read_snapshots_page("[5,0,[]]"));
  EXPECT_EQ(read_metrics_snapshot(R"({"ts_ms":2})").error().message(), "missing field `seq`");
  std::string series = R"({"operation":"chat","origin":"live","model":"m","requests":1,"errors_4xx":0,"errors_5xx":0,)"
                       R"("disconnects":0,"input_tokens":0,"output_tokens":0,"cached_tokens":0,"duration_seconds_sum":1,)"
                       R"("ttft":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"e2e":)";
  EXPECT_EQ(read_text<SnapshotSeries>(series + "[1,1,1,1,1,1,1,1,1,1,1,1,1,1]}").error().message(),
            "invalid length 14, expected an array of length 15");
  EXPECT_EQ(read_text<SnapshotSeries>(series + "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}").error().message(),
            "trailing characters");
  EXPECT_TRUE(read_text<SnapshotSeries>(series + "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}"));
}

TEST(AdminRecords, StatusWriters) {
  EXPECT_EQ((Health{"draining", 2, 10}).serialize(), R"({"status":"draining","in_flight":2,"uptime_s":10})");
  EXPECT_EQ((DrainReply{true, 1, false, true}).serialize(),
            R"({"draining":true,"in_flight":1,"drained":false,"timed_out":true})");
  EXPECT_EQ(ShutdownAck{}.serialize(), R"({"status":"draining-then-exit"})");
  auto drain = read_text<DrainRequest>(R"({"timeout_ms": 5000, "reason": "update"})");
  ASSERT_TRUE(drain);
  EXPECT_EQ(drain->timeout_ms, 5000u);
  EXPECT_EQ(read_text<ShutdownRequest>("[]").error().to_string(),
            "invalid length 0, expected struct ShutdownRequest with 1 element at line 1 column 2");
  EXPECT_EQ(read_text<DrainRequest>(R"({"timeout_ms":1.5})").error().message(),
            "invalid type: floating point `1.5`, expected u64");
}

}  // namespace
}  // namespace quillet::admin
