// Saved prompts and user settings.
#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

StoreResult<void> Store::save_prompt(const Json& prompt) {
  std::string id = string_member(prompt, "id").value_or("");
  if (!string_member(prompt, "id")) id = uuid_v4();
  std::string name = string_member(prompt, "name").value_or("Untitled");
  std::string body = string_member(prompt, "body").value_or("");
  std::string variables = "[]";
  if (prompt.is_object())
    if (auto it = prompt.find("variables"); it != prompt.end()) variables = it->dump();
  std::int64_t created = int64_member(prompt, "createdAt").value_or(now_ms());
  std::int64_t updated = now_ms();
  return locked([&](Connection& c) -> StoreResult<void> {
    auto r = c.run(
        "INSERT INTO prompts (id, name, body, variables, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, body = excluded.body, variables = excluded.variables, "
        "updated_at = excluded.updated_at",
        id, name, body, variables, created, updated);
    if (!r) return db_fail(r.error());
    return {};
  });
}

StoreResult<std::vector<Json>> Store::list_prompts() {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare("SELECT id, name, body, variables, created_at, updated_at FROM prompts ORDER BY updated_at DESC");
    if (!st) return db_fail(st.error());
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto id = s.get_text(0);
      auto name = s.get_text(1);
      auto body = s.get_text(2);
      auto vars = s.get_text(3);
      auto created = s.get_int(4);
      auto updated = s.get_int(5);
      if (auto e = first_error(id, name, body, vars, created, updated)) return db_fail(*e);
      return Json{{"id", *id},
                  {"name", *name},
                  {"body", *body},
                  {"variables", parse_or(*vars, Json::array())},
                  {"createdAt", *created},
                  {"updatedAt", *updated}};
    });
  });
}

StoreResult<void> Store::delete_prompt(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("DELETE FROM prompts WHERE id = ?1", id); !r) return db_fail(r.error());
    return {};
  });
}

StoreResult<void> Store::set_setting(std::string_view key, const Json& value) {
  std::string text = value.dump();
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
                       "value = excluded.value",
                       key, text);
        !r)
      return db_fail(r.error());
    return {};
  });
}

StoreResult<Json> Store::get_settings() {
  return locked([&](Connection& c) -> StoreResult<Json> {
    auto st = c.prepare("SELECT key, value FROM settings");
    if (!st) return db_fail(st.error());
    Json out = Json::object();
    for (;;) {
      auto row = st->step();
      if (!row) return db_fail(row.error());
      if (!*row) break;
      auto key = st->get_text(0);
      auto value = st->get_text(1);
      if (auto e = first_error(key, value)) return db_fail(*e);
      out[*key] = parse_or(*value, nullptr);
    }
    return out;
  });
}

}  // namespace quillet::manager::store
