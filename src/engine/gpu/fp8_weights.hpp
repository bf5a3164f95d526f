#pragma once
// FP8 E4M3 copies of weights, built once at model load:
//   F8wPlanes    block-scaled: one E4M3 byte per value in source order and
//                one UE8M0 byte per 32 values; several weights of one in_dim
//                concatenate (data end to end, scales end to end).
//   F8RowPlanes  row-scaled: rows x K E4M3 bytes, one f32 scale per row.
//   tile-linear  an F8wPlanes whose data is the image of 128 x 128 tiles
//                carrying their own scales and whose scales are a 4-byte
//                placeholder (packs/cuda/fp8_layout.hpp gives the order).
//   F8tWeight    an f8row matrix re-tiled for the tile GEMMs, with its row
//                scales, and optionally a row-major copy the pack detiled.
// Conversions queue their kernels on the handle's primary stream and
// return; a failing call frees what it allocated. Inputs are never
// consumed except by the repacks, which free theirs on every path.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/gpu/ops_mamba.hpp"
#include "engine/gpu/q8_weights.hpp"

namespace quillet::engine::gpu {

struct F8wPlanes {
  DeviceBuffer<std::uint8_t> data;
  DeviceBuffer<std::uint8_t> scales;
};

struct F8tWeight {
  DeviceBuffer<std::uint8_t> tiles;
  DeviceBuffer<float> row_scales;
  std::optional<DeviceBuffer<std::uint8_t>> detiled;
  std::uint64_t detiled_min_rows = 0;
  std::optional<DeviceBuffer<float>> gui_row_scales;
  bool gui = false;
};

// ---- from BF16 (little-endian bf16 bytes) ----------------------------------
GpuResult<F8wPlanes> bf16_to_f8w_host(Gpu& gpu, std::span<const std::uint8_t> bytes, Here at = Here::current());
// A then B in one weight; each plane is staged on its own.
GpuResult<F8wPlanes> bf16_to_f8w_host_pair(Gpu& gpu, std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> b, Here at = Here::current());
// `len` bf16 bytes already on the device; `src` stays the caller's.
GpuResult<F8wPlanes> bf16_to_f8w(Gpu& gpu, const DeviceBuffer<std::uint8_t>& src, std::uint64_t len,
                                 Here at = Here::current());
// Synchronizes once, before freeing its private copy of the host bytes.
GpuResult<F8RowPlanes> bf16_to_f8row(Gpu& gpu, std::span<const std::uint8_t> bytes, std::uint64_t k,
                                     std::uint64_t rows, Here at = Here::current());

// ---- from Q8_0 --------------------------------------------------------------
// Sized by the length of `qs`, not by the shape.
GpuResult<F8wPlanes> q8_0_to_f8w(Gpu& gpu, const RepackedQ8& w, Here at = Here::current());
GpuResult<F8wPlanes> q8_0_to_f8w_pair(Gpu& gpu, const RepackedQ8& x, const RepackedQ8& y,
                                      Here at = Here::current());
GpuResult<F8wPlanes> q8_0_to_f8w_fused(Gpu& gpu, std::span<const RepackedQ8* const> planes,
                                       Here at = Here::current());
// The tile-linear image of the concatenation, through the handle's reusable
// f8w scratch; the plain concatenation when `lin` is off or the shape does
// not tile (rows not a multiple of 16, K not a multiple of 128).
GpuResult<F8wPlanes> q8_0_to_f8w_lin_fused(Gpu& gpu, std::span<const RepackedQ8* const> planes, std::uint64_t k,
                                           std::uint64_t rows, bool lin, Here at = Here::current());
GpuResult<F8RowPlanes> q8_0_to_f8row(Gpu& gpu, const RepackedQ8& w, std::uint64_t rows, Here at = Here::current());
// Rows from the second dimension of the shape.
GpuResult<F8RowPlanes> q8_0_to_f8row_shaped(Gpu& gpu, const RepackedQ8& w, Here at = Here::current());

// ---- re-tiling ----------------------------------------------------------------
GpuResult<F8wPlanes> f8w_repack_lin(Gpu& gpu, F8wPlanes planes, std::uint64_t k, std::uint64_t rows,
                                    Here at = Here::current());
// rows = 2F: F gate rows, then F up rows; the image interleaves them.
GpuResult<F8wPlanes> f8w_repack_lin_gui(Gpu& gpu, F8wPlanes planes, std::uint64_t k, std::uint64_t rows,
                                        Here at = Here::current());
GpuResult<F8tWeight> f8_repack_tiles(Gpu& gpu, F8RowPlanes planes, std::uint64_t k, std::uint64_t rows,
                                     Here at = Here::current());
// Adds a row-major copy; on failure the weight is unchanged.
GpuResult<void> f8t_detile(Gpu& gpu, F8tWeight& w, std::uint64_t k, std::uint64_t rows, Here at = Here::current());
GpuResult<void> f8t_detile_gui(Gpu& gpu, F8tWeight& w, std::uint64_t k, std::uint64_t rows,
                               Here at = Here::current());

}  // namespace quillet::engine::gpu
