#include "ostler/pdf/font_widths.hpp"

namespace quillet::ostler::pdf {

namespace {

#include "ostler/pdf/font_widths_data.inc"

std::string_view without_subset_tag(std::string_view name) {
  const auto plus = name.find('+');
  return plus == std::string_view::npos ? name : name.substr(plus + 1);
}

}  // namespace

bool is_courier_font(std::string_view base_font) noexcept {
  const auto name = without_subset_tag(base_font);
  return name == "Courier" || name == "Courier-Bold" || name == "Courier-Oblique" || name == "Courier-BoldOblique";
}

const FontWidthTable* standard_font_widths(std::string_view base_font) noexcept {
  const auto name = without_subset_tag(base_font);
  if (name == "Helvetica" || name == "Helvetica-Oblique") return &kHelveticaWidths;
  if (name == "Helvetica-Bold" || name == "Helvetica-BoldOblique") return &kHelveticaBoldWidths;
  if (name == "Times-Roman") return &kTimesRomanWidths;
  if (name == "Times-Bold") return &kTimesBoldWidths;
  if (name == "Times-Italic") return &kTimesItalicWidths;
  if (name == "Times-BoldItalic") return &kTimesBoldItalicWidths;
  if (name == "Symbol") return &kSymbolWidths;
  if (name == "ZapfDingbats") return &kZapfDingbatsWidths;
  return nullptr;
}

}  // namespace quillet::ostler::pdf
