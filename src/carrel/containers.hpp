#pragma once
// The document model's layout in the store: the root containers, the side
// tables (pictures, comments, fields, bookmarks, hyperlinks, block wrappers,
// raw XML, last section properties) keyed by decimal numbers, and the body
// tree "blocks" whose paragraph nodes hold a rich text "text" with run marks.
//
// Store operations pass the store's error on unchanged and roll nothing
// back; read operations never fail and skip entries that do not fit.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carrel/error.hpp"
#include "carrel/records.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

inline constexpr std::string_view kBlocksRoot = "blocks";
inline constexpr std::string_view kImagesRoot = "images";
inline constexpr std::string_view kCommentsRoot = "comments";
inline constexpr std::string_view kFieldsRoot = "fields";
inline constexpr std::string_view kBookmarksRoot = "bookmarks";
inline constexpr std::string_view kHyperlinksRoot = "hyperlinks";
inline constexpr std::string_view kBlockWrapRoot = "blockwrap";
inline constexpr std::string_view kRawXmlRoot = "rawxml";
inline constexpr std::string_view kSectPrRoot = "sectpr";

// The anchor character standing for a picture or a raw XML fragment.
inline constexpr std::string_view kAnchorChar = "\xEF\xBF\xBC";  // U+FFFC

// One picture as the drawing scan reads it (EMU; crops in 1/1000 percent).
struct ImageRecord {
  std::string media{};
  std::int64_t w = 0, h = 0;
  std::int64_t cl = 0, ct = 0, cr = 0, cb = 0;
  bool is_float = false;  // "float"
  bool behind = false;
  std::string hfrom{}, vfrom{};
  std::int64_t x = 0, y = 0;
  std::string halign{}, valign{}, wrap{};
  bool operator==(const ImageRecord&) const = default;
};

struct CommentRecord {
  std::uint64_t id = 0;
  std::string author{}, initials{}, date{};
  std::string text{};
  std::optional<std::uint64_t> parent{};
  bool resolved = false;
  bool operator==(const CommentRecord&) const = default;
};

std::expected<void, CarrelError> store_field(Doc& doc, std::uint64_t number, std::string_view text);
std::expected<void, CarrelError> store_bookmark(Doc& doc, std::uint64_t id, std::string_view name);
std::expected<void, CarrelError> store_hyperlink(Doc& doc, std::uint64_t number, std::string_view target);
std::expected<void, CarrelError> store_block_wrapper(Doc& doc, std::uint64_t id, std::string_view xml);
std::expected<void, CarrelError> store_raw_xml(Doc& doc, std::uint64_t number, std::string_view xml);
std::expected<void, CarrelError> store_image(Doc& doc, std::uint64_t number, const ImageRecord& image);
std::expected<void, CarrelError> store_comment(Doc& doc, const CommentRecord& comment);

std::unordered_map<std::uint64_t, ImageRecord> read_images(Doc& doc);
// Ascending by id (stable).
std::vector<CommentRecord> read_comments(Doc& doc);
// For "fields", "bookmarks" and "hyperlinks".
std::unordered_map<std::uint64_t, std::string> read_numbered_texts(Doc& doc, std::string_view root);
std::unordered_map<std::uint64_t, std::string> read_raw_xml(Doc& doc);

// Replaces the document's mark configuration: the run marks, "ins" and
// "mvt" grow at the end; "del", "mvf", "rfmt" and the numbered markers of
// the given numbers never grow.
void configure_text_styles(Doc& doc, std::span<const std::uint64_t> comment_ids,
                           std::span<const std::uint64_t> field_numbers, std::span<const std::uint64_t> bookmark_ids,
                           std::span<const std::uint64_t> hyperlink_numbers,
                           std::span<const std::uint64_t> picture_numbers, std::span<const std::uint64_t> raw_numbers);

// Paragraph writing.
std::expected<TreeId, CarrelError> append_paragraph_block(Doc& doc, std::span<const RunValue> runs,
                                                          const std::optional<std::string>& style);
std::expected<void, CarrelError> write_runs(Doc& doc, ContainerId text, std::size_t start,
                                            std::span<const RunValue> runs);
std::expected<void, CarrelError> write_paragraph(Doc& doc, ContainerId map, const ParagraphValue& paragraph);
std::expected<void, CarrelError> mark_tracked_change(Doc& doc, ContainerId text, std::size_t start, std::size_t end,
                                                     const TrackedChange& change);
std::expected<void, CarrelError> mark_format_change(Doc& doc, ContainerId text, std::size_t start, std::size_t end,
                                                    const FormatChange& change);
// Characters of each paragraph's runs, as the written text will count them.
std::vector<std::uint64_t> paragraph_char_lengths(std::span<const ParagraphValue> paragraphs);

}  // namespace quillet::carrel
