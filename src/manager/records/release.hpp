#pragma once
// The update check: the release record, the address it is asked at, the
// shared HTTP client of the update code, and the errors of a model-file
// download.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "json_record/record.hpp"

namespace quillet::manager::records {

struct LatestVersion {
  std::string version;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> publishedAt;
  bool downloadAvailable = false;
  std::optional<std::int64_t> fileSize;
  std::optional<std::string> sha256;
  static const json_record::Record<LatestVersion>& record();
};

inline constexpr std::string_view kUpdatePlatform = "linux-x64";
inline constexpr std::string_view kUpdateUserAgent = "quillet/0.1.3";

// base (trailing '/' removed) + "/api/versions/quillet/latest?platform=" + platform.
std::string latest_version_url(std::string_view base, std::string_view platform = kUpdatePlatform);

struct HttpReply {
  long status = 0;
  std::string body;
};

// One process-wide client, made on first use: only the user agent is set
// (everything else is the HTTP library's default); requests share one
// connection cache. Thread-safe.
class UpdateHttpClient {
 public:
  // "update http client" when the library cannot be set up.
  static std::expected<UpdateHttpClient*, std::string> shared();
  // GET; a transport failure is the library's text.
  std::expected<HttpReply, std::string> get(const std::string& url);
  // GET streamed into `sink` (false from the sink aborts the transfer).
  std::expected<long, std::string> get_to(const std::string& url, const std::function<bool(std::string_view)>& sink);

 private:
  UpdateHttpClient() = default;
  void* share_ = nullptr;
};

// The outcome of asking for the latest release: a record, no release for
// the platform (404), or the failure text ("HTTP <status>",
// "request failed: ...", or the reader's error).
std::expected<std::optional<LatestVersion>, std::string> latest_version_from_reply(const std::expected<HttpReply, std::string>& reply);

// The error of one model-file download.
class DownloadError {
 public:
  struct Http {
    std::string text;
  };
  struct Io {
    std::error_code code;
  };
  struct ChecksumMismatch {
    std::string file, expected, computed;
  };
  struct Status {
    std::uint16_t code;
  };
  struct Gone {
    std::string url;
  };
  struct SizeMismatch {
    std::uint64_t stated, served;
  };
  struct DiskSpace {
    std::string folder;
    std::uint64_t needed, free;
  };
  struct Cancelled {};
  using Variant = std::variant<Http, Io, ChecksumMismatch, Status, Gone, SizeMismatch, DiskSpace, Cancelled>;

  DownloadError(Variant v) : v_(std::move(v)) {}  // NOLINT: each variant converts
  const Variant& variant() const { return v_; }
  std::string to_string() const;
  // How the API answers a failed pull: status and error type.
  int http_status() const;
  std::string_view error_type() const;

  // 403, 404 and 410 are Gone; other non-success statuses are Status.
  static DownloadError from_status(std::uint16_t status, std::string url);

 private:
  Variant v_;
};

// DiskSpace when the free bytes less a 1 GiB reserve cannot take `needed`.
std::optional<DownloadError> check_disk_space(std::string folder, std::uint64_t needed, std::uint64_t free);

}  // namespace quillet::manager::records
