#include "admin/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin/data_dir.hpp"

namespace quillet::admin {

std::filesystem::path admin_socket_dir() { return resolve_data_dir().path / "admin"; }

std::filesystem::path admin_socket_path(const std::filesystem::path& dir, std::uint16_t port) {
  return dir / (std::string(kAdminSocketPrefix) + std::to_string(port) + std::string(kAdminSocketSuffix));
}

std::filesystem::path admin_socket_path(std::uint16_t port) { return admin_socket_path(admin_socket_dir(), port); }

std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder (a link or a file is in its place)");
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return {};
}

std::optional<std::uint16_t> port_of_socket_name(std::string_view name) {
  if (!name.starts_with(kAdminSocketPrefix) || !name.ends_with(kAdminSocketSuffix)) return std::nullopt;
  if (name.size() <= kAdminSocketPrefix.size() + kAdminSocketSuffix.size()) return std::nullopt;
  std::string_view rest = name.substr(kAdminSocketPrefix.size(), name.size() - kAdminSocketPrefix.size() - kAdminSocketSuffix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

SocketProbe probe_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return SocketProbe::Unreachable;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketProbe::Unreachable;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0) return SocketProbe::Listening;
  if (err == EAGAIN) return SocketProbe::Busy;
  if (err == ECONNREFUSED || err == ENOENT) return SocketProbe::Stale;
  return SocketProbe::Unreachable;
}

std::vector<std::uint16_t> list_admin_sockets(const std::filesystem::path& dir) {
  std::vector<std::uint16_t> ports;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return ports;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto port = port_of_socket_name(it->path().filename().string());
    if (!port) continue;
    std::error_code sec;
    if (!it->is_socket(sec)) continue;
    const SocketProbe probe = probe_socket(it->path());
    if (probe == SocketProbe::Listening || probe == SocketProbe::Busy) ports.push_back(*port);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<std::uint16_t> list_admin_sockets() { return list_admin_sockets(admin_socket_dir()); }

}  // namespace quillet::admin
