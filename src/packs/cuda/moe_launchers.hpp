#pragma once
// Launchers of the mixture-of-experts family: routing (top-k selection of
// experts from router logits), token alignment by expert, the combine of
// per-slot output rows and the fused layer edges, and the Q8_0 expert
// products. Every launcher returns 0 for no work, 1 for a shape its kernels
// refuse, otherwise the runtime's last error after the launch.
//
// Records shared by these launchers:
//   route: ids (u32) and weights (f32), rows x k, entry t*k + j is token t's
//     j-th expert; entries of a row are ordered by decreasing score, equal
//     scores by increasing expert index.
//   aligned lists (block size bm): sorted_row[p] = token of the pair at
//     position p, sorted_slot[p] = its slot j, block_expert[b] = the expert
//     of block b; kMoePad marks padding positions and unused blocks.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

inline constexpr std::uint32_t kMoePad = 0xFFFFFFFFu;

// ---- routing ---------------------------------------------------------------
int launch_moe_topk(DevPtr logits, std::uint32_t n_experts, std::uint32_t k, DevPtr ids, DevPtr weights,
                    StreamHandle s);
int launch_moe_topk_batch(DevPtr logits, DevPtr bias, std::uint32_t n_experts, std::uint32_t k, DevPtr ids,
                          DevPtr weights, std::uint32_t rows, StreamHandle s);
int launch_moe_topk_scaled(DevPtr logits, DevPtr scale, std::uint32_t n_experts, std::uint32_t k, DevPtr ids,
                           DevPtr weights, std::uint32_t rows, StreamHandle s);
int launch_moe_topk_softmax_all(DevPtr logits, std::uint32_t n_experts, std::uint32_t k, DevPtr ids, DevPtr weights,
                                std::uint32_t rows, StreamHandle s);
int launch_moe_topk_sigmoid_batch(DevPtr logits, DevPtr bias, float scale, std::uint32_t n_experts, std::uint32_t k,
                                  DevPtr ids, DevPtr weights, std::uint32_t rows, StreamHandle s);
int launch_moe_topk_sigmoid_batch_sh(DevPtr logits, DevPtr bias, float scale, std::uint32_t n_experts,
                                     std::uint32_t k, std::uint32_t ns, std::uint32_t first_shared, DevPtr ids,
                                     DevPtr weights, std::uint32_t rows, StreamHandle s);
int launch_moe_uniq_hist(DevPtr ids, std::int32_t count, std::uint32_t n_experts, DevPtr histogram, StreamHandle s);
int launch_moe_ids_mark(DevPtr ids, DevPtr marks, std::uint32_t width, std::uint32_t k, std::uint32_t rows,
                        StreamHandle s);

// ---- alignment ---------------------------------------------------------------
int launch_moe_align(DevPtr ids, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert, std::int32_t rows,
                     std::int32_t k, std::uint32_t n_experts, std::int32_t n_blocks, StreamHandle s);
int launch_moe_align_bm(DevPtr ids, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert, std::int32_t rows,
                        std::int32_t k, std::uint32_t n_experts, std::int32_t bm, std::int32_t n_blocks,
                        StreamHandle s);

// ---- combine and fused layer edges ---------------------------------------------
int launch_moe_slot_combine(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::int32_t k, std::uint32_t rows,
                            StreamHandle s);
int launch_moe_slot_combine_bf16(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::int32_t k, std::uint32_t rows,
                                 StreamHandle s);
int launch_moe_slot_sum(DevPtr slot_rows, DevPtr out, std::uint32_t h, std::uint32_t k, std::uint32_t rows,
                        StreamHandle s);
int launch_moe_combine_rmsnorm_quant_q8(DevPtr x, DevPtr slot_rows, DevPtr w, DevPtr y, DevPtr q, DevPtr d,
                                        std::uint32_t h, std::uint32_t k, float eps, std::uint32_t rows,
                                        StreamHandle s);
int launch_moe_head(DevPtr x, DevPtr w_router, DevPtr w_expert, DevPtr router_in, DevPtr expert_in, DevPtr q, DevPtr d,
                    std::int32_t h, float eps, std::uint32_t rows, StreamHandle s);
