// Filters, tests, operators, methods and globals with Python / Jinja2
// semantics.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "jinja/interp.hpp"
#include "jinja/text.hpp"

namespace quillet::jinja::detail {
namespace {

// ---- argument helpers ----

const Value* arg(const CallArgs& a, std::size_t idx, std::string_view name) {
  if (idx < a.positional.size()) return &a.positional[idx];
  for (const auto& [k, v] : a.keyword) {
    if (k == name) return &v;
  }
  return nullptr;
}

Value arg_or(const CallArgs& a, std::size_t idx, std::string_view name, Value def) {
  const Value* v = arg(a, idx, name);
  return v ? *v : std::move(def);
}

std::int64_t to_int_arg(const Value& v, std::string_view what) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool();
  raise("'" + py_type_name(v) + "' object cannot be interpreted as an integer (" + std::string(what) + ")");
}

std::string type_err_operands(const std::string& op, const Value& a, const Value& b) {
  return "unsupported operand type(s) for " + op + ": '" + py_type_name(a) + "' and '" +
         py_type_name(b) + "'";
}

std::int64_t as_i64(const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); }

bool is_intlike(const Value& v) { return v.is_int() || v.is_bool(); }

std::int64_t checked(long double r) {
  if (r > static_cast<long double>(INT64_MAX) || r < static_cast<long double>(INT64_MIN))
    raise("integer overflow");
  return static_cast<std::int64_t>(r);
}

// How many of begin, begin + step, ... come before end: the length of a
// Python range or slice. 128-bit, so that no bound or step can overflow.
__int128 stride_count(std::int64_t begin, std::int64_t end, std::int64_t step) {
  const __int128 s = step;
  if (step > 0 && end > begin) return (static_cast<__int128>(end) - begin + s - 1) / s;
  if (step < 0 && begin > end) return (static_cast<__int128>(begin) - end - s - 1) / -s;
  return 0;
}

std::int64_t len_of(const Value& v) {
  if (v.is_undefined()) return 0;
  if (v.is_string()) return static_cast<std::int64_t>(utf8_length(v.as_string()));
  if (v.is_list() && !v.as_list()->lazy) return static_cast<std::int64_t>(v.as_list()->items.size());
  if (v.is_dict()) return static_cast<std::int64_t>(v.as_dict()->items.size());
  raise("object of type '" + py_type_name(v) + "' has no len()");
}

// Python ordering for sort/min/max and < > comparisons.
int py_compare(const Value& a, const Value& b, bool case_insensitive = false, int depth = 0) {
  if (depth > 200) raise("maximum recursion depth exceeded in comparison");
  if (a.is_number() && b.is_number()) {
    if (is_intlike(a) && is_intlike(b)) {
      auto x = as_i64(a), y = as_i64(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.to_double(), y = b.to_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    const std::size_t shorter = std::min(a.as_string().size(), b.as_string().size());
    if (case_insensitive) {
      charge_current(a.as_string().size() + b.as_string().size(), Interp::Work::Transform);
      auto x = py_lower(a.as_string()), y = py_lower(b.as_string());
      return x < y ? -1 : x > y ? 1 : 0;
    }
    charge_current(shorter, Interp::Work::Copy);
    return a.as_string() < b.as_string() ? -1 : a.as_string() > b.as_string() ? 1 : 0;
  }
  if (a.is_list() && b.is_list()) {
    const auto& x = a.as_list()->items;
    const auto& y = b.as_list()->items;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (py_equal(x[i], y[i])) continue;
      return py_compare(x[i], y[i], case_insensitive, depth + 1);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  require_defined(a);
  require_defined(b);
  raise("'<' not supported between instances of '" + py_type_name(a) + "' and '" +
        py_type_name(b) + "'");
}

std::string str_of(const Value& v) { return py_str(v); }

// ---- printf-style formatting (`%` on strings, the format filter) ----

std::string pad(std::string s, std::size_t width, bool left, char fill = ' ') {
  std::size_t n = utf8_length(s);
  if (n >= width) return s;
  std::string p(width - n, fill);
  return left ? s + p : p + s;
}

std::string format_float(double d, char type, int precision) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%.%d%c", precision, type);
  // Large values with a long precision need more than any fixed buffer.
  int n = std::snprintf(nullptr, 0, fmt, d);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, d);
  return out;
}

std::string format_int_base(std::int64_t v, int base, bool upper) {
  if (base == 10) return std::to_string(v);
  bool neg = v < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string s;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    s.insert(s.begin(), digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u);
  return neg ? "-" + s : s;
}

std::string printf_one(const Value& v, char conv, const std::string& flags, int width, int prec) {
  bool left = flags.find('-') != std::string::npos;
  bool zero = flags.find('0') != std::string::npos && !left;
  bool plus = flags.find('+') != std::string::npos;
  bool space = flags.find(' ') != std::string::npos;
  std::string body;
  bool numeric = false;
  switch (conv) {
    case 's':
      body = str_of(v);
      if (prec >= 0) body = from_u32(to_u32(body).substr(0, static_cast<std::size_t>(prec)));
      break;
    case 'r':
    case 'a':
      body = py_repr(v);
      break;
    case 'd':
    case 'i':
    case 'u': {
      if (!v.is_number()) raise("%d format: a real number is required, not " + py_type_name(v));
      std::int64_t x = v.is_float() ? checked(std::trunc(v.as_float())) : as_i64(v);
      body = std::to_string(x);
      numeric = true;
      break;
    }
    case 'x':
    case 'X':
    case 'o': {
      if (!is_intlike(v)) raise("%x format: an integer is required, not " + py_type_name(v));
      body = format_int_base(as_i64(v), conv == 'o' ? 8 : 16, conv == 'X');
      numeric = true;
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (!v.is_number()) raise("must be real number, not " + py_type_name(v));
      body = format_float(v.to_double(), conv, prec < 0 ? 6 : prec);
      numeric = true;
      break;
    }
    case 'c':
      body = v.is_string() ? v.as_string() : [&] { std::string s; append_utf8(s, static_cast<char32_t>(as_i64(v))); return s; }();
      break;
    default:
      raise(std::string("unsupported format character '") + conv + "'");
  }
  if (numeric && body[0] != '-' && (plus || space)) body.insert(body.begin(), plus ? '+' : ' ');
  if (width > 0 && utf8_length(body) < static_cast<std::size_t>(width)) {
    if (zero && numeric) {
      std::size_t sign = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
      body.insert(sign, static_cast<std::size_t>(width) - body.size(), '0');
    } else {
      body = pad(body, static_cast<std::size_t>(width), left);
    }
  }
  return body;
}

std::string percent_format(Interp& in, const std::string& fmt, const Value& args) {
  std::vector<Value> items;
  const Dict* mapping = nullptr;
  if (args.is_list() && args.as_list()->tuple) items = args.as_list()->items;
  else if (args.is_dict()) mapping = args.as_dict().get(), items.push_back(args);
  else items.push_back(args);
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i >= fmt.size()) raise("incomplete format");
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    const Value* named = nullptr;
    if (fmt[i] == '(') {
      auto close = fmt.find(')', i);
      if (close == std::string::npos) raise("incomplete format key");
      if (!mapping) raise("format requires a mapping");
      named = mapping->find_str(std::string_view(fmt).substr(i + 1, close - i - 1));
      if (!named) raise("KeyError: " + fmt.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) flags.push_back(fmt[i++]);
    int width = 0;
    if (i < fmt.size() && fmt[i] == '*') {
      if (next >= items.size()) raise("not enough arguments for format string");
      // Python pads a negative width on the right; bounded like written widths.
      std::int64_t w = to_int_arg(items[next++], "width");
      if (w < 0) flags.push_back('-');
      width = static_cast<int>(w < 0 ? (w < -100000 ? 100000 : -w) : std::min<std::int64_t>(w, 100000));
      ++i;
    }
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) width = std::min(width * 10 + (fmt[i++] - '0'), 100000);
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      prec = 0;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) prec = std::min(prec * 10 + (fmt[i++] - '0'), 1000);
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) raise("incomplete format");
    const Value* v = named;
    if (!v) {
      if (next >= items.size()) raise("not enough arguments for format string");
      v = &items[next++];
    }
    out += printf_one(*v, fmt[i], flags, width, prec);
    in.check_size(out.size());
  }
  bool tuple_args = args.is_list() && args.as_list()->tuple;
  bool mapping_like = args.is_dict() || (args.is_list() && !tuple_args);
  if (!mapping_like && next < items.size()) raise("not all arguments converted during string formatting");
  return out;
}

// ---- str.format ----

