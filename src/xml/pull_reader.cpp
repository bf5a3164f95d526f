#include "xml/pull_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/utf8.hpp"

namespace quillet::xml {

namespace {

constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a reference name: a "&" followed by anything else before
// its ";" is not a reference and stays text.
bool ends_ref_name(char c) { return is_space(c) || c == '<' || c == '&' || c == '"' || c == '\''; }

std::size_t find_byte(std::string_view s, std::size_t from, char c) {
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, c, s.size() - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

// Offset of the ";" closing a well-formed reference that starts at `amp`,
// searched before `limit`; npos when there is none.
std::size_t reference_end(std::string_view s, std::size_t amp, std::size_t limit) {
  std::size_t i = amp + 1;
  while (i < limit && !ends_ref_name(s[i]) && s[i] != ';') ++i;
  if (i < limit && s[i] == ';' && i > amp + 1) return i;
  return std::string_view::npos;
}

std::string quoted_name(std::string_view name) { return "</" + std::string(name) + ">"; }

}  // namespace

std::string XmlError::to_string() const { return message_ + " at byte " + std::to_string(position_); }

std::expected<std::string, XmlError> resolve_reference(std::string_view name) {
  auto bad = [&] {
    return std::unexpected(XmlError(ErrorKind::invalid_reference, 0,
                                    "invalid character reference &" + common::utf8_lossy(name) + ";"));
  };
  if (!name.empty() && name[0] == '#') {
    std::string_view digits = name.substr(1);
    unsigned base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return bad();
    std::uint32_t cp = 0;
    for (char c : digits) {
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else return bad();
      cp = cp * base + d;
      if (cp > 0x10FFFF) return bad();
    }
    if (cp == 0 || (cp >= 0xD800 && cp < 0xE000)) return bad();
    std::string out;
    common::append_utf8(out, cp);
    return out;
  }
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  return std::unexpected(
      XmlError(ErrorKind::invalid_reference, 0, "unknown entity &" + common::utf8_lossy(name) + ";"));
}

std::expected<std::string, XmlError> Attribute::normalized_value() const {
  std::string out;
  out.reserve(raw_value.size());
  const std::size_t value_at = begin + name.size();  // approximate: errors point at the attribute
  for (std::size_t i = 0; i < raw_value.size(); ++i) {
    char c = raw_value[i];
    if (c == '&') {
      std::size_t semi = reference_end(raw_value, i, raw_value.size());
      if (semi == std::string_view::npos)
        return std::unexpected(XmlError(ErrorKind::invalid_reference, value_at, "reference without its closing \";\""));
      auto r = resolve_reference(raw_value.substr(i + 1, semi - i - 1));
      if (!r) return std::unexpected(XmlError(ErrorKind::invalid_reference, value_at, r.error().message()));
      out += *r;
      i = semi;
    } else if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw_value.size() && raw_value[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool AttributeIter::next(std::expected<Attribute, XmlError>& out) {
  const std::size_t n = s_.size();
  while (pos_ < n && is_space(s_[pos_])) ++pos_;
  if (pos_ >= n) return false;
  const std::size_t name_start = pos_;
  while (pos_ < n && !is_space(s_[pos_]) && s_[pos_] != '=') ++pos_;
  std::string_view name = s_.substr(name_start, pos_ - name_start);
  const std::size_t at = base_ + name_start;
  while (pos_ < n && is_space(s_[pos_])) ++pos_;
  if (pos_ >= n || s_[pos_] != '=') {
    out = std::unexpected(XmlError(ErrorKind::attribute_without_value, at,
                                   "attribute " + common::utf8_lossy(name) + " has no value"));
    return true;
  }
  ++pos_;
  while (pos_ < n && is_space(s_[pos_])) ++pos_;
  if (pos_ >= n) {
    out = std::unexpected(XmlError(ErrorKind::attribute_without_value, at,
                                   "attribute " + common::utf8_lossy(name) + " has no value"));
    return true;
  }
  const char q = s_[pos_];
  if (q != '"' && q != '\'') {
    while (pos_ < n && !is_space(s_[pos_])) ++pos_;
    out = std::unexpected(XmlError(ErrorKind::unquoted_attribute_value, at,
                                   "value of attribute " + common::utf8_lossy(name) + " is not quoted"));
    return true;
  }
  const std::size_t close = find_byte(s_, pos_ + 1, q);
  if (close == std::string_view::npos) {
    pos_ = n;
    out = std::unexpected(XmlError(ErrorKind::unclosed_attribute_value, at,
                                   "value of attribute " + common::utf8_lossy(name) + " has no closing quote"));
    return true;
  }
  std::string_view value = s_.substr(pos_ + 1, close - pos_ - 1);
  pos_ = close + 1;
  if (name.empty()) {
    out = std::unexpected(XmlError(ErrorKind::syntax, at, "attribute without a name"));
    return true;
  }
  if (checks_) {
    auto duplicate = [&](std::string_view seen) { return seen == name; };
    const std::size_t inline_n = std::min(seen_count_, seen_inline_.size());
    if (std::any_of(seen_inline_.begin(), seen_inline_.begin() + inline_n, duplicate) ||
        std::any_of(seen_more_.begin(), seen_more_.end(), duplicate)) {
      out = std::unexpected(XmlError(ErrorKind::duplicate_attribute, at,
                                     "duplicate attribute " + common::utf8_lossy(name)));
      return true;
    }
    if (seen_count_ < seen_inline_.size()) seen_inline_[seen_count_] = name;
    else seen_more_.push_back(name);
    ++seen_count_;
  }
  out = Attribute{name, value, at};
  return true;
}

std::string_view Event::name() const {
  std::size_t i = 0;
  while (i < content.size() && !is_space(content[i]) && content[i] != '/') ++i;
  return content.substr(0, i);
}

AttributeIter Event::attributes(bool checks) const {
  std::string_view n = name();
  return AttributeIter(content.substr(n.size()), begin + 1 + n.size(), checks);
}

PullReader::PullReader(std::span<const std::uint8_t> bytes, Decoding decoding)
    : PullReader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), decoding) {}

PullReader::PullReader(std::string_view input, Decoding decoding) { init(input, decoding); }

void PullReader::init(std::string_view input, Decoding decoding) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
  auto bytes = [&](std::size_t skip) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()) + skip,
                                         input.size() - skip);
  };
  if (decoding == Decoding::utf8_only) {
    // taken as it is
  } else if (input.size() >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) {
    owned_ = common::utf16_lossy(bytes(2), b(0) == 0xFE);
    converted_ = true;
  } else if (input.size() >= 4 && b(0) == '<' && b(1) == 0 && b(2) == '?' && b(3) == 0) {
    owned_ = common::utf16_lossy(bytes(0), false);
    converted_ = true;
  } else if (input.size() >= 4 && b(0) == 0 && b(1) == '<' && b(2) == 0 && b(3) == '?') {
    owned_ = common::utf16_lossy(bytes(0), true);
    converted_ = true;
  }
  text_ = converted_ ? std::string_view(owned_) : input;
  if (!converted_ && input.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) pos_ = 3;
  if (text_.size() >= kMaxInput)
    error_ = XmlError(ErrorKind::input_too_large, 0, "XML input of 4 GiB or more is not read");
}

