// Q8_0 expert products in work items (GPUs of compute capability 9 and
// above): the GeGLU gate/up and the route-weighted down of the decode forms,
// organised in gy work items of c output columns each, so that a launch has
// about a target number of blocks whatever the routing.
//
// The three lists describe the work items: list0[w] is the expert of item w
// (kMoePad: nothing to do), list1[w] .. list1[w + 1] the range of list2 it
// serves (list1 holds gy + 1 entries), and list2 holds flat routing rows
// p = t * k + j. Gate/up writes row p of the pair-order intermediate from
// token row t; down writes row p of the per-slot rows, already multiplied by
// the route weight, for the combine to add (items of different experts serve
// one token, so the down form never sums across items itself).
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using qcore::ActQ8;
using qcore::WeightQ8;
using Half = std::uint16_t;
using I8 = std::int8_t;
using U32 = std::uint32_t;

constexpr std::uint32_t kPiece = 64;  // columns a dot call covers

DevPtr addr(const void* p) { return reinterpret_cast<DevPtr>(p); }

// Columns [c0, c1) of expert e's rows against activation row m, into v.
void columns_dot(const WeightQ8& w, const ActQ8& a, std::uint64_t e, std::uint32_t n, std::uint32_t c0,
                 std::uint32_t nn, std::uint64_t m, std::uint32_t k, float* v) {
  qcore::q8_q8_tile(w, a, e * n + c0, nn, m, 1, 0, k / 32, qcore::Out{v, nn, nullptr});
}

// Grid (ceil(N / c), gy); block (x, w) covers columns c x .. c x + c - 1 of
// item w's pairs: fn(expert, pair row, first column, columns) per piece.
template <class F>
void for_each_piece(const BlockRange& r, const U32* list0, const U32* list1, const U32* list2, U32 n, U32 c, F&& fn) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const U32 e = list0[idx.y];
    if (e == kMoePad) continue;
    const U32 first = idx.x * c, last = std::min(n, first + c);
    for (U32 i = list1[idx.y]; i < list1[idx.y + 1]; ++i)
      for (U32 c0 = first; c0 < last; c0 += kPiece) fn(e, std::uint64_t{list2[i]}, c0, std::min(kPiece, last - c0));
  }
}

void k1076(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud, const U32* list0,
           const U32* list1, const U32* list2, const I8* xq, const float* xd, float* out, U32 k, U32 n, U32 slots,
           U32 c) {
  const ActQ8 x = ActQ8::flat(addr(xq), addr(xd), k);
  const WeightQ8 g = WeightQ8::repacked(addr(gq), addr(gd), k), u = WeightQ8::repacked(addr(uq), addr(ud), k);
  float gv[kPiece], uv[kPiece];
  for_each_piece(r, list0, list1, list2, n, c, [&](U32 e, std::uint64_t p, U32 c0, U32 nn) {
    columns_dot(g, x, e, n, c0, nn, p / slots, k, gv);
    columns_dot(u, x, e, n, c0, nn, p / slots, k, uv);
    for (U32 j = 0; j < nn; ++j) out[p * n + c0 + j] = gelu_tanh(gv[j]) * uv[j];
  });
}

void k1058(const BlockRange& r, const I8* qs, const Half* d, const U32* list0, const U32* list1, const U32* list2,
           const float* weights, const I8* hq, const float* hd, float* out, U32 k, U32 n, U32, U32 c) {
  const ActQ8 h = ActQ8::flat(addr(hq), addr(hd), k);
  const WeightQ8 w = WeightQ8::repacked(addr(qs), addr(d), k);
  float v[kPiece];
  for_each_piece(r, list0, list1, list2, n, c, [&](U32 e, std::uint64_t p, U32 c0, U32 nn) {
    columns_dot(w, h, e, n, c0, nn, p, k, v);
    for (U32 j = 0; j < nn; ++j) out[p * n + c0 + j] = weights[p] * v[j];
  });
}

const auto& kernel_k1076() {
  static const auto k = make_kernel("k1076<true>", 0, 160, &k1076);
  return k;
}
const auto& kernel_k1058() {
  static const auto k = make_kernel("k1058", 0, 160, &k1058);
  return k;
}

