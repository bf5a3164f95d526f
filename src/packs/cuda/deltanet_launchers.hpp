#pragma once
// Built-in launchers of the recurrent-state layers: gated-DeltaNet gates,
// norms and splits (deltanet_gates.cpp), short convolutions
// (conv1d_deltanet.cpp), the token-by-token rule with verify and commit
// (deltanet_recurrent.cpp), the chunked rule (deltanet_chunked.cpp) and the
// Mamba2 layer (mamba2_ssm.cpp). Argument lists are those of
// slot_signatures.inc; record layouts are in recurrent_state.hpp.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// Places every launcher below in the built-in table (recurrent_entries.cpp).
void add_recurrent_entries(KernelTable& t);
// Forgets the cached switches of these families and the state precision (tests).
void reset_recurrent_caches_for_testing();

// ---- gates, norms and splits -------------------------------------------------
int launch_delta_gate(DevPtr alpha, DevPtr beta_in, DevPtr a, DevPtr dt_bias, DevPtr g, DevPtr beta,
                      std::uint32_t rows, std::uint32_t heads, StreamHandle s);
int launch_delta_gate_ab(DevPtr ab, DevPtr a, DevPtr dt_bias, DevPtr g, DevPtr beta, std::uint32_t rows,
                         std::uint32_t heads, StreamHandle s);
int launch_deltanet_alpha_beta_gate(DevPtr wa, DevPtr wa_scale, DevPtr wb, DevPtr wb_scale, DevPtr x, DevPtr a,
                                    DevPtr dt_bias, DevPtr g, DevPtr beta, std::uint32_t k, std::int32_t heads,
                                    StreamHandle s);
int launch_gated_rmsnorm(DevPtr x, DevPtr z, DevPtr w, DevPtr out, std::int32_t rows, std::uint32_t n, float eps,
                         StreamHandle s);
int launch_gated_rmsnorm_s(DevPtr x, DevPtr z, DevPtr w, DevPtr out, std::int32_t rows, std::uint32_t n, float eps,
                           std::uint32_t pitch, std::uint32_t heads, StreamHandle s);
int launch_deltanet_split_gqa_norm(DevPtr x, DevPtr q, DevPtr k, DevPtr v, std::int32_t rows, std::int32_t hk,
                                   std::int32_t hv, std::uint32_t d, StreamHandle s);
// Gated norm with E4M3 output: block-scaled (UE8M0 per 32 values) or one f32
// scale per row of heads x 128.
int launch_gated_rmsnorm_e4m3(DevPtr x, DevPtr z, DevPtr w, DevPtr out, DevPtr q, DevPtr qs, std::uint32_t rows,
                              std::uint32_t n, float eps, StreamHandle s);
int launch_gated_rmsnorm_e4m3_row(DevPtr x, DevPtr z, DevPtr w, DevPtr out, DevPtr q, DevPtr row_scale,
                                  std::uint32_t rows, std::uint32_t heads, std::uint32_t k, float eps, StreamHandle s);
void reset_gate_caches_for_testing();
int launch_deltanet_split_qkv(DevPtr src, DevPtr q, DevPtr k, DevPtr v, std::uint32_t d0, std::uint32_t d1,
                              std::uint32_t d2, std::uint32_t d3, StreamHandle s);

// ---- short convolutions ---------------------------------------------------------
int launch_causal_conv1d_silu(DevPtr x, DevPtr w, DevPtr out, std::uint32_t tokens, std::uint32_t channels,
                              std::int32_t width, StreamHandle s);
int launch_causal_conv1d_silu_qkv(DevPtr x, DevPtr w, DevPtr q, DevPtr k, DevPtr v, std::int32_t tokens,
                                  std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width,
                                  StreamHandle s);
int launch_causal_conv1d_silu_qkv_b16(DevPtr x, DevPtr w, DevPtr q, DevPtr k, DevPtr v, std::int32_t tokens,
                                      std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width,
                                      StreamHandle s);
int launch_causal_conv1d_silu_qkv_vl(DevPtr x, DevPtr w, DevPtr table, DevPtr q, DevPtr k, DevPtr v,
                                     std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d,
                                     std::int32_t width, StreamHandle s);
int launch_causal_conv1d_silu_qkv_vl_qkc(DevPtr x, DevPtr w, DevPtr table, DevPtr q, DevPtr k, DevPtr v,
                                         std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d,
                                         std::int32_t width, StreamHandle s);
