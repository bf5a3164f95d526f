#include "manager/store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace quillet::manager::store {

namespace {

DbError error_of(sqlite3* db, int rc) {
  DbError e;
  e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the last failing call; fall back to the code's text.
  e.message = (msg && db && sqlite3_extended_errcode(db) == rc) ? msg : sqlite3_errstr(rc);
  return e;
}

std::unexpected<DbError> fail(sqlite3* db, int rc) { return std::unexpected(error_of(db, rc)); }

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::string DbError::to_string() const {
  if (code == 0) return message;
  return message + " (code " + std::to_string(code) + ")";
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    this->~Statement();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

DbResult<void> Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

DbResult<void> Statement::bind(int index, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(DbError{0, "integer " + std::to_string(v) + " is out of range for parameter " +
                                          std::to_string(index)});
  return bind(index, static_cast<std::int64_t>(v));
}

DbResult<void> Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

DbResult<void> Statement::bind(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  static const std::uint8_t empty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(db_, rc);
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(e);
}

DbResult<std::int64_t> Statement::execute() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (*r) {
    sqlite3_reset(stmt_);
    return std::unexpected(DbError{0, "Execute returned results - did you mean to call query?"});
  }
  std::int64_t n = sqlite3_changes64(db_);
  sqlite3_reset(stmt_);
  return n;
}

DbResult<void> Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

ColumnType Statement::column_type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::span<const std::uint8_t> Statement::column_bytes(int col) const {
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return {p, static_cast<std::size_t>(n)};
}

bool Statement::integer_at(int col, std::int64_t& out) const {
  // The value is read at once, on the thread that holds the statement.
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
  out = sqlite3_value_int64(v);
  return true;
}

DbError Statement::column_error(int col, const char* want) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return DbError{0, std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
                        " at index: " + std::to_string(col) + ", name: " + (name ? name : "?") + " (want " +
                        want + ")"};
}

DbResult<std::int64_t> Statement::get_int(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::unexpected(column_error(col, "Integer"));
  return column_int(col);
}

DbResult<std::optional<std::int64_t>> Statement::get_opt_int(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return std::unexpected(column_error(col, "Integer"));
  return std::optional<std::int64_t>(column_int(col));
}

DbResult<double> Statement::get_double(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(column_error(col, "Real"));
  return column_double(col);
}

DbResult<std::optional<double>> Statement::get_opt_double(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(column_error(col, "Real"));
  return std::optional<double>(column_double(col));
}

DbResult<std::string> Statement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::unexpected(column_error(col, "Text"));
  return column_text(col);
}

DbResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return std::unexpected(column_error(col, "Text"));
  return std::optional<std::string>(column_text(col));
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    this->~Connection();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  // Closing with a transaction open rolls it back.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, Options opts) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(DbError{SQLITE_MISUSE, "invalid path: " + path.string() + " holds a NUL character"});
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (opts.create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(native.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto e = error_of(db, rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  return Connection(db);
}

DbResult<void> Connection::exec(Sql sql) {
  std::string text(sql.text());
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    DbError e{rc, err ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

namespace {

DbResult<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view text) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return fail(db, rc);
  if (!st) return std::unexpected(DbError{0, "empty SQL statement"});
  // Anything but white space or comments after the statement is a second one.
  const char* end = text.data() + text.size();
  std::string rest(tail, end);
  sqlite3_stmt* extra = nullptr;
  const char* t2 = nullptr;
  if (!rest.empty() && sqlite3_prepare_v2(db, rest.c_str(), -1, &extra, &t2) == SQLITE_OK && extra) {
    sqlite3_finalize(extra);
    sqlite3_finalize(st);
    return std::unexpected(DbError{0, "Multiple statements provided"});
  }
  return st;
}

}  // namespace

DbResult<Statement> Connection::prepare(Sql sql) {
  auto st = prepare_one(db_, sql.text());
  if (!st) return std::unexpected(st.error());
  return Statement(db_, *st, true);
}

DbResult<Statement> Connection::prepare_cached(Sql sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->text == sql.text()) {
      cache_.splice(cache_.begin(), cache_, it);
      return Statement(db_, it->stmt, false);
    }
  }
  auto st = prepare_one(db_, sql.text());
  if (!st) return std::unexpected(st.error());
  // An operation holds at most a few cached statements at once, so the entry
  // dropped here is never one still in use.
  if (cache_.size() >= kCacheCapacity) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
  cache_.push_front(CacheEntry{std::string(sql.text()), *st});
  return Statement(db_, *st, false);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
DbError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& c) {
  if (auto r = c.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (c_ && c_->in_transaction()) (void)c_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
  auto r = c_->exec("COMMIT");
  if (!r && c_->in_transaction()) (void)c_->exec("ROLLBACK");
  c_ = nullptr;
  return r;
}

}  // namespace quillet::manager::store
