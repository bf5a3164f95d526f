// Q8_0 expert products over expert-stacked repacked planes (row e * N + r is
// output r of expert e): per routing slot (gated SiLU or GELU, squared ReLU
// without gate, and the route-weighted down sum of a token's slots), and
// sorted over the aligned pair lists (f32 rows in sorted order, the mma
// forms already quantized to 8 bits, down into weighted pair rows). Every
// dot is the exact per-32-block integer sum of the Q8_0 road (q8_core.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using qcore::ActQ8;
using qcore::WeightQ8;
using Half = std::uint16_t;
using I8 = std::int8_t;

enum class Act : int { Silu, Gelu, Relu2 };

float activate(Act a, float g, float u) {
  switch (a) {
    case Act::Silu: return silu(g) * u;
    case Act::Gelu: return gelu_tanh(g) * u;
    case Act::Relu2: {
      const float r = std::max(u, 0.0f);
      return r * r;
    }
  }
  return 0.0f;
}

DevPtr addr(const void* p) { return reinterpret_cast<DevPtr>(p); }
WeightQ8 planes(const I8* qs, const Half* d, std::uint32_t k) { return WeightQ8::repacked(addr(qs), addr(d), k); }
ActQ8 flat(const I8* q, const float* d, std::uint32_t k) { return ActQ8::flat(addr(q), addr(d), k); }

// out[i] = row (n0 + i) of w . activation row m, i < nn.
void rows_dot(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m, std::uint32_t k,
              float* out) {
  qcore::q8_q8_tile(w, a, n0, nn, m, 1, 0, k / 32, qcore::Out{out, nn, nullptr});
}

// Unsorted up products: grid (ceil(N / rpb), k, rows); block (x, j, t)
// writes outputs rpb*x .. of pair t*k + j. Without a gate (`gq` null) the
// up projection alone goes through squared ReLU.
void up_slots(const BlockRange& r, std::uint32_t rpb, Act act, const I8* gq, const Half* gd, const I8* uq,
              const Half* ud, const std::uint32_t* ids, const I8* xq, const float* xd, float* out, std::uint32_t k,
              std::uint32_t n, std::uint32_t slots) {
  const ActQ8 x = flat(xq, xd, k);
  const WeightQ8 g = planes(gq, gd, k), u = planes(uq, ud, k);
  float gv[16], uv[16];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t pair = std::uint64_t{idx.z} * slots + idx.y;
    const std::uint32_t r0 = idx.x * rpb, nn = std::min(rpb, n - r0);
    const std::uint64_t row = std::uint64_t{ids[pair]} * n + r0;
    rows_dot(u, x, row, nn, idx.z, k, uv);
    if (gq != nullptr) rows_dot(g, x, row, nn, idx.z, k, gv);
    for (std::uint32_t i = 0; i < nn; ++i) out[pair * n + r0 + i] = activate(act, gq ? gv[i] : 0.0f, uv[i]);
  }
}

template <bool Gelu>
void k1067(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud, const std::uint32_t* ids,
           const I8* xq, const float* xd, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  up_slots(r, 1, Gelu ? Act::Gelu : Act::Silu, gq, gd, uq, ud, ids, xq, xd, out, k, n, slots);
}
template <bool Gelu>
void k1074(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud, const std::uint32_t* ids,
           const I8* xq, const float* xd, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  up_slots(r, 4, Gelu ? Act::Gelu : Act::Silu, gq, gd, uq, ud, ids, xq, xd, out, k, n, slots);
}
void k1080(const BlockRange& r, const I8* uq, const Half* ud, const std::uint32_t* ids, const I8* xq, const float* xd,
           float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  up_slots(r, 1, Act::Relu2, nullptr, nullptr, uq, ud, ids, xq, xd, out, k, n, slots);
}
void k1078(const BlockRange& r, const I8* uq, const Half* ud, const std::uint32_t* ids, const I8* xq, const float* xd,
           float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots, std::uint32_t rpb) {
  up_slots(r, rpb, Act::Relu2, nullptr, nullptr, uq, ud, ids, xq, xd, out, k, n, slots);
}

