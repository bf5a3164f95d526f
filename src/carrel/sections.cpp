#include "carrel/sections.hpp"

#include <limits>
#include <optional>

#include "carrel/blocks.hpp"
#include "carrel/attr_numbers.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

using xml::Event;
using xml::EventKind;

template <typename T>
void apply_unsigned(const Event& ev, std::string_view name, T& field) {
  if (auto n = unsigned_attr<T>(ev, name)) field = *n;
}

// Every event (not only tags) until `f` returns false.
template <typename F>
void walk(std::string_view text, F&& f) {
  xml::PullReader reader(text);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) return;
    if (!f(*ev)) return;
  }
}

void apply_signed(const Event& ev, std::string_view name, std::int32_t& field) {
  if (auto n = i32_attr(ev, name)) field = *n;
}

bool opens(const Event& ev) { return ev.kind == EventKind::start || ev.kind == EventKind::empty; }

}  // namespace

std::vector<std::string> split_section_fragments(std::string_view text) { return section_properties_xml(text); }

bool has_title_page(std::string_view text) {
  bool found = false;
  walk(text, [&](const Event& ev) {
    if (opens(ev) && ev.name() == "w:titlePg") found = true;
    return !found;
  });
  return found;
}

PageGeometry read_page_geometry(std::string_view text) {
  PageGeometry g;
  bool size = false, margins = false;
  walk(text, [&](const Event& ev) {
    if (!opens(ev)) return true;
    if (ev.name() == "w:pgSz") {
      apply_unsigned(ev, "w:w", g.width);
      apply_unsigned(ev, "w:h", g.height);
      size = true;
    } else if (ev.name() == "w:pgMar") {
      apply_signed(ev, "w:top", g.top);
      apply_signed(ev, "w:bottom", g.bottom);
      apply_signed(ev, "w:left", g.left);
      apply_signed(ev, "w:right", g.right);
      apply_unsigned(ev, "w:header", g.header);
      apply_unsigned(ev, "w:footer", g.footer);
      margins = true;
    }
    return !(size && margins);
  });
  walk(text, [&](const Event& ev) {
    if (!opens(ev) || ev.name() != "w:cols") return true;
    std::uint32_t num = 0;
    apply_unsigned(ev, "w:num", num);
    if (num >= 2) g.multi_column = true;
    return !g.multi_column;
  });
  return g;
}

std::vector<ColumnSet> read_column_sets(std::string_view text) {
  std::vector<ColumnSet> out;
  ColumnSet current;
  std::uint64_t open = 0, change = 0;
  walk(text, [&](const Event& ev) {
    const auto name = ev.name();
    if (name == "w:sectPrChange") {
      if (ev.kind == EventKind::start) ++change;
      else if (ev.kind == EventKind::end && change > 0) --change;
      return true;
    }
    if (change > 0) return true;
    if (name == "w:sectPr" && ev.kind == EventKind::start) {
      current = ColumnSet{};
      ++open;
    } else if (name == "w:cols" && opens(ev) && open > 0) {
      apply_unsigned(ev, "w:num", current.count);
      apply_unsigned(ev, "w:space", current.space);
      auto eq = xml::xml_attr(ev, "w:equalWidth");
      current.equal_width = !(eq == "false" || eq == "0");
    } else if (name == "w:col" && ev.kind == EventKind::empty && open > 0) {
      ColumnDef c;
      apply_unsigned(ev, "w:w", c.width);
      apply_unsigned(ev, "w:space", c.space);
      current.columns.push_back(c);
    } else if (name == "w:sectPr" && ev.kind == EventKind::end && open > 0) {
      out.push_back(std::move(current));
      current = ColumnSet{};
      --open;
    }
    return true;
  });
  return out;
}

std::vector<HeaderFooterRefElement> read_header_footer_refs(std::string_view text) {
  std::vector<HeaderFooterRefElement> out;
  walk(text, [&](const Event& ev) {
    if (!opens(ev)) return true;
    const auto name = ev.name();
    if (name != "w:headerReference" && name != "w:footerReference") return true;
    auto id = xml::xml_attr(ev, "r:id");
    if (!id) return true;
    out.push_back({xml::xml_attr(ev, "w:type").value_or("default"), std::move(*id), name == "w:headerReference"});
    return true;
  });
  return out;
}

}  // namespace quillet::carrel
