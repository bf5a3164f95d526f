#pragma once
// The DOCX import: a package's main story (and what the body import
// located in it) into a fresh model document. Relationship ids are
// resolved for the main story's hyperlinks.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "carrel/containers.hpp"
#include "carrel/drawings.hpp"
#include "carrel/sections.hpp"
#include "carrel/settings.hpp"
#include "carrel/styles.hpp"
#include "carrel/text_boxes.hpp"
#include "carrel/error.hpp"
#include "carrel/import_body.hpp"
#include "carrel/opc.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

// The header and footer part names of one section.
struct HeaderFooterSet {
  std::optional<std::string> default_header, first_header, default_footer, first_footer;
  bool title_page = false;
  bool operator==(const HeaderFooterSet&) const = default;
};

struct HeaderFooterRef {
  std::string kind;  // "default" or "first"
  std::string relationship_id;
  std::string part_name;
  bool is_header = false;
  bool operator==(const HeaderFooterRef&) const = default;
};

// A picture whose relationship resolved: the media part it shows, and the
// story it stands in (none for the main document).
struct MediaRef {
  DrawingRecord drawing;
  std::string media_part;
  std::optional<std::string> story;
  bool is_header = false;
};

// A floating text box of a header or footer part.
struct TextBoxRef {
  FloatingTextBox box;
  std::string story;
  bool is_header = false;
};

struct ImportedDocument;
struct HeaderFooterStory {
  std::unique_ptr<ImportedDocument> document;
  bool is_header = false;
};

struct ImportedDocument {
  std::unique_ptr<Doc> doc = std::make_unique<Doc>();
  UndoManager undo{*doc};
  std::vector<HeaderFooterSet> sections{HeaderFooterSet{}};
  std::vector<HeaderFooterRef> header_footer_refs;
  std::map<std::string, HeaderFooterStory> header_footer_stories;
  std::vector<MediaRef> media_refs;
  std::vector<TextBoxRef> header_footer_text_boxes;
  std::vector<CommentRecord> comments;
  OpcPackage package_parts;
  StyleSheet styles = default_style_sheet();
  StyleSheet live_styles = default_style_sheet();  // the copy editing works on
  NumberingDefinitions numbering;
  std::optional<std::string> background_color;
  PageGeometry page_geometry;
  std::vector<ColumnSet> column_sets;
  bool compat_mode = false;
  bool display_background_shape = false;
  bool title_page = false;
};

// The range passes: store each object's entry, then mark the text it covers
// (split over paragraphs; hyperlink and bookmark offsets clamped to the
// paragraph lengths, comment and field offsets taken as recorded).
std::expected<void, CarrelError> apply_comment_ranges(Doc& doc, std::span<const CommentRange> ranges);
std::expected<void, CarrelError> apply_fields(Doc& doc, std::span<const SpanRecord> fields);
std::expected<void, CarrelError> apply_bookmarks(Doc& doc, std::span<const BookmarkRange> bookmarks);
std::expected<void, CarrelError> apply_hyperlinks(Doc& doc, std::span<const SpanRecord> links);

// One story part into a fresh record.
std::expected<ImportedDocument, CarrelError> import_story(std::string_view part);

// The refusal when the main part is missing.
std::expected<const OpcPart*, CarrelError> check_main_part(const OpcPart* main, const OpcPackage& package,
                                                           std::string_view main_name);

std::expected<ImportedDocument, CarrelError> import_docx_package(OpcPackage package);

// Registers the marker keys of every object the document holds: comments
// (stored or marked on text), fields, bookmarks, hyperlinks, pictures and
// raw XML, with the fixed keys.
void register_object_mark_keys(ImportedDocument& record);

}  // namespace quillet::carrel