// Unsorted down: grid (ceil(N / rpb), rows); out[t][r] = sum over the
// token's slots, in order, of weight * (down row of the slot's expert . h).
void down_slots(const BlockRange& r, std::uint32_t rpb, const I8* qs, const Half* d, const std::uint32_t* ids,
                const float* weights, const I8* hq, const float* hd, float* out, std::uint32_t k, std::uint32_t n,
                std::uint32_t slots) {
  const ActQ8 h = flat(hq, hd, k);
  const WeightQ8 w = planes(qs, d, k);
  float v[16], sum[16];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t t = idx.y;
    const std::uint32_t r0 = idx.x * rpb, nn = std::min(rpb, n - r0);
    std::fill(sum, sum + nn, 0.0f);
    for (std::uint32_t j = 0; j < slots; ++j) {
      const std::uint64_t pair = t * slots + j;
      rows_dot(w, h, std::uint64_t{ids[pair]} * n + r0, nn, pair, k, v);
      for (std::uint32_t i = 0; i < nn; ++i) sum[i] += weights[pair] * v[i];
    }
    for (std::uint32_t i = 0; i < nn; ++i) out[t * n + r0 + i] = sum[i];
  }
}
void k1060(const BlockRange& r, const I8* qs, const Half* d, const std::uint32_t* ids, const float* weights,
           const I8* hq, const float* hd, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  down_slots(r, 1, qs, d, ids, weights, hq, hd, out, k, n, slots);
}
void k1056(const BlockRange& r, const I8* qs, const Half* d, const std::uint32_t* ids, const float* weights,
           const I8* hq, const float* hd, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  down_slots(r, 4, qs, d, ids, weights, hq, hd, out, k, n, slots);
}

// The activation rows of the pairs of aligned block b (bm positions), copied
// together so that one tile product serves them; per worker thread.
struct Gathered {
  std::uint32_t count = 0;
  std::uint32_t pos[64];
  std::uint32_t token[64];
  ActQ8 act;
};
Gathered gather(const std::uint32_t* sorted_row, std::uint64_t b, std::uint32_t bm, const I8* xq, const float* xd,
                std::uint32_t k) {
  thread_local std::vector<I8> q;
  thread_local std::vector<float> d;
  if (q.size() < std::uint64_t{bm} * k) q.resize(std::uint64_t{bm} * k);
  if (d.size() < std::uint64_t{bm} * k / 32) d.resize(std::uint64_t{bm} * k / 32);
  Gathered g;
  for (std::uint32_t i = 0; i < bm; ++i) {
    const std::uint32_t t = sorted_row[b * bm + i];
    if (t == kMoePad) continue;
    std::copy_n(xq + std::uint64_t{t} * k, k, q.data() + std::uint64_t{g.count} * k);
    std::copy_n(xd + std::uint64_t{t} * (k / 32), k / 32, d.data() + std::uint64_t{g.count} * (k / 32));
    g.pos[g.count] = static_cast<std::uint32_t>(b * bm + i);
    g.token[g.count++] = t;
  }
  g.act = flat(q.data(), d.data(), k);
  return g;
}

// Sorted up products. Grid (ceil(N / 16), blocks) for the f32 forms, whose
// rows are the sorted positions (out[p][r]); grid (blocks, ceil(N / 64))
// for the quantized forms, which write 8-bit codes and one scale per 32.
template <Act A, bool Quantized>
void up_sorted(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud,
               const std::uint32_t* sorted_row, const std::uint32_t* block_expert, const I8* xq, const float* xd,
               float* out, I8* oq, float* od, std::uint32_t k, std::uint32_t n, std::uint32_t bm) {
  const WeightQ8 g = planes(gq, gd, k), u = planes(uq, ud, k);
  const std::uint32_t cols = Quantized ? 64 : 16;
  thread_local std::vector<float> gv, uv;
  if (gv.size() < std::uint64_t{bm} * cols) gv.resize(std::uint64_t{bm} * cols), uv.resize(std::uint64_t{bm} * cols);
  std::uint64_t have = ~0ull;
  Gathered x;
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 idx = r.block_idx(blk);
    const std::uint32_t b = Quantized ? idx.x : idx.y, c = Quantized ? idx.y : idx.x;
    const std::uint32_t e = block_expert[b];
    if (e == kMoePad) continue;
    if (b != have) {
      x = gather(sorted_row, b, bm, xq, xd, k);
      have = b;
    }
    if (x.count == 0) continue;
    const std::uint32_t r0 = c * cols, nn = std::min(cols, n - r0);
    const std::uint64_t row = std::uint64_t{e} * n + r0;
    qcore::q8_q8_tile(u, x.act, row, nn, 0, x.count, 0, k / 32, qcore::Out{uv.data(), cols, nullptr});
    if (A != Act::Relu2)
      qcore::q8_q8_tile(g, x.act, row, nn, 0, x.count, 0, k / 32, qcore::Out{gv.data(), cols, nullptr});
    for (std::uint32_t i = 0; i < x.count; ++i) {
      float h[64];
      for (std::uint32_t j = 0; j < nn; ++j) h[j] = activate(A, A != Act::Relu2 ? gv[i * cols + j] : 0.0f, uv[i * cols + j]);
      const std::uint64_t at = std::uint64_t{x.pos[i]} * n + r0;
      if constexpr (Quantized) {
        for (std::uint32_t q = 0; q < nn / 32; ++q) od[at / 32 + q] = qcore::quantize_run32(h + 32 * q, oq + at + 32 * q);
      } else {
        std::copy_n(h, nn, out + at);
      }
    }
  }
}

