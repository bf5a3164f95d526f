#pragma once
// Small list conversions: model folders as TOML strings, one MCP server
// entry of an endpoint file by its label, and the size of each server's
// tool definitions.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quillet::manager::records {

// Each path's display text, invalid UTF-8 replaced by U+FFFD (the endpoint
// file's `model_dirs` strings).
std::vector<std::string> toml_path_strings(const std::vector<std::filesystem::path>& paths);

struct ToolListSize {
  std::string server;
  std::uint64_t tools = 0;
  std::uint64_t chars = 0;  // Unicode scalar values of the compact JSON texts
};
std::vector<ToolListSize> tool_list_sizes(const std::vector<std::pair<std::string, std::vector<nlohmann::json>>>& servers);

}  // namespace quillet::manager::records
