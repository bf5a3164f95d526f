#include <thread>

#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

using nlohmann::json;

json event(std::int64_t seq, std::int64_t ts, const char* model = "m") {
  return json{{"seq", seq}, {"ts_ms", ts}, {"request_id", "r" + std::to_string(seq)}, {"endpoint", "/v1/messages"},
              {"status", 200}, {"gen_ai.request.model", model}, {"session_id", "s"}, {"port", 1}};
}

TEST_F(StoreTest, ActivityInsertIsIdempotentAndLiftsColumns) {
  std::vector<json> page;
  for (int i = 0; i < 42; ++i) page.push_back(event(i, 1000 + i));
  auto n = store_->insert_activity("inst", 11540, 1700000000, page);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 42);
  EXPECT_EQ(*store_->insert_activity("inst", 11540, 1700000000, page), 0);
  EXPECT_EQ(*store_->activity_cursor("inst"), 42u);
  EXPECT_EQ(*store_->activity_cursor("other"), 0u);
  EXPECT_EQ(text("SELECT request_id || endpoint || status || model || session_id FROM activity WHERE seq = 3"),
            "r3/v1/messages200ms");
  EXPECT_EQ(count("SELECT typeof(record) = 'blob' FROM activity LIMIT 1"), 1);
}

TEST_F(StoreTest, ActivityDefaultsForMissingOrOddMembers) {
  const std::vector<json> events = {
      json{{"ts_ms", 5}},                                        // no seq: 0
      json{{"ts_ms", 6}},                                        // second without seq: ignored
      json{{"seq", -4}, {"gen_ai.request.model", 7}},            // negative seq: 0 (ignored too)
  };
  EXPECT_EQ(*store_->insert_activity("a", 1, 0, events), 1);
  EXPECT_EQ(*store_->insert_activity("b", 1, 0, {json{{"seq", 2.5}, {"gen_ai.request.model", 7}}}), 1);
  EXPECT_EQ(count("SELECT seq FROM activity WHERE instance_id = 'b'"), 0);
  EXPECT_EQ(count("SELECT model IS NULL FROM activity WHERE instance_id = 'b'"), 1);
  EXPECT_EQ(*store_->insert_activity("c", 1, 0, {json::array({1, 2})}), 1);
  EXPECT_EQ(count("SELECT seq + ts_ms + status FROM activity WHERE instance_id = 'c'"), 0);
  EXPECT_EQ(count("SELECT seq FROM activity WHERE instance_id = 'x'"), -1);
  EXPECT_EQ(*store_->insert_activity("big", 1, 0, {json{{"seq", 18446744073709551615ULL}}}), 1);
}

