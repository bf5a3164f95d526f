// libFuzzer target: the WebP chunk list, and the EXIF, XMP and ICC chunks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostler/fuzz_walk.hpp"
#include "ostler/webp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto webp = read_webp(input);
  if (!webp) return 0;
  for (const WebpChunk& c : webp->chunks) {
    fuzz::check_inside(c.data, input);
    if (std::memcmp(c.id.data(), "EXIF", 4) == 0) fuzz::walk_exif(c.data);
    if (std::memcmp(c.id.data(), "XMP ", 4) == 0) fuzz::walk_xmp(fuzz::chars(c.data));
    if (std::memcmp(c.id.data(), "ICCP", 4) == 0) fuzz::walk_icc(c.data);
  }
  return 0;
}
