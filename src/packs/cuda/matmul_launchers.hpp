#pragma once
// Launchers of the matrix-product families: Q8_0 weight planes and their
// products (q8_0_planes.cpp, q8_0_mma.cpp, q8_0_mmq.cpp), 8-bit activation
// quantizers (q8_quant.cpp) and the f16, f32 and bf16 GEMMs (gemm_f16.cpp,
// gemm_f32.cpp, gemm_bf16.cpp). Argument lists follow slot_signatures.inc.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// ---- Q8_0 weight planes and small products (q8_0_planes.cpp) ----------------
int launch_q8_0_repack(DevPtr src, DevPtr qs, DevPtr d, std::uint64_t blocks, StreamHandle s);
int launch_q8_0_dequant_f16(DevPtr qs, DevPtr d, DevPtr out, std::uint64_t n, StreamHandle s);
int launch_q8_0_gemm(DevPtr src, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k, std::uint32_t n,
                     std::uint32_t m, StreamHandle s);
int launch_q8_0_gemv(DevPtr src, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k, std::uint32_t n,
                     StreamHandle s);
int launch_q8_0_gemv_dp4a(DevPtr src, DevPtr bias, DevPtr xq, DevPtr xs, DevPtr out, std::uint32_t k,
                          std::uint32_t n, StreamHandle s);
int launch_q8_0_gemv_repacked_q8(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr out,
                                 std::uint32_t k, std::uint32_t n, StreamHandle s);
int launch_q8_0_gemv_repacked(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                              std::uint32_t n, StreamHandle s);
int launch_q8_0_gemv_repacked_multi(DevPtr qs1, DevPtr d1, DevPtr bias1, DevPtr out1, std::uint32_t n1, DevPtr qs2,
                                    DevPtr d2, DevPtr bias2, DevPtr out2, std::uint32_t n2, DevPtr qs3, DevPtr d3,
                                    DevPtr bias3, DevPtr out3, std::uint32_t n3, DevPtr x, std::uint32_t k,
                                    std::uint32_t count, StreamHandle s);
