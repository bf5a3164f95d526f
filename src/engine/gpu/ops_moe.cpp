#include "engine/gpu/ops_moe.hpp"

#include <algorithm>
#include <limits>

namespace quillet::engine::gpu {

namespace {

std::uint32_t narrow(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }
std::uint32_t count(std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }
std::int32_t dim(const RepackedQ8Weight& w, std::size_t i) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(w.shape[i], std::numeric_limits<std::int32_t>::max()));
}
cu::DevicePtr sums_of(const KqAct& a) { return a.sums != nullptr ? a.sums->addr() : cu::DevicePtr{0}; }

// Every expert weight has at least two dimensions (the wrappers read both).
GpuResult<void> check_q8(const RepackedQ8Weight& w) {
  if (w.shape.size() < 2) return std::unexpected(GpuError::unsupported("expert weight has fewer than two dimensions"));
  return {};
}

GpuResult<std::uint32_t> kq_id(const RepackedKQ& w) {
  auto id = kquant_type_id(w.ty);
  if (!id || w.shape.size() < 2) return std::unexpected(GpuError::unsupported("RepackedKQ holds a k-quant type"));
  return *id;
}

template <int Slot>
GpuResult<void> gate_up_unsorted(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                 const DeviceView<std::uint32_t>& ids, const Q8Act& x, const DeviceView<float>& out,
                                 std::int32_t k, std::int32_t rows, Here at) {
  if (gpu.table().slot(Slot) == nullptr)
    return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  if (auto r = check_q8(gate); !r) return r;
  return gpu.launch<Slot>(at, gate.data.addr(), gate.scales.addr(), up.data.addr(), up.scales.addr(), ids.addr(),
                          x.q.addr(), x.d.addr(), out.addr(), dim(gate, 0), dim(gate, 1), k, rows);
}

template <int Slot>
GpuResult<void> down_unsorted(const Gpu& gpu, const RepackedQ8Weight& down, const DeviceView<std::uint32_t>& ids,
                              const DeviceView<float>& weights, const Q8Act& h, const DeviceView<float>& out,
                              std::int32_t k, std::int32_t rows, Here at) {
  if (gpu.table().slot(Slot) == nullptr)
    return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  if (auto r = check_q8(down); !r) return r;
  return gpu.launch<Slot>(at, down.data.addr(), down.scales.addr(), ids.addr(), weights.addr(), h.q.addr(),
                          h.d.addr(), out.addr(), dim(down, 0), dim(down, 1), k, rows);
}

template <int Slot>
GpuResult<void> gate_up_mma(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                            const MoePairLists& l, const Q8Act& x, const Q8Act& out, std::int32_t n_blocks,
                            std::int32_t bm, Here at) {
  if (gpu.table().slot(Slot) == nullptr)
    return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  if (auto r = check_q8(gate); !r) return r;
  return gpu.launch<Slot>(at, gate.data.addr(), gate.scales.addr(), up.data.addr(), up.scales.addr(),
                          l.sorted_row.addr(), l.block_expert.addr(), x.q.addr(), x.d.addr(), out.q.addr(),
                          out.d.addr(), dim(gate, 0), dim(gate, 1), n_blocks, bm);
}

}  // namespace

std::uint32_t moe_align_blocks(std::uint64_t pairs, std::uint32_t n_experts, std::uint32_t bm) {
  if (bm == 0) return 0;
  return narrow((pairs + std::uint64_t{bm - 1} * n_experts + bm - 1) / bm);
}

// ---- routing -------------------------------------------------------------------

GpuResult<void> moe_topk_scaled(const Gpu& gpu, const DeviceView<float>& logits, const DeviceView<float>& expert_scale,
                                std::uint64_t n_experts, std::uint64_t k, const DeviceView<std::uint32_t>& route_ids,
                                const DeviceView<float>& route_weights, std::int32_t rows, Here at) {
  return gpu.launch<231>(at, logits.addr(), expert_scale.addr(), narrow(n_experts), narrow(k), route_ids.addr(),
                         route_weights.addr(), count(rows));
}

GpuResult<void> moe_topk_softmax_all(const Gpu& gpu, const DeviceView<float>& logits, std::uint64_t n_experts,
                                     std::uint64_t k, const DeviceView<std::uint32_t>& route_ids,
                                     const DeviceView<float>& route_weights, std::int32_t rows, Here at) {
  return gpu.launch<381>(at, logits.addr(), narrow(n_experts), narrow(k), route_ids.addr(), route_weights.addr(),
                         count(rows));
}