std::expected<Event, XmlError> PullReader::fail(XmlError e) {
  error_ = e;
  return std::unexpected(std::move(e));
}

std::expected<Event, XmlError> PullReader::next() {
  if (error_) return std::unexpected(*error_);
  if (pos_ >= text_.size()) return Event{EventKind::eof, text_.size(), text_.size(), {}};
  if (text_[pos_] == '<') return read_markup();
  return read_text();
}

std::expected<Event, XmlError> PullReader::read_text() {
  const std::size_t start = pos_;
  std::size_t lt = find_byte(text_, start, '<');
  if (lt == std::string_view::npos) lt = text_.size();
  std::size_t p = start;
  while (true) {
    std::size_t amp = find_byte(text_.substr(0, lt), p, '&');
    if (amp == std::string_view::npos) break;
    std::size_t semi = reference_end(text_, amp, lt);
    if (semi == std::string_view::npos) {
      p = amp + 1;
      continue;
    }
    if (amp > start) {
      pos_ = amp;
      return Event{EventKind::text, start, amp, text_.substr(start, amp - start)};
    }
    pos_ = semi + 1;
    return Event{EventKind::general_ref, amp, pos_, text_.substr(amp + 1, semi - amp - 1)};
  }
  pos_ = lt;
  return Event{EventKind::text, start, lt, text_.substr(start, lt - start)};
}

