#pragma once
// The orders of the manager's listings: ascending and stable, so entries
// with equal keys keep the order in which the list was built.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillet::manager::records {

template <class T, class Key>
void stable_sort_by(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// A JSON value read as u64: a non-negative integer, else none.
std::optional<std::uint64_t> json_u64(const nlohmann::json& v);

// The cache answer's `servers`: by `port` as u64, missing or odd as 0.
void sort_cache_servers(std::vector<nlohmann::json>& servers);
// Endpoint files named "<port>.toml" (port at most 65535), by port; other names are left out.
std::vector<std::uint16_t> endpoint_file_ports(const std::vector<std::string>& file_names);
// File and folder names, byte by byte.
void sort_names(std::vector<std::string>& names);

}  // namespace quillet::manager::records
