#pragma once
// Reads records from an already parsed JSON value (a member of a larger
// body, a tool call's arguments). Errors carry the key path but no
// position; a positional record given more elements than it has fields
// fails with "invalid length <n>, expected fewer elements in array".
#include <string_view>
#include <utility>
#include <vector>

#include "json_record/source.hpp"

namespace quillet::json_record {

class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : current_(&root) {}

  Result<bool> take_null() override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Result<Compound> begin(std::string_view expected, bool object_ok, bool array_ok) override;
  Result<std::optional<std::string>> next_key() override;
  Result<void> enter_value() override { return {}; }
  Result<bool> next_element() override;
  Result<void> end() override;
  Result<void> read_value(nlohmann::json& out) override;
  Result<void> skip_value() override { return {}; }
  ReadError error(Category category, std::string message) const override;

 private:
  struct Frame {
    const nlohmann::json* compound;
    Compound kind;
    std::size_t index = 0;  // next element or member
    std::vector<std::pair<std::string_view, const nlohmann::json*>> members;  // objects, key order
  };
  ReadError invalid_type(std::string_view expected) const;

  const nlohmann::json* current_;
  std::vector<Frame> frames_;
};

// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& v);

}  // namespace quillet::json_record
