#pragma once
// Mamba2 layer operations: the short convolution with bias over the xBC
// channels (one token, a run, a slot batch), the selective scan (a run, with
// per-token snapshots, a slot batch; f32 or f16 states), the grouped gated
// RMS norm, the FP8 row-scaled projection, state conversions and copies, and
// the list of batch-mode operations the loaded kernel pack lacks.
//
// Layouts (packs/cuda/recurrent_state.hpp): an SSM state record is heads x
// P x 128 elements per slot; a snapshot buffer holds one whole record per
// token; a conv window holds (width - 1) x channels f32 per slot. The
// projection plane has one row of proj_stride f32 per token: z at column 0,
// xBC at column d_inner, dt after it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/gpu/ops_basic.hpp"

namespace quillet::engine::gpu {

using MF32 = DeviceView<float>;
using MU32 = DeviceView<std::uint32_t>;
using MF16 = DeviceView<std::uint16_t>;

// An FP8 weight with one f32 scale per row: rows x K E4M3 bytes, row-major.
struct F8RowPlanes {
  DeviceBuffer<std::uint8_t> data;
  DeviceBuffer<float> row_scales;
};

GpuResult<void> mamba_conv_step(const Gpu& gpu, const MF32& window, const MF32& plane, std::uint64_t xbc_offset,
                                const MF32& w, const MF32& bias, const MF32& out, std::int32_t channels,
                                std::int32_t width, Here at = Here::current());
GpuResult<void> mamba_conv_seq(const Gpu& gpu, const MF32& window, std::uint64_t window_offset, const MF32& plane,
                               std::uint64_t xbc_col, std::uint64_t proj_stride, const MF32& w, const MF32& bias,
                               const MF32& out, std::uint64_t out_offset, std::int32_t channels, std::int32_t width,
                               std::int32_t tokens, Here at = Here::current());
GpuResult<void> mamba_conv_step_batch(const Gpu& gpu, const MF32& windows, const MF32& plane, std::uint64_t xbc_col,
                                      std::uint64_t proj_stride, const MU32& slots, const MF32& w, const MF32& bias,
                                      const MF32& out, std::int32_t channels, std::int32_t width, std::int32_t rows,
                                      Here at = Here::current());

// The scan's dimensions and per-head parameters.
struct MambaScan {
  MF32 a, d, dt_bias;
  std::int32_t heads = 0, p = 0, n = 128, groups = 0;
};
// T tokens of one sequence: dt read from the plane at dt_col of every row.
GpuResult<void> mamba2_scan_seq(const Gpu& gpu, const MF32& state, std::uint64_t state_offset, const MF32& xbc,
                                std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                std::uint64_t proj_stride, const MambaScan& s, const MF32& y, std::uint64_t y_offset,
                                std::int32_t tokens, Here at = Here::current());
GpuResult<void> mamba2_scan_seq_f16(const Gpu& gpu, const MF16& state, std::uint64_t state_offset, const MF32& xbc,
                                    std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                    std::uint64_t proj_stride, const MambaScan& s, const MF32& y,
                                    std::uint64_t y_offset, std::int32_t tokens, Here at = Here::current());
GpuResult<void> mamba2_scan_seq_snap(const Gpu& gpu, const MF32& state, std::uint64_t state_offset, const MF32& xbc,
                                     std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                     std::uint64_t proj_stride, const MambaScan& s, const MF32& y,
                                     std::uint64_t y_offset, const MF32& snap, std::uint64_t snap_offset,
                                     std::int32_t tokens, Here at = Here::current());
GpuResult<void> mamba2_scan_seq_snap_f16(const Gpu& gpu, const MF16& state, std::uint64_t state_offset,
                                         const MF32& xbc, std::uint64_t xbc_offset, const MF32& plane,
                                         std::uint64_t dt_col, std::uint64_t proj_stride, const MambaScan& s,
                                         const MF32& y, std::uint64_t y_offset, const MF16& snap,
                                         std::uint64_t snap_offset, std::int32_t tokens, Here at = Here::current());
// One token for each of `rows` rows, row r on the state of slots[r].
GpuResult<void> mamba2_scan_step_batch(const Gpu& gpu, const MF32& states, const MF32& xbc, const MF32& plane,
                                       std::uint64_t dt_col, std::uint64_t proj_stride, const MU32& slots,
                                       const MambaScan& s, const MF32& y, std::int32_t rows,
                                       Here at = Here::current());
GpuResult<void> mamba2_scan_step_batch_f16(const Gpu& gpu, const MF16& states, const MF32& xbc, const MF32& plane,
                                           std::uint64_t dt_col, std::uint64_t proj_stride, const MU32& slots,
                                           const MambaScan& s, const MF32& y, std::int32_t rows,
                                           Here at = Here::current());

GpuResult<void> mamba_rmsnorm_gated_g(const Gpu& gpu, const MF32& y, const MF32& plane, std::uint64_t z_col,
                                      std::uint64_t proj_stride, const MF32& w, const MF32& out, std::int32_t rows,
                                      std::int32_t width, std::int32_t groups, float eps, Here at = Here::current());
GpuResult<void> f8r_gemv(const Gpu& gpu, const F8RowPlanes& weight, const MF32& x, const MF32& out, std::int32_t k,
                         std::int32_t n, Here at = Here::current());
// Offsets in elements of each side (2 bytes for the f16 side).
GpuResult<void> ssm_state_widen(const Gpu& gpu, const MF16& src, std::uint64_t src_offset, const MF32& dst,
                                std::uint64_t dst_offset, std::uint64_t count, Here at = Here::current());
GpuResult<void> ssm_state_narrow(const Gpu& gpu, const MF32& src, std::uint64_t src_offset, const MF16& dst,
                                 std::uint64_t dst_offset, std::uint64_t count, Here at = Here::current());
GpuResult<void> copy_rows_strided(const Gpu& gpu, const MF32& src, std::uint64_t col, std::uint64_t stride,
                                  const MF32& dst, std::uint64_t dst_offset, std::int32_t cols, std::int32_t rows,
                                  Here at = Here::current());

// Loads an FP8 checkpoint tensor of n rows of k E4M3 bytes with one
// per-tensor scale (its f32 bits) repeated for every row.
GpuResult<F8RowPlanes> fp8_ckpt_to_f8row(const Gpu& gpu, std::span<const std::uint8_t> bytes, std::uint64_t len,
                                         std::uint32_t scale_bits, std::uint64_t k, std::uint64_t n);

// The batch-mode operations of the Nemotron family that the loaded table
// lacks, in a fixed order.
std::vector<std::string> nemotron_batch_missing_ops(const Gpu& gpu, bool fp8_rows);

}  // namespace quillet::engine::gpu
