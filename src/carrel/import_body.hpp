#pragma once
// The body import: one streaming pass over a story part's XML (the main
// document, a header or a footer) that appends its paragraphs and tables to
// the model as they close. Fields, hyperlinks, bookmarks and comment ranges
// are only located here (paragraph index, character offset) and returned;
// the range passes mark them once the text is in place.
//
// Paragraph indexes count every kept paragraph of the story in document
// order, top-level and in table cells alike. A reader error or a model
// error ends the import; what was written before stays.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/error.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

struct TextPos {
  std::uint64_t para = 0;
  std::uint64_t offset = 0;  // characters
  bool operator==(const TextPos&) const = default;
};

// A field (text = its instruction) or a hyperlink (text = its target: "#"
// and an anchor, or "rid:" and a relationship id).
struct SpanRecord {
  std::string text;
  std::uint64_t index = 0;
  TextPos start, end;
  bool operator==(const SpanRecord&) const = default;
};

struct CommentRange {
  std::uint64_t id = 0;
  TextPos start, end;
  bool operator==(const CommentRange&) const = default;
};

struct BookmarkRange {
  std::string name;
  std::uint64_t id = 0;
  TextPos start, end;
  bool operator==(const BookmarkRange&) const = default;
};

struct BodyImportResult {
  std::uint64_t top_paragraphs = 0;
  std::uint64_t cell_paragraphs = 0;
  std::vector<CommentRange> comments;
  std::vector<SpanRecord> fields;
  std::vector<BookmarkRange> bookmarks;
  std::vector<SpanRecord> hyperlinks;
};

struct RawRun;

// `raw_runs`, when given, receives the runs to keep whole (see passthrough).
std::expected<BodyImportResult, CarrelError> import_body(Doc& doc, std::string_view xml,
                                                         std::vector<RawRun>* raw_runs = nullptr);

}  // namespace quillet::carrel