std::string apply_format_spec(const Value& v, const std::string& spec) {
  if (spec.empty()) return str_of(v);
  std::size_t i = 0;
  char fill = ' ';
  char align = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (spec.size() >= 2 && is_align(spec[1])) {
    fill = spec[0];
    align = spec[1];
    i = 2;
  } else if (is_align(spec[0])) {
    align = spec[0];
    i = 1;
  }
  char sign = 0;
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sign = spec[i++];
  if (i < spec.size() && spec[i] == '0') {
    if (!align) { fill = '0'; align = '='; }
    ++i;
  }
  int width = 0;
  while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) width = std::min(width * 10 + (spec[i++] - '0'), 100000);
  int prec = -1;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    prec = 0;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) prec = std::min(prec * 10 + (spec[i++] - '0'), 1000);
  }
  char type = i < spec.size() ? spec[i++] : 0;
  if (i != spec.size()) raise("Invalid format specifier '" + spec + "'");
  std::string body;
  bool numeric = v.is_number() && !v.is_bool();
  if (type == 0 || type == 's') {
    if (numeric && prec >= 0 && v.is_float()) body = format_float(v.as_float(), 'g', prec);
    else body = str_of(v);
    if (type == 's' && prec >= 0) body = from_u32(to_u32(body).substr(0, static_cast<std::size_t>(prec)));
  } else if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b') {
    if (!is_intlike(v)) raise("Unknown format code '" + std::string(1, type) + "' for object of type '" + py_type_name(v) + "'");
    int base = type == 'd' ? 10 : type == 'o' ? 8 : type == 'b' ? 2 : 16;
    if (base == 2) {
      std::int64_t x = as_i64(v);
      unsigned long long u = x < 0 ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
      std::string s;
      do { s.insert(s.begin(), static_cast<char>('0' + (u & 1))); u >>= 1; } while (u);
      body = x < 0 ? "-" + s : s;
    } else {
      body = format_int_base(as_i64(v), base, type == 'X');
    }
  } else if (std::string_view("fFeEgG%").find(type) != std::string_view::npos) {
    if (!v.is_number()) raise("Unknown format code '" + std::string(1, type) + "' for object of type '" + py_type_name(v) + "'");
    double d = v.to_double();
    if (type == '%') body = format_float(d * 100, 'f', prec < 0 ? 6 : prec) + "%";
    else body = format_float(d, type, prec < 0 ? 6 : prec);
  } else {
    raise("Unknown format code '" + std::string(1, type) + "'");
  }
  if ((sign == '+' || sign == ' ') && v.is_number() && body[0] != '-') body.insert(body.begin(), sign);
  if (!align) align = (v.is_number() && !v.is_bool()) ? '>' : '<';
  std::size_t n = utf8_length(body);
  if (static_cast<std::size_t>(width) > n) {
    std::size_t padn = static_cast<std::size_t>(width) - n;
    if (align == '<') body += std::string(padn, fill);
    else if (align == '>') body = std::string(padn, fill) + body;
    else if (align == '^') body = std::string(padn / 2, fill) + body + std::string(padn - padn / 2, fill);
    else {
      std::size_t s = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
      body.insert(s, std::string(padn, fill));
    }
  }
  return body;
}

std::string str_format(const std::string& fmt, const CallArgs& args) {
  std::string out;
  std::size_t auto_idx = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') { out.push_back('}'); ++i; continue; }
      raise("Single '}' encountered in format string");
    }
    if (c != '{') { out.push_back(c); continue; }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') { out.push_back('{'); ++i; continue; }
    auto close = fmt.find('}', i);
    if (close == std::string::npos) raise("Single '{' encountered in format string");
    std::string field = fmt.substr(i + 1, close - i - 1);
    i = close;
    std::string spec;
    if (auto colon = field.find(':'); colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field.resize(colon);
    }
    bool repr = false;
    if (auto bang = field.find('!'); bang != std::string::npos) {
      repr = field.substr(bang + 1) == "r";
      field.resize(bang);
    }
    Value v;
    if (field.empty()) {
      if (auto_idx >= args.positional.size()) raise("Replacement index " + std::to_string(auto_idx) + " out of range for positional args tuple");
      v = args.positional[auto_idx++];
    } else if (std::all_of(field.begin(), field.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      std::size_t idx = std::stoul(field.substr(0, 9));
      if (idx >= args.positional.size()) raise("Replacement index " + field + " out of range for positional args tuple");
      v = args.positional[idx];
    } else {
      const Value* found = nullptr;
      for (const auto& [k, val] : args.keyword) if (k == field) found = &val;
      if (!found) raise("KeyError: '" + field + "'");
      v = *found;
    }
    out += repr ? py_repr(v) : apply_format_spec(v, spec);
    if (Interp* in = Interp::current()) in->check_size(out.size());
  }
  return out;
}

// ---- JSON (json.dumps semantics) ----

void json_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t st = i;
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (ensure_ascii && c >= 0x7f)) {
          char buf[16];
          if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + static_cast<unsigned>(v >> 10),
                          0xdc00 + static_cast<unsigned>(v & 0x3ff));
          } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          }
          out += buf;
        } else {
          out.append(s, st, i - st);
        }
    }
  }
  out.push_back('"');
}

struct JsonOpts {
  std::optional<std::string> indent;
  std::string item_sep = ", ";
  std::string key_sep = ": ";
  bool ensure_ascii = false;
  bool sort_keys = false;
};

std::string json_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  return py_float_repr(d);
}

void to_json(Interp& in, std::string& out, const Value& v, const JsonOpts& o, int level,
             std::vector<const void*>& stack) {
  in.step();
  in.check_size(out.size());
  auto newline = [&](int lvl) {
    out.push_back('\n');
    for (int k = 0; k < lvl; ++k) out += *o.indent;
  };
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: out += json_float(v.as_float()); return;
    case Value::Kind::String:
      in.charge_text(v.as_string().size(), Interp::Work::Transform);
      json_string(out, v.as_string(), o.ensure_ascii);
      return;
    case Value::Kind::List:
    case Value::Kind::Dict: {
      if (v.is_list() && v.as_list()->lazy) raise("Object of type generator is not JSON serializable");
      const void* id = v.is_list() ? static_cast<const void*>(v.as_list().get()) : v.as_dict().get();
      if (std::find(stack.begin(), stack.end(), id) != stack.end()) raise("Circular reference detected");
      if (stack.size() > 500) raise("tojson: value nested too deeply");
      stack.push_back(id);
      bool is_list = v.is_list();
      std::vector<std::pair<std::string, const Value*>> members;
      std::vector<const Value*> elems;
      if (is_list) {
        for (const auto& e : v.as_list()->items) elems.push_back(&e);
      } else {
        for (const auto& [k, val] : v.as_dict()->items) {
          std::string key;
          if (k.is_string()) key = k.as_string();
          else if (k.is_bool()) key = k.as_bool() ? "true" : "false";
          else if (k.is_none()) key = "null";
          else if (k.is_int()) key = std::to_string(k.as_int());
          else if (k.is_float()) key = json_float(k.as_float());
          else raise("keys must be str, int, float, bool or None, not " + py_type_name(k));
          members.emplace_back(std::move(key), &val);
        }
        if (o.sort_keys)
          std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      std::size_t n = is_list ? elems.size() : members.size();
      out.push_back(is_list ? '[' : '{');
      if (n == 0) {
        out.push_back(is_list ? ']' : '}');
        stack.pop_back();
        return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += o.item_sep;
        if (o.indent) newline(level + 1);
        if (is_list) {
          to_json(in, out, *elems[i], o, level + 1, stack);
        } else {
          json_string(out, members[i].first, o.ensure_ascii);
          out += o.key_sep;
          to_json(in, out, *members[i].second, o, level + 1, stack);
        }
      }
      if (o.indent) newline(level);
      out.push_back(is_list ? ']' : '}');
      stack.pop_back();
      return;
    }
    default:
      raise("Object of type " + py_type_name(v) + " is not JSON serializable");
  }
}

Value tojson_filter(Interp& in, const Value& v, const CallArgs& a) {
  JsonOpts o;
  Value indent = arg_or(a, 0, "indent", Value::none());
  if (is_intlike(indent)) {
    o.indent = std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(as_i64(indent), 0, 64)), ' ');
  } else if (indent.is_string()) {
    o.indent = indent.as_string();
  } else if (!indent.is_none()) {
    raise("tojson: indent must be an integer or a string");
  }
  if (o.indent) o.item_sep = ",";
  if (const Value* sep = arg(a, 99, "separators"); sep && sep->is_list() && sep->as_list()->items.size() == 2) {
    o.item_sep = str_of(sep->as_list()->items[0]);
    o.key_sep = str_of(sep->as_list()->items[1]);
  }
  if (const Value* ea = arg(a, 99, "ensure_ascii")) o.ensure_ascii = ea->truthy();
  if (const Value* sk = arg(a, 99, "sort_keys")) o.sort_keys = sk->truthy();
  std::string out;
  std::vector<const void*> stack;
  to_json(in, out, v, o, 0, stack);
  return Value(std::move(out));
}

// ---- methods ----

// Whether `v` is or holds the container `target`. Python allows such cycles;
// here they are refused, since shared ownership cannot free them. The walk
// is iterative and counts as evaluation steps, so deep or repeated checks hit
// the step limit instead of the stack or the clock.
bool holds(const Value& v, const void* target) {
  auto id_of = [](const Value& x) -> const void* {
    if (x.is_list()) return x.as_list().get();
    if (x.is_dict()) return x.as_dict().get();
    return nullptr;
  };
  std::vector<const Value*> todo{&v};
  std::unordered_set<const void*> seen;
  while (!todo.empty()) {
    const Value* cur = todo.back();
    todo.pop_back();
    const void* id = id_of(*cur);
    if (!id) continue;
    if (id == target) return true;
    if (!seen.insert(id).second) continue;
    if (Interp* in = Interp::current()) in->step();
    if (cur->is_list()) {
      for (const auto& e : cur->as_list()->items) todo.push_back(&e);
    } else {
      for (const auto& [k, e] : cur->as_dict()->items) todo.push_back(&e);
    }
  }
  return false;
}

