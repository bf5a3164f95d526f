#include "carrel/import_docx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "carrel/blocks.hpp"
#include "carrel/comments_part.hpp"
#include "carrel/drawings.hpp"
#include "carrel/markers.hpp"
#include "carrel/passthrough.hpp"
#include "carrel/read.hpp"
#include "carrel/relationships.hpp"
#include "carrel/sections.hpp"

namespace quillet::carrel {
namespace {

using Status = std::expected<void, CarrelError>;

// Paragraph lengths and positions, read once per pass: marks move no
// paragraph, so every span of the pass resolves against the same list. A
// paragraph's length is its text's, which is what its runs read back to.
class PassView {
 public:
  explicit PassView(Doc& doc) : doc_(doc), positions_(list_block_positions(doc)) {
    lengths_.reserve(positions_.size());
    for (const BlockPos& pos : positions_) {
      auto text = block_text_container(doc, pos);
      lengths_.push_back(text ? doc.text_len(*text) : 0);
    }
  }

  std::uint64_t length(std::uint64_t i) const { return i < lengths_.size() ? lengths_[i] : 0; }
  std::size_t count() const { return positions_.size(); }

  std::expected<ContainerId, CarrelError> text(std::uint64_t n) {
    if (n >= positions_.size()) return std::unexpected(CarrelError(fmt::format("no block at index {}", n)));
    auto t = block_text_container(doc_, positions_[n]);
    if (!t) return std::unexpected(CarrelError(fmt::format("block {} has no text container", n)));
    return *t;
  }

  Status mark(std::string_view key, std::uint64_t para, std::uint64_t a, std::uint64_t b) {
    if (a >= b) return {};
    auto t = text(para);
    if (!t) return std::unexpected(t.error());
    return doc_.mark_range(*t, a, b, key, Value(true));
  }

  // Marks [a, b) from paragraph s to paragraph e.
  Status split(std::string_view key, std::uint64_t s, std::uint64_t a, std::uint64_t e, std::uint64_t b) {
    if (s == e) return mark(key, s, a, b);
    if (auto r = mark(key, s, a, length(s)); !r) return r;
    for (std::uint64_t i = s + 1; i < e; ++i) {
      if (auto r = mark(key, i, 0, length(i)); !r) return r;
    }
    return mark(key, e, 0, b);
  }

