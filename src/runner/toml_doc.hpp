#pragma once
// A small TOML 1.1 reader for the settings file. It keeps what the settings
// messages need and common readers drop: the byte span of every key and
// value, integers up to the 128-bit ranges (a `seed` may be 2^64 - 1), and an
// error text that shows the offending line with the place marked.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::runner::toml {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};

struct Entry;

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

struct Value {
  Kind kind = Kind::Table;
  Span span;
  std::string text;           // String: the decoded text; Datetime: as written
  bool negative = false;      // Integer: sign and magnitude
  unsigned __int128 magnitude = 0;
  double number = 0;          // Float
  bool boolean = false;       // Boolean
  std::vector<Value> array;   // Array
  std::vector<Entry> table;   // Table: entries sorted by key bytes
  // While the document is read: key -> entry position (entries are
  // appended, and sorted once at the end), so that a table of n keys is
  // built in n log n time.
  std::shared_ptr<std::map<std::string, std::size_t, std::less<>>> key_index;

  // Parser bookkeeping for the table and array rules of the grammar.
  bool inline_frozen = false;   // inline table or array literal: closed
  bool header_defined = false;  // named by a [header]
  bool dotted_defined = false;  // created by a dotted key
  bool array_of_tables = false;

  const Value* find(std::string_view key) const;
  const Entry* find_entry(std::string_view key) const;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

// Integer helpers: the value as signed or unsigned 64-bit when it fits.
std::optional<std::int64_t> as_i64(const Value& v);
std::optional<std::uint64_t> as_u64(const Value& v);
// The integer's decimal text ("-5", "340282366920938463463374607431768211455").
std::string integer_text(const Value& v);

// An error of the reader or of a settings reader built on it.
struct Error {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;  // outermost first
  // The document, so that the text can quote the line; spans whose bytes
  // must not be shown (values of secret settings) are masked with '*'.
  std::shared_ptr<const std::string> document;
  std::vector<Span> masked;

  std::string to_string() const;
};

struct Document {
  Value root;
  std::shared_ptr<const std::string> text;
  std::vector<Span> secret_spans;  // value spans of the keys `is_secret` names
};

// Parses `text` as a TOML 1.1 document. `is_secret(key)` names the keys whose
// values are masked in error texts: a value is secret when any key on its
// path (table headers, dotted parts, inline-table keys; quoted or bare) is.
using SecretPredicate = bool (*)(std::string_view);
std::expected<Document, Error> parse(std::string text, SecretPredicate is_secret = nullptr);

// For an error quoting the line at byte `at`: wherever that line names a
// secret key (bare, quoted, even in a comment), what follows it is added to
// `masked`, from after its `=` or from the key when no `=` follows.
void mask_secret_mentions(const std::string& doc, std::size_t at, SecretPredicate is_secret,
                          std::vector<Span>& masked);

}  // namespace quillet::runner::toml
