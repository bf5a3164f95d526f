#include "runner/toml_doc.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "common/utf8.hpp"

namespace quillet::runner::toml {
namespace {

using u128 = unsigned __int128;
constexpr u128 kU128Max = ~static_cast<u128>(0);
constexpr u128 kI128MinMagnitude = static_cast<u128>(1) << 127;

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

struct Failure {
  std::string message;
  Span span;
};

[[noreturn]] void fail(std::string message, Span span) { throw Failure{std::move(message), span}; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

using common::append_utf8;

Entry* find_mut(Value& table, std::string_view key) {
  if (table.key_index) {
    auto it = table.key_index->find(key);
    return it == table.key_index->end() ? nullptr : &table.table[it->second];
  }
  auto it = std::lower_bound(table.table.begin(), table.table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it != table.table.end() && it->key == key) return &*it;
  return nullptr;
}

// Appends; `sort_tables` puts the entries in key order when the document
// is complete.
Entry& insert(Value& table, std::string key, Span key_span, Value value) {
  if (!table.key_index) {
    table.key_index = std::make_shared<std::map<std::string, std::size_t, std::less<>>>();
    for (std::size_t i = 0; i < table.table.size(); ++i) table.key_index->emplace(table.table[i].key, i);
  }
  table.key_index->emplace(key, table.table.size());
  table.table.push_back(Entry{std::move(key), key_span, std::move(value)});
  return table.table.back();
}

// Nesting is bounded while reading, so this recursion is too.
void sort_tables(Value& v) {
  if (v.kind == Kind::Table) {
    v.key_index.reset();
    std::sort(v.table.begin(), v.table.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (auto& e : v.table) sort_tables(e.value);
  } else if (v.kind == Kind::Array) {
    for (auto& e : v.array) sort_tables(e);
  }
}

struct KeyPart {
  std::string text;
  Span span;
};

class Parser {
 public:
  Parser(const std::string& s, SecretPredicate secret) : s_(s), secret_(secret) {}

  Document run() {
    doc_.root.kind = Kind::Table;
    doc_.root.span = Span{0, s_.size()};
    // A leading byte-order mark is not part of the document.
    if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
    while (pos_ < s_.size()) {
      skip_ws();
      if (at_end()) break;
      char c = s_[pos_];
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
      } else if (c == '[') {
        parse_header();
      } else {
        parse_keyval_line();
      }
      end_of_line();
    }
    sort_tables(doc_.root);
    return std::move(doc_);
  }

  std::size_t secret_start() const { return secret_start_; }
  // Inside a table named by a secret key ([[mcp_servers]], [x.api_key]).
  bool in_secret_table() const { return any_secret(current_path_); }
  const std::vector<Span>& secret_spans() const { return doc_.secret_spans; }

 private:
  template <typename Keys>
  bool any_secret(const Keys& keys) const {
    if (!secret_) return false;
    for (const auto& k : keys) {
      if constexpr (std::is_same_v<std::decay_t<decltype(k)>, KeyPart>) {
        if (secret_(k.text)) return true;
      } else {
        if (secret_(k)) return true;
      }
    }
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  Span here(std::size_t len = 1) const { return Span{pos_, std::min(pos_ + len, s_.size())}; }

  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  void skip_comment() {
    // pos_ at '#'
    ++pos_;
    while (!at_end() && s_[pos_] != '\n') {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\r' && peek(1) == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7F) fail("invalid comment character", here());
      ++pos_;
    }
  }

  bool at_newline() const {
    return !at_end() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && peek(1) == '\n'));
  }
  void eat_newline() { pos_ += s_[pos_] == '\r' ? 2 : 1; }

  void end_of_line() {
    skip_ws();
    if (!at_end() && s_[pos_] == '#') skip_comment();
    if (at_end()) return;
    if (!at_newline()) fail("expected newline, `#`", here());
    eat_newline();
  }

  // Whitespace, comments and newlines inside arrays and inline tables.
  void skip_ws_comments_newlines() {
    for (;;) {
      skip_ws();
      if (at_end()) return;
      if (s_[pos_] == '#') {
        skip_comment();
      } else if (at_newline()) {
        eat_newline();
      } else {
        return;
      }
    }
  }

  KeyPart parse_simple_key() {
    std::size_t start = pos_;
    if (at_end()) fail("invalid key", here());
    char c = s_[pos_];
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') fail("multi-line strings are not allowed as keys", here(3));
      std::string text = parse_basic_string();
      return {std::move(text), Span{start, pos_}};
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') fail("multi-line strings are not allowed as keys", here(3));
      std::string text = parse_literal_string();
      return {std::move(text), Span{start, pos_}};
    }
    while (!at_end() && is_bare_key_char(s_[pos_])) ++pos_;
    if (pos_ == start) fail("invalid key", here());
    return {s_.substr(start, pos_ - start), Span{start, pos_}};
  }

