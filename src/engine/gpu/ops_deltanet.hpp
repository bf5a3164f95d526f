#pragma once
// Gated-DeltaNet layer operations: the decay and write-strength gates, the
// short causal convolution (whole runs, packed runs, decode steps by slot),
// the split of the mixed convolution output with its q/k normalisation, the
// gated delta rule (token by token, chunked, packed, fused with the split
// and the gates), the gated RMS norm, the hold-and-commit pair of
// speculative verification, and the row picks of the verification and
// drafting paths.
//
// Buffers and offsets follow the record layouts of
// packs/cuda/recurrent_state.hpp, which the kernels share: a layer's state
// buffer holds one record of heads x 128 x 128 elements per slot, each
// element dn_state_elem_bytes() wide; conv windows hold (width - 1) x
// channels f32 per slot. State offsets are counted in elements and turned
// into bytes here, with the process's one state precision.
//
// Every operation queues its launches on the handle's primary stream and
// returns; an empty kernel-table slot is MissingOp with the slot's op name, a
// refused launch is Launch with the launcher's status.
#include <cstdint>
#include <optional>
#include <span>

#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_vision.hpp"
#include "packs/cuda/recurrent_state.hpp"

namespace quillet::engine::gpu {

using packs::cuda::DnStatePrecision;
using F32 = DeviceView<float>;
using U32 = DeviceView<std::uint32_t>;
using Bytes = DeviceView<std::uint8_t>;

// ---- state precision --------------------------------------------------------

// The process's DeltaNet state precision, resolved once from the switches
// QUILLET_DN_STATE_F8 / _F16 / _BF16; a value that is not understood is
// Unsupported with a sentence naming the variable. A loader calls this before
// it sizes any state buffer and refuses the model on an error.
GpuResult<DnStatePrecision> dn_state_precision_for_load();
// Bytes of one state element (4 before the precision is resolved or when it
// was refused; a model never gets that far).
std::uint32_t dn_state_elem_bytes();

// The layer geometry the recurrent kernels serve: head width 128, key heads
// dividing value heads, a convolution of 1 to 8 taps. Unsupported with the
// reason otherwise, so a model is refused at load rather than at its first
// token.
GpuResult<void> check_deltanet_geometry(std::uint32_t key_heads, std::uint32_t value_heads, std::uint32_t head_dim,
                                        std::uint32_t conv_width);

// The single-sequence prefill route of a run of `tokens` tokens.
enum class DnPrefillRoute { Recurrent, Chunked, ChunkedVb16 };
// Token by token for short runs (under 128 tokens, under 384 on devices with
// more than 127 multiprocessors), else chunked, with 16-bit values when the
// convolution wrote them. Head widths other than 128 are refused at load
// (check_deltanet_geometry), so no route here refuses its width.
DnPrefillRoute dn_prefill_route(std::uint64_t tokens, std::uint64_t sm_count, bool v_is_b16);

// ---- packed-run tables ------------------------------------------------------

// The per-run tables of a packed batch of sequences (token counts in packed
// order, each with its state slot), in the layouts the kernels read:
//   conv     four words per piece of at most 64 tokens: the sequence's first
//            token, its count, the piece's offset in it, its slot (covering
//            every token; for causal_conv1d_silu_qkv_vl and _qkc)
//   windows  four words per sequence: first token, count, slot, 0 (for
//            conv_win_store_vl)
//   chunks   the chunk map (first token, length of every 64-token chunk) and
//            right after it, at word 2 x chunks, the sequence map (first
//            chunk, count, state offset in elements, first token) (for
//            gated_delta_chunked_rs_vl and _qkc)
//   items    eight words per sequence: first token, count, slot, five zeros
//            (for gated_delta_recurrent_v2_packed)
struct DnPackedTables {
  std::vector<std::uint32_t> conv, windows, chunks, items;
  std::uint32_t chunk_count = 0;
};
DnPackedTables dn_packed_tables(std::span<const std::uint32_t> token_counts, std::span<const std::uint32_t> slots,
                                std::uint32_t heads);

// ---- gates --------------------------------------------------------------------

GpuResult<void> delta_gate(const Gpu& gpu, const F32& alpha, const F32& beta_in, const F32& a, const F32& dt_bias,
                           const F32& g_out, const F32& beta_out, std::int32_t rows, std::int32_t heads,
                           Here at = Here::current());
// ab rows: the heads' alpha values, then their beta inputs.
GpuResult<void> delta_gate_ab(const Gpu& gpu, const F32& ab, const F32& a, const F32& dt_bias, const F32& g_out,
                              const F32& beta_out, std::int32_t rows, std::int32_t heads, Here at = Here::current());

// An f32 weight with its shape (shape[0] inputs, shape[1] outputs).
struct F32Weight {
  std::span<const std::uint64_t> shape;
  F32 data;
};
// The fused ab projection (x [rows x K_in] into ab [rows x 2 heads]), then
// delta_gate_ab; the first error ends the sequence.
GpuResult<void> deltanet_gate_proj(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& ab, const F32& a,
                                   const F32& dt_bias, const F32& g_out, const F32& beta_out, std::uint64_t rows,
                                   std::int32_t heads, Here at = Here::current());
// The projection and the gates in one launch.
GpuResult<void> matvec_ab_gate(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& a, const F32& dt_bias,
                               const F32& g_out, const F32& beta_out, std::int32_t rows, std::int32_t heads,
                               Here at = Here::current());
// The gates from the fused ab weight: the one-launch product for fewer than
// 16 rows when the pack has it, else deltanet_gate_proj through ab.
GpuResult<void> deltanet_ab_gates(const Gpu& gpu, const F32Weight& w_ab, const F32& x, const F32& ab, const F32& a,
                                  const F32& dt_bias, const F32& g_out, const F32& beta_out, std::uint64_t rows,
                                  std::int32_t heads, Here at = Here::current());
// One token, Q8_0 alpha and beta weights.
GpuResult<void> deltanet_alpha_beta_gate(const Gpu& gpu, const RepackedQ8Weight& w_alpha,
                                         const RepackedQ8Weight& w_beta, const F32& x, const F32& a,
                                         const F32& dt_bias, const F32& g_out, const F32& beta_out,
                                         std::int32_t heads, Here at = Here::current());

// One destination of row_slice2_gate: rows of `width` values from column `col`.
struct RowSlice {
  F32 dst;
  std::int32_t col = 0;
  std::int32_t width = 0;
};
// Slices two column bands of the fused decode plane and turns its gate part
// (alpha of `gate_heads` heads at gate_col, their beta inputs right after)
// into g and beta.
GpuResult<void> row_slice2_gate(const Gpu& gpu, const F32& src, std::uint64_t src_stride, std::uint64_t rows,
                                const RowSlice& first, const RowSlice& second, std::int32_t gate_col,
                                std::int32_t gate_heads, const F32& a, const F32& dt_bias, const F32& g_out,
                                const F32& beta_out, Here at = Here::current());

// ---- short convolution ---------------------------------------------------------

GpuResult<void> causal_conv1d_silu(const Gpu& gpu, const F32& x, const F32& w, const F32& out, std::uint64_t tokens,
                                   std::int32_t channels, std::int32_t width, Here at = Here::current());
// x and out advanced by x_row and out_row rows of `channels`.
GpuResult<void> causal_conv1d_silu_rows(const Gpu& gpu, const F32& x, const F32& w, const F32& out,
                                        std::uint64_t x_row, std::uint64_t out_row, std::uint64_t tokens,
                                        std::uint64_t channels, std::int32_t width, Here at = Here::current());
// The convolution split into q, k, v of hv heads (q and k normalised); x
// advanced by x_row mixed rows, q, k, v by out_row rows of hv x d.
GpuResult<void> causal_conv1d_silu_qkv(const Gpu& gpu, const F32& x, const F32& w, const F32& q, const F32& k,
                                       const F32& v, std::uint64_t x_row, std::uint64_t out_row, std::int32_t tokens,
                                       std::uint64_t hk, std::uint64_t hv, std::uint64_t d, std::int32_t width,
                                       Here at = Here::current());
// The same with v written as bf16 (v advanced in 2-byte values).
GpuResult<void> causal_conv1d_silu_qkv_b16(const Gpu& gpu, const F32& x, const F32& w, const F32& q, const F32& k,
                                           const DeviceView<std::uint16_t>& v, std::uint64_t x_row,
                                           std::uint64_t out_row, std::int32_t tokens, std::uint64_t hk,
                                           std::uint64_t hv, std::uint64_t d, std::int32_t width,
                                           Here at = Here::current());
// Packed sequences; seqs is the `conv` table of dn_packed_tables. The _qkc
// form keeps q and k at hk heads.
GpuResult<void> causal_conv1d_silu_qkv_vl(const Gpu& gpu, const F32& x, const F32& w, const U32& seqs, const F32& q,
                                          const F32& k, const F32& v, std::int32_t tokens, std::int32_t hk,
                                          std::int32_t hv, std::int32_t d, std::int32_t width,
                                          Here at = Here::current());
GpuResult<void> causal_conv1d_silu_qkv_vl_qkc(const Gpu& gpu, const F32& x, const F32& w, const U32& seqs,
                                              const F32& q, const F32& k, const F32& v, std::int32_t tokens,
                                              std::int32_t hk, std::int32_t hv, std::int32_t d, std::int32_t width,
                                              Here at = Here::current());
// seqs is the `windows` table of dn_packed_tables.
GpuResult<void> conv_win_store_vl(const Gpu& gpu, const F32& x, const U32& seqs, const F32& windows,
                                  std::uint64_t n_seqs, std::int32_t window_rows, std::int32_t channels,
                                  Here at = Here::current());
GpuResult<void> conv_step(const Gpu& gpu, const F32& window, const F32& x, const F32& w, const F32& out,
                          std::int32_t channels, std::int32_t width, Here at = Here::current());
GpuResult<void> conv_step_slots(const Gpu& gpu, const F32& windows, const F32& x, const F32& w, const F32& out,
                                const U32& slots, std::int32_t rows, std::int32_t channels, std::int32_t width,
                                Here at = Here::current());
// Input rows read from a wider plane: x_plane advanced by x_offset values,
// rows x_stride values apart.
GpuResult<void> conv_step_slots_s(const Gpu& gpu, const F32& windows, const F32& x_plane, std::uint64_t x_offset,
                                  std::int32_t x_stride, const F32& w, const F32& out, const U32& slots,
                                  std::int32_t rows, std::int32_t channels, std::int32_t width,
                                  Here at = Here::current());

// ---- split and norms -------------------------------------------------------------

GpuResult<void> deltanet_split_gqa_norm(const Gpu& gpu, const F32& x, const F32& q, const F32& k, const F32& v,
                                        std::int32_t rows, std::int32_t hk, std::int32_t hv, std::int32_t d,
                                        Here at = Here::current());
GpuResult<void> deltanet_split_gqa_norm_rows(const Gpu& gpu, const F32& x, const F32& q, const F32& k, const F32& v,
                                             std::uint64_t x_row, std::uint64_t out_row, std::int32_t rows,
                                             std::uint64_t hk, std::uint64_t hv, std::uint64_t d,
                                             Here at = Here::current());
GpuResult<void> gated_rmsnorm(const Gpu& gpu, const F32& x, const F32& z, const F32& w, const F32& out,
                              std::int32_t rows, std::int32_t d, float eps, Here at = Here::current());
// z heads read from a wider plane: token t's at z_plane + z_offset + t x z_stride.
GpuResult<void> gated_rmsnorm_s(const Gpu& gpu, const F32& x, const F32& z_plane, std::uint64_t z_offset,
                                std::int32_t z_stride, std::int32_t z_heads, const F32& w, const F32& out,
                                std::int32_t rows, std::int32_t d, float eps, Here at = Here::current());

// ---- the gated delta rule ----------------------------------------------------------

// n_seq sequences of `tokens` tokens (sequence-major); the state base advanced
// by state_offset elements; optional slot table and checkpoints.
GpuResult<void> gated_delta_recurrent_v2(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                         const F32& beta, const U32* slots, const Bytes& state,
                                         std::uint64_t state_offset, const Bytes* checkpoints, const F32& out,
                                         std::int32_t n_seq, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                         Here at = Here::current());
// One sequence starting at token row `row` of the planes.
GpuResult<void> gated_delta_recurrent_v2_rows(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                              const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                              const F32& out, std::uint64_t row, std::int32_t tokens,
                                              std::uint64_t heads, std::uint64_t d, Here at = Here::current());
// One token a row; q, k, v read out of the mixed convolution output.
GpuResult<void> gated_delta_recurrent_v2f(const Gpu& gpu, const F32& mixed, const F32& g, const F32& beta,
                                          const U32* slots, const Bytes& state, const F32& out, std::int32_t rows,
                                          std::int32_t hk, std::int32_t heads, std::int32_t d,
                                          Here at = Here::current());
// ... with the gates made from raw alpha/beta columns of a strided plane
// (row r at ab_plane + ab_offset + r x ab_stride: alpha of every head, then
// the beta inputs).
GpuResult<void> gated_delta_recurrent_v2f_g(const Gpu& gpu, const F32& mixed, const F32& ab_plane,
                                            std::uint64_t ab_offset, std::uint64_t ab_stride, const F32& a,
                                            const F32& dt_bias, const U32* slots, const Bytes& state, const F32& out,
                                            std::int32_t rows, std::int32_t hk, std::int32_t heads, std::int32_t d,
                                            Here at = Here::current());
// An optional output buffer at an offset counted in 4-byte elements.
struct OffsetBuffer {
  cu::DevicePtr base = 0;
  std::uint64_t offset = 0;
};
// Packed items (the `items` table of dn_packed_tables); extra0 receives the
// state after each packed row's token, extra1 the state before it.
GpuResult<void> gated_delta_recurrent_v2_packed(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                                const F32& beta, const U32& desc, const Bytes& state, const F32& out,
                                                std::optional<OffsetBuffer> extra0, std::optional<OffsetBuffer> extra1,
                                                std::int32_t n, std::int32_t heads, std::int32_t d,
                                                Here at = Here::current());

// The four work buffers of the chunked forms (sizes: dn_chunk_scratch_bytes).
struct DnChunkWork {
  cu::DevicePtr s1 = 0, s2 = 0, s3 = 0, s4 = 0;
};
GpuResult<void> gated_delta_chunked(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                    const F32& beta, const Bytes& state, std::uint64_t state_offset, const F32& out,
                                    const DnChunkWork& work, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                    Here at = Here::current());
GpuResult<void> gated_delta_chunked_rows(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                         const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                         const F32& out, std::uint64_t row, const DnChunkWork& work,
                                         std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                         Here at = Here::current());
// v as bf16 (written by causal_conv1d_silu_qkv_b16).
GpuResult<void> gated_delta_chunked_vb16(const Gpu& gpu, const F32& q, const F32& k, const DeviceView<std::uint16_t>& v,
                                         const F32& g, const F32& beta, const Bytes& state, std::uint64_t state_offset,
                                         const F32& out, const DnChunkWork& work, std::int32_t tokens,
                                         std::int32_t heads, std::int32_t d, Here at = Here::current());
// Packed sequences; desc is the `chunks` table of dn_packed_tables, its
// sequence map at desc_offset = 2 x chunks words.
GpuResult<void> gated_delta_chunked_rs_vl(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                          const F32& beta, const Bytes& state, const F32& out, const DnChunkWork& work,
                                          const U32& desc, std::int32_t chunks, std::uint64_t desc_offset,
                                          std::int32_t n_seq, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                          Here at = Here::current());
GpuResult<void> gated_delta_chunked_rs_vl_qkc(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                              const F32& beta, const Bytes& state, const F32& out,
                                              const DnChunkWork& work, const U32& desc, std::int32_t chunks,
                                              std::uint64_t desc_offset, std::int32_t n_seq, std::int32_t tokens,
                                              std::int32_t heads, std::int32_t hk, std::int32_t d,
                                              Here at = Here::current());

// ---- speculative verification and row picks ------------------------------------------

// Outputs of every verify token from the committed state; the state is only read.
GpuResult<void> gated_delta_verify_hold(const Gpu& gpu, const F32& q, const F32& k, const F32& v, const F32& g,
                                        const F32& beta, const U32* slots, const Bytes& state, const F32& out,
                                        std::int32_t rows, std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                        Here at = Here::current());
// Applies the first accepted[r] held tokens of every row to its state.
GpuResult<void> gated_delta_commit_walk(const Gpu& gpu, const F32& k, const F32& v, const F32& g, const F32& beta,
                                        const U32* slots, const U32& accepted, const Bytes& state, std::int32_t rows,
                                        std::int32_t tokens, std::int32_t heads, std::int32_t d,
                                        Here at = Here::current());
GpuResult<void> argmax_rows(const Gpu& gpu, const F32& logits, const U32& out, std::uint64_t rows, std::uint64_t cols,
                            Here at = Here::current());
GpuResult<void> argmax_top2_rows(const Gpu& gpu, const F32& logits, const U32& out_best, const U32& out_a,
                                 const F32& out_b, std::int32_t nospeech, std::int32_t rows, std::int32_t cols,
                                 Here at = Here::current());
GpuResult<void> dflash_chain_picks(const Gpu& gpu, const U32& block_ids, const U32& picks, std::uint64_t rows,
                                   std::uint64_t stride, std::int32_t n_picks, Here at = Here::current());

}  // namespace quillet::engine::gpu