TEST_F(StoreTest, ActivityPageFiltersAndOrders) {
  ASSERT_TRUE(store_->insert_activity("i1", 11540, 0, {event(0, 100), event(1, 200), event(2, 200, "n")}));
  ASSERT_TRUE(store_->insert_activity("i2", 11541, 0, {event(0, 300)}));
  auto seqs = [](const std::vector<json>& rows) {
    std::string s;
    for (const auto& r : rows) s += std::to_string(r["port"].get<int>() % 10) + ":" + std::to_string(r["seq"].get<int>()) + " ";
    return s;
  };
  auto all = store_->activity_page(-1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(seqs(*all), "1:0 0:2 0:1 0:0 ");
  EXPECT_EQ(seqs(*store_->activity_page(10, 200, std::nullopt, std::nullopt, std::nullopt)), "0:0 ");
  EXPECT_EQ(seqs(*store_->activity_page(10, std::nullopt, 11540, std::nullopt, std::nullopt)), "0:2 0:1 0:0 ");
  EXPECT_EQ(seqs(*store_->activity_page(10, std::nullopt, std::nullopt, "n", std::nullopt)), "0:2 ");
  EXPECT_EQ(seqs(*store_->activity_page(10, std::nullopt, std::nullopt, std::nullopt, "none")), "");
  EXPECT_TRUE(store_->activity_page(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt)->empty());
  // "port" always comes from the column.
  EXPECT_EQ((*all)[0]["port"], 11541);
  EXPECT_EQ(*store_->purge_activity_before(200), 1);
  EXPECT_EQ(*store_->clear_activity(), 3);
}

TEST_F(StoreTest, ActivityPageFailsOnUndecodableRows) {
  exec("INSERT INTO activity (instance_id, seq, port, runner_started_at, ts_ms, record) VALUES "
       "('x', 0, 1, 0, 0, X'0300')");
  auto r = store_->activity_page(10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Message);
  EXPECT_EQ(r.error().to_string(), "unknown record format version 0x03 (written by a newer quillet?)");
  exec("UPDATE activity SET record = 5");
  r = store_->activity_page(10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
}

TEST_F(StoreTest, UsageGapsAndCloudSummary) {
  ASSERT_TRUE(store_->insert_usage_gap(11540, "i", 5, 5, "ring-overrun", std::pair<std::int64_t, std::int64_t>{97, 104},
                                       std::nullopt));
  EXPECT_EQ(text("SELECT from_seq || '-' || to_seq || '-' || ifnull(lost_requests, 'null') FROM usage_gap"),
            "97-104-null");
  EXPECT_TRUE(store_->cloud_usage_summary()->empty());
  ASSERT_TRUE(store_->record_cloud_usage("e1", "m", 10, 5, 1, 0.5, std::nullopt));
  ASSERT_TRUE(store_->record_cloud_usage("e1", "m", 1, 1, 0, std::nullopt, 3.0));
  exec("INSERT INTO cloud_usage (ts_ms, endpoint, model, input_tokens, cost) VALUES (1, 'e0', 'm', 7, 2.0)");
  auto s = store_->cloud_usage_summary();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].dump(),
            R"({"audioSeconds":null,"cost":2.0,"endpoint":"e0","inputTokens":7,"outputTokens":0,"reasoningTokens":0,)"
            R"("requests":1,"today":{"audioSeconds":null,"cost":null,"inputTokens":0,"outputTokens":0,"requests":0}})");
  EXPECT_EQ((*s)[1]["today"].dump(),
            R"({"audioSeconds":3.0,"cost":0.5,"inputTokens":11,"outputTokens":6,"requests":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_usage WHERE cost IS NULL"), 1);
}

TEST_F(StoreTest, EightThreadsOfMixedCallsLoseNoRow) {
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string inst = "inst" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        std::vector<json> page = {event(2 * i, i), event(2 * i + 1, i)};
        EXPECT_TRUE(store_->insert_activity(inst, 11540, 0, page));
        EXPECT_TRUE(store_->save_conversation(json{{"id", inst + "-" + std::to_string(i)}}));
        auto sid = store_->intern_usage_series(11540, "m", "chat", inst);
        EXPECT_TRUE(sid);
        UsageStepRow row;
        row.has_delta = true;
        row.delta.requests = 1;
        row.series_id = sid.value_or(0);
        EXPECT_TRUE(store_->write_usage_step(inst, 0, 1'700'000'000'000 + i, {row}, {}, 11540, "{}"));
        EXPECT_TRUE(store_->activity_page(5, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
        EXPECT_TRUE(store_->create_artifact(inst, "doc", "", "", "", "x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), kThreads * kRounds * 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), kThreads * kRounds);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), kThreads * kRounds);
  EXPECT_EQ(count("SELECT SUM(requests) FROM usage_bucket WHERE grain = '5m'"), kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(*store_->activity_cursor("inst" + std::to_string(t)), 2u * kRounds);
}

// Full pages are encoded on threads shared by every caller: pages stored at
// the same time from several collectors all arrive whole and decode to the
// events given, each in its own instance.
TEST_F(StoreTest, ConcurrentFullPagesArriveWhole) {
  constexpr int kCollectors = 3, kPages = 3, kPage = 512 + 37;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCollectors; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPages; ++p) {
        std::vector<json> page;
        for (int i = 0; i < kPage; ++i) {
          json e = event(p * kPage + i, 1'000 * t + p * kPage + i);
          e["collector"] = t;
          page.push_back(std::move(e));
        }
        auto n = store_->insert_activity("inst" + std::to_string(t), static_cast<std::uint16_t>(11540 + t), 0, page);
        ASSERT_TRUE(n) << n.error().to_string();
        EXPECT_EQ(*n, kPage);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kCollectors; ++t) {
    auto rows = store_->activity_page(-1, std::nullopt, static_cast<std::uint16_t>(11540 + t), std::nullopt, std::nullopt);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kPages * kPage));
    for (const auto& r : *rows) {
      const auto seq = r.at("seq").get<std::int64_t>();
      json want = event(seq, 1'000 * t + seq);
      want["collector"] = t;
      want["port"] = 11540 + t;
      EXPECT_EQ(r, want);
    }
  }
}

}  // namespace
}  // namespace quillet::manager::store
