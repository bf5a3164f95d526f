#include "carrel/paragraph_props.hpp"

#include <functional>
#include <unordered_map>

#include "carrel/json_text.hpp"
#include "carrel/numbers.hpp"

namespace quillet::carrel {
namespace {

using nlohmann::json;

constexpr std::string_view alignment_text(Alignment a) {
  switch (a) {
    case Alignment::Left: return "left";
    case Alignment::Center: return "center";
    case Alignment::Right: return "right";
    case Alignment::Justify: return "justify";
  }
  return "left";
}

std::optional<Alignment> parse_alignment(std::string_view s) {
  if (s == "left") return Alignment::Left;
  if (s == "center") return Alignment::Center;
  if (s == "right") return Alignment::Right;
  if (s == "justify") return Alignment::Justify;
  return std::nullopt;
}

constexpr std::string_view line_rule_text(LineRule r) { return r == LineRule::Exact ? "exact" : "atLeast"; }

std::optional<LineRule> parse_line_rule(std::string_view s) {
  if (s == "atLeast") return LineRule::AtLeast;
  if (s == "exact" || s == "exactly") return LineRule::Exact;
  return std::nullopt;
}

std::string change_kind_text(ChangeKind k) {
  switch (k) {
    case ChangeKind::Insert: return "ins";
    case ChangeKind::Delete: return "del";
    case ChangeKind::MoveFrom: return "movefrom";
    case ChangeKind::MoveTo: return "moveto";
    case ChangeKind::Format: break;
  }
  return {};
}

}  // namespace

std::expected<void, CarrelError> write_paragraph_props(Doc& doc, ContainerId map, const ParagraphProps& p) {
  // Entries in a fixed order; the first refusal stops the writer.
  auto put = [&](std::string_view key, Value v) { return doc.map_set(map, key, std::move(v)); };
  auto i64 = [](auto v) { return Value(static_cast<std::int64_t>(v)); };
  struct Step {
    bool present;
    std::string_view key;
    std::function<Value()> value;
  };
  std::string tabs;
  for (std::size_t i = 0; i < p.tab_positions.size(); ++i) {
    if (i > 0) tabs += ',';
    tabs += std::to_string(p.tab_positions[i]);
  }
  const Step steps[] = {
      {p.alignment.has_value(), "align", [&] { return Value(std::string(alignment_text(*p.alignment))); }},
      {p.line_spacing.has_value(), "lineSpacing", [&] { return i64(*p.line_spacing); }},
      {p.line_rule.has_value(), "lineRule", [&] { return Value(std::string(line_rule_text(*p.line_rule))); }},
      {p.space_before.has_value(), "spBefore", [&] { return i64(*p.space_before); }},
      {p.space_after.has_value(), "spAfter", [&] { return i64(*p.space_after); }},
      {p.indent_left.has_value(), "indL", [&] { return i64(*p.indent_left); }},
      {p.indent_right.has_value(), "indR", [&] { return i64(*p.indent_right); }},
      {p.indent_first.has_value(), "indFirst", [&] { return i64(*p.indent_first); }},
      {p.num_id.has_value(), "numId", [&] { return i64(*p.num_id); }},
      {p.ilvl.has_value(), "ilvl", [&] { return i64(*p.ilvl); }},
      {p.shading.has_value(), "shd", [&] { return Value(*p.shading); }},
      {!p.tab_positions.empty(), "tabs", [&] { return Value(tabs); }},
      {p.keep_next.has_value(), "keepNext", [&] { return Value(*p.keep_next); }},
      {p.contextual_spacing.has_value(), "ctxSp", [&] { return Value(*p.contextual_spacing); }},
      {p.page_break_before, "pgBrkBef", [] { return Value(true); }},
      {p.page_break_after, "pgBrkAft", [] { return Value(true); }},
      {p.section_end, "sectEnd", [] { return Value(true); }},
      {p.continuous_section, "contSect", [] { return Value(true); }},
      {p.column_break_after, "colBrkAft", [] { return Value(true); }},
      {p.frame.has_value(), "frame", [&] { return Value(*p.frame); }},
      {p.borders.has_value(), "pbdr", [&] { return Value(*p.borders); }},
      {p.mark_size.has_value(), "markSz", [&] { return i64(*p.mark_size); }},
      {p.section_props.has_value(), "sectPr", [&] { return Value(*p.section_props); }},
  };
  for (const Step& s : steps) {
    if (!s.present) continue;
    if (auto r = put(s.key, s.value()); !r) return r;
  }
  return {};
}

void read_tabs(std::string_view text, std::vector<std::uint32_t>& positions, std::vector<std::uint8_t>& kinds) {
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      std::size_t c1 = item.find(':');
      if (auto pos = parse_unsigned(item.substr(0, c1), UINT32_MAX)) positions.push_back(static_cast<std::uint32_t>(*pos));
      std::uint8_t kind = 0;
      if (c1 != std::string_view::npos) {
        std::string_view rest = item.substr(c1 + 1);
        if (auto k = parse_unsigned(rest.substr(0, rest.find(':')), 255)) kind = static_cast<std::uint8_t>(*k);
      }
      kinds.push_back(kind);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

ParagraphProps read_paragraph_props(const Doc& doc, ContainerId map) {
  enum class Key { align, line_spacing, line_rule, sp_before, sp_after, ind_l, ind_r, ind_first, num_id, ilvl, shd,
                   tabs, keep_next, ctx_sp, pg_brk_bef, pg_brk_aft, sect_end, cont_sect, col_brk_aft, frame, pbdr,
                   mark_sz, sect_pr };
  static const std::unordered_map<std::string_view, Key> keys = {
      {"align", Key::align},          {"lineSpacing", Key::line_spacing}, {"lineRule", Key::line_rule},
      {"spBefore", Key::sp_before},   {"spAfter", Key::sp_after},         {"indL", Key::ind_l},
      {"indR", Key::ind_r},           {"indFirst", Key::ind_first},       {"numId", Key::num_id},
      {"ilvl", Key::ilvl},            {"shd", Key::shd},                  {"tabs", Key::tabs},
      {"keepNext", Key::keep_next},   {"ctxSp", Key::ctx_sp},             {"pgBrkBef", Key::pg_brk_bef},
      {"pgBrkAft", Key::pg_brk_aft},  {"sectEnd", Key::sect_end},         {"contSect", Key::cont_sect},
      {"colBrkAft", Key::col_brk_aft}, {"frame", Key::frame},             {"pbdr", Key::pbdr},
      {"markSz", Key::mark_sz},       {"sectPr", Key::sect_pr},
  };
  auto low32u = [](std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); };
  auto low32s = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); };
  ParagraphProps p;
  // One walk over the map's entries; an entry of another kind than its key
  // wants counts as missing.
  for (const auto& [name, value] : doc.map_entries(map)) {
    auto k = keys.find(name);
    if (k == keys.end()) continue;
    const std::string* text = value->as_text();
    const std::int64_t* integer = value->as_int();
    const bool* boolean = value->as_bool();
    switch (k->second) {
      case Key::align: if (text) p.alignment = parse_alignment(*text); break;
      case Key::line_spacing: if (integer) p.line_spacing = static_cast<std::uint16_t>(static_cast<std::uint64_t>(*integer)); break;
      case Key::line_rule: if (text) p.line_rule = parse_line_rule(*text); break;
      case Key::sp_before: if (integer) p.space_before = low32u(*integer); break;
      case Key::sp_after: if (integer) p.space_after = low32u(*integer); break;
      case Key::ind_l: if (integer) p.indent_left = low32s(*integer); break;
      case Key::ind_r: if (integer) p.indent_right = low32s(*integer); break;
      case Key::ind_first: if (integer) p.indent_first = low32s(*integer); break;
      case Key::num_id: if (integer) p.num_id = low32s(*integer); break;
      case Key::ilvl: if (integer) p.ilvl = low32s(*integer); break;
      case Key::shd: if (text) p.shading = *text; break;
      case Key::tabs: if (text) read_tabs(*text, p.tab_positions, p.tab_kinds); break;
      case Key::keep_next: if (boolean) p.keep_next = *boolean; break;
      case Key::ctx_sp: if (boolean) p.contextual_spacing = *boolean; break;
      case Key::pg_brk_bef: p.page_break_before = boolean && *boolean; break;
      case Key::pg_brk_aft: p.page_break_after = boolean && *boolean; break;
      case Key::sect_end: p.section_end = boolean && *boolean; break;
      case Key::cont_sect: p.continuous_section = boolean && *boolean; break;
      case Key::col_brk_aft: p.column_break_after = boolean && *boolean; break;
      case Key::frame: if (text) p.frame = *text; break;
      case Key::pbdr: if (text) p.borders = *text; break;
      case Key::mark_sz: if (integer) p.mark_size = low32u(*integer); break;
      case Key::sect_pr: if (text) p.section_props = *text; break;
    }
  }
  return p;
}

