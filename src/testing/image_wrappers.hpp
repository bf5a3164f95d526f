#pragma once
// Byte builders for image container fixtures: ISO boxes, PNG chunks, RIFF
// chunks, and a TIFF/EXIF block wrapped as JPEG APP1, PNG eXIf, WebP EXIF
// or a HEIF Exif item. CRCs are written correctly; sizes are as declared
// unless a test patches them.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quillet::testing {

using ByteVec = std::vector<std::uint8_t>;

ByteVec ascii(std::string_view s);
ByteVec join(std::initializer_list<ByteVec> parts);
ByteVec be16(std::uint16_t v);
ByteVec be32(std::uint32_t v);
ByteVec be64(std::uint64_t v);
ByteVec le32(std::uint32_t v);

// ISO base media box with a 32-bit size; `full_box` prefixes version and flags.
ByteVec iso_box(std::string_view type, const ByteVec& payload);
ByteVec full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const ByteVec& payload);

// One PNG chunk (length, type, payload, CRC-32) and a whole file: the
// signature, the chunks, and IEND.
ByteVec png_chunk(std::string_view type, const ByteVec& payload);
ByteVec png_file(std::initializer_list<ByteVec> chunks);

// RIFF chunk padded to even length, and a WebP file around chunks.
ByteVec riff_chunk(std::string_view id, const ByteVec& payload);
ByteVec webp_file(std::initializer_list<ByteVec> chunks);

// A TIFF/EXIF block inside each container, where the readers look for it.
ByteVec jpeg_with_exif(const ByteVec& tiff);
ByteVec png_with_exif(const ByteVec& tiff);
ByteVec webp_with_exif(const ByteVec& tiff);
ByteVec heif_with_exif(const ByteVec& tiff);

}  // namespace quillet::testing
