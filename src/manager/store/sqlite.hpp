#pragma once
// A thin owner of one SQLite connection and its statements. SQL text only
// ever comes from `Sql` values, which are built from string literals or by
// the few builders that join literals; every value travels as a bound
// parameter. Not thread-safe: the owner serialises all use (the store's lock).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace quillet::manager::store {

// An error of the binding: an SQLite result code with its message, or one of
// the binding's own checks (wrong column type, missing row, extra rows).
struct DbError {
  int code = 0;  // SQLite primary or extended result code; 0 for the binding's own
  std::string message;
  std::string to_string() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// SQL text that cannot carry outside values: only a literal converts to it.
class Sql {
 public:
  template <std::size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit by design
  std::string_view text() const { return text_; }
  // For the builders that join literals once per process (the text must live
  // for the process, e.g. a function-local static string).
  static Sql joined_from_literals(std::string_view text) { return Sql(text, 0); }

 private:
  Sql(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

// A column's storage class, as SQLite reports it for the current row.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Binding (index from 1). Values out of SQLite's range fail on bind.
  DbResult<void> bind(int index, std::int64_t v);
  DbResult<void> bind(int index, double v);
  DbResult<void> bind(int index, std::string_view v);
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> v);
  DbResult<void> bind_null(int index);
  DbResult<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  DbResult<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  DbResult<void> bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  DbResult<void> bind(int index, std::uint64_t v);  // fails above INT64_MAX
  DbResult<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  DbResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  DbResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind_null(index);
    return bind(index, *v);
  }
  // Binds every argument from ?1 on.
  template <class... A>
  DbResult<void> bind_all(const A&... a) {
    int i = 0;
    DbResult<void> r;
    ((r = r ? bind(++i, a) : r), ...);
    return r;
  }

  // Steps once: true when a row is ready, false when done.
  DbResult<bool> step();
  // Runs a statement that must not return rows; returns the changed-row count.
  DbResult<std::int64_t> execute();
  DbResult<void> reset();  // reset and clear bindings

  ColumnType column_type(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::span<const std::uint8_t> column_bytes(int col) const;  // valid until next step
  // An INTEGER column into `out`; false for any other storage class. One
  // library call per column instead of two, for wide rows read in bulk.
  bool integer_at(int col, std::int64_t& out) const;
  // Typed readers that refuse the wrong storage class (NULL included).
  DbResult<std::int64_t> get_int(int col) const;
  DbResult<std::optional<std::int64_t>> get_opt_int(int col) const;
  DbResult<double> get_double(int col) const;  // INTEGER or REAL
  DbResult<std::optional<double>> get_opt_double(int col) const;
  DbResult<std::string> get_text(int col) const;
  DbResult<std::optional<std::string>> get_opt_text(int col) const;

  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s, bool owned) : db_(db), stmt_(s), owned_(owned) {}
  DbError column_error(int col, const char* want) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // cached statements are reset, not finalised
};

class Connection {
 public:
  struct Options {
    bool create = true;
    int busy_timeout_ms = 5000;
  };
  static DbResult<Connection> open(const std::filesystem::path& path, Options opts);
  static DbResult<Connection> open(const std::filesystem::path& path) { return open(path, Options{}); }

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a batch of statements (schema scripts, pragmas, BEGIN/COMMIT).
  DbResult<void> exec(Sql sql);
  // Prepares exactly one statement; trailing statements are an error.
  DbResult<Statement> prepare(Sql sql);
  // The same from a cache of 16 (least recently used is dropped); the
  // statement returned is reset and unbound when it goes out of use.
  DbResult<Statement> prepare_cached(Sql sql);
  // Shorthand for prepare + bind_all + execute.
  template <class... A>
  DbResult<std::int64_t> run(Sql sql, const A&... a) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(a...); !b) return std::unexpected(b.error());
    return st->execute();
  }

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }
  DbError last_error() const;

  static constexpr std::size_t kCacheCapacity = 16;

 private:
  explicit Connection(sqlite3* db);
  struct CacheEntry {
    std::string text;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_ = nullptr;
  std::list<CacheEntry> cache_;  // front = most recently used
};

// BEGIN (deferred) now; ROLLBACK at scope end unless commit() succeeded.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbResult<void> commit();

 private:
  explicit Transaction(Connection* c) : c_(c) {}
  Connection* c_;
};

}  // namespace quillet::manager::store