GpuResult<void> moe_scale_w(const Gpu& gpu, const DeviceView<float>& route_weights,
                            const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& expert_scale,
                            std::uint64_t n, Here at) {
  return gpu.launch<221>(at, route_weights.addr(), route_ids.addr(), expert_scale.addr(), narrow(n));
}

GpuResult<void> moe_uniq_hist(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, std::uint32_t n,
                              std::uint32_t n_experts, cu::DevicePtr usage_counts, Here at) {
  return gpu.launch<241>(at, route_ids.addr(), static_cast<std::int32_t>(std::min<std::uint32_t>(n, INT32_MAX)),
                         n_experts, usage_counts);
}

GpuResult<void> moe_head(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& w_router_norm,
                         const DeviceView<float>& w_expert_norm, const DeviceView<float>& router_in,
                         const DeviceView<float>& expert_in, const DeviceView<std::int8_t>& q,
                         const DeviceView<float>& d, std::int32_t n, float eps, std::int32_t rows, Here at) {
  return gpu.launch<230>(at, x.addr(), w_router_norm.addr(), w_expert_norm.addr(), router_in.addr(), expert_in.addr(),
                         q.addr(), d.addr(), n, eps, count(rows));
}

GpuResult<void> moe_tail(const Gpu& gpu, const DeviceView<float>& x, const DeviceView<float>& dense_out,
                         const DeviceView<float>& moe_out, const DeviceView<float>& w_dense_norm,
                         const DeviceView<float>& w_moe_norm, const DeviceView<float>& w_post_norm, std::int32_t n,
                         float eps, float scale, std::int32_t rows, Here at) {
  return gpu.launch<232>(at, x.addr(), dense_out.addr(), moe_out.addr(), w_dense_norm.addr(), w_moe_norm.addr(),
                         w_post_norm.addr(), count(n), eps, scale, count(rows));
}

// ---- alignment, combine, copies --------------------------------------------------

GpuResult<void> moe_align(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, const MoePairLists& l,
                          std::int32_t rows, std::int32_t k, std::uint32_t n_experts, std::int32_t n_blocks, Here at) {
  return gpu.launch<35>(at, route_ids.addr(), l.sorted_row.addr(), l.sorted_slot.addr(), l.block_expert.addr(), rows,
                        k, n_experts, n_blocks);
}

GpuResult<void> moe_align_bm(const Gpu& gpu, const DeviceView<std::uint32_t>& route_ids, const MoePairLists& l,
                             std::int32_t rows, std::int32_t k, std::uint32_t n_experts, std::int32_t bm,
                             std::int32_t n_blocks, Here at) {
  return gpu.launch<147>(at, route_ids.addr(), l.sorted_row.addr(), l.sorted_slot.addr(), l.block_expert.addr(), rows,
                         k, n_experts, bm, n_blocks);
}

GpuResult<void> moe_slot_combine(const Gpu& gpu, const DeviceView<float>& pair_rows, const DeviceView<float>& out,
                                 std::uint32_t n, std::int32_t k, std::uint32_t rows, Here at) {
  return gpu.launch<92>(at, pair_rows.addr(), out.addr(), n, k, rows);
}

GpuResult<void> moe_slot_combine_bf16(const Gpu& gpu, const DeviceView<std::uint16_t>& pair_rows,
                                      const DeviceView<float>& out, std::uint32_t n, std::int32_t k,
                                      std::uint32_t rows, Here at) {
  return gpu.launch<166>(at, pair_rows.addr(), out.addr(), n, k, rows);
}

GpuResult<void> batched_copy(const Gpu& gpu, const DeviceView<std::uint64_t>& entries, std::uint32_t n, Here at) {
  return gpu.launch<91>(at, entries.addr(), n);
}

// ---- Q8_0 expert products ----------------------------------------------------------

GpuResult<void> q8_0_moe_gate_up_dp4a(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                      const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                      const DeviceView<float>& out, std::int32_t k, std::int32_t rows, Here at) {
  return gate_up_unsorted<101>(gpu, gate, up, route_ids, x, out, k, rows, at);
}
GpuResult<void> q8_0_moe_gate_up_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows, Here at) {
  return gate_up_unsorted<220>(gpu, gate, up, route_ids, x, out, k, rows, at);
}
GpuResult<void> q8_0_moe_gu_dec2_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows, Here at) {
  return gate_up_unsorted<228>(gpu, gate, up, route_ids, x, out, k, rows, at);
}