void refuse_cycle(const Value& inserted, const void* container) {
  if (holds(inserted, container)) raise("a container cannot be put inside itself");
}

Value bound(const Value& obj, const std::string& name);

bool is_str_method(std::string_view n) {
  static const char* const names[] = {
      "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith",
      "replace", "upper", "lower", "title", "capitalize", "casefold", "swapcase", "find",
      "rfind", "index", "rindex", "count", "join", "format", "isdigit", "isalpha", "isalnum",
      "isspace", "islower", "isupper", "isnumeric", "isdecimal", "zfill", "center", "ljust",
      "rjust", "partition", "rpartition", "removeprefix", "removesuffix", "istitle"};
  for (const char* m : names) if (n == m) return true;
  return false;
}
bool is_dict_method(std::string_view n) {
  static const char* const names[] = {"items", "keys", "values", "get", "pop", "update",
                                      "copy", "setdefault", "clear", "popitem"};
  for (const char* m : names) if (n == m) return true;
  return false;
}
bool is_list_method(std::string_view n, bool tuple) {
  if (n == "index" || n == "count") return true;
  if (tuple) return false;
  static const char* const names[] = {"append", "extend", "pop", "insert", "remove",
                                      "reverse", "sort", "copy", "clear"};
  for (const char* m : names) if (n == m) return true;
  return false;
}

std::string need_str(const Value& v, std::string_view what) {
  if (!v.is_string()) raise(std::string(what) + " arg must be None or str");
  return v.as_string();
}

// Character index of a byte offset.
// py_replace with the result's size checked before it is built.
std::string checked_replace(const std::string& s, const std::string& old, const std::string& repl, long count) {
  std::size_t hits = 0;
  if (old.empty()) {
    hits = utf8_length(s) + 1;
  } else {
    for (std::size_t p = s.find(old); p != std::string::npos; p = s.find(old, p + old.size())) ++hits;
  }
  if (count >= 0) hits = std::min(hits, static_cast<std::size_t>(count));
  if (Interp* in = Interp::current()) {
    in->step(hits);
    if (repl.size() > old.size()) {
      const std::size_t grow = repl.size() - old.size();
      if (hits > 0 && grow > (in->limits().max_output + 1) / hits) in->check_size(SIZE_MAX);
      in->check_size(s.size() + hits * grow);
    }
  }
  return py_replace(s, old, repl, count);
}

std::int64_t char_index(const std::string& s, std::size_t byte) {
  return static_cast<std::int64_t>(utf8_length(std::string_view(s).substr(0, byte)));
}

// Charged for each piece a split builds (a string and a list slot), while
// it builds them.
const std::function<void()>& piece_charge() {
  static const std::function<void()> charge = [] {
    if (Interp* in = Interp::current()) {
      in->step();
      in->charge_built(sizeof(std::string) + sizeof(Value));
    }
  };
  return charge;
}

// What a string method costs per byte of its receiver.
Interp::Work str_method_work(std::string_view name) {
  if (name == "title" || name == "swapcase" || name.starts_with("is")) return Interp::Work::PerChar;
  // searches that count or convert positions decode what they pass
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count")
    return Interp::Work::Decode;
  if (name == "partition" || name == "rpartition" || name == "join" || name == "startswith" ||
      name == "endswith" || name == "removeprefix" || name == "removesuffix")
    return Interp::Work::Copy;
  return Interp::Work::Transform;
}

Value call_str_method(const std::string& s, const std::string& name, const CallArgs& a) {
  charge_current(s.size(), str_method_work(name));
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    Value chars = arg_or(a, 0, "chars", Value::none());
    std::string cs;
    const std::string* cp = nullptr;
    if (!chars.is_none()) { cs = need_str(chars, name); cp = &cs; }
    return Value(py_strip(s, cp, name != "rstrip", name != "lstrip"));
  }
  if (name == "split" || name == "rsplit") {
    Value sep = arg_or(a, 0, "sep", Value::none());
    std::int64_t maxsplit = to_int_arg(arg_or(a, 1, "maxsplit", Value(-1)), "maxsplit");
    std::string ss;
    const std::string* sp = nullptr;
    if (!sep.is_none()) {
      ss = need_str(sep, "sep");
      if (ss.empty()) raise("empty separator");
      sp = &ss;
    }
    std::vector<Value> out;
    for (auto& p : py_split(s, sp, static_cast<long>(maxsplit), name == "rsplit", piece_charge())) out.emplace_back(std::move(p));
    return Value::list(std::move(out));
  }
  if (name == "splitlines") {
    std::vector<Value> out;
    for (auto& p : py_splitlines(s, piece_charge())) out.emplace_back(std::move(p));
    return Value::list(std::move(out));
  }
  if (name == "startswith" || name == "endswith") {
    const Value* p = arg(a, 0, "prefix");
    if (!p) raise(name + "() takes at least 1 argument (0 given)");
    std::vector<std::string> cands;
    if (p->is_string()) cands.push_back(p->as_string());
    else if (p->is_list() && p->as_list()->tuple) {
      for (const auto& e : p->as_list()->items) cands.push_back(need_str(e, name));
    } else {
      raise(name + " first arg must be str or a tuple of str, not " + py_type_name(*p));
    }
    for (const auto& c : cands) {
      if (name == "startswith" ? s.starts_with(c) : s.ends_with(c)) return Value(true);
    }
    return Value(false);
  }
  if (name == "replace") {
    const Value* o = arg(a, 0, "old");
    const Value* n = arg(a, 1, "new");
    if (!o || !n) raise("replace expected at least 2 arguments");
    long count = static_cast<long>(to_int_arg(arg_or(a, 2, "count", Value(-1)), "count"));
    return Value(checked_replace(s, need_str(*o, "replace"), need_str(*n, "replace"), count));
  }
  if (name == "upper") return Value(py_upper(s));
  if (name == "lower" || name == "casefold") return Value(py_lower(s));
  if (name == "title") return Value(py_title(s));
  if (name == "capitalize") return Value(py_capitalize(s));
  if (name == "swapcase") return Value(py_swapcase(s));
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
    const Value* sub = arg(a, 0, "sub");
    if (!sub) raise(name + "() takes at least 1 argument (0 given)");
    std::string needle = need_str(*sub, name);
    if (name == "count") {
      if (needle.empty()) return Value(static_cast<std::int64_t>(utf8_length(s) + 1));
      std::int64_t n = 0;
      for (std::size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
      return Value(n);
    }
    bool rev = name[0] == 'r';
    std::size_t p = rev ? s.rfind(needle) : s.find(needle);
    if (p == std::string::npos) {
      if (name == "find" || name == "rfind") return Value(-1);
      raise("substring not found");
    }
    return Value(char_index(s, p));
  }
  if (name == "join") {
    const Value* it = arg(a, 0, "iterable");
    if (!it) raise("join() takes exactly one argument (0 given)");
    std::string out;
    bool first = true;
    for (const auto& e : iterate(*it)) {
      if (!e.is_string()) raise("sequence item: expected str instance, " + py_type_name(e) + " found");
      if (!first) out += s;
      first = false;
      out += e.as_string();
      if (Interp* in = Interp::current()) in->check_size(out.size());
    }
    return Value(std::move(out));
  }
  if (name == "format") return Value(str_format(s, a));
  if (name.starts_with("is")) {
    if (s.empty() && name != "istitle") return Value(false);
    std::u32string u = to_u32(s);
    auto all = [&](auto pred) { return std::all_of(u.begin(), u.end(), pred); };
    if (name == "isspace") return Value(all(py_isspace));
    if (name == "isdigit" || name == "isnumeric" || name == "isdecimal")
      return Value(all([](char32_t c) { return c >= '0' && c <= '9'; }));
    if (name == "isalpha") return Value(all(py_isalpha));
    if (name == "isalnum") return Value(all(py_isalnum));
    if (name == "islower") return Value(py_lower(s) == s && py_upper(s) != s);
    if (name == "isupper") return Value(py_upper(s) == s && py_lower(s) != s);
    if (name == "istitle") return Value(!s.empty() && py_title(s) == s && py_lower(s) != s);
  }
  if (name == "zfill" || name == "center" || name == "ljust" || name == "rjust") {
    std::int64_t width = std::min<std::int64_t>(to_int_arg(arg_or(a, 0, "width", Value(0)), "width"), 1 << 24);
    std::string fill = " ";
    if (const Value* f = arg(a, 1, "fillchar")) fill = need_str(*f, name);
    if (utf8_length(fill) != 1) raise("The fill character must be exactly one character long");
    std::int64_t n = static_cast<std::int64_t>(utf8_length(s));
    if (width <= n) return Value(s);
    std::int64_t padn = width - n;
    auto rep = [&](std::int64_t k) { std::string r; for (std::int64_t i = 0; i < k; ++i) r += fill; return r; };
    if (name == "ljust") return Value(s + rep(padn));
    if (name == "rjust") return Value(rep(padn) + s);
    if (name == "center") {
      std::int64_t left = padn / 2 + (padn & width & 1);
      return Value(rep(left) + s + rep(padn - left));
    }
    std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::string r = s;
    r.insert(sign, static_cast<std::size_t>(padn), '0');
    return Value(r);
  }
  if (name == "partition" || name == "rpartition") {
    std::string sep = need_str(arg_or(a, 0, "sep", Value("")), name);
    if (sep.empty()) raise("empty separator");
    std::size_t p = name == "partition" ? s.find(sep) : s.rfind(sep);
    if (p == std::string::npos) {
      return name == "partition" ? Value::list({Value(s), Value(""), Value("")}, true)
                                 : Value::list({Value(""), Value(""), Value(s)}, true);
    }
    return Value::list({Value(s.substr(0, p)), Value(sep), Value(s.substr(p + sep.size()))}, true);
  }
  if (name == "removeprefix" || name == "removesuffix") {
    std::string x = need_str(arg_or(a, 0, "prefix", Value("")), name);
    if (name == "removeprefix" && s.starts_with(x)) return Value(s.substr(x.size()));
    if (name == "removesuffix" && s.ends_with(x) && !x.empty()) return Value(s.substr(0, s.size() - x.size()));
    return Value(s);
  }
  raise("'str object' has no attribute '" + name + "'");
}

