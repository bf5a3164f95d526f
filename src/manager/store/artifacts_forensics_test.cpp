#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

using nlohmann::json;

TEST_F(StoreTest, ArtifactVersions) {
  auto id = store_->create_artifact("c", "chart", "T", "", "m", "v1");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  auto list = *store_->list_artifacts("c");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["versions"], 1);
  EXPECT_EQ(list[0]["createdAt"], list[0]["updatedAt"]);
  EXPECT_EQ((*store_->list_artifact_versions(*id))[0]["op"], "create");
  exec("UPDATE artifacts SET updated_at = 1");
  EXPECT_EQ(*store_->append_artifact_version(*id, "update", "v1"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM artifacts"), 1);
  auto other = store_->create_artifact("c", "doc", "", "", "", "o");
  EXPECT_EQ(*store_->append_artifact_version(*id, "rewrite", "\xc3\xa9"), 2);
  EXPECT_EQ((*store_->list_artifacts("c"))[0]["id"], *id);
  EXPECT_EQ((*store_->list_artifact_versions(*id))[1]["bytes"], 1);
  auto latest = store_->artifact_content(*id, std::nullopt);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->seq, 2);
  EXPECT_EQ((*latest)->kind, "chart");
  EXPECT_EQ((*store_->artifact_content(*id, 1))->content, "v1");
  EXPECT_FALSE(*store_->artifact_content(*id, 3));
  EXPECT_FALSE(*store_->artifact_content("art_missing", std::nullopt));
  EXPECT_TRUE(store_->list_artifact_versions("art_missing")->empty());
  EXPECT_TRUE(store_->list_artifacts("none")->empty());
  auto missing = store_->append_artifact_version("art_x", "update", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no such artifact: art_x");
  (void)other;
}

TEST_F(StoreTest, ArtifactCreateIsAllOrNothing) {
  exec("CREATE TRIGGER no_versions BEFORE INSERT ON artifact_versions BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store_->create_artifact("c", "doc", "", "", "", "x"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 0);
}

ForensicReportRecord report(std::vector<const char*> severities) {
  ForensicReportRecord r;
  r.attachment_id = "at";
  r.conversation_id = "c";
  r.sha256 = "ab";
  r.kind = "image";
  r.width = 10;
  r.risk_score = 0.25;
  r.gpu = true;
  for (const char* s : severities)
    r.findings.push_back(FindingRecord{"ela", "ela_block_outliers", s, 0.5, "d", ""});
  r.key_findings.push_back(KeyFindingRecord{"t", "d", "high", 0.9, {"ela", "noise"}, R"({"x":1})", 3});
  r.explanation_categories.push_back(ExplanationCategoryRecord{"jpeg", 2, "high", "e", {"c1"}});
  return r;
}

TEST_F(StoreTest, ForensicMaxSeverityAndRiskLevel) {
  struct Case {
    std::vector<const char*> severities;
    const char* want;
  };
  const Case cases[] = {{{"info", "high", "low", "high"}, "high"},
                        {{"info", "info"}, "info"},
                        {{}, "info"},
                        {{"High", "low"}, "low"},
                        {{"critical", "x"}, "critical"}};
  for (const auto& c : cases) {
    auto id = store_->insert_forensic_report(report(c.severities));
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("fr_"));
    auto got = **store_->get_forensic_report(*id);
    EXPECT_EQ(got["max_severity"], c.want);
    EXPECT_EQ(got["finding_count"], c.severities.size());
    EXPECT_EQ(got["risk_level"], "info");
  }
}

TEST_F(StoreTest, ForensicReportReadsBack) {
  auto id = *store_->insert_forensic_report(report({"low", "medium", "high"}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM (SELECT created_at FROM forensic_findings UNION ALL "
                  "SELECT created_at FROM forensic_reports UNION ALL SELECT created_at FROM forensic_key_findings)"),
            1);
  EXPECT_EQ(text("SELECT group_concat(seq) FROM (SELECT seq FROM forensic_findings ORDER BY seq)"), "0,1,2");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM forensic_findings"), 3);
  exec("UPDATE forensic_key_findings SET sources = 'broken'");
  auto got = **store_->get_forensic_report(id);
  EXPECT_EQ(got["findings"][0]["region"], nullptr);
  EXPECT_EQ(got["key_findings"][0]["sources"], json::array());
  EXPECT_EQ(got["key_findings"][0]["count"], 3);
  EXPECT_EQ(got["key_findings"][0]["region"]["x"], 1);
  EXPECT_EQ(got["explanation"]["categories"][0]["finding_codes"], json::array({"c1"}));
  EXPECT_FALSE(got.contains("categories"));
  EXPECT_EQ(got["height"], nullptr);
  EXPECT_EQ(got["gpu"], true);
  EXPECT_EQ(got["explanation"]["anti_forensics_warning"], nullptr);
  auto list = *store_->list_forensic_reports("c");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("findings"));
  EXPECT_FALSE(list[0]["explanation"].contains("categories"));
  EXPECT_FALSE(*store_->get_forensic_report("fr_missing"));
  auto second = *store_->insert_forensic_report(report({}));
  exec("UPDATE forensic_reports SET created_at = created_at + 5 WHERE id = '" + second + "'");
  EXPECT_EQ((**store_->latest_forensic_report("at"))["id"], second);
  EXPECT_FALSE(*store_->latest_forensic_report("none"));
}

TEST_F(StoreTest, ForensicInsertFailingOnTheLastChildLeavesNothing) {
  exec("CREATE TRIGGER no_cats BEFORE INSERT ON forensic_explanation_categories BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_FALSE(store_->insert_forensic_report(report({"low"})));
  for (const char* t : {"forensic_reports", "forensic_findings", "forensic_key_findings"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

}  // namespace
}  // namespace quillet::manager::store
