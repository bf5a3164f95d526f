#pragma once
// Still-image decoding for chat images: PNG, JPEG, WebP, GIF (first frame),
// TIFF and BMP told by their leading bytes, turned into 8-bit RGB with the
// EXIF orientation applied. Every decoder checks the picture's size against
// the allocation limit before it allocates pixels. Also the triangle-filter
// resize used for low-detail images.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/chat/media_pairing.hpp"

namespace quillet::runner::chat {

enum class IsobmffClass : std::uint8_t { Hevc, Avif, Other };

// The HEIF family of `bytes` by its `ftyp` brands.
IsobmffClass classify_isobmff_brand(std::span<const std::uint8_t> bytes);

// Errors are the decoder's own description of the fault.
std::expected<DecodedImage, std::string> decode_still_image(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t alloc_limit);

// AVIF through the AV1 decoder, 8-bit RGB; no orientation applied. The
// caller checks the plane's size against width x height x 3.
std::expected<DecodedImage, std::string> decode_avif_image(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t alloc_limit);

// The refusal texts of image decoding, all starting "image decode: ".
enum class HeifKind : std::uint8_t { Heic, Avif };
// A HEIF/AVIF decoder failure; `hevc` when the pictures are HEVC-coded.
std::string heif_decode_error_text(HeifKind kind, bool hevc, std::string_view error);
std::string wrong_plane_size_text();
// A general decoder failure.
std::string image_decode_error_text(std::string_view error);

// The EXIF orientation (1..8) in a TIFF-structured EXIF block (after the
// "Exif\0\0" header); none when absent or unreadable.
std::optional<std::uint16_t> exif_orientation(std::span<const std::uint8_t> tiff);
// Rotations and mirrorings of orientations 2..8; 1 and others: unchanged.
DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation);

// Triangle (bilinear) filter resize to `width` x `height` (each >= 1).
DecodedImage resize_triangle(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace quillet::runner::chat
