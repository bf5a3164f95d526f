#pragma once
// FP8 weight conversions and re-tiling: BF16 and Q8_0 planes to block-scaled
// (f8w) and row-scaled (f8row) E4M3, and the tile images of fp8_layout.hpp.
// Scale rules are numeric::mxfp8_block_exponent and numeric::e4m3_row_scale.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

int launch_bf16_to_f8w(DevPtr src, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s);
int launch_bf16_to_f8row(DevPtr src, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s);
int launch_q8_0_to_f8w(DevPtr qs, DevPtr d, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s);
int launch_q8_0_to_f8row(DevPtr qs, DevPtr d, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s);
int launch_f8w_repack_lin(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                          StreamHandle s);
int launch_f8w_repack_lin_gui(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                              StreamHandle s);
int launch_f8_repack_tiles(DevPtr data, DevPtr tiles, std::uint32_t k, std::uint32_t rows, StreamHandle s);

// Places the launchers above in the built-in table.
void add_fp8_entries(KernelTable& t);

}  // namespace quillet::packs::cuda
