#include "runner/http/connection.hpp"

namespace quillet::runner::http {

void start_accepting(const std::shared_ptr<ServerCore>& core, asio::local::stream_protocol::acceptor& acceptor) {
  asio::co_spawn(acceptor.get_executor(), accept_loop<UnixStream>(core, acceptor), asio::detached);
}

}  // namespace quillet::runner::http
