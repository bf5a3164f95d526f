#pragma once
// Random identifiers from the system random source.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillet::common {

// Fills `out` from the system random source; aborts with a message when the
// source fails (nothing sound can be made without it).
void random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID: 32 lowercase hex digits, no hyphens.
std::string uuid_v4_hex();
// The same in its 36-character hyphenated form (8-4-4-4-12).
std::string uuid_v4();

}  // namespace quillet::common
