#pragma once
// Built-in launchers of the norm, element-wise, rotary/embedding, row,
// sampling and speculative families. Each takes its slot's argument list from
// slot_signatures.inc, the stream last, and returns its status.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

// ---- normalization ----------------------------------------------------------
int launch_rmsnorm(DevPtr x, DevPtr w, DevPtr y, std::uint32_t n, float eps, StreamHandle s);
int launch_rmsnorm_batch(DevPtr x, DevPtr w, DevPtr y, std::uint32_t n, float eps, std::uint32_t rows,
                         StreamHandle s);
int launch_add_rmsnorm_batch(DevPtr h, DevPtr d, DevPtr w, DevPtr y, std::uint32_t n, float eps,
                             std::uint32_t rows, StreamHandle s);
int launch_layernorm(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr y, std::uint32_t rows, std::uint32_t n, float eps,
                     StreamHandle s);
int launch_rmsnorm_add_scale(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale,
                             std::uint32_t rows, StreamHandle s);
int launch_rmsnorm_add_scale2(DevPtr h, DevPtr x, DevPtr w, std::uint32_t n, float eps, float scale,
                              std::uint32_t rows, std::int32_t bf16, StreamHandle s);
// RMS normalisation of one row, y = x / rms(x) x w (w null: unit weight); the
// row arithmetic every norm kernel and the fused QK-norm appends share.
void rms_norm_row(const float* x, const float* w, float* y, std::uint32_t n, float eps);
// LayerNorm of one row, y = (x - mean) / sqrt(var + eps) x gamma + beta (the
// row arithmetic of every LayerNorm kernel); y may be x.
void layer_norm_row(const float* x, const float* gamma, const float* beta, float eps, std::uint32_t n, float* y);
// Split count of the post-norm add (QUILLET_RMSAS_C), cached for the process.
std::uint32_t rmsas_splits(std::uint32_t rows);
void reset_norm_caches_for_testing();

// ---- element-wise and activations ------------------------------------------
int launch_add_inplace_b16(DevPtr y, DevPtr x, std::uint32_t n, StreamHandle s);
int launch_scale_add(DevPtr y, DevPtr x, float sc, std::uint32_t n, StreamHandle s);
int launch_add_scaled(DevPtr y, DevPtr x, float sc, std::uint32_t n, StreamHandle s);
int launch_scale_f32(DevPtr y, float sc, std::uint32_t n, StreamHandle s);
int launch_softcap(DevPtr y, std::uint32_t n, float c, StreamHandle s);
int launch_gelu(DevPtr y, std::uint64_t n, StreamHandle s);
int launch_bias_add(DevPtr y, DevPtr bias, std::uint32_t rows, std::uint32_t cols, StreamHandle s);
int launch_mul_sigmoid(DevPtr y, DevPtr x, std::uint32_t n, StreamHandle s);
int launch_mul_softplus_head(DevPtr y, DevPtr x, std::uint32_t a, std::uint32_t b, std::uint32_t c, StreamHandle s);
int launch_swiglu(DevPtr g, DevPtr u, std::uint32_t n, StreamHandle s);
int launch_geglu(DevPtr g, DevPtr u, std::uint32_t n, StreamHandle s);
int launch_geglu_pair(DevPtr buf, std::uint32_t n, std::uint32_t rows, StreamHandle s);
int launch_swiglu_pair(DevPtr buf, std::uint32_t n, std::uint32_t rows, StreamHandle s);
int launch_swiglu_fused(DevPtr in, DevPtr out, std::uint32_t n, std::uint32_t rows, StreamHandle s);
int launch_swiglu_fused_e4m3(DevPtr in, DevPtr q, DevPtr scales, std::uint32_t n, std::uint32_t rows,
                             StreamHandle s);
int launch_split_qg(DevPtr in, DevPtr q, DevPtr gate, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                    StreamHandle s);
int launch_row_quantize_u8(DevPtr in, DevPtr q, DevPtr scales, std::uint32_t n, std::uint32_t rows,
                           StreamHandle s);
