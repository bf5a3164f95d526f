// Q8_0 products over flat Q8 activations (int8 codes, one f32 scale per 32):
// the matrix-vector forms for up to 8 rows (one weight row per block, also
// over up to four weights at once), the 16/24-row tile product, the tile
// product of slot 81, and the split-K product for up to 192 rows whose
// partial planes a reduction kernel sums. The arithmetic is qcore's.
#include <algorithm>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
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

// The by-value parameter record of the four-segment GEMV.
struct QlQ8NcSegs4 {
  QlQ8Seg seg[4];
};

WeightQ8 planes(const std::int8_t* qs, const Half* d, std::uint32_t k) {
  return WeightQ8::repacked(reinterpret_cast<DevPtr>(qs), reinterpret_cast<DevPtr>(d), k);
}
ActQ8 flat(const std::int8_t* xq, const float* xs, std::uint32_t k) {
  return ActQ8::flat(reinterpret_cast<DevPtr>(xq), reinterpret_cast<DevPtr>(xs), k);
}

// Weight rows [n0, n1) against all m activation rows, whole K.
void rows_q8(const std::int8_t* qs, const Half* d, const float* bias, const std::int8_t* xq, const float* xs,
             float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m, std::uint64_t n0, std::uint64_t n1) {
  if (n0 < n1)
    qcore::q8_q8_tile(planes(qs, d, k), flat(xq, xs, k), n0, static_cast<std::uint32_t>(n1 - n0), 0, m, 0, k / 32,
                      Out{out + n0, n, bias});
}

// One block per weight row, all m <= 8 rows.
void k1047(const BlockRange& r, const std::int8_t* qs, const Half* d, const float* bias, const std::int8_t* xq,
           const float* xs, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  rows_q8(qs, d, bias, xq, xs, out, k, n, m, r.begin, r.end);
}

void k1049(const BlockRange& r, QlQ8NcSegs4 segs, const std::int8_t* xq, const float* xs, std::uint32_t k,
           std::uint32_t m) {
  std::uint64_t first = 0;
  for (const auto& seg : segs.seg) {
    const std::uint64_t lo = std::max(r.begin, first), hi = std::min(r.end, first + seg.rows);
    rows_q8(seg.qs, seg.d, seg.bias, xq, xs, seg.out, k, seg.rows, m, lo - first, hi - first);
    first += seg.rows;
  }
}

// Grid (ceil(N / 16), 1, ceil(M / T)): sixteen weight rows by T activation rows.
template <std::uint32_t T>
void k1033(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::int8_t* xq, const float* xs,
           const float* bias, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t n0 = idx.x * 16, m0 = idx.z * T;
    const std::uint32_t nn = std::min(16u, n - n0), mm = std::min(T, m - m0);
    qcore::q8_q8_tile(planes(qs, d, k), flat(xq, xs, k), n0, nn, m0, mm, 0, k / 32,
                      Out{out + std::uint64_t{m0} * n + n0, n, bias});
  }
}

// Tiles of TN weight rows by TM activation rows over grid (x, y, z): x the
// weight tile, y the activation tile (slot 81), z the K split. With more than
// one split each block writes its plane of the workspace, without bias.
template <std::uint32_t TN, std::uint32_t TM>
void tile_q8(const BlockRange& r, const std::int8_t* qs, const Half* d, const std::int8_t* xq, const float* xs,
             const float* bias, float* out, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  const std::uint32_t splits = r.grid.z;
  const std::uint32_t blocks = k / 32, chunks = (blocks + 3) / 4;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t n0 = idx.x * TN, m0 = idx.y * TM;
    if (n0 >= n || m0 >= m) continue;
    const std::uint32_t nn = std::min(TN, n - n0), mm = std::min(TM, m - m0);
    std::uint32_t b0 = 0, b1 = blocks;
    float* dst = out;
    if (splits > 1) {
      b0 = std::min(blocks, 4 * static_cast<std::uint32_t>(std::uint64_t{chunks} * idx.z / splits));
      b1 = std::min(blocks, 4 * static_cast<std::uint32_t>(std::uint64_t{chunks} * (idx.z + 1) / splits));
      dst = out + std::uint64_t{idx.z} * m * n;
    }
    qcore::q8_q8_tile(planes(qs, d, k), flat(xq, xs, k), n0, nn, m0, mm, b0, b1,
                      Out{dst + std::uint64_t{m0} * n + n0, n, bias});
  }
}

