#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

UsageStepRow series_row(std::int64_t id, std::uint64_t requests, std::uint64_t kv, bool delta = true) {
  UsageStepRow r;
  r.has_delta = delta;
  r.series_id = id;
  r.delta.requests = requests;
  r.delta.input_tokens = 10 * requests;
  r.delta.duration_ms_sum = -3;
  r.delta.e2e_h[13] = requests;
  r.delta.ttft_h[0] = 1;
  r.delta.kv_pages_max = kv;
  r.requests = 100 + requests;
  r.input_tokens = 1000;
  return r;
}

TEST_F(StoreTest, UsageStepWritesBucketsOfBothGrains) {
  auto sid = store_->intern_usage_series(11540, "m", "chat", "api");
  ASSERT_TRUE(sid);
  EXPECT_EQ(*store_->intern_usage_series(11540, "m", "chat", "api"), *sid);
  EXPECT_NE(*store_->intern_usage_series(11541, "m", "chat", "api"), *sid);
  const std::int64_t t = 1'700'000'123'456;
  WebSpendStepRow web;
  web.has_delta = true;
  web.provider = "exa";
  web.delta_requests = 2;
  web.delta_microdollars = 500;
  web.requests = 9;
  ASSERT_TRUE(store_->write_usage_step("g1", 77, t, {series_row(*sid, 2, 5)}, {web}, 11540, "s1"));
  ASSERT_TRUE(store_->write_usage_step("g1", 99, t + 1000, {series_row(*sid, 3, 4)}, {web}, 11541, "s2"));
  EXPECT_EQ(text("SELECT group_concat(grain || '@' || bucket_start_ms || '=' || requests || '/' || kv_pages_max || "
                 "'/' || duration_ms_sum || '/' || e2e_h13, ' ') FROM (SELECT * FROM usage_bucket ORDER BY grain)"),
            "1h@1699999200000=5/5/-6/5 5m@1700000100000=5/5/-6/5");
  EXPECT_EQ(text("SELECT started_ms || '/' || requests || '/' || last_scrape_ms FROM usage_total"),
            "77/103/1700000124456");
  EXPECT_EQ(text("SELECT port || '/' || started_ms || '/' || requests FROM web_search_total"), "11540/77/9");
  EXPECT_EQ(text("SELECT group_concat(port || ':' || requests || ':' || microdollars, ' ') FROM "
                 "(SELECT * FROM web_search_bucket ORDER BY port, grain)"),
            "11540:2:500 11540:2:500 11541:2:500 11541:2:500");
  auto state = store_->load_usage_state("g1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->first, t + 1000);
  EXPECT_EQ((*state)->second, "s2");
  EXPECT_FALSE(*store_->load_usage_state("none"));
  auto totals = store_->load_usage_totals("g1");
  ASSERT_TRUE(totals);
  ASSERT_EQ(totals->size(), 1u);
  EXPECT_EQ((*totals)[0].operation, "chat");
  EXPECT_EQ((*totals)[0].origin, "api");
  EXPECT_EQ((*totals)[0].requests, 103);
  ASSERT_TRUE(store_->touch_usage_totals("g1", 5));
  EXPECT_EQ(**store_->last_scrape_ms("g1"), 5);
  EXPECT_FALSE(*store_->last_scrape_ms("none"));
}

TEST_F(StoreTest, UsageStepWithoutDeltaWritesOnlyTotals) {
  ASSERT_TRUE(store_->write_usage_step("g", 0, 0, {series_row(1, 1, 1, false)}, {WebSpendStepRow{.provider = "x"}},
                                       1, "s"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_bucket") + count("SELECT COUNT(*) FROM web_search_bucket"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM usage_total") + count("SELECT COUNT(*) FROM web_search_total"), 2);
}

TEST_F(StoreTest, FailingStepLeavesThePreviousOne) {
  ASSERT_TRUE(store_->write_usage_step("g", 0, 1000, {series_row(1, 1, 1)}, {}, 1, "first"));
  auto bad = series_row(2, 1, 1);
  bad.delta.spec_drafted = std::uint64_t{1} << 63;  // cannot be bound
  auto r = store_->write_usage_step("g", 0, 2000, {series_row(1, 5, 1), bad}, {}, 1, "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(text("SELECT state FROM usage_state"), "first");
  EXPECT_EQ(count("SELECT SUM(requests) FROM usage_bucket"), 2);
  EXPECT_EQ(count("SELECT requests FROM usage_total"), 101);
  // The connection stays usable.
  EXPECT_TRUE(store_->write_usage_step("g", 0, 3000, {series_row(1, 1, 1)}, {}, 1, "third"));
}

TEST_F(StoreTest, NegativeTimesFallIntoTheBucketBefore) {
  ASSERT_TRUE(store_->write_usage_step("g", 0, -1, {series_row(1, 1, 1)}, {}, 1, ""));
  EXPECT_EQ(count("SELECT bucket_start_ms FROM usage_bucket WHERE grain = '5m'"), -300000);
}

TEST_F(StoreTest, PendingCauseKeepsTheLatestNote) {
  ASSERT_TRUE(store_->note_pending_cause(11540, "manual"));
  ASSERT_TRUE(store_->note_pending_cause(11540, "boot-election"));
  EXPECT_EQ(text("SELECT group_concat(cause) FROM usage_pending_cause"), "boot-election");
}

TEST_F(StoreTest, HistoryQueriesSumPerPortAndWindow) {
  EXPECT_TRUE(store_->usage_series("5m", 300000, 0, 1, -1)->empty());
  EXPECT_FALSE(*store_->earliest_usage_ms());
  auto a = *store_->intern_usage_series(11540, "m", "chat", "api");
  auto b = *store_->intern_usage_series(11540, "e", "embeddings", "api");
  auto c = *store_->intern_usage_series(0, "m", "chat", "api");
  const std::int64_t t0 = 1'700'000'100'000;
  ASSERT_TRUE(store_->write_usage_step("g", 0, t0, {series_row(a, 2, 7), series_row(b, 3, 9), series_row(c, 1, 1)},
                                       {}, 11540, ""));
  ASSERT_TRUE(store_->write_usage_step("g", 0, t0 + 300000, {series_row(a, 1, 2)}, {}, 11540, ""));
  auto rows = store_->usage_series("5m", 300000, t0, t0 + 600000, -1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].port, 0);
  EXPECT_EQ((*rows)[1].requests, 5);
  EXPECT_EQ((*rows)[1].kv_pages_max, 9);
  EXPECT_EQ((*rows)[1].e2e_h[13], 5);
  EXPECT_EQ((*rows)[1].ttft_h[0], 2);
  EXPECT_EQ((*rows)[2].t, t0 + 300000);
  EXPECT_EQ(store_->usage_series("5m", 300000, t0, t0 + 600000, 0)->size(), 1u);
  // The wider width folds buckets together; the 1h grain of a 45-day window.
  auto wide = store_->usage_series("5m", 3'600'000, t0, t0 + 600000, 11540);
  ASSERT_EQ(wide->size(), 1u);
  EXPECT_EQ((*wide)[0].requests, 6);
  EXPECT_EQ(store_->usage_series("1h", 3'600'000, t0 - 3'600'000, t0 + 600000, -1)->size(), 2u);
  EXPECT_EQ(**store_->earliest_usage_ms(), 1'699'999'200'000);
}

TEST_F(StoreTest, HistorySumsTruncateLikeSqlAndRefuseOverflow) {
  auto a = *store_->intern_usage_series(1, "m", "chat", "api");
  // Negative bucket starts truncate toward zero, as SQLite's integer division does.
  exec("INSERT INTO usage_bucket (series_id, grain, bucket_start_ms, requests) VALUES (" + std::to_string(a) +
       ", '5m', -300000, 1), (" + std::to_string(a) + ", '5m', -600000, 2)");
  auto rows = store_->usage_series("5m", 3'600'000, -3'600'000, 0, -1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].t, 0);
  EXPECT_EQ((*rows)[0].requests, 3);
  exec("UPDATE usage_bucket SET requests = 9223372036854775807");
  EXPECT_FALSE(store_->usage_series("5m", 3'600'000, -3'600'000, 0, -1));
  // A counter that is not an integer fails the read, naming its column.
  exec("UPDATE usage_bucket SET requests = 1, ttft_h13 = 2.5");
  auto odd = store_->usage_series("5m", 3'600'000, -3'600'000, 0, -1);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().to_string().find("Invalid column type Real at index: 40, name: ttft_h13"), std::string::npos)
      << odd.error().to_string();
}

