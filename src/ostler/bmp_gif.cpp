#include "ostler/bmp_gif.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"

namespace quillet::ostler {

namespace {

// Local shorthands for "pass the read's error straight up".
#define OSTLER_TRY(var, expr)                                       \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = *var##_r
#define OSTLER_CHECK(expr)                                  \
  do {                                                      \
    auto check_r = (expr);                                  \
    if (!check_r) return std::unexpected(std::move(check_r.error())); \
  } while (0)

// Skips a sub-block chain; a cut chain ends at the end of the input.
void skip_sub_blocks(ByteReader& r) {
  while (true) {
    auto len = r.read_u8();
    if (!len || *len == 0) return;
    const std::uint64_t step = std::min<std::uint64_t>(*len, r.remaining());
    r.seek(r.position() + step);
  }
}

// Size in bytes of a colour table announced by a packed byte.
std::uint64_t color_table_size(std::uint8_t packed) { return 3u * (1u << (1 + (packed & 7))); }

MetadataResult<void> skip_color_table(ByteReader& r, std::uint8_t packed) {
  if ((packed & 0x80) == 0) return {};
  return r.skip(color_table_size(packed));
}

}  // namespace

std::vector<std::uint8_t> read_gif_sub_blocks(ByteReader& r) {
  std::vector<std::uint8_t> out;
  while (true) {
    auto len = r.read_u8();
    if (!len || *len == 0) return out;
    const std::uint64_t take = std::min<std::uint64_t>(*len, r.remaining());
    const Bytes block = *r.read_bytes(take);
    out.insert(out.end(), block.begin(), block.end());
  }
}

MetadataResult<BmpInfo> parse_bmp(Bytes data) {
  if (data.size() < 2) return std::unexpected(MetadataError::truncated(2, data.size()));
  if (data[0] != 'B' || data[1] != 'M') return std::unexpected(MetadataError::format("not a BMP: missing BM signature"));
  ByteReader r(data);
  r.seek(2);
  BmpInfo info;
  OSTLER_TRY(file_size, r.read_u32_le());
  info.file_size = file_size;
  OSTLER_CHECK(r.skip(4));
  OSTLER_TRY(pixels, r.read_u32_le());
  info.pixel_data_offset = pixels;
  OSTLER_TRY(header_size, r.read_u32_le());
  if (header_size == 12) {
    info.header_kind = BmpHeaderKind::Core;
    OSTLER_TRY(w, r.read_u16_le());
    OSTLER_TRY(h, r.read_u16_le());
    OSTLER_TRY(planes, r.read_u16_le());
    OSTLER_TRY(bpp, r.read_u16_le());
    info.width = w;
    info.height = h;
    info.planes = planes;
    info.bits_per_pixel = bpp;
    return info;
  }
  switch (header_size) {
    case 40: info.header_kind = BmpHeaderKind::Info; break;
    case 52: info.header_kind = BmpHeaderKind::V2; break;
    case 56: info.header_kind = BmpHeaderKind::V3; break;
    case 108: info.header_kind = BmpHeaderKind::V4; break;
    case 124: info.header_kind = BmpHeaderKind::V5; break;
    default:
      return std::unexpected(MetadataError::unsupported("unknown DIB header size: " + std::to_string(header_size)));
  }
  OSTLER_TRY(w, r.read_i32_le());
  OSTLER_TRY(h, r.read_i32_le());
  OSTLER_TRY(planes, r.read_u16_le());
  OSTLER_TRY(bpp, r.read_u16_le());
  OSTLER_TRY(compression, r.read_u32_le());
  OSTLER_TRY(image_size, r.read_u32_le());
  OSTLER_TRY(xppm, r.read_i32_le());
  OSTLER_TRY(yppm, r.read_i32_le());
  OSTLER_TRY(used, r.read_u32_le());
  OSTLER_TRY(important, r.read_u32_le());
  info.width = w;
  info.height = h;
  info.planes = planes;
  info.bits_per_pixel = bpp;
  info.compression = compression;
  info.image_size = image_size;
  info.x_pixels_per_meter = xppm;
  info.y_pixels_per_meter = yppm;
  info.colors_used = used;
  info.colors_important = important;
  if (info.header_kind == BmpHeaderKind::V5 && r.remaining() >= 76 && data.size() >= 135) {
    const std::uint32_t size = *r.read_u32_at(130, false);
    if (size != 0) info.icc_profile = BmpIccProfile{*r.read_u32_at(126, false), size};
  }
  return info;
}

MetadataResult<GifInfo> parse_gif(Bytes data) {
  const std::size_t n = data.size();
  if (n < 6) return std::unexpected(MetadataError::truncated(6, n));
  if (std::memcmp(data.data(), "GIF", 3) != 0) return std::unexpected(MetadataError::format("not a GIF: invalid header"));
  if (!common::valid_utf8(data.data() + 3, 3)) return std::unexpected(MetadataError::format("invalid GIF version"));
  GifInfo info;
  info.version.assign(reinterpret_cast<const char*>(data.data()) + 3, 3);
  if (info.version != "87a" && info.version != "89a") {
    return std::unexpected(MetadataError::format("unsupported GIF version: " + info.version));
  }
  if (n < 8) return std::unexpected(MetadataError::truncated(2, n - 6));
  ByteReader r(data);
  info.width = *r.read_u16_at(6, false);
  r.seek(8);
  OSTLER_TRY(height, r.read_u16_le());
  info.height = height;
  OSTLER_TRY(packed, r.read_u8());
  OSTLER_TRY(background, r.read_u8());
  OSTLER_TRY(aspect, r.read_u8());
  info.has_global_color_table = (packed & 0x80) != 0;
  info.background_color_index = background;
  info.pixel_aspect_ratio = aspect;
  OSTLER_CHECK(skip_color_table(r, packed));

  while (r.remaining() > 0) {
    const std::uint8_t introducer = *r.read_u8();
    if (introducer == 0x21) {
      auto label = r.read_u8();
      if (!label) break;
      if (*label == 0xFE) {
        auto text = read_gif_sub_blocks(r);
        if (info.comments.size() < kMaxGifExtensions && common::valid_utf8(text.data(), text.size())) {
          info.comments.emplace_back(text.begin(), text.end());
        }
      } else if (*label == 0xFF) {
        OSTLER_TRY(block_size, r.read_u8());
        if (block_size >= 11 && r.remaining() > 10) {
          GifApplicationExtension ext;
          const Bytes id = *r.read_bytes(8);
          const Bytes auth = *r.read_bytes(3);
          std::memcpy(ext.identifier.data(), id.data(), 8);
          std::memcpy(ext.auth_code.data(), auth.data(), 3);
          OSTLER_CHECK(r.skip(block_size - 11u));
          const std::uint64_t start = r.position();
          (void)read_gif_sub_blocks(r);
          ext.data = data.subspan(start, r.position() - start);
          if (std::memcmp(id.data(), "XMP Data", 8) == 0 && std::memcmp(auth.data(), "XMP", 3) == 0) {
            info.xmp = ext.data.empty() ? ext.data : ext.data.first(ext.data.size() - 1);
          }
          if (info.application_extensions.size() < kMaxGifExtensions) info.application_extensions.push_back(ext);
        } else {
          skip_sub_blocks(r);
        }
      } else {
        skip_sub_blocks(r);
      }
    } else if (introducer == 0x2C) {
      if (r.remaining() < 8) return std::unexpected(MetadataError::truncated(8, r.remaining()));
      OSTLER_CHECK(r.skip(8));
      OSTLER_TRY(image_packed, r.read_u8());
      OSTLER_CHECK(skip_color_table(r, image_packed));
      OSTLER_CHECK(r.read_u8());  // LZW minimum code size
      skip_sub_blocks(r);
    } else {
      break;
    }
  }
  return info;
}

#undef OSTLER_TRY
#undef OSTLER_CHECK

}  // namespace quillet::ostler
