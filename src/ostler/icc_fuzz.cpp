// libFuzzer target: an ICC profile and every tag's text and number readers.
#include <cstddef>
#include <cstdint>

#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillet::ostler::fuzz::walk_icc(quillet::ostler::Bytes(data, size));
  return 0;
}
