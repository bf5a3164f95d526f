#include "carrel/markers.hpp"

#include <algorithm>

#include "carrel/blocks.hpp"
#include "carrel/containers.hpp"
#include "carrel/numbers.hpp"

namespace quillet::carrel {
namespace {

std::expected<void, CarrelError> mark_span(Doc& doc, std::string_view prefix, std::uint64_t number, std::size_t block,
                                           std::size_t start, std::size_t end) {
  if (end <= start) return {};
  auto text = text_container_of_block(doc, block);
  if (!text) return std::unexpected(text.error());
  return doc.mark_range(*text, start, end, std::string(prefix) + decimal_key(number), Value(true));
}

std::expected<void, CarrelError> insert_anchor(Doc& doc, std::string_view prefix, std::uint64_t number,
                                               std::size_t block, std::optional<std::size_t> position,
                                               const TrackedChange* change) {
  auto text = text_container_of_block(doc, block);
  if (!text) return std::unexpected(text.error());
  return insert_anchor_in_text(doc, *text, prefix, number, position, change);
}

std::string join_ids(std::span<const std::uint64_t> ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += decimal_key(ids[i]);
  }
  return out;
}

}  // namespace

std::expected<void, CarrelError> mark_comment_range(Doc& doc, std::uint64_t id, std::size_t block, std::size_t start,
                                                    std::size_t end) {
  return mark_span(doc, "cmt~", id, block, start, end);
}
std::expected<void, CarrelError> mark_field_range(Doc& doc, std::uint64_t number, std::size_t block,
                                                  std::size_t start, std::size_t end) {
  return mark_span(doc, "fld~", number, block, start, end);
}
std::expected<void, CarrelError> mark_link_range(Doc& doc, std::uint64_t number, std::size_t block, std::size_t start,
                                                 std::size_t end) {
  return mark_span(doc, "lnk~", number, block, start, end);
}
std::expected<void, CarrelError> mark_bookmark_range(Doc& doc, std::uint64_t id, std::size_t block,
                                                     std::size_t start, std::size_t end) {
  return mark_span(doc, "bkm~", id, block, start, end);
}

std::expected<bool, CarrelError> mark_bookmark_point(Doc& doc, std::uint64_t id, std::size_t block,
                                                     std::size_t position, std::size_t length) {
  if (length == 0) return false;
  auto text = text_container_of_block(doc, block);
  if (!text) return std::unexpected(text.error());
  const bool before = position < length;
  const std::size_t at = before ? position : length - 1;
  auto r = doc.mark_range(*text, at, at + 1, (before ? "bkp~" : "bkpe~") + decimal_key(id), Value(true));
  if (!r) return std::unexpected(r.error());
  return true;
}

std::expected<void, CarrelError> insert_anchor_in_text(Doc& doc, ContainerId text, std::string_view prefix,
                                                       std::uint64_t number, std::optional<std::size_t> position,
                                                       const TrackedChange* change) {
  const std::size_t n = doc.text_len(text);
  const std::size_t p = position ? std::min(*position, n) : n;
  if (auto r = doc.insert_text(text, p, kAnchorChar); !r) return r;
  if (auto r = doc.mark_range(text, p, p + 1, std::string(prefix) + decimal_key(number), Value(true)); !r) return r;
  if (change != nullptr) return mark_tracked_change(doc, text, p, p + 1, *change);
  return {};
}

std::expected<void, CarrelError> insert_raw_anchor(Doc& doc, std::uint64_t number, std::size_t block,
                                                   std::size_t position) {
  return insert_anchor(doc, "raw~", number, block, position, nullptr);
}
std::expected<void, CarrelError> insert_raw_anchor_with_change(Doc& doc, std::uint64_t number, std::size_t block,
                                                               std::size_t position, const TrackedChange& change) {
  return insert_anchor(doc, "raw~", number, block, position, &change);
}
std::expected<void, CarrelError> insert_image_anchor(Doc& doc, std::uint64_t number, std::size_t block) {
  return insert_anchor(doc, "img~", number, block, std::nullopt, nullptr);
}
std::expected<void, CarrelError> insert_image_anchor_with_change(Doc& doc, std::uint64_t number, std::size_t block,
                                                                 const TrackedChange& change) {
  return insert_anchor(doc, "img~", number, block, std::nullopt, &change);
}

std::expected<void, CarrelError> set_wrap_markers(Doc& doc, ContainerId block_map, std::span<const std::uint64_t> opened,
                                                  std::span<const std::uint64_t> closed) {
  if (!opened.empty()) {
    if (auto r = doc.set_text_entry(block_map, "wrapopen", join_ids(opened)); !r) return r;
  }
  if (!closed.empty()) {
    if (auto r = doc.set_text_entry(block_map, "wrapclose", join_ids(closed)); !r) return r;
  }
  return {};
}

}  // namespace quillet::carrel
