#include "ostler/iptc.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillet::ostler {

IptcData parse_iptc(Bytes block) {
  IptcData out;
  std::size_t at = 0;
  while (block.size() - at >= 5 && out.datasets.size() < kMaxIptcDatasets) {
    if (block[at] != 0x1C) break;
    const std::size_t length = load_uint(block.subspan(at + 3, 2), true);
    if (length > block.size() - at - 5) break;
    IptcDataset d;
    d.record = block[at + 1];
    d.dataset = block[at + 2];
    d.value.assign(block.begin() + static_cast<std::ptrdiff_t>(at + 5),
                   block.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
    out.datasets.push_back(std::move(d));
    at += 5 + length;
  }
  const auto charset = std::find_if(out.datasets.begin(), out.datasets.end(),
                                    [](const IptcDataset& d) { return d.record == 1 && d.dataset == 90; });
  if (charset != out.datasets.end()) {
    const auto& v = charset->value;
    const bool utf8 = v.size() >= 3 && v[0] == 0x1B && v[1] == 0x25 && v[2] == 0x47;
    out.charset = utf8 ? IptcCharset::Utf8 : IptcCharset::NotUtf8;
  }
  return out;
}

namespace {

struct DatasetName {
  std::uint8_t dataset;
  std::string_view name;
};

constexpr DatasetName kApplicationRecord[] = {
    {0, "ApplicationRecordVersion"}, {3, "ObjectTypeReference"}, {4, "ObjectAttributeReference"},
    {5, "ObjectName"}, {7, "EditStatus"}, {8, "EditorialUpdate"}, {10, "Urgency"},
    {12, "SubjectReference"}, {15, "Category"}, {20, "SupplementalCategories"}, {22, "FixtureIdentifier"},
    {25, "Keywords"}, {26, "ContentLocationCode"}, {27, "ContentLocationName"}, {30, "ReleaseDate"},
    {35, "ReleaseTime"}, {37, "ExpirationDate"}, {38, "ExpirationTime"}, {40, "SpecialInstructions"},
    {42, "ActionAdvised"}, {45, "ReferenceService"}, {47, "ReferenceDate"}, {50, "ReferenceNumber"},
    {55, "DateCreated"}, {60, "TimeCreated"}, {62, "DigitalCreationDate"}, {63, "DigitalCreationTime"},
    {65, "OriginatingProgram"}, {70, "ProgramVersion"}, {75, "ObjectCycle"}, {80, "By-line"},
    {85, "By-lineTitle"}, {90, "City"}, {92, "Sub-location"}, {95, "Province-State"},
    {100, "Country-PrimaryLocationCode"}, {101, "Country-PrimaryLocationName"},
    {103, "OriginalTransmissionReference"}, {105, "Headline"}, {110, "Credit"}, {115, "Source"},
    {116, "CopyrightNotice"}, {118, "Contact"}, {120, "Caption-Abstract"}, {122, "Writer-Editor"},
    {125, "RasterizedCaption"}, {130, "ImageType"}, {131, "ImageOrientation"}, {135, "LanguageIdentifier"},
    {150, "AudioType"}, {151, "AudioSamplingRate"}, {152, "AudioSamplingResolution"}, {153, "AudioDuration"},
    {154, "AudioOutcue"}, {200, "ObjectPreviewFileFormat"}, {201, "ObjectPreviewFileVersion"},
    {202, "ObjectPreviewData"},
};
static_assert(std::size(kApplicationRecord) == 57);

}  // namespace

std::string_view iptc_dataset_name(const IptcDataset& dataset) noexcept {
  if (dataset.record == 1 && dataset.dataset == 90) return "CodedCharacterSet";
  if (dataset.record == 2) {
    for (const auto& row : kApplicationRecord) {
      if (row.dataset == dataset.dataset) return row.name;
    }
  }
  return "Unknown";
}

std::optional<std::vector<std::uint8_t>> find_iptc_resource(Bytes block, std::size_t start) {
  std::size_t at = start;
  // Every step advances by at least 12 bytes, so the walk ends.
  while (at <= block.size() && block.size() - at >= 12) {
    if (std::memcmp(block.data() + at, "8BIM", 4) != 0) return std::nullopt;
    const auto id = static_cast<std::uint16_t>(load_uint(block.subspan(at + 4, 2), true));
    const std::size_t name_field = (std::size_t{block[at + 6]} | 1) + 1;
    const std::size_t size_at = at + 6 + name_field;
    if (size_at + 4 > block.size()) return std::nullopt;
    const std::uint64_t size = load_uint(block.subspan(size_at, 4), true);
    const std::size_t data_at = size_at + 4;
    if (size > block.size() - data_at) return std::nullopt;
    if (id == 0x0404) {
      return std::vector<std::uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(data_at),
                                       block.begin() + static_cast<std::ptrdiff_t>(data_at + size));
    }
    at = data_at + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> photoshop_iptc(Bytes block) {
  static constexpr char kHeader[] = "Photoshop 3.0";  // 13 characters and the NUL
  if (block.size() < 14 || std::memcmp(block.data(), kHeader, 14) != 0) return std::nullopt;
  return find_iptc_resource(block, 14);
}

}  // namespace quillet::ostler
