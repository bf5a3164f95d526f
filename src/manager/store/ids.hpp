#pragma once
// Random record ids and key digests of the store.
#include <string>
#include <string_view>

namespace quillet::manager::store {

// A random UUID version 4, 36-character lowercase hyphenated form.
std::string uuid_v4();
// `prefix` + the first 12 hexadecimal digits of a fresh UUID v4 ("art_", "fr_").
std::string short_id(std::string_view prefix);
// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace quillet::manager::store
