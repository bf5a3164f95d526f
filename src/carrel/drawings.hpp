#pragma once
// The drawing scan: the pictures of a Word part's XML, DrawingML
// ("w:drawing") and legacy VML (a shape followed by "v:imagedata"), with
// size, offset, crop, anchoring and wrap in EMU, the paragraph each stands
// in (counted as the body import keeps paragraphs: none inside text boxes
// or nested tables), and the tracked change around it. Never fails: an XML
// error ends the scan with the records completed so far.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/records.hpp"

namespace quillet::carrel {

struct DrawingRecord {
  std::string rel_id{};
  std::string hfrom{}, vfrom{}, halign{}, valign{}, wrap{};
  std::optional<TrackedChange> change{};
  std::int64_t width = 0, height = 0, x = 0, y = 0;
  std::int64_t crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  std::uint64_t paragraph_index = 0;
  bool floating = false;
  bool behind = false;
  bool in_text_box = false;
  bool operator==(const DrawingRecord&) const = default;
};

struct VmlGroupFrame {
  std::string hfrom, vfrom, halign, valign;
  std::int64_t offset_x = 0, offset_y = 0;
  double scale_x = 1, scale_y = 1;
  bool absolute = false;
};

enum class Axis : std::uint8_t { horizontal, vertical };

std::vector<DrawingRecord> scan_drawings(std::string_view xml);

std::optional<std::string> style_property(std::string_view style, std::string_view name);
std::int64_t style_length(std::string_view style, std::string_view name, const VmlGroupFrame* group, Axis axis);
std::int64_t length_to_emu(std::string_view length, const VmlGroupFrame* group, Axis axis);
std::string normalize_relative_from(std::string_view value);

}  // namespace quillet::carrel
