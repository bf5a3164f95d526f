// libFuzzer target: QuickTime/MP4 metadata, brand texts and dates.
#include <cstddef>
#include <cstdint>

#include "ostler/fuzz_walk.hpp"
#include "ostler/quicktime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const Bytes input(data, size);
  const auto meta = read_quicktime(input);
  if (!meta) return 0;
  (void)brand_description(meta->major_brand);
  if (meta->creation_time) (void)quicktime_date_text(*meta->creation_time);
  for (const auto& t : meta->tracks) {
    if (t.creation_time) (void)quicktime_date_text(*t.creation_time);
  }
  if (meta->xmp) {
    fuzz::check_inside(*meta->xmp, input);
    fuzz::walk_xmp(fuzz::chars(*meta->xmp));
  }
  return 0;
}