TEST_F(StoreTest, GapsAndGenerationsOverlapTheWindowStrictly) {
  ASSERT_TRUE(store_->insert_usage_gap(1, "i", 50, 100, "manager-down", std::nullopt,
                                       std::tuple<std::int64_t, std::int64_t, std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(store_->insert_usage_gap(2, "i", 150, 250, "ring-overrun", std::pair<std::int64_t, std::int64_t>{4, 5},
                                       std::nullopt));
  auto gaps = store_->list_usage_gaps(100, 300, -1);
  ASSERT_TRUE(gaps);
  ASSERT_EQ(gaps->size(), 1u);
  EXPECT_EQ((*gaps)[0].from_seq, 4);
  EXPECT_FALSE((*gaps)[0].lost_requests);
  EXPECT_EQ(store_->list_usage_gaps(99, 300, 1)->size(), 1u);
  exec("INSERT INTO service_generation (instance_id, port, pid, started_ms, ended_ms, end_cause) VALUES "
       "('a', 1, 9, 10, 100, 'stopped'), ('b', 1, 9, 120, NULL, NULL), ('c', 2, 9, 400, NULL, NULL)");
  auto gens = store_->list_generations(100, 300, -1);
  ASSERT_TRUE(gens);
  ASSERT_EQ(gens->size(), 1u);
  EXPECT_EQ((*gens)[0].instance_id, "b");
  EXPECT_FALSE((*gens)[0].ended_ms);
  EXPECT_EQ(**store_->earliest_usage_ms(), 10);
  exec("UPDATE service_generation SET port = 70000 WHERE instance_id = 'b'");
  EXPECT_FALSE(store_->list_generations(100, 300, -1));
}

TEST_F(StoreTest, WebSearchSeriesGroupsByProvider) {
  WebSpendStepRow w{.has_delta = true, .delta_requests = 1, .delta_credits = 2, .delta_microdollars = 3,
                    .provider = "brave"};
  WebSpendStepRow x = w;
  x.provider = "exa";
  ASSERT_TRUE(store_->write_usage_step("g", 0, 600000, {}, {w, x}, 11540, ""));
  ASSERT_TRUE(store_->write_usage_step("g", 0, 900000, {}, {w}, 11540, ""));
  auto rows = store_->web_search_series("5m", 3'600'000, 0, 3'600'000, -1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].provider, "brave");
  EXPECT_EQ((*rows)[0].requests, 2);
  EXPECT_EQ((*rows)[1].microdollars, 3);
}

}  // namespace
}  // namespace quillet::manager::store
