#include "jinja/value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "jinja/interp.hpp"
#include "jinja/text.hpp"

namespace quillet::jinja {

namespace {
// Lookups scan the items: a large dict costs the render steps by its size,
// so loops over big mappings end at the step limit instead of running on.
void charge_scan(std::size_t n) {
  if (n >= 16) {
    if (detail::Interp* in = detail::Interp::current()) in->step(n / 16);
  }
}
}  // namespace

Value::SharedString Value::make_string(std::string s) {
  // The shared block: the text plus the string and its control block; its
  // allocation costs work too (building values one character at a time is
  // the slowest way to spend a render's steps).
  if (detail::Interp* in = detail::Interp::current()) {
    in->step();
    if (s.size() > 1) {
      in->charge_built(s.size() + 64);
      in->step();
    }
  }
  // The empty string and the one-character ASCII strings (what walking a
  // string character by character builds) are shared, never allocated.
  if (s.size() <= 1 && (s.empty() || static_cast<unsigned char>(s[0]) < 0x80)) {
    static const auto table = [] {
      std::array<SharedString, 129> t;
      for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = std::make_shared<const std::string>(1, static_cast<char>(c));
      t[128] = std::make_shared<const std::string>();
      return t;
    }();
    return table[s.empty() ? 128 : static_cast<std::size_t>(s[0])];
  }
  return std::make_shared<const std::string>(std::move(s));
}

void Value::note_built_items(std::size_t n) {
  if (n == 0) return;
  if (detail::Interp* in = detail::Interp::current()) {
    in->charge_built(n * sizeof(Value));
    in->step(n / 4);
  }
}

const Value* Dict::find(const Value& key) const {
  charge_scan(items.size());
  for (const auto& [k, v] : items) {
    if (py_equal(k, key)) return &v;
  }
  return nullptr;
}

Value* Dict::find(const Value& key) {
  charge_scan(items.size());
  for (auto& [k, v] : items) {
    if (py_equal(k, key)) return &v;
  }
  return nullptr;
}

const Value* Dict::find_str(std::string_view key) const {
  charge_scan(items.size());
  for (const auto& [k, v] : items) {
    if (k.is_string() && k.as_string() == key) return &v;
  }
  return nullptr;
}

void Dict::set(Value key, Value value) {
  if (Value* slot = find(key)) {
    *slot = std::move(value);
    return;
  }
  Value::note_built_items(2);
  items.emplace_back(std::move(key), std::move(value));
}

bool Dict::erase(const Value& key) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (py_equal(it->first, key)) {
      items.erase(it);
      return true;
    }
  }
  return false;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int() != 0;
    case Kind::Float:
      return as_float() != 0.0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      return as_list()->lazy || !as_list()->items.empty();
    case Kind::Dict:
      return is_dict() && (as_dict()->is_namespace || !as_dict()->items.empty());
    case Kind::Callable:
      return true;
  }
  return false;
}

double Value::to_double() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_float()) return as_float();
  if (is_bool()) return as_bool() ? 1.0 : 0.0;
  return 0.0;
}

