#pragma once
// FP8 weight conversions and re-tiling: BF16 and Q8_0 planes to block-scaled
// (f8w) and row-scaled (f8row) E4M3, and the tile images of fp8_layout.hpp.
// Scale rules are numeric::mxfp8_block_exponent and numeric::e4m3_row_scale;
// encoding in fp8_encode.hpp. Also the E4M3 activation quantizers and norms.
#include <cstdint>

#include "packs/cuda/abi.hpp"

namespace quillet::packs::cuda {

int launch_bf16_to_f8w(DevPtr src, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s);
int launch_bf16_to_f8row(DevPtr src, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s);
int launch_q8_0_to_f8w(DevPtr qs, DevPtr d, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s);
int launch_q8_0_to_f8row(DevPtr qs, DevPtr d, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s);
int launch_f8w_repack_lin(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                          StreamHandle s);
int launch_f8w_repack_lin_gui(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                              StreamHandle s);
int launch_f8_repack_tiles(DevPtr data, DevPtr tiles, std::uint32_t k, std::uint32_t rows, StreamHandle s);
// E4M3 rows to the data-only tile-linear image (block- and row-scaled forms).
int launch_f8_repack_lin_data(DevPtr data, DevPtr image, std::uint32_t k, std::uint32_t rows, StreamHandle s);
int launch_f8_repack_lin_data_r(DevPtr data, DevPtr image, std::uint32_t k, std::uint32_t rows, StreamHandle s);
// Q8_0 rows of a blocks each to f8w rows padded with zero blocks to b >= a.
int launch_q8_0_to_f8w_pad(DevPtr qs, DevPtr d, DevPtr data, DevPtr scales, std::uint64_t rows, std::uint32_t a,
                           std::uint32_t b, StreamHandle s);

// Activation quantizers: block-scaled (UE8M0 per 32 values; b32f: f32 per
// 32) and row-scaled gated forms.
int launch_quantize_e4m3(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st);
int launch_quantize_e4m3_i16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t half_input,
                             StreamHandle st);
int launch_quantize_e4m3_smooth(DevPtr x, DevPtr smooth, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t width,
                                StreamHandle st);
int launch_quantize_e4m3_swiglu(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st);
int launch_quantize_e4m3_geglu(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st);
int launch_quantize_e4m3_swiglu_smooth(DevPtr g, DevPtr u, DevPtr smooth, DevPtr d, DevPtr s, std::uint32_t n,
                                       std::uint32_t width, StreamHandle st);
int launch_quantize_e4m3_swiglu_b16(DevPtr g, DevPtr u, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st);
int launch_quantize_e4m3_swiglu_b16_gu(DevPtr gu, DevPtr d, DevPtr s, std::uint32_t n, std::uint32_t width,
                                       StreamHandle st);
int launch_quantize_e4m3_geglu2(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows, StreamHandle st);
int launch_quantize_e4m3_swiglu2(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle st);
int launch_quantize_e4m3_geglu2i(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                 StreamHandle st);
int launch_quantize_e4m3_swiglu2i(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                  StreamHandle st);
int launch_quantize_e4m3_b32f(DevPtr x, DevPtr d, DevPtr s, std::uint32_t n, StreamHandle st);
int launch_quantize_e4m3_geglu2_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                    StreamHandle st);
int launch_quantize_e4m3_swiglu2_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                     StreamHandle st);
int launch_quantize_e4m3_geglu2_nz(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                   std::uint32_t nz, StreamHandle st);
int launch_quantize_e4m3_swiglu2_nz(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                    std::uint32_t nz, StreamHandle st);
int launch_quantize_e4m3_glu2_row_b16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                                      std::int32_t act, StreamHandle st);
int launch_quantize_e4m3_row(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows, StreamHandle st);
int launch_quantize_e4m3_row_i16(DevPtr x, DevPtr d, DevPtr s, std::uint32_t k, std::uint32_t rows,
                                 std::int32_t half_input, StreamHandle st);
