#include "runner/http/message.hpp"

namespace quillet::runner::http {
namespace {

class FullBody final : public Body {
 public:
  explicit FullBody(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
  Poll poll(const Waker&) override {
    if (done_) return Poll::end();
    done_ = true;
    if (bytes_.empty()) return Poll::end();
    return Poll::ready(std::move(bytes_));
  }
  bool is_end_stream() const override { return done_ || size_ == 0; }
  std::optional<std::uint64_t> exact_size() const override { return size_; }

 private:
  std::string bytes_;
  std::uint64_t size_;
  bool done_ = false;
};

class ChannelBody final : public Body {
 public:
  explicit ChannelBody(concurrency::Receiver<std::string> rx) : rx_(std::move(rx)) {}
  Poll poll(const Waker& waker) override {
    for (;;) {
      auto r = rx_.try_recv();
      if (r.status == concurrency::RecvStatus::Value) {
        if (r.value->empty()) continue;
        return Poll::ready(std::move(*r.value));
      }
      if (r.status == concurrency::RecvStatus::Closed) {
        ended_ = true;
        return Poll::end();
      }
      if (!waker_set_) {
        // The waker stays the same for the whole response.
        rx_.set_waker(waker);
        waker_set_ = true;
        continue;  // set_waker may have fired for values sent meanwhile
      }
      return Poll::pending();
    }
  }
  bool is_end_stream() const override { return ended_; }

 private:
  concurrency::Receiver<std::string> rx_;
  bool waker_set_ = false;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Body> full_body(std::string bytes) { return std::make_unique<FullBody>(std::move(bytes)); }
std::unique_ptr<Body> empty_body() { return std::make_unique<FullBody>(std::string()); }

std::pair<concurrency::Sender<std::string>, std::unique_ptr<Body>> channel_body() {
  auto [tx, rx] = concurrency::channel<std::string>();
  return {std::move(tx), std::make_unique<ChannelBody>(std::move(rx))};
}

std::string sse_event(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  for (;;) {
    auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  // An absolute-form target: keep only its path.
  if (!t.empty() && t.front() != '/') {
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  if (t.empty()) return "/";
  return t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
  if (!body) co_return std::string();
  auto reader = std::move(body);
  co_return co_await reader->read_all(body_limit);
}

namespace {
class BufferedReader final : public BodyReader {
 public:
  explicit BufferedReader(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(std::uint64_t limit) override {
    if (bytes_.size() > limit) co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};
}  // namespace

void Request::set_body(std::string bytes) { body = std::make_shared<BufferedReader>(std::move(bytes)); }

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = full_body(std::move(body));
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  r.body = empty_body();
  return r;
}

}  // namespace quillet::runner::http
