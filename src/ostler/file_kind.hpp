#pragma once
// A file's kind from its leading bytes, and the report entry record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostler/byte_reader.hpp"
#include "ostler/tag_value.hpp"

namespace quillet::ostler {

enum class FileKind : std::uint8_t {
  Jpeg = 0,
  Png = 1,
  Gif = 2,
  Bmp = 3,
  Tiff = 4,
  WebP = 5,
  Heif = 6,
  Pdf = 7,
  IccProfile = 8,
  QuickTime = 9,
  CanonCr2 = 10,
  CanonCr3 = 11,
  NikonNef = 12,
  SonyArw = 13,
  AdobeDng = 14,
  OlympusOrf = 15,
  PanasonicRw2 = 16,
  PentaxPef = 17,
  FujifilmRaf = 18,
  SamsungSrw = 19,
  Unknown = 255,
};

// The name shown as a file's format; empty for Unknown.
[[nodiscard]] std::string_view display_name(FileKind kind) noexcept;

// Reads at most the first 40 bytes; short or unrecognised input is Unknown.
[[nodiscard]] FileKind detect_file_kind(Bytes data) noexcept;

[[nodiscard]] bool is_iso_media_brand(std::array<std::uint8_t, 4> brand) noexcept;

// One line of a metadata report.
struct MetadataEntry {
  std::string name;
  std::string value;
  std::optional<TagValue> raw;  // only for entries decoded from an IFD
  std::string_view group;       // "EXIF", "XMP", ... (static text)
};

}  // namespace quillet::ostler
