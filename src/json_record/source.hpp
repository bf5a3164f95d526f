#pragma once
// A pull interface over one input that records are read from: JSON text
// (TextSource), an already parsed JSON value (ValueSource) or a query
// string (QuerySource). Record readers (record.hpp) drive it; each source
// produces its input's own error texts and positions.
//
// Protocol for compounds: begin() opens an object or array; for an object
// call next_key() until it answers nullopt, and after each key either
// enter_value() and read the value, or skip_value(); for an array call
// next_element() until it answers false, reading one value after each
// true; then end(). The reader keeps `path` current (push a key or index
// before reading a member, pop after) so that errors name the value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json_record/error.hpp"

namespace quillet::json_record {

template <typename T>
using Result = std::expected<T, ReadError>;

enum class Compound { Object, Array };

// A JSON number as read: by its form, an unsigned or signed 64-bit integer
// or a 64-bit float.
struct Number {
  enum class Tag { Unsigned, Signed, Float } tag = Tag::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& n);

class Source {
 public:
  virtual ~Source() = default;

  Path path;

  // Consumes a null and answers true; anything else is left unread.
  virtual Result<bool> take_null() = 0;
  // `expected` names the value kind in refusals ("a string", "a boolean").
  virtual Result<std::string> read_string(std::string_view expected) = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  virtual Result<Number> read_number(std::string_view expected) = 0;

  // Integers within [0, max] and [min, max], floats; `name` is the type
  // name the refusal expects ("u64", "usize", "f32").
  virtual Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  virtual Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view name);
  virtual Result<double> read_float(std::string_view name);

  // Opens a compound; a value of another kind is refused as "invalid type:
  // <found>, expected <expected>".
  virtual Result<Compound> begin(std::string_view expected, bool object_ok, bool array_ok) = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Result<void> enter_value() = 0;
  virtual Result<bool> next_element() = 0;
  virtual Result<void> end() = 0;

  // Any value, as a value tree (objects keep the last of repeated keys).
  virtual Result<void> read_value(nlohmann::json& out) = 0;
  virtual Result<void> skip_value() = 0;

  // An error where reading stands now, carrying the current path.
  virtual ReadError error(Category category, std::string message) const = 0;
  ReadError data_error(std::string message) const { return error(Category::Data, std::move(message)); }
};

}  // namespace quillet::json_record
