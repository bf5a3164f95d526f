// Syntax tree of a parsed template (internal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/jinja.hpp"

namespace quillet::jinja::detail {

enum class NodeKind {
  // expressions
  Const, Name, GetAttr, GetItem, Slice, Call, Filter, Test, Neg, Pos, Not, And, Or, Binary,
  Compare, CondExpr, ListLit, TupleLit, DictLit,
  // statements
  Text, Print, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, With,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

// Expression trees are at most Limits::max_nesting high (the parser checks),
// so walking them recursively is safe; destruction walks iteratively anyway,
// as a failed parse may leave a deep partial tree behind.
struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Moves every child into `out`, leaving this node without children.
  void release_children(std::vector<std::unique_ptr<Node>>& out);

  NodeKind kind;
  int line = 0;
  std::uint32_t height = 1;  // 1 + the highest expression child
  std::string name;  // Name, GetAttr attribute, Filter/Test name, Binary op, Macro name
  Value value;       // Const
  NodePtr a, b, c;   // operands; For: a target, b iterable, c filter; Slice: a obj
  std::vector<NodePtr> args;                          // call/filter/test args, list items, dict keys
  std::vector<std::pair<std::string, NodePtr>> kwargs;  // keyword args, macro params
  std::vector<NodePtr> values;                        // dict values, compare operands, slice parts
  std::vector<std::string> ops;                       // compare operators
  NodePtr star, dstar;                                // *args / **kwargs of a call
  Body body, else_body;
  std::vector<std::pair<NodePtr, Body>> branches;  // If: (condition, body)
  bool negated = false;                             // Test: "is not"
};

// Parses template source into a statement list; throws SyntaxError.
struct SyntaxError {
  std::string message;
  int line;
};

Body parse_template(std::string_view source, const Limits& limits);

// Names of the built-in filters and tests; unknown names are compile errors.
bool known_filter(std::string_view name);
bool known_test(std::string_view name);

}  // namespace quillet::jinja::detail
