// libFuzzer target: JPEG segments, the ICC profile joined from APP2 chunks,
// EXIF in APP1, XMP, and IPTC inside an APP13 Photoshop block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostler/fuzz_walk.hpp"
#include "ostler/jpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto segments = parse_jpeg_segments(input);
  if (!segments) return 0;
  for (const JpegSegment& s : *segments) {
    fuzz::check_inside(s.payload, input);
    if (s.scan) fuzz::check(s.scan->start <= size && s.scan->length <= size - s.scan->start, "scan inside");
    if (s.marker == JpegMarker::App1 && s.payload.size() > 6 && std::memcmp(s.payload.data(), "Exif\0\0", 6) == 0) {
      fuzz::walk_exif(s.payload.subspan(6));
    } else if (s.marker == JpegMarker::App1) {
      fuzz::walk_xmp(fuzz::chars(s.payload));
    } else if (s.marker == JpegMarker::App13) {
      if (const auto iim = photoshop_iptc(s.payload)) fuzz::walk_iptc(*iim);
    }
  }
  if (const auto icc = assemble_jpeg_icc_profile(*segments)) fuzz::walk_icc(*icc);
  return 0;
}
