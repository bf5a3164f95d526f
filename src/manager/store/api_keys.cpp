// Manager API keys: minted here, stored only as their SHA-256 digest.
#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

namespace {
constexpr std::string_view kKeyPrefix = "ql-";
}

StoreResult<Store::NewApiKey> Store::create_api_key(std::string_view name) {
  std::string id = uuid_v4();
  std::string key = std::string(kKeyPrefix);
  for (char ch : uuid_v4())
    if (ch != '-') key += ch;
  std::string prefix = key.substr(0, 9);
  std::int64_t created = now_ms();
  std::string digest = sha256_hex(key);
  auto r = locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("INSERT INTO api_keys (id, name, key_hash, prefix, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                       name, digest, prefix, created);
        !r)
      return db_fail(r.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return NewApiKey{Json{{"id", id}, {"name", name}, {"prefix", prefix}, {"createdAt", created}, {"revoked", false}},
                   std::move(key)};
}

StoreResult<bool> Store::check_api_key(std::string_view presented) {
  std::string digest = sha256_hex(presented);
  return locked([&](Connection& c) -> StoreResult<bool> {
    auto st = c.prepare("SELECT id FROM api_keys WHERE key_hash = ?1 AND revoked = 0");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, digest);
    auto id = first_row<std::string>(*st, first_text);
    if (!id) return std::unexpected(id.error());
    if (!*id) return false;
    *st = Statement{};
    if (auto r = c.run("UPDATE api_keys SET last_used_at = ?2 WHERE id = ?1", **id, now_ms()); !r)
      return db_fail(r.error());
    return true;
  });
}

StoreResult<void> Store::revoke_api_key(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("UPDATE api_keys SET revoked = 1 WHERE id = ?1", id); !r) return db_fail(r.error());
    return {};
  });
}

StoreResult<std::vector<Json>> Store::list_api_keys() {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare("SELECT id, name, prefix, created_at, last_used_at, revoked FROM api_keys ORDER BY created_at DESC");
    if (!st) return db_fail(st.error());
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto id = s.get_text(0);
      auto name = s.get_text(1);
      auto prefix = s.get_text(2);
      auto created = s.get_int(3);
      auto used = s.get_opt_int(4);
      auto revoked = s.get_int(5);
      if (auto e = first_error(id, name, prefix, created, used, revoked)) return db_fail(*e);
      return Json{{"id", *id},
                  {"name", *name},
                  {"prefix", *prefix},
                  {"createdAt", *created},
                  {"lastUsedAt", *used ? Json(**used) : Json(nullptr)},
                  {"revoked", *revoked != 0}};
    });
  });
}

}  // namespace quillet::manager::store