 private:
  Doc& doc_;
  std::vector<BlockPos> positions_;
  std::vector<std::uint64_t> lengths_;
};

// "/x" loses its slash; anything else is taken relative to "word/".
std::string media_path(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "word/" + std::string(target);
}

// "rid:" media references of the pictures become part names; true when any changed.
std::expected<bool, CarrelError> resolve_pictures(Doc& doc, const RelationshipMap& rels) {
  bool changed = false;
  for (auto& [n, image] : read_images(doc)) {
    if (!image.media.starts_with("rid:")) continue;
    auto it = rels.find(image.media.substr(4));
    if (it == rels.end()) continue;
    image.media = media_path(it->second);
    if (auto r = store_image(doc, n, image); !r) return std::unexpected(r.error());
    changed = true;
  }
  return changed;
}

}  // namespace

Status apply_comment_ranges(Doc& doc, std::span<const CommentRange> ranges) {
  if (ranges.empty()) return {};
  PassView view(doc);
  for (const CommentRange& c : ranges) {
    if (auto r = view.split("cmt~" + std::to_string(c.id), c.start.para, c.start.offset, c.end.para, c.end.offset);
        !r)
      return r;
  }
  return {};
}

Status apply_fields(Doc& doc, std::span<const SpanRecord> fields) {
  if (fields.empty()) return {};
  PassView view(doc);
  for (const SpanRecord& f : fields) {
    if (auto r = store_field(doc, f.index, f.text); !r) return r;
    if (auto r = view.split("fld~" + std::to_string(f.index), f.start.para, f.start.offset, f.end.para, f.end.offset);
        !r)
      return r;
  }
  return {};
}

Status apply_bookmarks(Doc& doc, std::span<const BookmarkRange> bookmarks) {
  if (bookmarks.empty()) return {};
  PassView view(doc);
  for (const BookmarkRange& b : bookmarks) {
    if (auto r = store_bookmark(doc, b.id, b.name); !r) return r;
    if (b.start == b.end) {
      const std::uint64_t len = view.length(b.start.para);
      if (len == 0) continue;
      auto t = view.text(b.start.para);
      if (!t) return std::unexpected(t.error());
      const bool before = b.start.offset < len;
      const std::uint64_t at = before ? b.start.offset : len - 1;
      auto r = doc.mark_range(*t, at, at + 1, (before ? "bkp~" : "bkpe~") + std::to_string(b.id), Value(true));
      if (!r) return r;
      continue;
    }
    const std::uint64_t a = std::min(b.start.offset, view.length(b.start.para));
    const std::uint64_t e = std::min(b.end.offset, view.length(b.end.para));
    if (auto r = view.split("bkm~" + std::to_string(b.id), b.start.para, a, b.end.para, e); !r) return r;
  }
  return {};
}

Status apply_hyperlinks(Doc& doc, std::span<const SpanRecord> links) {
  if (links.empty()) return {};
  PassView view(doc);
  for (const SpanRecord& l : links) {
    if (auto r = store_hyperlink(doc, l.index, l.text); !r) return r;
    const std::uint64_t a = std::min(l.start.offset, view.length(l.start.para));
    const std::uint64_t b = std::min(l.end.offset, view.length(l.end.para));
    if (auto r = view.split("lnk~" + std::to_string(l.index), l.start.para, a, l.end.para, b); !r) return r;
  }
  return {};
}

namespace {

// The story import; `drawings_out`, when given, receives the part's drawing
// scan so the entry need not scan the part again.
std::expected<ImportedDocument, CarrelError> import_story_keeping(std::string_view part,
                                                                  std::vector<DrawingRecord>* drawings_out);

}  // namespace

std::expected<ImportedDocument, CarrelError> import_story(std::string_view part) {
  return import_story_keeping(part, nullptr);
}

namespace {

std::expected<ImportedDocument, CarrelError> import_story_keeping(std::string_view part,
                                                                  std::vector<DrawingRecord>* drawings_out) {
  ImportedDocument out;
  Doc& doc = *out.doc;
  out.undo.set_recording(false);
  out.title_page = has_title_page(part);
  configure_text_styles(doc, {}, {}, {}, {}, {}, {});
  std::vector<RawRun> raw_runs;
  auto body = import_body(doc, part, &raw_runs);
  if (!body) return std::unexpected(body.error());
  std::vector<DrawingRecord> drawings = scan_drawings(part);

  std::vector<std::uint64_t> comment_ids, field_ids, bookmark_ids, link_ids;
  for (const auto& c : body->comments) comment_ids.push_back(c.id);
  for (const auto& f : body->fields) field_ids.push_back(f.index);
  for (const auto& b : body->bookmarks) bookmark_ids.push_back(b.id);
  for (const auto& l : body->hyperlinks) link_ids.push_back(l.index);
  std::vector<std::uint64_t> picture_ids(drawings.size());
  for (std::size_t i = 0; i < drawings.size(); ++i) picture_ids[i] = i;
  std::vector<std::uint64_t> raw_ids(raw_runs.size());
  for (std::size_t i = 0; i < raw_runs.size(); ++i) raw_ids[i] = i;
  configure_text_styles(doc, comment_ids, field_ids, bookmark_ids, link_ids, picture_ids, raw_ids);

  if (auto r = apply_comment_ranges(doc, body->comments); !r) return std::unexpected(r.error());
  if (auto r = apply_fields(doc, body->fields); !r) return std::unexpected(r.error());
  if (auto r = apply_bookmarks(doc, body->bookmarks); !r) return std::unexpected(r.error());
  if (auto r = apply_hyperlinks(doc, body->hyperlinks); !r) return std::unexpected(r.error());

  // Pictures: an entry each (text-box pictures keep their number unused) and
  // an anchor at the end of their paragraph, the last one when the index
  // runs past the body. Raw runs: the XML under its number and an anchor at
  // its offset, moved on by the anchors already placed in that paragraph.
  // Anchors move no paragraph, so the paragraphs are looked up once.
  if (!drawings.empty() || !raw_runs.empty()) {
    PassView view(doc);
    const std::size_t blocks = view.count();
    for (std::size_t i = 0; blocks > 0 && i < drawings.size(); ++i) {
      const DrawingRecord& d = drawings[i];
      if (d.in_text_box) continue;
      const ImageRecord image{"rid:" + d.rel_id, d.width,  d.height, d.crop_left, d.crop_top, d.crop_right,
                              d.crop_bottom,     d.floating, d.behind, d.hfrom,    d.vfrom,   d.x,
                              d.y,               d.halign, d.valign, d.wrap};
      if (auto r = store_image(doc, i, image); !r) return std::unexpected(r.error());
      auto text = view.text(std::min<std::uint64_t>(d.paragraph_index, blocks - 1));
      if (!text) return std::unexpected(text.error());
      auto r = insert_anchor_in_text(doc, *text, "img~", i, std::nullopt, d.change ? &*d.change : nullptr);
      if (!r) return std::unexpected(r.error());
    }
    std::unordered_map<std::size_t, std::uint64_t> placed;
    for (std::size_t j = 0; blocks > 0 && j < raw_runs.size(); ++j) {
      const RawRun& run = raw_runs[j];
      const std::size_t block = std::min<std::uint64_t>(run.paragraph, blocks - 1);
      const std::uint64_t at = run.offset + placed[block]++;
      if (auto r = store_raw_xml(doc, j, run.xml); !r) return std::unexpected(r.error());
      auto text = view.text(block);
      if (!text) return std::unexpected(text.error());
      auto r = insert_anchor_in_text(doc, *text, "raw~", j, at, run.change ? &*run.change : nullptr);
      if (!r) return std::unexpected(r.error());
    }
  }
  // Block wrappers whose blocks exist: the opening under its ordinal, the
  // ordinals on the blocks where they open (ascending) and close (descending).
  const std::vector<BlockWrapper> wrappers = collect_block_wrappers(part);
  if (!wrappers.empty()) {
    const std::vector<TreeId> nodes = top_block_nodes(doc);
    std::map<std::size_t, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> marks;
    for (const BlockWrapper& w : wrappers) {
      if (w.first_block >= nodes.size() || w.last_block >= nodes.size()) continue;
      if (auto r = store_block_wrapper(doc, w.ordinal, w.opening); !r) return std::unexpected(r.error());
      marks[w.first_block].first.push_back(w.ordinal);
      marks[w.last_block].second.push_back(w.ordinal);
    }
    for (auto& [block, lists] : marks) {
      std::sort(lists.first.begin(), lists.first.end());
      std::sort(lists.second.begin(), lists.second.end(), std::greater<>());
      auto map = open_block_map(doc, nodes[block]);
      if (!map) return std::unexpected(map.error());
      if (auto r = set_wrap_markers(doc, *map, lists.first, lists.second); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = store_section_properties(doc, part); !r) return std::unexpected(r.error());
  doc.commit();
  out.page_geometry = read_page_geometry(part);
  out.column_sets = read_column_sets(part);
  out.undo.clear();
  out.undo.set_recording(true);
  if (drawings_out != nullptr) *drawings_out = std::move(drawings);
  return out;
}

}  // namespace

void register_object_mark_keys(ImportedDocument& record) {
  Doc& doc = *record.doc;
  std::vector<std::uint64_t> comments;
  std::unordered_set<std::uint64_t> seen;
  for (const CommentRecord& c : read_comments(doc)) {
    comments.push_back(c.id);
    seen.insert(c.id);
  }
  for (const ParagraphValue& p : read_blocks(doc)) {
    for (const RunValue& r : p.runs) {
      for (std::uint64_t id : r.comments) {
        if (seen.insert(id).second) comments.push_back(id);
      }
    }
  }
  auto keys = [](const auto& map) {
    std::vector<std::uint64_t> out;
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  };
  configure_text_styles(doc, comments, keys(read_numbered_texts(doc, kFieldsRoot)),
                        keys(read_numbered_texts(doc, kBookmarksRoot)), keys(read_numbered_texts(doc, kHyperlinksRoot)),
                        keys(read_images(doc)), keys(read_raw_xml(doc)));
}

std::expected<const OpcPart*, CarrelError> check_main_part(const OpcPart* main, const OpcPackage& package,
                                                           std::string_view main_name) {
  if (main != nullptr) return main;
  for (const OpcPart& p : package.parts) {
    if (p.name == "mimetype" || p.name == "content.xml") {
      return std::unexpected(CarrelError("this looks like an OpenDocument (.odt) file, not a Word (.docx) document"));
    }
  }
  return std::unexpected(
      CarrelError(fmt::format("missing the main document part ({}) - is this a Word document?", main_name)));
}

std::expected<ImportedDocument, CarrelError> import_docx_package(OpcPackage package) {
  std::string main_name = "word/document.xml";
  if (const OpcPart* rels = package.find("_rels/.rels")) {
    if (auto name = find_main_document_part(rels->text())) main_name = std::move(*name);
  }
  const OpcPart* main = package.find(main_name);
  if (main == nullptr) main = package.find("word/document.xml");
  auto checked = check_main_part(main, package, main_name);
  if (!checked) return std::unexpected(checked.error());

  std::vector<DrawingRecord> main_drawings;
  auto record = import_story_keeping((*checked)->text(), &main_drawings);
  if (!record) return std::unexpected(record.error());
  Doc& doc = *record->doc;

  if (const OpcPart* part = package.find("word/styles.xml")) record->styles = read_style_sheet(part->text());
  const OpcPart* settings = package.find("word/settings.xml");
  if (settings != nullptr) record->compat_mode = read_compat_mode(settings->text());
  record->background_color = read_background_color((*checked)->text());
  if (record->background_color && settings != nullptr) {
    record->display_background_shape = read_display_background_shape(settings->text());
  }
  add_default_styles(record->styles);
  record->live_styles = record->styles;

  RelationshipMap rels;
  if (const OpcPart* p = package.find(relationships_part_name(main_name))) rels = read_relationships(p->text());

  // Hyperlink targets: "rid:" placeholders become the relationship's target.
  bool changed = false;
  for (const auto& [n, target] : read_numbered_texts(doc, kHyperlinksRoot)) {
    if (!target.starts_with("rid:")) continue;
    auto it = rels.find(target.substr(4));
    if (it == rels.end()) continue;
    if (auto r = store_hyperlink(doc, n, it->second); !r) return std::unexpected(r.error());
    changed = true;
  }
  // Pictures: "rid:" media references become part names.
  auto pictures = resolve_pictures(doc, rels);
  if (!pictures) return std::unexpected(pictures.error());
  if (changed || *pictures) doc.commit();

  // Media of the main story.
  const std::string_view main_text = (*checked)->text();
  for (DrawingRecord& d : main_drawings) {
    auto it = rels.find(d.rel_id);
    if (it == rels.end()) continue;
    std::string media = media_path(it->second);
    record->media_refs.push_back(MediaRef{std::move(d), std::move(media), std::nullopt, false});
  }

  // Sections: each repeats the header and footer names of the one before
  // unless its own references replace them; the title page is its own.
  // title_page: the story import read it from this same part.
  const auto fragments = split_section_fragments(main_text);
  if (!fragments.empty()) record->sections.clear();
  HeaderFooterSet running;
  for (const std::string& fragment : fragments) {
    HeaderFooterSet set = running;
    set.title_page = has_title_page(fragment);
    for (const HeaderFooterRefElement& ref : read_header_footer_refs(fragment)) {
      auto it = rels.find(ref.relationship_id);
      if (it == rels.end()) continue;
      std::optional<std::string>* slot = nullptr;
      if (ref.kind == "default") slot = ref.is_header ? &set.default_header : &set.default_footer;
      else if (ref.kind == "first") slot = ref.is_header ? &set.first_header : &set.first_footer;
      if (slot == nullptr) continue;
      *slot = media_path(it->second);
      record->header_footer_refs.push_back({ref.kind, ref.relationship_id, **slot, ref.is_header});
    }
    record->sections.push_back(set);
    running = std::move(set);
  }

  // Header and footer parts, each once, in section order.
  std::vector<std::pair<std::string, bool>> stories;
  for (const HeaderFooterSet& set : record->sections) {
    const std::pair<const std::optional<std::string>*, bool> slots[] = {
        {&set.default_header, true}, {&set.first_header, true}, {&set.default_footer, false}, {&set.first_footer, false}};
    for (const auto& [name, is_header] : slots) {
      if (!*name) continue;
      bool seen = false;
      for (const auto& s : stories) seen = seen || s.first == **name;
      if (!seen) stories.emplace_back(**name, is_header);
    }
  }
  for (const auto& [name, is_header] : stories) {
    const OpcPart* part = package.find(name);
    if (part == nullptr) continue;
    std::vector<DrawingRecord> story_drawings;
    auto story = import_story_keeping(part->text(), &story_drawings);
    if (!story) return std::unexpected(story.error());
    std::string rels_name = "word/_rels/";
    rels_name += std::string_view(name).starts_with("word/") ? std::string_view(name).substr(5) : std::string_view(name);
    rels_name += ".rels";
    RelationshipMap part_rels;
    if (const OpcPart* p = package.find(rels_name)) part_rels = read_relationships(p->text());
    auto resolved = resolve_pictures(*story->doc, part_rels);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved) story->doc->commit();
    for (DrawingRecord& d : story_drawings) {
      auto it = part_rels.find(d.rel_id);
      if (it == part_rels.end()) continue;
      record->media_refs.push_back(MediaRef{std::move(d), media_path(it->second), name, is_header});
    }
    for (FloatingTextBox& box : scan_floating_text_boxes(part->text())) {
      record->header_footer_text_boxes.push_back(TextBoxRef{std::move(box), name, is_header});
    }
    record->header_footer_stories.emplace(
        name, HeaderFooterStory{std::make_unique<ImportedDocument>(std::move(*story)), is_header});
  }

  if (const OpcPart* part = package.find("word/numbering.xml")) record->numbering = read_numbering(part->text());

  if (const OpcPart* part = package.find("word/comments.xml")) {
    auto comments = read_comments_part(part->text());
    if (const OpcPart* ext = package.find("word/commentsExtended.xml")) apply_extended_comments(ext->text(), comments);
    for (const ImportedComment& c : comments) {
      if (auto r = store_comment(doc, c.record); !r) return std::unexpected(r.error());
    }
    doc.commit();
    register_object_mark_keys(*record);
    record->comments = read_comments(doc);
  }

  record->undo.clear();
  record->package_parts = std::move(package);
  return record;
}

}  // namespace quillet::carrel