Value call_dict_method(const std::shared_ptr<Dict>& d, const std::string& name, const CallArgs& a) {
  if (name == "items") {
    std::vector<Value> out;
    for (const auto& [k, v] : d->items) out.push_back(Value::list({k, v}, true));
    return Value::list(std::move(out));
  }
  if (name == "keys" || name == "values") {
    std::vector<Value> out;
    for (const auto& [k, v] : d->items) out.push_back(name == "keys" ? k : v);
    return Value::list(std::move(out));
  }
  if (name == "get") {
    const Value* k = arg(a, 0, "key");
    if (!k) raise("get expected at least 1 argument, got 0");
    const Value* v = d->find(*k);
    return v ? *v : arg_or(a, 1, "default", Value::none());
  }
  if (name == "pop") {
    const Value* k = arg(a, 0, "key");
    if (!k) raise("pop expected at least 1 argument, got 0");
    if (const Value* v = d->find(*k)) {
      Value r = *v;
      d->erase(*k);
      return r;
    }
    if (const Value* def = arg(a, 1, "default")) return *def;
    raise("KeyError: " + py_repr(*k));
  }
  if (name == "setdefault") {
    const Value* k = arg(a, 0, "key");
    if (!k) raise("setdefault expected at least 1 argument, got 0");
    if (const Value* v = d->find(*k)) return *v;
    Value def = arg_or(a, 1, "default", Value::none());
    refuse_cycle(def, d.get());
    d->set(*k, def);
    return def;
  }
  if (name == "update") {
    if (!a.positional.empty()) {
      const Value& o = a.positional[0];
      refuse_cycle(o, d.get());
      if (o.is_dict()) {
        for (const auto& [k, v] : o.as_dict()->items) d->set(k, v);
      } else {
        for (const auto& pair : iterate(o)) {
          auto kv = iterate(pair);
          if (kv.size() != 2) raise("dictionary update sequence element has wrong length");
          d->set(kv[0], kv[1]);
        }
      }
    }
    for (const auto& [k, v] : a.keyword) {
      refuse_cycle(v, d.get());
      d->set(Value(k), v);
    }
    return Value::none();
  }
  if (name == "copy") {
    auto c = std::make_shared<Dict>(*d);
    c->is_namespace = false;
    return Value(std::move(c));
  }
  if (name == "clear") {
    d->items.clear();
    return Value::none();
  }
  if (name == "popitem") {
    if (d->items.empty()) raise("KeyError: 'popitem(): dictionary is empty'");
    auto kv = d->items.back();
    d->items.pop_back();
    return Value::list({kv.first, kv.second}, true);
  }
  raise("'dict object' has no attribute '" + name + "'");
}

std::int64_t norm_index(std::int64_t i, std::size_t n) {
  return i < 0 ? i + static_cast<std::int64_t>(n) : i;
}

Value call_list_method(const std::shared_ptr<List>& l, const std::string& name, const CallArgs& a) {
  auto& items = l->items;
  if (name == "append") {
    const Value* v = arg(a, 0, "object");
    if (!v) raise("append() takes exactly one argument (0 given)");
    if (items.size() >= (1u << 24)) raise("list too large");
    refuse_cycle(*v, l.get());
    Value::note_built_items(1);
    items.push_back(*v);
    return Value::none();
  }
  if (name == "extend") {
    const Value* v = arg(a, 0, "iterable");
    if (!v) raise("extend() takes exactly one argument (0 given)");
    auto add = iterate(*v);
    if (items.size() + add.size() >= (1u << 24)) raise("list too large");
    for (const auto& e : add) refuse_cycle(e, l.get());
    Value::note_built_items(add.size());
    items.insert(items.end(), add.begin(), add.end());
    return Value::none();
  }
  if (name == "pop") {
    if (items.empty()) raise("pop from empty list");
    std::int64_t i = norm_index(to_int_arg(arg_or(a, 0, "index", Value(-1)), "index"), items.size());
    if (i < 0 || i >= static_cast<std::int64_t>(items.size())) raise("pop index out of range");
    Value r = items[static_cast<std::size_t>(i)];
    items.erase(items.begin() + i);
    return r;
  }
  if (name == "insert") {
    std::int64_t i = norm_index(to_int_arg(arg_or(a, 0, "index", Value(0)), "index"), items.size());
    i = std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(items.size()));
    Value obj = arg_or(a, 1, "object", Value::none());
    if (items.size() >= (1u << 24)) raise("list too large");
    refuse_cycle(obj, l.get());
    Value::note_built_items(1);
    items.insert(items.begin() + i, obj);
    return Value::none();
  }
  if (name == "remove" || name == "index" || name == "count") {
    const Value* v = arg(a, 0, "value");
    if (!v) raise(name + "() takes exactly one argument (0 given)");
    std::int64_t n = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!py_equal(items[i], *v)) continue;
      if (name == "remove") {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        return Value::none();
      }
      if (name == "index") return Value(static_cast<std::int64_t>(i));
      ++n;
    }
    if (name == "count") return Value(n);
    raise(py_repr(*v) + " is not in list");
  }
  if (name == "reverse") {
    std::reverse(items.begin(), items.end());
    return Value::none();
  }
  if (name == "sort") {
    bool rev = arg_or(a, 99, "reverse", Value(false)).truthy();
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      return rev ? py_compare(y, x) < 0 : py_compare(x, y) < 0;
    });
    return Value::none();
  }
  if (name == "copy") return Value::list(items);
  if (name == "clear") {
    items.clear();
    return Value::none();
  }
  raise("'list object' has no attribute '" + name + "'");
}

Value bound(const Value& obj, const std::string& name) {
  return Value::function(name, [obj, name](const CallArgs& a) -> std::expected<Value, std::string> {
    if (obj.is_string()) return call_str_method(obj.as_string(), name, a);
    if (obj.is_dict()) return call_dict_method(obj.as_dict(), name, a);
    if (obj.is_list()) return call_list_method(obj.as_list(), name, a);
    return std::unexpected("'" + py_type_name(obj) + " object' has no attribute '" + name + "'");
  });
}

Value no_attr(const Value& obj, const std::string& name) {
  return Value::undefined("'" + py_type_name(obj) + " object' has no attribute '" + name + "'");
}

// ---- filters ----

// Jinja2's select, map, unique and batch are generators: a value that cannot
// be iterated fails only when the result is iterated.
bool iterable_now(const Value& v) { return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined(); }

Value deferred_failure(const Value& v) {
  Value g = Value::generator({});
  g.as_list()->lazy_error = "'" + py_type_name(v) + "' object is not iterable";
  return g;
}

