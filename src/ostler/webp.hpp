#pragma once
// WebP RIFF container: header checks, the chunk list, and the canvas or
// frame size. No image data is decoded.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

struct Vp8xFlags {
  bool icc = false;
  bool alpha = false;
  bool exif = false;
  bool xmp = false;
  bool animation = false;
  friend bool operator==(const Vp8xFlags&, const Vp8xFlags&) = default;
};

struct WebpChunk {
  Bytes data;  // shorter than declared when the file ends first
  std::uint64_t offset = 0;  // of the chunk's identifier
  std::array<std::uint8_t, 4> id{};
};

struct WebpFile {
  std::vector<WebpChunk> chunks;
  std::uint32_t riff_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Vp8xFlags> vp8x;
};

// A walk stops after this many chunks: tiny chunks must not blow up memory.
inline constexpr std::size_t kMaxWebpChunks = 1'000'000;

MetadataResult<WebpFile> read_webp(Bytes data);

}  // namespace quillet::ostler
