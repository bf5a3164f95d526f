#pragma once
// Plain text of an attached Word document for a prompt: the final version
// with every tracked change accepted, paragraphs joined by blank lines, and
// the counts of paragraphs and tracked changes met.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "carrel/error.hpp"

namespace quillet::carrel {

struct DocxText {
  std::string text;
  std::uint64_t paragraphs = 0;
  std::uint64_t tracked_changes = 0;
};

// Fails for an OLE compound file (encrypted or pre-2007 Word), a file that
// is not a package, and a package the import refuses.
std::expected<DocxText, CarrelError> docx_plain_text(std::span<const std::uint8_t> file);

}  // namespace quillet::carrel