GpuResult<void> q8_0_moe_up_relu2(const Gpu& gpu, const RepackedQ8Weight& up,
                                  const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                  const DeviceView<float>& out, std::int32_t k, std::int32_t rows, Here at) {
  if (gpu.table().slot(415) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_up_relu2"));
  if (auto r = check_q8(up); !r) return r;
  return gpu.launch<415>(at, up.data.addr(), up.scales.addr(), route_ids.addr(), x.q.addr(), x.d.addr(), out.addr(),
                         dim(up, 0), dim(up, 1), k, rows);
}

GpuResult<void> q8_0_moe_up_relu2_dec2(const Gpu& gpu, const RepackedQ8Weight& up,
                                       const DeviceView<std::uint32_t>& route_ids, const Q8Act& x,
                                       const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                       std::int32_t rows_per_block, Here at) {
  if (gpu.table().slot(450) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_up_relu2_dec2"));
  if (auto r = check_q8(up); !r) return r;
  return gpu.launch<450>(at, up.data.addr(), up.scales.addr(), route_ids.addr(), x.q.addr(), x.d.addr(), out.addr(),
                         dim(up, 0), dim(up, 1), k, rows, rows_per_block);
}

GpuResult<void> q8_0_moe_gate_up_sorted(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                        const MoePairLists& l, const Q8Act& x, const DeviceView<float>& out,
                                        std::int32_t n_blocks, Here at) {
  if (gpu.table().slot(104) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_gate_up_sorted"));
  if (auto r = check_q8(gate); !r) return r;
  return gpu.launch<104>(at, gate.data.addr(), gate.scales.addr(), up.data.addr(), up.scales.addr(),
                         l.sorted_row.addr(), l.block_expert.addr(), x.q.addr(), x.d.addr(), out.addr(), dim(gate, 0),
                         dim(gate, 1), n_blocks);
}

GpuResult<void> q8_0_moe_up_relu2_sorted(const Gpu& gpu, const RepackedQ8Weight& up, const MoePairLists& l,
                                         const Q8Act& x, const DeviceView<float>& out, std::int32_t n_blocks,
                                         Here at) {
  if (gpu.table().slot(416) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_up_relu2_sorted"));
  if (auto r = check_q8(up); !r) return r;
  return gpu.launch<416>(at, up.data.addr(), up.scales.addr(), l.sorted_row.addr(), l.block_expert.addr(), x.q.addr(),
                         x.d.addr(), out.addr(), dim(up, 0), dim(up, 1), n_blocks);
}

GpuResult<void> q8_0_moe_gate_up_mma(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                     const MoePairLists& l, const Q8Act& x, const Q8Act& out, std::int32_t n_blocks,
                                     std::int32_t bm, Here at) {
  return gate_up_mma<106>(gpu, gate, up, l, x, out, n_blocks, bm, at);
}
GpuResult<void> q8_0_moe_gate_up_mma_geglu(const Gpu& gpu, const RepackedQ8Weight& gate, const RepackedQ8Weight& up,
                                           const MoePairLists& l, const Q8Act& x, const Q8Act& out,
                                           std::int32_t n_blocks, std::int32_t bm, Here at) {
  return gate_up_mma<222>(gpu, gate, up, l, x, out, n_blocks, bm, at);
}

GpuResult<void> q8_0_moe_down_dp4a(const Gpu& gpu, const RepackedQ8Weight& down,
                                   const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& route_weights,
                                   const Q8Act& h, const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                   Here at) {
  return down_unsorted<102>(gpu, down, route_ids, route_weights, h, out, k, rows, at);
}
GpuResult<void> q8_0_moe_dn_dec2(const Gpu& gpu, const RepackedQ8Weight& down,
                                 const DeviceView<std::uint32_t>& route_ids, const DeviceView<float>& route_weights,
                                 const Q8Act& h, const DeviceView<float>& out, std::int32_t k, std::int32_t rows,
                                 Here at) {
  return down_unsorted<229>(gpu, down, route_ids, route_weights, h, out, k, rows, at);
}

GpuResult<void> q8_0_moe_down_sorted(const Gpu& gpu, const RepackedQ8Weight& down, const MoePairLists& l,
                                     const DeviceView<float>& route_weights, const Q8Act& h,
                                     const DeviceView<float>& out, std::int32_t k, std::int32_t n_blocks, Here at) {
  if (gpu.table().slot(105) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_down_sorted"));
  if (auto r = check_q8(down); !r) return r;
  return gpu.launch<105>(at, down.data.addr(), down.scales.addr(), l.sorted_row.addr(), l.sorted_slot.addr(),
                         l.block_expert.addr(), route_weights.addr(), h.q.addr(), h.d.addr(), out.addr(), dim(down, 0),
                         dim(down, 1), k, n_blocks);
}

GpuResult<void> q8_0_moe_down_mma(const Gpu& gpu, const RepackedQ8Weight& down, const MoePairLists& l,
                                  const DeviceView<float>& route_weights, const Q8Act& h,
                                  const DeviceView<float>& out, std::int32_t k, std::int32_t n_blocks,
                                  std::int32_t bm, Here at) {
  if (gpu.table().slot(107) == nullptr) return std::unexpected(GpuError::missing_op("q8_0_moe_down_mma"));
  if (auto r = check_q8(down); !r) return r;
  return gpu.launch<107>(at, down.data.addr(), down.scales.addr(), l.sorted_row.addr(), l.sorted_slot.addr(),
                         l.block_expert.addr(), route_weights.addr(), h.q.addr(), h.d.addr(), out.addr(), dim(down, 0),
                         dim(down, 1), k, n_blocks, bm);
}

// ---- k-quant expert products ---------------------------------------------------------

GpuResult<void> kquant_moe_gate_up(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up,
                                   const DeviceView<std::uint32_t>& route_ids, const KqAct& x,
                                   const DeviceView<float>& out, std::uint32_t k, std::uint32_t rows, Here at) {
  if (gpu.table().slot(214) == nullptr) return std::unexpected(GpuError::missing_op("kquant_moe_gate_up"));
  auto gid = kq_id(gate);
  if (!gid) return std::unexpected(gid.error());
  auto uid = kq_id(up);
  if (!uid) return std::unexpected(uid.error());
  const cu::DevicePtr sums = kquant_needs_sums(gate.ty) || kquant_needs_sums(up.ty) ? sums_of(x) : 0;
  return gpu.launch<214>(at, gate.qs.addr(), gate.sc.addr(), up.qs.addr(), up.sc.addr(), route_ids.addr(), x.q.addr(),
                         x.d.addr(), sums, out.addr(), gate.k(), gate.n(), k, rows, *gid, *uid);
}

GpuResult<void> kquant_moe_down(const Gpu& gpu, const RepackedKQ& down, const DeviceView<std::uint32_t>& route_ids,
                                const DeviceView<float>& route_weights, const KqAct& h, const DeviceView<float>& out,
                                std::uint32_t k, std::uint32_t rows, Here at) {
  if (gpu.table().slot(215) == nullptr) return std::unexpected(GpuError::missing_op("kquant_moe_down"));
  auto id = kq_id(down);
  if (!id) return std::unexpected(id.error());
  const cu::DevicePtr sums = kquant_needs_sums(down.ty) ? sums_of(h) : 0;
  return gpu.launch<215>(at, down.qs.addr(), down.sc.addr(), route_ids.addr(), route_weights.addr(), h.q.addr(),
                         h.d.addr(), sums, out.addr(), down.k(), down.n(), k, rows, *id);
}

GpuResult<void> kquant_moe_gate_up_mma(const Gpu& gpu, const RepackedKQ& gate, const RepackedKQ& up,
                                       const MoePairLists& l, const KqAct& x, const Q8Act& out,
                                       std::uint32_t n_blocks, Here at) {
  if (gpu.table().slot(216) == nullptr) return std::unexpected(GpuError::missing_op("kquant_moe_gate_up_mma"));
  if (!(gate.ty == up.ty)) return std::unexpected(GpuError::unsupported("sorted kq pair shares one dtype"));
  auto id = kq_id(gate);
  if (!id) return std::unexpected(id.error());
  const cu::DevicePtr sums = kquant_needs_sums(gate.ty) ? sums_of(x) : 0;
  return gpu.launch<216>(at, gate.qs.addr(), gate.sc.addr(), up.qs.addr(), up.sc.addr(), l.sorted_row.addr(),
                         l.block_expert.addr(), x.q.addr(), x.d.addr(), sums, out.q.addr(), out.d.addr(), gate.k(),
                         gate.n(), n_blocks, *id);
}

GpuResult<void> kquant_moe_down_mma(const Gpu& gpu, const RepackedKQ& down, const MoePairLists& l,
                                    const DeviceView<float>& route_weights, const KqAct& h,
                                    const DeviceView<float>& out, std::uint32_t k, std::uint32_t n_blocks, Here at) {
  if (gpu.table().slot(217) == nullptr) return std::unexpected(GpuError::missing_op("kquant_moe_down_mma"));
  auto id = kq_id(down);
  if (!id) return std::unexpected(id.error());
  const cu::DevicePtr sums = kquant_needs_sums(down.ty) ? sums_of(h) : 0;
  return gpu.launch<217>(at, down.qs.addr(), down.sc.addr(), l.sorted_row.addr(), l.sorted_slot.addr(),
                         l.block_expert.addr(), route_weights.addr(), h.q.addr(), h.d.addr(), sums, out.addr(),
                         down.k(), down.n(), k, n_blocks, *id);
}

}  // namespace quillet::engine::gpu
