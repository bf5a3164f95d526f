#pragma once
// Built-in launchers of the attention families: decode (single, batched,
// paged, split-K partials and their combine, grouped and tensor-core
// variants), prefill (contiguous, paged, tiled, packed), speculative
// verification, vision and window attention, the KV appends with their fused
// QK-norm and rotary forms, and the speech encoder and decoder kernels. Each
// takes its slot's argument list from slot_signatures.inc, the stream last.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// ---- decode -------------------------------------------------------------------
int launch_attn_decode_single(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, std::uint32_t u1,
                              std::uint32_t u2, std::uint32_t u3, std::uint32_t u4, std::uint32_t u5,
                              std::uint32_t u6, float scale, StreamHandle s);
int launch_attn_decode_batch(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                             std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                             std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window,
                             std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s);
int launch_attn_decode_batch_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                   std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                   std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                   StreamHandle s);
int launch_attn_decode_batch_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                    DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                    std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                    std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                    std::uint32_t half_io, StreamHandle s);
int launch_attn_decode_fmha16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                              std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                              StreamHandle s);
int launch_attn_decode_batch_partial(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                     DevPtr slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                     std::uint32_t head_dim, std::uint32_t slot_capacity, std::uint32_t kv_width,
                                     std::uint32_t window, std::uint32_t n_splits, std::uint32_t rows, float scale,
                                     std::uint32_t fp8, StreamHandle s);
int launch_attn_decode_batch_partial_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                           DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                           std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                           std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                                           std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s);
int launch_attn_decode_batch_partial_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml,
                                            DevPtr pos, DevPtr slots, DevPtr block_table,
                                            std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                            std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                            std::uint32_t window, std::uint32_t n_splits, std::uint32_t rows,
                                            float scale, std::uint32_t fp8, std::uint32_t half_io, StreamHandle s);
int launch_attn_decode_batch_combine(DevPtr part_out, DevPtr part_ml, DevPtr sinks, DevPtr out,
                                     std::uint32_t n_heads, std::uint32_t head_dim, std::uint32_t n_splits,
                                     std::uint32_t rows, StreamHandle s);
int launch_attn_decode_batch_combine2(DevPtr part_out, DevPtr part_ml, DevPtr sinks, DevPtr out,
                                      std::uint32_t n_heads, std::uint32_t head_dim, std::uint32_t n_splits,
                                      std::uint32_t rows, std::uint32_t half_out, StreamHandle s);
int launch_attn_decode_fused_gqa16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                   std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                   std::uint32_t window, std::uint32_t rows, std::uint32_t max_pos, float scale,
                                   std::uint32_t fp8, StreamHandle s);
int launch_attn_decode_tc5_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                 DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                 std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                 std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                 StreamHandle s);

// ---- prefill ------------------------------------------------------------------
int launch_attn_prefill(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                        std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                        std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows,
                        float scale, std::uint32_t fp8, StreamHandle s);
int launch_attn_prefill_f16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                            std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                            std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window,
                            std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s);
int launch_attn_prefill_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                              std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                              StreamHandle s);
int launch_attn_prefill_f16_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                  DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                  std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                  std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                  StreamHandle s);
int launch_attn_prefill_f16_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                   std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                   std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                   std::uint32_t half_io, StreamHandle s);
int launch_attn_prefill_batch(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr tile_starts, DevPtr tile_slots, std::uint32_t n_tiles, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t slot_capacity,
                              std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows, float scale,
                              std::uint32_t fp8, StreamHandle s);
int launch_attn_prefill_batch_f16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                  DevPtr tile_starts, DevPtr tile_slots, std::uint32_t n_tiles, std::uint32_t n_heads,
                                  std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t slot_capacity,
                                  std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows, float scale,
                                  std::uint32_t fp8, StreamHandle s);
int launch_attn_prefill_f16_paged_vl(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr row_info,
                                     DevPtr runs, std::uint32_t n_runs, DevPtr block_table,
                                     std::uint32_t pages_per_slot, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                     std::uint32_t head_dim, std::uint32_t kv_width, std::uint32_t window,
                                     float scale, std::uint32_t fp8, StreamHandle s);

// ---- speculative verification ------------------------------------------------------
// The configuration behind slots 177, 298, 266 and 425: mode bits 0-29 the
// split count, bit 31 finalize, bit 30 the second finalize form.
int spec_attn_configure(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                        DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                        std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width, std::uint32_t window,
                        std::uint32_t mode, std::uint32_t rows, std::uint32_t spec_width, float scale,
                        std::uint32_t fp8, bool half_q, StreamHandle s);
int launch_attn_spec_batch_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                 DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                 std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                 std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                                 std::uint32_t rows, std::uint32_t spec_width, float scale, std::uint32_t fp8,
                                 StreamHandle s);
