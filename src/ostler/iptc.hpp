#pragma once
// IPTC IIM datasets, bare or inside a Photoshop image-resource block (JPEG
// APP13 "Photoshop 3.0", PNG raw IPTC profile). Never fails: malformed input
// ends the list early.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostler/byte_reader.hpp"

namespace quillet::ostler {

enum class IptcCharset : std::uint8_t { Unspecified = 0, Utf8 = 1, NotUtf8 = 2 };

struct IptcDataset {
  std::vector<std::uint8_t> value;
  std::uint8_t record = 0;
  std::uint8_t dataset = 0;
};

struct IptcData {
  std::vector<IptcDataset> datasets;  // file order, repeats kept
  IptcCharset charset = IptcCharset::Unspecified;
};

// A split stops after this many datasets: empty ones cost 5 bytes each.
inline constexpr std::size_t kMaxIptcDatasets = 1'000'000;

[[nodiscard]] IptcData parse_iptc(Bytes block);
[[nodiscard]] std::string_view iptc_dataset_name(const IptcDataset& dataset) noexcept;
// The IPTC-NAA (0x0404) resource data of a block starting "Photoshop 3.0\0".
[[nodiscard]] std::optional<std::vector<std::uint8_t>> photoshop_iptc(Bytes block);
// The first IPTC-NAA resource of the "8BIM" resource walk from `start`.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> find_iptc_resource(Bytes block, std::size_t start);

}  // namespace quillet::ostler
