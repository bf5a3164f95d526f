#include "manager/records/orders.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace quillet::manager::records {

std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

void sort_cache_servers(std::vector<nlohmann::json>& servers) {
  stable_sort_by(servers, [](const nlohmann::json& s) -> std::uint64_t {
    if (!s.is_object()) return 0;
    auto it = s.find("port");
    return it != s.end() ? json_u64(*it).value_or(0) : 0;
  });
}

std::vector<std::uint16_t> endpoint_file_ports(const std::vector<std::string>& file_names) {
  std::vector<std::uint16_t> ports;
  for (const auto& name : file_names) {
    std::string_view n = name;
    if (!n.ends_with(".toml")) continue;
    n.remove_suffix(5);
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), port);
    if (n.empty() || ec != std::errc() || p != n.data() + n.size()) continue;
    ports.push_back(port);
  }
  stable_sort_by(ports, [](std::uint16_t p) { return p; });
  return ports;
}

void sort_names(std::vector<std::string>& names) {
  stable_sort_by(names, [](const std::string& s) -> const std::string& { return s; });
}

}  // namespace quillet::manager::records