void k1072(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud, const std::uint32_t* rows,
           const std::uint32_t* experts, const I8* xq, const float* xd, float* out, std::uint32_t k, std::uint32_t n) {
  up_sorted<Act::Silu, false>(r, gq, gd, uq, ud, rows, experts, xq, xd, out, nullptr, nullptr, k, n, 32);
}
void k1082(const BlockRange& r, const I8* uq, const Half* ud, const std::uint32_t* rows, const std::uint32_t* experts,
           const I8* xq, const float* xd, float* out, std::uint32_t k, std::uint32_t n) {
  up_sorted<Act::Relu2, false>(r, uq, ud, uq, ud, rows, experts, xq, xd, out, nullptr, nullptr, k, n, 32);
}
template <std::uint32_t Bm, bool Gelu>
void k1070(const BlockRange& r, const I8* gq, const Half* gd, const I8* uq, const Half* ud, const std::uint32_t* rows,
           const std::uint32_t* experts, const I8* xq, const float* xd, I8* oq, float* od, std::uint32_t k,
           std::uint32_t n) {
  up_sorted<Gelu ? Act::Gelu : Act::Silu, true>(r, gq, gd, uq, ud, rows, experts, xq, xd, nullptr, oq, od, k, n, Bm);
}

// Sorted down products: the h rows are the sorted positions themselves;
// rows[t*k + j][c] = weight * (down row c of the block's expert . h_p).
template <bool Wide>
void down_sorted(const BlockRange& r, std::uint32_t bm, const I8* qs, const Half* d, const std::uint32_t* sorted_row,
                 const std::uint32_t* sorted_slot, const std::uint32_t* block_expert, const float* weights,
                 const I8* hq, const float* hd, float* rows, std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  const WeightQ8 w = planes(qs, d, k);
  const ActQ8 h = flat(hq, hd, k);
  const std::uint32_t cols = Wide ? 64 : 16;
  thread_local std::vector<float> tile;
  if (tile.size() < std::uint64_t{bm} * cols) tile.resize(std::uint64_t{bm} * cols);
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 idx = r.block_idx(blk);
    const std::uint32_t b = Wide ? idx.x : idx.y, c = Wide ? idx.y : idx.x;
    const std::uint32_t e = block_expert[b];
    if (e == kMoePad) continue;
    const std::uint32_t r0 = c * cols, nn = std::min(cols, n - r0);
    qcore::q8_q8_tile(w, h, std::uint64_t{e} * n + r0, nn, std::uint64_t{b} * bm, bm, 0, k / 32,
                      qcore::Out{tile.data(), cols, nullptr});
    for (std::uint32_t i = 0; i < bm; ++i) {
      const std::uint64_t p = std::uint64_t{b} * bm + i;
      if (sorted_row[p] == kMoePad) continue;
      const std::uint64_t pair = std::uint64_t{sorted_row[p]} * slots + sorted_slot[p];
      for (std::uint32_t j = 0; j < nn; ++j) rows[pair * n + r0 + j] = weights[pair] * tile[i * cols + j];
    }
  }
}
void k1064(const BlockRange& r, const I8* qs, const Half* d, const std::uint32_t* rows, const std::uint32_t* slots_of,
           const std::uint32_t* experts, const float* weights, const I8* hq, const float* hd, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  down_sorted<false>(r, 32, qs, d, rows, slots_of, experts, weights, hq, hd, out, k, n, slots);
}
template <std::uint32_t Bm>
void k1062(const BlockRange& r, const I8* qs, const Half* d, const std::uint32_t* rows, const std::uint32_t* slots_of,
           const std::uint32_t* experts, const float* weights, const I8* hq, const float* hd, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  down_sorted<true>(r, Bm, qs, d, rows, slots_of, experts, weights, hq, hd, out, k, n, slots);
}

