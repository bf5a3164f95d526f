#pragma once
// Where a runner's admin channel lives: an owner-only Unix domain socket
// "quillet-runner-<port>.sock" in the private folder "<data>/admin" (mode
// 0700, owned by the runner's user). The folder's mode keeps other users
// from reaching the socket at all; the server also checks each peer's
// credentials. Discovery lists the sockets of that folder that accept a
// connection, so files left by a runner that died drop out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::admin {

inline constexpr std::string_view kAdminSocketPrefix = "quillet-runner-";
inline constexpr std::string_view kAdminSocketSuffix = ".sock";

// "<data>/admin", the data directory resolved afresh.
std::filesystem::path admin_socket_dir();
// "<dir>/quillet-runner-<port>.sock".
std::filesystem::path admin_socket_path(const std::filesystem::path& dir, std::uint16_t port);
std::filesystem::path admin_socket_path(std::uint16_t port);

// Creates the folder (and its parents) when missing and makes sure it is a
// real folder (not a link) owned by this user with mode 0700, tightening a
// looser mode. The error says what is wrong.
std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir);

// The port of a socket file name: the prefix, an optional "+", 1 or more
// ASCII digits up to 65535 (leading zeros allowed), the suffix.
std::optional<std::uint16_t> port_of_socket_name(std::string_view name);

enum class SocketProbe : std::uint8_t { Listening, Busy, Stale, Unreachable };
// Connects without waiting: Listening when accepted, Busy when its queue is
// full, Stale when nothing listens on the file (refused or missing),
// Unreachable otherwise (no right to it, a path too long).
SocketProbe probe_socket(const std::filesystem::path& path);

// Ports of the runner sockets in `dir` that listen (or are busy), in
// ascending order; never fails (an unreadable folder is an empty list).
std::vector<std::uint16_t> list_admin_sockets(const std::filesystem::path& dir);
std::vector<std::uint16_t> list_admin_sockets();

}  // namespace quillet::admin
