#include "engine/gpu/q8_products.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <string>

#include "common/env.hpp"

namespace quillet::engine::gpu {

namespace {

using U = std::uint32_t;
constexpr cu::DevicePtr kNull = 0;

cu::DevicePtr opt(const DeviceView<float>* v) { return v != nullptr ? v->addr() : kNull; }

// The host checks every product makes of its weight: two dimensions, and a
// quant plane that is still there (a family may leave a 32-byte placeholder
// after load when other copies serve instead).
GpuResult<void> check_weight(const RepackedQ8Weight& w, const char* op) {
  if (w.shape.size() < 2)
    return std::unexpected(GpuError::driver(std::string(op) + ": weight shape has fewer than two dimensions"));
  const std::uint64_t values = w.shape[0] * w.shape[1];
  if (w.data.len == 32 && values > 32)
    return std::unexpected(
        GpuError::unsupported(std::string(op) + ": the weight's quant plane was released after load"));
  return {};
}

U k_of(const RepackedQ8Weight& w) { return static_cast<U>(w.shape[0]); }
U n_of(const RepackedQ8Weight& w) { return static_cast<U>(w.shape[1]); }

template <int Slot>
GpuResult<void> need_slot(const Gpu& gpu) {
  if (gpu.table().slot(Slot) == nullptr)
    return std::unexpected(GpuError::missing_op(packs::cuda::SlotSignature<Slot>::op));
  return {};
}

// Slot check, then weight check.
template <int Slot>
GpuResult<void> ready(const Gpu& gpu, const RepackedQ8Weight& w) {
  if (auto r = need_slot<Slot>(gpu); !r) return r;
  return check_weight(w, packs::cuda::SlotSignature<Slot>::op);
}

std::atomic<std::uint32_t> g_hi_min_default{0};  // a family's value; 0 = none
std::atomic<std::int64_t> g_hi_min_switch{-1};    // -1 unread, 0 unset or ignored

std::uint32_t hi_min_switch() {
  std::int64_t v = g_hi_min_switch.load();
  if (v < 0) {
    v = 0;
    if (auto text = common::env::get("QUILLET_MMQ_HI_MIN")) {
      std::uint32_t parsed = 0;
      const char* end = text->data() + text->size();
      auto [p, ec] = std::from_chars(text->data(), end, parsed);
      if (ec == std::errc{} && p == end && parsed >= 64) v = parsed;
    }
    g_hi_min_switch.store(v);
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- quantizers ---------------------------------------------------------------

GpuResult<void> quantize_q8(const Gpu& gpu, const DeviceView<float>& x, const Q8Activations& out, std::uint32_t n,
                            Here at) {
  return gpu.launch<19>(at, x.addr(), out.q.addr(), out.s.addr(), n);
}

GpuResult<void> quantize_q8_relu2(const Gpu& gpu, const DeviceView<float>& x, const Q8Activations& out,
                                  std::uint32_t n, Here at) {
  return gpu.launch<451>(at, x.addr(), out.q.addr(), out.s.addr(), n);
}

GpuResult<void> quantize_q8_mmq(const Gpu& gpu, const DeviceView<float>& x, const MmqActivations& out,
                                std::uint32_t k, std::uint32_t m, Here at) {
  return gpu.launch<82>(at, x.addr(), out.addr(), k, m);
}

GpuResult<void> quantize_q8_mmq_swiglu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                       const MmqActivations& out, std::uint32_t k, std::uint32_t m, Here at) {
  return gpu.launch<86>(at, gate.addr(), up.addr(), out.addr(), k, m);
}

GpuResult<void> quantize_q8_mmq_geglu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                      const MmqActivations& out, std::uint32_t k, std::uint32_t m, Here at) {
  return gpu.launch<176>(at, gate.addr(), up.addr(), out.addr(), k, m);
}

GpuResult<void> quantize_q8_mmq_glu(const Gpu& gpu, const DeviceView<float>& gate, const DeviceView<float>& up,
                                    const MmqActivations& out, std::uint32_t k, std::uint32_t m, bool swish,
                                    Here at) {
  return swish ? quantize_q8_mmq_swiglu(gpu, gate, up, out, k, m, at)
               : quantize_q8_mmq_geglu(gpu, gate, up, out, k, m, at);
}

GpuResult<void> add_rmsnorm_quant_mmq(const Gpu& gpu, const DeviceView<float>& x, cu::DevicePtr addend,
                                      bool addend_bf16, const DeviceView<float>& weight, cu::DevicePtr normed,
                                      const MmqActivations& out, std::uint32_t k, std::uint32_t m, float eps,
                                      Here at) {
  if (addend_bf16) return gpu.launch<247>(at, x.addr(), addend, weight.addr(), normed, out.addr(), k, m, eps);
  return gpu.launch<87>(at, x.addr(), addend, weight.addr(), normed, out.addr(), k, m, eps);
}

// ---- products ------------------------------------------------------------------

GpuResult<void> q8_0_gemm_mma(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                              const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<81>(gpu, w); !r) return r;
  return gpu.launch<81>(at, w.data.addr(), w.scales.addr(), x.q.addr(), x.s.addr(), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_mt_dp4a(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                                  const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<63>(gpu, w); !r) return r;
  return gpu.launch<63>(at, w.data.addr(), w.scales.addr(), x.q.addr(), x.s.addr(), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_mmq(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                              const DeviceView<float>* scratch, const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<83>(gpu, w); !r) return r;
  return gpu.launch<83>(at, w.data.addr(), w.scales.addr(), x.addr(), opt(scratch), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_mmq_b(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                const DeviceView<float>* bias, const DeviceView<float>* scratch,
                                const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<145>(gpu, w); !r) return r;
  return gpu.launch<145>(at, w.data.addr(), w.scales.addr(), x.addr(), opt(bias), opt(scratch), y.addr(), k_of(w),
                         n_of(w), m);
}

GpuResult<void> q8_0_gemm_mmq_hi(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                 const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<109>(gpu, w); !r) return r;
  return gpu.launch<109>(at, w.data.addr(), w.scales.addr(), x.addr(), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_mmq_pipe(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                   const DeviceView<float>* bias, const DeviceView<float>& y, std::uint32_t m,
                                   Here at) {
  if (auto r = ready<110>(gpu, w); !r) return r;
  return gpu.launch<110>(at, w.data.addr(), w.scales.addr(), x.addr(), opt(bias), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_mmq_pipe_sk(const Gpu& gpu, const RepackedQ8Weight& w, const MmqActivations& x,
                                      const DeviceView<float>& y, const DeviceView<float>* scratch, std::uint32_t m,
                                      Here at) {
  if (auto r = ready<141>(gpu, w); !r) return r;
  return gpu.launch<141>(at, w.data.addr(), w.scales.addr(), x.addr(), y.addr(), opt(scratch), k_of(w), n_of(w), m,
                         static_cast<U>(gpu.sm_count()));
}

GpuResult<void> q8_0_gemm_repacked(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = ready<58>(gpu, w); !r) return r;
  return gpu.launch<58>(at, w.data.addr(), w.scales.addr(), opt(bias), x.addr(), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemm_repacked_mt(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                      const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m,
                                      Here at) {
  if (auto r = ready<62>(gpu, w); !r) return r;
  return gpu.launch<62>(at, w.data.addr(), w.scales.addr(), opt(bias), x.addr(), y.addr(), k_of(w), n_of(w), m);
}

GpuResult<void> q8_0_gemv_repacked(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const DeviceView<float>& x, const DeviceView<float>& y, Here at) {
  if (auto r = ready<53>(gpu, w); !r) return r;
  return gpu.launch<53>(at, w.data.addr(), w.scales.addr(), opt(bias), x.addr(), y.addr(), k_of(w), n_of(w));
}

GpuResult<void> q8_0_gemm_repacked_x2(const Gpu& gpu, const RepackedQ8Weight& w1, const RepackedQ8Weight& w2,
                                      const DeviceView<float>& x, const DeviceView<float>& y1,
                                      const DeviceView<float>& y2, std::uint32_t m, Here at) {
  if (auto r = need_slot<164>(gpu); !r) return r;
  if (w1.shape.size() < 2 || w2.shape.size() < 2 || w1.shape[0] != w2.shape[0])
    return std::unexpected(GpuError::unsupported("x2 weights must share in_dim"));
  for (const auto* w : {&w1, &w2})
    if (auto r = check_weight(*w, "q8_0_gemm_repacked_x2"); !r) return r;
  return gpu.launch<164>(at, w1.data.addr(), w1.scales.addr(), w2.data.addr(), w2.scales.addr(), x.addr(), y1.addr(),
                         y2.addr(), k_of(w1), n_of(w1), n_of(w2), m);
}

namespace {

// The shared checks of the multi-segment forms.
GpuResult<void> check_segments(std::span<const Q8Segment> segs, std::size_t most, const char* count_text,
                               const char* op) {
  if (segs.empty() || segs.size() > most) return std::unexpected(GpuError::unsupported(count_text));
  for (const Q8Segment& s : segs) {
    if (auto r = check_weight(*s.w, op); !r) return r;
    if (s.w->shape[0] != segs.front().w->shape[0]) return std::unexpected(GpuError::unsupported("segments share in_dim"));
  }
  return {};
}

struct SegArgs {
  cu::DevicePtr qs = 0, d = 0, y = 0;
  U rows = 0;
};

template <std::size_t N>
std::array<SegArgs, N> seg_args(std::span<const Q8Segment> segs) {
  std::array<SegArgs, N> a{};
  for (std::size_t i = 0; i < segs.size(); ++i)
    a[i] = {segs[i].w->data.addr(), segs[i].w->scales.addr(), segs[i].y.addr(), n_of(*segs[i].w)};
  return a;
}

}  // namespace

GpuResult<void> q8_0_gemv_repacked_multi(const Gpu& gpu, std::span<const Q8Segment> segments,
                                         const DeviceView<float>& x, Here at) {
  if (auto r = need_slot<317>(gpu); !r) return r;
  if (auto r = check_segments(segments, 3, "1..=3 segments", "q8_0_gemv_repacked_multi"); !r) return r;
  const auto a = seg_args<3>(segments);
  return gpu.launch<317>(at, a[0].qs, a[0].d, kNull, a[0].y, a[0].rows, a[1].qs, a[1].d, kNull, a[1].y, a[1].rows,
                         a[2].qs, a[2].d, kNull, a[2].y, a[2].rows, x.addr(), k_of(*segments.front().w),
                         static_cast<U>(segments.size()));
}

GpuResult<void> q8_0_gemv_dp4a_nc_multi(const Gpu& gpu, std::span<const Q8Segment> segments, const Q8Activations& x,
                                        std::uint32_t m, Here at) {
  if (auto r = need_slot<320>(gpu); !r) return r;
  if (auto r = check_segments(segments, 4, "1..=4 segments", "q8_0_gemv_dp4a_nc_multi"); !r) return r;
  const auto a = seg_args<4>(segments);
  return gpu.launch<320>(at, a[0].qs, a[0].d, kNull, a[0].y, a[0].rows, a[1].qs, a[1].d, kNull, a[1].y, a[1].rows,
                         a[2].qs, a[2].d, kNull, a[2].y, a[2].rows, a[3].qs, a[3].d, kNull, a[3].y, a[3].rows,
                         x.q.addr(), x.s.addr(), k_of(*segments.front().w), static_cast<U>(segments.size()), m);
}

GpuResult<void> q8_0_gemm(const Gpu& gpu, const DeviceTensor& w, const DeviceView<float>* bias,
                          const DeviceView<float>& x, const DeviceView<float>& y, std::uint32_t m, Here at) {
  if (auto r = need_slot<18>(gpu); !r) return r;
  if (w.dtype != models::GgmlType::Kind::Q8_0) return std::unexpected(GpuError::no_kernel("<q8_0_gemm weight>", w.dtype));
  if (w.shape.size() < 2)
    return std::unexpected(GpuError::driver("q8_0_gemm: weight shape has fewer than two dimensions"));
  return gpu.launch<18>(at, w.data.addr(), opt(bias), x.addr(), y.addr(), static_cast<U>(w.shape[0]),
                        static_cast<U>(w.shape[1]), m);
}

GpuResult<void> q8_0_gemm_mma_ks(const Gpu& gpu, const RepackedQ8Weight& w, const Q8Activations& x,
                                 const DeviceView<float>& ws, const DeviceView<float>& y, std::int32_t m, Here at) {
  if (auto r = ready<100>(gpu, w); !r) return r;
  return gpu.launch<100>(at, w.data.addr(), w.scales.addr(), x.q.addr(), x.s.addr(), ws.addr(), y.addr(),
                         static_cast<std::int32_t>(w.shape[0]), static_cast<std::int32_t>(w.shape[1]), m);
}

GpuResult<void> q8_0_gemm_mma_ks_b(const Gpu& gpu, const RepackedQ8Weight& w, const DeviceView<float>* bias,
                                   const Q8Activations& x, const DeviceView<float>& ws, const DeviceView<float>& y,
                                   std::int32_t m, Here at) {
  if (auto r = ready<144>(gpu, w); !r) return r;
  return gpu.launch<144>(at, w.data.addr(), w.scales.addr(), x.q.addr(), x.s.addr(), opt(bias), ws.addr(), y.addr(),
                         static_cast<std::int32_t>(w.shape[0]), static_cast<std::int32_t>(w.shape[1]), m);
}

// ---- choosing a member ---------------------------------------------------------

std::uint32_t mmq_hi_min() {
  if (const std::uint32_t s = hi_min_switch(); s != 0) return s;
  if (const std::uint32_t f = g_hi_min_default.load(); f != 0) return f;
  return 1024;
}

void set_mmq_hi_min_default(std::uint32_t value) { g_hi_min_default.store(value); }

void reset_mmq_hi_min_for_testing() {
  g_hi_min_switch.store(-1);
  g_hi_min_default.store(0);
}

Q8GemmMember q8_gemm_route(const Gpu& gpu, std::uint32_t m, std::uint64_t k, bool have_split_scratch) {
  const std::uint32_t t = mmq_hi_min();
  if (m > t) {
    const bool pipe = k % 128 == 0 && gpu.table().slot(110) != nullptr;
    if (pipe && gpu.table().slot(141) != nullptr && have_split_scratch) return Q8GemmMember::MmqPipeSk;
    if (pipe) return Q8GemmMember::MmqPipe;
    if (gpu.table().slot(109) != nullptr) return Q8GemmMember::MmqHi;
  }
  return m <= 64 ? Q8GemmMember::Mma : Q8GemmMember::Mmq;
}

Q8BiasMember q8_gemm_route_bias(const Gpu& gpu, std::uint32_t m) {
  if (m <= 4) return Q8BiasMember::GemvDp4aNcB;
  if (m <= 64) return Q8BiasMember::MmaKsB;
  if (m >= 512 && gpu.table().slot(110) != nullptr) return Q8BiasMember::MmqPipe;
  return Q8BiasMember::MmqB;
}

Q8ActMember q8_gemm_route_q8(std::uint32_t m, std::uint64_t n, std::uint64_t workspace_floats) {
  if (m <= 4) return Q8ActMember::GemvDp4aNc;
  if (m <= 64 && workspace_floats >= n * 512) return Q8ActMember::MmaKs;
  return Q8ActMember::MtDp4a;
}

// ---- half precision ------------------------------------------------------------

GpuResult<void> f16_gemm(const Gpu& gpu, const DeviceView<std::uint16_t>& w, const DeviceView<std::uint16_t>& x,
                         const DeviceView<float>& y, std::uint32_t k, std::uint32_t n, std::uint32_t m, float beta,
                         Here at) {
  return gpu.launch<383>(at, w.addr(), x.addr(), y.addr(), beta, k, n, m);
}

GpuResult<void> f16_gemm_trace(const Gpu& gpu, const DeviceView<std::uint16_t>& w, const DeviceView<std::uint16_t>& x,
                               const DeviceView<float>& y, std::uint32_t k, std::uint32_t n, std::uint32_t m, Here at) {
  return f16_gemm(gpu, w, x, y, k, n, m, 0.0f, at);
}

GpuResult<void> f16_gemm_trace_acc(const Gpu& gpu, const DeviceView<std::uint16_t>& w,
                                   const DeviceView<std::uint16_t>& x, const DeviceView<float>& y, std::uint32_t k,
                                   std::uint32_t n, std::uint32_t m, Here at) {
  return f16_gemm(gpu, w, x, y, k, n, m, 1.0f, at);
}

}  // namespace quillet::engine::gpu
