// libFuzzer target: a story part's XML through the body import, the range
// passes and section properties (import_story), then the read-back and the
// side scan of section properties. Checks that every top-level paragraph
// the import wrote reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "carrel/blocks.hpp"
#include "carrel/import_docx.hpp"
#include "carrel/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::carrel;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)section_properties_xml(xml);
  Doc doc;
  configure_text_styles(doc, {}, {}, {}, {}, {}, {});
  auto body = import_body(doc, xml);
  if (body) {
    const auto paras = read_blocks(doc);
    if (paras.size() < body->top_paragraphs) {
      std::fprintf(stderr, "read-back holds %zu paragraphs, import wrote %llu\n", paras.size(),
                   static_cast<unsigned long long>(body->top_paragraphs));
      __builtin_trap();
    }
  }
  auto story = import_story(xml);
  if (story) (void)read_blocks(*story->doc);
  return 0;
}
