// Cloud endpoints and connectors: validation, texts, and sealed columns.
#include <sys/stat.h>

#include "manager/store/store_fixture.hpp"

namespace quillet::manager::store {
namespace {

using nlohmann::json;

TEST_F(StoreTest, CloudEndpointCreateValidates) {
  auto e = store_->create_cloud_endpoint(
      json{{"name", "  Prov  "}, {"kind", "openai"}, {"baseUrl", " https://api.x/v1// "}, {"apiKey", "   "}});
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ((*e)["name"], "Prov");
  EXPECT_EQ((*e)["baseUrl"], "https://api.x/v1");
  EXPECT_EQ((*e)["models"], json::array());
  EXPECT_EQ((*e)["hasKey"], false);
  EXPECT_EQ(text("SELECT models || '|' || api_key FROM cloud_endpoints"), "[]|");
  struct Case {
    json body;
    const char* error;
  };
  const Case cases[] = {
      {json{{"kind", "openai"}, {"baseUrl", "x"}}, "name and baseUrl are required"},
      {json{{"name", "n"}, {"kind", "openai"}, {"baseUrl", "///"}}, "name and baseUrl are required"},
      {json::array(), "name and baseUrl are required"},
      {json{{"name", "n"}, {"kind", "OpenAI"}, {"baseUrl", "x"}}, "unknown kind \"OpenAI\""},
      {json{{"name", "n"}, {"kind", " openai"}, {"baseUrl", "x"}}, "unknown kind \" openai\""},
      {json{{"name", "n"}, {"baseUrl", "x"}}, "unknown kind \"\""},
  };
  for (const auto& c : cases) {
    auto r = store_->create_cloud_endpoint(c.body);
    ASSERT_FALSE(r) << c.body.dump();
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Message);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_endpoints"), 1);
}

TEST_F(StoreTest, CloudKeyIsSealedAndUpdatesArePartial) {
  auto e = store_->create_cloud_endpoint(
      json{{"name", "p"}, {"kind", "anthropic"}, {"baseUrl", "https://a"}, {"apiKey", " sk-secret "}});
  ASSERT_TRUE(e);
  std::string id = (*e)["id"];
  std::string stored = text("SELECT api_key FROM cloud_endpoints");
  EXPECT_TRUE(stored.starts_with("v1:"));
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  EXPECT_EQ((*store_->get_cloud_endpoint(id))->api_key, "sk-secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store_->update_cloud_endpoint(id, json{{"apiKey", ""}, {"name", ""}, {"models", nullptr}}));
  EXPECT_EQ((*store_->get_cloud_endpoint(id))->api_key, "sk-secret");
  auto list = *store_->list_cloud_endpoints();
  EXPECT_EQ(list[0]["name"], "");
  EXPECT_EQ(list[0]["models"], nullptr);
  EXPECT_FALSE(list[0].contains("apiKey"));
  EXPECT_EQ(list[0]["hasKey"], true);
  EXPECT_FALSE(store_->cloud_model_max_out(id, "m"));
  ASSERT_TRUE(store_->update_cloud_endpoint(id, json{{"apiKey", "sk-2"}, {"baseUrl", "https://b/"}, {"name", 5}}));
  EXPECT_EQ((*store_->get_cloud_endpoint(id))->api_key, "sk-2");
  EXPECT_EQ((*store_->get_cloud_endpoint(id))->base_url, "https://b");
  EXPECT_TRUE(store_->update_cloud_endpoint("missing", json{{"name", "x"}}));
  EXPECT_TRUE(store_->update_cloud_endpoint(id, json::array()));

  // Older plain values read unchanged; a damaged sealed value is a Message error.
  exec("UPDATE cloud_endpoints SET api_key = 'sk-plain'");
  EXPECT_EQ((*store_->get_cloud_endpoint(id))->api_key, "sk-plain");
  exec("UPDATE cloud_endpoints SET api_key = 'v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'");
  auto bad = store_->get_cloud_endpoint(id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Message);
  EXPECT_FALSE(*store_->get_cloud_endpoint("missing"));
  ASSERT_TRUE(store_->delete_cloud_endpoint(id));
  EXPECT_TRUE(store_->list_cloud_endpoints()->empty());
}

TEST_F(StoreTest, CloudModelMaxOut) {
  struct Case {
    const char* models;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {R"([{"id":"m"},{"id":"m","maxOut":10}])", std::nullopt},
      {R"([{"id":"m","maxOut":10}])", 10},
      {R"([{"id":"x"},{"id":"m","maxOut":0}])", 0},
      {R"([{"id":"m","maxOut":-1}])", std::nullopt},
      {R"([{"id":"m","maxOut":2.5}])", std::nullopt},
      {R"({"id":"m"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = store_->create_cloud_endpoint(
        json{{"name", "p"}, {"kind", "openai-compat"}, {"baseUrl", "h"}, {"models", json::parse(c.models)}});
    ASSERT_TRUE(e);
    EXPECT_EQ(store_->cloud_model_max_out((*e)["id"].get<std::string>(), "m"), c.want) << c.models;
  }
  EXPECT_FALSE(store_->cloud_model_max_out("missing", "m"));
}

TEST_F(StoreTest, ConnectorValidation) {
  struct Case {
    json body;
    const char* error;  // nullptr: accepted
  };
  const std::string label64(64, 'a');
  const Case cases[] = {
      {json{{"label", "  ok_1-x  "}, {"url", " https://a "}}, nullptr},
      {json{{"label", label64}, {"url", "http://"}}, nullptr},
      {json{{"label", label64 + "a"}, {"url", "http://"}}, "label must be 1-64 characters of letters, digits, - or _"},
      {json{{"label", "caf\xc3\xa9"}, {"url", "http://x"}}, "label must be 1-64 characters of letters, digits, - or _"},
      {json{{"url", 5}}, "label must be 1-64 characters of letters, digits, - or _"},
      {json{{"label", "u"}, {"url", "HTTPS://x"}}, "url must start with http:// or https://"},
      {json{{"label", "h"}, {"url", "http://x"}, {"headers", nullptr}}, "headers must be an object of string values"},
      {json{{"label", "h"}, {"url", "http://x"}, {"headers", {{"a", 1}}}}, "headers must be an object of string values"},
      {json{{"label", "h"}, {"url", "http://x"}, {"headers", json::array()}}, "headers must be an object of string values"},
  };
  for (const auto& c : cases) {
    auto r = store_->create_connector(c.body);
    if (!c.error) {
      EXPECT_TRUE(r) << c.body.dump() << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(text("SELECT label FROM connectors ORDER BY created_at, label LIMIT 1").size() > 0, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connectors WHERE label = 'ok_1-x' AND url = 'https://a'"), 1);
}

TEST_F(StoreTest, ConnectorLifecycleSealsHeadersAndOauth) {
  auto c = store_->create_connector(
      json{{"label", "gh"}, {"url", "https://m"}, {"headers", {{"b", "2"}, {"a", "Bearer tok"}}}, {"registryKey", " r "}});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->dump().find("system"), std::string::npos);
  EXPECT_EQ((*c)["headers"].dump(), R"({"a":"Bearer tok","b":"2"})");
  EXPECT_EQ((*c)["registryKey"], "r");
  std::string id = (*c)["id"];
  EXPECT_EQ(text("SELECT headers FROM connectors").find("Bearer"), std::string::npos);
  auto dup = store_->create_connector(json{{"label", "gh"}, {"url", "https://m"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "a connector labeled \"gh\" already exists");
  EXPECT_TRUE(store_->create_connector(json{{"label", "GH"}, {"url", "https://m"}}));

  auto got = store_->get_connector(id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["oauth"], nullptr);
  EXPECT_EQ((**got)["headers"]["a"], "Bearer tok");
  EXPECT_EQ((**got).size(), 9u);

  ASSERT_TRUE(store_->set_connector_oauth(id, R"({"access_token":"at","refresh_token":"rt"})"));
  EXPECT_EQ(text("SELECT oauth FROM connectors WHERE id = '" + id + "'").find("rt"), std::string::npos);
  EXPECT_EQ((**store_->get_connector(id))["oauth"]["refresh_token"], "rt");
  ASSERT_TRUE(store_->set_connector_oauth(id, ""));
  EXPECT_EQ(text("SELECT oauth FROM connectors WHERE id = '" + id + "'"), "");

  ASSERT_TRUE(store_->set_connector_scope(id, true, {11540, 11541}));
  EXPECT_EQ(text("SELECT system || ports FROM connectors WHERE id = '" + id + "'"), "1[11540,11541]");
  ASSERT_TRUE(store_->set_connector_scope(id, false, {}));
  EXPECT_EQ(text("SELECT system || ports FROM connectors WHERE id = '" + id + "'"), "0[]");

  ASSERT_TRUE(store_->update_connector(id, json{{"label", "gh"}, {"url", "http://n"}, {"registryKey", "zz"}}));
  EXPECT_EQ(text("SELECT url || registry_key || headers FROM connectors WHERE id = '" + id + "'"), "http://nr{}");
  auto conflict = store_->update_connector("missing", json{{"label", "GH"}, {"url", "http://n"}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "a connector labeled \"GH\" already exists");
  for (auto r : {store_->update_connector("missing", json{{"label", "new"}, {"url", "http://n"}}),
                 store_->set_connector_scope("missing", true, {}), store_->set_connector_oauth("missing", "{}")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "no connector with id missing");
  }
  // Older plain rows read as they are.
  exec("INSERT INTO connectors (id, label, url, headers, ports, oauth, created_at) VALUES ('o', 'old', 'http://o', "
       "'not json', 'nope', '{\"access_token\":\"p\"}', 0)");
  auto list = store_->list_connectors();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "o");
  EXPECT_EQ((*list)[0]["headers"], json::object());
  EXPECT_EQ((*list)[0]["ports"], json::array());
  EXPECT_EQ((*list)[0]["oauth"]["access_token"], "p");
  ASSERT_TRUE(store_->delete_connector(id));
  ASSERT_TRUE(store_->delete_connector(id));
  EXPECT_FALSE(*store_->get_connector(id));
}

TEST_F(StoreTest, SealedValuesNeedTheirOwnKeyFile) {
  ASSERT_TRUE(store_->create_cloud_endpoint(
      json{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "https://a"}, {"apiKey", "sk"}}));
  std::string id = text("SELECT id FROM cloud_endpoints");
  store_.reset();
  // Another key file (the store moved to a machine without its key).
  std::filesystem::remove(dir_ / "secret.key");
  auto s = open_store(dir_ / "quillet.db");
  ASSERT_TRUE(s);
  auto r = (*s)->get_cloud_endpoint(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Message);
  // A key file others can read is refused.
  ::chmod((dir_ / "secret.key").c_str(), 0644);
  auto again = (*s)->create_cloud_endpoint(json{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "h"}, {"apiKey", "k"}});
  s->reset();
  auto fresh = open_store(dir_ / "quillet.db");
  auto refused =
      (*fresh)->create_cloud_endpoint(json{{"name", "p"}, {"kind", "openai"}, {"baseUrl", "h"}, {"apiKey", "k"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("owner-only"), std::string::npos);
  (void)again;
}

}  // namespace
}  // namespace quillet::manager::store
