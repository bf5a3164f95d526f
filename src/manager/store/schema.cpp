// Opening the store: the schema, the migrations that bring older files up to
// it, the kind classifier they share with the conversation store, and the
// export snapshot with its scrub.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "admin/data_dir.hpp"
#include "common/utf8.hpp"
#include "manager/store/store.hpp"
#include "platform/secret_box/secret_box.hpp"

namespace quillet::manager::store {

namespace {

constexpr Sql kSchema =
#include "manager/store/schema_sql.inc"
    ;

// ADD COLUMN migrations 3 to 10: each fails harmlessly when the column exists.
constexpr Sql kAddColumns[] = {
    "ALTER TABLE connectors ADD COLUMN system INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE artifacts ADD COLUMN model TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE connectors ADD COLUMN ports TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE connectors ADD COLUMN oauth TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE cloud_usage ADD COLUMN audio_seconds REAL",
    "ALTER TABLE forensic_reports ADD COLUMN risk_level TEXT NOT NULL DEFAULT 'info'",
    "ALTER TABLE forensic_reports ADD COLUMN corroborating_stages INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE forensic_reports ADD COLUMN explanation_summary TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE forensic_reports ADD COLUMN explanation_visual_review TEXT",
    "ALTER TABLE forensic_reports ADD COLUMN explanation_cross_corroboration TEXT",
    "ALTER TABLE forensic_reports ADD COLUMN explanation_anti_forensics TEXT",
    "ALTER TABLE attachments ADD COLUMN metadata TEXT",
    "ALTER TABLE service_generation ADD COLUMN aligner TEXT",
};

constexpr Sql kRebuildActivity = R"SQL(
BEGIN;
ALTER TABLE activity RENAME TO activity_legacy;
CREATE TABLE activity (
  instance_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  port INTEGER NOT NULL,
  runner_started_at INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL,
  request_id TEXT NOT NULL DEFAULT '',
  endpoint TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  model TEXT,
  session_id TEXT,
  record BLOB NOT NULL,
  PRIMARY KEY (instance_id, seq)
);
INSERT OR IGNORE INTO activity (instance_id, seq, port, runner_started_at, ts_ms, request_id, endpoint, status,
                                model, session_id, record)
  SELECT 'legacy-' || port || '-' || runner_started_at, seq, port, runner_started_at, ts_ms, request_id, endpoint,
         status, model, session_id, record
  FROM activity_legacy;
DROP TABLE activity_legacy;
CREATE INDEX IF NOT EXISTS activity_ts ON activity(ts_ms DESC);
COMMIT;
)SQL";

DbResult<void> migrate(Connection& c) {
  // 1 and 2: records that older versions kept in the database.
  if (auto r = c.exec("DROP TABLE IF EXISTS mcp_servers"); !r) return r;
  if (auto r = c.run("DELETE FROM settings WHERE key = 'web_search'"); !r) return std::unexpected(r.error());
  // 3 to 10.
  for (Sql s : kAddColumns) (void)c.exec(s);
  // 11: the conversation kind, backfilled only when the column was added now.
  if (c.exec("ALTER TABLE conversations ADD COLUMN kind TEXT NOT NULL DEFAULT ''")) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto st = c.prepare("SELECT id, doc FROM conversations WHERE kind = ''");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto id = st->get_text(0);
        auto doc = st->get_text(1);
        if (!id) return std::unexpected(id.error());
        if (!doc) return std::unexpected(doc.error());
        rows.emplace_back(std::move(*id), std::move(*doc));
      }
    }
    for (const auto& [id, doc] : rows) {
      auto parsed = nlohmann::json::parse(doc, nullptr, false);
      if (parsed.is_discarded()) continue;
      (void)c.run("UPDATE conversations SET kind = ?1 WHERE id = ?2", classify_conversation_kind(parsed), id);
    }
  }
  // 12: an activity table of the older layout (keyed by port and start second).
  auto probe = c.prepare("SELECT COUNT(*) FROM pragma_table_info('activity') WHERE name = 'instance_id'");
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  std::int64_t has_instance = probe->column_int(0);
  probe = Statement{};
  if (has_instance == 0) {
    if (auto r = c.exec(kRebuildActivity); !r) {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
      return r;
    }
  }
  return {};
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path store_path() { return admin::resolve_data_dir().path / "quillet.db"; }

std::string classify_conversation_kind(const Json& doc) {
  if (!doc.is_object()) return "chat";
  auto it = doc.find("messages");
  if (it == doc.end() || !it->is_array()) return "chat";
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    auto doc_run = m.find("docRun");
    auto ocr = m.find("ocr");
    if ((doc_run != m.end() && !doc_run->is_null()) || (ocr != m.end() && !ocr->is_null())) return "document";
  }
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "audio")
        return "transcription";
    }
  }
  return "chat";
}