// out[i] = sum of the split planes in order (+ bias[i % N]).
void k1008(const BlockRange& r, const float* partials, const float* bias, float* out, std::uint32_t count,
           std::uint32_t splits, std::uint32_t n) {
  const std::uint64_t i1 = std::min<std::uint64_t>(r.end * 256, count);
  for (std::uint64_t i = r.begin * 256; i < i1; ++i) {
    float v = partials[i];
    for (std::uint32_t j = 1; j < splits; ++j) v += partials[std::uint64_t{j} * count + i];
    out[i] = bias != nullptr ? v + bias[i % n] : v;
  }
}

using TileKernel = Kernel<const std::int8_t*, const Half*, const std::int8_t*, const float*, const float*, float*,
                          std::uint32_t, std::uint32_t, std::uint32_t>;

const auto& kernel_k1047() {
  static const auto k = make_kernel("k1047", 0, 0, &k1047);
  return k;
}
const auto& kernel_k1049() {
  static const auto k = make_kernel("k1049", 0, 0, &k1049);
  return k;
}
const TileKernel& kernel_k1033(bool wide) {
  static const auto k16 = make_kernel("k1033<16u, 256u>", 9216, 256, &k1033<16>);
  static const auto k24 = make_kernel("k1033<24u, 256u>", 13824, 256, &k1033<24>);
  return wide ? k24 : k16;
}
// The tiles of 64 weight rows by TM in {16, 32, 64} rows (P in {1, 2}), and
// the 128 x 128 tile of slot 81.
const TileKernel& kernel_k1004(std::uint32_t tm, std::uint32_t p) {
  static const auto a1 = make_kernel("k1004<64u, 16u, 8u, 1u, 128u>", 12288, 256, &tile_q8<64, 16>);
  static const auto a2 = make_kernel("k1004<64u, 16u, 8u, 2u, 128u>", 24576, 256, &tile_q8<64, 16>);
  static const auto b1 = make_kernel("k1004<64u, 32u, 8u, 1u, 128u>", 14848, 256, &tile_q8<64, 32>);
  static const auto b2 = make_kernel("k1004<64u, 32u, 8u, 2u, 128u>", 29696, 256, &tile_q8<64, 32>);
  static const auto c1 = make_kernel("k1004<64u, 64u, 8u, 1u, 128u>", 19968, 256, &tile_q8<64, 64>);
  static const auto c2 = make_kernel("k1004<64u, 64u, 8u, 2u, 128u>", 39936, 256, &tile_q8<64, 64>);
  static const auto big = make_kernel("k1004<128u, 128u, 8u, 1u, 128u>", 0, 256, &tile_q8<128, 128>);
  if (tm == 128) return big;
  if (tm == 16) return p == 2 ? a2 : a1;
  if (tm == 32) return p == 2 ? b2 : b1;
  return p == 2 ? c2 : c1;
}
// The wide-row tiles: all M <= 192 rows of a 64-row weight tile.
const TileKernel& kernel_k1012(bool three) {
  static const auto r2 = make_kernel("k1012<64u, 2u, 8u>", 0, 0, &tile_q8<64, 192>);
  static const auto r3 = make_kernel("k1012<64u, 3u, 8u>", 0, 0, &tile_q8<64, 192>);
  return three ? r3 : r2;
}
const auto& kernel_k1008() {
  static const auto k = make_kernel("k1008", 0, 0, &k1008);
  return k;
}

CachedValue g_ks_mul;       // QL_KS_NZ_MUL: 2v for v in 1..8, else 255 (automatic)
CachedValue g_mt_nowide;    // QL_MT_NOWIDE begins with '1'
CachedValue g_ks_nsm;       // SM count of the split-K product (128 when unknown)
CachedValue g_qkv_nsm;      // SM count of the fused Q/K/V product (128 when unknown)
std::atomic<bool> g_k1012_raised{false};

int ks_nz_mul() {
  return g_ks_mul.get([] {
    const int v = switch_number("QL_KS_NZ_MUL", 0);
    return v >= 1 && v <= 8 ? 2 * v : 255;
  });
}

