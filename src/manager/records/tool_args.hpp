#pragma once
// Arguments of the artifact and graph MCP tools. Every field reads as
// optional, even those the tool cannot do without: a missing argument must
// reach the handler, which answers with an instruction the model can act on,
// not a protocol error. The published schemas still list them as required.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json_record/record.hpp"

namespace quillet::manager::records {

struct QueryArgs {
  std::optional<std::string> cypher;
  static const json_record::Record<QueryArgs>& record();
  static nlohmann::json schema();
};
struct ListArgs {
  static const json_record::Record<ListArgs>& record();
  static nlohmann::json schema();
};
struct ReadArgs {
  std::optional<std::string> artifact_id;
  std::optional<std::int64_t> version;
  static const json_record::Record<ReadArgs>& record();
  static nlohmann::json schema();
};
struct CreateArgs {
  std::optional<std::string> kind, title, content, language;
  static const json_record::Record<CreateArgs>& record();
  static nlohmann::json schema();
};
struct UpdateArgs {
  std::optional<std::string> artifact_id, old_string, new_string;
  static const json_record::Record<UpdateArgs>& record();
  static nlohmann::json schema();
};
struct RewriteArgs {
  std::optional<std::string> artifact_id, content;
  static const json_record::Record<RewriteArgs>& record();
  static nlohmann::json schema();
};

struct ToolArgsError {
  int code = -32602;
  std::string message;  // "failed to deserialize parameters: ..."
};

// A call without `arguments` reads as an empty object.
template <class T>
std::expected<T, ToolArgsError> read_tool_args(const nlohmann::json* arguments) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto r = json_record::read_value<T>(arguments ? *arguments : empty);
  if (!r) return std::unexpected(ToolArgsError{-32602, "failed to deserialize parameters: " + r.error().to_string()});
  return std::move(*r);
}

}  // namespace quillet::manager::records
