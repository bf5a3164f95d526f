#include "engine/gpu/ops_mamba.hpp"

#include <bit>
#include <string>

namespace quillet::engine::gpu {

namespace {

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t u32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

GpuResult<void> mamba_conv_step(const Gpu& gpu, const MF32& window, const MF32& plane, std::uint64_t xbc_offset,
                                const MF32& w, const MF32& bias, const MF32& out, std::int32_t channels,
                                std::int32_t width, Here at) {
  return gpu.launch<400>(at, window.addr(), plane.addr() + xbc_offset * 4, w.addr(), bias.addr(), out.addr(),
                         u32(channels), u32(width));
}

GpuResult<void> mamba_conv_seq(const Gpu& gpu, const MF32& window, std::uint64_t window_offset, const MF32& plane,
                               std::uint64_t xbc_col, std::uint64_t proj_stride, const MF32& w, const MF32& bias,
                               const MF32& out, std::uint64_t out_offset, std::int32_t channels, std::int32_t width,
                               std::int32_t tokens, Here at) {
  return gpu.launch<406>(at, window.addr() + window_offset * 4, plane.addr(), i32(xbc_col), i32(proj_stride), w.addr(),
                         bias.addr(), out.addr() + out_offset * 4, u32(channels), u32(width), tokens);
}

GpuResult<void> mamba_conv_step_batch(const Gpu& gpu, const MF32& windows, const MF32& plane, std::uint64_t xbc_col,
                                      std::uint64_t proj_stride, const MU32& slots, const MF32& w, const MF32& bias,
                                      const MF32& out, std::int32_t channels, std::int32_t width, std::int32_t rows,
                                      Here at) {
  return gpu.launch<412>(at, windows.addr(), plane.addr(), i32(xbc_col), i32(proj_stride), slots.addr(), w.addr(),
                         bias.addr(), out.addr(), u32(channels), u32(width), rows);
}

GpuResult<void> mamba2_scan_seq(const Gpu& gpu, const MF32& state, std::uint64_t state_offset, const MF32& xbc,
                                std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                std::uint64_t proj_stride, const MambaScan& s, const MF32& y, std::uint64_t y_offset,
                                std::int32_t tokens, Here at) {
  return gpu.launch<401>(at, state.addr() + state_offset * 4, xbc.addr() + xbc_offset * 4, plane.addr() + dt_col * 4,
                         i32(proj_stride), s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr() + y_offset * 4, tokens,
                         u32(s.heads), u32(s.p), s.n, u32(s.groups));
}

GpuResult<void> mamba2_scan_seq_f16(const Gpu& gpu, const MF16& state, std::uint64_t state_offset, const MF32& xbc,
                                    std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                    std::uint64_t proj_stride, const MambaScan& s, const MF32& y,
                                    std::uint64_t y_offset, std::int32_t tokens, Here at) {
  return gpu.launch<443>(at, state.addr() + state_offset * 2, xbc.addr() + xbc_offset * 4, plane.addr() + dt_col * 4,
                         i32(proj_stride), s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr() + y_offset * 4, tokens,
                         u32(s.heads), u32(s.p), s.n, u32(s.groups));
}

GpuResult<void> mamba2_scan_seq_snap(const Gpu& gpu, const MF32& state, std::uint64_t state_offset, const MF32& xbc,
                                     std::uint64_t xbc_offset, const MF32& plane, std::uint64_t dt_col,
                                     std::uint64_t proj_stride, const MambaScan& s, const MF32& y,
                                     std::uint64_t y_offset, const MF32& snap, std::uint64_t snap_offset,
                                     std::int32_t tokens, Here at) {
  return gpu.launch<417>(at, state.addr() + state_offset * 4, xbc.addr() + xbc_offset * 4, plane.addr() + dt_col * 4,
                         i32(proj_stride), s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr() + y_offset * 4,
                         snap.addr() + snap_offset * 4, tokens, u32(s.heads), u32(s.p), s.n, u32(s.groups));
}

GpuResult<void> mamba2_scan_seq_snap_f16(const Gpu& gpu, const MF16& state, std::uint64_t state_offset,
                                         const MF32& xbc, std::uint64_t xbc_offset, const MF32& plane,
                                         std::uint64_t dt_col, std::uint64_t proj_stride, const MambaScan& s,
                                         const MF32& y, std::uint64_t y_offset, const MF16& snap,
                                         std::uint64_t snap_offset, std::int32_t tokens, Here at) {
  return gpu.launch<444>(at, state.addr() + state_offset * 2, xbc.addr() + xbc_offset * 4, plane.addr() + dt_col * 4,
                         i32(proj_stride), s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr() + y_offset * 4,
                         snap.addr() + snap_offset * 2, tokens, u32(s.heads), u32(s.p), s.n, u32(s.groups));
}

GpuResult<void> mamba2_scan_step_batch(const Gpu& gpu, const MF32& states, const MF32& xbc, const MF32& plane,
                                       std::uint64_t dt_col, std::uint64_t proj_stride, const MU32& slots,
                                       const MambaScan& s, const MF32& y, std::int32_t rows, Here at) {
  return gpu.launch<413>(at, states.addr(), xbc.addr(), plane.addr() + dt_col * 4, i32(proj_stride), slots.addr(),
                         s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr(), rows, u32(s.heads), u32(s.p), s.n,
                         u32(s.groups));
}

GpuResult<void> mamba2_scan_step_batch_f16(const Gpu& gpu, const MF16& states, const MF32& xbc, const MF32& plane,
                                           std::uint64_t dt_col, std::uint64_t proj_stride, const MU32& slots,
                                           const MambaScan& s, const MF32& y, std::int32_t rows, Here at) {
  return gpu.launch<445>(at, states.addr(), xbc.addr(), plane.addr() + dt_col * 4, i32(proj_stride), slots.addr(),
                         s.a.addr(), s.d.addr(), s.dt_bias.addr(), y.addr(), rows, u32(s.heads), u32(s.p), s.n,
                         u32(s.groups));
}

GpuResult<void> mamba_rmsnorm_gated_g(const Gpu& gpu, const MF32& y, const MF32& plane, std::uint64_t z_col,
                                      std::uint64_t proj_stride, const MF32& w, const MF32& out, std::int32_t rows,
                                      std::int32_t width, std::int32_t groups, float eps, Here at) {
  return gpu.launch<402>(at, y.addr(), plane.addr() + z_col * 4, i32(proj_stride), w.addr(), out.addr(), rows,
                         u32(width), u32(groups), eps);
}

GpuResult<void> f8r_gemv(const Gpu& gpu, const F8RowPlanes& weight, const MF32& x, const MF32& out, std::int32_t k,
                         std::int32_t n, Here at) {
  return gpu.launch<399>(at, weight.data.addr(), weight.row_scales.addr(), x.addr(), out.addr(), k, u32(n));
}

GpuResult<void> ssm_state_widen(const Gpu& gpu, const MF16& src, std::uint64_t src_offset, const MF32& dst,
                                std::uint64_t dst_offset, std::uint64_t count, Here at) {
  return gpu.launch<446>(at, src.addr() + src_offset * 2, dst.addr() + dst_offset * 4,
                         static_cast<std::uint32_t>(count));
}

GpuResult<void> ssm_state_narrow(const Gpu& gpu, const MF32& src, std::uint64_t src_offset, const MF16& dst,
                                 std::uint64_t dst_offset, std::uint64_t count, Here at) {
  return gpu.launch<447>(at, src.addr() + src_offset * 4, dst.addr() + dst_offset * 2,
                         static_cast<std::uint32_t>(count));
}

GpuResult<void> copy_rows_strided(const Gpu& gpu, const MF32& src, std::uint64_t col, std::uint64_t stride,
                                  const MF32& dst, std::uint64_t dst_offset, std::int32_t cols, std::int32_t rows,
                                  Here at) {
  return gpu.launch<418>(at, src.addr(), u32(i32(col)), u32(i32(stride)), dst.addr() + dst_offset * 4, u32(cols),
                         u32(rows));
}

GpuResult<F8RowPlanes> fp8_ckpt_to_f8row(const Gpu& gpu, std::span<const std::uint8_t> bytes, std::uint64_t len,
                                         std::uint32_t scale_bits, std::uint64_t k, std::uint64_t n) {
  if (len != n * k || bytes.size() < len)
    return std::unexpected(GpuError::driver("fp8_ckpt_to_f8row: " + std::to_string(len) + " bytes for [" +
                                            std::to_string(n) + ", " + std::to_string(k) + "] e4m3"));
  auto data = gpu.upload_new<std::uint8_t>(bytes.first(len));
  if (!data) return std::unexpected(data.error());
  const std::vector<float> scales(n, std::bit_cast<float>(scale_bits));
  auto row_scales = gpu.upload_new<float>(scales);
  if (!row_scales) return std::unexpected(row_scales.error());  // `data` is freed on the way out
  return F8RowPlanes{std::move(*data), std::move(*row_scales)};
}

std::vector<std::string> nemotron_batch_missing_ops(const Gpu& gpu, bool fp8_rows) {
  struct Need {
    int slot;
    const char* name;
  };
  static constexpr Need kAlways[] = {{406, "mamba_conv_seq"},
                                     {84, "attn_prefill"},
                                     {59, "embed_gather_batch"},
                                     {208, "gemm_f32"},
                                     {305, "moe_topk_sigmoid_batch"}};
  static constexpr Need kFp8[] = {{185, "f8row_gemm"}, {184, "quantize_e4m3_row"}};
  std::vector<std::string> missing;
  for (const auto& n : kAlways)
    if (gpu.table().slot(n.slot) == nullptr) missing.emplace_back(n.name);
  if (fp8_rows)
    for (const auto& n : kFp8)
      if (gpu.table().slot(n.slot) == nullptr) missing.emplace_back(n.name);
  return missing;
}

}  // namespace quillet::engine::gpu
