#pragma once
// The GPU operation routes every family's forward passes end in: a weight
// product picks its kernel by the weight's form (repacked Q8_0 or k-quant),
// the activation row count and the kernels the loaded pack holds; attention,
// residual norms, the gated delta rule, SwiGLU and mixture-of-experts blocks
// likewise. Routes only queue launches on the handle's primary stream; they
// never synchronise or allocate, so they may run while the stream captures.
//
// Activations are quantised once per layer input and the caller hands both
// layouts to every product that reads that input: row blocks (int8 codes and
// one f32 scale per 32 values) for up to 64 rows, MMQ records above.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu/kquant.hpp"
#include "engine/gpu/ops_attention.hpp"
#include "engine/gpu/ops_vision.hpp"
#include "engine/gpu/q8_products.hpp"
#include "engine/model_error.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace g = engine::gpu;
using F32View = g::DeviceView<float>;

// Both activation layouts of one layer input and their code sums.
struct ActBuffers {
  g::DeviceView<std::int8_t> q8;   // row-block codes
  F32View q8_scale;                // one per 32 codes
  g::MmqActivations mmq;           // MMQ records
  F32View q8_sums;                 // per 16 row-block codes (k-quant weights)
  F32View mmq_sums;                // per MMQ record (k-quant weights)
  F32View gemm_extra;                   // handed to q8_0_gemm_mmq only (len 0: none)
  g::Q8Activations rows() const { return {q8, q8_scale}; }
};

g::RepackedQ8Weight view_of(const g::RepackedQ8& w);
// Input width K and output width N of a weight.
std::uint64_t weight_k(const g::MatWeight& w);
std::uint64_t weight_n(const g::MatWeight& w);

// ---- weight products -----------------------------------------------------------

// One row: q8_0_gemv_repacked or kquant_gemv, f32 activations.
ModelResult<void> gemv_dispatch(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x, const F32View& out);
// R <= 64: quantize_q8 of R x K values; above, quantize_q8_mmq.
ModelResult<void> quantize_activations_q8(const g::Gpu& gpu, const F32View& x, const ActBuffers& act,
                                          std::uint32_t k, std::uint32_t rows);
