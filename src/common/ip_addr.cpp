#include "common/ip_addr.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quillet::common {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view t) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && t[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= t.size() || t[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != t.size()) return std::nullopt;
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of "::"; an IPv4 tail counts as two groups.
bool parse_v6_groups(std::string_view t, std::vector<std::uint16_t>& groups, bool allow_v4_tail) {
  if (t.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    std::size_t colon = t.find(':', i);
    std::string_view g = t.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (colon == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(g);
      if (!v4) return false;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      int h = hexval(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(v));
    if (colon == std::string_view::npos) return true;
    i = colon + 1;
  }
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    return IpAddr::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  std::vector<std::uint16_t> head, tail;
  std::size_t dc = text.find("::");
  if (dc != std::string_view::npos) {
    if (text.find("::", dc + 1) != std::string_view::npos) return std::nullopt;
    if (!parse_v6_groups(text.substr(0, dc), head, false)) return std::nullopt;
    if (!parse_v6_groups(text.substr(dc + 2), tail, true)) return std::nullopt;
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_v6_groups(text, head, true) || head.size() != 8) return std::nullopt;
  }
  IpAddr ip;
  ip.v6 = true;
  std::array<std::uint16_t, 8> g{};
  for (std::size_t k = 0; k < head.size(); ++k) g[k] = head[k];
  for (std::size_t k = 0; k < tail.size(); ++k) g[8 - tail.size() + k] = tail[k];
  for (std::size_t k = 0; k < 8; ++k) {
    ip.bytes[2 * k] = static_cast<std::uint8_t>(g[k] >> 8);
    ip.bytes[2 * k + 1] = static_cast<std::uint8_t>(g[k] & 0xFF);
  }
  return ip;
}

bool IpAddr::is_unspecified() const {
  std::size_t n = v6 ? 16 : 4;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

bool IpAddr::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t k = 0; k < 15; ++k)
    if (bytes[k] != 0) return false;
  return bytes[15] == 1;
}

std::string IpAddr::to_string() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  std::array<unsigned, 8> g{};
  for (std::size_t k = 0; k < 8; ++k) g[k] = (static_cast<unsigned>(bytes[2 * k]) << 8) | bytes[2 * k + 1];
  // IPv4-mapped addresses keep the dotted tail.
  bool zero5 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  auto dotted = [&] {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  };
  if (zero5 && g[5] == 0xFFFF) return "::ffff:" + dotted();
  // Longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int s = k;
    while (k < 8 && g[static_cast<std::size_t>(k)] == 0) ++k;
    if (k - s > best_len) {
      best = s;
      best_len = k - s;
    }
  }
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    auto r = std::to_chars(buf, buf + sizeof buf, g[static_cast<std::size_t>(k)], 16);
    out.append(buf, r.ptr);
  }
  return out;
}

}  // namespace quillet::common