int launch_conv_step(DevPtr window, DevPtr x, DevPtr w, DevPtr out, std::uint32_t channels, std::int32_t width,
                     StreamHandle s);
int launch_conv_step_slots(DevPtr windows, DevPtr x, DevPtr w, DevPtr out, DevPtr slots, std::int32_t rows,
                           std::int32_t channels, std::int32_t width, StreamHandle s);
int launch_conv_step_slots_s(DevPtr windows, DevPtr x, DevPtr w, DevPtr out, DevPtr slots, std::int32_t rows,
                             std::uint32_t channels, std::int32_t width, std::uint32_t pitch, StreamHandle s);
int launch_conv_ext_build_slots(DevPtr windows, DevPtr slots, DevPtr x, DevPtr ext, std::uint32_t rows,
                                std::uint32_t hist, std::uint32_t tokens, std::uint32_t channels, StreamHandle s);
int launch_conv_chunk_ext(DevPtr ext, DevPtr w, DevPtr out, std::uint32_t rows, std::uint32_t hist,
                          std::uint32_t tokens, std::uint32_t channels, std::uint32_t width, StreamHandle s);
int launch_conv_commit_slots(DevPtr ext, DevPtr windows, DevPtr slots, DevPtr accepted, std::uint32_t rows,
                             std::uint32_t hist, std::uint32_t tokens, std::uint32_t channels, StreamHandle s);
int launch_conv_win_store_vl(DevPtr x, DevPtr table, DevPtr windows, std::int32_t n_seqs, std::uint32_t hist,
                             std::uint32_t channels, StreamHandle s);
void reset_conv_caches_for_testing();

// ---- gated delta rule, token by token ------------------------------------------
// The process's DeltaNet state class (0 f32, 1 bf16, 2 f16, 3 E4M3), -1 when
// its switches were refused.
int deltanet_state_class();
int launch_gated_delta_recurrent_v2(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                    DevPtr snap, DevPtr out, std::int32_t rows, std::int32_t tokens,
                                    std::int32_t heads, std::int32_t d, StreamHandle s);
int launch_gated_delta_recurrent_v2_packed(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr desc,
                                           DevPtr state, DevPtr out, DevPtr copy1, DevPtr copy2, std::int32_t n,
                                           std::int32_t heads, std::int32_t d, StreamHandle s);
int launch_gated_delta_recurrent_v2f(DevPtr x, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state, DevPtr out,
                                     std::int32_t rows, std::int32_t hk, std::int32_t heads, std::int32_t d,
                                     StreamHandle s);
int launch_gated_delta_recurrent_v2f_g(DevPtr x, DevPtr gate_src, std::uint32_t col, std::int32_t pitch, DevPtr a,
                                       DevPtr dt_bias, DevPtr slots, DevPtr state, DevPtr out, std::int32_t rows,
                                       std::int32_t hk, std::int32_t heads, std::int32_t d, StreamHandle s);
int launch_gated_delta_verify_hold(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                   DevPtr out, std::int32_t rows, std::int32_t tokens, std::int32_t heads,
                                   std::int32_t d, StreamHandle s);
int launch_gated_delta_commit_walk(DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr accepted,
                                   DevPtr state, std::int32_t rows, std::int32_t tokens, std::int32_t heads,
                                   std::int32_t d, StreamHandle s);
int launch_state_restore_slots(DevPtr dst, DevPtr src, DevPtr dst_slots, DevPtr accepted, std::uint32_t rows,
                               std::uint32_t tokens, std::uint32_t heads, std::uint32_t dh, StreamHandle s);
int launch_gated_delta_step_f32(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                std::uint32_t tokens, std::uint32_t heads, std::uint32_t d, StreamHandle s);
int launch_gated_delta_step_slots(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr slots, DevPtr state,
                                  DevPtr out, std::uint32_t rows, std::uint32_t heads, std::uint32_t d,
                                  StreamHandle s);
int launch_gated_delta_step_state2(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state_in, DevPtr out,
                                   DevPtr state_out, std::uint32_t tokens, std::uint32_t heads, std::uint32_t d,
                                   StreamHandle s);

