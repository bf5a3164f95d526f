#pragma once
// Small readers from raw PDF values to the texts and numbers of the
// metadata report. None fails: a value of the wrong kind gives none.
#include <optional>
#include <string>
#include <string_view>

#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

// A PDF text string: UTF-16BE after FE FF, UTF-8 after EF BB BF, else PDFDocEncoding.
std::string decode_pdf_text_string(std::string_view bytes);
// The first `key` entry of a Dict or Stream when it is a String: decoded,
// trimmed of White_Space; an empty result gives none.
std::optional<std::string> dict_text_string(const PdfObject& object, std::string_view key);
// The higher of two version texts by decimal value; the first on a tie.
std::optional<std::string> higher_pdf_version(const std::optional<std::string>& first,
                                              const std::optional<std::string>& second);
// An XMP property's value: attribute form key="value", else element form <key>value</key> (trimmed).
std::optional<std::string> xmp_property_value(std::string_view xmp, std::string_view key);
// The version text from the bytes after "%PDF-": 1.7, 1.07 -> 1.7, 2 -> 2.0, else 0.0.
std::string header_pdf_version(std::string_view after_marker);

}  // namespace quillet::ostler::pdf
