#pragma once
// Built-in launchers of the speech towers: the Whisper encoder and decoder
// (fused QKV splits, cache stores, decoder attention with its split combine,
// cross-attention probabilities, embeddings, layer norms to f16, bias + GELU,
// timestamp rules) and the Granite conformer encoder (bias + activations,
// depthwise convolution with folded batch norm, chunked attention with
// relative positions, scaled residual norms). Stream last, status returned.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// ---- Whisper ------------------------------------------------------------------------
int launch_whisper_dec_attn(DevPtr q, DevPtr qbias, DevPtr kcache, DevPtr vcache, DevPtr idx, DevPtr lens, DevPtr out,
                            DevPtr partial, std::uint32_t kv_len, std::uint32_t a, std::uint32_t b,
                            std::uint32_t heads, std::uint32_t head_dim, std::uint32_t rows, float scale,
                            std::int32_t cache_type, StreamHandle s);
int launch_whisper_xattn_probs(DevPtr q, DevPtr qbias, DevPtr kcache, DevPtr i1, DevPtr i2, DevPtr probs,
                               std::uint32_t f, std::uint32_t g, std::uint32_t h, std::uint32_t head_dim,
                               std::uint32_t gx, std::uint32_t gy, float scale, std::int32_t cache_type,
                               StreamHandle s);
int launch_whisper_qkv_split(DevPtr qkv, DevPtr bias_q, DevPtr bias_v, DevPtr q, DevPtr kcache, DevPtr vcache,
                             DevPtr i1, DevPtr i2, std::uint32_t width, std::uint32_t c, std::uint32_t rows,
                             std::int32_t cache_type, StreamHandle s);
int launch_whisper_enc_qkv_split(DevPtr qkv, DevPtr bias_q, DevPtr bias_v, DevPtr q, DevPtr k, DevPtr v,
                                 std::uint32_t width, std::uint32_t rows, StreamHandle s);
int launch_whisper_kv_append(DevPtr src, DevPtr bias, DevPtr cache, DevPtr pos, std::uint32_t rows, std::uint32_t a,
                             std::uint32_t c, std::uint32_t gy, std::int32_t cache_type, StreamHandle s);
int launch_whisper_kv_store_slots(DevPtr src, DevPtr bias, DevPtr dst, DevPtr idx, std::uint32_t rows,
                                  std::uint32_t a, std::uint32_t b, std::uint32_t c, std::int32_t cache_type,
                                  std::uint32_t count, StreamHandle s);
int launch_whisper_kv_store(DevPtr src, DevPtr bias, DevPtr dst, DevPtr idx, std::uint32_t rows, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c, std::int32_t cache_type, StreamHandle s);
int launch_whisper_embed_pos(DevPtr tok_table, DevPtr pos_table, DevPtr tokens, DevPtr positions, DevPtr out,
                             std::uint32_t width, std::uint32_t rows, StreamHandle s);
int launch_whisper_ln_f16(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr out, std::uint32_t rows, std::uint32_t width,
                          float eps, StreamHandle s);
int launch_whisper_res_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                              std::uint32_t rows, std::uint32_t width, float eps, StreamHandle s);
int launch_whisper_bias_gelu_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                                 StreamHandle s);
int launch_whisper_ts_rules(DevPtr logits, DevPtr history, std::uint32_t rows, std::uint32_t vocab, std::uint32_t c,
                            std::uint32_t d, std::uint32_t e, std::uint32_t f, StreamHandle s);

// ---- Granite speech conformer ----------------------------------------------------------
int launch_gs_bias_silu_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                            StreamHandle s);
int launch_gs_bias_glu(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width, StreamHandle s);
int launch_gs_dwconv_bn_silu_f16(DevPtr x, DevPtr w, DevPtr scale, DevPtr shift, DevPtr out, std::uint32_t rows,
                                 std::uint32_t channels, std::uint32_t ksize, StreamHandle s);
int launch_gs_conf_attn(DevPtr qkv, DevPtr out, DevPtr rel, std::uint32_t rows, std::uint32_t ctx,
                        std::uint32_t heads, std::uint32_t head_dim, std::uint32_t max_rel, float scale,
                        StreamHandle s);
int launch_gs_bias_softmax_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                               StreamHandle s);
int launch_gs_res_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                         std::uint32_t rows, std::uint32_t width, float factor, float eps, StreamHandle s);
int launch_gs_post_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                          std::uint32_t rows, std::uint32_t width, float factor, float eps, StreamHandle s);

}  // namespace quillet::packs::cuda
