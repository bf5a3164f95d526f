#include "carrel/tables.hpp"

#include <algorithm>

#include "carrel/containers.hpp"
#include "carrel/json_text.hpp"

namespace quillet::carrel {
namespace {

using nlohmann::json;
using Status = std::expected<void, CarrelError>;

// Spans come from the document: beyond its own cells a row may add at most
// this many columns (Word itself stops at 63), so a hostile span cannot ask
// for millions of column ids.
constexpr std::uint64_t kSpanSlack = 64;

#define QL_TRY(expr)                  \
  do {                                \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

std::string_view vmerge_text(VMerge v) {
  switch (v) {
    case VMerge::restart: return "restart";
    case VMerge::cont: return "continue";
    case VMerge::none: break;
  }
  return "none";
}

Status put_or_delete_text(Doc& doc, ContainerId map, std::string_view key, const std::optional<std::string>& v) {
  return v ? doc.set_text_entry(map, key, *v) : doc.map_delete(map, key);
}

Status put_or_delete_int(Doc& doc, ContainerId map, std::string_view key, const std::optional<std::uint32_t>& v) {
  return v ? doc.set_int_entry(map, key, *v) : doc.map_delete(map, key);
}

std::string cell_key(std::string_view row, std::string_view col) {
  std::string k(row);
  k += ':';
  k += col;
  return k;
}

std::optional<ContainerId> child_container(const Doc& doc, ContainerId map, std::string_view key, ContainerKind kind) {
  const Value* v = doc.map_get(map, key);
  if (v == nullptr || v->as_container() == nullptr || v->as_container()->kind != kind) return std::nullopt;
  return *v->as_container();
}

std::vector<std::string> read_order(Doc& doc, ContainerId table, std::string_view key) {
  std::vector<std::string> out;
  auto list = doc.get_or_create_child(table, key, ContainerKind::movable_list);
  if (!list) return out;
  const std::size_t n = doc.list_len(*list);
  for (std::size_t i = 0; i < n; ++i) {
    const Value* v = doc.list_get(*list, i);
    if (v && v->as_text()) out.push_back(*v->as_text());
  }
  return out;
}

Status write_cell_blocks(Doc& doc, ContainerId cell, std::span<const ParagraphValue> paragraphs) {
  auto blocks = doc.get_or_create_mergeable_child(cell, "blocks", ContainerKind::list);
  if (!blocks) return std::unexpected(blocks.error());
  if (std::size_t n = doc.list_len(*blocks); n > 0) QL_TRY(doc.list_delete(*blocks, 0, n));
  for (const ParagraphValue& p : paragraphs) {
    auto map = doc.insert_list_child(*blocks, doc.list_len(*blocks), ContainerKind::map);
    if (!map) return std::unexpected(map.error());
    QL_TRY(write_paragraph(doc, *map, p));
  }
  return {};
}

}  // namespace

Status write_border_set(Doc& doc, ContainerId map, std::string_view key, const BorderSet& b) {
  if (b.empty()) return doc.map_delete(map, key);
  auto set = doc.get_or_create_child(map, key, ContainerKind::map);
  if (!set) return std::unexpected(set.error());
  const std::pair<std::string_view, const std::optional<Border>*> sides[] = {
      {"top", &b.top}, {"left", &b.left}, {"bottom", &b.bottom}, {"right", &b.right},
      {"insideH", &b.inside_h}, {"insideV", &b.inside_v}};
  for (const auto& [name, side] : sides) {
    if (!*side) {
      QL_TRY(doc.map_delete(*set, name));
      continue;
    }
    auto m = doc.get_or_create_child(*set, name, ContainerKind::map);
    if (!m) return std::unexpected(m.error());
    QL_TRY(doc.set_int_entry(*m, "sz", (*side)->size));
    QL_TRY(doc.set_text_entry(*m, "color", (*side)->color));
  }
  return {};
}

Status write_margins(Doc& doc, ContainerId map, std::string_view key, const std::optional<CellMargins>& m) {
  if (!m) return doc.map_delete(map, key);
  auto child = doc.get_or_create_child(map, key, ContainerKind::map);
  if (!child) return std::unexpected(child.error());
  QL_TRY(put_or_delete_int(doc, *child, "top", m->top));
  QL_TRY(put_or_delete_int(doc, *child, "left", m->left));
  QL_TRY(put_or_delete_int(doc, *child, "bottom", m->bottom));
  QL_TRY(put_or_delete_int(doc, *child, "right", m->right));
  return {};
}

Status write_table_change(Doc& doc, ContainerId map, const TableChange& c) {
  auto child = doc.get_or_create_child(map, "change", ContainerKind::map);
  if (!child) return std::unexpected(child.error());
  QL_TRY(doc.set_text_entry(*child, "kind", c.inserted ? "ins" : "del"));
  QL_TRY(doc.set_int_entry(*child, "id", static_cast<std::int64_t>(c.id)));
  QL_TRY(doc.set_text_entry(*child, "author", c.author));
  QL_TRY(doc.set_text_entry(*child, "date", c.date));
  return {};
}

Status write_table_prop_change(Doc& doc, ContainerId map, std::string_view key, const TablePropChange& c) {
  auto child = doc.get_or_create_child(map, key, ContainerKind::map);
  if (!child) return std::unexpected(child.error());
  QL_TRY(doc.set_text_entry(*child, "author", c.author));
  QL_TRY(doc.set_text_entry(*child, "date", c.date));
  QL_TRY(doc.set_int_entry(*child, "id", static_cast<std::int64_t>(c.id)));
  auto old = doc.get_or_create_child(*child, "old", ContainerKind::map);
  if (!old) return std::unexpected(old.error());
  if (const auto* t = std::get_if<OldTableProps>(&c.old)) {
    QL_TRY(put_or_delete_text(doc, *old, "style", t->style));
    QL_TRY(write_border_set(doc, *old, "borders", t->borders));
    QL_TRY(write_margins(doc, *old, "margins", t->margins));
  } else if (const auto* r = std::get_if<OldRowProps>(&c.old)) {
    QL_TRY(put_or_delete_int(doc, *old, "h", r->height));
    QL_TRY(doc.set_bool_entry(*old, "exact", r->exact));
  } else if (const auto* cell = std::get_if<OldCellProps>(&c.old)) {
    QL_TRY(put_or_delete_int(doc, *old, "w", cell->width));
    QL_TRY(doc.set_int_entry(*old, "grid_span", static_cast<std::int64_t>(cell->grid_span)));
    QL_TRY(doc.set_text_entry(*old, "vmerge", vmerge_text(cell->vmerge)));
    QL_TRY(write_border_set(doc, *old, "borders", cell->borders));
    QL_TRY(write_margins(doc, *old, "margins", cell->margins));
    QL_TRY(put_or_delete_text(doc, *old, "shd", cell->shading));
  }
  return {};
}

std::expected<TreeId, CarrelError> append_table_block(Doc& doc) {
  ContainerId tree = doc.root(kBlocksRoot, ContainerKind::tree);
  auto node = doc.tree_create(tree, std::nullopt, doc.tree_child_count(tree, std::nullopt));
  if (!node) return std::unexpected(node.error());
  auto meta = doc.tree_meta(tree, *node);
  if (!meta) return std::unexpected(meta.error());
  QL_TRY(doc.set_text_entry(*meta, "type", "table"));
  return *node;
}

std::expected<ContainerId, CarrelError> ensure_table_containers(Doc& doc, ContainerId table) {
  if (auto r = doc.get_or_create_child(table, "row_order", ContainerKind::movable_list); !r) return std::unexpected(r.error());
  if (auto r = doc.get_or_create_child(table, "col_order", ContainerKind::movable_list); !r) return std::unexpected(r.error());
  if (auto r = doc.get_or_create_child(table, "cells", ContainerKind::map); !r) return std::unexpected(r.error());
  return table;
}

std::expected<ContainerId, CarrelError> open_table_block(Doc& doc, TreeId node) {
  auto meta = doc.tree_meta(doc.root(kBlocksRoot, ContainerKind::tree), node);
  if (!meta) return std::unexpected(meta.error());
  return ensure_table_containers(doc, *meta);
}

Status write_table(Doc& doc, ContainerId table, const TableRecord& t, std::span<const ParagraphValue> paragraphs) {
  std::uint64_t widest = 0;
  for (const RowRecord& row : t.rows) {
    std::uint64_t sum = 0;
    for (const CellRecord& c : row.cells) {
      const std::uint64_t span = std::max<std::uint64_t>(c.grid_span, 1);
      sum = sum + span < sum ? UINT64_MAX : sum + span;
    }
    widest = std::max(widest, std::min<std::uint64_t>(sum, row.cells.size() + kSpanSlack));
  }
  const std::size_t columns = std::max<std::size_t>(t.grid.size(), static_cast<std::size_t>(widest));
  auto col_id = [](std::uint64_t k) { return "c" + std::to_string(k); };
  auto require = [&](std::string_view key, ContainerKind kind) { return doc.get_or_create_child(table, key, kind); };

  for (std::size_t k = 0; k < columns; ++k) {
    auto order = require("col_order", ContainerKind::movable_list);
    if (!order) return std::unexpected(order.error());
    QL_TRY(doc.list_push(*order, Value(col_id(k))));
    if (k < t.grid.size()) {
      auto grid = require("grid", ContainerKind::map);
      if (!grid) return std::unexpected(grid.error());
      QL_TRY(doc.set_int_entry(*grid, col_id(k), t.grid[k]));
    }
  }
  if (t.style) QL_TRY(doc.set_text_entry(table, "style", *t.style));
  QL_TRY(put_or_delete_text(doc, table, "look", t.look));
  QL_TRY(put_or_delete_text(doc, table, "jc", t.jc));
  QL_TRY(write_border_set(doc, table, "tbl_borders", t.borders));
  QL_TRY(write_margins(doc, table, "tbl_cellmar", t.cell_margins));
  if (t.prop_change) QL_TRY(write_table_prop_change(doc, table, "tbl_prop_change", *t.prop_change));

  std::uint64_t q = 0;  // running offset into `paragraphs`, by block counts
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    const RowRecord& row = t.rows[i];
    const std::string row_id = "r" + std::to_string(i);
    auto order = require("row_order", ContainerKind::movable_list);
    if (!order) return std::unexpected(order.error());
    QL_TRY(doc.list_push(*order, Value(row_id)));

    auto row_props = [&]() -> std::expected<ContainerId, CarrelError> {
      auto props = require("row_props", ContainerKind::map);
      if (!props) return props;
      return doc.get_or_create_child(*props, row_id, ContainerKind::map);
    };
    const bool has_row_props = row.height || row.jc || row.cant_split || row.change || row.prop_change;
    if (has_row_props) {
      auto props = row_props();
      if (!props) return std::unexpected(props.error());
      if (row.height) {
        QL_TRY(doc.set_int_entry(*props, "h", row.height->first));
        QL_TRY(doc.set_bool_entry(*props, "exact", row.height->second));
      }
      if (row.jc) QL_TRY(doc.set_text_entry(*props, "jc", *row.jc));
      if (row.cant_split) QL_TRY(doc.set_bool_entry(*props, "nosplit", true));
      if (row.change) QL_TRY(write_table_change(doc, *props, *row.change));
      if (row.prop_change) QL_TRY(write_table_prop_change(doc, *props, "prop_change", *row.prop_change));
    }

    std::uint64_t g = 0;
    for (const CellRecord& cell : row.cells) {
      const std::string key = cell_key(row_id, col_id(g));
      auto cell_map = [&]() -> std::expected<ContainerId, CarrelError> {
        auto cells = require("cells", ContainerKind::map);
        if (!cells) return cells;
        return doc.get_or_create_mergeable_child(*cells, key, ContainerKind::map);
      };
      const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(q, paragraphs.size()));
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(cell.block_count, paragraphs.size() - from));
      q = q + cell.block_count < q ? UINT64_MAX : q + cell.block_count;
      {
        auto m = cell_map();
        if (!m) return std::unexpected(m.error());
        QL_TRY(write_cell_blocks(doc, *m, paragraphs.subspan(from, take)));
      }
      auto step = [&](auto&& f) -> Status {
        auto m = cell_map();
        if (!m) return std::unexpected(m.error());
        return f(*m);
      };
      if (cell.grid_span > 1) {
        QL_TRY(step([&](ContainerId m) { return doc.set_int_entry(m, "grid_span", static_cast<std::int64_t>(cell.grid_span)); }));
      }
      if (cell.vmerge != VMerge::none) {
        QL_TRY(step([&](ContainerId m) { return doc.set_text_entry(m, "vmerge", vmerge_text(cell.vmerge)); }));
      }
      if (cell.width) QL_TRY(step([&](ContainerId m) { return doc.set_int_entry(m, "w", *cell.width); }));
      QL_TRY(step([&](ContainerId m) { return write_border_set(doc, m, "borders", cell.borders); }));
      QL_TRY(step([&](ContainerId m) { return write_margins(doc, m, "margins", cell.margins); }));
      QL_TRY(step([&](ContainerId m) { return put_or_delete_text(doc, m, "shd", cell.shading); }));
      if (cell.change) QL_TRY(step([&](ContainerId m) { return write_table_change(doc, m, *cell.change); }));
      if (cell.prop_change) {
        QL_TRY(step([&](ContainerId m) { return write_table_prop_change(doc, m, "prop_change", *cell.prop_change); }));
      }
      if (!cell.nested.empty()) {
        json arr = json::array();
        for (const NestedFragment& f : cell.nested) {
          // "after" before "xml": the order the readers of this text expect.
          arr.push_back(json::object({{"after", f.after}, {"xml", f.xml}}));
        }
        QL_TRY(step([&](ContainerId m) { return doc.set_text_entry(m, "nested", compact_json(arr)); }));
      }
      const std::uint64_t span = std::max<std::uint64_t>(cell.grid_span, 1);
      g = g + span < g ? UINT64_MAX : g + span;
    }
  }
  return {};
}