int launch_attn_spec_batch_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                  DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                  std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                  std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                                  std::uint32_t rows, std::uint32_t spec_width, float scale, std::uint32_t fp8,
                                  std::uint32_t half_q, StreamHandle s);
int launch_attn_spec_batch_fin(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                               DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                               std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                               std::uint32_t window, std::uint32_t rows, std::uint32_t spec_width, float scale,
                               std::uint32_t fp8, StreamHandle s);
int launch_attn_spec_batch_fin_e4s(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos,
                                   DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                   std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                   std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows,
                                   std::uint32_t spec_width, float scale, std::uint32_t fp8, StreamHandle s);
int launch_attn_spec_batch_fin_e4(DevPtr q, DevPtr k, DevPtr v, DevPtr out, DevPtr part_ml, DevPtr pos, DevPtr slots,
                                  DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                  std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                  std::uint32_t window, std::uint32_t rows, std::uint32_t spec_width, float scale,
                                  std::uint32_t fp8, StreamHandle s);
int launch_attn_spec_lco_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr a6, DevPtr a7,
                               DevPtr a8, DevPtr pos, DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                               std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                               std::uint32_t kv_width, std::uint32_t window, std::uint32_t n_splits,
                               std::uint32_t rows, std::uint32_t spec_width, float scale, std::uint32_t mode,
                               StreamHandle s);

// ---- vision and window attention ---------------------------------------------------
int vision_attn_launch(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t tokens, std::uint32_t key_tokens,
                       std::uint32_t heads, std::uint32_t head_dim, std::uint32_t batch, float scale, StreamHandle s);
int launch_vision_attn(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t tokens, std::uint32_t heads,
                       std::uint32_t head_dim, float scale, StreamHandle s);
int launch_vision_attn_x(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t q_tokens, std::uint32_t k_tokens,
                         std::uint32_t heads, std::uint32_t head_dim, std::uint32_t batch, float scale,
                         StreamHandle s);
int launch_sam_attn(DevPtr q, DevPtr k, DevPtr v, DevPtr rel_h, DevPtr rel_w, DevPtr out, std::uint32_t n,
                    std::uint32_t g, std::uint32_t heads, std::uint32_t head_dim, float scale, StreamHandle s);

// ---- KV appends and fused QK norm, rotary and append --------------------------------
int launch_kv_append_batch(DevPtr src, DevPtr cache, DevPtr pos, DevPtr slots, std::uint32_t kv_width,
                           std::uint32_t slot_capacity, std::uint32_t rows, std::uint32_t fp8, StreamHandle s);
int launch_kv_append_batch_paged(DevPtr src, DevPtr cache, DevPtr pos, DevPtr slots, DevPtr block_table,
                                 std::uint32_t pages_per_slot, std::uint32_t kv_width, std::uint32_t rows,
                                 std::uint32_t fp8, StreamHandle s);
int launch_q_norm_rope(DevPtr x, DevPtr weight, DevPtr out, DevPtr pos, std::uint32_t n_heads, std::int32_t head_dim,
                       float eps, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                       StreamHandle s);
int launch_k_norm_rope_append(DevPtr k, DevPtr weight, DevPtr k_cache, DevPtr pos, DevPtr slots,
                              std::uint32_t n_kv_heads, std::int32_t head_dim, std::int32_t slot_capacity, float eps,
                              float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                              std::int32_t fp8, StreamHandle s);
int launch_qkv_norm_rope_append(DevPtr qkv, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_cache, DevPtr v_cache,
                                DevPtr pos, DevPtr slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                std::int32_t head_dim, std::int32_t slot_capacity, float eps, float f0, float f1,
                                float f2, float f3, float f4, float f5, std::uint32_t rows, std::int32_t fp8,
                                StreamHandle s);
int launch_qkv_rope_append_batch(DevPtr qkv, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                 std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                 std::uint32_t slot_capacity, float f0, float f1, float f2, float f3, float f4,
                                 float f5, std::uint32_t rows, std::uint32_t fp8, StreamHandle s);
int launch_qkv_rope_append_batch_paged(DevPtr qkv, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                                       DevPtr slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                       std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4,
                                       float f5, std::uint32_t rows, DevPtr block_table, std::uint32_t pages_per_slot,
                                       std::uint32_t fp8, StreamHandle s);
int launch_rope_norm_qk_append_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                                     DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                     float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                                     std::uint32_t fp8, StreamHandle s);
// The norm-rope batch family and its dispatch (slots 198, 292, 296, 365, 366).
int qkv_norm_rope_dispatch(DevPtr q_in, DevPtr k_in, DevPtr v_in, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_out,
                           DevPtr v_out, DevPtr pos, DevPtr table, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, bool in_bf16, bool out_half, bool variant_b, bool variant_c,
                           StreamHandle s);
