// Values of the template engine: Python-like dynamic values with shared,
// mutable lists and insertion-ordered dicts (templates append to lists and
// assign namespace attributes through references).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::jinja {

class Value;

struct List {
  std::vector<Value> items;
  bool tuple = false;
  // A one-shot generator (what Jinja2's select, map, ... return): always
  // true, no length, empty once iterated.
  bool lazy = false;
  bool consumed = false;
  std::string lazy_error;  // raised when iterated: the input was not iterable
};

struct Dict {
  std::vector<std::pair<Value, Value>> items;
  bool is_namespace = false;

  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find_str(std::string_view key) const;
  void set(Value key, Value value);
  bool erase(const Value& key);
};

// Arguments of a call: positional, then keyword in call order.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
};

// A host function. An error text stops the render with that message.
using Function = std::function<std::expected<Value, std::string>(const CallArgs&)>;

struct Callable {
  std::string name;
  Function fn;
};

struct Undefined {
  std::string hint;  // the message shown when the value is used in a way that needs a value
};

struct NoneType {};

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Dict, Callable };

  Value() : v_(jinja::Undefined{}) {}
  Value(std::nullptr_t) : v_(NoneType{}) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  // Strings are immutable and shared: copying a value never copies its text.
  // Building one during a render counts its bytes against the render's budget.
  Value(std::string s) : v_(make_string(std::move(s))) {}
  Value(std::string_view s) : v_(make_string(std::string(s))) {}
  Value(const char* s) : v_(make_string(std::string(s))) {}
  Value(std::shared_ptr<List> l) : v_(std::move(l)) {}
  Value(std::shared_ptr<Dict> d) : v_(std::move(d)) {}
  Value(std::shared_ptr<Callable> c) : v_(std::move(c)) {}

  static Value undefined(std::string hint = {}) {
    Value v;
    v.v_ = jinja::Undefined{std::move(hint)};
    return v;
  }
  static Value none() { return Value(nullptr); }
  static Value list(std::vector<Value> items = {}, bool tuple = false) {
    note_built_items(items.size());
    auto l = std::make_shared<List>();
    l->items = std::move(items);
    l->tuple = tuple;
    return Value(std::move(l));
  }
  static Value generator(std::vector<Value> items) {
    note_built_items(items.size());
    auto l = std::make_shared<List>();
    l->items = std::move(items);
    l->lazy = true;
    return Value(std::move(l));
  }
  static Value dict() { return Value(std::make_shared<Dict>()); }
  static Value function(std::string name, Function fn) {
    return Value(std::make_shared<Callable>(Callable{std::move(name), std::move(fn)}));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_callable() const { return kind() == Kind::Callable; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return *std::get<SharedString>(v_); }
  const std::shared_ptr<List>& as_list() const { return std::get<std::shared_ptr<List>>(v_); }
  const std::shared_ptr<Dict>& as_dict() const { return std::get<std::shared_ptr<Dict>>(v_); }
  const std::shared_ptr<Callable>& as_callable() const {
    return std::get<std::shared_ptr<Callable>>(v_);
  }
  const std::string& undefined_hint() const { return std::get<jinja::Undefined>(v_).hint; }

  // Python truthiness.
  bool truthy() const;
  // Numeric value of an int, float or bool.
  double to_double() const;

  // Counts `n` new list or dict slots against the running render's budget
  // (no-op outside a render).
  static void note_built_items(std::size_t n);

 private:
  using SharedString = std::shared_ptr<const std::string>;
  static SharedString make_string(std::string s);

  std::variant<jinja::Undefined, NoneType, bool, std::int64_t, double, SharedString,
               std::shared_ptr<List>, std::shared_ptr<Dict>, std::shared_ptr<Callable>>
      v_;
};

// Python equality (1 == 1.0 == True, structural for lists and dicts).
bool py_equal(const Value& a, const Value& b);
// str(value) as Python prints it ('' for undefined).
std::string py_str(const Value& v);
// repr(value).
std::string py_repr(const Value& v);
// Python's repr of a float ("1.0", "1e+16", "inf").
std::string py_float_repr(double d);
// Python type name for messages ("str", "int", "dict", ...).
std::string py_type_name(const Value& v);

}  // namespace quillet::jinja