// The 16/24-row tile product (slots 63 and 143).
int mt_dispatch(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr out, const Q8Shape& sh,
                StreamHandle s) {
  if (sh.n == 0 || sh.m == 0) return 0;
  const bool nowide = g_mt_nowide.get([] { return switch_first_char("QL_MT_NOWIDE") == '1' ? 1 : 0; }) != 0;
  const bool wide = !nowide && sh.m >= 17 && sh.m <= 24;
  const std::uint32_t t = wide ? 24 : 16;
  launch_plain(kernel_k1033(wide), Dim3{ceil_div(sh.n, 16), 1, ceil_div(sh.m, t)}, kBlock256, 0, s,
               cptr<std::int8_t>(qs), cptr<Half>(d), cptr<std::int8_t>(xq), cptr<float>(xd), cptr<float>(bias),
               mptr<float>(out), sh.k, sh.n, sh.m);
  return rt::cuda_get_last_error();
}

// The split-K product for up to 192 rows (slots 100 and 144).
int ks_dispatch(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr ws, DevPtr out, const Q8Shape& sh,
                StreamHandle s) {
  const std::uint32_t k = sh.k, n = sh.n, m = sh.m;
  if (n == 0 || m == 0) return 0;
  if (k % 32 != 0 || m > 192) return 1;
  const std::uint32_t nsm = static_cast<std::uint32_t>(g_ks_nsm.get([] { return int(sm_count_or(128)); }));
  const int mul = ks_nz_mul();
  const std::uint32_t o = ceil_div(n, 64);
  std::uint32_t t = 1;
  if (!(mul == 255 && 10ull * o >= 13ull * nsm)) {
    const std::uint32_t f = mul != 255 ? static_cast<std::uint32_t>(mul) : (o >= 250 ? 4 : 7);
    t = std::min<std::uint32_t>(ceil_div((nsm * f) >> 1, o), 8);
  }
  const std::uint32_t splits = std::max<std::uint32_t>(1, std::min(ceil_div(k, 128), t));
  const bool split = splits > 1;
  // The partial planes must fit the workspace given: a smaller one is refused.
  if (split && !rt::is_device_range(ws, 4ull * splits * n * m)) return 1;
  const DevPtr dst = split ? ws : out;
  const DevPtr main_bias = split ? 0 : bias;
  const Dim3 grid{o, 1, splits};
  if (m <= 64) {
    const std::uint32_t p = (k / 32) % 2 == 0 ? 2 : 1;
    const std::uint32_t tm = m <= 16 ? 16 : m <= 32 ? 32 : 64;
    launch_plain(kernel_k1004(tm, p), grid, kBlock256, 0, s, cptr<std::int8_t>(qs), cptr<Half>(d),
                 cptr<std::int8_t>(xq), cptr<float>(xd), cptr<float>(main_bias), mptr<float>(dst), k, n, m);
  } else {
    if ((k / 32) % 2 != 0) return 1;
    if (!g_k1012_raised.exchange(true)) {
      (void)rt::cuda_func_set_attribute(kernel_k1012(false).handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 60416);
      (void)rt::cuda_func_set_attribute(kernel_k1012(true).handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 80896);
    }
    const bool three = m > 128;
    launch_plain(kernel_k1012(three), grid, kBlock256, three ? 80896 : 60416, s, cptr<std::int8_t>(qs),
                 cptr<Half>(d), cptr<std::int8_t>(xq), cptr<float>(xd), cptr<float>(main_bias), mptr<float>(dst), k,
                 n, m);
  }
  if (split) {
    const std::uint32_t count = n * m;
    launch_split_sum(ws, bias, out, count, splits, n, s);
  }
  return rt::cuda_get_last_error();
}

int gemv_nc(DevPtr qs, DevPtr d, DevPtr bias, DevPtr xq, DevPtr xd, DevPtr out, const Q8Shape& sh, StreamHandle s) {
  if (sh.n == 0 || sh.m == 0) return 0;
  if (sh.m > 8) return 1;
  launch_pdl(kernel_k1047(), Dim3{sh.n, 1, 1}, kBlock256, 0, s, cptr<std::int8_t>(qs), cptr<Half>(d),
             cptr<float>(bias), cptr<std::int8_t>(xq), cptr<float>(xd), mptr<float>(out), sh.k, sh.n, sh.m);
  return rt::cuda_get_last_error();
}

}  // namespace

void reset_q8_mma_caches_for_testing() {
  g_qkv_nsm.forget();
  g_ks_mul.forget();
  g_mt_nowide.forget();
  g_ks_nsm.forget();
  g_k1012_raised.store(false);
}

int launch_q8_0_gemv_dp4a_nc(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                             std::uint32_t rows, std::uint32_t m, StreamHandle s) {
  return gemv_nc(qs, d, 0, xq, xd, out, q8_shape(k, rows, m), s);
}

