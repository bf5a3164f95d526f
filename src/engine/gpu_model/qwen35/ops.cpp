#include "engine/gpu_model/qwen35/ops.hpp"

#include <string>

#include "common/env.hpp"
#include "engine/gpu/ops_basic.hpp"
#include "engine/gpu/ops_batch.hpp"
#include "engine/gpu/ops_fused_gemv.hpp"
#include "engine/gpu/ops_moe.hpp"
#include "engine/gpu_model/qwen35/errors.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/knobs.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

std::string plane_display(const g::RepackedQ8& w) {
  std::string s = "Q8_0[";
  for (std::size_t i = 0; i < w.shape.size(); ++i) s += (i ? " x " : "") + std::to_string(w.shape[i]);
  return s + "]";
}

ModelResult<void> guard(const g::RepackedQ8& w, std::string_view reader) {
  if (!is_reclaimed_stub(w)) return {};
  return std::unexpected(ModelError::message(
      "qwen35 prefill: a Q8_0 plane " + plane_display(w) + " was reclaimed to a 32-byte stub but reached " +
      std::string(reader) +
      " -- an UNGUARDED reader the REPLACE audit missed. Re-run with QUILLET_QWEN35_W8_MIN=64 to keep the planes "
      "resident."));
}

bool present(const g::Gpu& gpu, int slot) { return gpu.table().slot(slot) != nullptr; }

g::DeviceView<std::int8_t> first_i8(const g::DeviceView<std::int8_t>& v, std::uint64_t n) { return {v.ptr, n}; }

// Q8_0 product by member, without the stub guard.
ModelResult<void> q8_member(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                            const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  const g::RepackedQ8Weight wv = view_of(w);
  switch (g::q8_gemm_route(gpu, rows, w.shape.empty() ? 0 : w.shape[0], split_scratch != nullptr)) {
    case g::Q8GemmMember::MmqPipeSk: return ok(g::q8_0_gemm_mmq_pipe_sk(gpu, wv, act.mmq, out, split_scratch, rows));
    case g::Q8GemmMember::MmqPipe: return ok(g::q8_0_gemm_mmq_pipe(gpu, wv, act.mmq, nullptr, out, rows));
    case g::Q8GemmMember::MmqHi: return ok(g::q8_0_gemm_mmq_hi(gpu, wv, act.mmq, out, rows));
    case g::Q8GemmMember::Mmq: return ok(g::q8_0_gemm_mmq(gpu, wv, act.mmq, act.gemm_extra.len ? &act.gemm_extra : nullptr, out, rows));
    case g::Q8GemmMember::Mma: return ok(g::q8_0_gemm_mma(gpu, wv, act.rows(), out, rows));
  }
  return {};
}

}  // namespace

g::RepackedQ8Weight view_of(const g::RepackedQ8& w) { return w.view(); }

std::uint64_t weight_k(const g::MatWeight& w) {
  return std::visit([](const auto& x) { return x.shape.empty() ? std::uint64_t{0} : x.shape[0]; }, w);
}
std::uint64_t weight_n(const g::MatWeight& w) {
  return std::visit([](const auto& x) { return x.shape.size() < 2 ? std::uint64_t{0} : x.shape[1]; }, w);
}

ModelResult<void> gemv_dispatch(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x, const F32View& out) {
  if (const auto* q8 = std::get_if<g::RepackedQ8>(&w)) return ok(g::q8_0_gemv_repacked(gpu, view_of(*q8), nullptr, x, out));
  return ok(g::kquant_gemv(gpu, std::get<g::RepackedKQ>(w), x, out));
}

ModelResult<void> linear_gemv(const g::Gpu& gpu, const g::MatWeight& w, std::string_view site, const F32View& x,
                              const F32View& out) {
  QL_TRY(check_q8_plane_not_stubbed(w, site));
  return gemv_dispatch(gpu, w, x, out);
}

ModelResult<void> quantize_activations_q8(const g::Gpu& gpu, const F32View& x, const ActBuffers& act,
                                          std::uint32_t k, std::uint32_t rows) {
  if (rows <= 64) {
    const std::uint64_t n = std::uint64_t{k} * rows;
    return ok(g::quantize_q8(gpu, x, g::Q8Activations{first_i8(act.q8, n), act.q8_scale},
                             static_cast<std::uint32_t>(n)));
  }
  return ok(g::quantize_q8_mmq(gpu, x, act.mmq, k, rows));
}