int launch_q8_0_gemm_repacked(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_repacked_mt(DevPtr qs, DevPtr d, DevPtr bias, DevPtr x, DevPtr out, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_repacked_x2(DevPtr qs1, DevPtr d1, DevPtr qs2, DevPtr d2, DevPtr x, DevPtr out1, DevPtr out2,
                                 std::uint32_t k, std::uint32_t n1, std::uint32_t n2, std::uint32_t m,
                                 StreamHandle s);

// ---- Q8_0 products over flat Q8 activations (q8_0_mma.cpp) ------------------
int launch_q8_0_gemv_dp4a_nc(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                             std::uint32_t rows, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemv_dp4a_nc_b(DevPtr qs, DevPtr d, DevPtr bias, DevPtr xq, DevPtr xd, DevPtr out,
                               std::uint32_t k, std::uint32_t rows, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemv_dp4a_nc_multi(DevPtr qs1, DevPtr d1, DevPtr b1, DevPtr o1, std::uint32_t n1, DevPtr qs2,
                                   DevPtr d2, DevPtr b2, DevPtr o2, std::uint32_t n2, DevPtr qs3, DevPtr d3,
                                   DevPtr b3, DevPtr o3, std::uint32_t n3, DevPtr qs4, DevPtr d4, DevPtr b4,
                                   DevPtr o4, std::uint32_t n4, DevPtr xq, DevPtr xd, std::uint32_t k,
                                   std::uint32_t count, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mt_dp4a(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                             std::uint32_t arg7, std::uint32_t arg8, StreamHandle s);
int launch_q8_0_gemm_mt_b(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr out, std::uint32_t k,
                          std::uint32_t arg8, std::uint32_t arg9, StreamHandle s);
int launch_q8_0_gemm_mma(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                         std::uint32_t arg7, std::uint32_t arg8, StreamHandle s);
int launch_q8_0_gemm_mma_ks(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr ws, DevPtr out, std::int32_t k,
                            std::int32_t n, std::int32_t m, StreamHandle s);
int launch_q8_0_gemm_mma_ks_b(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr ws, DevPtr out,
                              std::int32_t k, std::int32_t n, std::int32_t m, StreamHandle s);

// The Q/K/V product (split-K slices in `slices`, summed with the bias), then
// the rotary step, Q rows to q_out and K, V rows appended to the caches.
int launch_q8_0_gemm_mma_ks_qkv_rope(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr slices,
                                     DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                     std::uint32_t k, std::uint32_t hq, std::uint32_t hkv, std::uint32_t dh,
                                     std::uint32_t capacity, float f0, float f1, float f2, float f3, float f4,
                                     float f5, std::uint32_t m, std::uint32_t fp8, StreamHandle s);
int launch_q8_0_gemm_mma_ks_qkv_rope_paged(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr slices,
                                           DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                           std::uint32_t k, std::uint32_t hq, std::uint32_t hkv, std::uint32_t dh,
                                           float f0, float f1, float f2, float f3, float f4, float f5,
                                           std::uint32_t m, DevPtr block_table, std::uint32_t pages,
                                           std::uint32_t fp8, StreamHandle s);

// ---- Q8_0 products over MMQ activations (q8_0_mmq.cpp) ----------------------
int launch_q8_0_gemm_mmq(DevPtr qs, DevPtr d, DevPtr act, DevPtr ws, DevPtr out, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mmq_b(DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mmq_hi(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, std::uint32_t k, std::uint32_t n,
                            std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mmq_pipe(DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mmq_k128(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, std::uint32_t k, std::uint32_t n,
                              std::uint32_t m, StreamHandle s);
int launch_q8_0_gemm_mmq_pipe_sk(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, DevPtr ws, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, std::uint32_t wave, StreamHandle s);

// ---- 8-bit activation quantizers and sums (q8_quant.cpp) ---------------------
// The sum of `splits` partial planes of `count` floats into out (+ bias[i %
// n] when bias is not null), as kernel k1008, queued without a status read.
void launch_split_sum(DevPtr planes, DevPtr bias, DevPtr out, std::uint32_t count, std::uint32_t splits,
                      std::uint32_t n, StreamHandle s);
int launch_quantize_q8(DevPtr x, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s);
int launch_quantize_q8_relu2(DevPtr x, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s);
int launch_quantize_q8_sums(DevPtr x, DevPtr q, DevPtr sc, DevPtr sums, std::uint32_t n, StreamHandle s);
int launch_swiglu_quant_q8(DevPtr gate, DevPtr up, DevPtr q, DevPtr sc, std::uint32_t n, StreamHandle s);
int launch_rmsnorm_quant_q8_batch(DevPtr x, DevPtr w, DevPtr y, DevPtr q, DevPtr sc, std::uint32_t cols,
                                  float eps, std::uint32_t rows, StreamHandle s);
int launch_add_rmsnorm_quant_q8_batch(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr q, DevPtr sc,
                                      std::uint32_t cols, float eps, std::uint32_t rows, StreamHandle s);
int launch_quantize_q8_mmq(DevPtr x, DevPtr act, std::uint32_t cols, std::uint32_t rows, StreamHandle s);
int launch_quantize_q8_mmq_swiglu(DevPtr gate, DevPtr up, DevPtr act, std::uint32_t cols, std::uint32_t rows,
                                  StreamHandle s);
int launch_quantize_q8_mmq_geglu(DevPtr gate, DevPtr up, DevPtr act, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle s);
int launch_add_rmsnorm_quant_mmq(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr act, std::uint32_t cols,
                                 std::uint32_t rows, float eps, StreamHandle s);
int launch_add_rmsnorm_quant_mmq_b16(DevPtr res, DevPtr delta, DevPtr w, DevPtr y, DevPtr act, std::uint32_t cols,
                                     std::uint32_t rows, float eps, StreamHandle s);
int launch_mmq_sums(DevPtr act, DevPtr sums, std::uint32_t cols, std::uint32_t rows, StreamHandle s);
int launch_q8_sums_strided(DevPtr q, DevPtr sums, std::uint32_t cols, std::uint32_t rows, StreamHandle s);

// ---- f16, f32 and bf16 GEMMs (gemm_f16.cpp, gemm_f32.cpp, gemm_bf16.cpp) ------
int launch_f16_gemm(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                    StreamHandle s);
int launch_gemm_f32(DevPtr w, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                    StreamHandle s);
int launch_matvec_f32_batch(DevPtr w, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                            StreamHandle s);
int launch_matvec_ab_gate(DevPtr w, DevPtr x, DevPtr p, DevPtr q, DevPtr out_a, DevPtr out_b, std::uint32_t k,
                          std::uint32_t h, std::uint32_t m, StreamHandle s);
int launch_bf16_gemv_f32(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         StreamHandle s);
int launch_bf16_gemm_f32(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s);
int launch_bf16_gemm_small_m(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                             std::uint32_t m, StreamHandle s);
int launch_bf16_gemm_mma(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s);
int launch_bf16_qkv_gemm_mma(DevPtr w, DevPtr x, DevPtr yq, DevPtr yk, DevPtr yv, std::uint32_t k,
                             std::uint32_t nq, std::uint32_t nkv, std::uint32_t m, StreamHandle s);

// Forgets the cached switches, device facts and attribute results of these
// families (tests only).
void reset_matmul_caches_for_testing();

}  // namespace quillet::packs::cuda
