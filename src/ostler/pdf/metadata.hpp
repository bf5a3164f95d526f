#pragma once
// The document report: information dictionary, XMP packet, versions,
// claimed conformance, encryption, pages and their boxes, and the tagged,
// JavaScript and linearized flags. All or nothing: an error gives no record.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostler/pdf/document.hpp"
#include "ostler/pdf/page_tree.hpp"

namespace quillet::ostler::pdf {

struct PdfEncryptionInfo {
  std::string description;
  std::int64_t key_length = 40;
  std::int64_t permissions = 0;
  std::int64_t revision = 0;
  friend bool operator==(const PdfEncryptionInfo&, const PdfEncryptionInfo&) = default;
};

struct PdfA {
  std::uint32_t part = 1;
  std::string conformance;
  friend bool operator==(const PdfA&, const PdfA&) = default;
};
struct PdfX {
  std::string version;
  friend bool operator==(const PdfX&, const PdfX&) = default;
};
struct PdfE {
  std::string version;
  friend bool operator==(const PdfE&, const PdfE&) = default;
};
struct PdfUA {
  std::uint32_t part = 1;
  friend bool operator==(const PdfUA&, const PdfUA&) = default;
};
struct PdfVT {
  std::string version;
  friend bool operator==(const PdfVT&, const PdfVT&) = default;
};
using PdfConformance = std::variant<PdfA, PdfX, PdfE, PdfUA, PdfVT>;

struct PdfPageBoxes {
  std::optional<PdfRect> bleed_box;
  std::optional<PdfRect> trim_box;
  std::optional<PdfRect> art_box;
  PdfRect media_box;
  PdfRect crop_box;
  std::int64_t rotate = 0;
};

struct PdfMetadata {
  std::optional<std::string> title, author, subject, keywords, creator, producer, creation_date, mod_date;
  std::optional<std::string> trapped;
  std::optional<std::vector<std::uint8_t>> xmp;
  std::optional<std::string> header_version;
  std::optional<std::string> catalog_version;
  std::optional<std::string> version;
  std::optional<PdfEncryptionInfo> encryption;
  std::optional<PdfConformance> conformance;
  std::uint32_t page_count = 0;
  std::vector<PdfPageBoxes> pages;
  bool tagged = false;
  bool javascript = false;
  bool linearized = false;
};

// One information-dictionary text: a reference is followed (a failure gives
// none), the String decoded as a PDF text string and trimmed.
std::optional<std::string> info_text_entry(const PdfObject& info, const PdfDocument& doc, std::string_view key);
std::vector<PdfPageBoxes> page_boxes(const std::vector<PdfPage>& pages);
// The claimed conformance in an XMP packet (UTF-8 text).
std::optional<PdfConformance> xmp_conformance(std::string_view xmp);
// The encryption description by /V: "Standard V2 (RC4 128-bit)" and so on.
std::string encryption_description(const std::string& filter, std::optional<std::int64_t> v, std::int64_t key_length);

}  // namespace quillet::ostler::pdf