Value select_like(Interp& in, const Value& v, const CallArgs& a, bool attr_mode, bool select) {
  if (!v.truthy()) return Value::generator({});  // Jinja2 walks only a true sequence
  if (!iterable_now(v)) return deferred_failure(v);
  std::vector<Value> out;
  std::string attr;
  std::size_t test_pos = 0;
  if (attr_mode) {
    const Value* at = arg(a, 0, "attribute");
    if (!at) raise("selectattr/rejectattr need an attribute name");
    attr = str_of(*at);
    test_pos = 1;
  }
  std::string test;
  CallArgs targs;
  if (test_pos < a.positional.size()) {
    test = str_of(a.positional[test_pos]);
    targs.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(test_pos) + 1, a.positional.end());
  }
  for (const auto& item : iterate(v)) {
    in.step();
    Value subject = item;
    if (attr_mode) {
      subject = item;
      std::size_t start = 0;
      while (true) {
        auto dot = attr.find('.', start);
        std::string part = attr.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        subject = numeric ? get_item(subject, Value(static_cast<std::int64_t>(std::stoll(part.substr(0, 18))))) : get_item(subject, Value(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
    bool ok = test.empty() ? subject.truthy() : apply_test(in, test, subject, targs);
    if (ok == select) out.push_back(item);
  }
  return Value::generator(std::move(out));
}

Value attr_path(const Value& item, const std::string& attr) {
  Value cur = item;
  std::size_t start = 0;
  while (true) {
    auto dot = attr.find('.', start);
    std::string part = attr.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    cur = numeric ? get_item(cur, Value(static_cast<std::int64_t>(std::stoll(part.substr(0, 18))))) : get_item(cur, Value(part));
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

std::string jinja_title(const std::string& s) {
  // Words start after runs of '-', white space, '(', '{', '[', '<'.
  std::u32string u = to_u32(s);
  bool start = true;
  std::string out;
  for (char32_t c : u) {
    bool delim = c == '-' || py_isspace(c) || c == '(' || c == '{' || c == '[' || c == '<';
    std::string one;
    append_utf8(one, c);
    if (delim) {
      out += one;
      start = true;
    } else {
      out += start ? py_upper(one) : py_lower(one);
      start = false;
    }
  }
  return out;
}

std::optional<double> parse_py_float(std::string s) {
  s = py_strip(s, nullptr, true, true);
  std::string t;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) && std::isdigit(static_cast<unsigned char>(s[i + 1]))) continue;
    t.push_back(s[i]);
  }
  if (t.empty()) return std::nullopt;
  std::string low = py_lower(t);
  std::string body = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
  if (body == "inf" || body == "infinity" || body == "nan") {
    double d = body == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return low[0] == '-' ? -d : d;
  }
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

Value int_filter(const Value& v, const CallArgs& a) {
  Value def = arg_or(a, 0, "default", Value(0));
  std::int64_t base = to_int_arg(arg_or(a, 1, "base", Value(10)), "base");
  if (v.is_int()) return v;
  if (v.is_bool()) return Value(std::int64_t{v.as_bool()});
  if (v.is_float()) {
    double d = v.as_float();
    if (!std::isfinite(d)) return def;
    return Value(checked(std::trunc(d)));
  }
  if (v.is_string()) {
    std::string s = py_strip(v.as_string(), nullptr, true, true);
    std::string t;
    for (char c : s) if (c != '_') t.push_back(c);
    if (!t.empty()) {
      char* end = nullptr;
      errno = 0;
      int b = static_cast<int>(base);
      std::string body = t;
      if (base == 16 && (body.starts_with("0x") || body.starts_with("0X"))) body = body.substr(2);
      long long r = std::strtoll(body.c_str(), &end, b);
      if (end == body.c_str() + body.size() && errno == 0 && !body.empty()) return Value(static_cast<std::int64_t>(r));
    }
    if (auto d = parse_py_float(v.as_string()); d && std::isfinite(*d)) return Value(checked(std::trunc(*d)));
    return def;
  }
  return def;
}

Value float_filter(const Value& v, const CallArgs& a) {
  Value def = arg_or(a, 0, "default", Value(0.0));
  if (v.is_number()) return Value(v.to_double());
  if (v.is_string()) {
    if (auto d = parse_py_float(v.as_string())) return Value(*d);
  }
  return def;
}

// Python's round(x, ndigits) of a float: the exact binary value rounded to
// the nearest multiple of 10**-ndigits, ties to even.
double py_round_float(double d, std::int64_t ndigits) {
  if (!std::isfinite(d) || d == 0.0) return d;
  if (ndigits > 330) return d;                       // finer than any double
  if (ndigits < -330) return std::copysign(0.0, d);  // coarser than any double
  // Every double has an exact decimal form of at most 1074 fraction digits.
  static thread_local std::vector<char> buf(1500);
  std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(d));
  std::string digits(buf.data());
  const std::size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  std::string frac = digits.substr(dot + 1);
  // Digits kept: the whole part and `ndigits` fraction digits (fewer whole
  // digits when ndigits is negative).
  std::string all = whole + frac;
  std::int64_t keep = static_cast<std::int64_t>(whole.size()) + ndigits;
  if (keep < 0) return std::copysign(0.0, d);
  std::string kept = all.substr(0, static_cast<std::size_t>(keep));
  std::string rest = all.substr(static_cast<std::size_t>(keep));
  bool up = false;
  if (!rest.empty() && rest[0] >= '5') {
    bool beyond = rest.find_first_not_of('0', 1) != std::string::npos;
    bool odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
    up = rest[0] > '5' || beyond || odd;
  }
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) kept.insert(kept.begin(), '1');
    else ++kept[i - 1];
  }
  if (kept.empty()) kept = "0";
  std::string text = kept + "e" + std::to_string(-ndigits);
  return std::copysign(std::strtod(text.c_str(), nullptr), d);
}

Value round_filter(const Value& v, const CallArgs& a) {
  std::int64_t prec = to_int_arg(arg_or(a, 0, "precision", Value(0)), "precision");
  std::string method = str_of(arg_or(a, 1, "method", Value("common")));
  if (method != "common" && method != "ceil" && method != "floor")
    raise("method must be common, ceil or floor");
  if (!v.is_number()) raise("type " + py_type_name(v) + " doesn't define __round__ method");
  if (method == "common" && is_intlike(v)) {
    // round(int, n) stays an int; a negative n rounds to tens, hundreds, ...
    // with ties to even.
    std::int64_t x = as_i64(v);
    if (prec >= 0) return Value(x);
    if (prec < -18) return Value(std::int64_t{0});
    std::int64_t unit = 1;
    for (std::int64_t i = 0; i < -prec; ++i) unit *= 10;
    std::int64_t q = x / unit;
    std::int64_t r = x % unit;
    if (r < 0) {
      r += unit;
      --q;
    }
    if (r * 2 > unit || (r * 2 == unit && q % 2 != 0)) ++q;
    return Value(checked(static_cast<long double>(q) * static_cast<long double>(unit)));
  }
  double d = v.to_double();
  if (method != "common") {
    prec = std::clamp<std::int64_t>(prec, -300, 300);
    double scale = std::pow(10.0, static_cast<double>(prec));
    double r = method == "ceil" ? std::ceil(d * scale) : std::floor(d * scale);
    return Value(r / scale);
  }
  return Value(py_round_float(d, prec));
}

Value indent_filter(const Value& v, const CallArgs& a) {
  Value w = arg_or(a, 0, "width", Value(4));
  bool first = arg_or(a, 1, "first", Value(false)).truthy();
  bool blank = arg_or(a, 2, "blank", Value(false)).truthy();
  std::string ind = w.is_string() ? w.as_string()
                                  : std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(to_int_arg(w, "width"), 0, 4096)), ' ');
  std::string s = str_of(v) + "\n";
  auto lines = py_splitlines(s, piece_charge());
  std::string rv;
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + ind;
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? "" : lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      rv += "\n";
      if (!lines[i].empty()) rv += ind;
      rv += lines[i];
    }
  }
  if (first) rv = ind + rv;
  return Value(rv);
}

Value unique_filter(Interp& in, const Value& v, const CallArgs& a) {
  if (!iterable_now(v)) return deferred_failure(v);
  bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 1, "attribute", Value::none());
  std::vector<Value> seen;
  std::vector<Value> out;
  for (const auto& item : iterate(v)) {
    in.step();
    Value key = attr.is_none() ? item : attr_path(item, str_of(attr));
    if (!cs && key.is_string()) key = Value(py_lower(key.as_string()));
    bool dup = false;
    for (const auto& s : seen) {
      in.step();
      if (py_equal(s, key)) { dup = true; break; }
    }
    if (!dup) {
      seen.push_back(key);
      out.push_back(item);
    }
  }
  return Value::generator(std::move(out));
}

Value sort_filter(Interp& in, const Value& v, const CallArgs& a) {
  bool rev = arg_or(a, 0, "reverse", Value(false)).truthy();
  bool cs = arg_or(a, 1, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 2, "attribute", Value::none());
  std::vector<Value> items = iterate(v);
  in.step(items.size() * (1 + std::bit_width(items.size())));
  auto key = [&](const Value& x) { return attr.is_none() ? x : attr_path(x, str_of(attr)); };
  std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
    return rev ? py_compare(key(y), key(x), !cs) < 0 : py_compare(key(x), key(y), !cs) < 0;
  });
  return Value::list(std::move(items));
}

Value minmax_filter(Interp& in, const Value& v, const CallArgs& a, bool want_max) {
  bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  Value attr = arg_or(a, 1, "attribute", Value::none());
  std::vector<Value> items = iterate(v);
  in.step(items.size());
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  auto key = [&](const Value& x) { return attr.is_none() ? x : attr_path(x, str_of(attr)); };
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    int c = py_compare(key(items[i]), key(items[best]), !cs);
    if (want_max ? c > 0 : c < 0) best = i;
  }
  return items[best];
}

Value dictsort_filter(Interp& in, const Value& v, const CallArgs& a) {
  if (!v.is_dict()) raise("dictsort: value must be a mapping");
  const std::size_t n = v.as_dict()->items.size();
  in.step(n * (1 + std::bit_width(n)));
  bool cs = arg_or(a, 0, "case_sensitive", Value(false)).truthy();
  std::string by = str_of(arg_or(a, 1, "by", Value("key")));
  bool rev = arg_or(a, 2, "reverse", Value(false)).truthy();
  if (by != "key" && by != "value") raise("You can only sort by either \"key\" or \"value\"");
  std::vector<Value> items;
  for (const auto& [k, val] : v.as_dict()->items) items.push_back(Value::list({k, val}, true));
  std::size_t pos = by == "key" ? 0 : 1;
  std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
    const Value& kx = x.as_list()->items[pos];
    const Value& ky = y.as_list()->items[pos];
    return rev ? py_compare(ky, kx, !cs) < 0 : py_compare(kx, ky, !cs) < 0;
  });
  return Value::list(std::move(items));
}

