#include "carrel/text_boxes.hpp"


#include "carrel/blocks.hpp"
#include "carrel/attr_numbers.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

std::int64_t signed_number(std::string_view s) { return parse_i64(s).value_or(0); }

}  // namespace

std::vector<FloatingTextBox> scan_floating_text_boxes(std::string_view xml) {
  std::vector<FloatingTextBox> out;
  std::optional<FloatingTextBox> box;
  std::uint64_t depth = 0, paragraphs = 0, table_depth = 0;
  bool in_t = false, in_instr = false, in_offset = false, in_h = false, in_v = false;
  bool cell_open = false, in_para = false;
  auto kept_here = [&] { return depth == 0 && (table_depth == 0 || (table_depth == 1 && cell_open)); };
  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == xml::EventKind::eof) break;
    const std::string_view name = ev->name();
    switch (ev->kind) {
      case xml::EventKind::start:
      case xml::EventKind::empty: {
        const bool start = ev->kind == xml::EventKind::start;
        if (start && (name == "w:object" || name == "w:control" || name == "mc:Fallback")) {
          if (!reader.read_to_end()) return out;
          break;
        }
        if (name == "w:p") {
          if (!start && kept_here()) ++paragraphs;
          else if (start && depth == 0) in_para = kept_here();
        } else if (name == "w:tbl" && start && depth == 0) {
          ++table_depth;
        } else if (name == "w:tc" && start && table_depth == 1) {
          cell_open = true;
        } else if (name == "wp:anchor") {
          box = FloatingTextBox{};
          box->paragraph_index = paragraphs;
        } else if (name == "wp:extent") {
          if (box) {
            box->cx = signed_number(xml::xml_attr(*ev, "cx").value_or(""));
            box->cy = signed_number(xml::xml_attr(*ev, "cy").value_or(""));
          }
        } else if (name == "wp:positionH" || name == "wp:positionV") {
          (name == "wp:positionH" ? in_h : in_v) = true;
          if (box) {
            (name == "wp:positionH" ? box->relative_from_h : box->relative_from_v) =
                xml::xml_attr(*ev, "relativeFrom").value_or("");
          }
        } else if (name == "wp:posOffset") {
          in_offset = true;
        } else if (name == "wps:bodyPr") {
          if (box) {
            auto vert = xml::xml_attr(*ev, "vert");
            box->text_direction = vert == "vert"      ? TextDirection::vertical
                                  : vert == "vert270" ? TextDirection::vertical_270
                                                      : TextDirection::horizontal;
          }
        } else if (name == "w:txbxContent") {
          ++depth;
        } else if (name == "w:t") {
          if (depth > 0) in_t = true;
        } else if (name == "w:instrText") {
          in_instr = true;
        } else if (depth > 0 && box) {
          if (name == "w:sz" && box->font_size == 0) {
            auto v = xml::xml_attr(*ev, "w:val");
            box->font_size = v ? static_cast<std::uint32_t>(parse_unsigned(*v, UINT32_MAX).value_or(0)) : 0;
          } else if (name == "w:color" && !box->color) {
            box->color = non_auto_color(xml::xml_attr(*ev, "w:val"));
          } else if (name == "w:rFonts" && !box->font) {
            box->font = xml::xml_attr(*ev, "w:ascii");
          }
        }
        break;
      }
      case xml::EventKind::end:
        if (name == "w:p") {
          if (depth == 0 && in_para) ++paragraphs;
          if (depth == 0) in_para = false;
        } else if (name == "w:tbl") {
          if (depth == 0 && table_depth > 0) --table_depth;
        } else if (name == "w:tc") {
          if (table_depth == 1) cell_open = false;
        } else if (name == "w:t") {
          in_t = false;
        } else if (name == "w:instrText") {
          in_instr = false;
        } else if (name == "wp:posOffset") {
          in_offset = false;
        } else if (name == "wp:positionH") {
          in_h = false;
        } else if (name == "wp:positionV") {
          in_v = false;
        } else if (name == "w:txbxContent") {
          if (depth > 0) --depth;
        } else if (name == "wp:anchor" && box) {
          if (!common::trim_white_space(box->text).empty()) out.push_back(std::move(*box));
          box.reset();
        }
        break;
      case xml::EventKind::text:
        if (in_offset) {
          if (box && common::valid_utf8(ev->content)) {
            const std::int64_t v = signed_number(common::trim_white_space(ev->content));
            if (in_h) box->offset_h = v;
            else if (in_v) box->offset_v = v;
          }
        } else if (in_t && !in_instr && box && common::valid_utf8(ev->content)) {
          box->text += ev->content;
        }
        break;
      case xml::EventKind::general_ref:
        if (in_t && !in_instr && box) {
          if (auto r = xml::resolve_entity(ev->content)) box->text += *r;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace quillet::carrel
