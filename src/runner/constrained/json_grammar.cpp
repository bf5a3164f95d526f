#include "runner/constrained/json_grammar.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/display.hpp"

namespace quillet::runner::constrained {

using nlohmann::ordered_json;

namespace {

constexpr const char* kRefused[] = {
    "anyOf", "oneOf", "allOf", "not", "$ref", "$defs", "definitions", "patternProperties",
    "pattern", "format", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
    "minLength", "maxLength", "minItems", "maxItems", "uniqueItems", "additionalItems", "if",
    "then", "else", "const", "multipleOf"};

bool needs_escaping(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
}

std::string quoted(const std::string& s) { return common::debug_str(s); }

std::uint32_t add(std::vector<JsonNode>& nodes, JsonNode n) {
  nodes.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

std::uint32_t simple(std::vector<JsonNode>& nodes, JsonNodeKind k) {
  JsonNode n;
  n.kind = k;
  return add(nodes, std::move(n));
}

std::uint32_t array_of(std::vector<JsonNode>& nodes, std::uint32_t item) {
  JsonNode n;
  n.kind = JsonNodeKind::ArrayNode;
  n.item = item;
  return add(nodes, std::move(n));
}

std::uint32_t enum_node(std::vector<JsonNode>& nodes, std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  JsonNode n;
  n.kind = JsonNodeKind::EnumNode;
  n.values = std::move(values);
  return add(nodes, std::move(n));
}

struct StrictError {
  std::string message;
};

std::uint32_t compile_strict(std::vector<JsonNode>& nodes, const ordered_json& s, int depth) {
  if (depth > 128) throw StrictError{"schema nesting too deep"};
  if (!s.is_object()) throw StrictError{"schema node must be a JSON object"};
  for (const char* kw : kRefused) {
    if (s.contains(kw))
      throw StrictError{"unsupported JSON-schema keyword " + quoted(kw) + " (strict structured-output subset)"};
  }
  auto type = s.find("type");
  if (type == s.end() || !type->is_string()) throw StrictError{"schema node needs a string `type`"};
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "null") return simple(nodes, JsonNodeKind::NullNode);
  if (t == "number") return simple(nodes, JsonNodeKind::NumberNode);
  if (t == "integer") return simple(nodes, JsonNodeKind::IntegerNode);
  if (t == "boolean") return simple(nodes, JsonNodeKind::BooleanNode);
  if (t == "array") {
    auto items = s.find("items");
    if (items == s.end()) throw StrictError{"array schema needs `items`"};
    return array_of(nodes, compile_strict(nodes, *items, depth + 1));
  }
  if (t == "object") {
    auto props = s.find("properties");
    if (props == s.end() || !props->is_object()) throw StrictError{"object schema needs `properties`"};
    auto extra = s.find("additionalProperties");
    if (extra != s.end() && !(extra->is_boolean() && !extra->get<bool>()))
      throw StrictError{"object schema needs `additionalProperties: false`"};
    std::vector<std::string> required;
    if (auto req = s.find("required"); req != s.end() && req->is_array()) {
      for (const auto& r : *req) {
        if (r.is_string()) required.push_back(r.get<std::string>());
      }
    }
    // Each property exactly once: a repeated name would leave another out.
    std::vector<std::string> distinct = required;
    std::sort(distinct.begin(), distinct.end());
    // The ordered object looks keys up by a scan: index it once.
    std::unordered_map<std::string_view, const ordered_json*> by_key;
    for (const auto& [k, v] : props->items()) by_key.emplace(k, &v);
    bool all_named = std::all_of(required.begin(), required.end(),
                                 [&](const std::string& k) { return by_key.contains(k); });
    if (required.size() != props->size() || !all_named ||
        std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end())
      throw StrictError{"strict mode: `required` must list every property (emission order)"};
    for (const auto& k : required) {
      if (needs_escaping(k)) throw StrictError{"property key " + quoted(k) + " needs escaping (unsupported)"};
    }
    std::vector<JsonProperty> out;
    for (const auto& k : required) out.push_back({k, compile_strict(nodes, *by_key.at(k), depth + 1), true});
    JsonNode n;
    n.kind = JsonNodeKind::ObjectNode;
    n.properties = std::move(out);
    return add(nodes, std::move(n));
  }
  if (t == "string") {
    auto en = s.find("enum");
    if (en == s.end()) return simple(nodes, JsonNodeKind::StringNode);
    if (!en->is_array()) throw StrictError{"`enum` must be an array"};
    std::vector<std::string> values;
    for (const auto& v : *en) {
      if (!v.is_string()) throw StrictError{"enum variants must be strings"};
      values.push_back(v.get<std::string>());
    }
    if (values.empty()) throw StrictError{"`enum` must not be empty"};
    for (const auto& v : values) {
      if (needs_escaping(v)) throw StrictError{"enum variant " + quoted(v) + " needs escaping (unsupported)"};
    }
    return enum_node(nodes, std::move(values));
  }
  throw StrictError{"unsupported schema type " + quoted(t)};
}

}  // namespace

std::expected<std::shared_ptr<const JsonGrammar>, std::string> compile_response_format_schema(
    const ordered_json& schema) {
  auto g = std::make_shared<JsonGrammar>();
  try {
    g->root = compile_strict(g->nodes, schema, 0);
  } catch (const StrictError& e) {
    return std::unexpected(e.message);
  }
  return std::shared_ptr<const JsonGrammar>(std::move(g));
}

std::shared_ptr<const JsonGrammar> json_object_grammar() {
  static const std::shared_ptr<const JsonGrammar> g = [] {
    auto x = std::make_shared<JsonGrammar>();
    x->nodes.push_back(JsonNode{});
    x->root = 0;
    return std::shared_ptr<const JsonGrammar>(std::move(x));
  }();
  return g;
}

namespace {

std::uint32_t lenient(std::vector<JsonNode>& nodes, const ordered_json& s, int depth) {
  if (depth > 128 || !s.is_object()) return simple(nodes, JsonNodeKind::AnyNode);
  for (const char* kw : kRefused) {
    if (s.contains(kw)) return simple(nodes, JsonNodeKind::AnyNode);
  }
  auto type = s.find("type");
  if (type == s.end() || !type->is_string()) return simple(nodes, JsonNodeKind::AnyNode);
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "array") {
    auto items = s.find("items");
    if (items == s.end()) return simple(nodes, JsonNodeKind::AnyNode);
    return array_of(nodes, lenient(nodes, *items, depth + 1));
  }
  if (t == "object") {
    auto props = s.find("properties");
    if (props == s.end() || !props->is_object()) return simple(nodes, JsonNodeKind::AnyNode);
    auto req = s.find("required");
    return compile_lenient_object(nodes, &*props, req == s.end() ? nullptr : &*req, depth + 1);
  }
  if (t == "string") {
    auto en = s.find("enum");
    if (en == s.end()) return simple(nodes, JsonNodeKind::StringNode);
    if (!en->is_array() || en->empty()) return simple(nodes, JsonNodeKind::AnyNode);
    std::vector<std::string> values;
    for (const auto& v : *en) {
      if (!v.is_string() || needs_escaping(v.get<std::string>())) return simple(nodes, JsonNodeKind::AnyNode);
      values.push_back(v.get<std::string>());
    }
    return enum_node(nodes, std::move(values));
  }
  if (t == "number") return simple(nodes, JsonNodeKind::NumberNode);
  if (t == "integer") return simple(nodes, JsonNodeKind::IntegerNode);
  if (t == "boolean") return simple(nodes, JsonNodeKind::BooleanNode);
  if (t == "null") return simple(nodes, JsonNodeKind::NullNode);
  return simple(nodes, JsonNodeKind::AnyNode);
}

}  // namespace

