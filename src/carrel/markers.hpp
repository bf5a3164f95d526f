#pragma once
// Markers that tie side-table entries to places in the body: a mark "<prefix>
// <number>" = true over characters of a paragraph's text (blocks addressed by
// reading-order number), anchor characters U+FFFC for pictures and raw XML,
// and the block wrapper keys "wrapopen"/"wrapclose" of a block map.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <span>

#include "carrel/error.hpp"
#include "carrel/records.hpp"
#include "carrel/store.hpp"

namespace quillet::carrel {

// [start, end) of `block`; nothing at all (not even the lookup) when end <= start.
std::expected<void, CarrelError> mark_comment_range(Doc& doc, std::uint64_t id, std::size_t block, std::size_t start,
                                                    std::size_t end);
std::expected<void, CarrelError> mark_field_range(Doc& doc, std::uint64_t number, std::size_t block,
                                                  std::size_t start, std::size_t end);
std::expected<void, CarrelError> mark_link_range(Doc& doc, std::uint64_t number, std::size_t block, std::size_t start,
                                                 std::size_t end);
std::expected<void, CarrelError> mark_bookmark_range(Doc& doc, std::uint64_t id, std::size_t block,
                                                     std::size_t start, std::size_t end);
// "bkp~" on the character at `position`, or "bkpe~" on the last one when
// the position is at or past `length`; false (nothing done) for length 0.
std::expected<bool, CarrelError> mark_bookmark_point(Doc& doc, std::uint64_t id, std::size_t block,
                                                     std::size_t position, std::size_t length);
std::expected<void, CarrelError> insert_raw_anchor(Doc& doc, std::uint64_t number, std::size_t block,
                                                   std::size_t position);
std::expected<void, CarrelError> insert_raw_anchor_with_change(Doc& doc, std::uint64_t number, std::size_t block,
                                                               std::size_t position, const TrackedChange& change);
std::expected<void, CarrelError> insert_image_anchor(Doc& doc, std::uint64_t number, std::size_t block);
std::expected<void, CarrelError> insert_image_anchor_with_change(Doc& doc, std::uint64_t number, std::size_t block,
                                                                 const TrackedChange& change);
// The anchor step on a text already looked up: U+FFFC at `position` (the end
// when none or past it) marked "<prefix><number>", and the change when
// given. Callers placing many anchors look their paragraphs up once.
std::expected<void, CarrelError> insert_anchor_in_text(Doc& doc, ContainerId text, std::string_view prefix,
                                                       std::uint64_t number, std::optional<std::size_t> position,
                                                       const TrackedChange* change);
std::expected<void, CarrelError> set_wrap_markers(Doc& doc, ContainerId block_map, std::span<const std::uint64_t> opened,
                                                  std::span<const std::uint64_t> closed);

}  // namespace quillet::carrel
