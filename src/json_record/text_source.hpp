#pragma once
// Reads records straight from JSON text, one pass, no tree built first, so
// the first fault met in reading order is the one reported, with its
// 1-based line and column. Texts and positions follow the common strict
// JSON readers ("expected `,` or `}` at line 1 column 9"); nesting is
// limited to 127 levels ("recursion limit exceeded"), except inside values
// that are skipped (unknown keys of lenient records), which are only checked
// for well-formedness, without a depth limit and without recursion.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record/source.hpp"

namespace quillet::json_record {

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  // After the top value only whitespace may follow ("trailing characters").
  Result<void> finish();

  Result<bool> take_null() override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<Compound> begin(std::string_view expected, bool object_ok, bool array_ok) override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> enter_value() override;
  Result<bool> next_element() override;
  Result<void> end() override;
  Result<void> read_value(nlohmann::json& out) override;
  Result<void> skip_value() override;
  ReadError error(Category category, std::string message) const override;

 private:
  struct Level {
    Compound kind;
    bool first = true;
  };

  std::optional<unsigned char> peek_ws();
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  Position position_of(std::size_t index) const;
  ReadError peek_error(Category category, std::string message) const;
  Result<void> enter_level(Compound kind);
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_integer(bool positive, bool value_needed = true);
  Result<std::string> parse_str();
  Result<void> ignore_str();
  Result<void> ignore_value();
  ReadError invalid_type(std::string_view expected);
  Result<void> value_into(nlohmann::json& out, bool track);

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  std::vector<Level> levels_;
};

}  // namespace quillet::json_record
