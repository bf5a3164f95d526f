#pragma once
// zlib compression for fixtures that need Flate data (PDF streams, PNG chunks).
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillet::testing {

// The bytes as one zlib stream (RFC 1950), best compression.
std::vector<std::uint8_t> zlib_compress(std::string_view bytes);
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& bytes);
// A zlib stream that inflates to `size` zero bytes, built without holding them.
std::vector<std::uint8_t> zlib_zeros(std::uint64_t size);

}  // namespace quillet::testing
