#include "json_record/text_source.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/display.hpp"
#include "common/utf8.hpp"

namespace quillet::json_record {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

Position TextSource::position_of(std::size_t index) const {
  Position p{1, 0};
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

ReadError TextSource::error(Category category, std::string message) const {
  return ReadError(category, std::move(message), path.to_string(), position_of(i_));
}

ReadError TextSource::peek_error(Category category, std::string message) const {
  return ReadError(category, std::move(message), path.to_string(),
                   position_of(std::min(s_.size(), i_ + 1)));
}

std::optional<unsigned char> TextSource::peek_ws() {
  while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
  return peek();
}

Result<void> TextSource::finish() {
  if (peek_ws()) return std::unexpected(peek_error(Category::Syntax, s(kTrailingCharacters)));
  return {};
}

Result<void> TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofValue)));
    char got = s_[i_++];
    if (got != expected) return std::unexpected(error(Category::Syntax, "expected ident"));
  }
  return {};
}

Result<Number> TextSource::parse_integer(bool positive, bool value_needed) {
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofValue)));
  const unsigned char first = static_cast<unsigned char>(s_[i_++]);
  bool fits = true;
  std::uint64_t sig = 0;
  if (first == '0') {
    if (auto c = peek(); c && is_digit(*c)) return std::unexpected(peek_error(Category::Syntax, s(kInvalidNumber)));
  } else if (first >= '1' && first <= '9') {
    sig = first - '0';
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      const std::uint64_t d = *c - '0';
      if (fits && (sig > (UINT64_MAX - d) / 10)) fits = false;
      if (fits) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return std::unexpected(error(Category::Syntax, s(kInvalidNumber)));
  }
  bool is_float = !fits;
  if (auto c = peek(); c && *c == '.') {
    is_float = true;
    ++i_;
    bool any = false;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      any = true;
      ++i_;
    }
    if (!any) {
      if (peek()) return std::unexpected(peek_error(Category::Syntax, s(kInvalidNumber)));
      return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
    }
  }
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    is_float = true;
    ++i_;
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofValue)));
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) {
      return std::unexpected(error(Category::Syntax, s(kInvalidNumber)));
    }
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      ++i_;
    }
  }
  Number n;
  if (!value_needed) return n;
  if (!is_float) {
    if (positive) {
      n.tag = Number::Tag::Unsigned;
      n.u = sig;
      return n;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n.tag = Number::Tag::Signed;
      n.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
      return n;
    }
    // -0 and values below the signed range are floats.
  }
  std::string text(s_.substr(start, i_ - start));
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return std::unexpected(error(Category::Syntax, "number out of range"));
  n.tag = Number::Tag::Float;
  n.f = v;
  return n;
}

Result<std::string> TextSource::parse_str() {
  std::string out;
  for (;;) {
    const std::size_t run = i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    out.append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofString)));
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      if (!common::valid_utf8(out)) return std::unexpected(error(Category::Syntax, "invalid unicode code point"));
      return out;
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(
          error(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Backslash escape.
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofString)));
    const unsigned char e = static_cast<unsigned char>(s_[i_++]);
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return std::unexpected(error(Category::Eof, s(kEofString)));
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          i_ += 4;
          if (!ok) return std::unexpected(error(Category::Syntax, "invalid escape"));
          return v;
        };
        auto n1 = hex4();
        if (!n1) return std::unexpected(std::move(n1.error()));
        if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) {
          return std::unexpected(error(Category::Syntax, "lone leading surrogate in hex escape"));
        }
        if (*n1 < 0xD800 || *n1 > 0xDBFF) {
          common::append_utf8(out, static_cast<char32_t>(*n1));
          break;
        }
        for (char want : {'\\', 'u'}) {
          if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofString)));
          const char got = s_[i_++];
          if (got != want) return std::unexpected(error(Category::Syntax, "unexpected end of hex escape"));
        }
        auto n2 = hex4();
        if (!n2) return std::unexpected(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
          return std::unexpected(error(Category::Syntax, "lone leading surrogate in hex escape"));
        }
        const std::uint32_t cp = (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        common::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error(Category::Syntax, "invalid escape"));
    }
  }
}

