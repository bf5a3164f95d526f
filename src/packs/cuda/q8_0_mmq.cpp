// Q8_0 products over MMQ activations (mmq_layout.hpp) in 128 x 128 output
// tiles: the plain form whose persistent blocks may share the tiles' K ranges
// (stream-K) when the tiles fill the last wave badly, the large-row forms, and
// the pipelined form that splits only the tiles of a partial last wave.
//
// Tiles are numbered t = tm * ceil(N / 128) + tn (weight tiles fastest). The
// split paths keep every sum in one fixed order whatever order the blocks run
// in: a split tile's first K range is written into `out`, each later range
// into its own partial tile, and the partials are then added in K order.
#include <algorithm>
#include <atomic>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/q8_core.hpp"
#include "platform/cuda/control.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using qcore::ActQ8;
using qcore::Out;
using qcore::WeightQ8;

namespace {

using Half = std::uint16_t;

constexpr std::uint32_t kTile = 128;
constexpr std::uint64_t kPartialFloats = std::uint64_t{kTile} * kTile;
constexpr std::uint64_t kCounterOffset = 16ull << 20;  // bytes: partial tiles below, counters above

struct Grid {
  std::uint32_t k, n, m;
  std::uint32_t tiles_n, tiles;
  std::uint32_t kblocks;  // K / 32

