// Lexer and parser: template source to syntax tree, following Jinja2's
// default delimiters, whitespace control and operator precedence.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/ast.hpp"
#include "jinja/text.hpp"

namespace quillet::jinja::detail {
namespace {

enum class Tok { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string text;
  Value value;
  int line;
};

[[noreturn]] void fail(std::string msg, int line) { throw SyntaxError{std::move(msg), line}; }

// As Jinja2's lexer does: "\r\n" and "\r" become "\n" (no other line
// break is one), and one trailing line break is dropped.
std::string normalize_source(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out.push_back(src[i]);
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string rstrip_ws(std::string s) {
  return py_strip(s, nullptr, false, true);
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string src) : s_(std::move(src)) {}

  std::vector<Token> run() {
    bool lstrip_next = false;
    while (pos_ < s_.size()) {
      std::size_t open = find_open(pos_);
      std::string data = s_.substr(pos_, open - pos_);
      if (lstrip_next) {
        data = py_strip(data, nullptr, true, false);
        lstrip_next = false;
      }
      int data_line = line_;
      count_lines(pos_, open);
      pos_ = open;
      if (pos_ >= s_.size()) {
        push_data(std::move(data), data_line);
        break;
      }
      char kind = s_[pos_ + 1];
      bool strip_before = pos_ + 2 < s_.size() && s_[pos_ + 2] == '-';
      if (strip_before) data = rstrip_ws(std::move(data));
      // raw block
      if (kind == '%' && try_raw(data, data_line, strip_before, lstrip_next)) continue;
      push_data(std::move(data), data_line);
      std::size_t after = pos_ + 2;
      if (after < s_.size() && (s_[after] == '-' || s_[after] == '+')) ++after;
      if (kind == '#') {
        int start_line = line_;
        auto close = s_.find("#}", after);
        if (close == std::string::npos) fail("Missing end of comment tag", start_line);
        bool strip_after = close > after && s_[close - 1] == '-';
        count_lines(pos_, close + 2);
        pos_ = close + 2;
        lstrip_next = strip_after;
        continue;
      }
      bool is_var = kind == '{';
      toks_.push_back({is_var ? Tok::VarBegin : Tok::BlockBegin, "", {}, line_});
      pos_ = after;
      lstrip_next = lex_tag(is_var);
    }
    toks_.push_back({Tok::Eof, "", {}, line_});
    return std::move(toks_);
  }

 private:
  std::size_t find_open(std::size_t from) const {
    std::size_t p = from;
    while (true) {
      p = s_.find('{', p);
      if (p == std::string::npos || p + 1 >= s_.size()) return s_.size();
      char n = s_[p + 1];
      if (n == '{' || n == '%' || n == '#') return p;
      ++p;
    }
  }

  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < s_.size(); ++i) {
      if (s_[i] == '\n') ++line_;
    }
  }

  void push_data(std::string data, int line) {
    if (!data.empty()) toks_.push_back({Tok::Data, std::move(data), {}, line});
  }

