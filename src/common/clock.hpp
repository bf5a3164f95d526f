#pragma once
// Wall-clock readings as Unix time; 0 when the clock reads before 1970.
#include <chrono>
#include <cstdint>

namespace quillet::common {

inline std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

inline std::uint64_t unix_seconds() { return unix_millis() / 1000; }

}  // namespace quillet::common
