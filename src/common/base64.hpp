#pragma once
// Base64 with the standard alphabet (RFC 4648 "+" and "/") and canonical
// "=" padding. Decoding is strict: no white space, no missing padding, and
// the unused bits of the last symbol must be zero, so every text decodes to
// one byte string and back to the same text.
#include <expected>
#include <string>
#include <string_view>

namespace quillet::common {

std::string base64_encode(std::string_view bytes);
// Errors name the fault ("invalid byte 0x24 at offset 2", ...).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quillet::common