  std::vector<KeyPart> parse_key() {
    std::vector<KeyPart> parts;
    parts.push_back(parse_simple_key());
    for (;;) {
      std::size_t save = pos_;
      skip_ws();
      if (peek() != '.') {
        pos_ = save;
        break;
      }
      ++pos_;
      skip_ws();
      parts.push_back(parse_simple_key());
      if (parts.size() > kMaxDepth) fail("nesting too deep", parts.back().span);
    }
    return parts;
  }

  // Headers, dotted keys, arrays and inline tables all nest tables; the
  // tree is walked recursively afterwards (and freed so), so its depth is
  // bounded while it is built.
  static constexpr std::size_t kMaxDepth = 128;
  void nest(std::size_t levels, Span at) {
    depth_ += levels;
    if (depth_ > kMaxDepth) fail("nesting too deep", at);
  }

  // The current table, found again from its path each time: entries move
  // when their vectors grow.
  Value& current_table() {
    Value* t = &doc_.root;
    for (const auto& key : current_path_) {
      Entry* e = find_mut(*t, key);
      t = &e->value;
      if (t->kind == Kind::Array) t = &t->array.back();
    }
    return *t;
  }

  void parse_header() {
    std::size_t start = pos_;
    bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_ws();
    auto keys = parse_key();
    skip_ws();
    if (array) {
      if (peek() != ']' || peek(1) != ']') fail("expected `]]`", here());
      pos_ += 2;
    } else {
      if (peek() != ']') fail("expected `]`", here());
      pos_ += 1;
    }
    Span header{start, pos_};

    Value* t = &doc_.root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Entry* e = find_mut(*t, keys[i].text);
      if (!e) {
        Value implicit;
        implicit.kind = Kind::Table;
        implicit.span = header;
        e = &insert(*t, keys[i].text, keys[i].span, std::move(implicit));
      }
      Value* v = &e->value;
      if (v->kind == Kind::Array && v->array_of_tables) {
        v = &v->array.back();
      } else if (v->kind != Kind::Table || v->inline_frozen) {
        fail("duplicate key `" + keys[i].text + "`", keys[i].span);
      }
      t = v;
    }
    const KeyPart& last = keys.back();
    Entry* e = find_mut(*t, last.text);
    if (array) {
      if (!e) {
        Value arr;
        arr.kind = Kind::Array;
        arr.array_of_tables = true;
        arr.span = header;
        e = &insert(*t, last.text, last.span, std::move(arr));
      } else if (e->value.kind != Kind::Array || !e->value.array_of_tables) {
        fail("duplicate key `" + last.text + "`", last.span);
      }
      Value elem;
      elem.kind = Kind::Table;
      elem.header_defined = true;
      elem.span = header;
      e->value.array.push_back(std::move(elem));
    } else {
      if (!e) {
        Value table;
        table.kind = Kind::Table;
        table.header_defined = true;
        table.span = header;
        insert(*t, last.text, last.span, std::move(table));
      } else if (e->value.kind != Kind::Table || e->value.header_defined || e->value.dotted_defined ||
                 e->value.inline_frozen) {
        fail("duplicate key `" + last.text + "`", last.span);
      } else {
        e->value.header_defined = true;
        e->key_span = last.span;
        e->value.span = header;
      }
    }
    current_path_.clear();
    for (const auto& k : keys) current_path_.push_back(k.text);
  }