void reset_elementwise_caches_for_testing();
int launch_rows3_quantize_u8(DevPtr a, DevPtr b, DevPtr c, DevPtr q, DevPtr s, std::uint32_t e, std::uint32_t f,
                             std::uint32_t g, std::uint32_t rows, StreamHandle st);
void reset_rows3_caches_for_testing();
int launch_convert_f32_f16(DevPtr x, DevPtr y, std::uint64_t n, StreamHandle s);
// Slot 353: blocks x 32 bf16 values to f32.
int launch_convert_bf16_f32(DevPtr x, DevPtr y, std::uint64_t blocks, StreamHandle s);
// Slot 1: GGUF MXFP4 blocks (17 bytes, 32 values) to f32.
int launch_mxfp4_dequant(DevPtr x, DevPtr y, std::uint64_t blocks, StreamHandle s);
float silu(float v);
float sigmoid(float v);
float softplus(float v);
float gelu_tanh(float v);

// ---- slots without an engine caller -----------------------------------------
int launch_rope_yarn(DevPtr x, std::uint32_t a, std::uint32_t b, std::uint32_t c, float f0, float f1, float f2,
                     float f3, float f4, float f5, StreamHandle s);
int launch_softmax_row(DevPtr y, std::uint32_t n, float sc, StreamHandle s);
int launch_swiglu_ext(DevPtr y, DevPtr x, std::uint32_t n, float alpha, float limit, StreamHandle s);
int launch_rows_combine_f32(DevPtr y, DevPtr a, DevPtr b, std::uint32_t c, std::uint32_t n, StreamHandle s);

// ---- rotary embeddings and embedding gathers --------------------------------
int launch_rope_yarn_batch(DevPtr x, DevPtr pos, std::uint32_t heads, std::uint32_t head_dim, float theta_scale,
                           float freq_scale, float corr_low, float corr_high, float ext_factor, float attn_factor,
                           std::uint32_t tokens, StreamHandle s);
int launch_rope_yarn_batch_norm(DevPtr x, DevPtr pos, std::uint32_t heads, std::uint32_t head_dim,
                                float theta_scale, float freq_scale, float corr_low, float corr_high,
                                float ext_factor, float attn_factor, std::uint32_t tokens, StreamHandle s);
int launch_rope_factors_batch(DevPtr x, DevPtr pos, DevPtr factors, std::uint32_t heads, std::uint32_t head_dim,
                              float theta_scale, float freq_scale, float corr_low, float corr_high, float ext_factor,
                              float attn_factor, std::uint32_t tokens, StreamHandle s);
int launch_rope_factors_batch_norm(DevPtr x, DevPtr pos, DevPtr factors, std::uint32_t heads,
                                   std::uint32_t head_dim, float theta_scale, float freq_scale, float corr_low,
                                   float corr_high, float ext_factor, float attn_factor, std::uint32_t tokens,
                                   StreamHandle s);
int launch_mrope(DevPtr x, DevPtr pos, std::uint32_t tokens, std::uint32_t heads, std::uint32_t head_dim,
                 std::uint32_t rot, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t s0,
                 std::uint32_t s1, std::uint32_t s2, std::uint32_t s3, StreamHandle s);
int launch_embed_gather(DevPtr table, DevPtr id, DevPtr out, std::uint32_t n, StreamHandle s);
int launch_embed_gather_batch(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens,
                              StreamHandle s);
int launch_embed_gather_q8(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens, float scale,
                           StreamHandle s);
int launch_embed_gather_bf16(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens,
                             float scale, StreamHandle s);

// The YaRN rotation of one pair (host reference and kernels share it).
struct YarnParams {
  float theta_scale, freq_scale, corr_low, corr_high, ext_factor, attn_factor;
};
void yarn_rotate(float& a, float& b, float pos, std::uint32_t pair, float freq_divisor, const YarnParams& p);

