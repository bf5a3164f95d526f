#pragma once
// The elections file `managed.toml`: the endpoints the manager keeps
// serving. Loading, the version policy and the atomic save are the
// registry's; this is the file's records with their TOML reader and writer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::manager::records {

struct Election {
  std::string model;
  std::optional<std::string> artifact;
  std::uint16_t port = 0;
  std::filesystem::path config;
  std::optional<std::string> runner_version;
  bool pinned = false;
};

struct ManagedFile {
  std::uint32_t version = 3;
  std::vector<Election> runner;  // ascending port order
};

std::expected<ManagedFile, std::string> read_managed_file(std::string_view toml_text);
std::expected<std::string, std::string> write_managed_file(const ManagedFile& f);

// Replaces any election of the same port and keeps the list in port order.
void save_election(ManagedFile& f, Election e);

}  // namespace quillet::manager::records