// Slot 72: a dense Q8_0 product over Q8 rows, 8 outputs by 32 rows a block,
// grid (ceil(N / 8), 1, ceil(M / 32)).
void k1035(const BlockRange& r, const I8* qs, const Half* d, const I8* xq, const float* xd, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const WeightQ8 w = planes(qs, d, k);
  const ActQ8 x = flat(xq, xd, k);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t n0 = idx.x * 8, m0 = idx.z * 32;
    qcore::q8_q8_tile(w, x, n0, std::min(8u, n - n0), m0, std::min(32u, m - m0), 0, k / 32,
                      qcore::Out{out + std::uint64_t{m0} * n + n0, n, nullptr});
  }
}

// ---- registration and launchers ---------------------------------------------------------

template <bool Gelu>
const auto& kernel_k1067() {
  static const auto k = make_kernel(Gelu ? "k1067<true>" : "k1067<false>", 0, 256, &k1067<Gelu>);
  return k;
}
const auto& kernel_k1074() {
  static const auto k = make_kernel("k1074<true>", 32, 256, &k1074<true>);
  return k;
}
const auto& kernel_k1080() {
  static const auto k = make_kernel("k1080", 0, 256, &k1080);
  return k;
}
const auto& kernel_k1078() {
  static const auto k = make_kernel("k1078", 0, 512, &k1078);
  return k;
}
const auto& kernel_k1060() {
  static const auto k = make_kernel("k1060", 0, 512, &k1060);
  return k;
}
const auto& kernel_k1056() {
  static const auto k = make_kernel("k1056", 32, 256, &k1056);
  return k;
}
const auto& kernel_k1072() {
  static const auto k = make_kernel("k1072", 0, 256, &k1072);
  return k;
}
const auto& kernel_k1082() {
  static const auto k = make_kernel("k1082", 0, 256, &k1082);
  return k;
}
const auto& kernel_k1064() {
  static const auto k = make_kernel("k1064", 0, 256, &k1064);
  return k;
}
template <std::uint32_t Bm, bool Gelu>
const auto& kernel_k1070() {
  static const auto k = make_kernel(Bm == 32 ? (Gelu ? "k1070<32u, true, true>" : "k1070<32u, true, false>")
                                             : (Gelu ? "k1070<64u, false, true>" : "k1070<64u, false, false>"),
                                    0, 256, &k1070<Bm, Gelu>);
  return k;
}
template <std::uint32_t Bm>
const auto& kernel_k1062() {
  static const auto k = make_kernel(Bm == 32 ? "k1062<32u, true>" : "k1062<64u, false>", 0, 256, &k1062<Bm>);
  return k;
}

const auto& kernel_k1035() {
  static const auto k = make_kernel("k1035", 0, 256, &k1035);
  return k;
}

// Shared memory of the mma forms: 38,912 bytes for 64-row tiles, 48,640 for 32.
constexpr std::uint32_t kMmaSmem64 = 38912, kMmaSmem32 = 48640;
KeptSmemRaise g_mma_raise[3][2];  // slot 106, 222, 107 x (32, 64 rows)