  Grid(std::uint32_t k_, std::uint32_t n_, std::uint32_t m_)
      : k(k_), n(n_), m(m_), tiles_n(ceil_div(n_, kTile)), tiles(tiles_n * ceil_div(m_, kTile)), kblocks(k_ / 32) {}
  std::uint32_t n0(std::uint32_t t) const { return (t % tiles_n) * kTile; }
  std::uint32_t m0(std::uint32_t t) const { return (t / tiles_n) * kTile; }
  std::uint32_t nn(std::uint32_t t) const { return std::min(kTile, n - n0(t)); }
  std::uint32_t mm(std::uint32_t t) const { return std::min(kTile, m - m0(t)); }
};

struct Operands {
  WeightQ8 w;
  ActQ8 a;
  const float* bias;
  float* out;
};

Operands operands(const std::int8_t* qs, const Half* d, const std::uint8_t* act, const float* bias, float* out,
                  const Grid& g) {
  return {WeightQ8::repacked(reinterpret_cast<DevPtr>(qs), reinterpret_cast<DevPtr>(d), g.k),
          ActQ8::mmq(reinterpret_cast<DevPtr>(act), g.k, g.m), bias, out};
}

// Tile t over blocks [b0, b1) into out (with bias) or into a partial tile.
void tile_into_out(const Operands& o, const Grid& g, std::uint32_t t, std::uint32_t b0, std::uint32_t b1,
                   const float* bias) {
  qcore::q8_q8_tile(o.w, o.a, g.n0(t), g.nn(t), g.m0(t), g.mm(t), b0, b1,
                    Out{o.out + std::uint64_t{g.m0(t)} * g.n + g.n0(t), g.n, bias});
}
void tile_into_partial(const Operands& o, const Grid& g, std::uint32_t t, std::uint32_t b0, std::uint32_t b1,
                       float* partial) {
  qcore::q8_q8_tile(o.w, o.a, g.n0(t), g.nn(t), g.m0(t), g.mm(t), b0, b1, Out{partial, kTile, nullptr});
}

// out tile += partial (then + bias when given).
void add_partial(const Grid& g, std::uint32_t t, float* out, const float* partial, std::uint32_t rows_begin,
                 std::uint32_t rows_end) {
  const std::uint32_t n0 = g.n0(t), m0 = g.m0(t), nn = g.nn(t);
  for (std::uint32_t i = rows_begin; i < rows_end && i < g.mm(t); ++i) {
    float* row = out + std::uint64_t{m0 + i} * g.n + n0;
    const float* p = partial + std::uint64_t{i} * kTile;
    for (std::uint32_t j = 0; j < nn; ++j) row[j] += p[j];
  }
}
void add_bias(const Grid& g, std::uint32_t t, float* out, const float* bias, std::uint32_t rows_begin,
              std::uint32_t rows_end) {
  if (bias == nullptr) return;
  const std::uint32_t n0 = g.n0(t), m0 = g.m0(t), nn = g.nn(t);
  for (std::uint32_t i = rows_begin; i < rows_end && i < g.mm(t); ++i) {
    float* row = out + std::uint64_t{m0 + i} * g.n + n0;
    for (std::uint32_t j = 0; j < nn; ++j) row[j] += bias[n0 + j];
  }
}

// ---- stream-K work split of the plain form ----------------------------------
// Work units are (tile, 32-value block) pairs in tile order; block b of P
// takes units [b * W / P, (b + 1) * W / P).
struct StreamK {
  const Grid& g;
  std::uint32_t p;
  std::uint64_t w() const { return std::uint64_t{g.tiles} * g.kblocks; }
  std::uint64_t start(std::uint64_t b) const { return b * w() / p; }
  // The block whose range holds unit u.
  std::uint32_t owner_of(std::uint64_t u) const {
    std::uint64_t b = u * p / w();
    while (b + 1 < p && start(b + 1) <= u) ++b;
    while (b > 0 && start(b) > u) --b;
    return static_cast<std::uint32_t>(b);
  }
  bool empty(std::uint32_t b) const { return start(b) == start(b + 1); }
  std::uint32_t first_block(std::uint32_t t) const { return owner_of(std::uint64_t{t} * g.kblocks); }
  std::uint32_t last_block(std::uint32_t t) const { return owner_of(std::uint64_t{t + 1} * g.kblocks - 1); }
  // Blocks with work in tile t (blocks without any work are skipped).
  std::uint32_t ranges(std::uint32_t t) const {
    std::uint32_t count = 0;
    for (std::uint32_t b = first_block(t); b <= last_block(t); ++b) count += empty(b) ? 0 : 1;
    return count;
  }
};

float* partial_slot(float* ws, std::uint32_t b) { return ws + std::uint64_t{b} * kPartialFloats; }
const float* partial_slot(const float* ws, std::uint32_t b) { return ws + std::uint64_t{b} * kPartialFloats; }

// Adds the later ranges of split tile t to out in block order, then the bias.
void fold_tile(const Grid& g, const StreamK& sk, std::uint32_t t, float* out, const float* ws, const float* bias) {
  const std::uint32_t first = sk.first_block(t), last = sk.last_block(t);
  for (std::uint32_t b = first + 1; b <= last; ++b)
    if (!sk.empty(b)) add_partial(g, t, out, partial_slot(ws, b), 0, kTile);
  add_bias(g, t, out, bias, 0, kTile);
}

void k1021(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::uint8_t* act, const float* bias,
           float* ws, std::uint32_t* counters, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const Grid g(k, n, m);
  const Operands o = operands(qs, d, act, bias, out, g);
  if (ws == nullptr) {  // one tile per block
    for (std::uint64_t t = r.begin; t < r.end; ++t) tile_into_out(o, g, static_cast<std::uint32_t>(t), 0, g.kblocks, bias);
    return;
  }
  const StreamK sk{g, r.grid.x};
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    std::uint64_t u = sk.start(b);
    const std::uint64_t u1 = sk.start(b + 1);
    while (u < u1) {
      const auto t = static_cast<std::uint32_t>(u / g.kblocks);
      const auto b0 = static_cast<std::uint32_t>(u % g.kblocks);
      const auto b1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(g.kblocks, b0 + (u1 - u)));
      u += b1 - b0;
      if (b0 == 0 && b1 == g.kblocks) {
        tile_into_out(o, g, t, 0, g.kblocks, bias);
        continue;
      }
      if (b0 == 0) {
        tile_into_out(o, g, t, b0, b1, nullptr);
      } else {
        tile_into_partial(o, g, t, b0, b1, partial_slot(ws, static_cast<std::uint32_t>(b)));
      }
      if (counters == nullptr) continue;  // a separate kernel folds
      std::atomic_ref<std::uint32_t> c(counters[sk.first_block(t)]);
      if (c.fetch_add(1, std::memory_order_acq_rel) + 1 == sk.ranges(t)) {
        fold_tile(g, sk, t, out, ws, bias);
        c.store(0, std::memory_order_release);
      }
    }
  }
}

