#include "carrel/drawings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "carrel/attr_numbers.hpp"
#include "carrel/change_attrs.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

using xml::Event;
using xml::EventKind;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::int64_t attr_i64(const Event& ev, std::string_view name) {
  auto v = xml::xml_attr(ev, name);
  return v ? parse_i64(*v).value_or(0) : 0;
}

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> style_property(std::string_view style, std::string_view name) {
  while (true) {
    const std::size_t semi = style.find(';');
    std::string_view piece = style.substr(0, semi);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && common::ascii_iequals(trim_ascii(piece.substr(0, colon)), name)) {
      return std::string(trim_ascii(piece.substr(colon + 1)));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    style.remove_prefix(semi + 1);
  }
}

std::int64_t length_to_emu(std::string_view length, const VmlGroupFrame* group, Axis axis) {
  const bool all_number = !length.empty() && std::all_of(length.begin(), length.end(), number_char);
  if (all_number && group != nullptr) {
    const double v = parse_double(length).value_or(0);
    return saturate(v * (axis == Axis::horizontal ? group->scale_x : group->scale_y));
  }
  std::size_t n = 0;
  while (n < length.size() && number_char(length[n])) ++n;
  auto number = parse_double(length.substr(0, n));
  if (!number) return 0;
  const std::string_view unit = trim_ascii(length.substr(n));
  double factor = 12700;
  if (unit == "in") factor = 914400;
  else if (unit == "cm") factor = 360000;
  else if (unit == "mm") factor = 36000;
  else if (unit == "px") factor = 9525;
  else if (unit == "pc") factor = 152400;
  return saturate(*number * factor);
}

std::int64_t style_length(std::string_view style, std::string_view name, const VmlGroupFrame* group, Axis axis) {
  auto v = style_property(style, name);
  return v ? length_to_emu(*v, group, axis) : 0;
}

std::string normalize_relative_from(std::string_view value) {
  if (value == "margin" || value == "page") return std::string(value);
  return {};
}