Value map_filter(Interp& in, const Value& v, const CallArgs& a) {
  if (!v.truthy()) return Value::generator({});  // Jinja2 walks only a true sequence
  if (!iterable_now(v)) return deferred_failure(v);
  std::vector<Value> out;
  const Value* attr = nullptr;
  for (const auto& [k, val] : a.keyword) if (k == "attribute") attr = &val;
  if (attr) {
    Value def = Value::undefined();
    for (const auto& [k, val] : a.keyword) if (k == "default") def = val;
    for (const auto& item : iterate(v)) {
      in.step();
      Value r = attr_path(item, str_of(*attr));
      out.push_back(r.is_undefined() && !def.is_undefined() ? def : r);
    }
    return Value::generator(std::move(out));
  }
  if (a.positional.empty()) raise("map requires a filter argument");
  std::string filter = str_of(a.positional[0]);
  CallArgs rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.keyword = a.keyword;
  for (const auto& item : iterate(v)) {
    in.step();
    out.push_back(apply_filter(in, filter, item, rest));
  }
  return Value::generator(std::move(out));
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<Value> iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return {};
    case Value::Kind::List: {
      auto& l = *v.as_list();
      if (l.lazy) {
        if (!l.lazy_error.empty()) raise(l.lazy_error);
        if (l.consumed) return {};
        l.consumed = true;
      }
      // Whoever walks the items does some work on each.
      if (Interp* in = Interp::current()) in->step(l.items.size());
      return l.items;
    }
    case Value::Kind::Dict: {
      if (Interp* in = Interp::current()) in->step(v.as_dict()->items.size());
      std::vector<Value> keys;
      for (const auto& kv : v.as_dict()->items) keys.push_back(kv.first);
      return keys;
    }
    case Value::Kind::String: {
      charge_current(v.as_string().size(), Interp::Work::PerChar);
      const std::string& s = v.as_string();
      std::vector<Value> out;
      Value::note_built_items(s.size());  // at most one slot per byte
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        decode_utf8(s, i);
        out.emplace_back(std::string_view(s).substr(start, i - start));
      }
      return out;
    }
    default:
      raise("'" + py_type_name(v) + "' object is not iterable");
  }
}

Value get_attr(const Value& obj, const std::string& name) {
  if (obj.is_dict()) {
    const auto& d = obj.as_dict();
    if (!d->is_namespace && is_dict_method(name)) return bound(obj, name);
    if (const Value* v = d->find_str(name)) return *v;
    return no_attr(obj, name);
  }
  if (obj.is_string() && is_str_method(name)) return bound(obj, name);
  if (obj.is_list() && !obj.as_list()->lazy && is_list_method(name, obj.as_list()->tuple)) return bound(obj, name);
  return no_attr(obj, name);
}

Value get_item(const Value& obj, const Value& key) {
  if (obj.is_dict()) {
    if (const Value* v = obj.as_dict()->find(key)) return *v;
    if (key.is_string()) return get_attr(obj, key.as_string());
    return Value::undefined("'dict object' has no attribute " + py_repr(key));
  }
  if (obj.is_list() && obj.as_list()->lazy) return Value::undefined("'generator object' is not subscriptable");
  if ((obj.is_list() || obj.is_string()) && is_intlike(key)) {
    std::int64_t i = as_i64(key);
    if (obj.is_list()) {
      const auto& items = obj.as_list()->items;
      std::int64_t j = norm_index(i, items.size());
      if (j < 0 || j >= static_cast<std::int64_t>(items.size()))
        return Value::undefined("'" + py_type_name(obj) + " object' has no element " + std::to_string(i));
      return items[static_cast<std::size_t>(j)];
    }
    const std::string& s = obj.as_string();
    charge_current(2 * s.size(), Interp::Work::Decode);  // counted, then walked
    const std::size_t n = utf8_length(s);
    std::int64_t j = norm_index(i, n);
    if (j < 0 || j >= static_cast<std::int64_t>(n))
      return Value::undefined("'str object' has no element " + std::to_string(i));
    std::size_t at = 0;
    for (std::int64_t k = 0; k < j; ++k) decode_utf8(s, at);
    std::size_t end = at;
    decode_utf8(s, end);
    return Value(s.substr(at, end - at));
  }
  if (key.is_string()) return get_attr(obj, key.as_string());
  return Value::undefined("'" + py_type_name(obj) + " object' has no element " + py_repr(key));
}

Value slice_value(Interp& in, const Value& obj, const Value& start, const Value& stop,
                  const Value& step) {
  const bool is_str = obj.is_string();
  // Byte offset of every character and of the end, for strings.
  std::vector<std::size_t> offsets;
  std::size_t n;
  if (is_str) {
    const std::string& s = obj.as_string();
    in.charge_text(s.size(), Interp::Work::Decode);
    in.charge_built((utf8_length(s) + 1) * sizeof(std::size_t));
    for (std::size_t i = 0; i < s.size();) {
      offsets.push_back(i);
      decode_utf8(s, i);
    }
    offsets.push_back(s.size());
    n = offsets.size() - 1;
  } else if (obj.is_list() && !obj.as_list()->lazy) {
    n = obj.as_list()->items.size();
  } else {
    raise("'" + py_type_name(obj) + "' object is not subscriptable");
  }
  std::int64_t st = step.is_none() ? 1 : to_int_arg(step, "slice step");
  if (st == 0) raise("slice step cannot be zero");
  const std::int64_t len = static_cast<std::int64_t>(n);
  auto adjust = [&](const Value& v, std::int64_t def_pos, std::int64_t def_neg) {
    if (v.is_none()) return st > 0 ? def_pos : def_neg;
    std::int64_t i = to_int_arg(v, "slice index");
    if (i < 0) {
      i = i < -len ? (st < 0 ? -1 : 0) : i + len;
    } else if (i >= len) {
      i = st < 0 ? len - 1 : len;
    }
    return i;
  };
  const std::int64_t b = adjust(start, 0, len - 1);
  const std::int64_t e = adjust(stop, len, -1);
  const __int128 count = stride_count(b, e, st);
  const __int128 wide_step = st;
  in.step(static_cast<std::uint64_t>(count));
  auto index = [&](__int128 k) { return static_cast<std::size_t>(b + k * wide_step); };
  if (is_str) {
    const std::string& s = obj.as_string();
    std::string out;
    for (__int128 k = 0; k < count; ++k) {
      std::size_t i = index(k);
      out.append(s, offsets[i], offsets[i + 1] - offsets[i]);
    }
    return Value(std::move(out));
  }
  const auto& src = obj.as_list()->items;
  std::vector<Value> items;
  items.reserve(static_cast<std::size_t>(count));
  for (__int128 k = 0; k < count; ++k) items.push_back(src[index(k)]);
  return Value::list(std::move(items), obj.as_list()->tuple);
}

bool contains(const Value& container, const Value& item) {
  if (Interp* in = Interp::current()) in->charge_scan(container);
  if (container.is_string()) {
    if (!item.is_string()) raise("'in <string>' requires string as left operand, not " + py_type_name(item));
    return container.as_string().find(item.as_string()) != std::string::npos;
  }
  if (container.is_list()) {
    for (const auto& e : container.as_list()->items) if (py_equal(e, item)) return true;
    return false;
  }
  if (container.is_dict()) return container.as_dict()->find(item) != nullptr;
  if (container.is_undefined()) return false;  // an undefined value iterates as empty
  raise("argument of type '" + py_type_name(container) + "' is not iterable");
}

bool compare_op(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return py_equal(a, b);
  if (op == "!=") return !py_equal(a, b);
  if (op == "in") return contains(b, a);
  if (op == "notin") return !contains(b, a);
  int c = py_compare(a, b);
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  return c >= 0;
}

