#pragma once
// BMP and GIF structure readers: headers, and for GIF the comment and
// application extensions (with an embedded XMP packet). No pixel decoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

enum class BmpHeaderKind : std::uint8_t { Core = 0, Info = 1, V2 = 2, V3 = 3, V4 = 4, V5 = 5 };

struct BmpIccProfile {
  std::uint32_t offset = 0;  // as stored: counted from the information header (byte 14)
  std::uint32_t size = 0;
};

struct BmpInfo {
  std::uint32_t file_size = 0;
  std::uint32_t pixel_data_offset = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t compression = 0;
  std::uint32_t image_size = 0;
  std::int32_t x_pixels_per_meter = 0;
  std::int32_t y_pixels_per_meter = 0;
  std::uint32_t colors_used = 0;
  std::uint32_t colors_important = 0;
  std::uint16_t planes = 0;
  std::uint16_t bits_per_pixel = 0;
  BmpHeaderKind header_kind = BmpHeaderKind::Info;
  std::optional<BmpIccProfile> icc_profile;
};

struct GifApplicationExtension {
  std::array<std::uint8_t, 8> identifier{};
  std::array<std::uint8_t, 3> auth_code{};
  Bytes data;  // the sub-blocks as stored, length bytes and terminator included
};

// Tiny records must not blow up memory: the comment and application-extension
// lists keep at most this many entries each (the walk goes on, so a later XMP
// packet is still found).
inline constexpr std::size_t kMaxGifExtensions = 1'000'000;

struct GifInfo {
  std::string version;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool has_global_color_table = false;
  std::uint8_t background_color_index = 0;
  std::uint8_t pixel_aspect_ratio = 0;
  std::vector<std::string> comments;
  std::vector<GifApplicationExtension> application_extensions;
  std::optional<Bytes> xmp;
};

MetadataResult<BmpInfo> parse_bmp(Bytes data);
MetadataResult<GifInfo> parse_gif(Bytes data);

// The data of the sub-blocks at the reader's position, joined; leaves the
// reader after the terminator (or at the end of the input).
std::vector<std::uint8_t> read_gif_sub_blocks(ByteReader& reader);

}  // namespace quillet::ostler