  void parse_keyval_line() {
    auto keys = parse_key();
    skip_ws();
    if (peek() != '=') fail("expected `.`, `=`", here());
    ++pos_;
    skip_ws();
    bool secret = in_secret_table() || any_secret(keys);
    if (secret) secret_start_ = pos_;
    depth_ = current_path_.size();
    nest(keys.size() - 1, keys.back().span);
    Value v = parse_value();
    depth_ = 0;
    if (secret) {
      doc_.secret_spans.push_back(v.span);
      secret_start_ = std::string::npos;
    }
    insert_dotted(current_table(), keys, std::move(v));
  }

  void insert_dotted(Value& table, std::vector<KeyPart>& keys, Value v) {
    Value* t = &table;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Entry* e = find_mut(*t, keys[i].text);
      if (!e) {
        Value sub;
        sub.kind = Kind::Table;
        sub.dotted_defined = true;
        sub.span = keys[i].span;
        e = &insert(*t, keys[i].text, keys[i].span, std::move(sub));
      } else if (e->value.kind != Kind::Table || !e->value.dotted_defined || e->value.inline_frozen) {
        fail("duplicate key `" + keys[i].text + "`", keys[i].span);
      }
      t = &e->value;
    }
    KeyPart& last = keys.back();
    if (find_mut(*t, last.text)) fail("duplicate key `" + last.text + "`", last.span);
    insert(*t, std::move(last.text), last.span, std::move(v));
  }

  Value parse_value() {
    nest(1, here());
    Value v = parse_value_inner();
    --depth_;
    return v;
  }

  Value parse_value_inner() {
    if (at_end()) fail("expected a value", here());
    std::size_t start = pos_;
    char c = s_[pos_];
    Value v;
    if (c == '"') {
      v.kind = Kind::String;
      v.text = (peek(1) == '"' && peek(2) == '"') ? parse_ml_basic_string() : parse_basic_string();
    } else if (c == '\'') {
      v.kind = Kind::String;
      v.text = (peek(1) == '\'' && peek(2) == '\'') ? parse_ml_literal_string() : parse_literal_string();
    } else if (c == '[') {
      return parse_array();
    } else if (c == '{') {
      return parse_inline_table();
    } else if (s_.compare(pos_, 4, "true") == 0 && !is_bare_key_char(peek(4))) {
      v.kind = Kind::Boolean;
      v.boolean = true;
      pos_ += 4;
    } else if (s_.compare(pos_, 5, "false") == 0 && !is_bare_key_char(peek(5))) {
      v.kind = Kind::Boolean;
      v.boolean = false;
      pos_ += 5;
    } else if (looks_like_datetime()) {
      v.kind = Kind::Datetime;
      v.text = parse_datetime();
    } else if (c == '+' || c == '-' || is_digit(c) || c == 'i' || c == 'n') {
      parse_number(v);
    } else {
      fail("invalid string, expected `\"`, `'`", here());
    }
    v.span = Span{start, pos_};
    return v;
  }

  void check_string_char(unsigned char c) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) fail("invalid string character", here());
  }

  void parse_escape(std::string& out) {
    // pos_ at the backslash
    std::size_t start = pos_;
    ++pos_;
    if (at_end()) fail("invalid escape sequence", Span{start, pos_});
    char e = s_[pos_++];
    switch (e) {
      case 'b': out.push_back('\b'); return;
      case 't': out.push_back('\t'); return;
      case 'n': out.push_back('\n'); return;
      case 'f': out.push_back('\f'); return;
      case 'r': out.push_back('\r'); return;
      case 'e': out.push_back('\x1b'); return;
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case 'x':
      case 'u':
      case 'U': {
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
          if (at_end() || !is_hex(s_[pos_])) fail("invalid unicode escape", Span{start, pos_});
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s_[pos_++]));
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          fail("invalid unicode scalar value", Span{start, pos_});
        append_utf8(out, cp);
        return;
      }
      default:
        fail("invalid escape sequence", Span{start, pos_});
    }
  }

  std::string parse_basic_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end() || at_newline()) fail("invalid basic string, unterminated", Span{start, pos_});
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        parse_escape(out);
        continue;
      }
      check_string_char(static_cast<unsigned char>(c));
      out.push_back(c);
      ++pos_;
    }
  }

  std::string parse_literal_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end() || at_newline()) fail("invalid literal string, unterminated", Span{start, pos_});
      char c = s_[pos_];
      if (c == '\'') {
        ++pos_;
        return out;
      }
      check_string_char(static_cast<unsigned char>(c));
      out.push_back(c);
      ++pos_;
    }
  }

  // Closing delimiter of a multi-line string: up to two extra quotes belong
  // to the content.
  bool close_multiline(char q, std::string& out) {
    if (!(peek() == q && peek(1) == q && peek(2) == q)) return false;
    std::size_t n = 3;
    while (n < 5 && peek(n) == q) ++n;
    out.append(n - 3, q);
    pos_ += n;
    return true;
  }

  std::string parse_ml_basic_string() {
    std::size_t start = pos_;
    pos_ += 3;
    if (at_newline()) eat_newline();
    std::string out;
    for (;;) {
      if (at_end()) fail("invalid multiline basic string, unterminated", Span{start, pos_});
      if (close_multiline('"', out)) return out;
      char c = s_[pos_];
      if (c == '\\') {
        // A line-ending backslash eats the newline and following blanks.
        std::size_t p = pos_ + 1;
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        if (p < s_.size() && (s_[p] == '\n' || (s_[p] == '\r' && p + 1 < s_.size() && s_[p + 1] == '\n'))) {
          pos_ = p;
          while (!at_end() && (at_newline() || s_[pos_] == ' ' || s_[pos_] == '\t')) {
            if (at_newline()) eat_newline(); else ++pos_;
          }
          continue;
        }
        parse_escape(out);
        continue;
      }
      if (at_newline()) {
        out.push_back('\n');
        eat_newline();
        continue;
      }
      check_string_char(static_cast<unsigned char>(c));
      out.push_back(c);
      ++pos_;
    }
  }

  std::string parse_ml_literal_string() {
    std::size_t start = pos_;
    pos_ += 3;
    if (at_newline()) eat_newline();
    std::string out;
    for (;;) {
      if (at_end()) fail("invalid multiline literal string, unterminated", Span{start, pos_});
      if (close_multiline('\'', out)) return out;
      if (at_newline()) {
        out.push_back('\n');
        eat_newline();
        continue;
      }
      char c = s_[pos_];
      check_string_char(static_cast<unsigned char>(c));
      out.push_back(c);
      ++pos_;
    }
  }

  Value parse_array() {
    std::size_t start = pos_;
    ++pos_;
    Value v;
    v.kind = Kind::Array;
    v.inline_frozen = true;
    for (;;) {
      skip_ws_comments_newlines();
      if (at_end()) fail("invalid array, expected `]`", here());
      if (s_[pos_] == ']') {
        ++pos_;
        break;
      }
      v.array.push_back(parse_value());
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail("invalid array, expected `,`, `]`", here());
    }
    v.span = Span{start, pos_};
    return v;
  }

  Value parse_inline_table() {
    std::size_t start = pos_;
    ++pos_;
    Value v;
    v.kind = Kind::Table;
    for (;;) {
      skip_ws_comments_newlines();
      if (at_end()) fail("invalid inline table, expected `}`", here());
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      auto keys = parse_key();
      skip_ws();
      if (peek() != '=') fail("expected `.`, `=`", here());
      ++pos_;
      skip_ws();
      nest(keys.size() - 1, keys.back().span);
      // A secret key inside an inline table; inside a secret value already
      // everything from its start is masked.
      bool secret = secret_start_ == std::string::npos && any_secret(keys);
      if (secret) secret_start_ = pos_;
      Value item = parse_value();
      if (secret) {
        doc_.secret_spans.push_back(item.span);
        secret_start_ = std::string::npos;
      }
      depth_ -= keys.size() - 1;
      insert_dotted(v, keys, std::move(item));
      skip_ws_comments_newlines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      fail("invalid inline table, expected `,`, `}`", here());
    }
    v.inline_frozen = true;
    freeze(v);
    v.span = Span{start, pos_};
    return v;
  }

  static void freeze(Value& v) {
    if (v.kind != Kind::Table) return;
    v.inline_frozen = true;
    for (auto& e : v.table) freeze(e.value);
  }

  bool digits_at(std::size_t p, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i)
      if (p + i >= s_.size() || !is_digit(s_[p + i])) return false;
    return true;
  }

  bool looks_like_datetime() const {
    if (digits_at(pos_, 4) && peek(4) == '-' && digits_at(pos_ + 5, 2)) return true;
    return digits_at(pos_, 2) && peek(2) == ':';
  }

  void expect_digits(std::size_t n, int lo, int hi) {
    if (!digits_at(pos_, n)) fail("invalid date-time", here());
    int v = std::atoi(s_.substr(pos_, n).c_str());
    if (v < lo || v > hi) fail("invalid date-time", here(n));
    pos_ += n;
  }

  void parse_time() {
    expect_digits(2, 0, 23);
    if (peek() != ':') fail("invalid time, expected `:`", here());
    ++pos_;
    expect_digits(2, 0, 59);
    if (peek() == ':') {
      ++pos_;
      expect_digits(2, 0, 60);
      if (peek() == '.') {
        ++pos_;
        if (!digits_at(pos_, 1)) fail("invalid time fraction", here());
        while (!at_end() && is_digit(s_[pos_])) ++pos_;
      }
    }
  }

  std::string parse_datetime() {
    std::size_t start = pos_;
    if (peek(2) == ':') {
      parse_time();
      return s_.substr(start, pos_ - start);
    }
    expect_digits(4, 0, 9999);
    ++pos_;  // '-'
    expect_digits(2, 1, 12);
    if (peek() != '-') fail("invalid date, expected `-`", here());
    ++pos_;
    expect_digits(2, 1, 31);
    char sep = peek();
    if ((sep == 'T' || sep == 't') || (sep == ' ' && digits_at(pos_ + 1, 2) && peek(3) == ':')) {
      ++pos_;
      parse_time();
      char z = peek();
      if (z == 'Z' || z == 'z') {
        ++pos_;
      } else if (z == '+' || z == '-') {
        ++pos_;
        expect_digits(2, 0, 23);
        if (peek() != ':') fail("invalid offset, expected `:`", here());
        ++pos_;
        expect_digits(2, 0, 59);
      }
    }
    return s_.substr(start, pos_ - start);
  }

  // Digits of one radix with underscores only between digits.
  static bool strip_underscores(std::string_view in, bool (*digit)(char), std::string& out) {
    out.clear();
    if (in.empty()) return false;
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '_') {
        if (i == 0 || i + 1 == in.size() || !digit(in[i - 1]) || !digit(in[i + 1])) return false;
        continue;
      }
      if (!digit(c)) return false;
      out.push_back(c);
    }
    return true;
  }

  void parse_number(Value& v) {
    std::size_t start = pos_;
    while (!at_end()) {
      char c = s_[pos_];
      if (is_bare_key_char(c) || c == '+' || c == '.') {
        ++pos_;
      } else {
        break;
      }
    }
    Span span{start, pos_};
    std::string_view tok(s_.data() + start, pos_ - start);
    std::string_view body = tok;
    bool negative = false;
    bool signed_ = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      v.kind = Kind::Float;
      v.number = body == "inf" ? HUGE_VAL : std::nan("");
      if (negative) v.number = -v.number;
      return;
    }
    std::string digits;
    if (!signed_ && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      int radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      bool (*digit)(char) = radix == 16 ? +[](char c) { return is_hex(c); }
                            : radix == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                         : +[](char c) { return c == '0' || c == '1'; };
      if (!strip_underscores(body.substr(2), digit, digits)) fail("invalid integer", span);
      u128 mag = 0;
      for (char c : digits) {
        auto d = static_cast<u128>(hex_value(c));
        if (mag > (kU128Max - d) / static_cast<u128>(radix)) fail("integer number overflowed", span);
        mag = mag * static_cast<u128>(radix) + d;
      }
      v.kind = Kind::Integer;
      v.magnitude = mag;
      return;
    }
    bool is_float = body.find_first_of(".eE") != std::string_view::npos;
    if (!is_float) {
      if (!strip_underscores(body, [](char c) { return is_digit(c); }, digits)) fail("invalid integer", span);
      if (digits.size() > 1 && digits[0] == '0') fail("invalid integer, leading zeros are not allowed", span);
      u128 mag = 0;
      for (char c : digits) {
        auto d = static_cast<u128>(c - '0');
        if (mag > (kU128Max - d) / 10) fail("integer number overflowed", span);
        mag = mag * 10 + d;
      }
      if (negative && mag > kI128MinMagnitude) fail("integer number overflowed", span);
      v.kind = Kind::Integer;
      v.negative = negative && mag != 0;
      v.magnitude = mag;
      return;
    }
    // Float: integer part, then a fraction and/or an exponent.
    std::size_t exp_at = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exp_at);
    std::string_view exponent = exp_at == std::string_view::npos ? std::string_view{} : body.substr(exp_at + 1);
    std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::string clean_int, clean_frac, clean_exp;
    auto dec = [](char c) { return is_digit(c); };
    if (!strip_underscores(int_part, dec, clean_int)) fail("invalid float", span);
    if (clean_int.size() > 1 && clean_int[0] == '0') fail("invalid float, leading zeros are not allowed", span);
    if (dot != std::string_view::npos && !strip_underscores(mantissa.substr(dot + 1), dec, clean_frac))
      fail("invalid float", span);
    if (exp_at != std::string_view::npos) {
      std::string_view e = exponent;
      std::string sign;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        sign = e.substr(0, 1);
        e.remove_prefix(1);
      }
      if (!strip_underscores(e, dec, clean_exp)) fail("invalid float", span);
      clean_exp = sign + clean_exp;
    }
    std::string text = (negative ? "-" : "") + clean_int;
    if (!clean_frac.empty()) text += "." + clean_frac;
    if (!clean_exp.empty()) text += "e" + clean_exp;
    errno = 0;
    double d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) fail("floating-point number overflowed", span);
    v.kind = Kind::Float;
    v.number = d;
  }

  const std::string& s_;
  SecretPredicate secret_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Document doc_;
  std::vector<std::string> current_path_;
  std::size_t secret_start_ = std::string::npos;
};

}  // namespace

