// libFuzzer target: docx_plain_text over any bytes (seeded with packages).
#include <cstddef>
#include <cstdint>
#include <span>

#include "carrel/plain_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillet::carrel::docx_plain_text(std::span<const std::uint8_t>(data, size));
  return 0;
}
