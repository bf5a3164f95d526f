#pragma once
// The runner as an operating-system service, on Linux a systemd unit.
// `service install` writes "<name>.service" for one settings file (a user
// unit by default, a system unit with --system) and enables and starts it;
// `service uninstall` stops, disables and removes it. The unit runs
// `quillet-runner service run --config <file>` (the same serve sequence as
// a console start, logging to the settings' log_file or "<file>.toml.log")
// and stops through `service stop --config <file>`, which asks the runner's
// admin socket to drain and exit (25 s deadline) and waits for it to end.
//
// A service never runs as root unless the install says --allow-root: a
// system unit runs as the settings file's owner.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/cli.hpp"

namespace quillet::runner {

// Exit status of the subcommand: 0 success, 1 failure (run: 2 for settings
// errors, as a console start).
int service_command(const ServiceAction& action);

// The settings file as the service is registered with it: absolute, links
// resolved. The error: "config file <as typed>: <os error>".
std::expected<std::filesystem::path, std::string> canonical_config_path(const std::filesystem::path& typed);
// `name` when given (validated), else "quillet-runner-<port of the file>".
std::expected<std::string, std::string> service_name_for(const std::filesystem::path& canonical,
                                                         const std::optional<std::string>& name);
// Letters, digits, '-', '_', '.', ':'; 1 to 247 characters (the unit name
// with ".service" fits systemd's 255); not starting with '.' or '-'.
std::expected<void, std::string> validate_unit_name(std::string_view name);
// The file name's extension replaced by "toml.log" (or ".toml.log" added).
std::filesystem::path service_log_path(const std::filesystem::path& canonical);
// One argument of an Exec line: double-quoted, with \, ", % and $ escaped.
std::string systemd_quote(std::string_view arg);

struct UnitSpec {
  std::string name;
  std::filesystem::path executable;
  std::filesystem::path config;
  bool system = false;
  std::optional<std::string> account;  // User= of a system unit
};
// The unit file; the error when a path holds a control character.
std::expected<std::string, std::string> unit_file_text(const UnitSpec& spec);
// "/etc/systemd/system", or the user's "$XDG_CONFIG_HOME/systemd/user"
// ("~/.config/systemd/user").
std::filesystem::path unit_dir(bool system);

}  // namespace quillet::runner