const Entry* Value::find_entry(std::string_view key) const {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it != table.end() && it->key == key) return &*it;
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.kind != Kind::Integer) return std::nullopt;
  if (v.negative) {
    if (v.magnitude > (static_cast<u128>(1) << 63)) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<__int128>(v.magnitude));
  }
  if (v.magnitude > static_cast<u128>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v.magnitude);
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.kind != Kind::Integer || v.negative || v.magnitude > static_cast<u128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(v.magnitude);
}

std::string integer_text(const Value& v) {
  std::string out = v.negative ? "-" : "";
  out += u128_text(v.magnitude);
  return out;
}

namespace {

// Control characters (C0 but tab, DEL, C1) as \0, \n, \r or \u{hex}.
std::string escape_controls(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = c;
    std::size_t len = 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      cp = static_cast<unsigned char>(s[i + 1]);
      len = 2;
    } else if (!((c < 0x20 && c != '\t') || c == 0x7F)) {
      out.push_back(s[i]);
      continue;
    }
    if (cp == 0) out += "\\0";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
    i += len - 1;
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string Error::to_string() const {
  if (!span || !document) {
    std::string out = escape_controls(message) + "\n";
    if (!keys.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < keys.size(); ++i) joined += (i ? "." : "") + keys[i];
      out += "in `" + escape_controls(joined) + "`\n";
    }
    return out;
  }
  const std::string& doc = *document;
  std::size_t at = std::min(span->begin, doc.size());
  std::size_t line_start = 0;
  if (at > 0) {
    std::size_t nl = doc.rfind('\n', at - 1);
    if (nl != std::string::npos) line_start = nl + 1;
  }
  // A leading byte-order mark is not part of the first line.
  if (line_start == 0 && doc.compare(0, 3, "\xEF\xBB\xBF") == 0 && at >= 3) line_start = 3;
  std::size_t line_end = doc.find('\n', line_start);
  if (line_end == std::string::npos) line_end = doc.size();
  std::size_t shown_end = line_end;
  if (shown_end > line_start && doc[shown_end - 1] == '\r') --shown_end;
  std::size_t line_no = static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(line_start), '\n')) + 1;
  std::size_t column = count_chars(std::string_view(doc).substr(line_start, at - line_start)) + 1;

  // Hide the bytes of secret values (a masked character is one '*') and
  // escape control characters, so that the line cannot cut the text (NUL)
  // or drive the terminal.
  std::string shown;
  std::size_t caret_col = 0;   // display width of the shown line before `at`
  std::size_t caret_end_col = 0;
  const std::size_t caret_end = std::max(std::min(span->end, shown_end), at + 1);
  for (std::size_t i = line_start; i < shown_end;) {
    if (i == at) caret_col = count_chars(shown);
    if (i == caret_end) caret_end_col = count_chars(shown);
    std::size_t next = i + 1;
    while (next < shown_end && (static_cast<unsigned char>(doc[next]) & 0xC0) == 0x80) ++next;
    bool hide = false;
    for (const auto& m : masked)
      if (i >= m.begin && i < m.end) hide = true;
    if (hide) {
      shown.push_back('*');
    } else {
      shown += escape_controls(std::string_view(doc).substr(i, next - i));
    }
    i = next;
  }
  if (at >= shown_end) caret_col = count_chars(shown);
  if (caret_end >= shown_end) caret_end_col = count_chars(shown);
  std::size_t carets = caret_end_col > caret_col ? caret_end_col - caret_col : 1;

  std::string digits = std::to_string(line_no);
  std::string gutter(digits.size() + 1, ' ');

  std::string out = "TOML parse error at line " + digits + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += digits + " | " + shown + "\n";
  out += gutter + "|" + std::string(caret_col + 1, ' ') + std::string(carets, '^') + "\n";
  out += escape_controls(message) + "\n";
  return out;
}

