// libFuzzer target: ISO boxes and the HEIF/AVIF summary with its Exif, XMP and ICC.
#include <cstddef>
#include <cstdint>

#include "ostler/fuzz_walk.hpp"
#include "ostler/heif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  if (const auto boxes = parse_iso_boxes(input)) {
    for (const IsoBox& b : *boxes) fuzz::check_inside(b.payload, input);
  }
  const auto heif = parse_heif(input);
  if (!heif) return 0;
  if (heif->exif) fuzz::walk_exif(*heif->exif);
  if (heif->xmp) fuzz::walk_xmp(fuzz::chars(*heif->xmp));
  if (heif->icc_profile) fuzz::walk_icc(*heif->icc_profile);
  return 0;
}
