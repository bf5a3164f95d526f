// The admin socket: owner-only, peers checked by their credentials,
// discovery that ignores what does not listen, and the routes' answers.
#include "runner/admin_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "admin/client.hpp"
#include "admin/socket.hpp"
#include "runner/server_state.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::runner {
namespace {

namespace fs = std::filesystem;

// An admin server on its own runtime thread.
struct AdminFixture {
  testing::TempDir tmp;
  fs::path dir = tmp / "admin";
  boost::asio::io_context ioc;
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::uint16_t port = 11540;

  AdminFixture() {
    state->instance_id = "11111111-2222-4333-8444-555555555555";
    auto a = std::make_shared<AdminState>();
    a->runner = state;
    a->port = port;
    server = start_admin_server(ioc, a, dir);
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~AdminFixture() {
    // Connections end before the runtime does (a connection and the server
    // hold each other until then).
    if (server) {
      std::promise<void> done;
      boost::asio::co_spawn(
          ioc,
          [&]() -> boost::asio::awaitable<void> {
            server->shutdown();
            server->close_connections();
            co_await server->wait();
            done.set_value();
          },
          boost::asio::detached);
      done.get_future().wait_for(std::chrono::seconds(10));
    }
    ioc.stop();
    thread.join();
  }
  admin::AdminTarget target() const { return {port, dir}; }
};

// Connects as `uid` (in a child process) and sends one request; the reply,
// or what the child saw.
std::string request_as(uid_t uid, const fs::path& socket) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::setuid(uid) != 0) {
      out = "setuid failed";
    } else {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        out = std::string("connect: ") + std::strerror(errno);
      } else {
        const char req[] = "GET /v1/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
        // The server may refuse the peer and close first: no SIGPIPE for the child.
        (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (out.empty()) out = "closed";
      }
    }
    (void)!::write(pipefd[1], out.data(), out.size());
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(AdminSocket, PrivateFolderAndPeerCredentials) {
  AdminFixture f;
  ASSERT_TRUE(f.server);
  struct stat st {};
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path socket = admin::admin_socket_path(f.dir, f.port);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_NE(request_as(::geteuid(), socket).find("200 OK"), std::string::npos);
  if (::geteuid() != 0) GTEST_SKIP() << "a second uid needs root";
  // The folder's mode keeps another user out before the socket does.
  EXPECT_NE(request_as(65534, socket).find("connect: Permission denied"), std::string::npos);
  // With the folder and the socket opened up, the credential check still
  // refuses: the connection closes without an answer.
  ::chmod(f.tmp.path().c_str(), 0755);
  ::chmod(f.dir.c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  EXPECT_EQ(request_as(65534, socket), "closed");
  EXPECT_NE(request_as(0, socket).find("200 OK"), std::string::npos);
}

TEST(AdminSocket, DiscoveryListsOnlyListeningSockets) {
  AdminFixture f;
  // A stale file: bound, then its socket closed without removing it.
  const fs::path stale = admin::admin_socket_path(f.dir, 11541);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  testing::TempDir other;
  (void)other.write("quillet-runner-11542.sock", "not a socket");
  fs::copy_file(other / "quillet-runner-11542.sock", f.dir / "quillet-runner-11542.sock");
  EXPECT_EQ(admin::probe_socket(stale), admin::SocketProbe::Stale);
  EXPECT_EQ(admin::list_admin_sockets(f.dir), std::vector<std::uint16_t>{f.port});
  EXPECT_TRUE(admin::list_admin_sockets(f.tmp / "missing").empty());
}

TEST(AdminSocket, SocketNamesAndTheSecondServerOfAPort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> names = {
      {"quillet-runner-11540.sock", 11540}, {"quillet-runner-011540.sock", 11540},
      {"quillet-runner-+11540.sock", 11540}, {"quillet-runner-0.sock", 0},
      {"quillet-runner-.sock", std::nullopt}, {"quillet-runner-+.sock", std::nullopt},
      {"quillet-runner--5.sock", std::nullopt}, {"quillet-runner-65536.sock", std::nullopt},
      {"quillet-runner-11540a.sock", std::nullopt}, {"Quillet-Runner-11540.sock", std::nullopt},
      {"quillet-runner-11540", std::nullopt}};
  for (const auto& [name, want] : names) EXPECT_EQ(admin::port_of_socket_name(name), want) << name;

  AdminFixture f;
  ASSERT_TRUE(f.server);
  // A second runner on the same port leaves the first one's socket alone.
  boost::asio::io_context ioc;
  auto a = std::make_shared<AdminState>();
  a->runner = f.state;
  a->port = f.port;
  EXPECT_EQ(start_admin_server(ioc, a, f.dir), nullptr);
  EXPECT_TRUE(admin::fetch_health(f.target()).has_value());
}

TEST(AdminRoutes, AnswersAndRefusals) {
  AdminFixture f;
  auto id = admin::fetch_identify(f.target());
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(id->model, std::nullopt);
  EXPECT_EQ(id->spec, std::nullopt);
  EXPECT_EQ(id->capabilities, (std::vector<std::string>{"stats", "events"}));
  auto events = admin::fetch_events(f.target(), 0, 100000, 0);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->next, 0u);
  auto metrics = admin::fetch_metrics(f.target());
  ASSERT_FALSE(metrics.has_value());
  EXPECT_EQ(metrics.error().to_string(),
            "admin call failed: 501 Not Implemented {\"error\":\"metrics are disabled on this runner (--no-metrics)\"}");
  auto missing = admin::admin_request(f.target(), "GET", "/v1/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("admin call failed: 404 Not Found "), std::string::npos);
  EXPECT_NE(missing.error().to_string().find("route /v1/missing not found"), std::string::npos);
  auto bad_query = admin::admin_request(f.target(), "GET", "/v1/events?since=x");
  ASSERT_FALSE(bad_query.has_value());
  EXPECT_EQ(bad_query.error().status(), 400);
  // A drain with nothing in flight answers at once; health then says so.
  auto drained = admin::admin_request(f.target(), "POST", "/v1/drain", "{\"timeout_ms\":0}");
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(*drained, "{\"draining\":true,\"in_flight\":0,\"drained\":true,\"timed_out\":false}");
  EXPECT_EQ(admin::fetch_health(f.target())->status, "draining");

  auto none = admin::fetch_health({11599, f.dir});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), admin::AdminError::Kind::NoEndpoint);
  EXPECT_TRUE(none.error().to_string().starts_with("no admin endpoint for port 11599: "));
}

}  // namespace
}  // namespace quillet::runner
