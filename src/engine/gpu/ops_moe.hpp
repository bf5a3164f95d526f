#pragma once
// Mixture-of-experts operations: routing, pair alignment by expert, the
// combine of per-pair rows, the fused head and tail of a MoE layer, batched
// copies, and the Q8_0 and k-quant expert products.
//
// Records (all device buffers the caller owns):
//   route: route_ids (u32) and route_weights (f32), rows x k; pair p = t*k + j
//     is token row t, slot j.
//   pair lists of an alignment with block size BM over n_blocks blocks:
//     sorted_row and sorted_slot (n_blocks x BM) and block_expert (n_blocks);
//     0xFFFFFFFF marks padding positions and unused blocks. The caller sizes
//     n_blocks as ceil((rows * k + (BM - 1) * n_experts) / BM)
//     (moe_align_blocks).
//   expert-stacked weights: one weight holds every expert of a projection,
//     expert e owning output rows e * N .. e * N + N - 1 (N = shape[1]).
// Each wrapper reads its slot first (empty: MissingOp with the op name) and
// launches once on the primary stream; a non-zero status becomes Launch.
#include <cstdint>

#include "engine/gpu/kquant.hpp"
#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_vision.hpp"

namespace quillet::engine::gpu {

inline constexpr std::uint32_t kMoeNone = 0xFFFFFFFFu;

// ceil((pairs + (bm - 1) * n_experts) / bm): blocks enough for any route.
std::uint32_t moe_align_blocks(std::uint64_t pairs, std::uint32_t n_experts, std::uint32_t bm);

// ---- routing -------------------------------------------------------------------
GpuResult<void> moe_topk_scaled(const Gpu& gpu, const DeviceView<float>& logits, const DeviceView<float>& expert_scale,
                                std::uint64_t n_experts, std::uint64_t k, const DeviceView<std::uint32_t>& route_ids,
                                const DeviceView<float>& route_weights, std::int32_t rows, Here at = Here::current());
GpuResult<void> moe_topk_softmax_all(const Gpu& gpu, const DeviceView<float>& logits, std::uint64_t n_experts,
                                     std::uint64_t k, const DeviceView<std::uint32_t>& route_ids,
                                     const DeviceView<float>& route_weights, std::int32_t rows,
                                     Here at = Here::current());
// route_weights[i] *= expert_scale[route_ids[i]] for i < n.
GpuResult<void> moe_scale_w(const Gpu& gpu, const DeviceView<float>& route_weights,
                            const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& expert_scale,
                            std::uint64_t n, Here at = Here::current());
// Per-expert counts of route_ids into 128 u32 counters at a plain device
// address (not ordered by buffer tracking: its owner orders its reads).
GpuResult<void> moe_uniq_hist(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, std::uint32_t n,
                              std::uint32_t n_experts, cu::DevicePtr usage_counts, Here at = Here::current());
GpuResult<void> moe_head(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w_router_norm,
                         const DeviceView<float>& w_expert_norm, const DeviceView<float>& router_in,
                         const DeviceView<float>& expert_in, const DeviceView<std::int8_t>& q,
                         const DeviceView<float>& d, std::int32_t n, float eps, std::int32_t rows,
                         Here at = Here::current());
GpuResult<void> moe_tail(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& dense_out,
                         const DeviceView<float>& moe_out, const DeviceView<float>& w_dense_norm,
                         const DeviceView<float>& w_moe_norm, const DeviceView<float>& w_post_norm, std::int32_t n,
                         float eps, float scale, std::int32_t rows, Here at = Here::current());

// ---- alignment, combine, copies --------------------------------------------------
struct MoePairLists {
  DeviceView<std::uint32_t> sorted_row;
  DeviceView<std::uint32_t> sorted_slot;
  DeviceView<std::uint32_t> block_expert;
};
GpuResult<void> moe_align(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, const MoePairLists& lists,
                          std::int32_t rows, std::int32_t k, std::uint32_t n_experts, std::int32_t n_blocks,
                          Here at = Here::current());
GpuResult<void> moe_align_bm(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, const MoePairLists& lists,
                             std::int32_t rows, std::int32_t k, std::uint32_t n_experts, std::int32_t bm,
                             std::int32_t n_blocks, Here at = Here::current());
// out[t] += sum over j < k of pair_rows[t*k + j] (n values a row).
GpuResult<void> moe_slot_combine(const Gpu& gpu, const DeviceView<float>& pair_rows, const DeviceView<float>& out,
                                 std::uint32_t n, std::int32_t k, std::uint32_t rows, Here at = Here::current());
GpuResult<void> moe_slot_combine_bf16(const Gpu& gpu, const DeviceView<std::uint16_t>& pair_rows,
                                      const DeviceView<float>& out, std::uint32_t n, std::int32_t k,
                                      std::uint32_t rows, Here at = Here::current());
// Entries of (source address, destination address, bytes), three u64 each.
GpuResult<void> batched_copy(const Gpu& gpu, const DeviceView<std::uint64_t>& entries, std::uint32_t count,
                             Here at = Here::current());

// ---- Q8_0 expert products ----------------------------------------------------------
// Activations: x_q (int8) and x_d (f32 per 32 values). Unsorted up products
// write f32 pair rows ((rows * k) x F); sorted ones f32 rows in sorted order
// ((n_blocks * BM) x F); the mma ones sorted rows already quantized. Unsorted
// down products write token rows (the weighted sum over slots); sorted ones
// weighted pair rows for moe_slot_combine.
struct Q8Act {
  DeviceView<std::int8_t> q;
  DeviceView<float> d;
};
GpuResult<void> q8_0_moe_gate_up_dp4a(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                      const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                      const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                      Here at = Here::current());
GpuResult<void> q8_0_moe_gate_up_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                       Here at = Here::current());
GpuResult<void> q8_0_moe_gu_dec2_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                       Here at = Here::current());
GpuResult<void> q8_0_moe_up_relu2(const Gpu& gpu, const RepackedQ8Weight& up,
                                  const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                  const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                  Here at = Here::current());
