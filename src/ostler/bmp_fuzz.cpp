// libFuzzer target: BMP headers and the embedded ICC profile they point at.
#include <cstddef>
#include <cstdint>

#include "ostler/bmp_gif.hpp"
#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto bmp = parse_bmp(input);
  if (!bmp || !bmp->icc_profile) return 0;
  // The stored offset counts from the information header at byte 14.
  const std::uint64_t start = std::uint64_t{bmp->icc_profile->offset} + 14;
  if (start <= size && bmp->icc_profile->size <= size - start) {
    fuzz::walk_icc(input.subspan(start, bmp->icc_profile->size));
  }
  return 0;
}