std::vector<DrawingRecord> scan_drawings(std::string_view xml) {
  std::vector<DrawingRecord> out;
  std::optional<DrawingRecord> open, pending_vml;
  std::vector<VmlGroupFrame> groups;
  std::optional<TrackedChange> change;
  std::uint64_t paragraphs = 0, text_box_depth = 0, fill_depth = 0;
  bool in_pos_h = false, in_pos_v = false, in_offset = false, in_align = false;
  // Paragraphs counted as the body import keeps them: outside tables, or in
  // a cell of a top-level table; never inside text boxes.
  std::uint64_t table_depth = 0;
  bool cell_open = false, in_para = false;
  auto paragraph_kept_here = [&] { return text_box_depth == 0 && (table_depth == 0 || (table_depth == 1 && cell_open)); };
  auto new_record = [&] {
    DrawingRecord r;
    r.change = change;
    r.paragraph_index = paragraphs;
    r.in_text_box = text_box_depth != 0;
    return r;
  };
  auto vml_shape = [&](const Event& ev, std::string_view style) {
    const VmlGroupFrame* g = groups.empty() ? nullptr : &groups.back();
    DrawingRecord r = new_record();
    r.width = style_length(style, "width", g, Axis::horizontal);
    r.height = style_length(style, "height", g, Axis::vertical);
    r.x = style_length(style, "margin-left", g, Axis::horizontal) + (g ? g->offset_x : 0) +
          style_length(style, "left", g, Axis::horizontal);
    r.y = style_length(style, "margin-top", g, Axis::vertical) + (g ? g->offset_y : 0) +
          style_length(style, "top", g, Axis::vertical);
    const bool absolute = g ? g->absolute : style_property(style, "position") == "absolute";
    if (g) {
      r.hfrom = g->hfrom;
      r.vfrom = g->vfrom;
      r.halign = g->halign;
      r.valign = g->valign;
    } else {
      r.hfrom = normalize_relative_from(style_property(style, "mso-position-horizontal-relative").value_or(""));
      r.vfrom = normalize_relative_from(style_property(style, "mso-position-vertical-relative").value_or(""));
      r.halign = style_property(style, "mso-position-horizontal").value_or("");
      r.valign = style_property(style, "mso-position-vertical").value_or("");
    }
    r.wrap = absolute ? "none" : "";
    r.floating = absolute;
    (void)ev;
    pending_vml = std::move(r);
  };
  auto vml_group = [&](const Event& ev) {
    const std::string style = xml::xml_attr(ev, "style").value_or("");
    const VmlGroupFrame* p = groups.empty() ? nullptr : &groups.back();
    VmlGroupFrame f;
    const double width = static_cast<double>(style_length(style, "width", p, Axis::horizontal));
    const double height = static_cast<double>(style_length(style, "height", p, Axis::vertical));
    std::int64_t wu = 1000, hu = 1000;
    if (auto cs = xml::xml_attr(ev, "coordsize")) {
      std::string_view rest = *cs;
      const std::size_t comma = rest.find(',');
      auto unit = [](std::string_view piece) {
        auto v = parse_i64(trim_ascii(piece));
        return v && *v >= 1 ? *v : 1000;
      };
      wu = unit(rest.substr(0, comma));
      hu = comma == std::string_view::npos ? 1000 : unit(rest.substr(comma + 1, rest.find(',', comma + 1) - comma - 1));
    }
    f.scale_x = width / static_cast<double>(wu);
    f.scale_y = height / static_cast<double>(hu);
    if (p == nullptr) {
      f.offset_x = style_length(style, "margin-left", nullptr, Axis::horizontal);
      f.offset_y = style_length(style, "margin-top", nullptr, Axis::vertical);
      f.absolute = style_property(style, "position") == "absolute";
      f.hfrom = normalize_relative_from(style_property(style, "mso-position-horizontal-relative").value_or(""));
      f.vfrom = normalize_relative_from(style_property(style, "mso-position-vertical-relative").value_or(""));
      f.halign = style_property(style, "mso-position-horizontal").value_or("");
      f.valign = style_property(style, "mso-position-vertical").value_or("");
    } else {
      f.hfrom = p->hfrom;
      f.vfrom = p->vfrom;
      f.halign = p->halign;
      f.valign = p->valign;
      f.absolute = p->absolute;
      f.offset_x = style_length(style, "margin-left", p, Axis::horizontal) + p->offset_x +
                   style_length(style, "left", p, Axis::horizontal);
      f.offset_y = style_length(style, "margin-top", p, Axis::vertical) + p->offset_y +
                   style_length(style, "top", p, Axis::vertical);
    }
    groups.push_back(std::move(f));
  };

  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) break;
    const std::string_view name = ev->name();
    if (ev->kind == EventKind::start) {
      if (name == "v:group") {
        vml_group(*ev);
        continue;
      }
      if (name == "w:object" || name == "w:control" || name == "mc:Fallback") {
        if (!reader.read_to_end()) break;
        continue;
      }
      if (name == "w:p" && text_box_depth == 0) in_para = paragraph_kept_here();
      if (name == "w:tbl" && text_box_depth == 0) ++table_depth;
      if (name == "w:tc" && table_depth == 1) cell_open = true;
    }
    if (ev->kind == EventKind::start || ev->kind == EventKind::empty) {
      if (ev->kind == EventKind::empty && name == "w:p" && paragraph_kept_here()) {
        ++paragraphs;
      } else if (name == "w:ins") {
        change = read_change_attrs(*ev, ChangeKind::Insert);
      } else if (name == "w:del") {
        change = read_change_attrs(*ev, ChangeKind::Delete);
      } else if (name == "w:drawing") {
        open = new_record();
      } else if (name == "wp:anchor") {
        if (open) {
          open->floating = true;
          open->behind = xml::xml_attr(*ev, "behindDoc") == "1";
        }
      } else if (name == "wp:extent") {
        if (open) {
          open->width = attr_i64(*ev, "cx");
          open->height = attr_i64(*ev, "cy");
        }
      } else if (name == "wp:positionH") {
        in_pos_h = true;
        if (open) open->hfrom = xml::xml_attr(*ev, "relativeFrom").value_or("");
      } else if (name == "wp:positionV") {
        in_pos_v = true;
        if (open) open->vfrom = xml::xml_attr(*ev, "relativeFrom").value_or("");
      } else if (name == "wp:posOffset") {
        in_offset = true;
      } else if (name == "wp:align") {
        in_align = true;
      } else if (name == "wp:wrapNone" || name == "wp:wrapSquare" || name == "wp:wrapTight" ||
                 name == "wp:wrapThrough" || name == "wp:wrapTopAndBottom") {
        if (open) {
          static constexpr std::pair<std::string_view, std::string_view> wraps[] = {
              {"wp:wrapNone", "none"}, {"wp:wrapSquare", "square"}, {"wp:wrapTight", "tight"},
              {"wp:wrapThrough", "through"}, {"wp:wrapTopAndBottom", "topAndBottom"}};
          for (const auto& [n, w] : wraps) {
            if (n == name) open->wrap = std::string(w);
          }
        }
      } else if (name == "a:blipFill") {
        ++fill_depth;
      } else if (name == "a:blip") {
        if (fill_depth == 0 && open) {
          if (auto id = xml::xml_attr(*ev, "r:embed")) open->rel_id = std::move(*id);
        }
      } else if (name == "a:srcRect") {
        if (open) {
          open->crop_left = attr_i64(*ev, "l");
          open->crop_top = attr_i64(*ev, "t");
          open->crop_right = attr_i64(*ev, "r");
          open->crop_bottom = attr_i64(*ev, "b");
        }
      } else if (name == "w:txbxContent") {
        ++text_box_depth;
      } else if (name == "v:shape" || name == "v:rect" || name == "v:oval" || name == "v:roundrect") {
        if (auto style = xml::xml_attr(*ev, "style")) vml_shape(*ev, *style);
      } else if (name == "v:imagedata") {
        auto id = xml::xml_attr(*ev, "r:id");
        if (id && pending_vml) {
          pending_vml->rel_id = std::move(*id);
          if (pending_vml->width >= 1 && pending_vml->height >= 1) out.push_back(std::move(*pending_vml));
          pending_vml.reset();
        }
      }
      continue;
    }
    if (ev->kind == EventKind::end) {
      if (name == "w:p") {
        if (text_box_depth == 0 && in_para) ++paragraphs;
        if (text_box_depth == 0) in_para = false;
      } else if (name == "w:tbl") {
        if (text_box_depth == 0 && table_depth > 0) --table_depth;
      } else if (name == "w:tc") {
        if (table_depth == 1) cell_open = false;
      } else if (name == "w:ins" || name == "w:del") {
        change.reset();
      } else if (name == "w:drawing") {
        if (open && !open->rel_id.empty()) out.push_back(std::move(*open));
        open.reset();
      } else if (name == "wp:positionH") {
        in_pos_h = false;
      } else if (name == "wp:positionV") {
        in_pos_v = false;
      } else if (name == "wp:posOffset") {
        in_offset = false;
      } else if (name == "wp:align") {
        in_align = false;
      } else if (name == "a:blipFill") {
        if (fill_depth > 0) --fill_depth;
      } else if (name == "w:txbxContent") {
        if (text_box_depth > 0) --text_box_depth;
      } else if (name == "v:group") {
        if (!groups.empty()) groups.pop_back();
      }
      continue;
    }
    if (ev->kind == EventKind::text && open) {
      if (in_offset) {
        if (!common::valid_utf8(ev->content)) continue;
        auto v = parse_i64(common::trim_white_space(ev->content));
        if (!v) continue;
        if (in_pos_h) open->x = *v;
        else if (in_pos_v) open->y = *v;
      } else if (in_align) {
        std::string t(common::trim_white_space(ev->content));
        if (in_pos_h) open->halign = std::move(t);
        else if (in_pos_v) open->valign = std::move(t);
      }
    }
  }
  return out;
}

}  // namespace quillet::carrel