// Q8_0 product on already quantised activations.
ModelResult<void> q8_gemm_route(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// Stub guard "prefill_mm_pre", then q8_gemm_route.
ModelResult<void> prefill_mm_pre(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                 const F32View& out, std::uint32_t rows);
// Quantises x, stub guard "prefill_mm", then q8_gemm_route.
ModelResult<void> prefill_mm(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x, const ActBuffers& act,
                             const F32View& out, std::uint32_t rows);
// K-quant product on already quantised activations (fills the sums it needs).
ModelResult<void> kquant_gemm_route(const g::Gpu& gpu, const g::RepackedKQ& w, const ActBuffers& act,
                                    const F32View& out, std::uint32_t rows);
// Either form on already quantised activations.
ModelResult<void> matmul_any(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act, const F32View& out,
                             std::uint32_t rows);
// Quantises x as the weight needs, then the product.
ModelResult<void> kquant_matmul_q8act(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x,
                                      const ActBuffers& act, const F32View& out, std::uint32_t rows);
// One f32 row without an e4m3 twin: a Q8_0 weight passes the stub guard with
// the caller's site label first; a k-quant weight runs the exact GEMV.
ModelResult<void> linear_gemv(const g::Gpu& gpu, const g::MatWeight& w, std::string_view site, const F32View& x,
                              const F32View& out);

// ---- small row counts ------------------------------------------------------------
// The split-K kernels run only when `split_scratch` holds 512 x N values; with
// less the multi-tile dp4a kernels serve, nothing is allocated. These routes
// do not refuse reclaimed stubs (only the GEMM routes above do).

// Q8_0 on row-block activations: R <= 4 dp4a GEMV, up to 64 rows split-K MMA,
// else the multi-tile dp4a kernel.
ModelResult<void> q8_matmul_rows(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                 const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// quantize_q8 of R x K values, then q8_matmul_rows.
ModelResult<void> q8_quantize_matmul_rows(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x,
                                          const ActBuffers& act, const F32View& out, std::uint32_t rows,
                                          const F32View* split_scratch = nullptr);
// K-quant on row-block activations (fills the code sums its type needs):
// 3..64 rows split-K MMA when present, else dp4a.
ModelResult<void> kquant_matmul_rows(const g::Gpu& gpu, const g::RepackedKQ& w, const ActBuffers& act,
                                     const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// Either form on row-block activations.
ModelResult<void> matmul_rows(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                              const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// Up to 64 rows (unless forced) the small-row kernels, above them the GEMM
// routes (both activation layouts must be filled for the row count).
ModelResult<void> matmul_rows_or_gemm(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                                      const F32View* split_scratch, const F32View& out, std::uint32_t rows,
                                      bool force_gemm);
// The same for callers whose errors are GPU errors: a model error comes back
// as a Driver error carrying its text.
g::GpuResult<void> matmul_rows_or_gemm_gpu(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                                           const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// The decode-step product on f32 rows: Q8_0 quantises then the small-row
// kernels; one k-quant row quantises with its sums in one launch for the W4A8
// GEMV (the exact f32 GEMV when either kernel is missing); more k-quant rows
// quantise then the small-row k-quant kernels.
ModelResult<void> decode_linear(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x, const ActBuffers& act,
                                const F32View* split_scratch, const F32View& out, std::uint32_t rows);
// One row whose quantised form (and sums) the caller already made: Q8_0 reads
// the f32 row, k-quant the quantised one.
ModelResult<void> gemv_w4a8_dispatch(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x,
                                     const ActBuffers& act, const F32View& out);
// f32 rows against a Q8_0 plane: one row through the GEMV, more through the
// multi-row kernel, 16 rows a launch; no rows, no work.
ModelResult<void> q8_repacked_matvec(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x, const F32View& out,
                                     std::uint32_t rows);
// Embedding rows of the token ids.
ModelResult<void> gather_rows_any(const g::Gpu& gpu, const std::variant<g::DeviceTensor, g::RepackedKQ>& table,
                                  const g::DeviceView<std::uint32_t>& ids, const F32View& out, std::uint32_t width,
                                  std::uint32_t rows);

// ---- norms, SwiGLU ---------------------------------------------------------------

// x += delta (when given), then RMSNorm(x) x weight into `normed` (always on
// the unfused route; on the fused route only with keep) and quantised for
// the next products.
ModelResult<void> add_residual_norm(const g::Gpu& gpu, const F32View& x, const F32View* delta,
                                    const F32View& weight, const F32View& normed, bool keep, const ActBuffers& act,
                                    std::uint32_t width, std::uint32_t rows, float eps);
// silu(gate) x up, then the down product into out.
ModelResult<void> swiglu_down_proj(const g::Gpu& gpu, const g::MatWeight& down, const F32View& gate,
                                   const F32View& up, const ActBuffers& act, const F32View& out, std::uint32_t ffn,
                                   std::uint32_t rows);

// ---- attention -------------------------------------------------------------------

// One attention launch: rows of queries against a layer's K and V caches.
struct AttnCall {
  F32View q, out;
  g::cu::DevicePtr k_cache = 0, v_cache = 0;
  g::DeviceView<std::uint32_t> pos;   // per row: its causal limit (last visible position)
  g::DeviceView<std::uint32_t> slot;  // per row: its sequence (len 0: sequence 0)
  std::uint32_t n_head = 0, n_head_kv = 0, head_dim = 0;
  std::uint64_t max_ctx = 0;
  std::uint32_t rows = 0;
  float scale = 1.0f;
  bool kv_fp8 = false;
  // Paged caches: the page table and its row width in pages (0: contiguous).
  g::cu::DevicePtr block_table = 0;
  std::uint32_t bt_width = 0;
  // Split-KV scratch (partial outputs and their (max, sum) pairs); 0: none.
  g::cu::DevicePtr part_acc = 0, part_ml = 0;
};
// Prefill blocks: the tiled kernels above 24 rows, the decode kernels below.
ModelResult<void> attention_prefill(const g::Gpu& gpu, const AttnCall& c);
// Decode rows: split-KV with a combine when the launch would not fill the
// device, else one decode launch.
ModelResult<void> paged_attention_decode(const g::Gpu& gpu, const AttnCall& c);
// f16 attention kernels admit an e4m3 cache only for groups of 4, 6 or 8.
bool f16_attention_allowed(bool kv_fp8, std::uint32_t n_head, std::uint32_t n_head_kv);

// ---- mixture of experts ----------------------------------------------------------

struct MoeWeights {
  const F32View router;        // [K, E]
  const F32View shexp_router;  // [K]
  const g::MatWeight* gate = nullptr;
  const g::MatWeight* up = nullptr;
  const g::MatWeight* down = nullptr;
  const g::RepackedQ8* shexp_gate = nullptr;
  const g::RepackedQ8* shexp_up = nullptr;
  const g::RepackedQ8* shexp_down = nullptr;
};
struct MoeDims {
  std::uint32_t experts = 0, top_k = 0, expert_ffn = 0, shared_ffn = 0;
};
// The expert buffers of the row scratch the route works in.
struct MoeScratch {
  F32View router_logits;                 // E x R
  g::DeviceView<std::uint32_t> ids;      // k x R
  F32View weights;                       // k x R
  F32View expert_bias;                   // E zeros
  F32View mid;                           // expert rows, f32
  g::DeviceView<std::int8_t> mid_q;      // the same, quantised
  F32View mid_scale;
  g::DeviceView<std::int8_t> in_q;       // x quantised
  F32View in_scale;
  g::DeviceView<std::uint32_t> sorted_rows, sorted_slots, block_expert;
  F32View pair_rows;                     // per (row, slot) down outputs; also the shared output
  F32View shared_gate, shared_up;        // Fs x R each
  F32View sums;                          // k-quant code sums
};
// out = routed experts (softmax over the top k router logits) + the shared
// expert gated by sigmoid(x . shexp_router). `act` serves the shared expert.
// `row_invariant` keeps to the routes whose every row comes out the same
// whatever the row count (no expert sorting, quantized shared expert), so a
// batched decode row equals the same row decoded alone.
ModelResult<void> moe_ffn_forward(const g::Gpu& gpu, const MoeWeights& w, const MoeDims& dims, bool sorted_allowed,
                                  const F32View& x, const MoeScratch& s, const ActBuffers& act, const F32View& out,
                                  std::uint32_t k_in, std::uint32_t rows, bool row_invariant = false);

}  // namespace quillet::engine::gpu_model::qwen35