ModelResult<void> q8_gemm_route(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  QL_TRY(guard(w, "prefill_mm_pre_sk"));
  return q8_member(gpu, w, act, split_scratch, out, rows);
}

ModelResult<void> prefill_mm_pre(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                 const F32View& out, std::uint32_t rows) {
  QL_TRY(guard(w, "prefill_mm_pre"));
  return q8_gemm_route(gpu, w, act, nullptr, out, rows);
}

ModelResult<void> prefill_mm(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x, const ActBuffers& act,
                             const F32View& out, std::uint32_t rows) {
  QL_TRY(guard(w, "prefill_mm"));
  QL_TRY(quantize_activations_q8(gpu, x, act, static_cast<std::uint32_t>(w.shape[0]), rows));
  return q8_gemm_route(gpu, w, act, nullptr, out, rows);
}

ModelResult<void> kquant_gemm_route(const g::Gpu& gpu, const g::RepackedKQ& w, const ActBuffers& act,
                                    const F32View& out, std::uint32_t rows) {
  const bool sums = g::kquant_needs_sums(w.ty);
  const std::uint32_t k = w.k();
  if (rows <= 64) {
    if (sums) QL_GPU(g::q8_sums_strided(gpu, act.q8, act.q8_sums, k, rows));
    return ok(g::kquant_gemm_dp4a(gpu, w, g::KqRows{act.q8, act.q8_scale, sums ? &act.q8_sums : nullptr}, out, rows));
  }
  if (sums) QL_GPU(g::mmq_sums(gpu, act.mmq, act.mmq_sums, k, rows));
  const g::KqMmqKernel kernel = present(gpu, 316)   ? g::KqMmqKernel::Pipe2
                                : present(gpu, 315) ? g::KqMmqKernel::Pipe
                                                    : g::KqMmqKernel::Base;
  return ok(g::kquant_gemm_w4a8(gpu, w, act.mmq, sums ? &act.mmq_sums : nullptr, out, rows, kernel));
}

ModelResult<void> matmul_any(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act, const F32View& out,
                             std::uint32_t rows) {
  if (const auto* kq = std::get_if<g::RepackedKQ>(&w)) return kquant_gemm_route(gpu, *kq, act, out, rows);
  return prefill_mm_pre(gpu, std::get<g::RepackedQ8>(w), act, out, rows);
}

ModelResult<void> kquant_matmul_q8act(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x,
                                      const ActBuffers& act, const F32View& out, std::uint32_t rows) {
  if (const auto* q8 = std::get_if<g::RepackedQ8>(&w)) return prefill_mm(gpu, *q8, x, act, out, rows);
  const auto& kq = std::get<g::RepackedKQ>(w);
  QL_TRY(quantize_activations_q8(gpu, x, act, kq.k(), rows));
  return kquant_gemm_route(gpu, kq, act, out, rows);
}

ModelResult<void> q8_matmul_rows(const g::Gpu& gpu, const g::RepackedQ8& w, const ActBuffers& act,
                                 const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  const std::uint64_t n = w.shape.size() < 2 ? 0 : w.shape[1];
  const std::uint64_t ws = split_scratch ? split_scratch->len : 0;
  const g::Q8Activations q{first_i8(act.q8, w.shape[0] * rows), act.q8_scale};
  switch (g::q8_gemm_route_q8(rows, n, ws)) {
    case g::Q8ActMember::GemvDp4aNc: return ok(g::q8_0_gemv_dp4a_nc(gpu, view_of(w), q.q, q.s, out, rows));
    case g::Q8ActMember::MmaKs:
      return ok(g::q8_0_gemm_mma_ks(gpu, view_of(w), q, *split_scratch, out, static_cast<std::int32_t>(rows)));
    case g::Q8ActMember::MtDp4a: break;
  }
  return ok(g::q8_0_gemm_mt_dp4a(gpu, view_of(w), q, out, rows));
}