int launch_q8_0_gemv_dp4a_nc_b(DevPtr qs, DevPtr d, DevPtr bias, DevPtr xq, DevPtr xd, DevPtr out,
                               std::uint32_t k, std::uint32_t rows, std::uint32_t m, StreamHandle s) {
  return gemv_nc(qs, d, bias, xq, xd, out, q8_shape(k, rows, m), s);
}

int launch_q8_0_gemv_dp4a_nc_multi(DevPtr qs1, DevPtr d1, DevPtr b1, DevPtr o1, std::uint32_t n1, DevPtr qs2,
                                   DevPtr d2, DevPtr b2, DevPtr o2, std::uint32_t n2, DevPtr qs3, DevPtr d3,
                                   DevPtr b3, DevPtr o3, std::uint32_t n3, DevPtr qs4, DevPtr d4, DevPtr b4,
                                   DevPtr o4, std::uint32_t n4, DevPtr xq, DevPtr xd, std::uint32_t k,
                                   std::uint32_t count, std::uint32_t m, StreamHandle s) {
  if (count < 1 || count > 4 || m < 1 || m > 8) return 1;
  const DevPtr q[4] = {qs1, qs2, qs3, qs4}, sc[4] = {d1, d2, d3, d4}, bias[4] = {b1, b2, b3, b4},
               out[4] = {o1, o2, o3, o4};
  const std::uint32_t rows[4] = {n1, n2, n3, n4};
  QlQ8NcSegs4 segs{};
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const bool used = i < count;
    const std::uint32_t src = used ? i : 0;
    segs.seg[i] = {cptr<std::int8_t>(q[src]), cptr<Half>(sc[src]), used ? cptr<float>(bias[i]) : nullptr,
                   mptr<float>(out[src]), used ? rows[i] : 0};
    total += segs.seg[i].rows;
  }
  if (total == 0) return 0;
  launch_pdl(kernel_k1049(), Dim3{total, 1, 1}, kBlock256, 0, s, segs, cptr<std::int8_t>(xq), cptr<float>(xd), k, m);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_mt_dp4a(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                             std::uint32_t arg7, std::uint32_t arg8, StreamHandle s) {
  return mt_dispatch(qs, d, xq, xd, 0, out, q8_shape(k, arg7, arg8), s);
}

int launch_q8_0_gemm_mt_b(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr out, std::uint32_t k,
                          std::uint32_t arg8, std::uint32_t arg9, StreamHandle s) {
  return mt_dispatch(qs, d, xq, xd, bias, out, q8_shape(k, arg8, arg9), s);
}

int launch_q8_0_gemm_mma(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr out, std::uint32_t k,
                         std::uint32_t arg7, std::uint32_t arg8, StreamHandle s) {
  const Q8Shape sh = q8_shape(k, arg7, arg8);
  if (sh.n == 0 || sh.m == 0) return 0;
  if (sh.k % 32 != 0) return 1;
  const bool big = sh.m > 64;
  const std::uint32_t t = big ? 128 : 64;
  launch_plain(kernel_k1004(t, 1), Dim3{ceil_div(sh.n, t), ceil_div(sh.m, t), 1}, kBlock256, 0, s,
               cptr<std::int8_t>(qs), cptr<Half>(d), cptr<std::int8_t>(xq), cptr<float>(xd), nullptr,
               mptr<float>(out), sh.k, sh.n, sh.m);
  return rt::cuda_get_last_error();
}

int launch_q8_0_gemm_mma_ks(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr ws, DevPtr out, std::int32_t k,
                            std::int32_t n, std::int32_t m, StreamHandle s) {
  return ks_dispatch(qs, d, xq, xd, 0, ws, out,
                     q8_shape(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m)),
                     s);
}

int launch_q8_0_gemm_mma_ks_b(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr ws, DevPtr out,
                              std::int32_t k, std::int32_t n, std::int32_t m, StreamHandle s) {
  return ks_dispatch(qs, d, xq, xd, bias, ws, out,
                     q8_shape(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m)),
                     s);
}

void launch_split_sum(DevPtr planes, DevPtr bias, DevPtr out, std::uint32_t count, std::uint32_t splits,
                      std::uint32_t n, StreamHandle s) {
  launch_plain(kernel_k1008(), Dim3{(count + 255) >> 8, 1, 1}, kBlock256, 0, s, cptr<float>(planes), cptr<float>(bias),
               mptr<float>(out), count, splits, n);
}

