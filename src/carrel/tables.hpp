#pragma once
// Tables in the model: a node of "blocks" whose metadata map (the table map)
// holds "type" = "table", the row and column orders (movable lists of ids
// "r0".. and "c0"..), "cells" (cell key "r0:c2" -> mergeable cell map with
// its paragraph list "blocks"), "grid", "row_props" and the table keys. A
// cell is keyed by the grid column where it starts. Property maps of their
// own (borders, margins, tracked changes) follow the records below.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "carrel/error.hpp"
#include "carrel/records.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

struct Border {
  std::string color{};
  std::uint16_t size = 0;
  bool operator==(const Border&) const = default;
};

struct BorderSet {
  std::optional<Border> top{}, left{}, bottom{}, right{}, inside_h{}, inside_v{};
  bool empty() const { return !top && !left && !bottom && !right && !inside_h && !inside_v; }
  bool operator==(const BorderSet&) const = default;
};

struct CellMargins {
  std::optional<std::uint32_t> top{}, left{}, bottom{}, right{};
  bool operator==(const CellMargins&) const = default;
};

struct TableChange {
  std::string author{};
  std::string date{};
  std::uint64_t id = 0;
  bool inserted = true;  // false: a deletion
};

enum class VMerge : std::uint8_t { none, restart, cont };

struct OldTableProps {
  std::optional<std::string> style{};
  BorderSet borders{};
  std::optional<CellMargins> margins{};
};
struct OldRowProps {
  std::optional<std::uint32_t> height{};
  bool exact = false;
};
struct OldCellProps {
  std::optional<std::uint32_t> width{};
  std::uint64_t grid_span = 0;
  VMerge vmerge = VMerge::none;
  BorderSet borders{};
  std::optional<CellMargins> margins{};
  std::optional<std::string> shading{};
};

struct TablePropChange {
  std::string author{};
  std::string date{};
  std::uint64_t id = 0;
  std::variant<OldTableProps, OldRowProps, OldCellProps> old{};
};

struct NestedFragment {
  std::string xml{};
  std::uint64_t after = 0;
};

struct CellRecord {
  std::uint64_t block_count = 0;  // paragraphs of the table's list that are this cell's
  std::uint64_t grid_span = 0;    // 0 counts as 1
  VMerge vmerge = VMerge::none;
  std::optional<std::uint32_t> width{};
  BorderSet borders{};
  std::optional<CellMargins> margins{};
  std::optional<std::string> shading{};
  std::optional<TableChange> change{};
  std::optional<TablePropChange> prop_change{};
  std::vector<NestedFragment> nested{};
};

struct RowRecord {
  std::vector<CellRecord> cells{};
  std::optional<std::pair<std::uint32_t, bool>> height{};  // height, exact
  bool cant_split = false;
  std::optional<std::string> jc{};
  std::optional<TableChange> change{};
  std::optional<TablePropChange> prop_change{};
};

struct TableRecord {
  std::vector<std::uint32_t> grid{};
  std::vector<RowRecord> rows{};
  std::optional<std::string> style{}, look{}, jc{};
  BorderSet borders{};
  std::optional<CellMargins> cell_margins{};
  std::optional<TablePropChange> prop_change{};
};

// Property-map writers.
std::expected<void, CarrelError> write_border_set(Doc& doc, ContainerId map, std::string_view key, const BorderSet& b);
std::expected<void, CarrelError> write_margins(Doc& doc, ContainerId map, std::string_view key,
                                               const std::optional<CellMargins>& m);
std::expected<void, CarrelError> write_table_change(Doc& doc, ContainerId map, const TableChange& c);
std::expected<void, CarrelError> write_table_prop_change(Doc& doc, ContainerId map, std::string_view key,
                                                         const TablePropChange& c);

std::expected<TreeId, CarrelError> append_table_block(Doc& doc);
std::expected<ContainerId, CarrelError> open_table_block(Doc& doc, TreeId node);
std::expected<ContainerId, CarrelError> ensure_table_containers(Doc& doc, ContainerId table);
// `paragraphs` holds the paragraphs of all cells, cell after cell.
std::expected<void, CarrelError> write_table(Doc& doc, ContainerId table, const TableRecord& record,
                                             std::span<const ParagraphValue> paragraphs);

std::vector<std::string> read_column_order(Doc& doc, ContainerId table);
std::vector<std::string> read_row_order(Doc& doc, ContainerId table);
std::optional<ContainerId> find_cell(Doc& doc, ContainerId table, std::string_view row, std::string_view col);
std::uint64_t cell_block_count(Doc& doc, ContainerId table, std::string_view row, std::string_view col);
std::optional<ContainerId> cell_block(Doc& doc, ContainerId table, std::string_view row, std::string_view col,
                                      std::size_t index);
std::optional<ContainerId> cell_block_text(Doc& doc, ContainerId table, std::string_view row, std::string_view col,
                                           std::size_t index);

}  // namespace quillet::carrel
