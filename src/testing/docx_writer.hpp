#pragma once
// Small Word packages for tests: a main document part around a body snippet,
// the package relationships that name it, and any further parts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/zip_builder.hpp"

namespace quillet::testing {

// A word/document.xml whose body holds `body` (WordprocessingML with the
// usual "w:", "r:", "wp:" and "a:" prefixes declared).
std::string document_xml(std::string_view body);

// A .docx: "[Content_Types].xml", "_rels/.rels", "word/document.xml" with
// `body`, then `extra` parts in order.
std::vector<std::uint8_t> make_docx(std::string_view body, const std::vector<ZipEntry>& extra = {});

}  // namespace quillet::testing