json compact_paragraph_props(const ParagraphProps& p) {
  json o = json::object();
  if (p.alignment) o["align"] = alignment_text(*p.alignment);
  if (p.line_spacing) o["ls"] = *p.line_spacing;
  if (p.line_rule) o["lr"] = line_rule_text(*p.line_rule);
  if (p.space_before) o["sb"] = *p.space_before;
  if (p.space_after) o["sa"] = *p.space_after;
  if (p.indent_left) o["il"] = *p.indent_left;
  if (p.indent_right) o["ir"] = *p.indent_right;
  if (p.indent_first) o["ifst"] = *p.indent_first;
  if (p.num_id) o["nid"] = *p.num_id;
  if (p.ilvl) o["ilvl"] = *p.ilvl;
  if (p.shading) o["shd"] = *p.shading;
  if (!p.tab_positions.empty()) {
    o["tabs"] = p.tab_positions;
    bool any_kind = false;
    for (auto k : p.tab_kinds) any_kind = any_kind || k != 0;
    if (any_kind) {
      json kinds = json::array();
      for (auto k : p.tab_kinds) kinds.push_back(static_cast<unsigned>(k));
      o["tabKinds"] = std::move(kinds);
    }
  }
  if (p.keep_next) o["kn"] = *p.keep_next;
  if (p.contextual_spacing) o["cs"] = *p.contextual_spacing;
  if (p.page_break_before) o["pbb"] = true;
  if (p.page_break_after) o["pba"] = true;
  if (p.column_break_after) o["colb"] = true;
  if (p.section_end) o["se"] = true;
  if (p.continuous_section) o["cse"] = true;
  if (p.frame) o["frame"] = *p.frame;
  if (p.borders) o["pbdr"] = *p.borders;
  if (p.mark_size) o["mksz"] = *p.mark_size;
  if (p.section_props) o["sectPr"] = *p.section_props;
  return o;
}

