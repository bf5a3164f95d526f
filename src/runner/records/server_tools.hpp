#pragma once
// Tools the runner serves itself, and the filter that keeps a client's
// declared tools from shadowing them.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::runner::records {

// Which built-in tools are enabled for a request.
struct ServerToolFlags {
  bool web_search = false;
  bool web_fetch = false;
  bool document_forensics = false;
  bool clock = false;
};

using ToolNames = std::set<std::string, std::less<>>;

// The MCP tools always; the built-ins when enabled; any name in `extra`.
bool is_server_tool_name(std::string_view name, const ToolNames& extra, const ServerToolFlags& flags);

// The tools without those named like a server tool, in their order. A tool
// without a string `name` is tested under the empty name.
std::vector<nlohmann::json> remove_server_tools(std::vector<nlohmann::json> tools, const ToolNames& extra,
                                                const ServerToolFlags& flags);

}  // namespace quillet::runner::records
