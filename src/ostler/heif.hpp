#pragma once
// ISO base media boxes, the ftyp box, and the HEIF/AVIF summary: image
// properties from every ipco box, Exif and XMP found by their signatures.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

using FourCc = std::array<std::uint8_t, 4>;

struct IsoBox {
  Bytes payload;            // cut at the end of the walked region
  std::uint64_t offset = 0;  // within the walked region
  std::uint64_t size = 0;    // as declared (large size, or the rest of the region for 0)
  FourCc box_type{};
};

struct FileTypeBox {
  FourCc major_brand{};
  std::uint32_t minor_version = 0;
  std::vector<FourCc> compatible_brands;
};

struct HeifCodecConfig {
  FourCc config_type{};
  std::uint8_t configuration_version = 0;
  std::uint8_t profile_space = 0;
  std::uint8_t tier_flag = 0;
  std::uint8_t profile_idc = 0;
  std::uint8_t level_idc = 0;
  std::uint8_t chroma_format = 0;
  std::uint8_t bit_depth_luma = 0;
  std::uint8_t bit_depth_chroma = 0;
  std::uint8_t parallelism_type = 0;
  std::uint8_t constant_frame_rate = 0;
  std::uint8_t num_temporal_layers = 0;
  std::uint8_t temporal_id_nested = 0;
  std::uint32_t profile_compatibility_flags = 0;
  std::array<std::uint8_t, 6> constraint_indicator_flags{};
  std::uint16_t min_spatial_segmentation_idc = 0;
  std::uint16_t avg_frame_rate = 0;
};

struct HeifInfo {
  FileTypeBox file_type;
  std::vector<IsoBox> boxes;
  std::optional<std::uint64_t> mdat_offset;
  std::optional<std::uint64_t> mdat_size;
  std::optional<FourCc> handler_type;
  std::optional<std::uint32_t> primary_item_id;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint16_t> rotation;  // clockwise degrees
  std::optional<std::string> aux_type;
  std::optional<std::vector<std::uint8_t>> bits_per_channel;
  std::optional<Bytes> icc_profile;
  std::optional<HeifCodecConfig> codec_config;
  std::optional<Bytes> exif;  // starts at a TIFF header
  std::optional<Bytes> xmp;
};

// A walk stops after this many boxes: tiny boxes must not blow up memory.
inline constexpr std::size_t kMaxIsoBoxes = 1'000'000;

MetadataResult<std::vector<IsoBox>> parse_iso_boxes(Bytes region);
MetadataResult<FileTypeBox> parse_ftyp(Bytes payload);
MetadataResult<HeifInfo> parse_heif(Bytes data);

[[nodiscard]] std::optional<Bytes> find_exif_tiff(Bytes data);
[[nodiscard]] std::optional<Bytes> find_xmp_packet(Bytes data);

}  // namespace quillet::ostler