ParagraphProps read_compact_paragraph_props(const json& old) {
  ParagraphProps p;
  if (!old.is_object()) return p;
  auto str = [&](const char* key) -> const std::string* {
    const json* m = json_member(old, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    const json* m = json_member(old, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
  };
  auto uns = [&](const char* key) { return json_non_negative(json_member(old, key)); };
  auto sgn = [&](const char* key) -> std::optional<std::int32_t> {
    auto v = json_signed(json_member(old, key));
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v)));
  };
  if (auto s = str("align")) p.alignment = parse_alignment(*s);
  if (auto v = uns("ls")) p.line_spacing = static_cast<std::uint16_t>(*v);
  if (auto s = str("lr")) p.line_rule = parse_line_rule(*s);
  if (auto v = uns("sb")) p.space_before = static_cast<std::uint32_t>(*v);
  if (auto v = uns("sa")) p.space_after = static_cast<std::uint32_t>(*v);
  p.indent_left = sgn("il");
  p.indent_right = sgn("ir");
  p.indent_first = sgn("ifst");
  p.num_id = sgn("nid");
  p.ilvl = sgn("ilvl");
  if (auto s = str("shd")) p.shading = *s;
  if (const json* tabs = json_member(old, "tabs"); tabs != nullptr && tabs->is_array()) {
    for (const json& t : *tabs) {
      if (auto v = json_non_negative(&t)) p.tab_positions.push_back(static_cast<std::uint32_t>(*v));
    }
  }
  if (const json* kinds = json_member(old, "tabKinds"); kinds != nullptr && kinds->is_array()) {
    for (const json& k : *kinds) {
      if (auto v = json_non_negative(&k)) p.tab_kinds.push_back(static_cast<std::uint8_t>(*v));
    }
  }
  p.keep_next = flag("kn");
  p.contextual_spacing = flag("cs");
  p.page_break_before = flag("pbb") == true;
  p.page_break_after = flag("pba") == true;
  p.column_break_after = flag("colb") == true;
  p.section_end = flag("se") == true;
  p.continuous_section = flag("cse") == true;
  if (auto s = str("frame")) p.frame = *s;
  if (auto s = str("pbdr")) p.borders = *s;
  if (auto v = uns("mksz")) p.mark_size = static_cast<std::uint32_t>(*v);
  if (auto s = str("sectPr")) p.section_props = *s;
  return p;
}

std::expected<void, CarrelError> mark_paragraph_mark_change(Doc& doc, ContainerId map, const TrackedChange& change) {
  if (change.kind == ChangeKind::Format) return std::unexpected(CarrelError("a paragraph mark cannot be a format change"));
  json o = {{"kind", change_kind_text(change.kind)}, {"author", change.author}, {"date", change.date}, {"id", change.id}};
  return doc.set_text_entry(map, "pmark", compact_json(o));
}

std::expected<void, CarrelError> mark_paragraph_prop_change(Doc& doc, ContainerId map, const PropChange& change) {
  json o = {{"author", change.author}, {"date", change.date}, {"id", change.id}, {"old", compact_paragraph_props(change.old)}};
  if (change.style) o["style"] = *change.style;
  return doc.set_text_entry(map, "ppc", compact_json(o));
}

}  // namespace quillet::carrel
