// libFuzzer target: the TIFF/EXIF tree with every entry decoded, named and formatted.
#include <cstddef>
#include <cstdint>

#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  fuzz::walk_exif(input);
  if (const auto header = parse_tiff_header(input)) {
    for (const Ifd& ifd : read_ifd_chain(input, header->first_ifd_offset, header->big_endian, header->bigtiff)) {
      for (const IfdEntry& e : ifd.entries) fuzz::check_inside(e.data, input);
      fuzz::walk_ifd(ifd, header->big_endian, IfdKind::Ifd0);
    }
  }
  return 0;
}