namespace {

// ---- the Q/K/V product fused with rotary embedding and KV append ------------

// Sums the split slices of the product in place into slice 0 (+ bias), the
// rows that the rotary and append step then reads.
void k0650(const BlockRange& r, float* slices, const float* bias, std::uint32_t n, std::uint32_t m,
           std::uint32_t splits) {
  const std::uint64_t count = std::uint64_t{n} * m;
  const std::uint64_t i1 = std::min<std::uint64_t>(r.end * 256, count);
  for (std::uint64_t i = r.begin * 256; i < i1; ++i) {
    float v = slices[i];
    for (std::uint32_t j = 1; j < splits; ++j) v += slices[std::uint64_t{j} * count + i];
    slices[i] = bias != nullptr ? v + bias[i % n] : v;
  }
}

const auto& kernel_k0650(bool fp8) {
  static const auto h = make_kernel("k0650<f16>", 0, 0, &k0650);
  static const auto e = make_kernel("k0650<e4m3>", 0, 0, &k0650);
  return fp8 ? e : h;
}

// The product into `slices` (C of them, split as the SM count and K allow),
// then their sum.
void qkv_product(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr slices, std::uint32_t k,
                std::uint32_t n, std::uint32_t m, bool fp8, StreamHandle s) {
  const std::uint32_t nsm = static_cast<std::uint32_t>(g_qkv_nsm.get([] { return int(sm_count_or(128)); }));
  const std::uint32_t tiles = ceil_div(n, 64);
  const std::uint32_t splits = std::max(1u, std::min({ceil_div(2 * nsm, tiles), 8u, ceil_div(k, 128)}));
  const std::uint32_t tm = m <= 16 ? 16 : m <= 32 ? 32 : 64;
  const std::uint32_t p = m <= 32 && k % 64 == 0 ? 2 : 1;
  launch_plain(kernel_k1004(tm, p), Dim3{tiles, m > 32 ? ceil_div(m, 64) : 1, splits}, kBlock256, 0, s,
               cptr<std::int8_t>(qs), cptr<Half>(d), cptr<std::int8_t>(xq), cptr<float>(xd), nullptr,
               mptr<float>(slices), k, n, m);
  launch_plain(kernel_k0650(fp8), Dim3{ceil_div(n * m, 256), 1, 1}, kBlock256, 0, s, mptr<float>(slices),
               cptr<float>(bias), n, m, splits);
}

// 0 for nothing to do, 1 for a refused shape, -1 to go on.
int qkv_refusal(std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  if (n == 0 || m == 0) return 0;
  if (n % 16 != 0 || k % 32 != 0 || m > 64) return 1;
  return -1;
}

}  // namespace

int launch_q8_0_gemm_mma_ks_qkv_rope(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr slices,
                                     DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                     std::uint32_t k, std::uint32_t hq, std::uint32_t hkv, std::uint32_t dh,
                                     std::uint32_t capacity, float f0, float f1, float f2, float f3, float f4,
                                     float f5, std::uint32_t m, std::uint32_t fp8, StreamHandle s) {
  const std::uint32_t n = dh * (hq + 2 * hkv);
  if (const int r = qkv_refusal(k, n, m); r >= 0) return r;
  qkv_product(qs, d, xq, xd, bias, slices, k, n, m, fp8 == 1, s);
  return launch_qkv_rope_append_batch(slices, q_out, k_cache, v_cache, pos, slots, hq, hkv, dh, capacity, f0, f1, f2,
                                      f3, f4, f5, m, fp8, s);
}

int launch_q8_0_gemm_mma_ks_qkv_rope_paged(DevPtr qs, DevPtr d, DevPtr xq, DevPtr xd, DevPtr bias, DevPtr slices,
                                           DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                           std::uint32_t k, std::uint32_t hq, std::uint32_t hkv, std::uint32_t dh,
                                           float f0, float f1, float f2, float f3, float f4, float f5,
                                           std::uint32_t m, DevPtr block_table, std::uint32_t pages,
                                           std::uint32_t fp8, StreamHandle s) {
  const std::uint32_t n = dh * (hq + 2 * hkv);
  if (const int r = qkv_refusal(k, n, m); r >= 0) return r;
  qkv_product(qs, d, xq, xd, bias, slices, k, n, m, fp8 == 1, s);
  return launch_qkv_rope_append_batch_paged(slices, q_out, k_cache, v_cache, pos, slots, hq, hkv, dh, f0, f1, f2, f3,
                                            f4, f5, m, block_table, pages, fp8, s);
}

}  // namespace quillet::packs::cuda
