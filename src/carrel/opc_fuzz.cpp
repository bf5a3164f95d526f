// libFuzzer target: package opening and the readers of package parts
// (relationships, document properties in both decoding modes, comments,
// drawings, block wrappers, raw runs, sections) over every part of whatever
// opens.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carrel/comments_part.hpp"
#include "carrel/drawings.hpp"
#include "carrel/opc.hpp"
#include "carrel/passthrough.hpp"
#include "carrel/sections.hpp"
#include "carrel/properties.hpp"
#include "carrel/relationships.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::carrel;
  const OpcLimits limits{.max_part = 1 << 20, .max_total = 4 << 20, .initial_buffer = 4096};
  auto pkg = open_opc_package(std::span<const std::uint8_t>(data, size), limits);
  if (!pkg) return 0;
  for (const OpcPart& part : pkg->parts) {
    (void)read_relationships(part.text());
    (void)find_main_document_part(part.text());
    auto comments = read_comments_part(part.text());
    apply_extended_comments(part.text(), comments);
    (void)scan_drawings(part.text());
    (void)collect_block_wrappers(part.text());
    (void)collect_raw_runs(part.text());
    (void)read_page_geometry(part.text());
    (void)read_column_sets(part.text());
    (void)read_header_footer_refs(part.text());
    for (auto mode : {quillet::xml::Decoding::detect, quillet::xml::Decoding::utf8_only}) {
      (void)read_core_properties(part.data, mode);
      AppCustomProperties app;
      read_app_properties(part.data, mode, app);
      read_custom_properties(part.data, mode, app);
    }
  }
  return 0;
}
