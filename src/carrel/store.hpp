#pragma once
// The document store: one document of named root containers, each a map, a
// list, a movable list, a rich text with marks, or a tree whose nodes carry
// metadata maps. Child containers live under map keys, list entries or tree
// nodes and are addressed by `ContainerId` handles of this document.
//
// Rich text counts positions in Unicode scalar values. Every character holds
// the set of marks (key -> value) that cover it; a character typed later
// takes a mark of its left neighbour when the key grows at the end
// (`Expand::after`) or when its right neighbour holds the same value (it
// lands inside the range). Marks need a configured key: a document without a
// configuration marks nothing.
//
// Nothing here is merged with other peers: the document belongs to one
// caller, on one thread. Errors are `CarrelError`s whose texts callers pass
// on unchanged.
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "carrel/error.hpp"

namespace quillet::carrel {

enum class ContainerKind : std::uint8_t { map, list, movable_list, text, tree };
std::string_view container_kind_name(ContainerKind kind);

struct ContainerId {
  std::uint32_t index = 0;
  ContainerKind kind = ContainerKind::map;
  bool operator==(const ContainerId&) const = default;
};

// A tree node's id: the peer that made it and that peer's operation counter.
struct TreeId {
  std::uint64_t peer = 0;
  std::uint32_t counter = 0;
  bool operator==(const TreeId&) const = default;
};

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<std::string, Value>>;  // sorted by key
using Bytes = std::vector<std::uint8_t>;

struct Value {
  using Data = std::variant<std::monostate, bool, double, std::int64_t, Bytes, std::string, ValueList, ValueMap,
                            ContainerId>;
  Data data;

  Value() = default;
  Value(bool b) : data(b) {}
  Value(double d) : data(d) {}
  Value(std::int64_t i) : data(i) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(ContainerId c) : data(c) {}
  Value(Bytes b) : data(std::move(b)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data); }
  const double* as_double() const { return std::get_if<double>(&data); }
  const std::string* as_text() const { return std::get_if<std::string>(&data); }
  const ContainerId* as_container() const { return std::get_if<ContainerId>(&data); }
  bool operator==(const Value&) const;
};

// A rendering for error texts and tests ("true", "12", "\"abc\"", "Map container").
std::string render_value(const Value& v);

enum class Expand : std::uint8_t { after, none };

// One stretch of a rich text whose characters carry the same marks.
class Doc;

// One recorded change, as what puts the document back.
struct UndoOp {
  enum class Kind : std::uint8_t { map_restore, list_remove, list_reinsert, text_remove, text_reinsert, text_remark,
                                   tree_remove };
  Kind kind = Kind::map_restore;
  ContainerId target{};
  std::size_t pos = 0;
  std::size_t count = 0;
  std::string key{};
  std::optional<Value> old{};  // map_restore: the former value, none when the key was missing
  std::vector<Value> values{};  // list_reinsert
  std::u32string chars{};  // text_reinsert
  std::vector<std::uint32_t> marks{};  // text_reinsert, text_remark: the former mark sets
  TreeId node{};
  std::optional<TreeId> parent{};
};

struct UndoHistory {
  struct Step {
    std::uint64_t opened_ms = 0;
    std::vector<UndoOp> ops;
  };
  std::size_t max_steps = 100;
  std::uint32_t merge_interval_ms = 400;
  std::function<std::uint64_t()> clock;
  std::deque<Step> steps;
  bool change_open = false;  // the current change already has its step
  bool replaying = false;
  bool recording = true;
  void record(UndoOp op);
  void end_change() { change_open = false; }
};

struct DeltaItem {
  std::string insert;       // UTF-8
  const ValueMap* attributes;  // sorted by key; lives as long as the document
};

class Doc {
 public:
  explicit Doc(std::uint64_t peer = 1);
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // A root container; naming it creates it empty on first use.
  ContainerId root(std::string_view name, ContainerKind kind);

