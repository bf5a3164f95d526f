#include "carrel/read.hpp"

#include <algorithm>
#include <unordered_map>

#include "carrel/containers.hpp"
#include "carrel/json_text.hpp"
#include "carrel/numbers.hpp"
#include "carrel/paragraph_props.hpp"
#include "carrel/tables.hpp"

namespace quillet::carrel {
namespace {

using nlohmann::json;

const Value* mark(const ValueMap& marks, std::string_view key) {
  auto it = std::lower_bound(marks.begin(), marks.end(), key, [](const auto& e, std::string_view k) { return e.first < k; });
  return it != marks.end() && it->first == key ? &it->second : nullptr;
}

bool flag(const ValueMap& marks, std::string_view key) {
  const Value* v = mark(marks, key);
  return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
}

std::optional<std::string> text_mark(const ValueMap& marks, std::string_view key) {
  const Value* v = mark(marks, key);
  if (v == nullptr || v->as_text() == nullptr) return std::nullopt;
  return *v->as_text();
}

std::optional<std::uint16_t> size_mark(const ValueMap& marks) {
  const Value* v = mark(marks, "sz");
  if (v == nullptr || v->as_int() == nullptr) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(*v->as_int()));
}

void change_fields(const json& j, std::string& author, std::string& date, std::uint64_t& id) {
  author = json_string_or_empty(j, "author");
  date = json_string_or_empty(j, "date");
  id = json_non_negative(json_member(j, "id")).value_or(0);
}

std::optional<TrackedChange> read_change(const ValueMap& marks) {
  static constexpr std::pair<std::string_view, ChangeKind> kinds[] = {
      {"ins", ChangeKind::Insert}, {"del", ChangeKind::Delete}, {"mvf", ChangeKind::MoveFrom}, {"mvt", ChangeKind::MoveTo}};
  for (const auto& [key, kind] : kinds) {
    auto text = text_mark(marks, key);
    if (!text) continue;
    json j = parse_json(*text);
    if (j.is_discarded()) return std::nullopt;
    TrackedChange c;
    c.kind = kind;
    if (j.is_object()) change_fields(j, c.author, c.date, c.id);
    return c;
  }
  return std::nullopt;
}

OldRunMarks read_old_marks(const json& old) {
  OldRunMarks m;
  if (!old.is_object()) return m;
  auto b = [&](const char* k) {
    const json* v = json_member(old, k);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  auto s = [&](const char* k) -> std::optional<std::string> {
    const json* v = json_member(old, k);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  m.bold = b("b");
  m.italic = b("i");
  m.underline = b("u");
  m.strike = b("strike");
  if (auto sz = json_signed(json_member(old, "sz"))) m.size = static_cast<std::uint16_t>(static_cast<std::uint64_t>(*sz));
  m.color = s("color");
  m.font = s("font");
  m.highlight = s("hl");
  m.vert_align = s("va");
  m.lang = s("lang");
  return m;
}

std::optional<FormatChange> read_format_change(const ValueMap& marks) {
  auto text = text_mark(marks, "rfmt");
  if (!text) return std::nullopt;
  json j = parse_json(*text);
  if (j.is_discarded()) return std::nullopt;
  FormatChange f;
  if (j.is_object()) {
    change_fields(j, f.author, f.date, f.id);
    if (const json* old = json_member(j, "old")) f.old = read_old_marks(*old);
  }
  return f;
}

RunValue read_run(std::string text, const ValueMap& marks) {
  RunValue r;
  r.text = std::move(text);
  if (marks.empty()) return r;  // plain text, the usual case
  r.bold = flag(marks, "b");
  r.italic = flag(marks, "i");
  r.underline = flag(marks, "u");
  r.strike = flag(marks, "strike");
  r.size = size_mark(marks);
  r.color = text_mark(marks, "color");
  r.font = text_mark(marks, "font");
  r.highlight = text_mark(marks, "hl");
  r.vert_align = text_mark(marks, "va");
  r.lang = text_mark(marks, "lang");
  r.run_style = text_mark(marks, "rstyle");
  r.run_shading = text_mark(marks, "rshd");
  r.change = read_change(marks);
  r.format_change = read_format_change(marks);
  r.comments = marker_ids(marks, "cmt~");
  r.bookmarks = marker_ids(marks, "bkm~");
  r.bookmarks_before = marker_ids(marks, "bkp~");
  r.bookmarks_after = marker_ids(marks, "bkpe~");
  r.field = first_marker_id(marks, "fld~");
  r.link = first_marker_id(marks, "lnk~");
  r.image = first_marker_id(marks, "img~");
  r.raw = first_marker_id(marks, "raw~");
  return r;
}

std::optional<ContainerId> container_entry(const Doc& doc, ContainerId map, std::string_view key, ContainerKind kind) {
  const Value* v = doc.map_get(map, key);
  if (v == nullptr || v->as_container() == nullptr || v->as_container()->kind != kind) return std::nullopt;
  return *v->as_container();
}

}  // namespace

std::vector<std::uint64_t> marker_ids(const ValueMap& marks, std::string_view prefix) {
  std::vector<std::uint64_t> out;
  auto it = std::lower_bound(marks.begin(), marks.end(), prefix, [](const auto& e, std::string_view k) { return e.first < k; });
  for (; it != marks.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() == prefix.size()) continue;
    const Value& v = it->second;
    if (v.is_null() || (v.as_bool() != nullptr && !*v.as_bool())) continue;
    if (auto n = parse_unsigned(std::string_view(it->first).substr(prefix.size()))) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint64_t> first_marker_id(const ValueMap& marks, std::string_view prefix) {
  auto ids = marker_ids(marks, prefix);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

std::optional<std::string> get_text_entry(const Doc& doc, ContainerId map, std::string_view key) {
  const Value* v = doc.map_get(map, key);
  if (v == nullptr || v->as_text() == nullptr) return std::nullopt;
  return *v->as_text();
}

ContainerId open_blocks_tree(Doc& doc) { return doc.root(kBlocksRoot, ContainerKind::tree); }

std::vector<TreeId> top_block_nodes(Doc& doc) { return doc.tree_children(open_blocks_tree(doc), std::nullopt); }

std::expected<ContainerId, CarrelError> open_block_map(Doc& doc, TreeId node) {
  return doc.tree_meta(open_blocks_tree(doc), node);
}

std::vector<BlockEntry> list_top_blocks(Doc& doc) {
  std::vector<BlockEntry> out;
  for (TreeId node : top_block_nodes(doc)) {
    bool table = false;
    if (auto map = open_block_map(doc, node)) table = get_text_entry(doc, *map, "type") == "table";
    out.push_back({table, node});
  }
  return out;
}

std::vector<BlockPos> list_block_positions(Doc& doc) {
  std::vector<BlockPos> out;
  for (const BlockEntry& e : list_top_blocks(doc)) {
    if (!e.is_table) {
      out.push_back({e.node, std::nullopt});
      continue;
    }
    auto table = open_table_block(doc, e.node);
    if (!table) continue;
    const auto rows = read_row_order(doc, *table);
    const auto cols = read_column_order(doc, *table);
    // Row by row, the cells in column order: found from the cells the row
    // has rather than by trying every column (a table may have many more
    // columns than cells). Same result as looking up every row:column key.
    std::unordered_map<std::string_view, std::vector<std::size_t>> col_index;
    for (std::size_t k = 0; k < cols.size(); ++k) col_index[cols[k]].push_back(k);
    auto cells = doc.get_or_create_child(*table, "cells", ContainerKind::map);
    if (!cells) continue;
    std::vector<std::pair<std::size_t, std::string_view>> present;
    for (const auto& r : rows) {
      present.clear();
      for (const auto& [key, value] : doc.map_entries_with_prefix(*cells, r + ":")) {
        auto it = col_index.find(key.substr(r.size() + 1));
        if (it == col_index.end()) continue;
        for (std::size_t k : it->second) present.emplace_back(k, it->first);
      }
      std::sort(present.begin(), present.end());
      for (const auto& [k, c] : present) {
        const std::uint64_t n = cell_block_count(doc, *table, r, c);
        for (std::uint64_t i = 0; i < n; ++i) out.push_back({e.node, CellPos{r, std::string(c), static_cast<std::size_t>(i)}});
      }
    }
  }
  return out;
}

std::optional<BlockPos> block_position_at(Doc& doc, std::size_t n) {
  auto all = list_block_positions(doc);
  if (n >= all.size()) return std::nullopt;
  return std::move(all[n]);
}

std::optional<ContainerId> block_text_container(Doc& doc, const BlockPos& pos) {
  if (pos.cell) {
    auto table = open_table_block(doc, pos.node);
    if (!table) return std::nullopt;
    return cell_block_text(doc, *table, pos.cell->row, pos.cell->col, pos.cell->index);
  }
  auto map = open_block_map(doc, pos.node);
  if (!map) return std::nullopt;
  return container_entry(doc, *map, "text", ContainerKind::text);
}

ParagraphValue read_paragraph(Doc& doc, ContainerId map) {
  ParagraphValue p;
  p.style = get_text_entry(doc, map, "style");
  p.props = read_paragraph_props(doc, map);
  if (auto text = container_entry(doc, map, "text", ContainerKind::text)) {
    for (DeltaItem& item : doc.text_delta(*text)) {
      if (item.insert.empty()) continue;
      p.runs.push_back(read_run(std::move(item.insert), *item.attributes));
    }
  }
  if (auto ppc = get_text_entry(doc, map, "ppc")) {
    json j = parse_json(*ppc);
    if (!j.is_discarded()) {
      PropChange c;
      if (j.is_object()) {
        change_fields(j, c.author, c.date, c.id);
        if (const json* s = json_member(j, "style"); s != nullptr && s->is_string()) c.style = s->get<std::string>();
        if (const json* old = json_member(j, "old")) c.old = read_compact_paragraph_props(*old);
      }
      p.prop_change = std::move(c);
    }
  }
  if (auto pmark = get_text_entry(doc, map, "pmark")) {
    json j = parse_json(*pmark);
    const json* kind = j.is_object() ? json_member(j, "kind") : nullptr;
    if (kind != nullptr && kind->is_string()) {
      static constexpr std::pair<std::string_view, ChangeKind> kinds[] = {{"ins", ChangeKind::Insert},
                                                                         {"del", ChangeKind::Delete},
                                                                         {"movefrom", ChangeKind::MoveFrom},
                                                                         {"moveto", ChangeKind::MoveTo}};
      const auto& k = kind->get_ref<const std::string&>();
      for (const auto& [name, value] : kinds) {
        if (k != name) continue;
        TrackedChange c;
        c.kind = value;
        change_fields(j, c.author, c.date, c.id);
        p.mark_change = std::move(c);
      }
    }
  }
  return p;
}

std::vector<ParagraphValue> read_blocks(Doc& doc) {
  std::vector<ParagraphValue> out;
  const std::vector<BlockPos> positions = list_block_positions(doc);
  out.reserve(positions.size());
  // Tables are opened once per table, not once per paragraph.
  std::optional<TreeId> open_node;
  std::optional<ContainerId> open_table;
  for (const BlockPos& pos : positions) {
    if (!pos.cell) {
      if (auto map = open_block_map(doc, pos.node)) out.push_back(read_paragraph(doc, *map));
      continue;
    }
    if (!open_node || !(*open_node == pos.node)) {
      open_node = pos.node;
      auto t = open_table_block(doc, pos.node);
      open_table = t ? std::optional<ContainerId>(*t) : std::nullopt;
    }
    if (!open_table) continue;
    if (auto map = cell_block(doc, *open_table, pos.cell->row, pos.cell->col, pos.cell->index)) {
      out.push_back(read_paragraph(doc, *map));
    }
  }
  return out;
}

}  // namespace quillet::carrel
