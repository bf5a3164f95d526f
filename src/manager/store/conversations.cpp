// Conversations (whole JSON documents with a few lifted columns) and their
// attachments.
#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

using namespace detail;

StoreResult<void> Store::save_conversation(const Json& doc) {
  auto id = string_member(doc, "id");
  if (!id) return std::unexpected(StoreError::message("missing id"));
  std::int64_t now = now_ms();
  std::string title = string_member(doc, "title").value_or("Untitled");
  std::string model = string_member(doc, "model").value_or("");
  auto pinned_it = doc.find("pinned");
  bool pinned = pinned_it != doc.end() && pinned_it->is_boolean() && pinned_it->get<bool>();
  std::int64_t created = int64_member(doc, "createdAt").value_or(now);
  std::int64_t updated = int64_member(doc, "updatedAt").value_or(created);
  std::string kind = classify_conversation_kind(doc);
  std::string text = doc.dump();
  return locked([&](Connection& c) -> StoreResult<void> {
    auto r = c.run(
        "INSERT INTO conversations (id, title, model, pinned, created_at, updated_at, kind, doc) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET title = excluded.title, model = excluded.model, "
        "pinned = excluded.pinned, updated_at = excluded.updated_at, kind = excluded.kind, doc = excluded.doc",
        *id, title, model, pinned, created, updated, kind, text);
    if (!r) return db_fail(r.error());
    return {};
  });
}

StoreResult<std::vector<Json>> Store::list_conversations() {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT id, title, model, pinned, updated_at, created_at, kind FROM conversations ORDER BY updated_at DESC");
    if (!st) return db_fail(st.error());
    return collect_json(*st, [](const Statement& s) -> StoreResult<Json> {
      auto id = s.get_text(0);
      auto title = s.get_text(1);
      auto model = s.get_text(2);
      auto pinned = s.get_int(3);
      auto updated = s.get_int(4);
      auto created = s.get_int(5);
      auto kind = s.get_text(6);
      if (auto e = first_error(id, title, model, pinned, updated, created, kind)) return db_fail(*e);
      return Json{{"id", *id},           {"title", *title},     {"model", *model}, {"pinned", *pinned != 0},
                  {"updatedAt", *updated}, {"createdAt", *created}, {"kind", *kind}};
    });
  });
}

StoreResult<std::optional<Json>> Store::get_conversation(std::string_view id) {
  auto text = locked([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto st = c.prepare("SELECT doc FROM conversations WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<std::string>(*st, first_text);
  });
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Json>{};
  try {
    return std::optional<Json>(Json::parse(**text));
  } catch (const Json::parse_error& e) {
    return std::unexpected(StoreError::message(e.what()));
  }
}

StoreResult<void> Store::delete_conversation(std::string_view id) {
  // One transaction: a failure half-way leaves the conversation whole rather
  // than gone with its attachments or artifacts left behind.
  return locked([&](Connection& c) -> StoreResult<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return db_fail(tx.error());
    constexpr Sql steps[] = {
        "DELETE FROM conversations WHERE id = ?1",
        "DELETE FROM attachments WHERE conversation_id = ?1",
        "DELETE FROM artifact_versions WHERE artifact_id IN (SELECT id FROM artifacts WHERE conversation_id = ?1)",
        "DELETE FROM artifacts WHERE conversation_id = ?1",
    };
    for (Sql s : steps)
      if (auto r = c.run(s, id); !r) return db_fail(r.error());
    if (auto r = tx->commit(); !r) return db_fail(r.error());
    return {};
  });
}

StoreResult<std::optional<std::string>> Store::artifact_conversation(std::string_view artifact_id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto st = c.prepare("SELECT conversation_id FROM artifacts WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, artifact_id);
    return first_row<std::string>(*st, first_text);
  });
}

StoreResult<void> Store::save_attachment(std::string_view id, std::optional<std::string> conversation_id,
                                         std::string_view mime, std::string_view name,
                                         std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                         std::span<const std::uint8_t> bytes) {
  return locked([&](Connection& c) -> StoreResult<void> {
    std::int64_t now = now_ms();
    auto st = c.prepare(
        "INSERT INTO attachments (id, conversation_id, mime, name, width, height, bytes, created_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, "
        "mime = excluded.mime, name = excluded.name, width = excluded.width, height = excluded.height, "
        "bytes = excluded.bytes");
    if (!st) return db_fail(st.error());
    auto b = st->bind_all(id, conversation_id, mime, name, width, height);
    if (b) b = st->bind_blob(7, bytes);
    if (b) b = st->bind(8, now);
    if (!b) return db_fail(b.error());
    if (auto r = st->execute(); !r) return db_fail(r.error());
    return {};
  });
}

namespace {

DbResult<std::vector<std::uint8_t>> blob_of(const Statement& s, int col) {
  auto t = s.column_type(col);
  if (t != ColumnType::Blob && t != ColumnType::Text) return std::unexpected(DbError{0, "Invalid column type for bytes"});
  auto b = s.column_bytes(col);
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

}  // namespace

StoreResult<std::optional<AttachmentData>> Store::get_attachment(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<AttachmentData>> {
    auto st = c.prepare("SELECT mime, bytes FROM attachments WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<AttachmentData>(*st, [](const Statement& s) -> StoreResult<AttachmentData> {
      auto mime = s.get_text(0);
      if (!mime) return db_fail(mime.error());
      auto bytes = blob_of(s, 1);
      if (!bytes) return db_fail(bytes.error());
      return AttachmentData{std::move(*mime), std::move(*bytes)};
    });
  });
}

StoreResult<std::optional<AttachmentInfo>> Store::get_attachment_info(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<AttachmentInfo>> {
    auto st = c.prepare("SELECT mime, name, length(bytes), metadata FROM attachments WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<AttachmentInfo>(*st, [](const Statement& s) -> StoreResult<AttachmentInfo> {
      auto mime = s.get_text(0);
      auto name = s.get_text(1);
      auto size = s.get_int(2);
      auto meta = s.get_opt_text(3);
      if (!mime) return db_fail(mime.error());
      if (!name) return db_fail(name.error());
      if (!size) return db_fail(size.error());
      if (!meta) return db_fail(meta.error());
      return AttachmentInfo{std::move(*mime), std::move(*name), *size, std::move(*meta)};
    });
  });
}

StoreResult<std::optional<AttachmentFile>> Store::get_attachment_file(std::string_view id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<AttachmentFile>> {
    auto st = c.prepare("SELECT mime, name, bytes FROM attachments WHERE id = ?1");
    if (!st) return db_fail(st.error());
    (void)st->bind(1, id);
    return first_row<AttachmentFile>(*st, [](const Statement& s) -> StoreResult<AttachmentFile> {
      auto mime = s.get_text(0);
      auto name = s.get_text(1);
      if (!mime) return db_fail(mime.error());
      if (!name) return db_fail(name.error());
      auto bytes = blob_of(s, 2);
      if (!bytes) return db_fail(bytes.error());
      return AttachmentFile{std::move(*mime), std::move(*name), std::move(*bytes)};
    });
  });
}

StoreResult<void> Store::set_attachment_metadata(std::string_view id, std::string_view metadata) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("UPDATE attachments SET metadata = ?2 WHERE id = ?1", id, metadata); !r) return db_fail(r.error());
    return {};
  });
}

}  // namespace quillet::manager::store