  // Maps.
  std::expected<void, CarrelError> map_set(ContainerId map, std::string_view key, Value v);
  std::expected<void, CarrelError> set_text_entry(ContainerId map, std::string_view key, std::string_view text);
  std::expected<void, CarrelError> set_bool_entry(ContainerId map, std::string_view key, bool v);
  std::expected<void, CarrelError> set_int_entry(ContainerId map, std::string_view key, std::int64_t v);
  std::expected<void, CarrelError> map_delete(ContainerId map, std::string_view key);
  // The value under key, or null when missing.
  const Value* map_get(ContainerId map, std::string_view key) const;
  // A new empty child under key, replacing what it held.
  std::expected<ContainerId, CarrelError> insert_child(ContainerId map, std::string_view key, ContainerKind kind);
  // The child of that kind under key; a missing key or a null gets a new one;
  // anything else fails with "Expected value type ...".
  std::expected<ContainerId, CarrelError> get_or_create_child(ContainerId map, std::string_view key,
                                                              ContainerKind kind);
  // The same for a mergeable child (one that concurrent creators would share);
  // a plain child under the key fails.
  std::expected<ContainerId, CarrelError> get_or_create_mergeable_child(ContainerId map, std::string_view key,
                                                                        ContainerKind kind);
  // Entries in ascending key order.
  std::vector<std::pair<std::string_view, const Value*>> map_entries(ContainerId map) const;
  // Only the entries whose key starts with `prefix`, in ascending key order.
  std::vector<std::pair<std::string_view, const Value*>> map_entries_with_prefix(ContainerId map,
                                                                                 std::string_view prefix) const;

  // Lists and movable lists.
  std::size_t list_len(ContainerId list) const;
  const Value* list_get(ContainerId list, std::size_t index) const;
  std::expected<void, CarrelError> list_insert(ContainerId list, std::size_t index, Value v);
  std::expected<void, CarrelError> list_push(ContainerId list, Value v);
  std::expected<ContainerId, CarrelError> insert_list_child(ContainerId list, std::size_t index, ContainerKind kind);
  std::expected<void, CarrelError> list_delete(ContainerId list, std::size_t index, std::size_t count);

  // Rich texts.
  std::size_t text_len(ContainerId text) const;
  std::expected<void, CarrelError> insert_text(ContainerId text, std::size_t pos, std::string_view utf8);
  std::expected<void, CarrelError> delete_text(ContainerId text, std::size_t pos, std::size_t count);
  std::expected<void, CarrelError> mark_range(ContainerId text, std::size_t start, std::size_t end,
                                              std::string_view key, Value v);
  std::vector<DeltaItem> text_delta(ContainerId text) const;
  std::string text_string(ContainerId text) const;
  // Replaces the whole mark configuration.
  void configure_text_styles(std::unordered_map<std::string, Expand> styles);
  std::optional<Expand> text_style(std::string_view key) const;

  // Trees. `parent` none is the top level.
  std::expected<TreeId, CarrelError> tree_create(ContainerId tree, std::optional<TreeId> parent, std::size_t index);
  std::vector<TreeId> tree_children(ContainerId tree, std::optional<TreeId> parent) const;
  std::size_t tree_child_count(ContainerId tree, std::optional<TreeId> parent) const;
  std::expected<ContainerId, CarrelError> tree_meta(ContainerId tree, TreeId node);

  // Closes the pending changes (there is no peer to send them to; the
  // version counts commits).
  void commit() {
    ++version_;
    if (history_) history_->end_change();
  }
  std::uint64_t version() const { return version_; }

 private:
  friend class UndoManager;
  // Callers test `recording()` first so an unrecorded change builds no inverse.
  bool recording() const { return history_ && history_->recording && !history_->replaying; }
  void record(UndoOp op) {
    if (history_->recording && !history_->replaying) history_->record(std::move(op));
  }
  void apply_undo(UndoOp& op);