ModelResult<void> q8_quantize_matmul_rows(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x,
                                          const ActBuffers& act, const F32View& out, std::uint32_t rows,
                                          const F32View* split_scratch) {
  const std::uint64_t n = w.shape[0] * rows;
  QL_GPU(g::quantize_q8(gpu, x, g::Q8Activations{first_i8(act.q8, n), act.q8_scale}, static_cast<std::uint32_t>(n)));
  return q8_matmul_rows(gpu, w, act, split_scratch, out, rows);
}

ModelResult<void> kquant_matmul_rows(const g::Gpu& gpu, const g::RepackedKQ& w, const ActBuffers& act,
                                     const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  const bool sums = g::kquant_needs_sums(w.ty);
  if (sums) QL_GPU(g::q8_sums_strided(gpu, act.q8, act.q8_sums, w.k(), rows));
  const g::KqRows x{act.q8, act.q8_scale, sums ? &act.q8_sums : nullptr};
  const std::uint64_t n = w.shape.size() < 2 ? 0 : w.shape[1];
  if (rows >= 3 && rows <= 64 && split_scratch && split_scratch->len >= 512 * n && present(gpu, 213))
    return ok(g::kquant_gemm_mma_ks(gpu, w, x, *split_scratch, out, rows));
  return ok(g::kquant_gemm_dp4a(gpu, w, x, out, rows));
}

ModelResult<void> matmul_rows(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                              const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  if (const auto* kq = std::get_if<g::RepackedKQ>(&w)) return kquant_matmul_rows(gpu, *kq, act, split_scratch, out, rows);
  return q8_matmul_rows(gpu, std::get<g::RepackedQ8>(w), act, split_scratch, out, rows);
}

ModelResult<void> matmul_rows_or_gemm(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                                      const F32View* split_scratch, const F32View& out, std::uint32_t rows,
                                      bool force_gemm) {
  if (rows <= 64 && !force_gemm) return matmul_rows(gpu, w, act, split_scratch, out, rows);
  return matmul_any(gpu, w, act, out, rows);
}

g::GpuResult<void> matmul_rows_or_gemm_gpu(const g::Gpu& gpu, const g::MatWeight& w, const ActBuffers& act,
                                           const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  auto r = matmul_rows_or_gemm(gpu, w, act, split_scratch, out, rows, false);
  if (!r) return std::unexpected(g::GpuError::driver(r.error().to_string()));
  return {};
}

ModelResult<void> decode_linear(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x, const ActBuffers& act,
                                const F32View* split_scratch, const F32View& out, std::uint32_t rows) {
  if (const auto* q8 = std::get_if<g::RepackedQ8>(&w))
    return q8_quantize_matmul_rows(gpu, *q8, x, act, out, rows, split_scratch);
  const auto& kq = std::get<g::RepackedKQ>(w);
  if (rows == 1) {
    if (!present(gpu, 218) || !present(gpu, 219)) return ok(g::kquant_gemv(gpu, kq, x, out));
    QL_GPU(g::quantize_q8_sums(gpu, x, act.q8, act.q8_scale, act.q8_sums, kq.k()));
    const bool sums = g::kquant_needs_sums(kq.ty);
    return ok(g::kquant_gemv_w4a8(gpu, kq, g::KqRows{act.q8, act.q8_scale, sums ? &act.q8_sums : nullptr}, out));
  }
  const std::uint64_t n = std::uint64_t{kq.k()} * rows;
  QL_GPU(g::quantize_q8(gpu, x, g::Q8Activations{first_i8(act.q8, n), act.q8_scale}, static_cast<std::uint32_t>(n)));
  return kquant_matmul_rows(gpu, kq, act, split_scratch, out, rows);
}

ModelResult<void> gemv_w4a8_dispatch(const g::Gpu& gpu, const g::MatWeight& w, const F32View& x,
                                     const ActBuffers& act, const F32View& out) {
  if (const auto* q8 = std::get_if<g::RepackedQ8>(&w)) return ok(g::q8_0_gemv_repacked(gpu, view_of(*q8), nullptr, x, out));
  const auto& kq = std::get<g::RepackedKQ>(w);
  const bool sums = g::kquant_needs_sums(kq.ty);
  return ok(g::kquant_gemv_w4a8(gpu, kq, g::KqRows{act.q8, act.q8_scale, sums ? &act.q8_sums : nullptr}, out));
}

