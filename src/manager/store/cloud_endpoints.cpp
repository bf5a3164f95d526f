// Outside model providers with the user's own key; the key is sealed at rest.
#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

namespace {

constexpr std::string_view kKeyColumn = "cloud_endpoints.api_key";

std::string normalise_base_url(std::string_view s) {
  std::string t = trim_white_space(s);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

}  // namespace

StoreResult<Json> Store::create_cloud_endpoint(const Json& body) {
  std::string id = uuid_v4();
  std::string name = trim_white_space(string_member(body, "name").value_or(""));
  std::string kind = string_member(body, "kind").value_or("");
  std::string base_url = normalise_base_url(string_member(body, "baseUrl").value_or(""));
  if (name.empty() || base_url.empty()) return std::unexpected(StoreError::message("name and baseUrl are required"));
  if (kind != "openai" && kind != "anthropic" && kind != "openai-compat")
    return std::unexpected(StoreError::message("unknown kind \"" + kind + "\""));
  std::string key = trim_white_space(string_member(body, "apiKey").value_or(""));
  Json models = Json::array();
  if (auto it = body.find("models"); it != body.end()) models = *it;
  std::string stored_key;
  if (!key.empty()) {
    auto sealed = seal(key, kKeyColumn);
    if (!sealed) return std::unexpected(sealed.error());
    stored_key = std::move(*sealed);
  }
  std::int64_t created = now_ms();
  std::string models_text = models.dump();
  auto r = locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("INSERT INTO cloud_endpoints (id, name, kind, base_url, api_key, models, created_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       id, name, kind, base_url, stored_key, models_text, created);
        !r)
      return db_fail(r.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return Json{{"id", id},         {"name", name},         {"kind", kind},         {"baseUrl", base_url},
              {"models", models}, {"hasKey", !key.empty()}, {"createdAt", created}};
}

StoreResult<void> Store::update_cloud_endpoint(std::string_view id, const Json& patch) {
  if (!patch.is_object()) return {};
  // The key is sealed before the lock: sealing may create the key file.
  std::optional<std::string> sealed_key;
  if (auto k = string_member(patch, "apiKey")) {
    std::string key = trim_white_space(*k);
    if (!key.empty()) {
      auto sealed = seal(key, kKeyColumn);
      if (!sealed) return std::unexpected(sealed.error());
      sealed_key = std::move(*sealed);
    }
  }
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto name = string_member(patch, "name"))
      if (auto r = c.run("UPDATE cloud_endpoints SET name = ?2 WHERE id = ?1", id, trim_white_space(*name)); !r)
        return db_fail(r.error());
    if (auto url = string_member(patch, "baseUrl"))
      if (auto r = c.run("UPDATE cloud_endpoints SET base_url = ?2 WHERE id = ?1", id, normalise_base_url(*url)); !r)
        return db_fail(r.error());
    if (auto it = patch.find("models"); it != patch.end())
      if (auto r = c.run("UPDATE cloud_endpoints SET models = ?2 WHERE id = ?1", id, it->dump()); !r)
        return db_fail(r.error());
    if (sealed_key)
      if (auto r = c.run("UPDATE cloud_endpoints SET api_key = ?2 WHERE id = ?1", id, *sealed_key); !r)
        return db_fail(r.error());
    return {};
  });
}

StoreResult<std::vector<Json>> Store::list_cloud_endpoints() {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT id, name, kind, base_url, api_key, models, created_at FROM cloud_endpoints ORDER BY created_at ASC");
    if (!st) return db_fail(st.error());
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto id = s.get_text(0);
      auto name = s.get_text(1);
      auto kind = s.get_text(2);
      auto url = s.get_text(3);
      auto key = s.get_text(4);
      auto models = s.get_text(5);
      auto created = s.get_int(6);
      if (auto e = first_error(id, name, kind, url, key, models, created)) return db_fail(*e);
      return Json{{"id", *id},
                  {"name", *name},
                  {"kind", *kind},
                  {"baseUrl", *url},
                  {"models", parse_or(*models, Json::array())},
                  {"hasKey", !key->empty()},
                  {"createdAt", *created}};
    });
  });
}

StoreResult<std::optional<CloudEndpointAccess>> Store::get_cloud_endpoint(std::string_view id) {
  auto row = locked([&](Connection& c) -> StoreResult<std::optional<CloudEndpointAccess>> {
    auto st = c.prepare("SELECT kind, base_url, api_key FROM cloud_endpoints WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<CloudEndpointAccess>(*st, [](const Statement& s) -> StoreResult<CloudEndpointAccess> {
      auto kind = s.get_text(0);
      auto url = s.get_text(1);
      auto key = s.get_text(2);
      if (auto e = first_error(kind, url, key)) return db_fail(*e);
      return CloudEndpointAccess{std::move(*kind), std::move(*url), std::move(*key)};
    });
  });
  if (!row || !*row) return row;
  auto key = unseal((*row)->api_key, kKeyColumn);
  if (!key) return std::unexpected(key.error());
  (*row)->api_key = std::move(*key);
  return row;
}

StoreResult<void> Store::delete_cloud_endpoint(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("DELETE FROM cloud_endpoints WHERE id = ?1", id); !r) return db_fail(r.error());
    return {};
  });
}

std::optional<std::uint64_t> Store::cloud_model_max_out(std::string_view id, std::string_view model) {
  auto text = locked([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto st = c.prepare("SELECT models FROM cloud_endpoints WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<std::string>(*st, first_text);
  });
  if (!text || !*text) return std::nullopt;
  Json models = parse_or(**text, nullptr);
  if (!models.is_array()) return std::nullopt;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    auto mid = m.find("id");
    if (mid == m.end() || !mid->is_string() || mid->get_ref<const std::string&>() != model) continue;
    auto cap = m.find("maxOut");
    if (cap != m.end() && cap->is_number_unsigned()) return cap->get<std::uint64_t>();
    if (cap != m.end() && cap->is_number_integer() && cap->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(cap->get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillet::manager::store