  struct MapData {
    std::map<std::string, Value, std::less<>> entries;
  };
  struct ListData {
    std::vector<Value> items;
  };
  struct TextData {
    std::u32string chars;
    std::vector<std::uint32_t> marks;  // index into attr_sets_, one per character
  };
  struct TreeNode {
    TreeId id;
    ContainerId meta;
    std::vector<std::size_t> children;
  };
  struct TreeData {
    std::vector<TreeNode> nodes;
    std::vector<std::size_t> top;
    std::unordered_map<std::uint64_t, std::size_t> by_counter;  // (peer ^ counter key) -> node
  };
  struct Container {
    std::variant<MapData, ListData, TextData, TreeData> data;
    bool mergeable = false;
  };

  ContainerId make_container(ContainerKind kind, bool mergeable = false);
  MapData* map_data(ContainerId id);
  const MapData* map_data(ContainerId id) const;
  ListData* list_data(ContainerId id);
  const ListData* list_data(ContainerId id) const;
  TextData* text_data(ContainerId id);
  const TextData* text_data(ContainerId id) const;
  TreeData* tree_data(ContainerId id);
  const TreeData* tree_data(ContainerId id) const;
  std::expected<ContainerId, CarrelError> child_of(ContainerId map, std::string_view key, ContainerKind kind,
                                                   bool mergeable);
  static std::optional<std::size_t> find_node(const TreeData& t, TreeId id);
  std::uint32_t intern(ValueMap set);
  std::uint32_t inherited_marks(std::uint32_t prev, std::optional<std::uint32_t> next);

  std::uint64_t peer_;
  std::uint32_t counter_ = 0;
  std::uint64_t version_ = 0;
  std::deque<Container> containers_;  // deque: growing never moves a container
  std::map<std::pair<std::string, ContainerKind>, ContainerId, std::less<>> roots_;
  std::deque<ValueMap> attr_sets_;  // deque: delta items point into it
  std::unordered_map<std::string, std::uint32_t> attr_index_;
  std::unordered_map<std::string, Expand> styles_;
  std::unordered_map<std::uint64_t, std::uint32_t> inherit_cache_;
  std::shared_ptr<UndoHistory> history_;
};

// Undo history over one document. Every change the document makes is
// recorded as its inverse; the changes up to a commit form one change, which
// opens a new step or, when it comes less than `merge_interval_ms` after the
// newest step was opened, joins that step. Past `max_steps` the oldest step
// is dropped. Undoing a step restores what its changes overwrote, newest
// first; undoing is not itself recorded.
class UndoManager {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds, monotonic
  explicit UndoManager(Doc& doc, std::size_t max_steps = 100, std::uint32_t merge_interval_ms = 400,
                       Clock clock = {});
  ~UndoManager();
  UndoManager(UndoManager&&) noexcept = default;
  UndoManager& operator=(UndoManager&&) noexcept = default;

  std::size_t max_steps() const { return history_->max_steps; }
  std::uint32_t merge_interval_ms() const { return history_->merge_interval_ms; }
  void set_max_steps(std::size_t n);
  void set_merge_interval(std::uint32_t ms) { history_->merge_interval_ms = ms; }
  std::size_t step_count() const { return history_->steps.size(); }
  bool can_undo() const { return !history_->steps.empty(); }
  // Reverts the newest step; false when there is none.
  bool undo();
  void clear();
  // A writer whose changes must never be undone (an import, which clears the
  // history when it ends) pauses recording: the same outcome, without
  // building inverses for every change.
  void set_recording(bool on) { history_->recording = on; }

 private:
  Doc* doc_;
  std::shared_ptr<UndoHistory> history_;
};

// Characters in a UTF-8 text as the rich text counts them (Unicode scalar
// values; each byte of a malformed sequence counts as one U+FFFD).
std::size_t char_count(std::string_view utf8);
void decode_utf8(std::string_view utf8, std::u32string& out);

}  // namespace quillet::carrel
