#pragma once
// FP8 matrix products: an FP8 weight (fp8_weights.hpp) times an E4M3
// activation (fp8_acts.hpp) or an f32 vector, with f32 or bf16 results.
//
// Weight markers: an F8wPlanes whose scale plane holds 4 elements is the
// tile-linear image, 12 the image with one scale byte per row (lin_r), 8 the
// block-scaled padded image (bs); any other count is a plain f8w weight.
// Row ranges (r0, band b) multiply a slice of a fused weight in place; r0 is a
// multiple of 128 for the tile images.
//
// Plain products return nothing; the declining ones (bool) return false when
// the launcher declined (status -2) or the weight does not suit the form,
// leaving every output untouched. An empty slot fails with MissingOp carrying
// the op name; any other non-zero status is GpuError::Launch.
#include <cstdint>
#include <optional>

#include "engine/gpu/fp8_acts.hpp"
#include "engine/gpu/fp8_weights.hpp"
#include "engine/gpu/ops_moe.hpp"

namespace quillet::engine::gpu {

// ---- process-wide state ---------------------------------------------------------------
// The kt arm of f8_gemm_lin: cleared for good by its first status 801.
bool f8_kt_arm_available();
// Least row count for the detiled f8t kernel (the Gemma 4 speculative lane sets 32).
void set_f8_detile_row_gate(std::uint64_t rows);
std::uint64_t f8_detile_row_gate();
void reset_f8_product_state_for_testing();

// ---- the routing product ------------------------------------------------------------
// lin or lin_r: the kt arm for M > 32 while it is available, else the legacy
// arm (M <= 64); bs: slot 260; plain f8w: slot 244.
GpuResult<void> f8_gemm_lin(const Gpu& gpu, const F8wPlanes& w, std::uint64_t k, std::uint64_t n, const ActU8& q,
                            const ActU8& s, const ActF32& ws, const ActF32& out, std::uint64_t m,
                            Here at = Here::current());

GpuResult<void> f8_gemm_lin_legacy(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, std::uint64_t k,
                                   std::int32_t n, const ActU8& q, const ActU8& s, const ActF32& ws,
                                   const ActF32& out, std::int32_t m, Here at = Here::current());
// `out` receives f32, or bf16 with o16 (the same buffer). Marker 12 on a
// device whose pack lacks the row-scaled kernel answers Launch 801, as the
// kernel itself does where it cannot run.
GpuResult<void> f8_gemm_lin_kt(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActU8& s,
                               const ActF32& out, std::uint64_t k, std::int32_t n, std::int32_t m, bool o16,
                               Here at = Here::current());
GpuResult<void> f8_gemm_w8_o16(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q,
                               const ActU8& s, const ActF32& out, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                               Here at = Here::current());
GpuResult<void> f8r_gemm_mma_ks(const Gpu& gpu, const F8wPlanes& w, std::uint64_t k, std::int32_t n, const ActU8& q,
                                const ActU8& s, const ActF32& ws, const ActF32& out, std::int32_t m,
                                Here at = Here::current());
GpuResult<void> f8row_gemm(const Gpu& gpu, const F8RowPlanes& w, const ActU8& q, const ActF32& s, const ActF32& out,
                           std::int32_t k, std::int32_t n, std::int32_t m, Here at = Here::current());

// ---- f8t tile weights ---------------------------------------------------------------
GpuResult<void> f8t_gemm(const Gpu& gpu, const F8tWeight& w, std::uint64_t band, const ActU8& q, const ActF32& s,
                         const ActF32& ws, const ActF32& out, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                         Here at = Here::current());
// Returns nz: 1 when out holds the product, else the number of partial
// products left one after another in ws (for an "nz" consumer).
GpuResult<std::uint32_t> f8t_gemm2(const Gpu& gpu, const F8tWeight& w, const ActU8& q, const ActF32& s,
                                   const ActF32& ws, const ActF32& out, std::int32_t k, std::int32_t n,
                                   std::uint64_t m, Here at = Here::current());
GpuResult<void> f8cut_gemm_b16(const Gpu& gpu, const F8tWeight& w, std::uint64_t band, const ActU8& q,
                               const ActF32& s, const ActF32& out, std::uint64_t k, std::int32_t n, std::int32_t m,
                               Here at = Here::current());
// q and s are read, then overwritten with the row act of act(gate) x up.
GpuResult<bool> f8cut_gemm_gluq(const Gpu& gpu, const F8tWeight& w, const ActU8& q, const ActF32& s,
                                const ActF32& scratch, std::int32_t k, std::int32_t f, std::int32_t m, std::int32_t act,
                                Here at = Here::current());

// ---- declining fused forms --------------------------------------------------------------
GpuResult<bool> f8_gemm_lin_gu(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                               const ActU8& q_out, const ActU8& s_out, std::uint64_t k, std::int32_t n,
                               std::int32_t m, bool silu, Here at = Here::current());
GpuResult<bool> f8_gemm_lin_gu_pc(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                  const ActF32& colscale, const ActU8& q_out, const ActU8& s_out, std::int32_t k,
                                  std::int32_t n, std::int32_t m, bool silu, Here at = Here::current());
GpuResult<bool> f8_gemm_w8_pc(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActF32& s,
                              const ActF32& colscale, std::uint64_t c0, const ActF32& out, std::int32_t k,
                              std::int32_t n, std::int32_t m, Here at = Here::current());
GpuResult<bool> f8_gemm_w8_pc_o16(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q,
                                  const ActF32& s, const ActF32& colscale, std::uint64_t c0, const ActF32& out,
                                  std::int32_t k, std::int32_t n, std::int32_t m, Here at = Here::current());
GpuResult<bool> f8_gemm_w8_pcd(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                               const ActF32& colscale, const ActF32& out, std::int32_t k, std::int32_t n,
                               std::int32_t m, Here at = Here::current());
GpuResult<bool> f8_gemm_w8_pcd_o16(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                                   const ActF32& colscale, const ActF32& out, std::int32_t k, std::int32_t n,
                                   std::int32_t m, Here at = Here::current());
struct QkvOut {
  ActF32 q, k, v;
};
GpuResult<bool> f8_gemm_w8_pc_qkv_r(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                    const ActF32& colscale, const QkvOut& out, std::int32_t k, std::int32_t nq,
                                    std::int32_t nkv, std::int32_t m, Here at = Here::current());
GpuResult<bool> f8_gemm_w8_pc_qkv_r2(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                     const ActF32& colscale, const QkvOut& out, std::int32_t k, std::int32_t nq,
                                     std::int32_t nkv, std::int32_t m, Here at = Here::current());
GpuResult<bool> f8_gemm_lin_split(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                                  const ActF32& out_1, const ActF32& out_2, std::uint64_t k, std::uint64_t n1,
                                  std::uint64_t n2, std::uint64_t m, Here at = Here::current());

// ---- matrix-vector -----------------------------------------------------------------
// With counters (offset c0 into a shared u32 array) the launcher splits K and
// reduces through `partial`.
GpuResult<void> f8lin_gemv(const Gpu& gpu, const F8wPlanes& w, const ActF32& x, const ActF32& out,
                           const ActF32& partial, const std::optional<DeviceView<std::uint32_t>>& counters,
                           std::uint64_t c0, std::int32_t k, std::int32_t n, Here at = Here::current());
GpuResult<void> f8lin_gemv_range(const Gpu& gpu, const F8wPlanes& w, const ActF32& x, const ActF32& out,
                                 std::uint64_t o0, const ActF32& partial, std::uint64_t r0,
                                 const std::optional<DeviceView<std::uint32_t>>& counters, std::uint64_t c0,
                                 std::int32_t k, std::int32_t n, Here at = Here::current());

// ---- dense products of the expert module ---------------------------------------------------
// Rows row0 .. row0 + N - 1 of w; a tile-linear image goes to f8_gemm_lin_kt.
GpuResult<void> f8_gemm_w8(const Gpu& gpu, const F8wPlanes& w, std::uint64_t row0, const ActU8& q, const ActU8& s,
                           const ActF32& y, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                           Here at = Here::current());
// Split-K into ws (up to 8 x M x N floats); a tile-linear image goes to f8_gemm_lin_legacy.
GpuResult<void> f8_gemm_mma_ks(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s, const ActF32& ws,
                               const ActF32& y, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                               Here at = Here::current());

// ---- FP8 expert products --------------------------------------------------------------
using U32View = DeviceView<std::uint32_t>;
// Rows of `a` blocks from a RepackedQ8 widened to `b` >= a blocks (zero padding).
GpuResult<F8wPlanes> q8_0_to_f8w_pad(Gpu& gpu, const RepackedQ8& src, std::uint32_t a, std::uint32_t b,
                                     Here at = Here::current());
GpuResult<void> quantize_e4m3_b32f(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s, std::uint64_t n,
                                   Here at = Here::current());
GpuResult<void> moe_gather_e4m3(const Gpu& gpu, const ActU8& x_q, const ActU8& x_s, const U32View& sorted_row,
                                const ActU8& out_q, const ActU8& out_s, std::int32_t n, std::uint32_t padded_rows,
                                Here at = Here::current());
GpuResult<void> f8bs_moe_gemm_gu(const Gpu& gpu, const F8wPlanes& gate_up, const ActU8& x_q, const ActU8& x_s,
                                 const U32View& block_expert, const ActF32& out, std::int32_t k, std::int32_t n,
                                 std::int32_t n_experts, std::int32_t padded_rows, std::int32_t n_blocks,
                                 Here at = Here::current());
GpuResult<void> f8bs_moe_gemm_dn(const Gpu& gpu, const F8wPlanes& down, const ActU8& x_q, const ActU8& x_s,
                                 const MoePairLists& lists, const ActF32& route_weights, const ActF32& out,
                                 std::int32_t k, std::int32_t n, std::int32_t n_experts, std::int32_t padded_rows,
                                 std::int32_t n_blocks, std::int32_t top_k, Here at = Here::current());
// x_s holds one f32 per 32 values (b32f). The plain form writes Q8 blocks
// (int8 in out_q, f32 per 32 in out_d); _f8 writes b32f E4M3.
GpuResult<void> f8row_moe_gate_up_mma_geglu(const Gpu& gpu, const F8RowPlanes& gate, const F8RowPlanes& up,
                                            const MoePairLists& lists, const ActU8& x_q, const ActF32& x_s,
                                            const ActU8& out_q, const ActF32& out_d, std::int32_t k, std::int32_t n,
                                            std::int32_t n_blocks, std::int32_t bm, Here at = Here::current());
GpuResult<void> f8row_moe_gate_up_mma_geglu_f8(const Gpu& gpu, const F8RowPlanes& gate, const F8RowPlanes& up,
                                               const MoePairLists& lists, const ActU8& x_q, const ActF32& x_s,
                                               const ActU8& out_q, const ActF32& out_d, std::int32_t k,
                                               std::int32_t n, std::int32_t n_blocks, std::int32_t bm,
                                               Here at = Here::current());
GpuResult<void> f8row_moe_down_mma(const Gpu& gpu, const F8RowPlanes& down, const MoePairLists& lists,
                                   const ActF32& route_weights, const ActU8& x_q, const ActF32& x_s,
                                   const ActF32& out, std::int32_t k, std::int32_t n, std::int32_t top_k,
                                   std::int32_t n_blocks, std::int32_t bm, Here at = Here::current());

}  // namespace quillet::engine::gpu
