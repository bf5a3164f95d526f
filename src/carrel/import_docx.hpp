#pragma once
// The DOCX import: a package's main story (and what the body import
// located in it) into a fresh model document. Relationship ids are
// resolved for the main story's hyperlinks.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "carrel/containers.hpp"
#include "carrel/error.hpp"
#include "carrel/import_body.hpp"
#include "carrel/opc.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

struct ImportedDocument {
  std::unique_ptr<Doc> doc = std::make_unique<Doc>();
  UndoManager undo;
  std::vector<CommentRecord> comments;
  OpcPackage package_parts;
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

}  // namespace quillet::carrel
