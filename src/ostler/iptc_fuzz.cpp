// libFuzzer target: IIM datasets, bare and inside Photoshop image resources.
#include <cstddef>
#include <cstdint>

#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  fuzz::walk_iptc(input);
  if (const auto iim = photoshop_iptc(input)) fuzz::walk_iptc(*iim);
  if (const auto iim = find_iptc_resource(input, 0)) fuzz::walk_iptc(*iim);
  return 0;
}
