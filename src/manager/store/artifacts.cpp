// Artifacts: standalone content a model writes; every edit appends a version.
#include "manager/store/ids.hpp"
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

StoreResult<std::string> Store::create_artifact(std::string_view conversation_id, std::string_view kind,
                                                std::string_view title, std::string_view language,
                                                std::string_view model, std::string_view content) {
  std::string id = short_id("art_");
  std::int64_t now = now_ms();
  // One transaction, so no artifact is ever left without its first version.
  return locked([&](Connection& c) -> StoreResult<std::string> {
    auto tx = Transaction::begin(c);
    if (!tx) return db_fail(tx.error());
    if (auto r = c.run("INSERT INTO artifacts (id, conversation_id, kind, title, language, model, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                       id, conversation_id, kind, title, language, model, now);
        !r)
      return db_fail(r.error());
    if (auto r = c.run("INSERT INTO artifact_versions (artifact_id, seq, op, content, created_at) VALUES "
                       "(?1, 1, 'create', ?2, ?3)",
                       id, content, now);
        !r)
      return db_fail(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return id;
  });
}

StoreResult<std::int64_t> Store::append_artifact_version(std::string_view artifact_id, std::string_view op,
                                                         std::string_view content) {
  std::int64_t now = now_ms();
  return locked([&](Connection& c) -> StoreResult<std::int64_t> {
    auto st = c.prepare("SELECT seq, content FROM artifact_versions WHERE artifact_id = ?1 ORDER BY seq DESC LIMIT 1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, artifact_id);
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) return std::unexpected(StoreError::message("no such artifact: " + std::string(artifact_id)));
    auto seq = st->get_int(0);
    auto latest = st->get_text(1);
    if (auto e = first_error(seq, latest)) return db_fail(*e);
    *st = Statement{};
    if (*latest == content) return *seq;
    auto tx = Transaction::begin(c);
    if (!tx) return db_fail(tx.error());
    if (auto r = c.run("INSERT INTO artifact_versions (artifact_id, seq, op, content, created_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5)",
                       artifact_id, *seq + 1, op, content, now);
        !r)
      return db_fail(r.error());
    if (auto r = c.run("UPDATE artifacts SET updated_at = ?2 WHERE id = ?1", artifact_id, now); !r)
      return db_fail(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return *seq + 1;
  });
}

StoreResult<std::vector<Json>> Store::list_artifacts(std::string_view conversation_id) {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT a.id, a.kind, a.title, a.language, a.created_at, a.updated_at, (SELECT MAX(seq) FROM "
        "artifact_versions v WHERE v.artifact_id = a.id), a.model FROM artifacts a WHERE a.conversation_id = ?1 "
        "ORDER BY a.updated_at DESC");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, conversation_id);
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto id = s.get_text(0);
      auto kind = s.get_text(1);
      auto title = s.get_text(2);
      auto language = s.get_text(3);
      auto created = s.get_int(4);
      auto updated = s.get_int(5);
      auto versions = s.get_opt_int(6);
      auto model = s.get_text(7);
      if (auto e = first_error(id, kind, title, language, created, updated, versions, model)) return db_fail(*e);
      return Json{{"id", *id},           {"kind", *kind},           {"title", *title},
                  {"language", *language}, {"createdAt", *created},   {"updatedAt", *updated},
                  {"versions", versions->value_or(0)}, {"model", *model}};
    });
  });
}

StoreResult<std::vector<Json>> Store::list_artifact_versions(std::string_view artifact_id) {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT seq, op, created_at, LENGTH(content) FROM artifact_versions WHERE artifact_id = ?1 ORDER BY seq");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, artifact_id);
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto seq = s.get_int(0);
      auto op = s.get_text(1);
      auto created = s.get_int(2);
      auto bytes = s.get_int(3);
      if (auto e = first_error(seq, op, created, bytes)) return db_fail(*e);
      return Json{{"seq", *seq}, {"op", *op}, {"createdAt", *created}, {"bytes", *bytes}};
    });
  });
}

StoreResult<std::optional<ArtifactContent>> Store::artifact_content(std::string_view artifact_id,
                                                                    std::optional<std::int64_t> version) {
  return locked([&](Connection& c) -> StoreResult<std::optional<ArtifactContent>> {
    auto st = version ? c.prepare("SELECT a.kind, v.content, v.seq FROM artifacts a JOIN artifact_versions v ON "
                                  "v.artifact_id = a.id WHERE a.id = ?1 AND v.seq = ?2")
                      : c.prepare("SELECT a.kind, v.content, v.seq FROM artifacts a JOIN artifact_versions v ON "
                                  "v.artifact_id = a.id WHERE a.id = ?1 AND ?2 IS NULL ORDER BY v.seq DESC LIMIT 1");
    if (!st) return db_fail(st.error());
    (void)st->bind_all(artifact_id, version);
    return first_row<ArtifactContent>(*st, [](const Statement& s) -> StoreResult<ArtifactContent> {
      auto kind = s.get_text(0);
      auto content = s.get_text(1);
      auto seq = s.get_int(2);
      if (auto e = first_error(kind, content, seq)) return db_fail(*e);
      return ArtifactContent{std::move(*kind), std::move(*content), *seq};
    });
  });
}

}  // namespace quillet::manager::store
