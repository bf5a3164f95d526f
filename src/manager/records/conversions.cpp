#include "manager/records/conversions.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace quillet::manager::records {

std::vector<std::string> toml_path_strings(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(common::utf8_lossy(p.native()));
  return out;
}

std::vector<ToolListSize> tool_list_sizes(
    const std::vector<std::pair<std::string, std::vector<nlohmann::json>>>& servers) {
  std::vector<ToolListSize> out;
  for (const auto& [name, tools] : servers) {
    ToolListSize s{name, tools.size(), 0};
    for (const auto& t : tools) {
      std::string text = t.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++s.chars;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillet::manager::records
