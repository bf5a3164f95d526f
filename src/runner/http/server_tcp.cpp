#include "runner/http/connection.hpp"

namespace quillet::runner::http {

void start_accepting(const std::shared_ptr<ServerCore>& core, asio::ip::tcp::acceptor& acceptor) {
  asio::co_spawn(acceptor.get_executor(), accept_loop<TcpStream>(core, acceptor), asio::detached);
}

}  // namespace quillet::runner::http