// The same angles for every pair [0, half) of a head at once, bit-identical
// to yarn_rotate's: the per-pair powers and ramps are computed once per
// parameter set, cos and sin once per position (the heads of a token share
// them, also across objects of one thread). Storage is per thread: one object
// per host body at a time.
class YarnAngles {
 public:
  // `factors` (may be null) divide each pair's frequency.
  YarnAngles(const YarnParams& p, const float* factors, std::uint32_t half);
  // Makes cos()/sin() those of `pos` (scaled by the attention factor).
  void at(float pos);
  const float* cos() const { return cos_; }
  const float* sin() const { return sin_; }

 private:
  YarnParams p_;
  const float* factors_;
  std::uint32_t half_;
  float mscale_;
  float* base_;
  float* ramp_;
  float* cos_;
  float* sin_;
};

// ---- vision rows, image front end, 2-D rotary ------------------------------
int rope2d_launch(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t head_dim,
                  float base, bool neox, StreamHandle s);
int launch_rope2d_neox(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t hd,
                       float base, StreamHandle s);
int launch_rope2d(DevPtr x, DevPtr xpos, DevPtr ypos, std::uint32_t c1, std::uint32_t c2, std::uint32_t hd, float base,
                  std::uint32_t flag, StreamHandle s);
int launch_layernorm_f16(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr y, std::uint32_t rows, std::uint32_t cols,
                         float eps, StreamHandle s);
int launch_gelu_bias_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t cols, StreamHandle s);
int launch_gelu_tanh_bias_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t cols,
                              StreamHandle s);
int launch_add_bias_res(DevPtr x, DevPtr res, DevPtr bias, std::uint32_t rows, std::uint32_t cols, StreamHandle s);
int launch_gather_rows_avg(DevPtr src, DevPtr index, DevPtr out, std::uint32_t rows, std::uint32_t group,
                           std::uint32_t cols, StreamHandle s);
int launch_pixel_shuffle_rows(DevPtr src, DevPtr index, DevPtr out, std::uint32_t rows, std::uint32_t count,
                              std::uint32_t width, StreamHandle s);
int launch_gelu_erf(DevPtr x, std::uint64_t n, StreamHandle s);
int launch_add_rows_bcast(DevPtr x, DevPtr src, std::uint32_t rows, std::uint32_t src_rows, std::uint32_t cols,
                          StreamHandle s);
int launch_moe_scale_w(DevPtr w, DevPtr ids, DevPtr scale, std::uint32_t n, StreamHandle s);
int launch_ocr_patches_u8(DevPtr img, DevPtr out, float m0, float m1, float m2, float s0, float s1, float s2,
                          std::uint32_t images, std::uint32_t side, std::int32_t patch, StreamHandle s);
float gelu_erf(float v);
int launch_rope_qk_append_paged_ring(DevPtr q, DevPtr k, DevPtr v, DevPtr k_cache, DevPtr v_cache, DevPtr extra,
                                     DevPtr pos, DevPtr slot, DevPtr block_table, std::uint32_t bt_width,
                                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, float f0,
                                     float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                                     std::uint32_t ring, std::uint32_t kv_fp8, StreamHandle s);
int launch_mrope_vision(DevPtr x, DevPtr pos, std::uint32_t rows, std::uint32_t heads, std::uint32_t rot, float theta,
                        StreamHandle s);
int launch_mrope_vision_bias(DevPtr x, DevPtr bias, DevPtr pos, std::uint32_t rows, std::uint32_t heads,
                             std::uint32_t rot, float theta, StreamHandle s);

// ---- KV block transfer ------------------------------------------------------
int launch_kv_gather_blocks(DevPtr planes, DevPtr ids, DevPtr staging, std::uint64_t extent, std::uint64_t span,
                            std::uint32_t n_planes, std::uint32_t n_blocks, StreamHandle s);
