#include "carrel/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/utf8.hpp"

namespace quillet::carrel {
namespace {

// Length of the valid UTF-8 sequence at p (1..4) and its scalar, or 0.
std::size_t decode_one(const unsigned char* p, std::size_t n, char32_t& cp) {
  unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

CarrelError out_of_range(std::size_t pos, std::size_t len) {
  return CarrelError(fmt::format("position {} is out of range (length {})", pos, len));
}

// A canonical byte form of a mark set, for interning.
void encode_value(std::string& out, const Value& v) {
  out.push_back(static_cast<char>('0' + v.data.index()));
  if (auto b = v.as_bool()) out.push_back(*b ? '1' : '0');
  else if (auto i = v.as_int()) out.append(reinterpret_cast<const char*>(i), sizeof *i);
  else if (auto d = v.as_double()) out.append(reinterpret_cast<const char*>(d), sizeof *d);
  else if (auto t = v.as_text()) {
    std::uint64_t n = t->size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += *t;
  } else {
    out += render_value(v);
  }
}

std::string encode_set(const ValueMap& set) {
  std::string out;
  for (const auto& [k, v] : set) {
    std::uint64_t n = k.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += k;
    encode_value(out, v);
  }
  return out;
}

const Value* find_mark(const ValueMap& set, std::string_view key) {
  auto it = std::lower_bound(set.begin(), set.end(), key, [](const auto& e, std::string_view k) { return e.first < k; });
  return it != set.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace

std::string_view container_kind_name(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::map: return "Map";
    case ContainerKind::list: return "List";
    case ContainerKind::movable_list: return "MovableList";
    case ContainerKind::text: return "Text";
    case ContainerKind::tree: return "Tree";
  }
  return "Unknown";
}

bool Value::operator==(const Value& o) const {
  if (data.index() != o.data.index()) return false;
  if (auto d = as_double()) return std::memcmp(d, o.as_double(), sizeof *d) == 0;
  return data == o.data;
}

std::string render_value(const Value& v) {
  struct R {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(const Bytes& b) const { return fmt::format("bytes({})", b.size()); }
    std::string operator()(const std::string& s) const { return fmt::format("\"{}\"", s); }
    std::string operator()(const ValueList& l) const { return fmt::format("list({})", l.size()); }
    std::string operator()(const ValueMap& m) const { return fmt::format("map({})", m.size()); }
    std::string operator()(const ContainerId& c) const {
      return fmt::format("{} container", container_kind_name(c.kind));
    }
  };
  return std::visit(R{}, v.data);
}

void decode_utf8(std::string_view utf8, std::u32string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t n = utf8.size();
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n;) {
    char32_t cp;
    std::size_t len = decode_one(p + i, n - i, cp);
    if (len == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
}

std::size_t char_count(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t n = utf8.size(), count = 0;
  for (std::size_t i = 0; i < n; ++count) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_one(p + i, n - i, cp);
    i += len == 0 ? 1 : len;
  }
  return count;
}

Doc::Doc(std::uint64_t peer) : peer_(peer) {
  attr_sets_.emplace_back();
  attr_index_.emplace(std::string(), 0);
}

ContainerId Doc::make_container(ContainerKind kind, bool mergeable) {
  switch (kind) {
    case ContainerKind::map: containers_.push_back(Container{MapData{}, mergeable}); break;
    case ContainerKind::list:
    case ContainerKind::movable_list: containers_.push_back(Container{ListData{}, mergeable}); break;
    case ContainerKind::text: containers_.push_back(Container{TextData{}, mergeable}); break;
    case ContainerKind::tree: containers_.push_back(Container{TreeData{}, mergeable}); break;
  }
  return ContainerId{static_cast<std::uint32_t>(containers_.size() - 1), kind};
}

ContainerId Doc::root(std::string_view name, ContainerKind kind) {
  auto key = std::make_pair(std::string(name), kind);
  auto it = roots_.find(key);
  if (it != roots_.end()) return it->second;
  ContainerId id = make_container(kind);
  roots_.emplace(std::move(key), id);
  return id;
}

#define QL_DATA_ACCESSOR(Type, fn)                                              \
  Doc::Type* Doc::fn(ContainerId id) {                                          \
    if (id.index >= containers_.size()) return nullptr;                         \
    return std::get_if<Type>(&containers_[id.index].data);                      \
  }                                                                             \
  const Doc::Type* Doc::fn(ContainerId id) const {                              \
    if (id.index >= containers_.size()) return nullptr;                         \
    return std::get_if<Type>(&containers_[id.index].data);                      \
  }
QL_DATA_ACCESSOR(MapData, map_data)
QL_DATA_ACCESSOR(ListData, list_data)
QL_DATA_ACCESSOR(TextData, text_data)
QL_DATA_ACCESSOR(TreeData, tree_data)
#undef QL_DATA_ACCESSOR

namespace {
CarrelError not_a(ContainerKind want, ContainerId got) {
  return CarrelError(fmt::format("Expected a {} container but got a {} container", container_kind_name(want),
                                 container_kind_name(got.kind)));
}
}  // namespace

std::expected<void, CarrelError> Doc::map_set(ContainerId map, std::string_view key, Value v) {
  MapData* m = map_data(map);
  if (m == nullptr) return std::unexpected(not_a(ContainerKind::map, map));
  auto it = m->entries.find(key);
  if (recording()) {
    std::optional<Value> old;
    if (it != m->entries.end()) old = it->second;
    record(UndoOp{.kind = UndoOp::Kind::map_restore, .target = map, .key = std::string(key), .old = std::move(old)});
  }
  if (it == m->entries.end()) m->entries.emplace(std::string(key), std::move(v));
  else it->second = std::move(v);
  return {};
}

std::expected<void, CarrelError> Doc::set_text_entry(ContainerId map, std::string_view key, std::string_view text) {
  return map_set(map, key, Value(std::string(text)));
}
std::expected<void, CarrelError> Doc::set_bool_entry(ContainerId map, std::string_view key, bool v) {
  return map_set(map, key, Value(v));
}
std::expected<void, CarrelError> Doc::set_int_entry(ContainerId map, std::string_view key, std::int64_t v) {
  return map_set(map, key, Value(v));
}

std::expected<void, CarrelError> Doc::map_delete(ContainerId map, std::string_view key) {
  MapData* m = map_data(map);
  if (m == nullptr) return std::unexpected(not_a(ContainerKind::map, map));
  auto it = m->entries.find(key);
  if (it == m->entries.end()) return {};
  if (recording()) record(UndoOp{.kind = UndoOp::Kind::map_restore, .target = map, .key = std::string(key), .old = it->second});
  m->entries.erase(it);
  return {};
}

const Value* Doc::map_get(ContainerId map, std::string_view key) const {
  const MapData* m = map_data(map);
  if (m == nullptr) return nullptr;
  auto it = m->entries.find(key);
  return it == m->entries.end() ? nullptr : &it->second;
}

std::expected<ContainerId, CarrelError> Doc::insert_child(ContainerId map, std::string_view key, ContainerKind kind) {
  if (map_data(map) == nullptr) return std::unexpected(not_a(ContainerKind::map, map));
  ContainerId child = make_container(kind);
  if (auto r = map_set(map, key, Value(child)); !r) return std::unexpected(r.error());
  return child;
}

std::expected<ContainerId, CarrelError> Doc::child_of(ContainerId map, std::string_view key, ContainerKind kind,
                                                      bool mergeable) {
  if (map_data(map) == nullptr) return std::unexpected(not_a(ContainerKind::map, map));
  if (const Value* v = map_get(map, key); v != nullptr && !v->is_null()) {
    const ContainerId* c = v->as_container();
    if (c != nullptr && c->kind == kind && containers_[c->index].mergeable == mergeable) return *c;
    std::string found = render_value(*v);
    if (c != nullptr && c->kind == kind) found = mergeable ? "a plain " + found : "a mergeable " + found;
    return std::unexpected(CarrelError(fmt::format("Expected value type {} but found {}",
                                                   container_kind_name(kind), found)));
  }
  ContainerId child = make_container(kind, mergeable);
  MapData* m = map_data(map);
  if (recording()) {
    std::optional<Value> old;
    if (auto it = m->entries.find(key); it != m->entries.end()) old = it->second;
    record(UndoOp{.kind = UndoOp::Kind::map_restore, .target = map, .key = std::string(key), .old = std::move(old)});
  }
  m->entries.insert_or_assign(std::string(key), Value(child));
  return child;
}

std::expected<ContainerId, CarrelError> Doc::get_or_create_child(ContainerId map, std::string_view key,
                                                                 ContainerKind kind) {
  return child_of(map, key, kind, false);
}
std::expected<ContainerId, CarrelError> Doc::get_or_create_mergeable_child(ContainerId map, std::string_view key,
                                                                           ContainerKind kind) {
  return child_of(map, key, kind, true);
}

std::vector<std::pair<std::string_view, const Value*>> Doc::map_entries(ContainerId map) const {
  std::vector<std::pair<std::string_view, const Value*>> out;
  if (const MapData* m = map_data(map)) {
    out.reserve(m->entries.size());
    for (const auto& [k, v] : m->entries) out.emplace_back(k, &v);
  }
  return out;
}

std::vector<std::pair<std::string_view, const Value*>> Doc::map_entries_with_prefix(ContainerId map,
                                                                                    std::string_view prefix) const {
  std::vector<std::pair<std::string_view, const Value*>> out;
  if (const MapData* m = map_data(map)) {
    for (auto it = m->entries.lower_bound(prefix); it != m->entries.end() && it->first.starts_with(prefix); ++it) {
      out.emplace_back(it->first, &it->second);
    }
  }
  return out;
}

std::size_t Doc::list_len(ContainerId list) const {
  const ListData* l = list_data(list);
  return l == nullptr ? 0 : l->items.size();
}

const Value* Doc::list_get(ContainerId list, std::size_t index) const {
  const ListData* l = list_data(list);
  return l == nullptr || index >= l->items.size() ? nullptr : &l->items[index];
}

std::expected<void, CarrelError> Doc::list_insert(ContainerId list, std::size_t index, Value v) {
  ListData* l = list_data(list);
  if (l == nullptr) return std::unexpected(not_a(ContainerKind::list, list));
  if (index > l->items.size()) return std::unexpected(out_of_range(index, l->items.size()));
  l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
  if (recording()) record(UndoOp{.kind = UndoOp::Kind::list_remove, .target = list, .pos = index, .count = 1});
  return {};
}

std::expected<void, CarrelError> Doc::list_push(ContainerId list, Value v) {
  return list_insert(list, list_len(list), std::move(v));
}

std::expected<ContainerId, CarrelError> Doc::insert_list_child(ContainerId list, std::size_t index,
                                                               ContainerKind kind) {
  ListData* l = list_data(list);
  if (l == nullptr) return std::unexpected(not_a(ContainerKind::list, list));
  if (index > l->items.size()) return std::unexpected(out_of_range(index, l->items.size()));
  ContainerId child = make_container(kind);
  l = list_data(list);
  l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(index), Value(child));
  if (recording()) record(UndoOp{.kind = UndoOp::Kind::list_remove, .target = list, .pos = index, .count = 1});
  return child;
}

std::expected<void, CarrelError> Doc::list_delete(ContainerId list, std::size_t index, std::size_t count) {
  ListData* l = list_data(list);
  if (l == nullptr) return std::unexpected(not_a(ContainerKind::list, list));
  if (index > l->items.size() || count > l->items.size() - index) {
    return std::unexpected(out_of_range(index + count, l->items.size()));
  }
  auto first = l->items.begin() + static_cast<std::ptrdiff_t>(index);
  if (recording() && count > 0) {
    record(UndoOp{.kind = UndoOp::Kind::list_reinsert, .target = list, .pos = index, .count = count,
                  .values = std::vector<Value>(first, first + static_cast<std::ptrdiff_t>(count))});
  }
  l->items.erase(first, first + static_cast<std::ptrdiff_t>(count));
  return {};
}

std::size_t Doc::text_len(ContainerId text) const {
  const TextData* t = text_data(text);
  return t == nullptr ? 0 : t->chars.size();
}

std::uint32_t Doc::intern(ValueMap set) {
  std::string key = encode_set(set);
  auto it = attr_index_.find(key);
  if (it != attr_index_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(attr_sets_.size());
  attr_sets_.push_back(std::move(set));
  attr_index_.emplace(std::move(key), id);
  return id;
}

std::uint32_t Doc::inherited_marks(std::uint32_t prev, std::optional<std::uint32_t> next) {
  if (prev == 0) return 0;
  if (next && *next == prev) return prev;  // typed inside every mark of its neighbours
  const std::uint64_t cache_key = (std::uint64_t{prev} << 32) | (next ? *next : 0xFFFFFFFFu);
  if (auto it = inherit_cache_.find(cache_key); it != inherit_cache_.end()) return it->second;
  ValueMap out;
  for (const auto& [k, v] : attr_sets_[prev]) {
    bool inside = false;
    if (next) {
      const Value* nv = find_mark(attr_sets_[*next], k);
      inside = nv != nullptr && *nv == v;
    }
    auto style = styles_.find(k);
    bool grows = style != styles_.end() && style->second == Expand::after;
    if (inside || grows) out.emplace_back(k, v);
  }
  std::uint32_t id = intern(std::move(out));
  inherit_cache_.emplace(cache_key, id);
  return id;
}

std::expected<void, CarrelError> Doc::insert_text(ContainerId text, std::size_t pos, std::string_view utf8) {
  TextData* t = text_data(text);
  if (t == nullptr) return std::unexpected(not_a(ContainerKind::text, text));
  if (pos > t->chars.size()) return std::unexpected(out_of_range(pos, t->chars.size()));
  std::u32string chars;
  decode_utf8(utf8, chars);
  if (chars.empty()) return {};
  std::uint32_t marks = 0;
  if (pos > 0) {
    std::optional<std::uint32_t> next;
    if (pos < t->marks.size()) next = t->marks[pos];
    marks = inherited_marks(t->marks[pos - 1], next);
    t = text_data(text);
  }
  t->chars.insert(pos, chars);
  t->marks.insert(t->marks.begin() + static_cast<std::ptrdiff_t>(pos), chars.size(), marks);
  if (recording()) record(UndoOp{.kind = UndoOp::Kind::text_remove, .target = text, .pos = pos, .count = chars.size()});
  return {};
}

std::expected<void, CarrelError> Doc::delete_text(ContainerId text, std::size_t pos, std::size_t count) {
  TextData* t = text_data(text);
  if (t == nullptr) return std::unexpected(not_a(ContainerKind::text, text));
  if (pos > t->chars.size() || count > t->chars.size() - pos) {
    return std::unexpected(out_of_range(pos + count, t->chars.size()));
  }
  auto first = t->marks.begin() + static_cast<std::ptrdiff_t>(pos);
  if (recording() && count > 0) {
    record(UndoOp{.kind = UndoOp::Kind::text_reinsert, .target = text, .pos = pos, .count = count,
                  .chars = t->chars.substr(pos, count),
                  .marks = std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(count))});
  }
  t->chars.erase(pos, count);
  t->marks.erase(first, first + static_cast<std::ptrdiff_t>(count));
  return {};
}

std::expected<void, CarrelError> Doc::mark_range(ContainerId text, std::size_t start, std::size_t end,
                                                 std::string_view key, Value v) {
  TextData* t = text_data(text);
  if (t == nullptr) return std::unexpected(not_a(ContainerKind::text, text));
  if (start >= end) return std::unexpected(CarrelError("Start must be less than end"));
  if (end > t->chars.size()) return std::unexpected(out_of_range(end, t->chars.size()));
  if (styles_.find(std::string(key)) == styles_.end()) {
    return std::unexpected(CarrelError(fmt::format("the mark key \"{}\" is not configured", key)));
  }
  if (recording()) {
    record(UndoOp{.kind = UndoOp::Kind::text_remark, .target = text, .pos = start, .count = end - start,
                  .marks = std::vector<std::uint32_t>(t->marks.begin() + static_cast<std::ptrdiff_t>(start),
                                                      t->marks.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  std::uint32_t last_old = 0xFFFFFFFFu, last_new = 0;
  for (std::size_t i = start; i < end; ++i) {
    std::uint32_t old = t->marks[i];
    if (old != last_old) {
      ValueMap set = attr_sets_[old];
      auto it = std::lower_bound(set.begin(), set.end(), key,
                                 [](const auto& e, std::string_view k) { return e.first < k; });
      if (it != set.end() && it->first == key) it->second = v;
      else set.emplace(it, std::string(key), v);
      last_old = old;
      last_new = intern(std::move(set));
      t = text_data(text);
    }
    t->marks[i] = last_new;
  }
  return {};
}

std::vector<DeltaItem> Doc::text_delta(ContainerId text) const {
  std::vector<DeltaItem> out;
  const TextData* t = text_data(text);
  if (t == nullptr) return out;
  for (std::size_t i = 0; i < t->chars.size();) {
    std::size_t j = i;
    DeltaItem item{{}, &attr_sets_[t->marks[i]]};
    while (j < t->chars.size() && t->marks[j] == t->marks[i]) common::append_utf8(item.insert, t->chars[j++]);
    out.push_back(std::move(item));
    i = j;
  }
  return out;
}

std::string Doc::text_string(ContainerId text) const {
  std::string out;
  if (const TextData* t = text_data(text)) {
    for (char32_t c : t->chars) common::append_utf8(out, c);
  }
  return out;
}

void Doc::configure_text_styles(std::unordered_map<std::string, Expand> styles) {
  styles_ = std::move(styles);
  inherit_cache_.clear();
}

std::optional<Expand> Doc::text_style(std::string_view key) const {
  auto it = styles_.find(std::string(key));
  if (it == styles_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::uint64_t node_key(TreeId id) { return (id.peer * 0x9E3779B97F4A7C15ull) ^ id.counter; }
}  // namespace

std::optional<std::size_t> Doc::find_node(const TreeData& t, TreeId id) {
  // Nodes made by this document's only tree sit at their counter's slot.
  if (id.counter < t.nodes.size() && t.nodes[id.counter].id == id) return id.counter;
  auto it = t.by_counter.find(node_key(id));
  if (it == t.by_counter.end() || !(t.nodes[it->second].id == id)) return std::nullopt;
  return it->second;
}

std::expected<TreeId, CarrelError> Doc::tree_create(ContainerId tree, std::optional<TreeId> parent,
                                                    std::size_t index) {
  TreeData* t = tree_data(tree);
  if (t == nullptr) return std::unexpected(not_a(ContainerKind::tree, tree));
  std::vector<std::size_t>* siblings = &t->top;
  if (parent) {
    auto slot = find_node(*t, *parent);
    if (!slot) {
      return std::unexpected(CarrelError(fmt::format("tree node {}@{} does not exist", parent->counter, parent->peer)));
    }
    siblings = &t->nodes[*slot].children;
  }
  if (index > siblings->size()) return std::unexpected(out_of_range(index, siblings->size()));
  TreeId id{peer_, counter_++};
  std::size_t slot = t->nodes.size();
  siblings->insert(siblings->begin() + static_cast<std::ptrdiff_t>(index), slot);
  ContainerId meta = make_container(ContainerKind::map);
  t = tree_data(tree);
  t->nodes.push_back(TreeNode{id, meta, {}});
  t->by_counter.emplace(node_key(id), slot);
  if (recording()) record(UndoOp{.kind = UndoOp::Kind::tree_remove, .target = tree, .pos = index, .node = id, .parent = parent});
  return id;
}

std::vector<TreeId> Doc::tree_children(ContainerId tree, std::optional<TreeId> parent) const {
  std::vector<TreeId> out;
  const TreeData* t = tree_data(tree);
  if (t == nullptr) return out;
  const std::vector<std::size_t>* siblings = &t->top;
  if (parent) {
    auto slot = find_node(*t, *parent);
    if (!slot) return out;
    siblings = &t->nodes[*slot].children;
  }
  out.reserve(siblings->size());
  for (std::size_t s : *siblings) out.push_back(t->nodes[s].id);
  return out;
}

std::size_t Doc::tree_child_count(ContainerId tree, std::optional<TreeId> parent) const {
  const TreeData* t = tree_data(tree);
  if (t == nullptr) return 0;
  if (!parent) return t->top.size();
  auto slot = find_node(*t, *parent);
  return slot ? t->nodes[*slot].children.size() : 0;
}

std::expected<ContainerId, CarrelError> Doc::tree_meta(ContainerId tree, TreeId node) {
  const TreeData* t = tree_data(tree);
  if (t == nullptr) return std::unexpected(not_a(ContainerKind::tree, tree));
  auto slot = find_node(*t, node);
  if (!slot) return std::unexpected(CarrelError(fmt::format("tree node {}@{} does not exist", node.counter, node.peer)));
  return t->nodes[*slot].meta;
}

void Doc::apply_undo(UndoOp& op) {
  using K = UndoOp::Kind;
  switch (op.kind) {
    case K::map_restore: {
      MapData* m = map_data(op.target);
      if (m == nullptr) return;
      if (op.old) m->entries.insert_or_assign(op.key, std::move(*op.old));
      else if (auto it = m->entries.find(op.key); it != m->entries.end()) m->entries.erase(it);
      return;
    }
    case K::list_remove: {
      ListData* l = list_data(op.target);
      if (l == nullptr || op.pos > l->items.size() || op.count > l->items.size() - op.pos) return;
      auto first = l->items.begin() + static_cast<std::ptrdiff_t>(op.pos);
      l->items.erase(first, first + static_cast<std::ptrdiff_t>(op.count));
      return;
    }
    case K::list_reinsert: {
      ListData* l = list_data(op.target);
      if (l == nullptr || op.pos > l->items.size()) return;
      l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(op.pos), std::make_move_iterator(op.values.begin()),
                      std::make_move_iterator(op.values.end()));
      return;
    }
    case K::text_remove: {
      TextData* t = text_data(op.target);
      if (t == nullptr || op.pos > t->chars.size() || op.count > t->chars.size() - op.pos) return;
      t->chars.erase(op.pos, op.count);
      auto first = t->marks.begin() + static_cast<std::ptrdiff_t>(op.pos);
      t->marks.erase(first, first + static_cast<std::ptrdiff_t>(op.count));
      return;
    }
    case K::text_reinsert: {
      TextData* t = text_data(op.target);
      if (t == nullptr || op.pos > t->chars.size()) return;
      t->chars.insert(op.pos, op.chars);
      t->marks.insert(t->marks.begin() + static_cast<std::ptrdiff_t>(op.pos), op.marks.begin(), op.marks.end());
      return;
    }
    case K::text_remark: {
      TextData* t = text_data(op.target);
      if (t == nullptr || op.pos > t->marks.size() || op.marks.size() > t->marks.size() - op.pos) return;
      std::copy(op.marks.begin(), op.marks.end(), t->marks.begin() + static_cast<std::ptrdiff_t>(op.pos));
      return;
    }
    case K::tree_remove: {
      TreeData* t = tree_data(op.target);
      if (t == nullptr) return;
      auto slot = find_node(*t, op.node);
      if (!slot) return;
      std::vector<std::size_t>* siblings = &t->top;
      if (op.parent) {
        auto p = find_node(*t, *op.parent);
        if (!p) return;
        siblings = &t->nodes[*p].children;
      }
      std::erase(*siblings, *slot);
      // The slot stays (slots are positions in `nodes`) but no id finds it.
      t->by_counter.erase(node_key(op.node));
      t->nodes[*slot].id = TreeId{~0ull, ~0u};
      return;
    }
  }
}

void UndoHistory::record(UndoOp op) {
  const std::uint64_t now = clock();
  if (!change_open) {
    change_open = true;
    if (steps.empty() || now - steps.back().opened_ms >= merge_interval_ms) {
      steps.push_back(Step{now, {}});
      while (steps.size() > max_steps) steps.pop_front();
    }
  }
  if (!steps.empty()) steps.back().ops.push_back(std::move(op));
}

UndoManager::UndoManager(Doc& doc, std::size_t max_steps, std::uint32_t merge_interval_ms, Clock clock)
    : doc_(&doc), history_(std::make_shared<UndoHistory>()) {
  history_->max_steps = max_steps;
  history_->merge_interval_ms = merge_interval_ms;
  history_->clock = clock ? std::move(clock) : Clock([] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  });
  doc.history_ = history_;
}

UndoManager::~UndoManager() {
  // The document may already be gone: stop recording through the shared
  // history instead of touching the document.
  if (history_) {
    history_->recording = false;
    history_->steps.clear();
  }
}

void UndoManager::set_max_steps(std::size_t n) {
  history_->max_steps = n;
  while (history_->steps.size() > n) history_->steps.pop_front();
}

bool UndoManager::undo() {
  if (history_->steps.empty()) return false;
  UndoHistory::Step step = std::move(history_->steps.back());
  history_->steps.pop_back();
  history_->change_open = false;
  history_->replaying = true;
  for (auto it = step.ops.rbegin(); it != step.ops.rend(); ++it) doc_->apply_undo(*it);
  history_->replaying = false;
  return true;
}

void UndoManager::clear() {
  history_->steps.clear();
  history_->change_open = false;
}

}  // namespace quillet::carrel
