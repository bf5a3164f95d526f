#include "runner/records/server_tools.hpp"

#include <algorithm>

namespace quillet::runner::records {

bool is_server_tool_name(std::string_view name, const ToolNames& extra, const ServerToolFlags& flags) {
  if (name == "mcp_call_tool" || name == "mcp_search_tools") return true;
  if (flags.web_search && name == "web_search") return true;
  if (flags.web_fetch && name == "web_fetch") return true;
  if (flags.document_forensics && name == "analyze_document_forensics") return true;
  if (flags.clock && name == "get_current_time") return true;
  return extra.contains(name);
}

std::vector<nlohmann::json> remove_server_tools(std::vector<nlohmann::json> tools, const ToolNames& extra,
                                                const ServerToolFlags& flags) {
  const auto served = [&](const nlohmann::json& tool) {
    std::string_view name;
    if (tool.is_object()) {
      auto it = tool.find("name");
      if (it != tool.end() && it->is_string()) name = it->get_ref<const std::string&>();
    }
    return is_server_tool_name(name, extra, flags);
  };
  tools.erase(std::remove_if(tools.begin(), tools.end(), served), tools.end());
  return tools;
}

}  // namespace quillet::runner::records
