// libFuzzer target: GIF header, comments, application extensions and XMP.
#include <cstddef>
#include <cstdint>

#include "ostler/bmp_gif.hpp"
#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto gif = parse_gif(input);
  if (!gif) return 0;
  for (const auto& app : gif->application_extensions) fuzz::check_inside(app.data, input);
  if (gif->xmp) {
    fuzz::check_inside(*gif->xmp, input);
    fuzz::walk_xmp(fuzz::chars(*gif->xmp));
  }
  return 0;
}