ModelResult<void> q8_repacked_matvec(const g::Gpu& gpu, const g::RepackedQ8& w, const F32View& x, const F32View& out,
                                     std::uint32_t rows) {
  if (rows == 1) return ok(g::q8_0_gemv_repacked(gpu, view_of(w), nullptr, x, out));
  // The multi-row kernel takes at most 16 rows a launch.
  const std::uint64_t k = w.shape.empty() ? 0 : w.shape[0], n = w.shape.size() < 2 ? 0 : w.shape[1];
  for (std::uint32_t first = 0; first < rows; first += 16) {
    const std::uint32_t m = std::min<std::uint32_t>(16, rows - first);
    const F32View xs{x.ptr + std::uint64_t{first} * k * sizeof(float), std::uint64_t{m} * k};
    const F32View ys{out.ptr + std::uint64_t{first} * n * sizeof(float), std::uint64_t{m} * n};
    QL_GPU(g::q8_0_gemm_repacked_mt(gpu, view_of(w), nullptr, xs, ys, m));
  }
  return {};
}

ModelResult<void> gather_rows_any(const g::Gpu& gpu, const std::variant<g::DeviceTensor, g::RepackedKQ>& table,
                                  const g::DeviceView<std::uint32_t>& ids, const F32View& out, std::uint32_t width,
                                  std::uint32_t rows) {
  if (const auto* raw = std::get_if<g::DeviceTensor>(&table))
    return ok(g::embed_gather_q8(gpu, g::DeviceWeight{raw->dtype, raw->data.view()}, ids, out, width, rows, 1.0f));
  return ok(g::kquant_gather(gpu, std::get<g::RepackedKQ>(table), ids, out, width, rows));
}

ModelResult<void> add_residual_norm(const g::Gpu& gpu, const F32View& x, const F32View* delta,
                                    const F32View& weight, const F32View& normed, bool keep, const ActBuffers& act,
                                    std::uint32_t width, std::uint32_t rows, float eps) {
  if (rows >= 65 && width <= 24'576 && width % 4 == 0) {
    return ok(g::add_rmsnorm_quant_mmq(gpu, x, delta ? delta->ptr : 0, false, weight, keep ? normed.ptr : 0, act.mmq,
                                       width, rows, eps));
  }
  const std::uint64_t n = std::uint64_t{width} * rows;
  if (delta) QL_GPU(gpu.add_inplace(x, *delta, static_cast<std::uint32_t>(n)));
  QL_GPU(g::rmsnorm_batch(gpu, x, 0, weight, normed, width, eps, rows));
  if (rows <= 64)
    return ok(g::quantize_q8(gpu, normed, g::Q8Activations{first_i8(act.q8, n), act.q8_scale},
                             static_cast<std::uint32_t>(n)));
  return ok(g::quantize_q8_mmq(gpu, normed, act.mmq, width, rows));
}

ModelResult<void> swiglu_down_proj(const g::Gpu& gpu, const g::MatWeight& down, const F32View& gate,
                                   const F32View& up, const ActBuffers& act, const F32View& out, std::uint32_t ffn,
                                   std::uint32_t rows) {
  const std::uint64_t n = std::uint64_t{ffn} * rows;
  if (rows > 64) {
    QL_GPU(g::quantize_q8_mmq_swiglu(gpu, gate, up, act.mmq, ffn, rows));
    if (const auto* kq = std::get_if<g::RepackedKQ>(&down)) return kquant_gemm_route(gpu, *kq, act, out, rows);
    return q8_member(gpu, std::get<g::RepackedQ8>(down), act, nullptr, out, rows);
  }
  QL_GPU(g::swiglu(gpu, gate, up, static_cast<std::uint32_t>(n)));
  QL_GPU(g::quantize_q8(gpu, gate, g::Q8Activations{first_i8(act.q8, n), act.q8_scale},
                        static_cast<std::uint32_t>(n)));
  if (const auto* kq = std::get_if<g::RepackedKQ>(&down)) return kquant_gemm_route(gpu, *kq, act, out, rows);
  const auto& q8 = std::get<g::RepackedQ8>(down);
  QL_TRY(guard(q8, "prefill_mm_pre"));
  return q8_gemm_route(gpu, q8, act, nullptr, out, rows);
}