// The dynamic shared-memory limit is raised once, to the first call's size;
// the raise's result is not kept (a later, larger call relies on it).
std::atomic<bool> g_gate_up_raised{false}, g_down_raised{false};

void raise_once(std::atomic<bool>& flag, rt::KernelHandle kernel, std::uint64_t bytes) {
  if (!flag.exchange(true))
    (void)rt::cuda_func_set_attribute(kernel, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                      static_cast<int>(std::min<std::uint64_t>(bytes, INT32_MAX)));
}

std::uint32_t smem_bytes(std::uint64_t bytes) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX)); }

}  // namespace

std::uint32_t moe_mt_columns(std::uint32_t n, std::uint32_t target, std::uint32_t per_launch, std::uint32_t group) {
  std::uint64_t v = target == 0 ? per_launch : (std::uint64_t{target} + per_launch - 1) / target;
  v = std::min<std::uint64_t>(v, (std::uint64_t{n} + group - 1) / group);
  if (v == 0) v = 1;
  const std::uint64_t c = (n + v - 1) / v;
  return static_cast<std::uint32_t>((c + group - 1) / group * group);
}

int launch_q8_0_moe_gate_up_mt_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr list0, DevPtr list1,
                                     DevPtr list2, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k, std::uint32_t n,
                                     std::uint32_t slots, std::uint32_t gy, std::uint32_t target, StreamHandle s) {
  if (device_cc_major() <= 8) return rt::cudaErrorNotSupported;
  if (n == 0 || gy == 0) return 0;
  if (k % 256 != 0 || slots > 8) return 1;
  const std::uint32_t c = moe_mt_columns(n, target, 288, 4);
  const std::uint64_t smem = 2 * (13ull * k + 12ull * (k / 16) + 4ull * (k / 32));
  raise_once(g_gate_up_raised, kernel_k1076().handle, smem);
  launch_plain(kernel_k1076(), Dim3{(n + c - 1) / c, gy, 1}, Dim3{160, 1, 1}, smem_bytes(smem), s,
               reinterpret_cast<const I8*>(gq), reinterpret_cast<const Half*>(gd), reinterpret_cast<const I8*>(uq),
               reinterpret_cast<const Half*>(ud), reinterpret_cast<const U32*>(list0),
               reinterpret_cast<const U32*>(list1), reinterpret_cast<const U32*>(list2),
               reinterpret_cast<const I8*>(xq), reinterpret_cast<const float*>(xd), reinterpret_cast<float*>(out), k,
               n, slots, c);
  return rt::cuda_get_last_error();
}

int launch_q8_0_moe_down_mt(DevPtr qs, DevPtr d, DevPtr list0, DevPtr list1, DevPtr list2, DevPtr weights, DevPtr hq,
                            DevPtr hd, DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots,
                            std::uint32_t gy, std::uint32_t target, StreamHandle s) {
  if (device_cc_major() <= 8) return rt::cudaErrorNotSupported;
  if (n == 0 || gy == 0) return 0;
  if (k % 32 != 0 || n % 16 != 0 || slots > 8) return 1;
  const std::uint32_t c = moe_mt_columns(n, target, 448, 16);
  const std::uint64_t smem = 2 * (4 * (k / 32 + 8ull * (k / 16) + 8ull * k) + k);
  raise_once(g_down_raised, kernel_k1058().handle, smem);
  launch_plain(kernel_k1058(), Dim3{(n + c - 1) / c, gy, 1}, Dim3{160, 1, 1}, smem_bytes(smem), s,
               reinterpret_cast<const I8*>(qs), reinterpret_cast<const Half*>(d), reinterpret_cast<const U32*>(list0),
               reinterpret_cast<const U32*>(list1), reinterpret_cast<const U32*>(list2),
               reinterpret_cast<const float*>(weights), reinterpret_cast<const I8*>(hq),
               reinterpret_cast<const float*>(hd), reinterpret_cast<float*>(out), k, n, slots, c);
  return rt::cuda_get_last_error();
}

void reset_moe_q8_mt_caches_for_testing() {
  g_gate_up_raised.store(false);
  g_down_raised.store(false);
}

}  // namespace quillet::packs::cuda