// ---- gated delta rule, chunked ----------------------------------------------------
int gated_delta_chunked_dispatch(bool vb16, DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state,
                                 DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::uint32_t tokens,
                                 std::uint32_t heads, std::uint32_t kdim, StreamHandle s);
int gated_delta_chunked_varlen(bool qkc, std::uint32_t kh, DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta,
                               DevPtr state, DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map,
                               std::uint32_t nctot, DevPtr seq_map, std::uint32_t nseq, std::uint32_t tokens,
                               std::uint32_t heads, std::uint32_t kdim, StreamHandle s);
int launch_gated_delta_chunked(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                               DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::int32_t tokens, std::int32_t heads,
                               std::int32_t d, StreamHandle s);
int launch_gated_delta_chunked_vb16(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                    DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::int32_t tokens,
                                    std::int32_t heads, std::int32_t d, StreamHandle s);
int launch_gated_delta_chunked_rs_vl(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                     DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map, std::int32_t chunks,
                                     DevPtr seq_map, std::int32_t n_seq, std::int32_t tokens, std::int32_t heads,
                                     std::int32_t d, StreamHandle s);
int launch_gated_delta_chunked_rs_vl_qkc(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state,
                                         DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map,
                                         std::int32_t chunks, DevPtr seq_map, std::int32_t n_seq, std::int32_t tokens,
                                         std::int32_t heads, std::int32_t hk, std::int32_t d, StreamHandle s);
void reset_dnc_caches_for_testing();

// ---- Mamba2 -------------------------------------------------------------------------
int launch_mamba_conv_step(DevPtr window, DevPtr x, DevPtr w, DevPtr bias, DevPtr out, std::uint32_t channels,
                           std::uint32_t width, StreamHandle s);
int launch_mamba_conv_seq(DevPtr window, DevPtr x, std::int32_t xoff, std::int32_t xpitch, DevPtr w, DevPtr bias,
                          DevPtr out, std::uint32_t channels, std::uint32_t width, std::int32_t tokens,
                          StreamHandle s);
int launch_mamba_conv_step_batch(DevPtr windows, DevPtr x, std::int32_t xoff, std::int32_t xpitch, DevPtr slots,
                                 DevPtr w, DevPtr bias, DevPtr out, std::uint32_t channels, std::uint32_t width,
                                 std::int32_t rows, StreamHandle s);
int launch_mamba2_scan_seq(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                           DevPtr dt_bias, DevPtr y, std::int32_t tokens, std::uint32_t heads, std::uint32_t p,
                           std::int32_t n, std::uint32_t groups, StreamHandle s);
int launch_mamba2_scan_seq_f16(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                               DevPtr dt_bias, DevPtr y, std::int32_t tokens, std::uint32_t heads, std::uint32_t p,
                               std::int32_t n, std::uint32_t groups, StreamHandle s);
int launch_mamba2_scan_seq_snap(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                                DevPtr dt_bias, DevPtr y, DevPtr snap, std::int32_t tokens, std::uint32_t heads,
                                std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s);
int launch_mamba2_scan_seq_snap_f16(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                                    DevPtr dt_bias, DevPtr y, DevPtr snap, std::int32_t tokens, std::uint32_t heads,
                                    std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s);
int launch_mamba2_scan_step_batch(DevPtr states, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr slots, DevPtr a,
                                  DevPtr d, DevPtr dt_bias, DevPtr y, std::int32_t rows, std::uint32_t heads,
                                  std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s);
int launch_mamba2_scan_step_batch_f16(DevPtr states, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr slots,
                                      DevPtr a, DevPtr d, DevPtr dt_bias, DevPtr y, std::int32_t rows,
                                      std::uint32_t heads, std::uint32_t p, std::int32_t n, std::uint32_t groups,
                                      StreamHandle s);
int launch_mamba_rmsnorm_gated_g(DevPtr x, DevPtr z, std::int32_t zpitch, DevPtr w, DevPtr out, std::int32_t rows,
                                 std::uint32_t width, std::uint32_t groups, float eps, StreamHandle s);
int launch_ssm_state_widen(DevPtr src, DevPtr dst, std::uint32_t n, StreamHandle s);
int launch_ssm_state_narrow(DevPtr src, DevPtr dst, std::uint32_t n, StreamHandle s);
void reset_mamba_caches_for_testing();

}  // namespace quillet::packs::cuda
