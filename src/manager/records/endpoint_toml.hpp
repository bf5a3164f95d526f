#pragma once
// Lookups in an endpoint file's TOML tables (includes toml++: keep it to the
// .cpp files that read endpoint files).
#include <string_view>
#include <toml++/toml.h>

namespace quillet::manager::records {

// The first element of `mcp_servers` that is a table whose `server_label`
// is a string equal to `label` (byte-exact), or null.
inline const toml::table* find_mcp_server_entry(const toml::array* servers, std::string_view label) {
  if (!servers) return nullptr;
  for (const auto& e : *servers) {
    const auto* t = e.as_table();
    if (!t) continue;
    const auto* l = t->get_as<std::string>("server_label");
    if (l && l->get() == label) return t;
  }
  return nullptr;
}

}  // namespace quillet::manager::records
