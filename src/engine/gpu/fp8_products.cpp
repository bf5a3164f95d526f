#include "engine/gpu/fp8_products.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "common/log.hpp"

namespace quillet::engine::gpu {

namespace {

constexpr std::string_view kTarget = "quillet_engine::gpu";
using U = std::uint32_t;
using I = std::int32_t;
constexpr cu::DevicePtr kNull = 0;

std::atomic<bool> g_kt_arm{true};
std::atomic<bool> g_kt_warned{false};
std::atomic<std::uint64_t> g_detile_gate{0};
std::atomic<int> g_split_generation{0};

// The scale plane's element count marks the weight's layout.
std::uint64_t marker(const F8wPlanes& w) { return w.scales.len(); }
bool lin_marker(const F8wPlanes& w) { return (marker(w) & ~std::uint64_t{8}) == 4; }
bool row_marker(const F8wPlanes& w) { return marker(w) == 12; }

// lin_r: tiles of R rows then one scale byte per row; R = len / (K + 1).
std::uint64_t lin_r_rows(const F8wPlanes& w, std::uint64_t k) { return w.data.len() / (k + 1); }
cu::DevicePtr lin_r_scales(const F8wPlanes& w, std::uint64_t k) { return w.data.addr() + lin_r_rows(w, k) * k; }

// Start of the rows of band r0 (a multiple of 128) in a tile image.
cu::DevicePtr lin_band(const F8wPlanes& w, std::uint64_t k, std::uint64_t r0) {
  if (row_marker(w)) return w.data.addr() + r0 / 128 * 128 * k;
  return w.data.addr() + (r0 / 128) * (k / 128) * 16896;
}

GpuResult<bool> declined(GpuResult<void> r) {
  if (r) return true;
  if (r.error().kind() == GpuError::Kind::Launch && r.error().status() == -2) return false;
  return std::unexpected(r.error());
}

bool slot_filled(const Gpu& gpu, int slot) { return gpu.table().slot(slot) != nullptr; }

}  // namespace

bool f8_kt_arm_available() { return g_kt_arm.load(); }
void set_f8_detile_row_gate(std::uint64_t rows) { g_detile_gate.store(rows); }
std::uint64_t f8_detile_row_gate() { return g_detile_gate.load(); }
void reset_f8_product_state_for_testing() {
  g_kt_arm.store(true);
  g_kt_warned.store(false);
  g_detile_gate.store(0);
  g_split_generation.fetch_add(1);
}

// ---- linear-layer products --------------------------------------------------------------

GpuResult<void> f8_gemm_lin_legacy(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, std::uint64_t k,
                                   std::int32_t n, const ActU8& q, const ActU8& s, const ActF32& ws,
                                   const ActF32& out, std::int32_t m, Here at) {
  const cu::DevicePtr band = lin_band(w, k, r0);
  if (row_marker(w))
    return gpu.launch<284>(at, band, lin_r_scales(w, k) + r0, q.addr(), s.addr(), ws.addr(), out.addr(), U(k), U(n),
                           U(m));
  return gpu.launch<255>(at, band, q.addr(), s.addr(), ws.addr(), out.addr(), U(k), U(n), U(m));
}

GpuResult<void> f8_gemm_lin_kt(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActU8& s,
                               const ActF32& out, std::uint64_t k, std::int32_t n, std::int32_t m, bool o16, Here at) {
  const cu::DevicePtr band = lin_band(w, k, r0);
  const I flag = o16 ? 1 : 0;
  if (row_marker(w)) {
    // Where the pack has no row-scaled kernel the answer is the kernel's own
    // "not on this device", so the route falls back the same way everywhere.
    if (!slot_filled(gpu, 285)) return std::unexpected(GpuError::launch(801));
    return gpu.launch<285>(at, band, lin_r_scales(w, k) + r0, q.addr(), s.addr(), out.addr(), U(k), U(n), U(m),
                           flag);
  }
  return gpu.launch<256>(at, band, q.addr(), s.addr(), out.addr(), U(k), U(n), U(m), flag);
}

GpuResult<void> f8_gemm_lin(const Gpu& gpu, const F8wPlanes& w, std::uint64_t k, std::uint64_t n, const ActU8& q,
                            const ActU8& s, const ActF32& ws, const ActF32& out, std::uint64_t m, Here at) {
  if (lin_marker(w)) {
    if (m > 32 && g_kt_arm.load()) {
      auto r = f8_gemm_lin_kt(gpu, w, 0, q, s, out, k, I(n), I(m), false, at);
      if (r || r.error().kind() != GpuError::Kind::Launch || r.error().status() != 801) return r;
      g_kt_arm.store(false);
      if (!g_kt_warned.exchange(true))
        common::log::warn(kTarget,
                          "f8_gemm_lin: the kt arm is unavailable on this die                              (cc-12 "
                          "only) — falling back to the legacy lin arm                              for batch > 32");
    }
    return f8_gemm_lin_legacy(gpu, w, 0, k, I(n), q, s, ws, out, I(m), at);
  }
  if (marker(w) == 8) {
    const std::uint64_t scales = ((n + 127) / 128) * (k / 128 * 128) * 128;
    return gpu.launch<260>(at, w.data.addr(), w.data.addr() + scales, q.addr(), s.addr(), ws.addr(), out.addr(), U(k),
                           U(n), U(m));
  }
  return gpu.launch<244>(at, w.data.addr(), w.scales.addr(), q.addr(), s.addr(), ws.addr(), out.addr(), U(k), U(n),
                         U(m));
}

GpuResult<void> f8_gemm_w8_o16(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActU8& s,
                               const ActF32& out, std::uint64_t k, std::uint64_t n, std::uint64_t m, Here at) {
  if (lin_marker(w)) return f8_gemm_lin_kt(gpu, w, r0, q, s, out, k, I(n), I(m), true, at);
  return gpu.launch<245>(at, w.data.addr() + k * r0, w.scales.addr() + (k / 32) * r0, q.addr(), s.addr(), out.addr(),
                         U(k), U(n), U(m));
}

GpuResult<void> f8r_gemm_mma_ks(const Gpu& gpu, const F8wPlanes& w, std::uint64_t k, std::int32_t n, const ActU8& q,
                                const ActU8& s, const ActF32& ws, const ActF32& out, std::int32_t m, Here at) {
  return gpu.launch<251>(at, w.data.addr(), w.scales.addr(), q.addr(), s.addr(), ws.addr(), out.addr(), U(k), U(n),
                         U(m));
}

GpuResult<void> f8row_gemm(const Gpu& gpu, const F8RowPlanes& w, const ActU8& q, const ActF32& s, const ActF32& out,
                           std::int32_t k, std::int32_t n, std::int32_t m, Here at) {
  return gpu.launch<185>(at, w.data.addr(), w.row_scales.addr(), q.addr(), s.addr(), out.addr(), U(k), U(n), U(m));
}

// ---- f8t tile weights ------------------------------------------------------------------

namespace {

bool use_detiled(const Gpu& gpu, const F8tWeight& w, std::uint64_t m) {
  if (!slot_filled(gpu, 372) || !w.detiled.has_value() || w.gui) return false;
  return m >= std::max({std::uint64_t{8}, w.detiled_min_rows, g_detile_gate.load()});
}

GpuResult<void> detiled_launch(const Gpu& gpu, const F8tWeight& w, std::uint64_t band, const ActU8& q,
                               const ActF32& s, const ActF32& out, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                               Here at) {
  return gpu.launch<372>(at, w.detiled->addr() + band * 128 * k, w.row_scales.addr() + band * 128 * 4, q.addr(),
                         s.addr(), out.addr(), I(k), I(n), I(m));
}

}  // namespace

GpuResult<void> f8t_gemm(const Gpu& gpu, const F8tWeight& w, std::uint64_t band, const ActU8& q, const ActF32& s,
                         const ActF32& ws, const ActF32& out, std::uint64_t k, std::uint64_t n, std::uint64_t m,
                         Here at) {
  if (use_detiled(gpu, w, m)) return detiled_launch(gpu, w, band, q, s, out, k, n, m, at);
  return gpu.launch<187>(at, w.tiles.addr() + band * (k / 128) * 16384, w.row_scales.addr() + band * 128 * 4,
                         q.addr(), s.addr(), ws.addr(), out.addr(), U(k), U(n), U(m));
}

GpuResult<std::uint32_t> f8t_gemm2(const Gpu& gpu, const F8tWeight& w, const ActU8& q, const ActF32& s,
                                   const ActF32& ws, const ActF32& out, std::int32_t k, std::int32_t n,
                                   std::uint64_t m, Here at) {
  if (use_detiled(gpu, w, m)) {
    if (auto r = detiled_launch(gpu, w, 0, q, s, out, U(k), U(n), m, at); !r) return std::unexpected(r.error());
    return 1u;
  }
  std::uint32_t nz = 1;
  if (auto r = gpu.launch<200>(at, w.tiles.addr(), w.row_scales.addr(), q.addr(), s.addr(), ws.addr(), out.addr(),
                               U(k), U(n), U(m), I{1}, reinterpret_cast<cu::DevicePtr>(&nz));
      !r)
    return std::unexpected(r.error());
  return nz;
}

GpuResult<void> f8cut_gemm_b16(const Gpu& gpu, const F8tWeight& w, std::uint64_t band, const ActU8& q,
                               const ActF32& s, const ActF32& out, std::uint64_t k, std::int32_t n, std::int32_t m,
                               Here at) {
  if (!w.detiled.has_value()) return std::unexpected(GpuError::missing_op("f8cut flat"));
  return gpu.launch<377>(at, w.detiled->addr() + band * 128 * k, w.row_scales.addr() + band * 128 * 4, q.addr(),
                         s.addr(), out.addr(), I(k), I(n), I(m));
}

GpuResult<bool> f8cut_gemm_gluq(const Gpu& gpu, const F8tWeight& w, const ActU8& q, const ActF32& s,
                                const ActF32& scratch, std::int32_t k, std::int32_t f, std::int32_t m, std::int32_t act,
                                Here at) {
  if (!w.detiled.has_value()) return std::unexpected(GpuError::missing_op("gluq flat"));
  if (!w.gui_row_scales.has_value()) return std::unexpected(GpuError::missing_op("gluq scale_il"));
  return declined(gpu.launch<432>(at, w.detiled->addr(), w.gui_row_scales->addr(), q.addr(), s.addr(), scratch.addr(),
                                  q.addr(), s.addr(), k, f, m, act));
}

// ---- declining fused forms ------------------------------------------------------------------

GpuResult<bool> f8_gemm_lin_gu(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                               const ActU8& q_out, const ActU8& s_out, std::uint64_t k, std::int32_t n,
                               std::int32_t m, bool silu, Here at) {
  if (row_marker(w)) {
    const cu::DevicePtr rs = lin_r_scales(w, k);
    if (silu)
      return declined(gpu.launch<361>(at, w.data.addr(), rs, q.addr(), s.addr(), q_out.addr(), s_out.addr(), U(k),
                                      U(n), U(m)));
    return declined(
        gpu.launch<286>(at, w.data.addr(), rs, q.addr(), s.addr(), q_out.addr(), s_out.addr(), U(k), U(n), U(m)));
  }
  if (silu)
    return declined(
        gpu.launch<360>(at, w.data.addr(), q.addr(), s.addr(), q_out.addr(), s_out.addr(), U(k), U(n), U(m)));
  return declined(gpu.launch<269>(at, w.data.addr(), q.addr(), s.addr(), q_out.addr(), s_out.addr(), U(k), U(n), U(m)));
}

GpuResult<bool> f8_gemm_lin_gu_pc(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                  const ActF32& colscale, const ActU8& q_out, const ActU8& s_out, std::int32_t k,
                                  std::int32_t n, std::int32_t m, bool silu, Here at) {
  const cu::DevicePtr d = w.data.addr(), qa = q.addr(), sa = s.addr(), ca = colscale.addr(), qo = q_out.addr(),
                      so = s_out.addr();
  if (row_marker(w)) {
    if (silu) return declined(gpu.launch<363>(at, d, qa, sa, ca, qo, so, U(k), U(n), U(m)));
    return declined(gpu.launch<287>(at, d, qa, sa, ca, qo, so, U(k), U(n), U(m)));
  }
  if (silu) return declined(gpu.launch<362>(at, d, qa, sa, ca, qo, so, U(k), U(n), U(m)));
  return declined(gpu.launch<271>(at, d, qa, sa, ca, qo, so, U(k), U(n), U(m)));
}

namespace {
GpuResult<bool> w8_pc(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActF32& s,
                      const ActF32& colscale, std::uint64_t c0, const ActF32& out, std::int32_t k, std::int32_t n,
                      std::int32_t m, I o16, Here at) {
  const cu::DevicePtr cs = colscale.addr() + c0 * 4;
  if (row_marker(w))
    return declined(
        gpu.launch<288>(at, w.data.addr(), r0, q.addr(), s.addr(), cs, out.addr(), U(k), U(n), U(m), o16));
  return declined(gpu.launch<272>(at, w.data.addr(), r0, q.addr(), s.addr(), cs, out.addr(), U(k), U(n), U(m), o16));
}
GpuResult<bool> w8_pcd(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s, const ActF32& colscale,
                       const ActF32& out, std::int32_t k, std::int32_t n, std::int32_t m, I o16, Here at) {
  if (row_marker(w))
    return declined(gpu.launch<289>(at, w.data.addr(), std::uint64_t{0}, q.addr(), s.addr(), colscale.addr(),
                                    out.addr(), U(k), U(n), U(m), o16));
  return declined(gpu.launch<273>(at, w.data.addr(), std::uint64_t{0}, q.addr(), s.addr(), colscale.addr(), out.addr(),
                                  U(k), U(n), U(m), o16));
}
}  // namespace

GpuResult<bool> f8_gemm_w8_pc(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q, const ActF32& s,
                              const ActF32& colscale, std::uint64_t c0, const ActF32& out, std::int32_t k,
                              std::int32_t n, std::int32_t m, Here at) {
  return w8_pc(gpu, w, r0, q, s, colscale, c0, out, k, n, m, 0, at);
}
GpuResult<bool> f8_gemm_w8_pc_o16(const Gpu& gpu, const F8wPlanes& w, std::uint64_t r0, const ActU8& q,
                                  const ActF32& s, const ActF32& colscale, std::uint64_t c0, const ActF32& out,
                                  std::int32_t k, std::int32_t n, std::int32_t m, Here at) {
  return w8_pc(gpu, w, r0, q, s, colscale, c0, out, k, n, m, 1, at);
}
GpuResult<bool> f8_gemm_w8_pcd(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                               const ActF32& colscale, const ActF32& out, std::int32_t k, std::int32_t n,
                               std::int32_t m, Here at) {
  return w8_pcd(gpu, w, q, s, colscale, out, k, n, m, 0, at);
}
GpuResult<bool> f8_gemm_w8_pcd_o16(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                                   const ActF32& colscale, const ActF32& out, std::int32_t k, std::int32_t n,
                                   std::int32_t m, Here at) {
  return w8_pcd(gpu, w, q, s, colscale, out, k, n, m, 1, at);
}

GpuResult<bool> f8_gemm_w8_pc_qkv_r(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                    const ActF32& colscale, const QkvOut& out, std::int32_t k, std::int32_t nq,
                                    std::int32_t nkv, std::int32_t m, Here at) {
  if (!row_marker(w)) return false;
  return declined(gpu.launch<290>(at, w.data.addr(), q.addr(), s.addr(), colscale.addr(), out.q.addr(), out.k.addr(),
                                  out.v.addr(), U(k), U(nq), U(nkv), U(m)));
}
GpuResult<bool> f8_gemm_w8_pc_qkv_r2(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActF32& s,
                                     const ActF32& colscale, const QkvOut& out, std::int32_t k, std::int32_t nq,
                                     std::int32_t nkv, std::int32_t m, Here at) {
  if (!row_marker(w)) return false;
  return declined(gpu.launch<291>(at, w.data.addr(), q.addr(), s.addr(), colscale.addr(), out.q.addr(), out.k.addr(),
                                  out.v.addr(), U(k), U(nq), U(nkv), U(m), I{1}));
}

GpuResult<bool> f8_gemm_lin_split(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s,
                                  const ActF32& out_1, const ActF32& out_2, std::uint64_t k, std::uint64_t n1,
                                  std::uint64_t n2, std::uint64_t m, Here at) {
  if (marker(w) != 4 || !slot_filled(gpu, 310)) return false;
  auto r = declined(gpu.launch<310>(at, w.data.addr(), q.addr(), s.addr(), out_1.addr(), out_2.addr(), U(n1), U(k),
                                    U(n1 + n2), U(m)));
  if (r && *r) {
    static std::atomic<int> noted{-1};
    const int gen = g_split_generation.load();
    if (noted.exchange(gen) != gen)
      common::log::info(kTarget, "DN split GEMM engaged: in=" + std::to_string(k) + " out=" + std::to_string(n1) + "|" +
                                     std::to_string(n2) + " r=" + std::to_string(m));
  }
  return r;
}

// ---- matrix-vector -------------------------------------------------------------------

GpuResult<void> f8lin_gemv(const Gpu& gpu, const F8wPlanes& w, const ActF32& x, const ActF32& out,
                           const ActF32& partial, const std::optional<DeviceView<std::uint32_t>>& counters,
                           std::uint64_t c0, std::int32_t k, std::int32_t n, Here at) {
  const cu::DevicePtr c = counters ? counters->addr() + c0 * 4 : kNull;
  return gpu.launch<481>(at, w.data.addr(), x.addr(), partial.addr(), out.addr(), c, U(k), n);
}

GpuResult<void> f8lin_gemv_range(const Gpu& gpu, const F8wPlanes& w, const ActF32& x, const ActF32& out,
                                 std::uint64_t o0, const ActF32& partial, std::uint64_t r0,
                                 const std::optional<DeviceView<std::uint32_t>>& counters, std::uint64_t c0,
                                 std::int32_t k, std::int32_t n, Here at) {
  const cu::DevicePtr c = counters ? counters->addr() + c0 * 4 : kNull;
  return gpu.launch<481>(at, lin_band(w, U(k), r0), x.addr(), partial.addr() + r0 * 4, out.addr() + o0 * 4, c, U(k),
                         n);
}

// ---- dense products of the expert module -----------------------------------------------

GpuResult<void> f8_gemm_w8(const Gpu& gpu, const F8wPlanes& w, std::uint64_t row0, const ActU8& q, const ActU8& s,
                           const ActF32& y, std::uint64_t k, std::uint64_t n, std::uint64_t m, Here at) {
  if (lin_marker(w)) return f8_gemm_lin_kt(gpu, w, row0, q, s, y, k, I(n), I(m), false, at);
  return gpu.launch<138>(at, w.data.addr() + row0 * k, w.scales.addr() + row0 * (k / 32), q.addr(), s.addr(),
                         y.addr(), U(k), U(n), U(m));
}

GpuResult<void> f8_gemm_mma_ks(const Gpu& gpu, const F8wPlanes& w, const ActU8& q, const ActU8& s, const ActF32& ws,
                               const ActF32& y, std::uint64_t k, std::uint64_t n, std::uint64_t m, Here at) {
  if (lin_marker(w)) return f8_gemm_lin_legacy(gpu, w, 0, k, I(n), q, s, ws, y, I(m), at);
  return gpu.launch<181>(at, w.data.addr(), w.scales.addr(), q.addr(), s.addr(), ws.addr(), y.addr(), U(k), U(n),
                         U(m));
}

// ---- FP8 expert products ------------------------------------------------------------------

GpuResult<F8wPlanes> q8_0_to_f8w_pad(Gpu& gpu, const RepackedQ8& src, std::uint32_t a, std::uint32_t b, Here at) {
  if (!slot_filled(gpu, 223)) return std::unexpected(GpuError::missing_op("q8_0_to_f8w_pad"));
  const std::uint64_t rows = a == 0 ? 0 : (src.qs.len() / 32) / a;
  auto data = gpu.alloc_zeros<std::uint8_t>(std::uint64_t{b} * rows * 32);
  if (!data) return std::unexpected(data.error());
  auto scales = gpu.alloc_zeros<std::uint8_t>(std::uint64_t{b} * rows);
  if (!scales) return std::unexpected(scales.error());
  if (auto r = gpu.launch<223>(at, src.qs.addr(), src.d.addr(), data->addr(), scales->addr(), rows, a, b); !r)
    return std::unexpected(r.error());
  return F8wPlanes{std::move(*data), std::move(*scales)};
}

GpuResult<void> quantize_e4m3_b32f(const Gpu& gpu, const ActF32& x, const ActU8& q, const ActF32& s, std::uint64_t n,
                                   Here at) {
  return gpu.launch<346>(at, x.addr(), q.addr(), s.addr(), U(n));
}

GpuResult<void> moe_gather_e4m3(const Gpu& gpu, const ActU8& x_q, const ActU8& x_s, const U32View& sorted_row,
                                const ActU8& out_q, const ActU8& out_s, std::int32_t n, std::uint32_t padded_rows,
                                Here at) {
  return gpu.launch<224>(at, x_q.addr(), x_s.addr(), sorted_row.addr(), out_q.addr(), out_s.addr(), U(n), padded_rows);
}

GpuResult<void> f8bs_moe_gemm_gu(const Gpu& gpu, const F8wPlanes& gate_up, const ActU8& x_q, const ActU8& x_s,
                                 const U32View& block_expert, const ActF32& out, std::int32_t k, std::int32_t n,
                                 std::int32_t n_experts, std::int32_t padded_rows, std::int32_t n_blocks, Here at) {
  return gpu.launch<226>(at, gate_up.data.addr(), gate_up.scales.addr(), x_q.addr(), x_s.addr(), block_expert.addr(),
                         out.addr(), U(k), U(n), U(n_experts), U(padded_rows), U(n_blocks));
}

GpuResult<void> f8bs_moe_gemm_dn(const Gpu& gpu, const F8wPlanes& down, const ActU8& x_q, const ActU8& x_s,
                                 const MoePairLists& lists, const ActF32& route_weights, const ActF32& out,
                                 std::int32_t k, std::int32_t n, std::int32_t n_experts, std::int32_t padded_rows,
                                 std::int32_t n_blocks, std::int32_t top_k, Here at) {
  return gpu.launch<227>(at, down.data.addr(), down.scales.addr(), x_q.addr(), x_s.addr(), lists.block_expert.addr(),
                         lists.sorted_row.addr(), lists.sorted_slot.addr(), route_weights.addr(), out.addr(), U(k),
                         U(n), U(n_experts), U(padded_rows), U(n_blocks), U(top_k));
}

namespace {
template <int Slot>
GpuResult<void> row_gate_up(const Gpu& gpu, const F8RowPlanes& gate, const F8RowPlanes& up, const MoePairLists& lists,
                            const ActU8& x_q, const ActF32& x_s, const ActU8& out_q, const ActF32& out_d,
                            std::int32_t k, std::int32_t n, std::int32_t n_blocks, std::int32_t bm, Here at) {
  return gpu.launch<Slot>(at, gate.data.addr(), gate.row_scales.addr(), up.data.addr(), up.row_scales.addr(),
                          lists.sorted_row.addr(), lists.block_expert.addr(), x_q.addr(), x_s.addr(), out_q.addr(),
                          out_d.addr(), U(k), U(n), U(n_blocks), U(bm));
}
}  // namespace

GpuResult<void> f8row_moe_gate_up_mma_geglu(const Gpu& gpu, const F8RowPlanes& gate, const F8RowPlanes& up,
                                            const MoePairLists& lists, const ActU8& x_q, const ActF32& x_s,
                                            const ActU8& out_q, const ActF32& out_d, std::int32_t k, std::int32_t n,
                                            std::int32_t n_blocks, std::int32_t bm, Here at) {
  return row_gate_up<347>(gpu, gate, up, lists, x_q, x_s, out_q, out_d, k, n, n_blocks, bm, at);
}
GpuResult<void> f8row_moe_gate_up_mma_geglu_f8(const Gpu& gpu, const F8RowPlanes& gate, const F8RowPlanes& up,
                                               const MoePairLists& lists, const ActU8& x_q, const ActF32& x_s,
                                               const ActU8& out_q, const ActF32& out_d, std::int32_t k,
                                               std::int32_t n, std::int32_t n_blocks, std::int32_t bm, Here at) {
  return row_gate_up<348>(gpu, gate, up, lists, x_q, x_s, out_q, out_d, k, n, n_blocks, bm, at);
}

GpuResult<void> f8row_moe_down_mma(const Gpu& gpu, const F8RowPlanes& down, const MoePairLists& lists,
                                   const ActF32& route_weights, const ActU8& x_q, const ActF32& x_s,
                                   const ActF32& out, std::int32_t k, std::int32_t n, std::int32_t top_k,
                                   std::int32_t n_blocks, std::int32_t bm, Here at) {
  return gpu.launch<349>(at, down.data.addr(), down.row_scales.addr(), lists.sorted_row.addr(),
                         lists.sorted_slot.addr(), lists.block_expert.addr(), route_weights.addr(), x_q.addr(),
                         x_s.addr(), out.addr(), U(k), U(n), U(top_k), U(n_blocks), U(bm));
}

}  // namespace quillet::engine::gpu