#define QL_NR_DECL_ARGS                                                                                        \
  DevPtr q_in, DevPtr k_in, DevPtr v_in, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_out, DevPtr v_out,       \
      DevPtr pos, DevPtr table, std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,       \
      float eps, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows
int launch_qkv_norm_rope_batch(QL_NR_DECL_ARGS, StreamHandle s);
int launch_qkv_norm_rope_batch2(QL_NR_DECL_ARGS, std::int32_t in_bf16, StreamHandle s);
int launch_qkv_norm_rope_batch3(QL_NR_DECL_ARGS, std::int32_t in_bf16, std::int32_t out_half, StreamHandle s);
int launch_qkv_norm_rope_batch4(QL_NR_DECL_ARGS, std::int32_t in_bf16, std::int32_t out_half, std::int32_t variant_b,
                                StreamHandle s);
int launch_qkv_norm_rope_batch5(QL_NR_DECL_ARGS, std::int32_t in_bf16, std::int32_t out_half, std::int32_t variant_b,
                                std::int32_t variant_c, StreamHandle s);
#undef QL_NR_DECL_ARGS
// Gemma's fused QKV norm, rotary and append (slots 174, 178, 189, 368, 421).
#define QL_GQ_DECL_ARGS                                                                                         \
  DevPtr q_rows, DevPtr k_rows, DevPtr v_rows, DevPtr wq, DevPtr wk, DevPtr aux_out, DevPtr k_cache,            \
      DevPtr v_cache, DevPtr pos, DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t pages_per_slot, \
      std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t u1,               \
      std::uint32_t rows, float x1, float x2
int launch_gemma_qkv_nra(QL_GQ_DECL_ARGS, StreamHandle s);
int launch_gemma_qkv_nra_f8(QL_GQ_DECL_ARGS, std::uint32_t fp8, StreamHandle s);
int launch_gemma_qkv_nra2(QL_GQ_DECL_ARGS, std::uint32_t fp8, std::uint32_t u2, StreamHandle s);
int gemma_qkv_dispatch(QL_GQ_DECL_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                       std::uint32_t flag_b, bool act_bf16, StreamHandle s);
int launch_gemma_qkv_nra3(QL_GQ_DECL_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                          std::uint32_t flag_b, StreamHandle s);
int launch_gemma_qkv_nra3_b16(QL_GQ_DECL_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                              std::uint32_t flag_b, StreamHandle s);
#undef QL_GQ_DECL_ARGS
int kv_nra_dispatch(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                    DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                    std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                    std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, std::uint32_t flag_b,
                    std::uint32_t flag_r, StreamHandle s);
int launch_kv_nra_rows3(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                        DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                        std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                        std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, std::uint32_t flag_b,
                        std::uint32_t flag_r, StreamHandle s);
// Forms of slot 367 with fixed flags: f32 activations with both flags, and
// the activation type given with both flags.
int launch_kv_nra_rows_f32(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                           DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, std::uint32_t fp8, StreamHandle s);
int launch_kv_nra_rows_act(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                           DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, StreamHandle s);
// Fused query/key norm, rotary and append of projection rows (nra_rows.cpp):
// separate q, k and v sources, or one gated projection row holding all three.
int launch_lag_qk_nra_rows(DevPtr q_src, std::uint32_t q_off, std::uint32_t q_pitch, DevPtr k_src,
                           std::uint32_t k_off, std::uint32_t k_pitch, DevPtr v_src, std::uint32_t v_pitch, DevPtr wq,
                           DevPtr wk, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                           DevPtr section_pos, DevPtr block_table, std::uint32_t w1, std::uint32_t n_heads,
                           std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t rot, float eps, float f0,
                           float f1, float f2, float f3, float f4, float f5, std::int32_t s0, std::int32_t s1,
                           std::int32_t s2, std::int32_t s3, std::uint32_t rows, std::uint32_t fp8, StreamHandle s);
int launch_q36_qkg_nra_rows(DevPtr src, std::uint32_t q_off, std::uint32_t pitch, std::uint32_t k_off,
                            std::uint32_t v_off, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr gate_out, DevPtr k_cache,
                            DevPtr v_cache, DevPtr pos, DevPtr slots, DevPtr section_pos, DevPtr block_table,
                            std::uint32_t w1, std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                            std::uint32_t rot, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                            std::int32_t s0, std::int32_t s1, std::int32_t s2, std::int32_t s3, std::uint32_t rows,
                            std::uint32_t fp8, StreamHandle s);
int launch_byte_rows_copy(DevPtr src, DevPtr dst, DevPtr a, DevPtr b, DevPtr c, std::uint32_t e, std::uint32_t f,
                          std::uint32_t g, StreamHandle s);

}  // namespace quillet::packs::cuda
