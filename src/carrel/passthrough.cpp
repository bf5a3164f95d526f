#include "carrel/passthrough.hpp"

#include <array>

#include "carrel/containers.hpp"
#include "carrel/import_body.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"

namespace quillet::carrel {

std::vector<RawRun> collect_raw_runs(std::string_view xml) {
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  Doc scratch;
  configure_text_styles(scratch, {}, {}, {}, {}, {}, {});
  // A body import error ends the scan like a reader error: runs found so far stay.
  std::vector<RawRun> runs;
  (void)import_body(scratch, xml, &runs);
  return runs;
}

std::optional<std::string> attributes_xml(const xml::Event& element) {
  std::string out;
  bool any = false;
  auto it = element.attributes(true);
  std::expected<xml::Attribute, xml::XmlError> a = std::unexpected(xml::XmlError(xml::ErrorKind::syntax, 0, ""));
  while (it.next(a)) {
    if (!a || !common::valid_utf8(a->raw_value)) continue;
    auto v = a->normalized_value();
    if (!v) continue;
    out += ' ';
    out += common::utf8_lossy(a->name);
    out += "=\"";
    out += xml::xml_escape(*v);
    out += '"';
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

void classify_run_child(std::string_view name, const xml::Event& element, std::uint32_t& depth, bool& unmodelled) {
  static constexpr std::array<std::string_view, 14> modelled = {
      "w:rPr",        "w:t",           "w:tab",           "w:delText",           "w:fldChar",
      "w:drawing",    "w:pict",        "w:object",        "w:control",           "w:instrText",
      "w:delInstrText", "w:commentReference", "w:lastRenderedPageBreak", "mc:AlternateContent"};
  if (name == "w:rPr") {
    ++depth;
    return;
  }
  if (depth > 0) return;
  for (std::string_view m : modelled) {
    if (name == m) return;
  }
  if (name == "w:br") {
    auto it = element.attributes(true);
    std::expected<xml::Attribute, xml::XmlError> a = std::unexpected(xml::XmlError(xml::ErrorKind::syntax, 0, ""));
    while (it.next(a)) {
      if (!a || a->name != "w:type") continue;
      if (a->raw_value == "page" || a->raw_value == "column") return;
      break;
    }
  }
  unmodelled = true;
}

}  // namespace quillet::carrel