std::expected<Event, XmlError> PullReader::read_markup() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  auto eof = [&](const char* what) {
    return fail(XmlError(ErrorKind::unexpected_eof, start, std::string("input ends inside ") + what));
  };
  auto rest_starts = [&](std::string_view s) { return text_.substr(start, s.size()) == s; };
  if (start + 1 >= n) return eof("a tag");
  const char c = text_[start + 1];

  if (c == '/') {
    std::size_t gt = find_byte(text_, start + 2, '>');
    if (gt == std::string_view::npos) return eof("an end tag");
    std::string_view name = text_.substr(start + 2, gt - start - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (name.empty()) return fail(XmlError(ErrorKind::syntax, start, "end tag without a name"));
    if (open_.empty())
      return fail(XmlError(ErrorKind::unmatched_end_tag, start,
                           "end tag " + common::utf8_lossy(quoted_name(name)) + " has no start tag"));
    const Open top = open_.back();
    std::string_view expected = text_.substr(top.offset, top.size);
    if (expected != name)
      return fail(XmlError(ErrorKind::mismatched_end_tag, start,
                           "expected end tag " + common::utf8_lossy(quoted_name(expected)) + " but found " +
                               common::utf8_lossy(quoted_name(name))));
    open_.pop_back();
    pos_ = gt + 1;
    return Event{EventKind::end, start, pos_, name};
  }

  if (c == '?') {
    std::size_t q = text_.find("?>", start + 2);
    if (q == std::string_view::npos) return eof("a processing instruction");
    std::string_view body = text_.substr(start + 2, q - start - 2);
    pos_ = q + 2;
    bool decl = body.substr(0, 3) == "xml" && (body.size() == 3 || is_space(body[3]));
    return Event{decl ? EventKind::decl : EventKind::pi, start, pos_, body};
  }

  if (c == '!') {
    if (rest_starts("<!--")) {
      std::size_t e = text_.find("-->", start + 4);
      if (e == std::string_view::npos) return eof("a comment");
      pos_ = e + 3;
      return Event{EventKind::comment, start, pos_, text_.substr(start + 4, e - start - 4)};
    }
    if (rest_starts("<![CDATA[")) {
      std::size_t e = text_.find("]]>", start + 9);
      if (e == std::string_view::npos) return eof("a CDATA section");
      pos_ = e + 3;
      return Event{EventKind::cdata, start, pos_, text_.substr(start + 9, e - start - 9)};
    }
    static constexpr std::string_view kDoctype = "DOCTYPE";
    std::string_view word = text_.substr(start + 2, kDoctype.size());
    bool doctype = word.size() == kDoctype.size();
    for (std::size_t i = 0; doctype && i < word.size(); ++i)
      doctype = (word[i] & ~0x20) == kDoctype[i];
    if (!doctype) return fail(XmlError(ErrorKind::syntax, start, "unknown markup after \"<!\""));
    // Skipped whole, internal subset included; quotes and comments may hide
    // ">" and "]".
    std::size_t i = start + 2 + kDoctype.size();
    int brackets = 0;
    while (true) {
      if (i >= n) return eof("a document type declaration");
      const char d = text_[i];
      if (d == '"' || d == '\'') {
        std::size_t close = find_byte(text_, i + 1, d);
        if (close == std::string_view::npos) return eof("a document type declaration");
        i = close + 1;
      } else if (d == '<' && text_.substr(i, 4) == "<!--") {
        std::size_t e = text_.find("-->", i + 4);
        if (e == std::string_view::npos) return eof("a document type declaration");
        i = e + 3;
      } else if (d == '[') {
        ++brackets, ++i;
      } else if (d == ']') {
        if (brackets > 0) --brackets;
        ++i;
      } else if (d == '>' && brackets == 0) {
        break;
      } else {
        ++i;
      }
    }
    std::size_t body = start + 2 + kDoctype.size();
    while (body < i && is_space(text_[body])) ++body;
    pos_ = i + 1;
    return Event{EventKind::doctype, start, pos_, text_.substr(body, i - body)};
  }

  if (is_space(c) || c == '>') return fail(XmlError(ErrorKind::syntax, start, "tag without a name"));
  // Start or empty-element tag; a ">" inside a quoted value does not end it.
  std::size_t i = start + 1;
  while (true) {
    if (i >= n) return eof("a tag");
    const char d = text_[i];
    if (d == '>') break;
    if (d == '"' || d == '\'') {
      std::size_t close = find_byte(text_, i + 1, d);
      if (close == std::string_view::npos) return eof("a tag");
      i = close + 1;
    } else {
      ++i;
    }
  }
  pos_ = i + 1;
  if (text_[i - 1] == '/' && i - 1 > start + 1) {
    return Event{EventKind::empty, start, pos_, text_.substr(start + 1, i - 2 - start)};
  }
  Event ev{EventKind::start, start, pos_, text_.substr(start + 1, i - 1 - start)};
  std::string_view name = ev.name();
  open_.push_back(Open{static_cast<std::uint32_t>(start + 1), static_cast<std::uint32_t>(name.size())});
  return ev;
}

std::expected<Event, XmlError> PullReader::read_to_end() {
  const std::size_t target = open_.size();
  if (target == 0)
    return fail(XmlError(ErrorKind::syntax, pos_, "no open element to skip"));
  while (true) {
    auto ev = next();
    if (!ev) return ev;
    if (ev->kind == EventKind::eof)
      return fail(XmlError(ErrorKind::unexpected_eof, pos_, "input ends before the end tag of the skipped element"));
    if (ev->kind == EventKind::end && open_.size() == target - 1) return ev;
  }
}

}  // namespace quillet::xml
