#include "carrel/styles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "carrel/attr_numbers.hpp"
#include "xml/helpers.hpp"

namespace quillet::carrel {
namespace {

using xml::Event;
using xml::EventKind;

std::uint8_t tri(bool on) { return on ? kTrue : kFalse; }

std::uint8_t justification(std::optional<std::string> v) {
  if (v == "left" || v == "start") return 0;
  if (v == "center") return 1;
  if (v == "right" || v == "end") return 2;
  if (v == "both" || v == "justify" || v == "distribute") return 3;
  return 255;
}

std::optional<std::string> side_text(const Event& ev, char letter) {
  auto val = xml::xml_attr(ev, "w:val");
  if (!val || val->empty() || *val == "none" || *val == "nil") return std::nullopt;
  std::string item(1, letter);
  item += '=' + *val + ',' + xml::xml_attr(ev, "w:sz").value_or("4") + ',' + xml::xml_attr(ev, "w:space").value_or("0") +
          ',' + xml::xml_attr(ev, "w:color").value_or("auto");
  return item;
}

// Six hexadecimal digits as red, green, blue.
std::optional<std::array<int, 3>> rgb(const std::optional<std::string>& s) {
  if (!s || s->size() != 6) return std::nullopt;
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = (*s)[static_cast<std::size_t>(i * 2 + k)];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + d;
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return out;
}

std::string hex(const std::array<int, 3>& c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int v : c) {
    out += digits[(v >> 4) & 15];
    out += digits[v & 15];
  }
  return out;
}

std::optional<std::string> first_row_fill(const Event& ev) {
  const std::string pattern = xml::xml_attr(ev, "w:val").value_or("clear");
  const auto color_text = xml::xml_attr(ev, "w:color");
  const auto fill_text = xml::xml_attr(ev, "w:fill");
  const std::array<int, 3> fill = rgb(fill_text).value_or(std::array<int, 3>{255, 255, 255});
  const std::array<int, 3> color = rgb(color_text).value_or(std::array<int, 3>{0, 0, 0});
  if (pattern.starts_with("pct")) {
    if (auto n = parse_unsigned(std::string_view(pattern).substr(3), UINT32_MAX)) {
      const float p = static_cast<float>(std::min<std::uint64_t>(*n, 100)) / 100.0f;
      std::array<int, 3> out{};
      for (std::size_t i = 0; i < 3; ++i) {
        const float v = static_cast<float>(fill[i]) * (1.0f - p) + static_cast<float>(color[i]) * p;
        out[i] = std::clamp(static_cast<int>(std::lround(v)), 0, 255);
      }
      return hex(out);
    }
  } else if (pattern == "solid") {
    return hex(color);
  }
  if (fill_text && fill_text->size() == 6) {
    std::string up = *fill_text;
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return up;
  }
  return std::nullopt;
}

struct BuiltIn {
  const char* id;
  const char* name;
  bool based_on_normal;
  StyleProps props;
};

const std::vector<BuiltIn>& built_ins() {
  static const std::vector<BuiltIn> styles = [] {
    auto props = [](auto&& fill) {
      StyleProps p;
      fill(p);
      return p;
    };
    const std::string light = "Calibri Light";
    return std::vector<BuiltIn>{
        {"Normal", "Normal", false, {}},
        {"NoSpacing", "No Spacing", true, props([](StyleProps& p) { p.space_before = 0; p.space_after = 0; p.line = 240; })},
        {"Heading1", "Heading 1", true, props([&](StyleProps& p) { p.color = "2E74B5"; p.font = light; p.size = 32; p.space_before = 240; p.space_after = 0; })},
        {"Heading2", "Heading 2", true, props([&](StyleProps& p) { p.color = "2E74B5"; p.font = light; p.size = 26; p.space_before = 40; p.space_after = 0; })},
        {"Heading3", "Heading 3", true, props([&](StyleProps& p) { p.color = "1F4D78"; p.font = light; p.size = 24; p.space_before = 40; p.space_after = 0; })},
        {"Title", "Title", true, props([&](StyleProps& p) { p.font = light; p.size = 56; p.space_after = 80; p.line = 240; })},
        {"Subtitle", "Subtitle", true, props([&](StyleProps& p) { p.color = "5A5A5A"; p.font = light; p.size = 28; p.space_after = 160; })},
        {"Quote", "Quote", true, props([](StyleProps& p) { p.color = "404040"; p.italic = kTrue; p.space_before = 200; p.space_after = 200; })},
        {"IntenseQuote", "Intense Quote", true, props([](StyleProps& p) { p.color = "2E74B5"; p.italic = kTrue; p.space_before = 200; p.space_after = 200; })},
        {"ListParagraph", "List Paragraph", true, {}},
    };
  }();
  return styles;
}

}  // namespace