// ---------------------------------------------------------------- attention

bool f16_attention_allowed(bool kv_fp8, std::uint32_t n_head, std::uint32_t n_head_kv) {
  if (!kv_fp8) return true;
  if (n_head_kv == 0 || n_head % n_head_kv != 0) return false;
  const std::uint32_t group = n_head / n_head_kv;
  return group == 4 || group == 6 || group == 8;
}

namespace {

struct AttnArgs {
  g::AttnBuffers b;
  g::AttnDims d;
  g::AttnSplit s;
};

AttnArgs attn_args(const AttnCall& c) {
  AttnArgs a;
  a.b.q = c.q.ptr;
  a.b.k_cache = c.k_cache;
  a.b.v_cache = c.v_cache;
  a.b.out = c.out.ptr;
  a.b.pos = c.pos.ptr;
  a.b.slot = c.slot.len ? c.slot.ptr : 0;
  a.b.block_table = c.block_table;
  a.d.n_heads = c.n_head;
  a.d.n_kv_heads = c.n_head_kv;
  a.d.head_dim = c.head_dim;
  a.d.max_ctx = static_cast<std::uint32_t>(c.max_ctx);
  a.d.bt_width = c.bt_width;
  a.d.kv_width = c.n_head_kv * c.head_dim;
  a.d.n_rows = c.rows;
  a.d.scale = c.scale;
  a.d.kv_fp8 = c.kv_fp8;
  a.s = g::AttnSplit{c.part_acc, c.part_ml, 16};
  return a;
}

bool small_launch(const g::Gpu& gpu, const AttnCall& c) {
  return std::uint64_t{c.rows} * c.n_head < 6 * gpu.sm_count();
}

ModelResult<void> split_pair(const g::Gpu& gpu, const AttnArgs& a, bool paged) {
  if (paged) QL_GPU(g::attn_decode_batch_partial_paged(gpu, a.b, a.s, a.d));
  else QL_GPU(g::attn_decode_batch_partial(gpu, a.b, a.s, a.d));
  return ok(g::attn_decode_batch_combine(gpu, a.s, 0, a.b.out, a.d.n_heads, a.d.head_dim, a.d.n_rows));
}

}  // namespace

ModelResult<void> attention_prefill(const g::Gpu& gpu, const AttnCall& c) {
  const AttnArgs a = attn_args(c);
  const bool split = c.part_acc != 0 && small_launch(gpu, c);
  const bool d128_256 = c.head_dim == 128 || c.head_dim == 256;
  if (c.block_table != 0) {
    if (c.rows > 24 && c.head_dim == 256 && c.max_ctx % 64 == 0 &&
        f16_attention_allowed(c.kv_fp8, c.n_head, c.n_head_kv) && present(gpu, 161))
      return ok(g::attn_prefill_f16_paged(gpu, a.b, a.d, 0));
    if (c.rows > 24 && d128_256 && present(gpu, 160)) return ok(g::attn_prefill_paged(gpu, a.b, a.d, 0));
    if (split && present(gpu, 159)) return split_pair(gpu, a, true);
    return ok(g::attn_decode_batch_paged(gpu, a.b, a.d));
  }
  if (c.rows <= 24 || !d128_256) {
    if (split) return split_pair(gpu, a, false);
    return ok(g::attn_decode_batch(gpu, a.b, a.d));
  }
  if (c.head_dim == 256 && c.max_ctx % 64 == 0 && !c.kv_fp8) return ok(g::attn_prefill_f16(gpu, a.b, a.d));
  return ok(g::attn_prefill(gpu, a.b, a.d));
}