namespace {

bool equal_depth(const Value& a, const Value& b, int depth) {
  if (depth > 200) return false;
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.to_double() == b.to_double();
    auto ai = a.is_bool() ? std::int64_t{a.as_bool()} : a.as_int();
    auto bi = b.is_bool() ? std::int64_t{b.as_bool()} : b.as_int();
    return ai == bi;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return true;
    case Value::Kind::String:
      if (a.as_string().size() == b.as_string().size())
        detail::charge_current(a.as_string().size(), detail::Interp::Work::Copy);
      return a.as_string() == b.as_string();
    case Value::Kind::List: {
      const auto& x = *a.as_list();
      const auto& y = *b.as_list();
      if (&x == &y) return true;
      if (x.lazy || y.lazy) return false;
      if (x.tuple != y.tuple || x.items.size() != y.items.size()) return false;
      for (std::size_t i = 0; i < x.items.size(); ++i) {
        if (!equal_depth(x.items[i], y.items[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Dict: {
      const auto& x = *a.as_dict();
      const auto& y = *b.as_dict();
      if (&x == &y) return true;
      if (x.is_namespace || y.is_namespace) return false;
      if (x.items.size() != y.items.size()) return false;
      for (const auto& [k, v] : x.items) {
        const Value* other = y.find(k);
        if (!other || !equal_depth(v, *other, depth + 1)) return false;
      }
      return true;
    }
    case Value::Kind::Callable:
      return a.as_callable() == b.as_callable();
    default:
      return false;
  }
}

std::string repr_string(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = decode_utf8(s, i);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s, start, i - start);
    }
  }
  out.push_back(quote);
  return out;
}

void repr_into(const Value& v, std::string& out, std::vector<const void*>& stack);

void repr_into(const Value& v, std::string& out, std::vector<const void*>& stack) {
  // A list repeating one large string must stop at the size limit while it
  // is being written, not after.
  if (detail::Interp* in = detail::Interp::current()) {
    in->step();
    in->check_size(out.size());
  }
  switch (v.kind()) {
    case Value::Kind::String:
      detail::charge_current(v.as_string().size(), detail::Interp::Work::Transform);
      out += repr_string(v.as_string());
      return;
    case Value::Kind::List: {
      const List* l = v.as_list().get();
      if (l->lazy) {
        out += "<generator object>";
        return;
      }
      for (const void* p : stack) {
        if (p == l) {
          out += l->tuple ? "(...)" : "[...]";
          return;
        }
      }
      if (stack.size() > 200) {
        out += "...";
        return;
      }
      stack.push_back(l);
      out.push_back(l->tuple ? '(' : '[');
      for (std::size_t i = 0; i < l->items.size(); ++i) {
        if (i) out += ", ";
        repr_into(l->items[i], out, stack);
      }
      if (l->tuple && l->items.size() == 1) out.push_back(',');
      out.push_back(l->tuple ? ')' : ']');
      stack.pop_back();
      return;
    }
    case Value::Kind::Dict: {
      const Dict* d = v.as_dict().get();
      for (const void* p : stack) {
        if (p == d) {
          out += "{...}";
          return;
        }
      }
      if (stack.size() > 200) {
        out += "...";
        return;
      }
      stack.push_back(d);
      if (d->is_namespace) out += "<Namespace ";
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : d->items) {
        if (!first) out += ", ";
        first = false;
        repr_into(k, out, stack);
        out += ": ";
        repr_into(val, out, stack);
      }
      out.push_back('}');
      if (d->is_namespace) out.push_back('>');
      stack.pop_back();
      return;
    }
    default:
      out += py_str(v);
  }
}

}  // namespace

bool py_equal(const Value& a, const Value& b) { return equal_depth(a, b, 0); }

std::string py_float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int decpt = exp10 + 1;
  std::string out = neg ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += eb;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string py_str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return "";
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return py_float_repr(v.as_float());
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Callable:
      return "<function " + v.as_callable()->name + ">";
    default: {
      std::string out;
      std::vector<const void*> stack;
      repr_into(v, out, stack);
      return out;
    }
  }
}

std::string py_repr(const Value& v) {
  std::string out;
  std::vector<const void*> stack;
  repr_into(v, out, stack);
  return out;
}

std::string py_type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return "Undefined";
    case Value::Kind::None:
      return "NoneType";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "str";
    case Value::Kind::List:
      return v.as_list()->lazy ? "generator" : v.as_list()->tuple ? "tuple" : "list";
    case Value::Kind::Dict:
      return v.as_dict()->is_namespace ? "Namespace" : "dict";
    case Value::Kind::Callable:
      return "function";
  }
  return "object";
}

}  // namespace quillet::jinja