int launch_kv_scatter_blocks(DevPtr planes, DevPtr ids, DevPtr staging, std::uint64_t extent, std::uint64_t span,
                             std::uint32_t n_planes, std::uint32_t n_blocks, StreamHandle s);
std::uint32_t kv_transfer_grid_x(std::uint64_t span);

// ---- row utilities ----------------------------------------------------------
int launch_argmax_rows(DevPtr x, DevPtr out, std::uint32_t rows, std::uint32_t n, StreamHandle s);
int launch_argmax_top2_rows(DevPtr x, DevPtr first, DevPtr second, DevPtr values, std::uint32_t d,
                            std::uint32_t rows, std::uint32_t n, StreamHandle s);
int launch_argmax_rows_reduce(DevPtr x, std::uint32_t n, DevPtr maxima, DevPtr indices, std::uint32_t rows,
                              DevPtr o1, DevPtr o2, DevPtr o3, DevPtr o4, DevPtr o5, StreamHandle s);
int launch_row_slice2_gate(DevPtr src, std::uint32_t stride, std::uint32_t rows, DevPtr d1, std::uint32_t o1,
                           std::uint32_t w1, DevPtr d2, std::uint32_t o2, std::uint32_t w2, std::uint32_t o3,
                           std::uint32_t w3, DevPtr p1, DevPtr p2, DevPtr out1, DevPtr out2, StreamHandle s);
int launch_row_slice(DevPtr src, DevPtr dst, std::uint32_t stride, std::uint32_t offset, std::uint32_t width,
                     std::uint32_t rows, StreamHandle s);
int launch_row_slice4(DevPtr src, std::uint32_t stride, std::uint32_t rows, DevPtr d0, std::uint32_t o0,
                      std::uint32_t w0, DevPtr d1, std::uint32_t o1, std::uint32_t w1, DevPtr d2, std::uint32_t o2,
                      std::uint32_t w2, DevPtr d3, std::uint32_t o3, std::uint32_t w3, StreamHandle s);
int launch_copy_rows_strided(DevPtr src, std::uint32_t col, std::uint32_t stride, DevPtr dst, std::uint32_t cols,
                             std::uint32_t rows, StreamHandle s);
int launch_batched_copy(DevPtr entries, std::uint32_t count, StreamHandle s);
int launch_bump_rows_u32(DevPtr a, DevPtr b, std::uint32_t n, StreamHandle s);
int launch_u32_addk(DevPtr p, std::uint32_t n, std::uint32_t k, StreamHandle s);
std::uint32_t batched_copy_blocks_per_copy(std::uint32_t count);

// ---- sampling ---------------------------------------------------------------
int launch_sample_rows(DevPtr logits, DevPtr rows, DevPtr out, std::uint32_t r, std::uint32_t v, StreamHandle s);
int launch_topk_rows(DevPtr logits, DevPtr rows, DevPtr out, std::uint32_t r, std::uint32_t v, std::uint32_t k,
                     StreamHandle s);
int launch_sample_rows_t(DevPtr logits, DevPtr rows, DevPtr trunc, DevPtr out, std::uint32_t r, std::uint32_t v,
                         StreamHandle s);
int launch_sample_rows_p(DevPtr logits, DevPtr rows, DevPtr trunc, DevPtr out, std::uint32_t r, std::uint32_t v,
                         StreamHandle s);
void reset_sampling_caches_for_testing();

// ---- speculative bookkeeping and registries ---------------------------------
int launch_pipe_advance(DevPtr src, DevPtr out1, DevPtr out2, std::uint32_t n, StreamHandle s);
int launch_hrow_gather(DevPtr src, DevPtr idx, DevPtr out, std::uint32_t rows, std::uint32_t width, StreamHandle s);
int launch_spec_xh_stitch(DevPtr x, DevPtr h, DevPtr out, std::uint32_t rows, std::uint32_t width, StreamHandle s);
int launch_spec_toks(DevPtr table, DevPtr draft, DevPtr out, std::uint32_t rows, std::uint32_t width, std::int32_t e,
                     StreamHandle s);