Value binary_op(Interp& in, const std::string& op, const Value& a, const Value& b) {
  if (op == "~") {
    std::string s = str_of(a);
    std::string t = str_of(b);
    in.check_size(s.size() + t.size());
    return Value(s + t);
  }
  require_defined(a);
  require_defined(b);
  if (op == "%" && a.is_string()) return Value(percent_format(in, a.as_string(), b));
  if (op == "+") {
    if (a.is_string() && b.is_string()) {
      in.check_size(a.as_string().size() + b.as_string().size());
      return Value(a.as_string() + b.as_string());
    }
    if (a.is_list() && b.is_list() && a.as_list()->tuple == b.as_list()->tuple) {
      std::vector<Value> items = a.as_list()->items;
      in.step(items.size() + b.as_list()->items.size());
      items.insert(items.end(), b.as_list()->items.begin(), b.as_list()->items.end());
      return Value::list(std::move(items), a.as_list()->tuple);
    }
  }
  if (op == "*") {
    const Value* seq = (a.is_string() || a.is_list()) ? &a : (b.is_string() || b.is_list()) ? &b : nullptr;
    const Value* cnt = seq == &a ? &b : &a;
    if (seq && is_intlike(*cnt)) {
      std::int64_t k = std::max<std::int64_t>(0, as_i64(*cnt));
      // An empty sequence repeated any number of times stays empty.
      if (seq->is_string() ? seq->as_string().empty() : seq->as_list()->items.empty()) k = std::min<std::int64_t>(k, 1);
      if (seq->is_string()) {
        if (k > 0) in.check_size(seq->as_string().size() * static_cast<std::size_t>(std::min<std::int64_t>(k, INT32_MAX)));
        std::string out;
        for (std::int64_t i = 0; i < k; ++i) out += seq->as_string();
        return Value(std::move(out));
      }
      const auto& src = seq->as_list()->items;
      if (k > 0 && src.size() * static_cast<std::size_t>(std::min<std::int64_t>(k, INT32_MAX)) > (1u << 24)) raise("list too large");
      std::vector<Value> out;
      for (std::int64_t i = 0; i < k; ++i) out.insert(out.end(), src.begin(), src.end());
      return Value::list(std::move(out), seq->as_list()->tuple);
    }
  }
  if (!a.is_number() || !b.is_number()) raise(type_err_operands(op, a, b));
  bool ints = is_intlike(a) && is_intlike(b);
  if (op == "/") {
    if (b.to_double() == 0.0) raise("division by zero");
    return Value(a.to_double() / b.to_double());
  }
  if (ints) {
    long double x = static_cast<long double>(as_i64(a));
    long double y = static_cast<long double>(as_i64(b));
    std::int64_t xi = as_i64(a), yi = as_i64(b);
    if (op == "+") return Value(checked(x + y));
    if (op == "-") return Value(checked(x - y));
    if (op == "*") return Value(checked(x * y));
    if (op == "//" || op == "%") {
      if (yi == 0) raise("integer division or modulo by zero");
      if (xi == INT64_MIN && yi == -1) raise("integer overflow");
      std::int64_t q = xi / yi;
      std::int64_t r = xi % yi;
      if (r != 0 && ((r < 0) != (yi < 0))) {
        --q;
        r += yi;
      }
      return Value(op == "//" ? q : r);
    }
    if (op == "**") {
      if (yi < 0) {
        if (xi == 0) raise("0.0 cannot be raised to a negative power");
        return Value(std::pow(static_cast<double>(xi), static_cast<double>(yi)));
      }
      long double r = 1;
      for (std::int64_t i = 0; i < yi; ++i) {
        r *= x;
        if (r > static_cast<long double>(INT64_MAX) || r < static_cast<long double>(INT64_MIN)) raise("integer overflow");
        if (r == 0 || r == 1) break;
      }
      if (r == 1 && x == -1 && (yi % 2)) r = -1;
      return Value(checked(r));
    }
  } else {
    double x = a.to_double(), y = b.to_double();
    if (op == "+") return Value(x + y);
    if (op == "-") return Value(x - y);
    if (op == "*") return Value(x * y);
    if (op == "//" || op == "%") {
      if (y == 0.0) raise("float division by zero");
      // CPython's float divmod: the quotient comes from the exact remainder.
      double m = std::fmod(x, y);
      double div = (x - m) / y;
      if (m != 0.0) {
        if ((y < 0) != (m < 0)) {
          m += y;
          div -= 1.0;
        }
      } else {
        m = std::copysign(0.0, y);
      }
      if (op == "%") return Value(m);
      if (div == 0.0) return Value(std::copysign(0.0, x / y));
      double floordiv = std::floor(div);
      if (div - floordiv > 0.5) floordiv += 1.0;
      return Value(floordiv);
    }
    if (op == "**") {
      if (x == 0.0 && y < 0) raise("0.0 cannot be raised to a negative power");
      double r = std::pow(x, y);
      if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) raise("(34, 'Numerical result out of range')");
      return Value(r);
    }
  }
  raise(type_err_operands(op, a, b));
}