ReadError TextSource::invalid_type(std::string_view expected) {
  std::string found;
  const auto c = peek().value_or(0);
  switch (c) {
    case 'n': {
      ++i_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    }
    case 't': {
      ++i_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    }
    case 'f': {
      ++i_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    }
    case '-': {
      ++i_;
      auto n = parse_integer(false);
      if (!n) return n.error();
      found = describe_number(*n);
      break;
    }
    case '"': {
      ++i_;
      auto str = parse_str();
      if (!str) return str.error();
      found = "string " + common::debug_str(*str);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (is_digit(c)) {
        auto n = parse_integer(true);
        if (!n) return n.error();
        found = describe_number(*n);
        break;
      }
      return peek_error(Category::Syntax, "expected value");
  }
  return error(Category::Data, "invalid type: " + found + ", expected " + std::string(expected));
}

Result<bool> TextSource::take_null() {
  auto c = peek_ws();
  if (!c || *c != 'n') return false;
  ++i_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Result<std::string> TextSource::read_string(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c != '"') return std::unexpected(invalid_type(expected));
  ++i_;
  return parse_str();
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c == 't' || *c == 'f') {
    ++i_;
    if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(std::move(r.error()));
    return *c == 't';
  }
  return std::unexpected(invalid_type(expected));
}

Result<Number> TextSource::read_number(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c == '-') {
    ++i_;
    return parse_integer(false);
  }
  if (is_digit(*c)) return parse_integer(true);
  return std::unexpected(invalid_type(expected));
}

Result<void> TextSource::enter_level(Compound kind) {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(Category::Syntax, "recursion limit exceeded"));
  ++i_;
  levels_.push_back(Level{kind, true});
  return {};
}

Result<Compound> TextSource::begin(std::string_view expected, bool object_ok, bool array_ok) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c == '{' && object_ok) {
    if (auto r = enter_level(Compound::Object); !r) return std::unexpected(std::move(r.error()));
    return Compound::Object;
  }
  if (*c == '[' && array_ok) {
    if (auto r = enter_level(Compound::Array); !r) return std::unexpected(std::move(r.error()));
    return Compound::Array;
  }
  return std::unexpected(invalid_type(expected));
}

Result<std::optional<std::string>> TextSource::next_key() {
  Level& level = levels_.back();
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofObject)));
  if (*c == '}') return std::optional<std::string>{};
  if (*c == ',' && !level.first) {
    ++i_;
    c = peek_ws();
  } else if (level.first) {
    level.first = false;
  } else {
    return std::unexpected(peek_error(Category::Syntax, "expected `,` or `}`"));
  }
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c == '}') return std::unexpected(peek_error(Category::Syntax, s(kTrailingComma)));
  if (*c != '"') return std::unexpected(peek_error(Category::Syntax, "key must be a string"));
  ++i_;
  auto key = parse_str();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

Result<void> TextSource::enter_value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofObject)));
  if (*c != ':') return std::unexpected(peek_error(Category::Syntax, "expected `:`"));
  ++i_;
  return {};
}

Result<bool> TextSource::next_element() {
  Level& level = levels_.back();
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofList)));
  if (*c == ']') return false;
  if (*c == ',' && !level.first) {
    ++i_;
    c = peek_ws();
  } else if (level.first) {
    level.first = false;
  } else {
    return std::unexpected(peek_error(Category::Syntax, "expected `,` or `]`"));
  }
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  if (*c == ']') return std::unexpected(peek_error(Category::Syntax, s(kTrailingComma)));
  return true;
}

Result<void> TextSource::end() {
  const Compound kind = levels_.back().kind;
  levels_.pop_back();
  ++remaining_depth_;
  auto c = peek_ws();
  if (kind == Compound::Object) {
    if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofObject)));
    if (*c == '}') {
      ++i_;
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error(Category::Syntax, s(kTrailingComma)));
    return std::unexpected(peek_error(Category::Syntax, s(kTrailingCharacters)));
  }
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofList)));
  if (*c == ']') {
    ++i_;
    return {};
  }
  if (*c == ',') {
    ++i_;
    auto d = peek_ws();
    if (d && *d == ']') return std::unexpected(peek_error(Category::Syntax, s(kTrailingComma)));
  }
  return std::unexpected(peek_error(Category::Syntax, s(kTrailingCharacters)));
}