ModelResult<void> paged_attention_decode(const g::Gpu& gpu, const AttnCall& c) {
  const AttnArgs a = attn_args(c);
  const bool small = small_launch(gpu, c);
  if (c.block_table == 0) {
    if (small && c.part_acc != 0) return split_pair(gpu, a, false);
    return ok(g::attn_decode_batch(gpu, a.b, a.d));
  }
  if (c.n_head_kv != 0 && c.head_dim == 256 && c.rows >= 8 && c.kv_fp8 && c.n_head == 6 * c.n_head_kv &&
      present(gpu, 431)) {
    auto ran = g::attn_decode_tc5_paged(gpu, a.b, a.d);
    if (!ran) return std::unexpected(model_error(ran.error()));
    if (*ran) return {};
  }
  if (small) {
    if (!present(gpu, 159))
      return std::unexpected(
          ModelError::message("pack lacks the paged FlashDecoding partial (P3b) \u2014 set QUILLET_NO_ATTN_SPLIT=1"));
    return split_pair(gpu, a, true);
  }
  return ok(g::attn_decode_batch_paged(gpu, a.b, a.d));
}

// ---------------------------------------------------------------- experts

namespace {

std::uint64_t sorted_min() {
  auto v = common::env::get("QUILLET_QMOE_SORTED_MIN");
  return v ? parse_u64_knob(*v).value_or(128) : 128;
}

bool same_type(const g::MatWeight& a, const g::MatWeight& b) {
  const auto* x = std::get_if<g::RepackedKQ>(&a);
  const auto* y = std::get_if<g::RepackedKQ>(&b);
  return x && y && x->ty == y->ty;
}

ModelResult<void> shared_expert(const g::Gpu& gpu, const MoeWeights& w, const MoeDims& dims, const F32View& x,
                                const MoeScratch& s, const ActBuffers& act, const F32View& out, std::uint32_t k_in,
                                std::uint32_t rows, bool row_invariant) {
  const std::uint32_t fs = dims.shared_ffn;
  const std::uint64_t n = std::uint64_t{fs} * rows;
  const F32View shared{s.pair_rows.ptr, std::uint64_t{k_in} * rows};
  if (rows > 64 && !row_invariant) {
    QL_TRY(quantize_activations_q8(gpu, x, act, k_in, rows));
    QL_TRY(prefill_mm_pre(gpu, *w.shexp_gate, act, s.shared_gate, rows));
    QL_TRY(prefill_mm_pre(gpu, *w.shexp_up, act, s.shared_up, rows));
    QL_GPU(g::swiglu(gpu, s.shared_gate, s.shared_up, static_cast<std::uint32_t>(n)));
    QL_TRY(prefill_mm(gpu, *w.shexp_down, s.shared_gate, act, shared, rows));
  } else if (rows <= 1 && !row_invariant) {
    if (present(gpu, 317)) {
      const g::RepackedQ8Weight gw = view_of(*w.shexp_gate), uw = view_of(*w.shexp_up);
      const g::Q8Segment seg[2] = {{&gw, s.shared_gate}, {&uw, s.shared_up}};
      QL_GPU(g::q8_0_gemv_repacked_multi(gpu, seg, x));
    } else {
      QL_GPU(g::q8_0_gemv_repacked(gpu, view_of(*w.shexp_gate), nullptr, x, s.shared_gate));
      QL_GPU(g::q8_0_gemv_repacked(gpu, view_of(*w.shexp_up), nullptr, x, s.shared_up));
    }
    QL_GPU(g::swiglu(gpu, s.shared_gate, s.shared_up, static_cast<std::uint32_t>(n)));
    QL_GPU(g::q8_0_gemv_repacked(gpu, view_of(*w.shexp_down), nullptr, s.shared_gate, shared));
  } else {
    QL_TRY(q8_quantize_matmul_rows(gpu, *w.shexp_gate, x, act, s.shared_gate, rows));
    QL_TRY(q8_quantize_matmul_rows(gpu, *w.shexp_up, x, act, s.shared_up, rows));
    QL_GPU(g::swiglu(gpu, s.shared_gate, s.shared_up, static_cast<std::uint32_t>(n)));
    QL_TRY(q8_quantize_matmul_rows(gpu, *w.shexp_down, s.shared_gate, act, shared, rows));
  }
  return ok(g::shexp_gate_add(gpu, out, shared, x, w.shexp_router, k_in, k_in, rows));
}

}  // namespace