std::uint8_t read_line_rule(std::string_view text) {
  if (text == "atLeast") return 0;
  if (text == "exact" || text == "exactly") return 1;
  return 2;
}

std::optional<std::int32_t> read_i32_attr_pair(const Event& ev, std::string_view first, std::string_view second) {
  auto v = xml::xml_attr(ev, first);
  if (!v) v = xml::xml_attr(ev, second);
  return v ? parse_i32(*v) : std::nullopt;
}

std::optional<Border> read_border(const Event& ev) {
  auto val = xml::xml_attr(ev, "w:val");
  if (!val || *val == "nil" || *val == "none") return std::nullopt;
  Border b;
  b.size = unsigned_attr<std::uint16_t>(ev, "w:sz").value_or(4);
  auto color = xml::xml_attr(ev, "w:color");
  b.color = !color || *color == "auto" ? "000000" : *color;
  return b;
}

void read_style_element(const Event& ev, StyleProps& p) {
  const auto name = ev.name();
  if (name == "w:b") {
    p.bold = tri(xml::val_toggle(ev));
  } else if (name == "w:i") {
    p.italic = tri(xml::val_toggle(ev));
  } else if (name == "w:sz") {
    if (auto v = unsigned_attr<std::uint16_t>(ev, "w:val")) p.size = v;
  } else if (name == "w:color") {
    auto v = xml::xml_attr(ev, "w:val");
    p.color = v && *v != "auto" ? v : std::nullopt;
  } else if (name == "w:rFonts") {
    if (auto v = xml::xml_attr(ev, "w:ascii")) p.font = std::move(v);
  } else if (name == "w:highlight") {
    auto v = xml::xml_attr(ev, "w:val");
    p.highlight = v && !v->empty() ? v : std::nullopt;
  } else if (name == "w:spacing") {
    p.space_before = unsigned_attr<std::uint32_t>(ev, "w:before");
    p.space_after = unsigned_attr<std::uint32_t>(ev, "w:after");
    auto rule_text = xml::xml_attr(ev, "w:lineRule");
    const std::uint8_t rule = rule_text ? read_line_rule(*rule_text) : 2;
    if (rule == 0) return;
    p.line = unsigned_attr<std::uint16_t>(ev, "w:line");
    p.line_rule = rule;
  }
}

StyleSheet new_style_sheet() { return StyleSheet{}; }

