#include "carrel/containers.hpp"

#include <algorithm>

#include "carrel/json_text.hpp"
#include "carrel/numbers.hpp"
#include "carrel/paragraph_props.hpp"

namespace quillet::carrel {
namespace {

using nlohmann::json;

std::expected<void, CarrelError> store_text(Doc& doc, std::string_view root, std::uint64_t n, std::string_view text) {
  return doc.set_text_entry(doc.root(root, ContainerKind::map), decimal_key(n), text);
}

// Entries of a numbered root map whose keys read as numbers.
template <typename F>
void for_each_numbered(Doc& doc, std::string_view root, F&& f) {
  ContainerId map = doc.root(root, ContainerKind::map);
  for (const auto& [key, value] : doc.map_entries(map)) {
    if (auto n = parse_unsigned(key)) f(*n, *value);
  }
}

}  // namespace

std::string_view change_mark_key(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Insert: return "ins";
    case ChangeKind::Delete: return "del";
    case ChangeKind::Format: return "rfmt";
    case ChangeKind::MoveFrom: return "mvf";
    case ChangeKind::MoveTo: return "mvt";
  }
  return "ins";
}

std::expected<void, CarrelError> store_field(Doc& doc, std::uint64_t n, std::string_view text) {
  return store_text(doc, kFieldsRoot, n, text);
}
std::expected<void, CarrelError> store_bookmark(Doc& doc, std::uint64_t id, std::string_view name) {
  return store_text(doc, kBookmarksRoot, id, name);
}
std::expected<void, CarrelError> store_hyperlink(Doc& doc, std::uint64_t n, std::string_view target) {
  return store_text(doc, kHyperlinksRoot, n, target);
}
std::expected<void, CarrelError> store_block_wrapper(Doc& doc, std::uint64_t id, std::string_view xml) {
  return store_text(doc, kBlockWrapRoot, id, xml);
}
std::expected<void, CarrelError> store_raw_xml(Doc& doc, std::uint64_t n, std::string_view xml) {
  return store_text(doc, kRawXmlRoot, n, xml);
}

std::expected<void, CarrelError> store_image(Doc& doc, std::uint64_t n, const ImageRecord& r) {
  auto child = doc.get_or_create_child(doc.root(kImagesRoot, ContainerKind::map), decimal_key(n), ContainerKind::map);
  if (!child) return std::unexpected(child.error());
  const std::pair<std::string_view, Value> entries[] = {
      {"media", Value(r.media)}, {"w", Value(r.w)},           {"h", Value(r.h)},           {"cl", Value(r.cl)},
      {"ct", Value(r.ct)},       {"cr", Value(r.cr)},         {"cb", Value(r.cb)},         {"float", Value(r.is_float)},
      {"behind", Value(r.behind)}, {"hfrom", Value(r.hfrom)}, {"vfrom", Value(r.vfrom)},   {"x", Value(r.x)},
      {"y", Value(r.y)},         {"halign", Value(r.halign)}, {"valign", Value(r.valign)}, {"wrap", Value(r.wrap)},
  };
  for (const auto& [key, value] : entries) {
    if (auto ok = doc.map_set(*child, key, value); !ok) return ok;
  }
  return {};
}

std::expected<void, CarrelError> store_comment(Doc& doc, const CommentRecord& c) {
  json o = {{"author", c.author}, {"date", c.date},           {"id", c.id},    {"initials", c.initials},
            {"parent", nullptr},  {"resolved", c.resolved},   {"text", c.text}};
  if (c.parent) o["parent"] = *c.parent;
  return store_text(doc, kCommentsRoot, c.id, compact_json(o));
}

std::unordered_map<std::uint64_t, ImageRecord> read_images(Doc& doc) {
  std::unordered_map<std::uint64_t, ImageRecord> out;
  for_each_numbered(doc, kImagesRoot, [&](std::uint64_t n, const Value& v) {
    const ContainerId* c = v.as_container();
    if (c == nullptr || c->kind != ContainerKind::map) return;
    auto text = [&](std::string_view k) {
      const Value* e = doc.map_get(*c, k);
      return e && e->as_text() ? *e->as_text() : std::string();
    };
    auto integer = [&](std::string_view k) {
      const Value* e = doc.map_get(*c, k);
      return e && e->as_int() ? *e->as_int() : std::int64_t{0};
    };
    auto flag = [&](std::string_view k) {
      const Value* e = doc.map_get(*c, k);
      return e && e->as_bool() ? *e->as_bool() : false;
    };
    out[n] = ImageRecord{text("media"),  integer("w"),     integer("h"),     integer("cl"),    integer("ct"),
                         integer("cr"),  integer("cb"),    flag("float"),    flag("behind"),   text("hfrom"),
                         text("vfrom"),  integer("x"),     integer("y"),     text("halign"),   text("valign"),
                         text("wrap")};
  });
  return out;
}