Result<void> TextSource::value_into(nlohmann::json& out, bool track) {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
  switch (*c) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return r;
      out = nullptr;
      return {};
    case 't':
    case 'f':
      ++i_;
      if (auto r = parse_ident(*c == 't' ? "rue" : "alse"); !r) return r;
      out = (*c == 't');
      return {};
    case '"': {
      ++i_;
      auto str = parse_str();
      if (!str) return std::unexpected(std::move(str.error()));
      out = std::move(*str);
      return {};
    }
    case '[': {
      if (auto r = enter_level(Compound::Array); !r) return r;
      out = nlohmann::json::array();
      std::uint64_t index = 0;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (track) path.push_index(index);
        nlohmann::json element;
        if (auto r = value_into(element, track); !r) return r;
        if (track) path.pop();
        out.push_back(std::move(element));
        ++index;
      }
      return end();
    }
    case '{': {
      if (auto r = enter_level(Compound::Object); !r) return r;
      out = nlohmann::json::object();
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto r = enter_value(); !r) return r;
        if (track) path.push_key(**key);
        nlohmann::json member;
        if (auto r = value_into(member, track); !r) return r;
        if (track) path.pop();
        out[std::move(**key)] = std::move(member);
      }
      return end();
    }
    default: break;
  }
  if (*c == '-' || is_digit(*c)) {
    if (*c == '-') ++i_;
    auto n = parse_integer(*c != '-');
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->tag) {
      case Number::Tag::Unsigned: out = n->u; break;
      case Number::Tag::Signed: out = n->i; break;
      case Number::Tag::Float: out = n->f; break;
    }
    return {};
  }
  return std::unexpected(peek_error(Category::Syntax, "expected value"));
}

Result<void> TextSource::read_value(nlohmann::json& out) { return value_into(out, true); }

Result<void> TextSource::skip_value() { return ignore_value(); }

Result<void> TextSource::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofString)));
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c != '\\') {
      return std::unexpected(
          error(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(Category::Eof, s(kEofString)));
    const unsigned char e = static_cast<unsigned char>(s_[i_++]);
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        if (s_.size() - i_ < 4) {
          i_ = s_.size();
          return std::unexpected(error(Category::Eof, s(kEofString)));
        }
        bool ok = true;
        for (int k = 0; k < 4; ++k) ok = ok && hex_value(static_cast<unsigned char>(s_[i_ + k])) >= 0;
        i_ += 4;
        if (!ok) return std::unexpected(error(Category::Syntax, "invalid escape"));
        break;
      }
      default: return std::unexpected(error(Category::Syntax, "invalid escape"));
    }
  }
}

// Iterative, so that a skipped value of any depth cannot exhaust the stack.
Result<void> TextSource::ignore_value() {
  std::vector<char> stack;
  std::optional<char> enclosing;
  for (;;) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(Category::Eof, s(kEofValue)));
    std::optional<char> frame;
    switch (*c) {
      case 'n':
        ++i_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        ++i_;
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        ++i_;
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"':
        ++i_;
        if (auto r = ignore_str(); !r) return r;
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++i_;
        frame = static_cast<char>(*c);
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (*c == '-') ++i_;
          if (auto r = parse_integer(*c != '-', false); !r) return std::unexpected(std::move(r.error()));
          break;
        }
        return std::unexpected(peek_error(Category::Syntax, "expected value"));
    }
    bool accept_comma;
    char current;
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      return {};
    }
    for (;;) {
      auto d = peek_ws();
      if (!d) return std::unexpected(peek_error(Category::Eof, s(current == '[' ? kEofList : kEofObject)));
      if (*d == ',' && accept_comma) {
        ++i_;
        break;
      }
      const bool closes = (*d == ']' && current == '[') || (*d == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(
              peek_error(Category::Syntax, current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        break;
      }
      ++i_;
      if (stack.empty()) return {};
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (current == '{') {
      auto k = peek_ws();
      if (!k) return std::unexpected(peek_error(Category::Eof, s(kEofObject)));
      if (*k != '"') return std::unexpected(peek_error(Category::Syntax, "key must be a string"));
      ++i_;
      if (auto r = ignore_str(); !r) return r;
      auto colon = peek_ws();
      if (!colon) return std::unexpected(peek_error(Category::Eof, s(kEofObject)));
      if (*colon != ':') return std::unexpected(peek_error(Category::Syntax, "expected `:`"));
      ++i_;
    }
    enclosing = current;
  }
}

}  // namespace quillet::json_record
