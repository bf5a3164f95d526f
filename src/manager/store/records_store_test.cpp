// Conversations, attachments, prompts, settings and API keys.
#include "manager/store/ids.hpp"
#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

using nlohmann::json;

TEST_F(StoreTest, ConversationDefaultsAndUpsert) {
  ASSERT_TRUE(store_->save_conversation(json{{"id", "only"}}));
  EXPECT_EQ(text("SELECT title || '|' || model || '|' || pinned || '|' || (created_at = updated_at) || '|' || kind "
                 "FROM conversations"),
            "Untitled||0|1|chat");
  struct Case {
    json doc;
    std::int64_t created;  // -1: now
    std::int64_t updated;
    int pinned;
  };
  const Case cases[] = {
      {json{{"id", "a"}, {"createdAt", 5}}, 5, 5, 0},
      {json{{"id", "b"}, {"createdAt", 1.5}, {"pinned", 1}}, -1, -1, 0},
      {json{{"id", "c"}, {"createdAt", "5"}, {"updatedAt", 9}, {"pinned", true}}, -1, 9, 1},
      {json{{"id", "d"}, {"createdAt", 18446744073709551615ULL}}, -1, -1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->save_conversation(c.doc));
    std::string id = c.doc["id"];
    std::int64_t created = count("SELECT created_at FROM conversations WHERE id = '" + id + "'");
    if (c.created >= 0) {
      EXPECT_EQ(created, c.created) << id;
    } else {
      EXPECT_GT(created, 1'600'000'000'000) << id;
    }
    if (c.updated >= 0) {
      EXPECT_EQ(count("SELECT updated_at FROM conversations WHERE id = '" + id + "'"), c.updated);
    }
    EXPECT_EQ(count("SELECT pinned FROM conversations WHERE id = '" + id + "'"), c.pinned) << id;
  }
  // A later save keeps the first created_at and replaces the rest.
  ASSERT_TRUE(store_->save_conversation(json{{"id", "a"}, {"createdAt", 7}, {"updatedAt", 1}, {"title", "T"}}));
  EXPECT_EQ(text("SELECT created_at || title || updated_at FROM conversations WHERE id = 'a'"), "5T1");
  auto list = store_->list_conversations();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back()["id"], "a");
  EXPECT_EQ(list->back().dump(),
            R"({"createdAt":5,"id":"a","kind":"chat","model":"","pinned":false,"title":"T","updatedAt":1})");
  auto missing = store_->save_conversation(json{{"title", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing id");
  EXPECT_FALSE(store_->save_conversation(json::array()));
  EXPECT_EQ(*store_->get_conversation("a"), (json{{"id", "a"}, {"createdAt", 7}, {"updatedAt", 1}, {"title", "T"}}));
  EXPECT_FALSE(*store_->get_conversation("nope"));
  exec("UPDATE conversations SET doc = '{bad' WHERE id = 'a'");
  auto bad = store_->get_conversation("a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Message);
}

TEST_F(StoreTest, DeletingAConversationCascades) {
  ASSERT_TRUE(store_->save_conversation(json{{"id", "c1"}}));
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(store_->save_attachment("at1", "c1", "image/png", "a.png", 4, 5, bytes));
  ASSERT_TRUE(store_->save_attachment("at2", "c2", "image/png", "b.png", std::nullopt, std::nullopt, bytes));
  auto art = store_->create_artifact("c1", "doc", "t", "", "m", "body");
  ASSERT_TRUE(art);
  ASSERT_TRUE(store_->append_artifact_version(*art, "update", "body2"));
  EXPECT_EQ(**store_->artifact_conversation(*art), "c1");
  ForensicReportRecord r;
  r.attachment_id = "at1";
  r.conversation_id = "c1";
  ASSERT_TRUE(store_->insert_forensic_report(r));
  ASSERT_TRUE(store_->delete_conversation("c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations") + count("SELECT COUNT(*) FROM artifacts") +
                count("SELECT COUNT(*) FROM artifact_versions"),
            0);
  EXPECT_EQ(text("SELECT group_concat(id) FROM attachments"), "at2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM forensic_reports"), 1);
  EXPECT_TRUE(store_->delete_conversation("never"));
}

TEST_F(StoreTest, DeleteCascadeIsAllOrNothing) {
  ASSERT_TRUE(store_->save_conversation(json{{"id", "c1"}}));
  ASSERT_TRUE(store_->create_artifact("c1", "doc", "", "", "", "x"));
  exec("CREATE TRIGGER no_art_delete BEFORE DELETE ON artifacts BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_FALSE(store_->delete_conversation("c1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions"), 1);
}

TEST_F(StoreTest, AttachmentsKeepMetadataAndFirstCreation) {
  std::vector<std::uint8_t> three = {1, 2, 3};
  ASSERT_TRUE(store_->save_attachment("a", std::nullopt, "application/pdf", "x.pdf", std::nullopt, std::nullopt, three));
  auto info = store_->get_attachment_info("a");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->size, 3);
  EXPECT_FALSE((*info)->metadata);
  ASSERT_TRUE(store_->set_attachment_metadata("a", R"({"format":"pdf"})"));
  exec("UPDATE attachments SET created_at = 1");
  std::vector<std::uint8_t> two = {9, 9};
  ASSERT_TRUE(store_->save_attachment("a", "c", "image/png", "y.png", 1, 2, two));
  EXPECT_EQ(text("SELECT created_at || metadata || conversation_id FROM attachments"), "1{\"format\":\"pdf\"}c");
  EXPECT_EQ((*store_->get_attachment("a"))->bytes, two);
  EXPECT_EQ((*store_->get_attachment_file("a"))->name, "y.png");
  EXPECT_FALSE(*store_->get_attachment("b"));
  EXPECT_TRUE(store_->set_attachment_metadata("b", "x"));
}

TEST_F(StoreTest, PromptsAndSettings) {
  ASSERT_TRUE(store_->save_prompt(json::object()));
  auto list = *store_->list_prompts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Untitled");
  EXPECT_EQ(list[0]["variables"], json::array());
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 36u);
  ASSERT_TRUE(store_->save_prompt(json{{"id", "p"}, {"createdAt", 5}, {"variables", {{"a", 1}}}}));
  ASSERT_TRUE(store_->save_prompt(json{{"id", "p"}, {"createdAt", 9}, {"name", "N"}, {"variables", {{"a", 1}}}}));
  EXPECT_EQ(text("SELECT created_at || name || variables FROM prompts WHERE id = 'p'"), "5N{\"a\":1}");
  exec("UPDATE prompts SET variables = 'nope', updated_at = 99999999999999 WHERE id = 'p'");
  EXPECT_EQ((*store_->list_prompts())[0]["variables"], json::array());
  ASSERT_TRUE(store_->save_prompt(json::array({1})));
  EXPECT_EQ(store_->list_prompts()->size(), 3u);
  ASSERT_TRUE(store_->delete_prompt("p"));
  ASSERT_TRUE(store_->delete_prompt("p"));
  EXPECT_EQ(store_->list_prompts()->size(), 2u);

  EXPECT_EQ(*store_->get_settings(), json::object());
  ASSERT_TRUE(store_->set_setting("k", true));
  ASSERT_TRUE(store_->set_setting("k", json{{"x", 2}}));
  exec("INSERT INTO settings VALUES ('broken', '{')");
  EXPECT_EQ(store_->get_settings()->dump(), R"({"broken":null,"k":{"x":2}})");
}

TEST_F(StoreTest, ApiKeysAreStoredAsDigests) {
  auto k = store_->create_api_key("auto (network bind)");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key.size(), 35u);
  EXPECT_TRUE(k->key.starts_with("ql-"));
  EXPECT_EQ(k->key[3 + 12], '4');
  EXPECT_NE(std::string("89ab").find(k->key[3 + 16]), std::string::npos);
  EXPECT_EQ(k->record["prefix"], k->key.substr(0, 9));
  EXPECT_EQ(k->record["revoked"], false);
  EXPECT_FALSE(k->record.contains("lastUsedAt"));
  EXPECT_EQ(text("SELECT key_hash FROM api_keys"), sha256_hex(k->key));
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE key_hash LIKE '%" + k->key.substr(3) + "%'"), 0);
  EXPECT_EQ((*store_->list_api_keys())[0]["lastUsedAt"], nullptr);
  std::string changed = k->key;
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  for (const std::string& wrong : {std::string(), changed, " " + k->key, k->key.substr(3)})
    EXPECT_FALSE(*store_->check_api_key(wrong));
  EXPECT_EQ(count("SELECT last_used_at IS NULL FROM api_keys"), 1);
  EXPECT_TRUE(*store_->check_api_key(k->key));
  std::int64_t used = count("SELECT last_used_at FROM api_keys");
  EXPECT_GT(used, 0);
  ASSERT_TRUE(store_->revoke_api_key(k->record["id"].get<std::string>()));
  EXPECT_FALSE(*store_->check_api_key(k->key));
  EXPECT_EQ(count("SELECT last_used_at FROM api_keys"), used);
  EXPECT_EQ((*store_->list_api_keys())[0]["revoked"], true);
  auto k2 = store_->create_api_key("auto (network bind)");
  EXPECT_NE(k2->key, k->key);
  EXPECT_NE(k2->record["id"], k->record["id"]);
}

TEST(StoreIds, ShapesOfIds) {
  auto u = uuid_v4();
  EXPECT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_EQ(u[8], '-');
  auto a = short_id("art_");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(a.starts_with("art_"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quillet::manager::store