std::vector<CommentRecord> read_comments(Doc& doc) {
  std::vector<CommentRecord> out;
  ContainerId map = doc.root(kCommentsRoot, ContainerKind::map);
  for (const auto& [key, value] : doc.map_entries(map)) {
    const std::string* text = value->as_text();
    if (text == nullptr) continue;
    json j = parse_json(*text);
    if (!j.is_object()) continue;
    auto id = json_non_negative(json_member(j, "id"));
    if (!id) continue;
    CommentRecord c;
    c.id = *id;
    c.author = json_string_or_empty(j, "author");
    c.initials = json_string_or_empty(j, "initials");
    c.date = json_string_or_empty(j, "date");
    c.text = json_string_or_empty(j, "text");
    c.parent = json_non_negative(json_member(j, "parent"));
    const json* resolved = json_member(j, "resolved");
    c.resolved = resolved != nullptr && resolved->is_boolean() && resolved->get<bool>();
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::unordered_map<std::uint64_t, std::string> read_numbered_texts(Doc& doc, std::string_view root) {
  std::unordered_map<std::uint64_t, std::string> out;
  for_each_numbered(doc, root, [&](std::uint64_t n, const Value& v) {
    if (const std::string* t = v.as_text()) out[n] = *t;
  });
  return out;
}

std::unordered_map<std::uint64_t, std::string> read_raw_xml(Doc& doc) { return read_numbered_texts(doc, kRawXmlRoot); }

void configure_text_styles(Doc& doc, std::span<const std::uint64_t> comment_ids,
                           std::span<const std::uint64_t> field_numbers, std::span<const std::uint64_t> bookmark_ids,
                           std::span<const std::uint64_t> hyperlink_numbers,
                           std::span<const std::uint64_t> picture_numbers, std::span<const std::uint64_t> raw_numbers) {
  std::unordered_map<std::string, Expand> styles;
  for (const char* k : {"b", "i", "u", "strike", "ins", "sz", "color", "font", "hl", "va", "lang", "rstyle", "rshd", "mvt"}) {
    styles.emplace(k, Expand::after);
  }
  for (const char* k : {"del", "mvf", "rfmt"}) styles.emplace(k, Expand::none);
  auto numbered = [&](std::span<const std::uint64_t> ids, std::initializer_list<const char*> prefixes) {
    for (std::uint64_t id : ids) {
      for (const char* p : prefixes) styles.insert_or_assign(std::string(p) + decimal_key(id), Expand::none);
    }
  };
  numbered(comment_ids, {"cmt~"});
  numbered(field_numbers, {"fld~"});
  numbered(bookmark_ids, {"bkm~", "bkp~", "bkpe~"});
  numbered(hyperlink_numbers, {"lnk~"});
  numbered(picture_numbers, {"img~"});
  numbered(raw_numbers, {"raw~"});
  doc.configure_text_styles(std::move(styles));
}

std::expected<TreeId, CarrelError> append_paragraph_block(Doc& doc, std::span<const RunValue> runs,
                                                          const std::optional<std::string>& style) {
  ContainerId tree = doc.root(kBlocksRoot, ContainerKind::tree);
  auto node = doc.tree_create(tree, std::nullopt, doc.tree_child_count(tree, std::nullopt));
  if (!node) return std::unexpected(node.error());
  auto meta = doc.tree_meta(tree, *node);
  if (!meta) return std::unexpected(meta.error());
  if (auto r = doc.set_text_entry(*meta, "type", "p"); !r) return std::unexpected(r.error());
  if (style) {
    if (auto r = doc.set_text_entry(*meta, "style", *style); !r) return std::unexpected(r.error());
  }
  auto text = doc.insert_child(*meta, "text", ContainerKind::text);
  if (!text) return std::unexpected(text.error());
  if (auto r = write_runs(doc, *text, 0, runs); !r) return std::unexpected(r.error());
  return *node;
}

std::expected<void, CarrelError> mark_tracked_change(Doc& doc, ContainerId text, std::size_t start, std::size_t end,
                                                     const TrackedChange& c) {
  json o = {{"author", c.author}, {"date", c.date}, {"id", c.id}};
  return doc.mark_range(text, start, end, change_mark_key(c.kind), Value(compact_json(o)));
}

std::expected<void, CarrelError> mark_format_change(Doc& doc, ContainerId text, std::size_t start, std::size_t end,
                                                    const FormatChange& c) {
  const OldRunMarks& m = c.old;
  json old = {{"b", m.bold}, {"i", m.italic}, {"u", m.underline}, {"strike", m.strike}};
  if (m.size) old["sz"] = *m.size;
  if (m.color) old["color"] = *m.color;
  if (m.font) old["font"] = *m.font;
  if (m.highlight) old["hl"] = *m.highlight;
  if (m.vert_align) old["va"] = *m.vert_align;
  if (m.lang) old["lang"] = *m.lang;
  json o = {{"author", c.author}, {"date", c.date}, {"id", c.id}, {"old", std::move(old)}};
  return doc.mark_range(text, start, end, "rfmt", Value(compact_json(o)));
}

std::expected<void, CarrelError> write_runs(Doc& doc, ContainerId text, std::size_t start,
                                            std::span<const RunValue> runs) {
  struct Range {
    std::size_t begin, end;
    const RunValue* run;
  };
  std::vector<Range> ranges;
  ranges.reserve(runs.size());
  std::size_t p = start;
  for (const RunValue& run : runs) {
    if (run.text.empty()) continue;
    const std::size_t n = char_count(run.text);
    if (auto r = doc.insert_text(text, p, run.text); !r) return r;
    ranges.push_back({p, p + n, &run});
    p += n;
  }
  for (const Range& r : ranges) {
    const RunValue& run = *r.run;
    auto mark = [&](std::string_view key, Value v) { return doc.mark_range(text, r.begin, r.end, key, std::move(v)); };
    const std::pair<bool, std::string_view> flags[] = {
        {run.bold, "b"}, {run.italic, "i"}, {run.underline, "u"}, {run.strike, "strike"}};
    for (const auto& [on, key] : flags) {
      if (!on) continue;
      if (auto ok = mark(key, Value(true)); !ok) return ok;
    }
    if (run.size) {
      if (auto ok = mark("sz", Value(static_cast<std::int64_t>(*run.size))); !ok) return ok;
    }
    const std::pair<const std::optional<std::string>*, std::string_view> texts[] = {
        {&run.color, "color"}, {&run.font, "font"}, {&run.highlight, "hl"}, {&run.vert_align, "va"},
        {&run.lang, "lang"},   {&run.run_style, "rstyle"}, {&run.run_shading, "rshd"}};
    for (const auto& [field, key] : texts) {
      if (!*field) continue;
      if (auto ok = mark(key, Value(**field)); !ok) return ok;
    }
    if (run.change) {
      if (auto ok = mark_tracked_change(doc, text, r.begin, r.end, *run.change); !ok) return ok;
    }
    if (run.format_change) {
      if (auto ok = mark_format_change(doc, text, r.begin, r.end, *run.format_change); !ok) return ok;
    }
    for (std::uint64_t id : run.comments) {
      if (auto ok = mark("cmt~" + decimal_key(id), Value(true)); !ok) return ok;
    }
    if (run.image) {
      if (auto ok = mark("img~" + decimal_key(*run.image), Value(true)); !ok) return ok;
    }
  }
  return {};
}

std::expected<void, CarrelError> write_paragraph(Doc& doc, ContainerId map, const ParagraphValue& para) {
  if (para.style) {
    if (auto r = doc.set_text_entry(map, "style", *para.style); !r) return r;
  }
  auto text = doc.get_or_create_child(map, "text", ContainerKind::text);
  if (!text) return std::unexpected(text.error());
  if (auto r = write_runs(doc, *text, 0, para.runs); !r) return r;
  if (!(para.props == ParagraphProps{})) {
    if (auto r = write_paragraph_props(doc, map, para.props); !r) return r;
  }
  if (para.prop_change) {
    if (auto r = mark_paragraph_prop_change(doc, map, *para.prop_change); !r) return r;
  }
  if (para.mark_change) {
    if (auto r = mark_paragraph_mark_change(doc, map, *para.mark_change); !r) return r;
  }
  return {};
}

std::vector<std::uint64_t> paragraph_char_lengths(std::span<const ParagraphValue> paragraphs) {
  std::vector<std::uint64_t> out;
  out.reserve(paragraphs.size());
  for (const ParagraphValue& p : paragraphs) {
    std::uint64_t n = 0;
    for (const RunValue& r : p.runs) n += char_count(r.text);
    out.push_back(n);
  }
  return out;
}

}  // namespace quillet::carrel