bool known_filter(std::string_view name) {
  static const char* const names[] = {
      "length", "count", "string", "safe", "e", "escape", "forceescape", "trim", "lower", "upper",
      "capitalize", "title", "default", "d", "first", "last", "join", "items", "list", "map", "select",
      "reject", "selectattr", "rejectattr", "reverse", "replace", "int", "float", "tojson", "unique",
      "round", "abs", "indent", "batch", "dictsort", "sum", "sort", "min", "max", "format", "attr",
      "center", "wordcount"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

bool known_test(std::string_view name) {
  static const char* const names[] = {
      "defined", "undefined", "none", "boolean", "true", "false", "integer", "float", "number",
      "string", "mapping", "iterable", "sequence", "callable", "escaped", "lower", "upper", "odd",
      "even", "divisibleby", "sameas", "in", "eq", "equalto", "==", "ne", "!=", "lt", "lessthan", "<",
      "le", "<=", "gt", "greaterthan", ">", "ge", ">="};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// What a filter costs per byte of a string input; filters that walk the
// characters pay through iterate().
Interp::Work filter_work(std::string_view name) {
  if (name == "title" || name == "wordcount" || name == "int" || name == "float") return Interp::Work::PerChar;
  if (name == "lower" || name == "upper" || name == "capitalize" || name == "trim" || name == "e" ||
      name == "escape" || name == "forceescape" || name == "reverse" || name == "replace" ||
      name == "indent" || name == "tojson" || name == "center" || name == "format")
    return Interp::Work::Transform;
  return Interp::Work::Decode;
}

Value apply_filter(Interp& in, const std::string& name, const Value& v, const CallArgs& a) {
  in.step();
  if (v.is_string()) in.charge_text(v.as_string().size(), filter_work(name));
  if (name == "length" || name == "count") return Value(len_of(v));
  if (name == "string") return Value(str_of(v));
  if (name == "safe") return v.is_string() ? v : Value(str_of(v));
  if (name == "e" || name == "escape" || name == "forceescape") return Value(html_escape(str_of(v)));
  if (name == "trim") {
    Value chars = arg_or(a, 0, "chars", Value::none());
    std::string cs = chars.is_none() ? "" : str_of(chars);
    return Value(py_strip(str_of(v), chars.is_none() ? nullptr : &cs, true, true));
  }
  if (name == "lower") return Value(py_lower(str_of(v)));
  if (name == "upper") return Value(py_upper(str_of(v)));
  if (name == "capitalize") return Value(py_capitalize(str_of(v)));
  if (name == "title") return Value(jinja_title(str_of(v)));
  if (name == "default" || name == "d") {
    Value def = arg_or(a, 0, "default_value", Value(""));
    bool boolean = arg_or(a, 1, "boolean", Value(false)).truthy();
    if (v.is_undefined() || (boolean && !v.truthy())) return def;
    return v;
  }
  if (name == "first") {
    if (v.is_string()) {
      if (v.as_string().empty()) return Value::undefined("No first item, sequence was empty.");
      std::size_t end = 0;
      decode_utf8(v.as_string(), end);
      return Value(v.as_string().substr(0, end));
    }
    if (v.is_list()) return v.as_list()->items.empty() ? Value::undefined("No first item, sequence was empty.") : v.as_list()->items.front();
    auto items = iterate(v);
    return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
  }
  if (name == "last") {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.empty()) return Value::undefined("No last item, sequence was empty.");
      std::size_t at = 0;
      for (std::size_t i = 0; i < s.size();) {
        at = i;
        decode_utf8(s, i);
      }
      return Value(s.substr(at));
    }
    auto items = iterate(v);
    return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
  }
  if (name == "join") {
    std::string sep = str_of(arg_or(a, 0, "d", Value("")));
    Value attr = arg_or(a, 1, "attribute", Value::none());
    std::string out;
    bool first = true;
    for (const auto& item : iterate(v)) {
      in.step();
      if (!first) out += sep;
      first = false;
      out += str_of(attr.is_none() ? item : attr_path(item, str_of(attr)));
      in.check_size(out.size());
    }
    return Value(std::move(out));
  }
  if (name == "items") {
    if (v.is_undefined()) return Value::generator({});
    if (!v.is_dict()) raise("Can only get item pairs from a mapping.");
    return Value::generator(call_dict_method(v.as_dict(), "items", {}).as_list()->items);
  }
  if (name == "list") return Value::list(iterate(v));
  if (name == "map") return map_filter(in, v, a);
  if (name == "select" || name == "reject") return select_like(in, v, a, false, name == "select");
  if (name == "selectattr" || name == "rejectattr") return select_like(in, v, a, true, name == "selectattr");
  if (name == "reverse") {
    if (v.is_string()) {
      auto u = to_u32(v.as_string());
      std::reverse(u.begin(), u.end());
      return Value(from_u32(u));
    }
    bool was_lazy = v.is_list() && v.as_list()->lazy;
    auto items = iterate(v);
    std::reverse(items.begin(), items.end());
    // reversed() of a list is an iterator; a generator becomes a list
    return was_lazy ? Value::list(std::move(items)) : Value::generator(std::move(items));
  }
  if (name == "replace") {
    const Value* o = arg(a, 0, "old");
    const Value* n = arg(a, 1, "new");
    if (!o || !n) raise("replace filter needs old and new");
    Value count = arg_or(a, 2, "count", Value::none());
    return Value(checked_replace(str_of(v), str_of(*o), str_of(*n), count.is_none() ? -1 : static_cast<long>(to_int_arg(count, "count"))));
  }
  if (name == "int" || name == "float") {
    require_defined(v);
    return name == "int" ? int_filter(v, a) : float_filter(v, a);
  }
  if (name == "tojson") return tojson_filter(in, v, a);
  if (name == "unique") return unique_filter(in, v, a);
  if (name == "round") return round_filter(v, a);
  if (name == "abs") {
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    if (is_intlike(v)) {
      std::int64_t x = as_i64(v);
      if (x == INT64_MIN) raise("integer overflow");
      return Value(x < 0 ? -x : x);
    }
    raise("bad operand type for abs(): '" + py_type_name(v) + "'");
  }
  if (name == "indent") {
    require_defined(v);
    Value r = indent_filter(v, a);
    in.check_size(r.as_string().size());
    return r;
  }
  if (name == "batch") {
    std::int64_t n = to_int_arg(arg_or(a, 0, "linecount", Value(1)), "linecount");
    if (n <= 0) raise("batch size must be positive");
    if (!iterable_now(v)) return deferred_failure(v);
    Value fill = arg_or(a, 1, "fill_with", Value::none());
    std::vector<Value> out;
    std::vector<Value> cur;
    for (const auto& item : iterate(v)) {
      cur.push_back(item);
      if (static_cast<std::int64_t>(cur.size()) == n) {
        out.push_back(Value::list(std::move(cur)));
        cur.clear();
      }
    }
    if (!cur.empty()) {
      if (!fill.is_none()) while (static_cast<std::int64_t>(cur.size()) < n) cur.push_back(fill);
      out.push_back(Value::list(std::move(cur)));
    }
    return Value::generator(std::move(out));
  }
  if (name == "dictsort") return dictsort_filter(in, v, a);
  if (name == "sum") {
    Value attr = arg_or(a, 0, "attribute", Value::none());
    Value total = arg_or(a, 1, "start", Value(0));
    for (const auto& item : iterate(v)) {
      in.step();
      total = binary_op(in, "+", total, attr.is_none() ? item : attr_path(item, str_of(attr)));
    }
    return total;
  }
  if (name == "sort") return sort_filter(in, v, a);
  if (name == "min" || name == "max") return minmax_filter(in, v, a, name == "max");
  if (name == "format") {
    Value args = a.positional.size() == 1 && a.positional[0].is_dict() ? a.positional[0] : Value::list(a.positional, true);
    if (!a.keyword.empty()) {
      auto d = Value::dict();
      for (const auto& [k, val] : a.keyword) d.as_dict()->set(Value(k), val);
      args = d;
    }
    return Value(percent_format(in, str_of(v), args));
  }
  if (name == "attr") return get_attr(v, str_of(arg_or(a, 0, "name", Value(""))));
  if (name == "center") {
    std::int64_t w = std::min<std::int64_t>(to_int_arg(arg_or(a, 0, "width", Value(80)), "width"), 1 << 24);
    CallArgs ca;
    ca.positional.push_back(Value(w));
    return call_str_method(str_of(v), "center", ca);
  }
  if (name == "wordcount") {
    std::int64_t words = 0;
    bool in_word = false;
    for (char32_t c : to_u32(str_of(v))) {
      bool w = c == '_' || py_isalnum(c);
      if (w && !in_word) ++words;
      in_word = w;
    }
    return Value(words);
  }
  raise("No filter named '" + name + "'.");
}

bool apply_test(Interp& in, const std::string& name, const Value& v, const CallArgs& a) {
  in.step();
  auto other = [&]() -> const Value& {
    if (a.positional.empty()) raise("test '" + name + "' needs an argument");
    return a.positional[0];
  };
  if (name == "defined") return !v.is_undefined();
  if (name == "undefined") return v.is_undefined();
  if (name == "none") return v.is_none();
  if (name == "boolean") return v.is_bool();
  if (name == "true") return v.is_bool() && v.as_bool();
  if (name == "false") return v.is_bool() && !v.as_bool();
  if (name == "integer") return v.is_int();
  if (name == "float") return v.is_float();
  if (name == "number") return v.is_number();
  if (name == "string") return v.is_string();
  if (name == "mapping") return v.is_dict();
  if (name == "iterable") return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
  if (name == "sequence") return v.is_string() || (v.is_list() && !v.as_list()->lazy) || v.is_dict() || v.is_undefined();
  if (name == "callable") return v.is_callable() || v.is_undefined();
  if (name == "escaped") return false;
  if (name == "lower" || name == "upper") {
    if (v.is_string()) in.charge_text(v.as_string().size(), Interp::Work::PerChar);
    CallArgs none;
    return call_str_method(str_of(v), name == "lower" ? "islower" : "isupper", none).as_bool();
  }
  // value % n == r, with Python's `%` (numbers, or string formatting)
  if (name == "odd" || name == "even") return py_equal(binary_op(in, "%", v, Value(2)), Value(name == "odd" ? 1 : 0));
  if (name == "divisibleby") return py_equal(binary_op(in, "%", v, other()), Value(0));
  if (name == "sameas") {
    const Value& o = other();
    if (v.kind() != o.kind()) return false;
    if (v.is_list()) return v.as_list() == o.as_list();
    if (v.is_dict()) return v.as_dict() == o.as_dict();
    return py_equal(v, o);
  }
  if (name == "in") return contains(other(), v);
  if (name == "eq" || name == "equalto" || name == "==") return py_equal(v, other());
  if (name == "ne" || name == "!=") return !py_equal(v, other());
  if (name == "lt" || name == "lessthan" || name == "<") return py_compare(v, other()) < 0;
  if (name == "le" || name == "<=") return py_compare(v, other()) <= 0;
  if (name == "gt" || name == "greaterthan" || name == ">") return py_compare(v, other()) > 0;
  if (name == "ge" || name == ">=") return py_compare(v, other()) >= 0;
  raise("No test named '" + name + "'.");
}

void refuse_self_insert(const Value& inserted, const Value& container) {
  refuse_cycle(inserted, container.is_list() ? static_cast<const void*>(container.as_list().get())
                                             : static_cast<const void*>(container.as_dict().get()));
}

Value builtin_global(Interp& in, const std::string& name) {
  std::uint64_t max_range = in.limits().max_range;
  if (name == "range") {
    return Value::function("range", [max_range](const CallArgs& a) -> std::expected<Value, std::string> {
      std::int64_t start = 0, stop = 0, st = 1;
      auto n = a.positional.size();
      if (n == 0 || n > 3) return std::unexpected("range expected 1 to 3 arguments");
      std::vector<std::int64_t> xs;
      for (const auto& v : a.positional) xs.push_back(to_int_arg(v, "range"));
      if (n == 1) stop = xs[0];
      else { start = xs[0]; stop = xs[1]; if (n == 3) st = xs[2]; }
      if (st == 0) return std::unexpected("range() arg 3 must not be zero");
      const __int128 count = stride_count(start, stop, st);
      const __int128 wide_step = st;
      if (count > static_cast<__int128>(max_range)) return std::unexpected("range too large");
      if (Interp* in = Interp::current(); in && count > 0) in->step(static_cast<std::uint64_t>(count));
      std::vector<Value> out;
      out.reserve(static_cast<std::size_t>(count));
      for (__int128 k = 0; k < count; ++k) out.emplace_back(static_cast<std::int64_t>(start + k * wide_step));
      return Value::list(std::move(out));
    });
  }
  if (name == "dict") {
    return Value::function("dict", [](const CallArgs& a) -> std::expected<Value, std::string> {
      auto d = Value::dict();
      if (!a.positional.empty()) call_dict_method(d.as_dict(), "update", CallArgs{{a.positional[0]}, {}});
      for (const auto& [k, v] : a.keyword) d.as_dict()->set(Value(k), v);
      return d;
    });
  }
  if (name == "namespace") {
    return Value::function("namespace", [](const CallArgs& a) -> std::expected<Value, std::string> {
      auto d = Value::dict();
      d.as_dict()->is_namespace = true;
      if (!a.positional.empty() && a.positional[0].is_dict())
        for (const auto& [k, v] : a.positional[0].as_dict()->items) d.as_dict()->set(k, v);
      for (const auto& [k, v] : a.keyword) d.as_dict()->set(Value(k), v);
      return d;
    });
  }
  if (name == "joiner") {
    return Value::function("joiner", [](const CallArgs& a) -> std::expected<Value, std::string> {
      std::string sep = a.positional.empty() ? ", " : py_str(a.positional[0]);
      auto used = std::make_shared<bool>(false);
      return Value::function("joiner", [sep, used](const CallArgs&) -> std::expected<Value, std::string> {
        if (!*used) {
          *used = true;
          return Value("");
        }
        return Value(sep);
      });
    });
  }
  if (name == "cycler") {
    return Value::function("cycler", [](const CallArgs& a) -> std::expected<Value, std::string> {
      if (a.positional.empty()) return std::unexpected("at least one item has to be provided");
      auto items = std::make_shared<std::vector<Value>>(a.positional);
      auto pos = std::make_shared<std::size_t>(0);
      auto obj = Value::dict();
      std::weak_ptr<Dict> self = obj.as_dict();
      obj.as_dict()->set(Value("current"), (*items)[0]);
      obj.as_dict()->set(Value("next"), Value::function("next", [items, pos, self](const CallArgs&) -> std::expected<Value, std::string> {
        Value r = (*items)[*pos];
        *pos = (*pos + 1) % items->size();
        if (auto d = self.lock()) d->set(Value("current"), (*items)[*pos]);
        return r;
      }));
      obj.as_dict()->set(Value("reset"), Value::function("reset", [items, pos, self](const CallArgs&) -> std::expected<Value, std::string> {
        *pos = 0;
        if (auto d = self.lock()) d->set(Value("current"), (*items)[0]);
        return Value::none();
      }));
      obj.as_dict()->is_namespace = true;  // attribute access only, no dict methods
      return obj;
    });
  }
  return Value::undefined();
}

}  // namespace quillet::jinja::detail
