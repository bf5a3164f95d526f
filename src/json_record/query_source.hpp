#pragma once
// Reads records from a URL query string: `name=value` pairs in HTML form
// encoding (percent escapes, '+' for a blank), every value a text that the
// field's kind parses. Numbers are decimal with an optional leading '+';
// booleans are exactly `true` or `false`. Errors carry the parameter's
// name as their path and no position: "since: invalid digit found in string".
#include <string>
#include <utility>
#include <vector>

#include "json_record/source.hpp"

namespace quillet::json_record {

// The decoded pairs of a query string (the text after '?'), in order.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

class QuerySource final : public Source {
 public:
  explicit QuerySource(std::string_view query) : pairs_(parse_form_pairs(query)) {}

  Result<bool> take_null() override { return false; }
  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name) override;
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view name) override;
  Result<double> read_float(std::string_view name) override;
  Result<Compound> begin(std::string_view expected, bool object_ok, bool array_ok) override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> enter_value() override { return {}; }
  Result<bool> next_element() override { return false; }
  Result<void> end() override;
  Result<void> read_value(nlohmann::json& out) override;
  Result<void> skip_value() override { return {}; }
  ReadError error(Category category, std::string message) const override;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::size_t next_ = 0;
  const std::string* value_ = nullptr;
  int depth_ = 0;
};

}  // namespace quillet::json_record