// Folds the split tiles of an unfolded stream-K product: block b takes the
// tiles t with t % P == b.
void k1017(const BlockRange& r, const float* ws, const float* bias, float* out, std::uint32_t k, std::uint32_t n,
           std::uint32_t m) {
  const Grid g(k, n, m);
  const StreamK sk{g, r.grid.x};
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t t = b; t < g.tiles; t += r.grid.x) {
      const auto tt = static_cast<std::uint32_t>(t);
      if (sk.first_block(tt) != sk.last_block(tt)) fold_tile(g, sk, tt, out, ws, bias);
    }
}

// One block per tile over all of K.
void k_tile(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::uint8_t* act, const float* bias,
            float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const Grid g(k, n, m);
  const Operands o = operands(qs, d, act, bias, out, g);
  for (std::uint64_t t = r.begin; t < r.end; ++t) tile_into_out(o, g, static_cast<std::uint32_t>(t), 0, g.kblocks, bias);
}
void k1019(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::uint8_t* act, float* out,
           std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  k_tile(r, qs, d, act, nullptr, out, k, n, m);
}

// Tail tiles first .. first + tiles - 1, each in `splits` K slices of whole
// 128-value groups: block i computes slice i % splits of tile first + i / splits.
void k1027(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::uint8_t* act, float* ws,
           std::uint32_t k, std::uint32_t n, std::uint32_t m, std::uint32_t first, std::uint32_t splits) {
  const Grid g(k, n, m);
  const Operands o = operands(qs, d, act, nullptr, nullptr, g);
  const std::uint32_t groups = k / 128;
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    const auto t = static_cast<std::uint32_t>(first + i / splits);
    const auto j = static_cast<std::uint32_t>(i % splits);
    const std::uint32_t b0 = 4 * (groups * j / splits), b1 = 4 * (groups * (j + 1) / splits);
    tile_into_partial(o, g, t, b0, b1, partial_slot(ws, static_cast<std::uint32_t>(i)));
  }
}

// Grid (64, tiles): block (x, y) sums rows 2x, 2x + 1 of tail tile first + y.
void k0753(const BlockRange& r, const float* ws, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m,
           std::uint32_t first, std::uint32_t tiles, std::uint32_t splits) {
  const Grid g(k, n, m);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    if (idx.y >= tiles) continue;
    const std::uint32_t t = first + idx.y, rows0 = idx.x * 2, rows1 = rows0 + 2;
    const float* base = ws + std::uint64_t{idx.y} * splits * kPartialFloats;
    for (std::uint32_t i = rows0; i < rows1 && i < g.mm(t); ++i) {
      float* row = out + std::uint64_t{g.m0(t) + i} * n + g.n0(t);
      for (std::uint32_t j = 0; j < g.nn(t); ++j) {
        float v = base[std::uint64_t{i} * kTile + j];
        for (std::uint32_t s = 1; s < splits; ++s) v += base[s * kPartialFloats + std::uint64_t{i} * kTile + j];
        row[j] = v;
      }
    }
  }
}

using TileKernel = Kernel<const std::int8_t*, const Half*, const std::uint8_t*, float*, std::uint32_t, std::uint32_t,
                          std::uint32_t>;
using BiasTileKernel = Kernel<const std::int8_t*, const Half*, const std::uint8_t*, const float*, float*, std::uint32_t,
                              std::uint32_t, std::uint32_t>;