  void skip_ws(std::size_t& p) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\n' || s_[p] == '\r' ||
                             s_[p] == '\f' || s_[p] == '\v'))
      ++p;
  }

  // Matches "{%[-+]? <word> [-+]?%}" at p; returns the end position or npos.
  std::size_t match_word_tag(std::size_t p, std::string_view word, bool& strip_before,
                             bool& strip_after, bool plus_after = true) const {
    if (s_.compare(p, 2, "{%") != 0) return std::string::npos;
    p += 2;
    strip_before = false;
    if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) {
      strip_before = s_[p] == '-';
      ++p;
    }
    skip_ws(p);
    if (s_.compare(p, word.size(), word) != 0) return std::string::npos;
    p += word.size();
    if (p < s_.size() && is_name_char(s_[p])) return std::string::npos;
    skip_ws(p);
    strip_after = false;
    if (p < s_.size() && (s_[p] == '-' || (plus_after && s_[p] == '+'))) {
      strip_after = s_[p] == '-';
      ++p;
    }
    if (s_.compare(p, 2, "%}") != 0) return std::string::npos;
    return p + 2;
  }

  bool try_raw(std::string& data, int data_line, bool, bool& lstrip_next) {
    bool sb = false;
    bool sa = false;
    // Jinja2 takes "-%}" or "%}" after an opening raw, not "+%}".
    std::size_t body = match_word_tag(pos_, "raw", sb, sa, false);
    if (body == std::string::npos) return false;
    push_data(std::move(data), data_line);
    int raw_line = line_;
    std::size_t p = body;
    while (true) {
      p = s_.find("{%", p);
      if (p == std::string::npos) fail("Missing end of raw directive", raw_line);
      bool esb = false;
      bool esa = false;
      std::size_t end = match_word_tag(p, "endraw", esb, esa);
      if (end != std::string::npos) {
        std::string text = s_.substr(body, p - body);
        if (sa) text = py_strip(text, nullptr, true, false);
        if (esb) text = rstrip_ws(std::move(text));
        count_lines(pos_, body);
        push_data(std::move(text), line_);
        count_lines(body, end);
        pos_ = end;
        lstrip_next = esa;
        return true;
      }
      p += 2;
    }
  }

  // Lexes the inside of a tag; returns whether the following data is left-stripped.
  bool lex_tag(bool is_var) {
    int depth = 0;
    const char* close = is_var ? "}}" : "%}";
    int start_line = line_;
    while (true) {
      std::size_t p = pos_;
      skip_ws(p);
      count_lines(pos_, p);
      pos_ = p;
      if (pos_ >= s_.size()) {
        fail(is_var ? "unexpected end of template, expected 'end of print statement'."
                    : "unexpected end of template, expected 'end of statement block'.",
             start_line);
      }
      if (depth == 0) {
        if ((s_[pos_] == '-' || s_[pos_] == '+') && s_.compare(pos_ + 1, 2, close) == 0) {
          bool strip = s_[pos_] == '-';
          toks_.push_back({is_var ? Tok::VarEnd : Tok::BlockEnd, "", {}, line_});
          pos_ += 3;
          return strip;
        }
        if (s_.compare(pos_, 2, close) == 0) {
          toks_.push_back({is_var ? Tok::VarEnd : Tok::BlockEnd, "", {}, line_});
          pos_ += 2;
          return false;
        }
      }
      char c = s_[pos_];
      if (is_name_start(c)) {
        std::size_t e = pos_;
        while (e < s_.size() && is_name_char(s_[e])) ++e;
        toks_.push_back({Tok::Name, s_.substr(pos_, e - pos_), {}, line_});
        pos_ = e;
        continue;
      }
      if (c == '\'' || c == '"') {
        lex_string(c);
        continue;
      }
      if (is_digit(c)) {
        lex_number();
        continue;
      }
      static const char* const ops[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*",
                                        "%",  "~",  "[",  "]",  "(",  ")",  "{", "}", ">", "<",
                                        "=",  ".",  ":",  "|",  ",",  ";"};
      bool matched = false;
      for (const char* op : ops) {
        std::size_t n = std::strlen(op);
        if (s_.compare(pos_, n, op) == 0) {
          std::string o(op);
          if (o == "(" || o == "[" || o == "{") ++depth;
          if (o == ")" || o == "]" || o == "}") {
            if (depth == 0) fail("unexpected '" + o + "'", line_);
            --depth;
          }
          toks_.push_back({Tok::Op, o, {}, line_});
          pos_ += n;
          matched = true;
          break;
        }
      }
      if (!matched) fail(std::string("unexpected char '") + c + "'", line_);
    }
  }

  void lex_string(char quote) {
    int start_line = line_;
    std::size_t p = pos_ + 1;
    std::string out;
    while (true) {
      if (p >= s_.size()) fail("unexpected end of string", start_line);
      char c = s_[p];
      if (c == quote) break;
      if (c == '\\' && p + 1 < s_.size()) {
        char e = s_[p + 1];
        p += 2;
        switch (e) {
          case '\\': out.push_back('\\'); break;
          case '\'': out.push_back('\''); break;
          case '"': out.push_back('"'); break;
          case 'a': out.push_back('\a'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'v': out.push_back('\v'); break;
          case '\n': break;
          case 'x':
          case 'u':
          case 'U': {
            int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            char32_t cp = 0;
            for (int k = 0; k < n; ++k) {
              if (p >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p])))
                fail("invalid \\" + std::string(1, e) + " escape in string", start_line);
              char h = s_[p++];
              cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (cp > 0x10ffff) fail("illegal Unicode character in string", start_line);
            append_utf8(out, cp);
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              char32_t cp = static_cast<char32_t>(e - '0');
              for (int k = 0; k < 2 && p < s_.size() && s_[p] >= '0' && s_[p] <= '7'; ++k)
                cp = cp * 8 + static_cast<char32_t>(s_[p++] - '0');
              append_utf8(out, cp);
            } else {
              out.push_back('\\');
              out.push_back(e);
            }
        }
        continue;
      }
      out.push_back(c);
      ++p;
    }
    Token t{Tok::String, "", Value(std::move(out)), start_line};
    count_lines(pos_, p + 1);
    pos_ = p + 1;
    toks_.push_back(std::move(t));
  }

  void lex_number() {
    std::size_t p = pos_;
    auto digits = [&](std::size_t& q) {
      std::size_t st = q;
      while (q < s_.size() && (is_digit(s_[q]) || (s_[q] == '_' && q > st))) ++q;
    };
    digits(p);
    bool is_float = false;
    bool after_dot = !toks_.empty() && toks_.back().type == Tok::Op && toks_.back().text == ".";
    if (!after_dot && p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
      ++p;
      digits(p);
      is_float = true;
    }
    if (!after_dot && p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        digits(q);
        p = q;
        is_float = true;
      }
    }
    std::string text;
    for (std::size_t i = pos_; i < p; ++i) {
      if (s_[i] != '_') text.push_back(s_[i]);
    }
    if (is_float) {
      toks_.push_back({Tok::Float, text, Value(std::strtod(text.c_str(), nullptr)), line_});
    } else {
      errno = 0;
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == ERANGE) fail("integer literal too large", line_);
      toks_.push_back({Tok::Int, text, Value(static_cast<std::int64_t>(v)), line_});
    }
    pos_ = p;
  }

  std::string s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data: return "template data";
    case Tok::VarBegin: return "begin of print statement";
    case Tok::VarEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name: return t.text;
    case Tok::String: return "string";
    case Tok::Int: return "integer";
    case Tok::Float: return "float";
    case Tok::Op: return t.text;
    case Tok::Eof: return "end of template";
  }
  return "token";
}

