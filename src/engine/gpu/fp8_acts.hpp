#pragma once
// E4M3 activations for the FP8 products: quantizers from f32, f16 and bf16
// activations (optionally through a gated activation or a smoothing vector)
// and RMS norms whose result is written straight in E4M3. Two formats:
//   block act: q one E4M3 byte per value, s one UE8M0 byte per 32 values;
//   row act:   q one E4M3 byte per value, s one f32 per row.
// Gated inputs come as two buffers (g, u), as split halves (each row F gate
// values then F up values) or interleaved (gate/up columns alternating, the
// output order of the gate/up interleaved FP8 weight). The `swiglu` flag
// picks SiLU, else GELU (the GELU of geglu). Each call is one launch on the
// handle's primary stream; the launcher refuses shapes it cannot do (status
// 1, reported as GpuError::Launch). The plain block quantizers are
// quantize_e4m3 and quantize_e4m3_i16 (ops_fused_gemv.hpp), the add-norm of
// slot 153 is add_rmsnorm_quant_e4m3_batch (ops_sampling.hpp).
#include <cstdint>
#include <optional>

#include "engine/gpu/ops_basic.hpp"

namespace quillet::engine::gpu {

using ActF32 = DeviceView<float>;
using ActU8 = DeviceView<std::uint8_t>;
using Act16 = DeviceView<std::uint16_t>;  // f16 or bf16 bits

GpuResult<void> quantize_e4m3_row(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s,
                                  std::uint64_t cols, std::int32_t rows, Here at = Here::current());
GpuResult<void> quantize_e4m3_row_i16(const Gpu& gpu, const Act16& x, const ActU8& q, const ActF32& s,
                                      std::uint64_t cols, std::int32_t rows, Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActU8& q,
                                     const ActU8& s, std::int32_t n, Here at = Here::current());
GpuResult<void> quantize_e4m3_geglu(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActU8& q,
                                    const ActU8& s, std::int32_t n, Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu2(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s,
                                      std::uint64_t f, std::int32_t rows, bool swiglu, Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu2i(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s,
                                       std::uint64_t f, std::int32_t rows, bool swiglu, Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu2_row(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s,
                                          std::uint64_t f, std::int32_t rows, bool swiglu,
                                          Here at = Here::current());
// x holds nz slices of rows x 2F, summed before the gate.
GpuResult<void> quantize_e4m3_swiglu2_nz(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s,
                                         std::uint64_t f, std::int32_t rows, std::int32_t nz, bool swiglu,
                                         Here at = Here::current());
GpuResult<void> quantize_e4m3_glu2_row_b16(const Gpu& gpu, const Act16& x, const ActU8& q, const ActF32& s,
                                           std::uint64_t f, std::int32_t rows, bool swiglu,
                                           Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu_b16(const Gpu& gpu, const Act16& g, const Act16& u, const ActU8& q,
                                         const ActU8& s, std::int32_t n, Here at = Here::current());
// n = rows x F output values.
GpuResult<void> quantize_e4m3_swiglu_b16_gu(const Gpu& gpu, const Act16& gu, const ActU8& q, const ActU8& s,
                                            std::uint64_t n, std::int32_t f, Here at = Here::current());
GpuResult<void> swiglu_fused_e4m3(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActU8& s, std::uint64_t f,
                                  std::int32_t rows, Here at = Here::current());
// Column c of the activation is divided by smooth[c].
GpuResult<void> quantize_e4m3_smooth(const Gpu& gpu, const ActF32& x, const ActF32& smooth, const ActU8& q,
                                     const ActU8& s, std::int32_t n, std::int32_t cols, Here at = Here::current());
GpuResult<void> quantize_e4m3_swiglu_smooth(const Gpu& gpu, const ActF32& g, const ActF32& u, const ActF32& smooth,
                                            const ActU8& q, const ActU8& s, std::int32_t n, std::int32_t cols,
                                            Here at = Here::current());

// ---- fused norms -------------------------------------------------------------
GpuResult<void> rmsnorm_e4m3(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActU8& s,
                             std::int32_t cols, float eps, std::int32_t rows, Here at = Here::current());
GpuResult<void> rmsnorm_e4m3_batch(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActU8& s,
                                   std::int32_t cols, std::int32_t rows, float eps, Here at = Here::current());
GpuResult<void> rmsnorm_e4m3_row(const Gpu& gpu, const ActF32& x, const ActF32& w, const ActU8& q, const ActF32& s,
                                 std::int32_t cols, float eps, std::int32_t rows, Here at = Here::current());
// x += delta, then the row act of its norm.
GpuResult<void> add_rmsnorm_e4m3_row(const Gpu& gpu, const ActF32& x, const ActF32& delta, const ActF32& w,
                                     const ActU8& q, const ActF32& s, std::int32_t cols, float eps, std::int32_t rows,
                                     Here at = Here::current());
// Without a delta x stays as it is; xn gets the f32 norm.
GpuResult<void> add_rmsnorm_e4m3_xn(const Gpu& gpu, const ActF32& x, const std::optional<ActF32>& delta,
                                    const ActF32& w, const ActF32& xn, const ActU8& q, const ActU8& s,
                                    std::int32_t cols, std::int32_t rows, float eps, Here at = Here::current());
GpuResult<void> add_rmsnorm_e4m3_xn_b16(const Gpu& gpu, const ActF32& x, const Act16& delta, const ActF32& w,
                                        const ActF32& xn, const ActU8& q, const ActU8& s, std::int32_t cols,
                                        std::int32_t rows, float eps, Here at = Here::current());
// x += scale x RMSNorm(delta; w_post) (as rmsnorm_add_scale), then the act of
// RMSNorm(x; w_pre).
struct AddNorm {
  ActF32 x, w_post, w_pre;
  std::int32_t cols = 0, rows = 0;
  float eps = 0.0f, scale = 1.0f;
};
GpuResult<void> addnorm_e4m3_b32(const Gpu& gpu, const AddNorm& a, const ActF32& delta, const ActU8& q,
                                 const ActU8& s, Here at = Here::current());
GpuResult<void> addnorm_e4m3_row(const Gpu& gpu, const AddNorm& a, const ActF32& delta, const ActU8& q,
                                 const ActF32& s, Here at = Here::current());
GpuResult<void> addnorm_e4m3_nz(const Gpu& gpu, const AddNorm& a, const ActF32& delta, std::int32_t nz,
                                const ActU8& q, const ActF32& s, Here at = Here::current());
GpuResult<void> addnorm_e4m3_row2(const Gpu& gpu, const AddNorm& a, const Act16& delta, const ActU8& q,
                                  const ActF32& s, Here at = Here::current());
// Block act of RMSNorm(x; w) x SiLU(z) per row of cols; y (optional) gets it in f32.
GpuResult<void> gated_rmsnorm_e4m3(const Gpu& gpu, const ActF32& x, const ActF32& z, const ActF32& w,
                                   const std::optional<ActF32>& y, const ActU8& q, const ActU8& s, std::int32_t rows,
                                   std::int32_t cols, float eps, Here at = Here::current());

}  // namespace quillet::engine::gpu
