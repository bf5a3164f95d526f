#pragma once
// IPv4 and IPv6 addresses in their strict text forms; shared by the
// settings (bind address) and the HTTP side (peers, proxy headers).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::common {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted decimal (no leading zeros) or IPv6 text (no brackets, zone or port).
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  bool is_unspecified() const;  // 0.0.0.0 or ::
  bool is_loopback() const;     // 127.0.0.0/8 or ::1 (not ::ffff:127.0.0.1)
  // Standard text form (IPv6 with the longest zero run as "::").
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& ip) const noexcept {
    std::size_t h = ip.v6 ? 1469598103934665603ull : 7809847782465536322ull;
    for (auto b : ip.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

}  // namespace quillet::common