ModelResult<void> moe_ffn_forward(const g::Gpu& gpu, const MoeWeights& w, const MoeDims& dims, bool sorted_allowed,
                                  const F32View& x, const MoeScratch& s, const ActBuffers& act, const F32View& out,
                                  std::uint32_t k_in, std::uint32_t rows, bool row_invariant) {
  const std::uint32_t E = dims.experts, k = dims.top_k, F = dims.expert_ffn;
  const std::uint64_t pairs = std::uint64_t{rows} * k;
  const std::uint64_t xn = std::uint64_t{k_in} * rows;
  const g::Q8Act xq{first_i8(s.in_q, xn), s.in_scale};
  QL_GPU(g::quantize_q8(gpu, x, g::Q8Activations{xq.q, xq.d}, static_cast<std::uint32_t>(xn)));
  QL_GPU(g::matvec_f32_batch(gpu, w.router, k_in, E, x, s.router_logits, rows));
  QL_GPU(g::moe_topk_batch(gpu, s.router_logits, s.expert_bias, E, k, s.ids, s.weights, rows));

  const bool gate_q8 = std::holds_alternative<g::RepackedQ8>(*w.gate);
  const bool up_q8 = std::holds_alternative<g::RepackedQ8>(*w.up);
  const bool down_q8 = std::holds_alternative<g::RepackedQ8>(*w.down);
  const bool all_q8 = gate_q8 && up_q8 && down_q8;
  const bool mma = present(gpu, 106) && gpu.cc_major() >= 8;
  bool fit = all_q8;
  if (!all_q8) {
    if (gate_q8 || up_q8) fit = mma;
    else fit = (!down_q8 || mma) && same_type(*w.gate, *w.up);
  }
  const std::uint64_t smin = sorted_min();
  const std::uint64_t threshold = all_q8 ? smin : std::max<std::uint64_t>(smin, 128);
  const bool sorted = (all_q8 || (present(gpu, 216) && present(gpu, 217))) && sorted_allowed && !row_invariant && fit &&
                      pairs >= threshold;
  auto sums_view = [&](std::uint64_t values) { return F32View{s.sums.ptr, values / 16}; };

  if (sorted) {
    const std::uint32_t bm = (all_q8 && mma && present(gpu, 147) && pairs >= std::uint64_t{64} * E) ? 64 : 32;
    const std::uint32_t n_blocks = g::moe_align_blocks(pairs, E, bm);
    const g::MoePairLists lists{s.sorted_rows, s.sorted_slots, s.block_expert};
    if (bm == 64) {
      QL_GPU(g::moe_align_bm(gpu, s.ids, lists, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(k), E, 64,
                             static_cast<std::int32_t>(n_blocks)));
    } else {
      QL_GPU(g::moe_align(gpu, s.ids, lists, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(k), E,
                          static_cast<std::int32_t>(n_blocks)));
    }
    const std::uint64_t mid_n = std::uint64_t{n_blocks} * bm * F;
    const g::Q8Act mid{first_i8(s.mid_q, mid_n), s.mid_scale};
    if (gate_q8) {
      const auto& gq = std::get<g::RepackedQ8>(*w.gate);
      const auto& uq = std::get<g::RepackedQ8>(*w.up);
      if (mma) {
        QL_GPU(g::q8_0_moe_gate_up_mma(gpu, view_of(gq), view_of(uq), lists, xq, mid,
                                       static_cast<std::int32_t>(n_blocks), static_cast<std::int32_t>(bm)));
      } else {
        QL_GPU(g::q8_0_moe_gate_up_sorted(gpu, view_of(gq), view_of(uq), lists, xq, s.mid,
                                          static_cast<std::int32_t>(n_blocks)));
        QL_GPU(g::quantize_q8(gpu, s.mid, g::Q8Activations{mid.q, mid.d}, static_cast<std::uint32_t>(mid_n)));
      }
    } else {
      const auto& gk = std::get<g::RepackedKQ>(*w.gate);
      const F32View xs = sums_view(xn);
      if (g::kquant_needs_sums(gk.ty)) QL_GPU(g::q8_sums_strided(gpu, xq.q, xs, k_in, rows));
      QL_GPU(g::kquant_moe_gate_up_mma(gpu, gk, std::get<g::RepackedKQ>(*w.up), lists,
                                       g::KqAct{xq.q, xq.d, g::kquant_needs_sums(gk.ty) ? &xs : nullptr}, mid,
                                       n_blocks));
    }
    if (down_q8) {
      const auto& dq = std::get<g::RepackedQ8>(*w.down);
      if (mma) {
        QL_GPU(g::q8_0_moe_down_mma(gpu, view_of(dq), lists, s.weights, mid, s.pair_rows, static_cast<std::int32_t>(k),
                                    static_cast<std::int32_t>(n_blocks), static_cast<std::int32_t>(bm)));
      } else {
        QL_GPU(g::q8_0_moe_down_sorted(gpu, view_of(dq), lists, s.weights, mid, s.pair_rows,
                                       static_cast<std::int32_t>(k), static_cast<std::int32_t>(n_blocks)));
      }
    } else {
      const auto& dk = std::get<g::RepackedKQ>(*w.down);
      const F32View ms = sums_view(mid_n);
      if (g::kquant_needs_sums(dk.ty))
        QL_GPU(g::q8_sums_strided(gpu, mid.q, ms, F, static_cast<std::uint32_t>(std::uint64_t{n_blocks} * bm)));
      QL_GPU(g::kquant_moe_down_mma(gpu, dk, lists, s.weights,
                                    g::KqAct{mid.q, mid.d, g::kquant_needs_sums(dk.ty) ? &ms : nullptr}, s.pair_rows, k,
                                    n_blocks));
    }
    // The sorted down products write pair rows; their sum starts from zero.
    gpu.context()->make_current();
    if (int r = g::cu::cu_memset_d8_async(out.ptr, 0, xn * sizeof(float), gpu.stream()->raw()); r != 0)
      return std::unexpected(model_error(g::GpuError::driver(g::driver_error_text(r))));
    QL_GPU(g::moe_slot_combine(gpu, s.pair_rows, out, k_in, static_cast<std::int32_t>(k), rows));
  } else {
    const std::uint64_t mid_n = pairs * F;
    const g::Q8Act mid{first_i8(s.mid_q, mid_n), s.mid_scale};
    if (gate_q8) {
      QL_GPU(g::q8_0_moe_gate_up_dp4a(gpu, view_of(std::get<g::RepackedQ8>(*w.gate)),
                                      view_of(std::get<g::RepackedQ8>(*w.up)), s.ids, xq, s.mid,
                                      static_cast<std::int32_t>(k), static_cast<std::int32_t>(rows)));
    } else {
      const auto& gk = std::get<g::RepackedKQ>(*w.gate);
      const auto& uk = std::get<g::RepackedKQ>(*w.up);
      const bool need = g::kquant_needs_sums(gk.ty) || g::kquant_needs_sums(uk.ty);
      const F32View xs = sums_view(xn);
      if (need) QL_GPU(g::q8_sums_strided(gpu, xq.q, xs, k_in, rows));
      QL_GPU(g::kquant_moe_gate_up(gpu, gk, uk, s.ids, g::KqAct{xq.q, xq.d, need ? &xs : nullptr}, s.mid, k, rows));
    }
    QL_GPU(g::quantize_q8(gpu, s.mid, g::Q8Activations{mid.q, mid.d}, static_cast<std::uint32_t>(mid_n)));
    if (down_q8) {
      QL_GPU(g::q8_0_moe_down_dp4a(gpu, view_of(std::get<g::RepackedQ8>(*w.down)), s.ids, s.weights, mid, out,
                                   static_cast<std::int32_t>(k), static_cast<std::int32_t>(rows)));
    } else {
      const auto& dk = std::get<g::RepackedKQ>(*w.down);
      const F32View ms = sums_view(mid_n);
      if (g::kquant_needs_sums(dk.ty))
        QL_GPU(g::q8_sums_strided(gpu, mid.q, ms, F, static_cast<std::uint32_t>(pairs)));
      QL_GPU(g::kquant_moe_down(gpu, dk, s.ids, s.weights,
                                g::KqAct{mid.q, mid.d, g::kquant_needs_sums(dk.ty) ? &ms : nullptr}, out, k, rows));
    }
  }
  return shared_expert(gpu, w, dims, x, s, act, out, k_in, rows, row_invariant);
}

}  // namespace quillet::engine::gpu_model::qwen35