const auto& kernel_k1021() {
  static const auto k = make_kernel("k1021", 0, 256, &k1021);
  return k;
}
const auto& kernel_k1017() {
  static const auto k = make_kernel("k1017", 0, 256, &k1017);
  return k;
}
const TileKernel& kernel_k1019() {
  static const auto k = make_kernel("k1019", 0, 256, &k1019);
  return k;
}
const TileKernel& kernel_k1029() {
  static const auto k = make_kernel("k1029", 0, 256, &k1019);
  return k;
}
const BiasTileKernel& kernel_k1025() {
  static const auto k = make_kernel("k1025", 0, 256, &k_tile);
  return k;
}
const auto& kernel_k1027() {
  static const auto k = make_kernel("k1027", 0, 256, &k1027);
  return k;
}
const auto& kernel_k0753() {
  static const auto k = make_kernel("k0753", 0, 0, &k0753);
  return k;
}

constexpr std::uint32_t kSmemPlain = 57344, kSmemHi = 38912, kSmemPipe = 73728, kSmemK128 = 40960;

KeptSmemRaise g_raise_k1021, g_raise_k1019, g_raise_k1025, g_raise_k1029, g_raise_k1027, g_raise_k1025_tail;
CachedValue g_mmq_nsm;   // SM count, at least 1
CachedValue g_no_fold;   // QUILLET_NO_SK_FOLD begins with '1'

int mmq_launch(DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr ws, DevPtr out, std::uint32_t k,
               std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 32 != 0) return 1;
  if (int raised = g_raise_k1021.raise(kernel_k1021().handle, kSmemPlain); raised != 0) return raised;
  const auto nsm = static_cast<std::uint32_t>(g_mmq_nsm.get([] { return int(sm_count_or(1)); }));
  const Grid g(k, n, m);
  const std::uint64_t waves = ceil_div(g.tiles, nsm);
  const bool split = ws != 0 && nsm <= 256 && 100ull * g.tiles < 90ull * nsm * waves;
  const bool fold = split && g_no_fold.get([] { return switch_first_char("QUILLET_NO_SK_FOLD") == '1' ? 1 : 0; }) == 0;
  // The partial tiles (and with fold one counter per block) must fit the
  // workspace given: a smaller one is refused rather than overrun.
  if (split && !rt::is_device_range(ws, fold ? kCounterOffset + 4ull * nsm : nsm * kPartialFloats * 4)) return 1;
  const DevPtr counters = fold ? ws + kCounterOffset : 0;
  launch_plain(kernel_k1021(), Dim3{split ? nsm : g.tiles, 1, 1}, kBlock256, kSmemPlain, s, cptr<std::int8_t>(qs),
               cptr<Half>(d), cptr<std::uint8_t>(act), cptr<float>(bias), split ? mptr<float>(ws) : nullptr,
               mptr<std::uint32_t>(counters), mptr<float>(out), k, n, m);
  if (split && !fold)
    launch_plain(kernel_k1017(), Dim3{nsm, 1, 1}, kBlock256, 0, s, cptr<float>(ws), cptr<float>(bias),
                 mptr<float>(out), k, n, m);
  return rt::cuda_get_last_error();
}

int tile_launch(const TileKernel& kernel, KeptSmemRaise& raise, std::uint32_t smem, std::uint32_t k_multiple, DevPtr qs,
                DevPtr d, DevPtr act, DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % k_multiple != 0) return 1;
  if (int raised = raise.raise(kernel.handle, smem); raised != 0) return raised;
  launch_plain(kernel, Dim3{Grid(k, n, m).tiles, 1, 1}, kBlock256, smem, s, cptr<std::int8_t>(qs), cptr<Half>(d),
               cptr<std::uint8_t>(act), mptr<float>(out), k, n, m);
  return rt::cuda_get_last_error();
}

