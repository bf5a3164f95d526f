#pragma once
// The runner's error bodies. The OpenAI shape, used on every path:
// {"error":{"message":...,"type":...,"param":...,"code":...}} with `param`
// and `code` left out when they have no value (never null). The Anthropic
// shape of the /v1/messages family: {"error":{"message":...,"type":...},
// "type":"error"} (keys in byte order).
#include <optional>
#include <string>
#include <string_view>

#include "json_record/writer.hpp"

namespace quillet::runner::records {

struct ApiError {
  std::string message;
  std::string type;
  std::optional<std::string> param;
  std::optional<std::string> code;

  // "<what> not found", type "not_found_error".
  static ApiError not_found(std::string_view what);

  void write(json_record::JsonWriter& w) const;
  // The whole envelope as compact text.
  std::string serialize() const;
};

std::string anthropic_error_body(std::string_view type, std::string_view message);

}  // namespace quillet::runner::records