// Output row r is input row index[r] / group (group a power of two), read at
// a pitch of `stride` values.
int launch_quantize_e4m3_indexed(DevPtr x, DevPtr d, DevPtr s, DevPtr index, std::uint32_t cols,
                                 std::uint32_t stride, std::uint32_t group, std::uint32_t rows, StreamHandle st);
// GeGLU of rows of f gate then f up values, block-scaled into rows of f_pad.
int launch_quantize_e4m3_geglu2_pad(DevPtr x, DevPtr d, DevPtr s, std::uint32_t f, std::uint32_t f_pad,
                                    std::uint32_t rows, StreamHandle st);
void add_fp8_quant_entries(KernelTable& t);

// Row quantizers split rows over up to 8 column slices when few rows come;
// the slices' maxima live in one pack-wide scratch of 512 floats that the
// tile repack launcher allocates (zeroed) on its first run. Without it, or
// with QUILLET_NO_ROWQ2 set, every row is one block.
inline constexpr std::uint64_t kRowqScratchBytes = 2048;
std::uint32_t rowq2_slices(std::uint32_t rows);
DevPtr rowq_scratch();
void ensure_rowq_scratch(StreamHandle s);
void reset_fp8_caches_for_testing();

// RMSNorm with E4M3 output, plain, after a residual add, or after norm-add.
int launch_rmsnorm_e4m3(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps, std::uint32_t rows,
                        StreamHandle st);
int launch_rmsnorm_e4m3_batch(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, std::uint32_t rows,
                              float eps, StreamHandle st);
int launch_rmsnorm_e4m3_row(DevPtr x, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps, std::uint32_t rows,
                            StreamHandle st);
int launch_add_rmsnorm_e4m3_xn(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s, std::uint32_t cols,
                               std::uint32_t rows, float eps, StreamHandle st);
int launch_add_rmsnorm_e4m3_xn_b16(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s,
                                   std::uint32_t cols, std::uint32_t rows, float eps, StreamHandle st);
int launch_add_rmsnorm_quant_e4m3_batch(DevPtr res, DevPtr delta, DevPtr w, DevPtr xn, DevPtr d, DevPtr s,
                                        std::uint32_t cols, float eps, std::uint32_t rows, StreamHandle st);
int launch_add_rmsnorm_e4m3_row(DevPtr res, DevPtr delta, DevPtr w, DevPtr d, DevPtr s, std::uint32_t cols, float eps,
                                std::uint32_t rows, StreamHandle st);
int launch_addnorm_e4m3_row(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                            float eps, float scale, std::uint32_t rows, StreamHandle st);
int launch_addnorm_e4m3_nz(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                           float eps, float scale, std::uint32_t rows, std::uint32_t nz, StreamHandle st);
int launch_addnorm_e4m3_row2(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                             float eps, float scale, std::uint32_t rows, std::int32_t bf16, StreamHandle st);
int launch_addnorm_e4m3_b32(DevPtr res, DevPtr delta, DevPtr wa, DevPtr wb, DevPtr d, DevPtr s, std::uint32_t cols,
                            float eps, float scale, std::uint32_t rows, StreamHandle st);
void add_fp8_norm_entries(KernelTable& t);

// Places the launchers above in the built-in table.
void add_fp8_entries(KernelTable& t);

// FP8 GEMVs (block-scaled f8w rows times one or up to 16 f32 rows) and the
// linear-GEMM forwarding slots (fp8_gemv.cpp).
int launch_f8_gemv(DevPtr w, DevPtr scales, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                   StreamHandle s);
int launch_f8_gemv_batch(DevPtr w, DevPtr scales, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t b, StreamHandle s);
int launch_f8_gemm_lin_bs(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, DevPtr p6, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_r(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, DevPtr p6, std::uint32_t k,
                         std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, std::uint32_t k, std::uint32_t n,
                       std::uint32_t m, StreamHandle s);
void add_fp8_gemv_entries(KernelTable& t);

}  // namespace quillet::packs::cuda