void launch_pipe(std::uint32_t tiles, DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr out, std::uint32_t k,
                 std::uint32_t n, std::uint32_t m, StreamHandle s) {
  launch_plain(kernel_k1025(), Dim3{tiles, 1, 1}, kBlock256, kSmemPipe, s, cptr<std::int8_t>(qs), cptr<Half>(d),
               cptr<std::uint8_t>(act), cptr<float>(bias), mptr<float>(out), k, n, m);
}

}  // namespace

void reset_q8_mmq_caches_for_testing() {
  for (KeptSmemRaise* k : {&g_raise_k1021, &g_raise_k1019, &g_raise_k1025, &g_raise_k1029, &g_raise_k1027,
                       &g_raise_k1025_tail})
    k->forget();
  g_mmq_nsm.forget();
  g_no_fold.forget();
}

int launch_q8_0_gemm_mmq(DevPtr qs, DevPtr d, DevPtr act, DevPtr ws, DevPtr out, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s) {
  return mmq_launch(qs, d, act, 0, ws, out, k, n, m, s);
}

int launch_q8_0_gemm_mmq_b(DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return mmq_launch(qs, d, act, bias, ws, out, k, n, m, s);
}

int launch_q8_0_gemm_mmq_hi(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, std::uint32_t k, std::uint32_t n,
                            std::uint32_t m, StreamHandle s) {
  return tile_launch(kernel_k1019(), g_raise_k1019, kSmemHi, 32, qs, d, act, out, k, n, m, s);
}

int launch_q8_0_gemm_mmq_k128(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, std::uint32_t k, std::uint32_t n,
                              std::uint32_t m, StreamHandle s) {
  return tile_launch(kernel_k1029(), g_raise_k1029, kSmemK128, 128, qs, d, act, out, k, n, m, s);
}

int launch_q8_0_gemm_mmq_pipe(DevPtr qs, DevPtr d, DevPtr act, DevPtr bias, DevPtr out, std::uint32_t k,
                              std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 32 != 0) return 1;
  if (int raised = g_raise_k1025.raise(kernel_k1025().handle, kSmemPipe); raised != 0) return raised;
  launch_pipe(Grid(k, n, m).tiles, qs, d, act, bias, out, k, n, m, s);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_mmq_pipe_sk(DevPtr qs, DevPtr d, DevPtr act, DevPtr out, DevPtr ws, std::uint32_t k,
                                 std::uint32_t n, std::uint32_t m, std::uint32_t wave, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0) return 1;
  const std::uint32_t tiles = Grid(k, n, m).tiles;
  const std::uint32_t g = wave == 0 ? 0 : tiles % wave;
  if (g != 0 && g <= wave / 2 && k >= 1024 && ws != 0) {
    const std::uint32_t h = std::clamp(wave / g, 2u, 4u);
    // The partial tiles of the tail must fit the workspace given.
    if (!rt::is_device_range(ws, std::uint64_t{g} * h * kPartialFloats * 4)) return 1;
    if (int raised = g_raise_k1027.raise(kernel_k1027().handle, kSmemPipe); raised != 0) return raised;
    if (int raised = g_raise_k1025_tail.raise(kernel_k1025().handle, kSmemPipe); raised != 0) return raised;
    if (tiles > g) launch_pipe(tiles - g, qs, d, act, 0, out, k, n, m, s);
    launch_plain(kernel_k1027(), Dim3{g * h, 1, 1}, kBlock256, kSmemPipe, s, cptr<std::int8_t>(qs), cptr<Half>(d),
                 cptr<std::uint8_t>(act), mptr<float>(ws), k, n, m, tiles - g, h);
    launch_plain(kernel_k0753(), Dim3{64, g, 1}, kBlock256, 0, s, cptr<float>(ws), mptr<float>(out), k, n, m,
                 tiles - g, g, h);
    return rt::cuda_get_last_error();
  }
  if (int raised = g_raise_k1025.raise(kernel_k1025().handle, kSmemPipe); raised != 0) return raised;
  launch_pipe(tiles, qs, d, act, 0, out, k, n, m, s);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
