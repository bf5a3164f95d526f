#pragma once
// Seals small secrets (provider keys, OAuth state, bearer headers) before they
// are written to disk, in place of an operating system's per-user data
// protection. The key is 32 random bytes in an owner-only file (0600) that is
// created exclusively and refused when anyone but the owner can read or write
// it. A sealed text is "v1:" + base64(nonce(12) || ciphertext || tag(16)),
// AES-256-GCM with the caller's context (e.g. "cloud_endpoints.api_key") as
// associated data, so a sealed value cannot be moved to another column.
// Thread-safe after construction (every call uses its own cipher context).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace quillet::platform::secret_box {

inline constexpr std::string_view kSealedPrefix = "v1:";

class SecretBox {
 public:
  // Opens the key file, creating it (with a fresh key) when missing.
  static std::expected<SecretBox, std::string> open_or_create(const std::filesystem::path& key_file);
  // A box over a key given directly (tests, tools).
  explicit SecretBox(const std::array<std::uint8_t, 32>& key) : key_(key) {}

  std::expected<std::string, std::string> seal(std::string_view plain, std::string_view context) const;
  // A text without the prefix is returned unchanged (written before sealing
  // existed); a sealed text that fails to open is an error.
  std::expected<std::string, std::string> open(std::string_view stored, std::string_view context) const;

  static bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

 private:
  std::array<std::uint8_t, 32> key_;
};

using common::base64_decode;
using common::base64_encode;

}  // namespace quillet::platform::secret_box
