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

std::vector<BlockWrapper> collect_block_wrappers(std::string_view xml) {
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  struct Open {
    std::optional<std::uint64_t> first, last;
    std::optional<std::string> opening;
    std::uint64_t ordinal = 0;
    std::size_t start = 0;
  };
  static constexpr std::array<std::string_view, 8> markers = {
      "w:bookmarkStart",     "w:bookmarkEnd",     "w:commentRangeStart", "w:commentRangeEnd",
      "w:moveFromRangeStart", "w:moveFromRangeEnd", "w:moveToRangeStart",  "w:moveToRangeEnd"};
  auto is_marker = [](std::string_view n) {
    for (std::string_view m : markers) {
      if (n == m) return true;
    }
    return false;
  };
  std::vector<BlockWrapper> out;
  std::vector<Open> open;
  std::uint64_t table_depth = 0, box_depth = 0, blocks = 0, next_ordinal = 0;
  bool in_para = false;
  xml::PullReader reader(xml);
  auto block_level = [&] { return table_depth == 0 && box_depth == 0 && !in_para; };
  auto close_opening = [&](std::size_t at) {
    if (open.empty() || open.back().opening) return;
    std::string_view text = reader.text().substr(open.back().start, at - open.back().start);
    if (common::valid_utf8(text)) open.back().opening = std::string(text);
  };
  auto end_block = [&] {
    for (Open& w : open) {
      if (!w.first) w.first = blocks;
      w.last = blocks;
    }
    ++blocks;
  };
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == xml::EventKind::eof) break;
    const std::string_view name = ev->name();
    const bool wrapper = name == "w:sdt" || name == "w:customXml";
    if (ev->kind == xml::EventKind::start) {
      if (block_level() && (name == "w:p" || name == "w:tbl" || wrapper || is_marker(name))) close_opening(ev->begin);
      const bool was_block_level = block_level();
      if (name == "w:p") {
        if (table_depth == 0 && box_depth == 0) in_para = true;
      } else if (name == "w:tbl") {
        ++table_depth;
      } else if (wrapper && was_block_level) {
        open.push_back(Open{std::nullopt, std::nullopt, std::nullopt, next_ordinal++, ev->begin});
      } else if (name == "w:txbxContent") {
        ++box_depth;
      }
    } else if (ev->kind == xml::EventKind::empty) {
      if (!block_level()) continue;
      if (is_marker(name)) {
        close_opening(ev->begin);
      } else if (name == "w:p") {
        // The body import appends a block for a self-closing paragraph too.
        close_opening(ev->begin);
        end_block();
      }
    } else if (ev->kind == xml::EventKind::end) {
      if (name == "w:p") {
        if (table_depth == 0 && box_depth == 0) {
          end_block();
          in_para = false;
        }
      } else if (name == "w:tbl") {
        if (table_depth > 1 || box_depth != 0) {
          if (table_depth > 0) --table_depth;
        } else if (table_depth == 1) {
          end_block();
          table_depth = 0;
          in_para = false;
        }
      } else if (wrapper && block_level()) {
        if (!open.empty()) {
          Open w = std::move(open.back());
          open.pop_back();
          if (w.opening && w.first && w.last) out.push_back({std::move(*w.opening), w.ordinal, *w.first, *w.last});
        }
      } else if (name == "w:txbxContent") {
        if (box_depth > 0) --box_depth;
      }
    }
  }
  return out;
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