std::uint32_t compile_lenient_node(std::vector<JsonNode>& nodes, const ordered_json& schema) {
  return lenient(nodes, schema, 0);
}

std::uint32_t compile_lenient_object(std::vector<JsonNode>& nodes, const ordered_json* properties,
                                     const ordered_json* required, int depth) {
  if (!properties || !properties->is_object() || properties->empty() || properties->size() > 32)
    return simple(nodes, JsonNodeKind::AnyNode);
  std::vector<std::string> keys;
  for (const auto& [k, v] : properties->items()) {
    if (needs_escaping(k)) return simple(nodes, JsonNodeKind::AnyNode);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<JsonProperty> props;
  for (const auto& k : keys) {
    bool req = false;
    if (required && required->is_array()) {
      for (const auto& r : *required) req = req || (r.is_string() && r.get_ref<const std::string&>() == k);
    }
    props.push_back({k, lenient(nodes, properties->at(k), depth + 1), req});
  }
  JsonNode n;
  n.kind = JsonNodeKind::LaxObjectNode;
  n.properties = std::move(props);
  return add(nodes, std::move(n));
}

// ---- scanner ----

namespace {

enum ObjPhase : std::uint8_t { KeyOpen, Key, Colon, InValue, Next };
enum StrPhase : std::uint8_t { Body, Esc, Uni };
constexpr const char* kLiterals[] = {"true", "false", "null"};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_hex(std::uint8_t b) { return is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
bool num_end_phase(std::uint8_t p) { return p == 1 || p == 2 || p == 4 || p == 7; }

using Frame = JsonScanner::Frame;
using FK = JsonScanner::FrameKind;

Frame make(FK k, std::uint32_t node) {
  Frame f{};
  f.kind = k;
  f.node = node;
  return f;
}

// One string byte; returns 0 reject, 1 continue, 2 closing quote.
int string_byte(std::uint8_t& phase, std::uint8_t& due, std::uint8_t b) {
  switch (phase) {
    case Body:
      if (b == '"') return 2;
      if (b == '\\') {
        phase = Esc;
        return 1;
      }
      return b < 0x20 ? 0 : 1;
    case Esc:
      if (b == '"' || b == '/' || b == '\\' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
        phase = Body;
        return 1;
      }
      if (b == 'u') {
        phase = Uni;
        due = 4;
        return 1;
      }
      return 0;
    default:
      if (!is_hex(b)) return 0;
      if (--due == 0) phase = Body;
      return 1;
  }
}

}  // namespace

JsonScanner::JsonScanner(const JsonGrammar* grammar, std::uint32_t node) : grammar_(grammar) {
  push(make(FK::Value, node));
}

bool JsonScanner::push(const Frame& f) {
  if (size_ >= kMaxDepth) return false;
  if (size_ < kInline) {
    small_[size_] = f;
  } else {
    big_.resize(size_ - kInline);
    big_.push_back(f);
  }
  ++size_;
  return true;
}

void JsonScanner::pop() {
  --size_;
  if (size_ >= kInline) big_.resize(size_ - kInline);
}

void JsonScanner::close_top() {
  pop();
  if (size_ == 0) {
    complete_ = true;
    return;
  }
  Frame& p = top();
  switch (p.kind) {
    case FK::Obj:
    case FK::ObjLax:
    case FK::AnyObj:
      p.phase = Next;
      break;
    case FK::Arr:
    case FK::AnyArr:
      p.flag = 0;
      break;
    default:
      break;  // cannot happen: only containers hold children
  }
}

bool JsonScanner::number_may_end() const {
  return size_ == 1 && at(0).kind == FK::Num && num_end_phase(at(0).phase);
}

bool JsonScanner::value_start(Frame& f, std::uint8_t b) {
  const JsonNode& n = grammar_->nodes[f.node];
  auto num = [&](bool integer_only) {
    if (b != '-' && !is_digit(b)) return false;
    Frame x = make(FK::Num, f.node);
    x.phase = b == '-' ? 0 : b == '0' ? 1 : 2;
    x.flag = integer_only;
    x.aux = 1;
    f = x;
    return true;
  };
  auto lit = [&](std::uint32_t which) {
    Frame x = make(FK::Lit, f.node);
    x.idx = which;
    x.pos = 1;
    f = x;
    return true;
  };
  switch (n.kind) {
    case JsonNodeKind::AnyNode:
      if (b == '"') {
        f = make(FK::Str, f.node);
        return true;
      }
      if (b == '[') {
        Frame x = make(FK::AnyArr, f.node);
        x.flag = 1;
        f = x;
        return true;
      }
      if (b == '{') {
        Frame x = make(FK::AnyObj, f.node);
        x.flag = 1;
        f = x;
        return true;
      }
      if (b == 't') return lit(0);
      if (b == 'f') return lit(1);
      if (b == 'n') return lit(2);
      return num(false);
    case JsonNodeKind::ObjectNode:
    case JsonNodeKind::LaxObjectNode: {
      if (b != '{') return false;
      Frame x = make(n.kind == JsonNodeKind::ObjectNode ? FK::Obj : FK::ObjLax, f.node);
      x.flag = 1;
      f = x;
      return true;
    }
    case JsonNodeKind::ArrayNode: {
      if (b != '[') return false;
      Frame x = make(FK::Arr, f.node);
      x.flag = 1;
      f = x;
      return true;
    }
    case JsonNodeKind::StringNode:
      if (b != '"') return false;
      f = make(FK::Str, f.node);
      return true;
    case JsonNodeKind::EnumNode: {
      if (b != '"') return false;
      Frame x = make(FK::EnumStr, f.node);
      x.idx = 0;
      x.mask = static_cast<std::uint32_t>(n.values.size());
      f = x;
      return true;
    }
    case JsonNodeKind::NumberNode:
      return num(false);
    case JsonNodeKind::IntegerNode:
      return num(true);
    case JsonNodeKind::BooleanNode:
      if (b == 't') return lit(0);
      if (b == 'f') return lit(1);
      return false;
    case JsonNodeKind::NullNode:
      return b == 'n' && lit(2);
  }
  return false;
}

bool JsonScanner::step(std::uint8_t b) {
  Frame& f = top();
  const JsonNode& n = grammar_->nodes[f.node];
  switch (f.kind) {
    case FK::Value:
      return value_start(f, b);
    case FK::Arr:
    case FK::AnyArr: {
      if (b == ']') {
        close_top();
        return true;
      }
      std::uint32_t item = f.kind == FK::Arr ? n.item : f.node;
      if (f.flag) {
        f.flag = 0;
        if (!push(make(FK::Value, item))) return false;
        return value_start(top(), b);
      }
      if (b == ',') return push(make(FK::Value, item));
      return false;
    }
    case FK::Obj: {
      switch (f.phase) {
        case KeyOpen:
          if (n.properties.empty()) {
            if (b != '}') return false;
            close_top();
            return true;
          }
          if (b != '"') return false;
          f.phase = Key;
          f.pos = 0;
          return true;
        case Key: {
          const std::string& key = n.properties[f.idx].key;
          if (f.pos < key.size()) {
            if (b != static_cast<std::uint8_t>(key[f.pos])) return false;
            ++f.pos;
            return true;
          }
          if (b != '"') return false;
          f.phase = Colon;
          return true;
        }
        case Colon:
          if (b != ':') return false;
          f.phase = InValue;
          return push(make(FK::Value, n.properties[f.idx].node));
        case Next:
          if (f.idx + 1 >= n.properties.size()) {
            if (b != '}') return false;
            close_top();
            return true;
          }
          if (b != ',') return false;
          ++f.idx;
          f.phase = KeyOpen;
          return true;
        default:
          return false;
      }
    }
    case FK::ObjLax: {
      const std::uint32_t count = static_cast<std::uint32_t>(n.properties.size());
      const std::uint32_t all = count >= 32 ? 0xffffffffu : ((1u << count) - 1);
      auto required_done = [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
          if (n.properties[i].required && !(f.mask & (1u << i))) return false;
        }
        return true;
      };
      switch (f.phase) {
        case KeyOpen:
          if (b == '"') {
            if ((f.mask & all) == all) return false;
            f.alive = all & ~f.mask;
            f.pos = 0;
            f.phase = Key;
            return true;
          }
          if (b == '}' && f.flag && required_done()) {
            close_top();
            return true;
          }
          return false;
        case Key: {
          std::uint32_t alive = 0;
          std::uint32_t done = count;
          for (std::uint32_t i = 0; i < count; ++i) {
            if (!(f.alive & (1u << i))) continue;
            const std::string& key = n.properties[i].key;
            std::uint8_t want = f.pos < key.size() ? static_cast<std::uint8_t>(key[f.pos]) : '"';
            if (want != b) continue;
            alive |= 1u << i;
            if (f.pos == key.size()) done = i;
          }
          if (!alive) return false;
          if (done < count) {
            f.mask |= 1u << done;
            f.idx = done;
            f.phase = Colon;
            return true;
          }
          f.alive = alive;
          ++f.pos;
          return true;
        }
        case Colon:
          if (b != ':') return false;
          f.phase = InValue;
          return push(make(FK::Value, n.properties[f.idx].node));
        case Next:
          if (b == ',') {
            if ((f.mask & all) == all) return false;
            f.phase = KeyOpen;
            f.flag = 0;
            return true;
          }
          if (b == '}' && required_done()) {
            close_top();
            return true;
          }
          return false;
        default:
          return false;
      }
    }
    case FK::AnyObj: {
      switch (f.phase) {
        case KeyOpen:
          if (b == '"') {
            f.phase = Key;
            f.pos = Body;
            return true;
          }
          if (b == '}' && f.flag) {
            close_top();
            return true;
          }
          return false;
        case Key: {
          std::uint8_t sp = static_cast<std::uint8_t>(f.pos);
          int r = string_byte(sp, f.aux, b);
          f.pos = sp;
          if (r == 0) return false;
          if (r == 2) f.phase = Colon;
          return true;
        }
        case Colon:
          if (b != ':') return false;
          f.phase = InValue;
          return push(make(FK::Value, f.node));
        case Next:
          if (b == ',') {
            f.phase = KeyOpen;
            f.flag = 0;
            return true;
          }
          if (b == '}') {
            close_top();
            return true;
          }
          return false;
        default:
          return false;
      }
    }
    case FK::Str: {
      int r = string_byte(f.phase, f.aux, b);
      if (r == 2) close_top();
      return r != 0;
    }
    case FK::EnumStr: {
      const auto& vals = n.values;
      std::uint32_t lo = f.idx;
      std::uint32_t hi = f.mask;
      if (b == '"') {
        if (lo < hi && vals[lo].size() == f.pos) {
          close_top();
          return true;
        }
        return false;
      }
      std::uint32_t nlo = hi;
      std::uint32_t nhi = hi;
      for (std::uint32_t i = lo; i < hi; ++i) {
        bool match = vals[i].size() > f.pos && static_cast<std::uint8_t>(vals[i][f.pos]) == b;
        if (match && nlo == hi) nlo = i;
        if (!match && nlo != hi) {
          nhi = i;
          break;
        }
      }
      if (nlo == hi) return false;
      f.idx = nlo;
      f.mask = nhi;
      ++f.pos;
      return true;
    }
    case FK::Num: {
      std::uint8_t p = f.phase;
      bool integer_only = f.flag != 0;
      int next = -1;  // -1: cannot continue
      if (!(f.aux >= 24 && num_end_phase(p))) {
        switch (p) {
          case 0: next = b == '0' ? 1 : (b >= '1' && b <= '9') ? 2 : -1; break;
          case 1:
            if (b == '.' || b == 'e' || b == 'E') {
              if (integer_only) return false;
              next = b == '.' ? 3 : 5;
            }
            break;
          case 2:
            if (is_digit(b)) next = 2;
            else if (b == '.' || b == 'e' || b == 'E') {
              if (integer_only) return false;
              next = b == '.' ? 3 : 5;
            }
            break;
          case 3: next = is_digit(b) ? 4 : -1; break;
          case 4: next = is_digit(b) ? 4 : (b == 'e' || b == 'E') ? 5 : -1; break;
          case 5: next = (b == '+' || b == '-') ? 6 : is_digit(b) ? 7 : -1; break;
          case 6: next = is_digit(b) ? 7 : -1; break;
          case 7: next = is_digit(b) ? 7 : -1; break;
        }
      }
      if (next >= 0) {
        f.phase = static_cast<std::uint8_t>(next);
        ++f.aux;
        return true;
      }
      if (!num_end_phase(p)) return false;
      close_top();
      if (complete_) return false;
      return step(b);
    }
    case FK::Lit: {
      const char* lit = kLiterals[f.idx];
      if (b != static_cast<std::uint8_t>(lit[f.pos])) return false;
      ++f.pos;
      if (lit[f.pos] == '\0') close_top();
      return true;
    }
  }
  return false;
}

bool JsonScanner::feed(std::uint8_t b) {
  if (complete_ || size_ == 0) return false;
  const Frame& t = top();
  // Fast path: plain bytes of a string body.
  if (t.kind == FK::Str && t.phase == Body && b >= 0x20 && b != '"' && b != '\\') {
    ws_run_ = 0;
    return true;
  }
  bool ws = b == '\t' || b == '\n' || b == '\r' || b == ' ';
  if (ws) {
    bool allowed = t.kind == FK::Value || t.kind == FK::Arr || t.kind == FK::AnyArr ||
                   ((t.kind == FK::Obj || t.kind == FK::ObjLax || t.kind == FK::AnyObj) && t.phase != Key);
    if (allowed) {
      if (ws_run_ >= 64) return false;
      ++ws_run_;
      return true;
    }
  }
  // A rejected byte must leave the state as it was: keep the frames a byte
  // can touch (up to three from the top) and the size.
  const std::uint32_t saved_size = size_;
  Frame saved[3];
  std::uint32_t nsaved = std::min<std::uint32_t>(3, size_);
  for (std::uint32_t i = 0; i < nsaved; ++i) saved[i] = at(size_ - 1 - i);
  if (step(b)) {
    ws_run_ = 0;
    return true;
  }
  complete_ = false;
  if (size_ > saved_size) {
    while (size_ > saved_size) pop();
  } else {
    while (size_ < saved_size) push(saved[saved_size - 1 - size_]);
  }
  for (std::uint32_t i = 0; i < nsaved; ++i) at(size_ - 1 - i) = saved[i];
  return false;
}

}  // namespace quillet::runner::constrained
