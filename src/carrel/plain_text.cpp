#include "carrel/plain_text.hpp"

#include <algorithm>
#include <array>

#include "carrel/import_docx.hpp"
#include "carrel/opc.hpp"
#include "carrel/read.hpp"
#include "common/utf8.hpp"

namespace quillet::carrel {
namespace {

constexpr std::array<std::uint8_t, 8> kOleSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Length of `s` without the Unicode white space at its end.
std::size_t trimmed_end(std::string_view s) {
  std::string_view t = common::trim_white_space(s);
  if (t.empty()) return 0;
  return static_cast<std::size_t>(t.data() - s.data()) + t.size();
}

}  // namespace

std::expected<DocxText, CarrelError> docx_plain_text(std::span<const std::uint8_t> file) {
  if (file.size() >= kOleSignature.size() && std::equal(kOleSignature.begin(), kOleSignature.end(), file.begin())) {
    return std::unexpected(CarrelError("this document is encrypted or password-protected, which isn't supported"));
  }
  auto package = open_opc_package(file);
  if (!package) return std::unexpected(package.error());
  auto imported = import_docx_package(std::move(*package));
  if (!imported) return std::unexpected(imported.error());

  DocxText out;
  bool join = false;
  std::string para;
  for (const ParagraphValue& p : read_blocks(*imported->doc)) {
    para.clear();
    for (const RunValue& r : p.runs) {
      if (!r.change) {
        para += r.text;
        continue;
      }
      ++out.tracked_changes;
      if (r.change->kind == ChangeKind::Insert || r.change->kind == ChangeKind::MoveTo) para += r.text;
    }
    const std::size_t keep = trimmed_end(para);
    if (keep == 0) {
      join = false;
      continue;
    }
    if (join) {
      out.text += ' ';
    } else {
      if (!out.text.empty()) out.text += "\n\n";
      ++out.paragraphs;
    }
    out.text.append(para, 0, keep);
    join = p.mark_change && p.mark_change->kind == ChangeKind::Delete;
    if (join) ++out.tracked_changes;
  }
  return out;
}

}  // namespace quillet::carrel