const I8* CI8(DevPtr p) { return reinterpret_cast<const I8*>(p); }
const Half* CH(DevPtr p) { return reinterpret_cast<const Half*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
const std::uint32_t* CU(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
float* F(DevPtr p) { return reinterpret_cast<float*>(p); }
std::uint32_t u(std::int32_t v) { return static_cast<std::uint32_t>(v); }
int status() { return rt::cuda_get_last_error(); }

bool zero(std::int32_t a, std::int32_t b, std::int32_t c = 1) { return a <= 0 || b <= 0 || c <= 0; }

template <bool Gelu>
int gate_up_slots(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd, DevPtr out,
                  std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  launch_plain(kernel_k1067<Gelu>(), Dim3{u(n), u(slots), u(rows)}, kBlock256, 0, s, CI8(gq), CH(gd), CI8(uq), CH(ud),
               CU(ids), CI8(xq), CF(xd), F(out), u(k), u(n), u(slots));
  return status();
}

template <bool Gelu>
int gate_up_mma(int which, DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq,
                DevPtr xd, DevPtr oq, DevPtr od, std::int32_t k, std::int32_t n, std::int32_t blocks, std::int32_t m,
                StreamHandle s) {
  if (n <= 0 || blocks <= 0) return 0;
  if (k % 256 != 0 || n % 32 != 0) return 1;
  const bool wide = m >= 64;
  const Dim3 grid{u(blocks), u((n + 63) / 64), 1};
  auto run = [&](const auto& kernel) -> int {
    const std::uint32_t smem = wide ? kMmaSmem64 : kMmaSmem32;
    if (int e = g_mma_raise[which][wide ? 1 : 0].raise(kernel.handle, smem); e != 0) return e;
    launch_plain(kernel, grid, kBlock256, smem, s, CI8(gq), CH(gd), CI8(uq), CH(ud), CU(rows), CU(experts), CI8(xq),
                 CF(xd), reinterpret_cast<I8*>(oq), F(od), u(k), u(n));
    return status();
  };
  return wide ? run(kernel_k1070<64, Gelu>()) : run(kernel_k1070<32, Gelu>());
}

}  // namespace

int launch_q8_0_moe_gate_up_dp4a(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                 DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                 StreamHandle s) {
  return gate_up_slots<false>(gq, gd, uq, ud, ids, xq, xd, out, k, n, slots, rows, s);
}
int launch_q8_0_moe_gate_up_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                  DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                  StreamHandle s) {
  return gate_up_slots<true>(gq, gd, uq, ud, ids, xq, xd, out, k, n, slots, rows, s);
}
int launch_q8_0_moe_gu_dec2_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd,
                                  DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows,
                                  StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  launch_plain(kernel_k1074(), Dim3{u((n + 3) / 4), u(slots), u(rows)}, kBlock256, 0, s, CI8(gq), CH(gd), CI8(uq),
               CH(ud), CU(ids), CI8(xq), CF(xd), F(out), u(k), u(n), u(slots));
  return status();
}
int launch_q8_0_moe_up_relu2(DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd, DevPtr out, std::int32_t k,
                             std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  launch_plain(kernel_k1080(), Dim3{u(n), u(slots), u(rows)}, kBlock256, 0, s, CI8(uq), CH(ud), CU(ids), CI8(xq),
               CF(xd), F(out), u(k), u(n), u(slots));
  return status();
}
int launch_q8_0_moe_up_relu2_dec2(DevPtr uq, DevPtr ud, DevPtr ids, DevPtr xq, DevPtr xd, DevPtr out, std::int32_t k,
                                  std::int32_t n, std::int32_t slots, std::int32_t rows, std::int32_t rpb,
                                  StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  std::uint32_t threads = 0;
  switch (rpb) {
    case 2: threads = 64; break;
    case 4: threads = 128; break;
    case 0: threads = 256; break;
    case 8: threads = 256; break;
    case 16: threads = 512; break;
    default: return 1;
  }
  const std::uint32_t r = rpb == 0 ? 8 : u(rpb);
  launch_plain(kernel_k1078(), Dim3{(u(n) + r - 1) / r, u(slots), u(rows)}, Dim3{threads, 1, 1}, 0, s, CI8(uq), CH(ud),
               CU(ids), CI8(xq), CF(xd), F(out), u(k), u(n), u(slots), r);
  return status();
}
int launch_q8_0_moe_down_dp4a(DevPtr qs, DevPtr d, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hd, DevPtr out,
                              std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0 || slots > 16) return 1;
  launch_plain(kernel_k1060(), Dim3{u(n), u(rows), 1}, Dim3{32 * u(slots), 1, 1}, 0, s, CI8(qs), CH(d), CU(ids),
               CF(weights), CI8(hq), CF(hd), F(out), u(k), u(n), u(slots));
  return status();
}
int launch_q8_0_moe_dn_dec2(DevPtr qs, DevPtr d, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hd, DevPtr out,
                            std::int32_t k, std::int32_t n, std::int32_t slots, std::int32_t rows, StreamHandle s) {
  if (zero(n, slots, rows)) return 0;
  if (k % 32 != 0 || k <= 0 || slots > 8) return 1;
  launch_plain(kernel_k1056(), Dim3{u((n + 3) / 4), u(rows), 1}, kBlock256, 0, s, CI8(qs), CH(d), CU(ids), CF(weights),
               CI8(hq), CF(hd), F(out), u(k), u(n), u(slots));
  return status();
}
int launch_q8_0_moe_gate_up_sorted(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq,
                                   DevPtr xd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t blocks,
                                   StreamHandle s) {
  if (n <= 0 || blocks <= 0) return 0;
  if (k % 256 != 0) return 1;
  launch_plain(kernel_k1072(), Dim3{u((n + 15) / 16), u(blocks), 1}, kBlock256, 0, s, CI8(gq), CH(gd), CI8(uq), CH(ud),
               CU(rows), CU(experts), CI8(xq), CF(xd), F(out), u(k), u(n));
  return status();
}
int launch_q8_0_moe_up_relu2_sorted(DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq, DevPtr xd, DevPtr out,
                                    std::int32_t k, std::int32_t n, std::int32_t blocks, StreamHandle s) {
  if (n <= 0 || blocks <= 0) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  launch_plain(kernel_k1082(), Dim3{u((n + 15) / 16), u(blocks), 1}, kBlock256, 0, s, CI8(uq), CH(ud), CU(rows),
               CU(experts), CI8(xq), CF(xd), F(out), u(k), u(n));
  return status();
}
int launch_q8_0_moe_down_sorted(DevPtr qs, DevPtr d, DevPtr rows, DevPtr slots_of, DevPtr experts, DevPtr weights,
                                DevPtr hq, DevPtr hd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots,
                                std::int32_t blocks, StreamHandle s) {
  if (n <= 0 || blocks <= 0) return 0;
  if (k % 32 != 0 || k <= 0) return 1;
  launch_plain(kernel_k1064(), Dim3{u((n + 15) / 16), u(blocks), 1}, kBlock256, 0, s, CI8(qs), CH(d), CU(rows),
               CU(slots_of), CU(experts), CF(weights), CI8(hq), CF(hd), F(out), u(k), u(n), u(slots));
  return status();
}
int launch_q8_0_moe_gate_up_mma(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts, DevPtr xq,
                                DevPtr xd, DevPtr oq, DevPtr od, std::int32_t k, std::int32_t n, std::int32_t blocks,
                                std::int32_t m, StreamHandle s) {
  return gate_up_mma<false>(0, gq, gd, uq, ud, rows, experts, xq, xd, oq, od, k, n, blocks, m, s);
}
int launch_q8_0_moe_gate_up_mma_geglu(DevPtr gq, DevPtr gd, DevPtr uq, DevPtr ud, DevPtr rows, DevPtr experts,
                                      DevPtr xq, DevPtr xd, DevPtr oq, DevPtr od, std::int32_t k, std::int32_t n,
                                      std::int32_t blocks, std::int32_t m, StreamHandle s) {
  return gate_up_mma<true>(1, gq, gd, uq, ud, rows, experts, xq, xd, oq, od, k, n, blocks, m, s);
}
int launch_q8_0_moe_down_mma(DevPtr qs, DevPtr d, DevPtr rows, DevPtr slots_of, DevPtr experts, DevPtr weights,
                             DevPtr hq, DevPtr hd, DevPtr out, std::int32_t k, std::int32_t n, std::int32_t slots,
                             std::int32_t blocks, std::int32_t m, StreamHandle s) {
  if (n <= 0 || blocks <= 0) return 0;
  if (k % 32 != 0 || k <= 0 || n % 32 != 0) return 1;
  const bool wide = m >= 64;
  const Dim3 grid{u(blocks), u((n + 63) / 64), 1};
  auto run = [&](const auto& kernel) -> int {
    const std::uint32_t smem = wide ? kMmaSmem64 : kMmaSmem32;
    if (int e = g_mma_raise[2][wide ? 1 : 0].raise(kernel.handle, smem); e != 0) return e;
    launch_plain(kernel, grid, kBlock256, smem, s, CI8(qs), CH(d), CU(rows), CU(slots_of), CU(experts), CF(weights),
                 CI8(hq), CF(hd), F(out), u(k), u(n), u(slots));
    return status();
  };
  return wide ? run(kernel_k1062<64>()) : run(kernel_k1062<32>());
}

int launch_q8_0_gemm_q8_any_m(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  launch_plain(kernel_k1035(), Dim3{(n + 7) / 8, 1, (m + 31) / 32}, kBlock256, 0, s, CI8(qs), CH(d), CI8(xq), CF(xd),
               F(out), k, n, m);
  return status();
}

void reset_moe_q8_caches_for_testing() {
  for (auto& row : g_mma_raise)
    for (auto& r : row) r.forget();
  reset_moe_q8_mt_caches_for_testing();
}

}  // namespace quillet::packs::cuda