int launch_moe_tail(DevPtr x, DevPtr dense_out, DevPtr moe_out, DevPtr w_dense, DevPtr w_moe, DevPtr w_post,
                    std::uint32_t h, float eps, float scale, std::uint32_t rows, StreamHandle s);
int launch_shexp_gate_add(DevPtr out, DevPtr shared, DevPtr x, DevPtr gate, std::uint32_t n, std::uint32_t m,
                          std::uint32_t rows, StreamHandle s);
void reset_moe_caches_for_testing();

// ---- Q8_0 expert products (repacked planes: int8 codes, f16 scale per 32) -------
// Per slot: gate/up into f32 pair rows (SiLU, GELU, or squared ReLU of up
// alone), down summed over a token's slots with the route weights.
int launch_q8_0_moe_gate_up_dp4a(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                 DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                 StreamHandle s);
int launch_q8_0_moe_gate_up_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                  DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                  StreamHandle s);
int launch_q8_0_moe_gu_dec2_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                  DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                  StreamHandle s);
int launch_q8_0_moe_up_relu2(DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd, DevPtr out, std::int32_t k,
                             std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s);
int launch_q8_0_moe_up_relu2_dec2(DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd, DevPtr out, std::int32_t k,
                                  std::int32_t n, std::int32_t slots, std::int32_t rows, std::int32_t rpb,
                                  StreamHandle s);
int launch_q8_0_moe_down_dp4a(DevPtr qs, DevPtr d, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hd, DevPtr out,
                              std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s);
int launch_q8_0_moe_dn_dec2(DevPtr qs, DevPtr d, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hd, DevPtr out,
                            std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s);
// Sorted (block size 32; the mma forms 32 or 64 by their last argument).
int launch_q8_0_moe_gate_up_sorted(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq,
                                   DevPtr xd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t blocks,
                                   StreamHandle s);
int launch_q8_0_moe_up_relu2_sorted(DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq, DevPtr xd, DevPtr out,
                                    std::int32_t k, std::int32_t n, std::int32_t blocks, StreamHandle s);
int launch_q8_0_moe_down_sorted(DevPtr qs, DevPtr d, DevPtr rows, DevPtr slots_of, DevPtr experts, DevPtr weights,
                                DevPtr hq, DevPtr hd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots,
                                std::int32_t blocks, StreamHandle s);
int launch_q8_0_moe_gate_up_mma(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq,
                                DevPtr xd, DevPtr oq, DevPtr od, std::int32_t k, std::int32_t n, std::int32_t blocks,
                                std::int32_t m, StreamHandle s);
int launch_q8_0_moe_gate_up_mma_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts,
                                      DevPtr xq, DevPtr xd, DevPtr oq, DevPtr od, std::int32_t k, std::int32_t n,
                                      std::int32_t blocks, std::int32_t m, StreamHandle s);
int launch_q8_0_moe_down_mma(DevPtr qs, DevPtr d, DevPtr rows, DevPtr slots_of, DevPtr experts, DevPtr weights,
                             DevPtr hq, DevPtr hd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots,
                             std::int32_t blocks, std::int32_t m, StreamHandle s);
// Slot 72 (no engine caller): a dense Q8_0 product over Q8 rows, any M.
int launch_q8_0_gemm_q8_any_m(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s);
void reset_moe_q8_caches_for_testing();

// Work-item forms of the GeGLU gate/up and the weighted down (moe_q8_mt.cpp
// gives the list roles); 801 below compute capability 9.
int launch_q8_0_moe_gate_up_mt_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr list0, DevPtr list1,
                                     DevPtr list2, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k, std::uint32_t n,
                                     std::uint32_t slots, std::uint32_t gy, std::uint32_t target, StreamHandle s);
int launch_q8_0_moe_down_mt(DevPtr qs, DevPtr d, DevPtr list0, DevPtr list1, DevPtr list2, DevPtr weights, DevPtr hq,
                            DevPtr hd, DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots,
                            std::uint32_t gy, std::uint32_t target, StreamHandle s);
// Output columns a block of the work-item forms: about `per_launch` blocks
// for `target` work items, a multiple of `group`.
std::uint32_t moe_mt_columns(std::uint32_t n, std::uint32_t target, std::uint32_t per_launch, std::uint32_t group);
void reset_moe_q8_mt_caches_for_testing();

}  // namespace quillet::packs::cuda
