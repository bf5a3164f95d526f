#include <sys/stat.h>

#include <fstream>

#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

using nlohmann::json;

std::string schema_dump(StoreTest& t) {
  return t.text(
      "SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), char(10)) FROM "
      "(SELECT * FROM sqlite_master ORDER BY name)");
}

TEST_F(StoreTest, NewFileHasTheWholeSchema) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 25);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 18);
  EXPECT_EQ(text("SELECT name FROM pragma_table_info('attachments') ORDER BY cid DESC LIMIT 1"), "metadata");
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('conversations') WHERE name = 'kind'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('forensic_reports')"), 24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('usage_bucket')"), 43);
}

// The store holds conversations and files: a new one, its WAL and its
// shared-memory file are owner-only whatever the umask; an existing file
// keeps the mode its owner gave it.
TEST(OpenStore, NewFilesAreOwnerOnly) {
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto s = open_store(dir / "new" / "quillet.db");
  ::umask(old_mask);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE((*s)->save_conversation(json{{"id", "c1"}}));  // a write brings the WAL files
  for (const char* name : {"quillet.db", "quillet.db-wal", "quillet.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  s->reset();
  const auto kept = dir / "kept.db";
  { std::ofstream touch(kept); }
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(open_store(kept));
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  ASSERT_TRUE(store_->save_conversation(json{{"id", "c1"}, {"messages", json::array()}}));
  std::string before = schema_dump(*this);
  store_.reset();
  for (int i = 0; i < 2; ++i) {
    auto again = open_store(dir_ / "quillet.db");
    ASSERT_TRUE(again) << again.error().to_string();
  }
  EXPECT_EQ(schema_dump(*this), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(StoreTest, ClassifiesConversationKinds) {
  struct Case {
    const char* doc;
    const char* kind;
  };
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":[{"type":"audio"}]},{"role":"assistant","docRun":{}}]})", "document"},
      {R"({"messages":[{"role":"assistant","ocr":1}]})", "document"},
      {R"({"messages":[{"role":"assistant","ocr":null,"docRun":null}]})", "chat"},
      {R"({"messages":[{"role":"user","docRun":{}}]})", "chat"},
      {R"({"messages":[{"role":"user","content":[{"type":"text"},{"type":"audio"}]}]})", "transcription"},
      {R"({"messages":[{"role":"user","content":"audio"}]})", "chat"},
      {R"({"messages":{}})", "chat"},
      {R"({})", "chat"},
      {R"([1,2])", "chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_conversation_kind(json::parse(c.doc)), c.kind) << c.doc;
}

// An older file: no `kind`, older columns missing, the old activity key,
// records of older versions.
void write_old_layout(StoreTest& t) {
  t.exec(R"SQL(
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, model TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, doc TEXT NOT NULL);
INSERT INTO conversations VALUES ('d', 't', '', 0, 1, 1, '{"messages":[{"role":"assistant","ocr":{}},{"role":"user","content":[{"type":"audio"}]}]}');
INSERT INTO conversations VALUES ('a', 't', '', 0, 1, 1, '{"messages":[{"role":"user","content":[{"type":"audio"}]}]}');
INSERT INTO conversations VALUES ('c', 't', '', 0, 1, 1, '{"title":"x"}');
INSERT INTO conversations VALUES ('bad', 't', '', 0, 1, 1, 'not json');
CREATE TABLE connectors (id TEXT PRIMARY KEY, label TEXT NOT NULL, url TEXT NOT NULL,
  headers TEXT NOT NULL DEFAULT '{}', registry_key TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE activity (port INTEGER NOT NULL, runner_started_at INTEGER NOT NULL, seq INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL, request_id TEXT NOT NULL DEFAULT '', endpoint TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0, model TEXT, session_id TEXT, record BLOB NOT NULL,
  PRIMARY KEY (port, runner_started_at, seq));
INSERT INTO activity VALUES (11540, 1700000000, 0, 5, 'r', '/v1/x', 200, 'm', NULL, '{"seq":0,"port":11540}');
INSERT INTO activity VALUES (11541, 1700000001, 3, 6, '', '', 0, NULL, 's', '{"seq":3}');
CREATE TABLE mcp_servers (id TEXT);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('web_search', '{}'), ('theme', '"dark"');
)SQL");
}

class OldLayoutTest : public StoreTest {
 protected:
  void SetUp() override {}
};

TEST_F(OldLayoutTest, MigratesAnOlderFile) {
  write_old_layout(*this);
  auto s = open_store(dir_ / "quillet.db");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(text("SELECT kind FROM conversations WHERE id = 'd'"), "document");
  EXPECT_EQ(text("SELECT kind FROM conversations WHERE id = 'a'"), "transcription");
  EXPECT_EQ(text("SELECT kind FROM conversations WHERE id = 'c'"), "chat");
  EXPECT_EQ(text("SELECT kind FROM conversations WHERE id = 'bad'"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('connectors')"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('mcp_servers', 'activity_legacy')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'web_search'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(text("SELECT group_concat(instance_id || '/' || seq || '/' || ifnull(model, '-'), ' ') FROM "
                 "(SELECT * FROM activity ORDER BY port)"),
            "legacy-11540-1700000000/0/m legacy-11541-1700000001/3/-");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'activity_ts'"), 1);
  // The legacy rows read back through the page query (their record is JSON text).
  auto page = (*s)->activity_page(10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]["port"], 11541);
  s->reset();
  // A second open does not classify or rebuild again.
  exec("UPDATE conversations SET kind = '' WHERE id = 'a'");
  ASSERT_TRUE(open_store(dir_ / "quillet.db"));
  EXPECT_EQ(text("SELECT kind FROM conversations WHERE id = 'a'"), "");
}

TEST_F(OldLayoutTest, FailedRebuildKeepsTheOlderTable) {
  write_old_layout(*this);
  exec("CREATE TABLE activity_legacy (x INTEGER)");
  auto s = open_store(dir_ / "quillet.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('activity') WHERE name = 'instance_id'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_legacy"), 0);
}

TEST(OpenStore, RefusesPathsThatAreNotUnicode) {
  testing::TempDir dir;
  auto s = open_store(dir / "bad\xff.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("invalid path"), std::string::npos);
}

TEST(Sql, CachedStatementsAreReusedAndBounded) {
  testing::TempDir dir;
  auto c = Connection::open(dir / "x.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t (a INTEGER)"));
  {
    auto st = c->prepare_cached("INSERT INTO t (a) VALUES (?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::int64_t{1}));
    ASSERT_TRUE(st->execute());
  }
  // Reused with fresh bindings.
  auto st = c->prepare_cached("INSERT INTO t (a) VALUES (?1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->execute());
  EXPECT_FALSE(c->prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(c->prepare("SELECT 1; -- trailing comment"));
  auto rows = c->prepare("SELECT a FROM t");
  ASSERT_TRUE(rows);
  auto n = rows->execute();
  ASSERT_FALSE(n);
  auto big = c->prepare("INSERT INTO t (a) VALUES (?1)");
  EXPECT_FALSE(big->bind(1, std::uint64_t{1} << 63));
}

TEST_F(StoreTest, ExportHoldsNoneOfThePlantedSecrets) {
  auto key = store_->create_api_key("k");
  ASSERT_TRUE(key);
  ASSERT_TRUE(store_->create_cloud_endpoint(
      json{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "https://x"}, {"apiKey", "sk-PLANTED-provider-key"}}));
  auto conn = store_->create_connector(json{{"label", "gh"},
                                            {"url", "https://mcp.example"},
                                            {"headers", {{"Authorization", "Bearer PLANTED-header-token"}}}});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(store_->set_connector_oauth((*conn)["id"].get<std::string>(),
                                          R"({"access_token":"PLANTED-oauth-token"})"));
  ASSERT_TRUE(store_->set_setting("web_search", json{{"key", "PLANTED-web"}}));
  ASSERT_TRUE(store_->set_setting("theme", "dark"));
  // Plain values of an older build, planted straight into the columns.
  exec("UPDATE cloud_endpoints SET api_key = 'sk-PLANTED-plain'");
  exec("INSERT INTO connectors (id, label, url, headers, oauth, created_at) VALUES ('o', 'old', 'http://o', "
       "'{\"X\":\"PLANTED-plain-header\"}', '{\"refresh_token\":\"PLANTED-plain-oauth\"}', 1)");

  auto snap = store_->export_snapshot();
  ASSERT_TRUE(snap) << snap.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(snap->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(snap->filename().string().starts_with("quillet-export-"));
  auto bytes = scrub_export_copy(*snap);
  ASSERT_TRUE(bytes) << bytes.error();
  for (const char* secret : {"PLANTED", key->key.c_str(), "v1:"}) EXPECT_EQ(bytes->find(secret), std::string::npos) << secret;
  EXPECT_NE(bytes->find("SQLite format 3"), std::string::npos);
  remove_export_snapshot(*snap);
  EXPECT_FALSE(std::filesystem::exists(snap->parent_path()));
  // The live store keeps everything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'web_search'"), 1);
}

TEST(ScrubExport, FailsOnACopyThatIsNotAStore) {
  testing::TempDir dir;
  auto junk = dir.write("junk.db", std::string(4096, 'x'));
  EXPECT_FALSE(scrub_export_copy(junk));
  auto empty = dir / "empty.db";  // a fresh database lacks the tables
  EXPECT_FALSE(scrub_export_copy(empty));
}

}  // namespace
}  // namespace quillet::manager::store
