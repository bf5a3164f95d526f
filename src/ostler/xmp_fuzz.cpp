// libFuzzer target: XMP packets, entity decoding and extended-XMP assembly.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostler/fuzz_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::ostler;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::walk_xmp(text);
  (void)decode_xml_entities(text);
  // Split the input into chunks at NULs for the extended-XMP join.
  std::vector<std::string_view> chunks;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t nul = text.find('\0', start);
    chunks.push_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  (void)assemble_extended_xmp(chunks);
  return 0;
}