int launch_spec_accept(DevPtr sampled, DevPtr draft, DevPtr table, DevPtr d, DevPtr strip, std::uint32_t rows,
                       std::int32_t e, std::uint32_t stride, StreamHandle s);
int launch_spec_prep(DevPtr sampled, DevPtr draft, DevPtr table, DevPtr state1, DevPtr strip, DevPtr state2,
                     DevPtr state3, DevPtr state4, std::uint32_t rows, std::int32_t e, std::uint32_t stride,
                     std::uint32_t flag, StreamHandle s);
int launch_spec_hgather(DevPtr src, DevPtr strip, DevPtr table, DevPtr dst, std::uint32_t rows, std::uint32_t width,
                        std::uint32_t stride, StreamHandle s);
int launch_draft_rs(DevPtr a, DevPtr b, DevPtr c, DevPtr d, DevPtr e, DevPtr f, DevPtr g, std::uint32_t rows,
                    std::uint32_t h, std::uint32_t l, StreamHandle s);
int launch_spec_rs_resolve(DevPtr target, DevPtr draft, DevPtr qdraft, DevPtr c, DevPtr e, DevPtr out,
                           std::uint32_t rows, std::uint32_t f, std::uint32_t g, std::uint32_t h, StreamHandle s);
int launch_dflash_rs_resolve(DevPtr logits, DevPtr rowcfg, DevPtr trunc, DevPtr a, DevPtr b, DevPtr c, DevPtr d,
                             DevPtr out, std::uint32_t rows, std::uint32_t h, std::uint32_t l, std::uint32_t m,
                             std::uint32_t o, std::uint32_t r, StreamHandle s);
int launch_dflash_conv(DevPtr in, DevPtr out, DevPtr w, DevPtr b, std::uint32_t mode, std::uint32_t width,
                       std::uint32_t p, std::uint32_t groups, std::uint32_t group_width, std::uint32_t q,
                       std::uint32_t rows, StreamHandle s);
int launch_dflash_cand_ids(DevPtr a, DevPtr b, DevPtr ids, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                           std::uint32_t f, StreamHandle s);
int launch_dflash_select(DevPtr ids, DevPtr x, DevPtr y, DevPtr z, DevPtr out, float s1, float s2, std::uint32_t g,
                         std::uint32_t h, std::uint32_t l, std::uint32_t m, StreamHandle s);
int launch_dflash_select_rs(DevPtr ids, DevPtr a, DevPtr b, DevPtr c, DevPtr d, DevPtr e, DevPtr out, DevPtr pout,
                            float s1, float s2, std::uint32_t g, std::uint32_t h, std::uint32_t l, std::uint32_t m,
                            StreamHandle s);
int launch_dflash_chain_picks(DevPtr picks, DevPtr out, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                              StreamHandle s);
int launch_dflash_cond_append(DevPtr x1, DevPtr x2, DevPtr x3, DevPtr k_out, DevPtr v_out, DevPtr i1, DevPtr i2,
                              DevPtr i3, DevPtr i4, std::uint32_t l, std::uint32_t m, std::uint32_t o, float f1,
                              float f2, float f3, float f4, float f5, float f6, float f7, std::uint32_t gx,
                              std::uint32_t rows, StreamHandle s);
int vdim_register(DevPtr table, std::uint64_t ignored);
int pf_runs_register(DevPtr runs, std::uint32_t n_runs, std::uint32_t max_rows);

struct PrefillRuns {
  DevPtr runs = 0;
  std::uint32_t n_runs = 0;
  std::uint32_t max_rows = 0;
};
// The registrations as the calling thread sees them.
DevPtr registered_vdim_table();
PrefillRuns registered_prefill_runs();

}  // namespace quillet::packs::cuda
