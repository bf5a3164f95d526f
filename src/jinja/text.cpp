#include "jinja/text.hpp"

#include <utf8proc.h>

namespace quillet::jinja {

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = (b0 >= 0xf0 && b0 < 0xf8) ? 4 : (b0 >= 0xe0) ? 3 : (b0 >= 0xc0) ? 2 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return b0;
  }
  char32_t cp = b0 & (0x3f >> (len - 1));
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xc0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}


std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(decode_utf8(s, i));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    decode_utf8(s, i);
    ++n;
  }
  return n;
}

bool py_isspace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string py_strip(std::string_view s, const std::string* chars, bool left, bool right) {
  std::u32string u = to_u32(s);
  std::u32string set = chars ? to_u32(*chars) : std::u32string{};
  auto strip_it = [&](char32_t c) {
    return chars ? set.find(c) != std::u32string::npos : py_isspace(c);
  };
  std::size_t b = 0;
  std::size_t e = u.size();
  if (left) {
    while (b < e && strip_it(u[b])) ++b;
  }
  if (right) {
    while (e > b && strip_it(u[e - 1])) --e;
  }
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

std::vector<std::string> py_split(std::string_view s, const std::string* sep, long maxsplit,
                                  bool from_right,
                                  const std::function<void()>& on_piece) {
  std::vector<std::string> out;
  if (sep) {
    if (!from_right) {
      std::size_t pos = 0;
      while (maxsplit < 0 || static_cast<long>(out.size()) < maxsplit) {
        auto hit = s.find(*sep, pos);
        if (hit == std::string_view::npos) break;
        if (on_piece) on_piece();
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep->size();
      }
      if (on_piece) on_piece();
      out.emplace_back(s.substr(pos));
    } else {
      std::size_t end = s.size();
      std::vector<std::string> rev;
      while (maxsplit < 0 || static_cast<long>(rev.size()) < maxsplit) {
        if (end < sep->size()) break;
        auto hit = s.rfind(*sep, end - sep->size());
        if (hit == std::string_view::npos) break;
        if (on_piece) on_piece();
        rev.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
        end = hit;
      }
      if (on_piece) on_piece();
      rev.emplace_back(s.substr(0, end));
      out.assign(rev.rbegin(), rev.rend());
    }
    return out;
  }
  std::u32string u = to_u32(s);
  if (!from_right) {
    std::size_t i = 0;
    while (true) {
      while (i < u.size() && py_isspace(u[i])) ++i;
      if (i >= u.size()) break;
      if (maxsplit >= 0 && static_cast<long>(out.size()) >= maxsplit) {
        if (on_piece) on_piece();
        out.push_back(from_u32(std::u32string_view(u).substr(i)));
        break;
      }
      std::size_t j = i;
      while (j < u.size() && !py_isspace(u[j])) ++j;
      if (on_piece) on_piece();
      out.push_back(from_u32(std::u32string_view(u).substr(i, j - i)));
      i = j;
    }
  } else {
    std::vector<std::string> rev;
    std::size_t e = u.size();
    while (true) {
      while (e > 0 && py_isspace(u[e - 1])) --e;
      if (e == 0) break;
      if (maxsplit >= 0 && static_cast<long>(rev.size()) >= maxsplit) {
        if (on_piece) on_piece();
        rev.push_back(from_u32(std::u32string_view(u).substr(0, e)));
        break;
      }
      std::size_t b = e;
      while (b > 0 && !py_isspace(u[b - 1])) --b;
      if (on_piece) on_piece();
      rev.push_back(from_u32(std::u32string_view(u).substr(b, e - b)));
      e = b;
    }
    out.assign(rev.rbegin(), rev.rend());
  }
  return out;
}

std::vector<std::string> py_splitlines(std::string_view s, const std::function<void()>& on_piece) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = decode_utf8(s, i);
    bool brk = c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
               c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (brk) {
      if (c == U'\r' && i < s.size() && s[i] == '\n') ++i;
      if (on_piece) on_piece();
      out.push_back(std::move(cur));
      cur.clear();
      pending = false;
    } else {
      cur.append(s, start, i - start);
      pending = true;
    }
  }
  if (pending) out.push_back(std::move(cur));
  return out;
}

namespace {
char32_t lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}
char32_t upper_cp(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}
bool cased(char32_t c) { return lower_cp(c) != c || upper_cp(c) != c; }
}  // namespace

bool py_isalpha(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}

bool py_isalnum(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return py_isalpha(c) || cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL ||
         cat == UTF8PROC_CATEGORY_NO;
}

std::string py_lower(std::string_view s) {
  std::u32string u = to_u32(s);
  for (auto& c : u) c = lower_cp(c);
  return from_u32(u);
}

std::string py_upper(std::string_view s) {
  std::u32string u = to_u32(s);
  for (auto& c : u) c = upper_cp(c);
  return from_u32(u);
}

std::string py_swapcase(std::string_view s) {
  std::u32string u = to_u32(s);
  for (auto& c : u) {
    char32_t lo = lower_cp(c);
    c = lo != c ? lo : upper_cp(c);
  }
  return from_u32(u);
}

std::string py_capitalize(std::string_view s) {
  std::u32string u = to_u32(s);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = i == 0 ? upper_cp(u[i]) : lower_cp(u[i]);
  return from_u32(u);
}

std::string py_title(std::string_view s) {
  std::u32string u = to_u32(s);
  bool prev_cased = false;
  for (auto& c : u) {
    if (cased(c)) {
      c = prev_cased ? lower_cp(c) : upper_cp(c);
      prev_cased = true;
    } else {
      prev_cased = false;
    }
  }
  return from_u32(u);
}

std::string py_replace(std::string_view s, std::string_view old, std::string_view repl,
                       long count) {
  std::string out;
  if (old.empty()) {
    // Python inserts the replacement between every character.
    std::size_t i = 0;
    long n = 0;
    while (true) {
      if (count >= 0 && n >= count) {
        out.append(s.substr(i));
        break;
      }
      out.append(repl);
      ++n;
      if (i >= s.size()) break;
      std::size_t start = i;
      decode_utf8(s, i);
      out.append(s.substr(start, i - start));
    }
    return out;
  }
  std::size_t pos = 0;
  long n = 0;
  while (count < 0 || n < count) {
    auto hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(repl);
    pos = hit + old.size();
    ++n;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace quillet::jinja
