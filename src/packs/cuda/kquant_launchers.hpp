#pragma once
// Launchers of the k-quant family (Q4_0, Q4_K, Q5_K, Q6_K, IQ4_XS on the
// repacked records of kquant_records.hpp): conversions, matrix-vector and
// matrix-matrix products with f32 or 8-bit activations, and the expert
// products. Every launcher refuses (1) a type code outside the accepted five,
// a row length K that is not a multiple of 256, and a null sums pointer for
// an offset type where it takes sums.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// ---- conversions ---------------------------------------------------------------
int launch_kquant_dequant(DevPtr src, DevPtr out, std::uint64_t sb, std::uint32_t type, StreamHandle s);
int launch_kquant_repack(DevPtr src, DevPtr qs, DevPtr meta, std::uint64_t sb, std::uint32_t type, StreamHandle s);
int launch_kquant_dequant_rp(DevPtr qs, DevPtr meta, DevPtr out, std::uint64_t sb, std::uint32_t type,
                             StreamHandle s);
int launch_kquant_gather(DevPtr qs, DevPtr meta, DevPtr ids, DevPtr out, std::uint32_t k, std::uint32_t n,
                         std::uint32_t type, StreamHandle s);
int launch_kquant_gemv(DevPtr qs, DevPtr meta, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                       std::uint32_t type, StreamHandle s);
// Slot 2: 34-byte Q8_0 blocks to f32.
int launch_q8_0_dequant(DevPtr src, DevPtr out, std::uint64_t blocks, StreamHandle s);

// ---- products with 8-bit activations (codes, f32 scales per 32, sums) ------------
int launch_kquant_gemv_w4a8(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t type, StreamHandle s);
int launch_kquant_gemv_w4a8_nc(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                               std::uint32_t n, std::uint32_t ncols, std::uint32_t type, StreamHandle s);
int launch_kquant_gemv_w4a8_multi(DevPtr q0, DevPtr m0, DevPtr y0, std::uint32_t r0, std::uint32_t t0, DevPtr q1,
                                  DevPtr m1, DevPtr y1, std::uint32_t r1, std::uint32_t t1, DevPtr q2, DevPtr m2,
                                  DevPtr y2, std::uint32_t r2, std::uint32_t t2, DevPtr xq, DevPtr xs, DevPtr xsum,
                                  std::uint32_t k, std::uint32_t count, StreamHandle s);
int launch_kquant_gemv_w4a8_glu(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y,
                                std::uint32_t k, std::uint32_t n, std::uint32_t tg, std::uint32_t tu, StreamHandle s);
int launch_kquant_gemm_dp4a(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s);
// M <= 64; splits the K range over up to 8 partial planes, then adds them.
int launch_kquant_gemm_mma_ks(DevPtr qs, DevPtr meta, DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr partials, DevPtr y,
                              std::uint32_t k, std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s);
// MMQ-layout activations (144-byte records of 128 values) and their sums.
int launch_kquant_gemm_w4a8(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s);
int launch_kquant_gemm_w4a8_pipe(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s);
int launch_kquant_gemm_w4a8_pipe2(DevPtr qs, DevPtr meta, DevPtr act, DevPtr xsum, DevPtr y, std::uint32_t k,
                                  std::uint32_t n, std::uint32_t m, std::uint32_t type, StreamHandle s);
void reset_kquant_caches_for_testing();

// ---- expert products (expert-stacked weights, row e * N + r) -----------------------
int launch_kquant_moe_gate_up(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr ids, DevPtr xq, DevPtr xs, DevPtr xsum,
                              DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots, std::uint32_t rows,
                              std::uint32_t tg, std::uint32_t tu, StreamHandle s);
int launch_kquant_moe_down(DevPtr qs, DevPtr meta, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hs, DevPtr hsum,
                           DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots, std::uint32_t rows,
                           std::uint32_t type, StreamHandle s);
int launch_kquant_moe_gate_up_mma(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr sorted_row, DevPtr block_expert,
                                  DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr hq, DevPtr hs, std::uint32_t k,
                                  std::uint32_t n, std::uint32_t blocks, std::uint32_t type, StreamHandle s);
int launch_kquant_moe_down_mma(DevPtr qs, DevPtr meta, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert,
                               DevPtr weights, DevPtr hq, DevPtr hs, DevPtr hsum, DevPtr rows, std::uint32_t k,
                               std::uint32_t n, std::uint32_t slots, std::uint32_t blocks, std::uint32_t type,
                               StreamHandle s);
void reset_moe_kquant_caches_for_testing();

}  // namespace quillet::packs::cuda
