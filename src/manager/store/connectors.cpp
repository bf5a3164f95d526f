// The user's library of hosted MCP servers. OAuth state and request headers
// (which may carry a bearer token) are sealed at rest.
#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

namespace {

constexpr std::string_view kOauthColumn = "connectors.oauth";
constexpr std::string_view kHeadersColumn = "connectors.headers";

struct ConnectorBody {
  std::string label, url, headers;
};

std::expected<ConnectorBody, StoreError> validate_connector_body(const Json& body) {
  ConnectorBody out;
  out.label = trim_white_space(string_member(body, "label").value_or(""));
  bool label_ok = !out.label.empty() && out.label.size() <= 64;
  for (char ch : out.label)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
      label_ok = false;
  if (!label_ok)
    return std::unexpected(StoreError::message("label must be 1-64 characters of letters, digits, - or _"));
  out.url = trim_white_space(string_member(body, "url").value_or(""));
  if (!out.url.starts_with("http://") && !out.url.starts_with("https://"))
    return std::unexpected(StoreError::message("url must start with http:// or https://"));
  out.headers = "{}";
  if (body.is_object()) {
    if (auto it = body.find("headers"); it != body.end()) {
      bool ok = it->is_object();
      if (ok)
        for (const auto& [k, v] : it->items()) ok = ok && v.is_string();
      if (!ok) return std::unexpected(StoreError::message("headers must be an object of string values"));
      try {
        out.headers = it->dump();  // keys come out in ascending order
      } catch (const Json::exception&) {
        out.headers = "{}";  // a value that is not UTF-8 cannot be written
      }
    }
  }
  return out;
}

}  // namespace

StoreResult<std::vector<Json>> Store::list_connectors() {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT id, label, url, headers, registry_key, system, ports, oauth, created_at FROM connectors "
        "ORDER BY created_at ASC");
    if (!st) return db_fail(st.error());
    return collect_json(*st, [this](const Statement& s) { return read_connector_row(s); });
  });
}

StoreResult<std::optional<Json>> Store::get_connector(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<Json>> {
    auto st = c.prepare(
        "SELECT id, label, url, headers, registry_key, system, ports, oauth, created_at FROM connectors WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<Json>(*st, [this](const Statement& s) { return read_connector_row(s); });
  });
}

StoreResult<Json> Store::read_connector_row(const Statement& s) {
  auto headers = s.get_text(3);
  auto ports = s.get_text(6);
  auto oauth = s.get_text(7);
  auto id = s.get_text(0);
  auto label = s.get_text(1);
  auto url = s.get_text(2);
  auto registry = s.get_text(4);
  auto system = s.get_int(5);
  auto created = s.get_int(8);
  if (auto e = first_error(headers, ports, oauth, id, label, url, registry, system, created)) return db_fail(*e);
  auto headers_text = unseal(*headers, kHeadersColumn);
  if (!headers_text) return std::unexpected(headers_text.error());
  auto oauth_text = unseal(*oauth, kOauthColumn);
  if (!oauth_text) return std::unexpected(oauth_text.error());
  return Json{{"id", *id},
              {"label", *label},
              {"url", *url},
              {"headers", parse_or(*headers_text, Json::object())},
              {"registryKey", *registry},
              {"system", *system != 0},
              {"ports", parse_or(*ports, Json::array())},
              {"oauth", oauth_text->empty() ? Json(nullptr) : parse_or(*oauth_text, nullptr)},
              {"createdAt", *created}};
}

StoreResult<Json> Store::create_connector(const Json& body) {
  auto v = validate_connector_body(body);
  if (!v) return std::unexpected(v.error());
  std::string registry = trim_white_space(string_member(body, "registryKey").value_or(""));
  std::string stored_headers = v->headers;
  if (stored_headers != "{}") {
    auto sealed = seal(stored_headers, kHeadersColumn);
    if (!sealed) return std::unexpected(sealed.error());
    stored_headers = std::move(*sealed);
  }
  return locked([&](Connection& c) -> StoreResult<Json> {
    auto count = c.prepare("SELECT COUNT(*) FROM connectors WHERE label = ?1");
    if (!count) return db_fail(count.error());
    (void)count->bind(1, v->label);
    if (auto r = count->step(); !r) return db_fail(r.error());
    if (count->column_int(0) > 0)
      return std::unexpected(StoreError::message("a connector labeled \"" + v->label + "\" already exists"));
    *count = Statement{};
    std::string id = uuid_v4();
    std::int64_t created = now_ms();
    if (auto r = c.run("INSERT INTO connectors (id, label, url, headers, registry_key, created_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6)",
                       id, v->label, v->url, stored_headers, registry, created);
        !r)
      return db_fail(r.error());
    return Json{{"id", id},
                {"label", v->label},
                {"url", v->url},
                {"headers", parse_or(v->headers, Json::object())},
                {"registryKey", registry},
                {"createdAt", created}};
  });
}

StoreResult<void> Store::update_connector(std::string_view id, const Json& body) {
  auto v = validate_connector_body(body);
  if (!v) return std::unexpected(v.error());
  std::string stored_headers = v->headers;
  if (stored_headers != "{}") {
    auto sealed = seal(stored_headers, kHeadersColumn);
    if (!sealed) return std::unexpected(sealed.error());
    stored_headers = std::move(*sealed);
  }
  return locked([&](Connection& c) -> StoreResult<void> {
    auto count = c.prepare("SELECT COUNT(*) FROM connectors WHERE label = ?1 AND id != ?2");
    if (!count) return db_fail(count.error());
    (void)count->bind_all(v->label, id);
    if (auto r = count->step(); !r) return db_fail(r.error());
    if (count->column_int(0) > 0)
      return std::unexpected(StoreError::message("a connector labeled \"" + v->label + "\" already exists"));
    *count = Statement{};
    auto n = c.run("UPDATE connectors SET label = ?2, url = ?3, headers = ?4 WHERE id = ?1", id, v->label, v->url,
                   stored_headers);
    if (!n) return db_fail(n.error());
    if (*n == 0) return std::unexpected(StoreError::message("no connector with id " + std::string(id)));
    return {};
  });
}

StoreResult<void> Store::delete_connector(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("DELETE FROM connectors WHERE id = ?1", id); !r) return db_fail(r.error());
    return {};
  });
}

StoreResult<void> Store::set_connector_oauth(std::string_view id, std::string_view oauth) {
  std::string stored;
  if (!oauth.empty()) {
    auto sealed = seal(oauth, kOauthColumn);
    if (!sealed) return std::unexpected(sealed.error());
    stored = std::move(*sealed);
  }
  return locked([&](Connection& c) -> StoreResult<void> {
    auto n = c.run("UPDATE connectors SET oauth = ?2 WHERE id = ?1", id, stored);
    if (!n) return db_fail(n.error());
    if (*n == 0) return std::unexpected(StoreError::message("no connector with id " + std::string(id)));
    return {};
  });
}

StoreResult<void> Store::set_connector_scope(std::string_view id, bool system,
                                             const std::vector<std::uint16_t>& ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? "," : "") + std::to_string(ports[i]);
  text += "]";
  return locked([&](Connection& c) -> StoreResult<void> {
    auto n = c.run("UPDATE connectors SET system = ?2, ports = ?3 WHERE id = ?1", id, system, text);
    if (!n) return db_fail(n.error());
    if (*n == 0) return std::unexpected(StoreError::message("no connector with id " + std::string(id)));
    return {};
  });
}

}  // namespace quillet::manager::store