StyleSheet read_style_sheet(std::string_view part) {
  StyleSheet sheet;
  struct Current {
    std::optional<std::string> id, type, is_default;
    StyleProps props;
    BorderSet borders;
    CellMargins margins;
    std::optional<std::string> fill, name, base, conditional;
    bool quick = false;
  } cur;
  bool in_rpr = false, in_ppr = false, in_tabs = false, in_pbdr = false, in_tbl_borders = false, in_margins = false,
       in_conditional = false;
  std::vector<std::string> sides;
  auto reset_style = [&] {
    cur = Current{};
    in_tbl_borders = in_margins = in_conditional = false;
  };
  xml::PullReader reader(part);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) break;
    const auto name = ev->name();
    if (ev->kind == EventKind::start) {
      if (name == "w:style") {
        reset_style();
        cur.id = xml::xml_attr(*ev, "w:styleId");
        cur.type = xml::xml_attr(*ev, "w:type");
        cur.is_default = xml::xml_attr(*ev, "w:default");
      } else if (name == "w:docDefaults") {
        cur.props = StyleProps{};
      } else if (name == "w:pPr") {
        in_ppr = true;
      } else if (name == "w:rPr") {
        in_rpr = true;
      } else if (name == "w:tabs" && in_ppr && !in_conditional) {
        in_tabs = true;
      } else if (name == "w:pBdr" && in_ppr && !in_conditional) {
        sides.clear();
        in_pbdr = true;
      } else if (name == "w:tblBorders" && cur.id && !in_conditional) {
        in_tbl_borders = true;
      } else if (name == "w:tblCellMar" && cur.id && !in_conditional) {
        in_margins = true;
      } else if (name == "w:tblStylePr") {
        cur.conditional = xml::xml_attr(*ev, "w:type");
        in_conditional = true;
      } else if ((name == "w:b" || name == "w:i") && in_rpr) {
        read_style_element(*ev, cur.props);
      }
    } else if (ev->kind == EventKind::end) {
      if (name == "w:pPr") {
        in_ppr = false;
      } else if (name == "w:rPr") {
        in_rpr = false;
      } else if (name == "w:tabs") {
        in_tabs = false;
      } else if (name == "w:pBdr") {
        if (!sides.empty()) {
          std::string joined;
          for (std::size_t i = 0; i < sides.size(); ++i) joined += (i ? "|" : "") + sides[i];
          cur.props.borders = std::move(joined);
          sides.clear();
        }
        in_pbdr = false;
      } else if (name == "w:tblBorders") {
        in_tbl_borders = false;
      } else if (name == "w:tblCellMar") {
        in_margins = false;
      } else if (name == "w:tblStylePr") {
        cur.conditional.reset();
        in_conditional = false;
      } else if (name == "w:docDefaults") {
        sheet.doc_defaults = std::move(cur.props);
        cur.props = StyleProps{};
      } else if (name == "w:style") {
        if (cur.id) {
          const std::string& id = *cur.id;
          if (cur.base) sheet.based_on[id] = *cur.base;
          if (!cur.borders.empty()) sheet.table_borders[id] = cur.borders;
          if (cur.margins.top || cur.margins.left || cur.margins.bottom || cur.margins.right) {
            sheet.cell_margins[id] = cur.margins;
          }
          if (cur.fill) sheet.first_row_fill[id] = *cur.fill;
          if (cur.name) sheet.style_names[id] = *cur.name;
          if (!cur.type || *cur.type == "paragraph") {
            if (cur.quick) sheet.quick_styles.push_back(id);
            if (cur.is_default == "true" || cur.is_default == "on" || cur.is_default == "1") {
              sheet.default_paragraph_style = id;
            }
          }
          sheet.style_props[id] = cur.props;
        }
        reset_style();
      }
    } else if (ev->kind == EventKind::empty) {
      const bool run_element = name == "w:b" || name == "w:i" || name == "w:sz" || name == "w:color" ||
                               name == "w:rFonts" || name == "w:highlight";
      const bool side = name == "w:top" || name == "w:left" || name == "w:bottom" || name == "w:right";
      if (in_rpr && run_element) {
        read_style_element(*ev, cur.props);
      } else if (in_ppr && (name == "w:jc" || name == "w:ind" || name == "w:ilvl" || name == "w:numId" ||
                            name == "w:spacing" || name == "w:keepNext" || name == "w:pageBreakBefore" ||
                            name == "w:contextualSpacing")) {
        StyleProps& p = cur.props;
        if (name == "w:jc") {
          p.alignment = justification(xml::xml_attr(*ev, "w:val"));
        } else if (name == "w:ind") {
          if (auto v = read_i32_attr_pair(*ev, "w:left", "w:start")) p.indent_left = v;
          if (auto v = read_i32_attr_pair(*ev, "w:right", "w:end")) p.indent_right = v;
        } else if (name == "w:ilvl") {
          p.ilvl = i32_attr(*ev, "w:val");
        } else if (name == "w:numId") {
          p.num_id = i32_attr(*ev, "w:val");
        } else if (name == "w:spacing") {
          read_style_element(*ev, p);
        } else if (name == "w:keepNext") {
          p.keep_next = tri(xml::val_toggle(*ev));
        } else if (name == "w:pageBreakBefore") {
          p.page_break_before = tri(xml::val_toggle(*ev));
        } else {
          p.contextual_spacing = tri(xml::val_toggle(*ev));
        }
      } else if (in_tabs && name == "w:tab") {
        const std::string kind = xml::xml_attr(*ev, "w:val").value_or("");
        auto pos_text = xml::xml_attr(*ev, "w:pos");
        auto parsed = pos_text ? parse_i64(*pos_text) : std::nullopt;
        if (!parsed) continue;
        std::int64_t pos = *parsed;
        if (pos < 1) pos = 0;
        const auto stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(pos)));
        if (kind == "clear") {
          cur.props.cleared_tabs.push_back(stored);
          continue;
        }
        if (kind == "bar") continue;
        std::uint8_t k = 0;
        if (kind == "center") k = 1;
        else if (kind == "right" || kind == "end") k = 2;
        else if (kind == "decimal") k = 3;
        cur.props.tab_positions.push_back(stored);
        cur.props.tab_kinds.push_back(k);
      } else if (in_pbdr && side) {
        const char letter = name == "w:top" ? 't' : name == "w:left" ? 'l' : name == "w:bottom" ? 'b' : 'r';
        if (auto t = side_text(*ev, letter)) sides.push_back(std::move(*t));
      } else if (in_margins && side) {
        auto w = unsigned_attr<std::uint32_t>(*ev, "w:w");
        if (name == "w:top") cur.margins.top = w;
        else if (name == "w:left") cur.margins.left = w;
        else if (name == "w:bottom") cur.margins.bottom = w;
        else cur.margins.right = w;
      } else if (!in_rpr && !in_ppr && in_conditional && cur.conditional == "firstRow" && name == "w:shd") {
        if (auto fill = first_row_fill(*ev)) cur.fill = std::move(fill);
      } else if (in_tbl_borders && (side || name == "w:insideH" || name == "w:insideV")) {
        auto b = read_border(*ev);
        if (name == "w:top") cur.borders.top = b;
        else if (name == "w:left") cur.borders.left = b;
        else if (name == "w:bottom") cur.borders.bottom = b;
        else if (name == "w:right") cur.borders.right = b;
        else if (name == "w:insideH") cur.borders.inside_h = b;
        else cur.borders.inside_v = b;
      } else if (cur.id && name == "w:name") {
        cur.name = xml::xml_attr(*ev, "w:val");
      } else if (cur.id && name == "w:basedOn") {
        cur.base = xml::xml_attr(*ev, "w:val");
      } else if (cur.id && name == "w:qFormat") {
        cur.quick = true;
      }
    }
  }
  return sheet;
}

void add_default_styles(StyleSheet& sheet) {
  for (const BuiltIn& b : built_ins()) {
    sheet.style_names.try_emplace(b.id, b.name);
    if (b.based_on_normal) sheet.based_on.try_emplace(b.id, "Normal");
    sheet.style_props.try_emplace(b.id, b.props);
  }
  std::vector<std::string> quick;
  for (const BuiltIn& b : built_ins()) {
    if (sheet.style_props.contains(b.id)) quick.emplace_back(b.id);
  }
  for (const std::string& id : sheet.quick_styles) {
    if (std::find(quick.begin(), quick.end(), id) == quick.end()) quick.push_back(id);
  }
  sheet.quick_styles = std::move(quick);
}

StyleSheet default_style_sheet() {
  StyleSheet sheet = new_style_sheet();
  sheet.doc_defaults.font = "Calibri";
  sheet.doc_defaults.size = 22;
  sheet.doc_defaults.space_after = 160;
  sheet.doc_defaults.line = 259;
  sheet.doc_defaults.line_rule = 2;
  add_default_styles(sheet);
  return sheet;
}

}  // namespace quillet::carrel
