#pragma once
// The annotations of each page with what the document forensics judges:
// kind, rectangle, text, colour, border, appearance and link target.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/pdf/document.hpp"

namespace quillet::ostler::pdf {

enum class AnnotationKind : std::uint8_t {
  Text, Link, FreeText, Line, Square, Circle, Polygon, PolyLine, Highlight, Underline, Squiggly, StrikeOut,
  Stamp, Caret, Ink, Popup, FileAttachment, Sound, Movie, Widget, Screen, PrinterMark, TrapNet, Watermark,
  ThreeD, Redact, RichMedia, Projection, Other
};

AnnotationKind annotation_kind(std::string_view subtype) noexcept;

// /Annots elements examined and text kept per call: pages may share one
// /Annots array and an array may repeat one big annotation, so a small file
// could otherwise ask for billions of records. Entries past either bound are
// left out.
inline constexpr std::uint64_t kMaxAnnotationEntries = 1'000'000;
inline constexpr std::uint64_t kMaxAnnotationTextBytes = 64ull << 20;

struct AnnotationBorder {
  double horizontal_radius = 0;
  double vertical_radius = 0;
  double width = 0;
  friend bool operator==(const AnnotationBorder&, const AnnotationBorder&) = default;
};

struct PdfAnnotation {
  std::uint64_t page_index = 0;
  AnnotationKind kind = AnnotationKind::Other;
  double rect[4] = {0, 0, 0, 0};
  std::uint32_t flags = 0;
  bool has_appearance = false;
  std::optional<std::string> contents;
  std::optional<std::string> name;
  std::optional<std::string> modified;
  std::optional<std::vector<double>> color;
  std::optional<AnnotationBorder> border;
  std::optional<std::string> target;
};

// Int elements as doubles and Real elements, in order; others skipped.
std::vector<double> numbers_of_array(const PdfArray& items);

}  // namespace quillet::ostler::pdf
