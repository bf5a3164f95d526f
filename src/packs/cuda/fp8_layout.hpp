#pragma once
// FP8 weight images and the byte order inside their tiles. The repack
// kernels write these images and the FP8 products read them; nothing else
// addresses inside a tile, so this header is the only place the order lives.
//
// Tile-linear image ("lin"): ceil(rows / 128) bands x (K / 128) column tiles,
// band-major (tile t = band * (K / 128) + column tile), 16,896 bytes a tile:
//   bytes [0, 16384)      E4M3 values, row-major: row rr, position kk at rr * 128 + kk
//   bytes [16384, 16896)  UE8M0 scales, row-major: row rr, block j (of 4) at 16384 + rr * 4 + j
// Rows past `rows` in the last band are zero. The gate/up ("gui") image holds
// the rows of a fused weight (F gate rows, then F up rows) interleaved: image
// row 2i is gate row i, image row 2i + 1 is up row i.
//
// Data-only tile-linear image: the lin image without its scale area, tiles of
// 16,384 bytes, same band-major order and zero rows past `rows`; its scales
// (block or row) stay outside.
//
// Tile image of a row-scaled weight ("f8t"): (rows / 128) x (K / 128) tiles
// of 128 x 128 bytes, band-major, row-major inside a tile; exactly rows x K
// bytes. Its row scales stay in source row order.
#include <cstdint>

namespace quillet::packs::cuda::fp8 {

inline constexpr std::uint32_t kTile = 128;  // rows and in_dim positions of a tile
inline constexpr std::uint32_t kBlock = 32;  // values under one UE8M0 scale
inline constexpr std::uint64_t kLinTileData = 16384;
inline constexpr std::uint64_t kLinTileBytes = 16896;  // 0x4200: values, then 512 scale bytes
inline constexpr std::uint64_t kF8tTileBytes = std::uint64_t{kTile} * kTile;

[[nodiscard]] constexpr std::uint64_t lin_bands(std::uint64_t rows) { return (rows + kTile - 1) / kTile; }
[[nodiscard]] constexpr std::uint64_t lin_image_bytes(std::uint64_t k, std::uint64_t rows) {
  return lin_bands(rows) * (k / kTile) * kLinTileBytes;
}
[[nodiscard]] constexpr std::uint64_t lin_tile_offset(std::uint64_t k, std::uint64_t r, std::uint64_t kk) {
  return ((r / kTile) * (k / kTile) + kk / kTile) * kLinTileBytes;
}
// Byte of value (image row r, position kk).
[[nodiscard]] constexpr std::uint64_t lin_value_offset(std::uint64_t k, std::uint64_t r, std::uint64_t kk) {
  return lin_tile_offset(k, r, kk) + (r % kTile) * kTile + kk % kTile;
}
// Byte of the scale of the 32-block holding position kk of image row r.
[[nodiscard]] constexpr std::uint64_t lin_scale_offset(std::uint64_t k, std::uint64_t r, std::uint64_t kk) {
  return lin_tile_offset(k, r, kk) + kLinTileData + (r % kTile) * (kTile / kBlock) + (kk % kTile) / kBlock;
}
[[nodiscard]] constexpr std::uint64_t lin_data_image_bytes(std::uint64_t k, std::uint64_t rows) {
  return lin_bands(rows) * (k / kTile) * kLinTileData;
}
[[nodiscard]] constexpr std::uint64_t lin_data_offset(std::uint64_t k, std::uint64_t r, std::uint64_t kk) {
  return ((r / kTile) * (k / kTile) + kk / kTile) * kLinTileData + (r % kTile) * kTile + kk % kTile;
}
// Source row of image row r of a gate/up image over rows = 2F.
[[nodiscard]] constexpr std::uint64_t gui_source_row(std::uint64_t r, std::uint64_t rows) {
  return (r % 2 == 0) ? r / 2 : rows / 2 + r / 2;
}

// Byte of value (r, kk) in the f8t tile image.
[[nodiscard]] constexpr std::uint64_t f8t_offset(std::uint64_t k, std::uint64_t r, std::uint64_t kk) {
  return ((r / kTile) * (k / kTile) + kk / kTile) * kF8tTileBytes + (r % kTile) * kTile + kk % kTile;
}

}  // namespace quillet::packs::cuda::fp8
