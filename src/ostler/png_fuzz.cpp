// libFuzzer target: PNG chunks, XMP, text records (inflated under the caps),
// raw EXIF and IPTC profiles, and the eXIf chunk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ostler/fuzz_walk.hpp"
#include "ostler/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto chunks = read_png(input);
  if (!chunks) return 0;
  for (const PngChunk& c : *chunks) {
    fuzz::check_inside(c.data, input);
    if (std::memcmp(c.chunk_type.data(), "eXIf", 4) == 0) fuzz::walk_exif(c.data);
  }
  if (const auto xmp = png_xmp_packet(*chunks)) {
    fuzz::check_inside(*xmp, input);
    fuzz::walk_xmp(fuzz::chars(*xmp));
  }
  (void)png_text_records(*chunks);
  if (const auto exif = png_raw_exif(*chunks)) fuzz::walk_exif(*exif);
  if (const auto iptc = png_raw_iptc(*chunks)) fuzz::walk_iptc(*iptc);
  return 0;
}