Store::Store(Connection conn, std::filesystem::path path) : conn_(std::move(conn)), path_(std::move(path)) {}
Store::~Store() = default;

StoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (!common::valid_utf8(path.native()))
    return std::unexpected(StoreError(DbError{0, "invalid path: " + path.string() + " is not valid Unicode"}));
  // The store holds the user's conversations and files: a new one is created
  // owner-only, and SQLite gives its WAL and shared-memory files the mode of
  // the database file. (A "file:" URI name is left to SQLite.)
  if (!path.native().starts_with("file:")) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(StoreError(conn.error()));
  // journal_mode answers with a row, so it goes through exec.
  if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(StoreError(r.error()));
  if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(StoreError(r.error()));
  if (auto r = conn->exec(kSchema); !r) return std::unexpected(StoreError(r.error()));
  if (auto r = migrate(*conn); !r) return std::unexpected(StoreError(r.error()));
  return std::shared_ptr<Store>(new Store(std::move(*conn), path));
}

StoreResult<std::string> Store::seal(std::string_view plain, std::string_view column) {
  std::lock_guard lock(box_mutex_);
  if (!box_) {
    auto box = platform::secret_box::SecretBox::open_or_create(path_.parent_path() / kSecretKeyFile);
    if (!box) return std::unexpected(StoreError::message(box.error()));
    box_ = std::make_unique<platform::secret_box::SecretBox>(std::move(*box));
  }
  auto r = box_->seal(plain, column);
  if (!r) return std::unexpected(StoreError::message(r.error()));
  return std::move(*r);
}

StoreResult<std::string> Store::unseal(std::string_view stored, std::string_view column) {
  if (!platform::secret_box::SecretBox::is_sealed(stored)) return std::string(stored);
  std::lock_guard lock(box_mutex_);
  if (!box_) {
    auto box = platform::secret_box::SecretBox::open_or_create(path_.parent_path() / kSecretKeyFile);
    if (!box) return std::unexpected(StoreError::message(box.error()));
    box_ = std::make_unique<platform::secret_box::SecretBox>(std::move(*box));
  }
  auto r = box_->open(stored, column);
  if (!r) return std::unexpected(StoreError::message(r.error()));
  return std::move(*r);
}

StoreResult<std::filesystem::path> Store::export_snapshot() {
  // A private folder of our own: the snapshot holds every secret of the live
  // store until it is scrubbed, so it must not sit under a guessable name in
  // a shared temporary folder.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "quillet-export-XXXXXX").string();
  if (!::mkdtemp(templ.data()))
    return std::unexpected(StoreError::message("cannot create a private folder for the export: " +
                                               std::string(std::strerror(errno))));
  auto file = std::filesystem::path(templ) /
              ("quillet-export-" + std::to_string(::getpid()) + "-" + std::to_string(now_ms()) + ".db");
  auto r = locked([&](Connection& c) -> StoreResult<void> {
    auto done = c.run("VACUUM INTO ?1", common::utf8_lossy(file.string()));
    if (!done) return std::unexpected(StoreError(done.error()));
    return {};
  });
  if (!r) {
    std::filesystem::remove_all(templ, ec);
    return std::unexpected(r.error());
  }
  return file;
}

void remove_export_snapshot(const std::filesystem::path& snapshot) {
  std::error_code ec;
  std::filesystem::remove(snapshot, ec);
  auto dir = snapshot.parent_path();
  if (dir.filename().string().starts_with("quillet-export-")) std::filesystem::remove_all(dir, ec);
}

std::expected<std::string, std::string> scrub_export_copy(const std::filesystem::path& copy) {
  std::string bytes;
  {
    auto conn = Connection::open(copy);
    if (!conn) return std::unexpected(conn.error().message);
    constexpr Sql steps[] = {
        "DELETE FROM api_keys",
        "UPDATE cloud_endpoints SET api_key = ''",
        "UPDATE connectors SET oauth = '', headers = '{}'",
        "DROP TABLE IF EXISTS mcp_servers",
        "DELETE FROM settings WHERE key = 'web_search'",
        // Without it the removed values would survive in free pages.
        "VACUUM",
    };
    for (Sql s : steps)
      if (auto r = conn->exec(s); !r) return std::unexpected(r.error().message);
  }
  std::ifstream in(copy, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + copy.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected("cannot read " + copy.string());
  return ss.str();
}

}  // namespace quillet::manager::store