std::vector<std::string> read_column_order(Doc& doc, ContainerId table) { return read_order(doc, table, "col_order"); }
std::vector<std::string> read_row_order(Doc& doc, ContainerId table) { return read_order(doc, table, "row_order"); }

std::optional<ContainerId> find_cell(Doc& doc, ContainerId table, std::string_view row, std::string_view col) {
  auto cells = doc.get_or_create_child(table, "cells", ContainerKind::map);
  if (!cells) return std::nullopt;
  return child_container(doc, *cells, cell_key(row, col), ContainerKind::map);
}

std::uint64_t cell_block_count(Doc& doc, ContainerId table, std::string_view row, std::string_view col) {
  auto cell = find_cell(doc, table, row, col);
  if (!cell) return 0;
  auto blocks = child_container(doc, *cell, "blocks", ContainerKind::list);
  return blocks ? doc.list_len(*blocks) : 0;
}

std::optional<ContainerId> cell_block(Doc& doc, ContainerId table, std::string_view row, std::string_view col,
                                      std::size_t index) {
  auto cell = find_cell(doc, table, row, col);
  if (!cell) return std::nullopt;
  auto blocks = child_container(doc, *cell, "blocks", ContainerKind::list);
  if (!blocks) return std::nullopt;
  const Value* v = doc.list_get(*blocks, index);
  if (v == nullptr || v->as_container() == nullptr || v->as_container()->kind != ContainerKind::map) return std::nullopt;
  return *v->as_container();
}

std::optional<ContainerId> cell_block_text(Doc& doc, ContainerId table, std::string_view row, std::string_view col,
                                           std::size_t index) {
  auto block = cell_block(doc, table, row, col, index);
  if (!block) return std::nullopt;
  return child_container(doc, *block, "text", ContainerKind::text);
}

}  // namespace quillet::carrel
