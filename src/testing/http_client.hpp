#pragma once
// A real HTTP client for tests (libcurl), and a raw socket for sending
// bytes no client would send.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillet::testing {

struct HttpReply {
  long status = 0;                             // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  std::string error;  // curl's text when the exchange failed
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpOptions {
  std::vector<std::string> headers{};  // "Name: value"
  std::chrono::milliseconds timeout{10000};
  bool http10 = false;
  bool chunked_upload = false;  // send the body with Transfer-Encoding: chunked
  std::string unix_socket{};    // connect to this Unix socket instead
};

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = {},
                       const HttpOptions& options = {});

// A plain TCP connection to 127.0.0.1:port.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool send(const std::string& bytes);
  // Reads until the peer closes or `limit` passes; what arrived.
  std::string read_until_close(std::chrono::milliseconds limit);
  // Reads until `marker` arrives, the peer closes or `limit` passes.
  std::string read_until(const std::string& marker, std::chrono::milliseconds limit);
  void close();
  bool connected() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quillet::testing