class Parser {
 public:
  Parser(std::vector<Token> toks, const Limits& limits) : t_(std::move(toks)), limits_(limits) {}

  Body parse_all() {
    std::string end;
    Body body = parse_body({}, end);
    return body;
  }

 private:
  const Token& cur() const { return t_[i_]; }
  const Token& peek(std::size_t k = 1) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  Token next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  void expect_op(std::string_view op) {
    if (!is_op(op)) fail("expected token '" + std::string(op) + "', got '" + describe(cur()) + "'", cur().line);
    next();
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) fail("expected token 'name', got '" + describe(cur()) + "'", cur().line);
    return next().text;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd)
      fail("expected token 'end of statement block', got '" + describe(cur()) + "'", cur().line);
    next();
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.max_nesting)
        fail("template nesting too deep", p.cur().line);
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Sets the height of an expression node from its children; the evaluator
  // recurses along it, so a tree higher than the nesting limit is refused.
  NodePtr seal(NodePtr n) {
    std::uint32_t h = 0;
    auto see = [&](const NodePtr& c) {
      if (c) h = std::max(h, c->height);
    };
    see(n->a);
    see(n->b);
    see(n->c);
    see(n->star);
    see(n->dstar);
    for (const auto& c : n->args) see(c);
    for (const auto& c : n->values) see(c);
    for (const auto& kv : n->kwargs) see(kv.second);
    n->height = h + 1;
    if (n->height > limits_.max_nesting) fail("template nesting too deep", n->line);
    return n;
  }

  static NodePtr make(NodeKind k, int line) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->line = line;
    return n;
  }

  // Parses statements until a block tag named in `ends`; `found` gets its name.
  Body parse_body(const std::vector<std::string>& ends, std::string& found) {
    DepthGuard guard(*this);
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::Eof) {
        if (ends.empty()) return body;
        std::string want;
        for (std::size_t k = 0; k < ends.size(); ++k) {
          if (k) want += " or ";
          want += "'" + ends[k] + "'";
        }
        fail("Unexpected end of template. Jinja was looking for the following tags: " + want + ".",
             t.line);
      }
      if (t.type == Tok::Data) {
        auto n = make(NodeKind::Text, t.line);
        n->name = t.text;
        body.push_back(std::move(n));
        next();
        continue;
      }
      if (t.type == Tok::VarBegin) {
        int line = t.line;
        next();
        auto n = make(NodeKind::Print, line);
        n->a = parse_tuple(false, true);
        if (cur().type != Tok::VarEnd)
          fail("expected token 'end of print statement', got '" + describe(cur()) + "'", cur().line);
        next();
        body.push_back(std::move(n));
        continue;
      }
      if (t.type == Tok::BlockBegin) {
        next();
        if (cur().type != Tok::Name) fail("tag name expected", cur().line);
        std::string tag = cur().text;
        for (const auto& e : ends) {
          if (tag == e) {
            found = tag;
            next();
            return body;
          }
        }
        body.push_back(parse_statement());
        continue;
      }
      fail("unexpected '" + describe(t) + "'", t.line);
    }
  }

  NodePtr parse_statement() {
    const Token& t = cur();
    int line = t.line;
    std::string tag = t.text;
    next();
    if (tag == "if") return parse_if(line);
    if (tag == "for") return parse_for(line);
    if (tag == "set") return parse_set(line);
    if (tag == "macro") return parse_macro(line);
    if (tag == "call") return parse_call_block(line);
    if (tag == "filter") return parse_filter_block(line);
    if (tag == "with") return parse_with(line);
    fail("Encountered unknown tag '" + tag + "'.", line);
  }

  NodePtr parse_if(int line) {
    auto n = make(NodeKind::If, line);
    NodePtr cond = parse_tuple(false, false);
    expect_block_end();
    while (true) {
      std::string found;
      Body body = parse_body({"elif", "else", "endif"}, found);
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") {
        cond = parse_tuple(false, false);
        expect_block_end();
        continue;
      }
      if (found == "else") {
        expect_block_end();
        std::string f2;
        n->else_body = parse_body({"endif"}, f2);
      }
      expect_block_end();
      return n;
    }
  }

  NodePtr parse_assign_target(bool allow_attr) {
    int line = cur().line;
    std::vector<NodePtr> names;
    bool tuple = false;
    while (true) {
      std::string name = expect_name();
      NodePtr target;
      if (allow_attr && is_op(".")) {
        next();
        auto ga = make(NodeKind::GetAttr, line);
        auto base = make(NodeKind::Name, line);
        base->name = name;
        ga->a = std::move(base);
        ga->name = expect_name();
        target = std::move(ga);
      } else {
        target = make(NodeKind::Name, line);
        target->name = name;
      }
      names.push_back(std::move(target));
      if (!is_op(",")) break;
      next();
      tuple = true;
      if (cur().type != Tok::Name) break;
    }
    if (!tuple) return std::move(names[0]);
    auto t = make(NodeKind::TupleLit, line);
    t->args = std::move(names);
    return t;
  }

  NodePtr parse_for(int line) {
    auto n = make(NodeKind::For, line);
    n->a = parse_assign_target(false);
    if (!is_name("in")) fail("expected token 'in', got '" + describe(cur()) + "'", cur().line);
    next();
    n->b = parse_tuple(true, false);
    if (is_name("if")) {
      next();
      n->c = parse_expression(true);
    }
    if (is_name("recursive")) fail("recursive loops are not supported", cur().line);
    expect_block_end();
    std::string found;
    n->body = parse_body({"endfor", "else"}, found);
    if (found == "else") {
      expect_block_end();
      std::string f2;
      n->else_body = parse_body({"endfor"}, f2);
    }
    expect_block_end();
    return n;
  }

  NodePtr parse_set(int line) {
    NodePtr target = parse_assign_target(true);
    if (is_op("=")) {
      next();
      auto n = make(NodeKind::Set, line);
      n->a = std::move(target);
      n->b = parse_tuple(false, false);
      expect_block_end();
      return n;
    }
    auto n = make(NodeKind::SetBlock, line);
    n->a = std::move(target);
    if (is_op("|")) n->b = parse_filter_chain(nullptr);
    expect_block_end();
    std::string found;
    n->body = parse_body({"endset"}, found);
    expect_block_end();
    return n;
  }

  void parse_signature(Node& n) {
    expect_op("(");
    while (!is_op(")")) {
      if (!n.kwargs.empty()) expect_op(",");
      if (is_op(")")) break;
      std::string name = expect_name();
      NodePtr def;
      if (is_op("=")) {
        next();
        def = parse_expression(true);
      }
      n.kwargs.emplace_back(std::move(name), std::move(def));
    }
    next();
  }

  NodePtr parse_macro(int line) {
    auto n = make(NodeKind::Macro, line);
    n->name = expect_name();
    parse_signature(*n);
    expect_block_end();
    std::string found;
    n->body = parse_body({"endmacro"}, found);
    if (cur().type == Tok::Name) next();  // optional macro name after endmacro
    expect_block_end();
    return n;
  }

  NodePtr parse_call_block(int line) {
    auto n = make(NodeKind::CallBlock, line);
    if (is_op("(")) parse_signature(*n);
    n->a = parse_expression(true);
    if (n->a->kind != NodeKind::Call) fail("expected call", line);
    expect_block_end();
    std::string found;
    n->body = parse_body({"endcall"}, found);
    expect_block_end();
    return n;
  }

  NodePtr parse_filter_block(int line) {
    auto n = make(NodeKind::FilterBlock, line);
    n->a = parse_filter_chain(nullptr, true);
    expect_block_end();
    std::string found;
    n->body = parse_body({"endfilter"}, found);
    expect_block_end();
    return n;
  }

  NodePtr parse_with(int line) {
    auto n = make(NodeKind::With, line);
    while (cur().type != Tok::BlockEnd) {
      if (!n->kwargs.empty()) expect_op(",");
      std::string name = expect_name();
      expect_op("=");
      n->kwargs.emplace_back(std::move(name), parse_expression(true));
    }
    expect_block_end();
    std::string found;
    n->body = parse_body({"endwith"}, found);
    expect_block_end();
    return n;
  }

  // Expressions, by Jinja2's precedence.
  // `no_condexpr`: a for loop's iterable, where a trailing `if` filters items.
  NodePtr parse_tuple(bool no_condexpr, bool allow_empty_paren) {
    (void)allow_empty_paren;
    int line = cur().line;
    std::vector<NodePtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) {
        if (!is_op(",")) break;
        next();
        is_tuple = true;
      }
      if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || is_op(")") ||
          (no_condexpr && (is_name("if") || is_name("recursive")))) {
        if (items.empty()) fail("Expected an expression, got '" + describe(cur()) + "'", cur().line);
        break;
      }
      items.push_back(parse_expression(!no_condexpr));
    }
    if (!is_tuple) return std::move(items[0]);
    auto t = make(NodeKind::TupleLit, line);
    t->args = std::move(items);
    return seal(std::move(t));
  }

  NodePtr parse_expression(bool with_condexpr) {
    DepthGuard guard(*this);
    if (!with_condexpr) return parse_or();
    NodePtr expr = parse_or();
    while (is_name("if")) {
      int line = cur().line;
      next();
      auto n = make(NodeKind::CondExpr, line);
      n->b = parse_or();
      n->a = std::move(expr);
      if (is_name("else")) {
        next();
        n->c = parse_expression(true);
      }
      expr = seal(std::move(n));
    }
    return expr;
  }

  NodePtr parse_or() {
    NodePtr left = parse_and();
    while (is_name("or")) {
      int line = cur().line;
      next();
      auto n = make(NodeKind::Or, line);
      n->a = std::move(left);
      n->b = parse_and();
      left = seal(std::move(n));
    }
    return left;
  }

  NodePtr parse_and() {
    NodePtr left = parse_not();
    while (is_name("and")) {
      int line = cur().line;
      next();
      auto n = make(NodeKind::And, line);
      n->a = std::move(left);
      n->b = parse_not();
      left = seal(std::move(n));
    }
    return left;
  }

  NodePtr parse_not() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      int line = cur().line;
      next();
      auto n = make(NodeKind::Not, line);
      n->a = parse_not();
      return seal(std::move(n));
    }
    return parse_compare();
  }

  NodePtr parse_compare() {
    int line = cur().line;
    NodePtr expr = parse_math1();
    std::vector<std::string> ops;
    std::vector<NodePtr> operands;
    while (true) {
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
           cur().text == "<=" || cur().text == ">=")) {
        ops.push_back(next().text);
        operands.push_back(parse_math1());
      } else if (is_name("in")) {
        next();
        ops.push_back("in");
        operands.push_back(parse_math1());
      } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        next();
        next();
        ops.push_back("notin");
        operands.push_back(parse_math1());
      } else {
        break;
      }
    }
    if (ops.empty()) return expr;
    auto n = make(NodeKind::Compare, line);
    n->a = std::move(expr);
    n->ops = std::move(ops);
    n->values = std::move(operands);
    return seal(std::move(n));
  }

  NodePtr binary(std::string op, NodePtr l, NodePtr r, int line) {
    auto n = make(NodeKind::Binary, line);
    n->name = std::move(op);
    n->a = std::move(l);
    n->b = std::move(r);
    return seal(std::move(n));
  }

  NodePtr parse_math1() {
    NodePtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      int line = cur().line;
      std::string op = next().text;
      left = binary(op, std::move(left), parse_concat(), line);
    }
    return left;
  }

  NodePtr parse_concat() {
    NodePtr left = parse_math2();
    while (is_op("~")) {
      int line = cur().line;
      next();
      left = binary("~", std::move(left), parse_math2(), line);
    }
    return left;
  }

  NodePtr parse_math2() {
    NodePtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      int line = cur().line;
      std::string op = next().text;
      left = binary(op, std::move(left), parse_pow(), line);
    }
    return left;
  }

  NodePtr parse_pow() {
    NodePtr left = parse_unary(true);
    while (is_op("**")) {
      int line = cur().line;
      next();
      left = binary("**", std::move(left), parse_unary(true), line);
    }
    return left;
  }

  NodePtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    int line = cur().line;
    NodePtr node;
    if (is_op("-") || is_op("+")) {
      bool neg = next().text == "-";
      node = make(neg ? NodeKind::Neg : NodeKind::Pos, line);
      node->a = parse_unary(false);
      node = seal(std::move(node));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  NodePtr parse_primary() {
    DepthGuard guard(*this);
    const Token& t = cur();
    int line = t.line;
    if (t.type == Tok::Name) {
      std::string name = next().text;
      auto n = make(NodeKind::Const, line);
      if (name == "true" || name == "True") n->value = Value(true);
      else if (name == "false" || name == "False") n->value = Value(false);
      else if (name == "none" || name == "None") n->value = Value::none();
      else {
        n->kind = NodeKind::Name;
        n->name = name;
      }
      return n;
    }
    if (t.type == Tok::String) {
      std::string s = next().value.as_string();
      while (cur().type == Tok::String) s += next().value.as_string();
      auto n = make(NodeKind::Const, line);
      n->value = Value(std::move(s));
      return n;
    }
    if (t.type == Tok::Int || t.type == Tok::Float) {
      auto n = make(NodeKind::Const, line);
      n->value = next().value;
      return n;
    }
    if (is_op("(")) {
      next();
      if (is_op(")")) {
        next();
        return make(NodeKind::TupleLit, line);
      }
      NodePtr inner = parse_tuple(false, true);
      // a one-element tuple needs the trailing comma, which parse_tuple consumed
      expect_op(")");
      return inner;
    }
    if (is_op("[")) {
      next();
      auto n = make(NodeKind::ListLit, line);
      while (!is_op("]")) {
        if (!n->args.empty()) expect_op(",");
        if (is_op("]")) break;
        n->args.push_back(parse_expression(true));
      }
      next();
      return seal(std::move(n));
    }
    if (is_op("{")) {
      next();
      auto n = make(NodeKind::DictLit, line);
      while (!is_op("}")) {
        if (!n->args.empty()) expect_op(",");
        if (is_op("}")) break;
        n->args.push_back(parse_expression(true));
        expect_op(":");
        n->values.push_back(parse_expression(true));
      }
      next();
      return seal(std::move(n));
    }
    fail("unexpected '" + describe(t) + "'", line);
  }

  NodePtr parse_postfix(NodePtr node) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  NodePtr parse_filter_expr(NodePtr node) {
    while (true) {
      if (is_op("|")) {
        node = parse_filter_chain(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  NodePtr parse_subscript(NodePtr node) {
    int line = cur().line;
    if (is_op(".")) {
      next();
      if (cur().type == Tok::Name) {
        auto n = make(NodeKind::GetAttr, line);
        n->a = std::move(node);
        n->name = next().text;
        return seal(std::move(n));
      }
      if (cur().type == Tok::Int) {
        auto n = make(NodeKind::GetItem, line);
        n->a = std::move(node);
        auto idx = make(NodeKind::Const, line);
        idx->value = next().value;
        n->b = std::move(idx);
        return seal(std::move(n));
      }
      fail("expected name or number", line);
    }
    next();  // [
    std::vector<NodePtr> parts;
    bool is_slice = false;
    NodePtr single;
    // start
    NodePtr start;
    if (!is_op(":")) start = parse_expression(true);
    if (is_op(":")) {
      is_slice = true;
      next();
      NodePtr stop;
      NodePtr step;
      if (!is_op("]") && !is_op(":")) stop = parse_expression(true);
      if (is_op(":")) {
        next();
        if (!is_op("]")) step = parse_expression(true);
      }
      expect_op("]");
      auto n = make(NodeKind::Slice, line);
      n->a = std::move(node);
      n->values.push_back(std::move(start));
      n->values.push_back(std::move(stop));
      n->values.push_back(std::move(step));
      return seal(std::move(n));
    }
    (void)is_slice;
    (void)single;
    if (is_op(",")) {
      auto t = make(NodeKind::TupleLit, line);
      t->args.push_back(std::move(start));
      while (is_op(",")) {
        next();
        if (is_op("]")) break;
        t->args.push_back(parse_expression(true));
      }
      start = seal(std::move(t));
    }
    expect_op("]");
    auto n = make(NodeKind::GetItem, line);
    n->a = std::move(node);
    n->b = std::move(start);
    return seal(std::move(n));
  }

  void parse_call_args(Node& n) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        expect_op(",");
        if (is_op(")")) break;
      }
      first = false;
      if (is_op("*")) {
        next();
        n.star = parse_expression(true);
      } else if (is_op("**")) {
        next();
        n.dstar = parse_expression(true);
      } else if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string name = next().text;
        next();
        n.kwargs.emplace_back(std::move(name), parse_expression(true));
      } else {
        if (!n.kwargs.empty()) fail("Invalid argument syntax", cur().line);
        n.args.push_back(parse_expression(true));
      }
    }
    next();
  }

  NodePtr parse_call(NodePtr node) {
    auto n = make(NodeKind::Call, cur().line);
    n->a = std::move(node);
    parse_call_args(*n);
    return seal(std::move(n));
  }

  NodePtr parse_filter_chain(NodePtr node, bool start_inline = false) {
    bool first = true;
    while (is_op("|") || (start_inline && first)) {
      if (!(start_inline && first)) next();
      first = false;
      int line = cur().line;
      std::string name = expect_name();
      while (is_op(".")) {
        next();
        name += "." + expect_name();
      }
      auto n = make(NodeKind::Filter, line);
      n->name = std::move(name);
      n->a = std::move(node);
      if (is_op("(")) parse_call_args(*n);
      node = seal(std::move(n));
    }
    return node;
  }

  NodePtr parse_test(NodePtr node) {
    int line = cur().line;
    next();  // is
    auto n = make(NodeKind::Test, line);
    if (is_name("not")) {
      next();
      n->negated = true;
    }
    n->name = expect_name();
    while (is_op(".")) {
      next();
      n->name += "." + expect_name();
    }
    n->a = std::move(node);
    if (is_op("(")) {
      parse_call_args(*n);
    } else if (cur().type == Tok::String || cur().type == Tok::Int || cur().type == Tok::Float ||
               is_op("[") || is_op("{") ||
               (cur().type == Tok::Name && cur().text != "else" && cur().text != "or" &&
                cur().text != "and" && cur().text != "if" && cur().text != "is" &&
                cur().text != "in" && cur().text != "not")) {
      NodePtr arg = parse_primary();
      arg = parse_postfix(std::move(arg));
      n->args.push_back(std::move(arg));
    }
    return seal(std::move(n));
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  const Limits& limits_;
  std::uint32_t depth_ = 0;
};

// Unknown filter and test names are compile errors, except inside an if
// statement or a conditional expression (outside any loop, macro or block
// nested in it there), where Jinja2 leaves them to run time.
void check_names(const Node& n, bool soft);

void check_all(const std::vector<NodePtr>& nodes, bool soft) {
  for (const auto& c : nodes) {
    if (c) check_names(*c, soft);
  }
}

void check_names(const Node& n, bool soft) {
  switch (n.kind) {
    case NodeKind::Filter:
      if (!soft && !known_filter(n.name)) fail("No filter named '" + n.name + "'.", n.line);
      break;
    case NodeKind::Test:
      if (!soft && !known_test(n.name)) fail("No test named '" + n.name + "'.", n.line);
      break;
    case NodeKind::If:
      for (const auto& [cond, body] : n.branches) {
        check_names(*cond, true);
        check_all(body, true);
      }
      check_all(n.else_body, true);
      return;
    case NodeKind::CondExpr:
      soft = true;
      break;
    case NodeKind::For:
      check_names(*n.b, soft);
      if (n.c) check_names(*n.c, false);
      check_all(n.body, false);
      check_all(n.else_body, false);
      return;
    case NodeKind::Macro:
    case NodeKind::CallBlock:
    case NodeKind::SetBlock:
    case NodeKind::FilterBlock:
    case NodeKind::With:
      if (n.a) check_names(*n.a, n.kind == NodeKind::SetBlock ? false : soft);
      if (n.b) check_names(*n.b, false);
      for (const auto& [k, v] : n.kwargs) {
        if (v) check_names(*v, false);
      }
      check_all(n.body, false);
      return;
    default:
      break;
  }
  if (n.a) check_names(*n.a, soft);
  if (n.b) check_names(*n.b, soft);
  if (n.c) check_names(*n.c, soft);
  check_all(n.args, soft);
  check_all(n.values, soft);
  for (const auto& [k, v] : n.kwargs) {
    if (v) check_names(*v, soft);
  }
  if (n.star) check_names(*n.star, soft);
  if (n.dstar) check_names(*n.dstar, soft);
  check_all(n.body, soft);
  check_all(n.else_body, soft);
}

}  // namespace

void Node::release_children(std::vector<NodePtr>& out) {
  auto take = [&](NodePtr& p) {
    if (p) out.push_back(std::move(p));
  };
  auto take_all = [&](std::vector<NodePtr>& v) {
    for (auto& p : v) take(p);
    v.clear();
  };
  take(a);
  take(b);
  take(c);
  take(star);
  take(dstar);
  take_all(args);
  take_all(values);
  take_all(body);
  take_all(else_body);
  for (auto& [k, v] : kwargs) take(v);
  kwargs.clear();
  for (auto& [cond, br] : branches) {
    take(cond);
    take_all(br);
  }
  branches.clear();
}

Node::~Node() {
  std::vector<NodePtr> pending;
  release_children(pending);
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    n->release_children(pending);
  }
}

Body parse_template(std::string_view source, const Limits& limits) {
  Lexer lexer(normalize_source(source));
  Parser parser(lexer.run(), limits);
  Body body = parser.parse_all();
  check_all(body, false);
  return body;
}

}  // namespace quillet::jinja::detail
