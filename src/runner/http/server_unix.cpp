#include <sys/socket.h>
#include <sys/types.h>

#include "runner/http/connection.hpp"

namespace quillet::runner::http {

namespace conn {

bool unix_peer_ok(const Server::UnixPeerCheck& check, int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    common::log::debug(kLogTarget, "unix peer refused: credentials unreadable");
    return false;
  }
  if (check(static_cast<std::uint32_t>(cred.uid), static_cast<std::int32_t>(cred.pid))) return true;
  common::log::debug(kLogTarget, "unix peer refused",
                     {{"uid", static_cast<std::uint64_t>(cred.uid)}, {"pid", static_cast<std::int64_t>(cred.pid)}});
  return false;
}

}  // namespace conn

void start_accepting(const std::shared_ptr<ServerCore>& core, asio::local::stream_protocol::acceptor& acceptor) {
  asio::co_spawn(acceptor.get_executor(), accept_loop<UnixStream>(core, acceptor), asio::detached);
}

}  // namespace quillet::runner::http
