#include "manager/records/release.hpp"

#include <curl/curl.h>

#include <mutex>

namespace quillet::manager::records {

using json_record::field;
using json_record::Mode;
using json_record::Record;
using json_record::Unknown;

const Record<LatestVersion>& LatestVersion::record() {
  static const Record<LatestVersion> r{"LatestVersion",
                                       Unknown::Skip,
                                       {field<&LatestVersion::version>("version"),
                                        field<&LatestVersion::releaseNotes>("releaseNotes"),
                                        field<&LatestVersion::publishedAt>("publishedAt"),
                                        field<&LatestVersion::downloadAvailable>("downloadAvailable"),
                                        field<&LatestVersion::fileSize>("fileSize"),
                                        field<&LatestVersion::sha256>("sha256")}};
  return r;
}

std::string latest_version_url(std::string_view base, std::string_view platform) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/api/versions/quillet" + "/latest?platform=" + std::string(platform);
}

std::expected<std::optional<LatestVersion>, std::string> latest_version_from_reply(
    const std::expected<HttpReply, std::string>& reply) {
  if (!reply) return std::unexpected("request failed: " + reply.error());
  if (reply->status == 404) return std::optional<LatestVersion>{};
  if (reply->status < 200 || reply->status > 299) return std::unexpected("HTTP " + std::to_string(reply->status));
  auto v = json_record::read_text<LatestVersion>(reply->body);
  if (!v) return std::unexpected(v.error().to_string());
  return std::optional<LatestVersion>(std::move(*v));
}

// ---- the shared client ----

namespace {

std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void unlock_share(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

struct Sink {
  const std::function<bool(std::string_view)>* fn;
};

std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * n;
  return (*sink->fn)(std::string_view(p, bytes)) ? bytes : 0;
}

}  // namespace

std::expected<UpdateHttpClient*, std::string> UpdateHttpClient::shared() {
  static std::expected<UpdateHttpClient*, std::string> client = []() -> std::expected<UpdateHttpClient*, std::string> {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("update http client");
    CURLSH* share = curl_share_init();
    if (!share) return std::unexpected("update http client");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    static UpdateHttpClient c;
    c.share_ = share;
    return &c;
  }();
  return client;
}

std::expected<long, std::string> UpdateHttpClient::get_to(const std::string& url,
                                                          const std::function<bool(std::string_view)>& sink) {
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected("update http client");
  Sink s{&sink};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUpdateUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // a library rule for threaded use, not a policy
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return status;
}

std::expected<HttpReply, std::string> UpdateHttpClient::get(const std::string& url) {
  HttpReply reply;
  auto status = get_to(url, [&](std::string_view chunk) {
    reply.body.append(chunk);
    return true;
  });
  if (!status) return std::unexpected(status.error());
  reply.status = *status;
  return reply;
}

// ---- download errors ----

std::string DownloadError::to_string() const {
  struct Visitor {
    std::string operator()(const Http& e) const { return "http error: " + e.text; }
    std::string operator()(const Io& e) const { return "io error: " + e.code.message(); }
    std::string operator()(const ChecksumMismatch& e) const {
      return "checksum mismatch for " + e.file + ": expected " + e.expected + ", got " + e.computed;
    }
    std::string operator()(const Status& e) const { return "origin returned status " + std::to_string(e.code); }
    std::string operator()(const Gone& e) const {
      return "model file is no longer available at the origin (removed, moved, or access revoked): " + e.url;
    }
    std::string operator()(const SizeMismatch& e) const {
      return "size mismatch: manifest says " + std::to_string(e.stated) + ", origin served " + std::to_string(e.served);
    }
    std::string operator()(const DiskSpace& e) const {
      return "not enough disk space at " + e.folder + ": need " + std::to_string(e.needed) + " bytes, " +
             std::to_string(e.free) + " free";
    }
    std::string operator()(const Cancelled&) const { return "download cancelled"; }
  };
  return std::visit(Visitor{}, v_);
}

int DownloadError::http_status() const {
  if (std::holds_alternative<DiskSpace>(v_)) return 507;
  if (std::holds_alternative<Gone>(v_)) return 404;
  return 502;
}

std::string_view DownloadError::error_type() const {
  if (std::holds_alternative<DiskSpace>(v_)) return "insufficient_storage";
  if (std::holds_alternative<Gone>(v_)) return "model_unavailable";
  return "registry_error";
}

DownloadError DownloadError::from_status(std::uint16_t status, std::string url) {
  if (status == 403 || status == 404 || status == 410) return DownloadError(Variant(Gone{std::move(url)}));
  return DownloadError(Variant(Status{status}));
}

std::optional<DownloadError> check_disk_space(std::string folder, std::uint64_t needed, std::uint64_t free) {
  constexpr std::uint64_t kReserve = 1ULL << 30;
  std::uint64_t usable = free > kReserve ? free - kReserve : 0;
  if (usable < needed) return DownloadError(DownloadError::DiskSpace{std::move(folder), needed, free});
  return std::nullopt;
}

}  // namespace quillet::manager::records