namespace {

// A syntax error stops the reader before it has seen the rest of its line,
// and may stop it inside a key or a header, where it has not yet decided
// whether what follows is secret. So: in a secret table the rest of the line
// is masked; and wherever the line names a secret key (bare or quoted,
// before or after the fault), what follows it is masked, from after its `=`
// and the blanks there, or from the key when no `=` follows.
void mask_unread_secrets(const std::string& doc, std::size_t from, SecretPredicate is_secret, bool in_secret_table,
                         std::vector<Span>& masked) {
  if (!is_secret || from > doc.size()) return;
  if (in_secret_table) {
    std::size_t end = doc.find('\n', from);
    masked.push_back(Span{from, end == std::string::npos ? doc.size() : end});
    return;
  }
  mask_secret_mentions(doc, from, is_secret, masked);
}

}  // namespace

void mask_secret_mentions(const std::string& doc, std::size_t at, SecretPredicate is_secret, std::vector<Span>& masked) {
  if (!is_secret || at > doc.size()) return;
  std::size_t start = at == 0 ? std::string::npos : doc.rfind('\n', at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = doc.find('\n', at);
  if (end == std::string::npos) end = doc.size();
  for (std::size_t i = start; i < end;) {
    char c = doc[i];
    std::size_t key_start = i;
    std::size_t key_end;
    if (c == '"' || c == '\'') {
      std::size_t close = doc.find(c, i + 1);
      if (close == std::string::npos || close >= end) close = end;
      key_start = i + 1;
      key_end = close;
      i = std::min(close + 1, end);
    } else if (is_bare_key_char(c)) {
      while (i < end && is_bare_key_char(doc[i])) ++i;
      key_end = i;
    } else {
      ++i;
      continue;
    }
    if (is_secret(std::string_view(doc).substr(key_start, key_end - key_start))) {
      std::size_t j = i;
      while (j < end && (doc[j] == ' ' || doc[j] == '\t')) ++j;
      if (j < end && doc[j] == '=') {
        ++j;
        while (j < end && (doc[j] == ' ' || doc[j] == '\t')) ++j;
        i = j;
      }
      masked.push_back(Span{i, end});
      return;
    }
  }
}

std::expected<Document, Error> parse(std::string text, SecretPredicate is_secret) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  Parser parser(*shared, is_secret);
  try {
    Document doc = parser.run();
    doc.text = shared;
    return doc;
  } catch (const Failure& f) {
    Error e;
    e.message = f.message;
    e.span = f.span;
    e.document = shared;
    e.masked = parser.secret_spans();
    if (parser.secret_start() != std::string::npos) e.masked.push_back(Span{parser.secret_start(), shared->size()});
    mask_unread_secrets(*shared, f.span.begin, is_secret, parser.in_secret_table(), e.masked);
    return std::unexpected(std::move(e));
  }
}

}  // namespace quillet::runner::toml