GpuResult<void> q8_0_moe_up_relu2_dec2(const Gpu& gpu, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                       std::int32_t rows_per_block, Here at = Here::current());
GpuResult<void> q8_0_moe_gate_up_sorted(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                        const MoePairLists& lists, const Q8Act& x, const DeviceView<float>& out,
                                        std::int32_t n_blocks, Here at = Here::current());
GpuResult<void> q8_0_moe_up_relu2_sorted(const Gpu& gpu, const RepackedQ8Weight& up, const MoePairLists& lists,
                                         const Q8Act& x, const DeviceView<float>& out, std::int32_t n_blocks,
                                         Here at = Here::current());
// BM is 32 or 64; SiLU (slot 106) or GELU (slot 222) of the gate.
GpuResult<void> q8_0_moe_gate_up_mma(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                     const MoePairLists& lists, const Q8Act& x, const Q8Act& out,
                                     std::int32_t n_blocks, std::int32_t bm, Here at = Here::current());
GpuResult<void> q8_0_moe_gate_up_mma_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                           const MoePairLists& lists, const Q8Act& x, const Q8Act& out,
                                           std::int32_t n_blocks, std::int32_t bm, Here at = Here::current());
GpuResult<void> q8_0_moe_down_dp4a(const Gpu& gpu, const RepackedQ8Weight& down,
                                   const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& route_weights,
                                   const Q8Act& h, const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                   Here at = Here::current());
GpuResult<void> q8_0_moe_dn_dec2(const Gpu& gpu, const RepackedQ8Weight& down,
                                 const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& route_weights,
                                 const Q8Act& h, const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                 Here at = Here::current());
GpuResult<void> q8_0_moe_down_sorted(const Gpu& gpu, const RepackedQ8Weight& down, const MoePairLists& lists,
                                     const DeviceView<float>& route_weights, const Q8Act& h,
                                     const DeviceView<float>& out, std::int32_t k, std::int32_t n_blocks,
                                     Here at = Here::current());
GpuResult<void> q8_0_moe_down_mma(const Gpu& gpu, const RepackedQ8Weight& down, const MoePairLists& lists,
                                  const DeviceView<float>& route_weights, const Q8Act& h,
                                  const DeviceView<float>& out, std::int32_t k, std::int32_t n_blocks,
                                  std::int32_t bm, Here at = Here::current());

// ---- k-quant expert products ---------------------------------------------------------
// `sums` are the per-16 code sums of the activation rows (null view when the
// weight's type needs none).
struct KqAct {
  DeviceView<std::int8_t> q;
  DeviceView<float> d;
  const DeviceView<float>* sums = nullptr;
};
GpuResult<void> kquant_moe_gate_up(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up,
                                   const DeviceView<std::uint32_t>& route_ids, const KqAct& x,
                                   const DeviceView<float>& out, std::uint32_t k, std::uint32_t rows,
                                   Here at = Here::current());
GpuResult<void> kquant_moe_down(const Gpu& gpu, const RepackedKQ& down, const DeviceView<std::uint32_t>& route_ids,
                                const DeviceView<float>& route_weights, const KqAct& h, const DeviceView<float>& out,
                                std::uint32_t k, std::uint32_t rows, Here at = Here::current());
// Gate and up must share one type ("sorted kq pair shares one dtype").
GpuResult<void> kquant_moe_gate_up_mma(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up,
                                       const MoePairLists& lists, const KqAct& x, const Q8Act& out,
                                       std::uint32_t n_blocks, Here at = Here::current());
GpuResult<void> kquant_moe_down_mma(const Gpu& gpu, const RepackedKQ& down, const MoePairLists& lists,
                                    const DeviceView<float>& route_weights, const KqAct& h,
                                    const DeviceView<float>& out, std::uint32_t k, std::uint32_t n_blocks,
                                    Here at = Here::current());

}  // namespace quillet::engine::gpu
