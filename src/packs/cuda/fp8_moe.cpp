// FP8 expert products: the block-scaled grouped GEMMs over the aligned row
// list, the 32-row expert GEMMs, the gather of E4M3 rows, and the FP8-row
// expert products with the fused GeGLU.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "numeric/activations.hpp"
#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/control.hpp"
#include "simd/math.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using f8core::ALayout;
using f8core::WLayout;
using Form = CachedSwitch::Form;

namespace {
CachedSwitch g_moe_tc5w{"QUILLET_MOE_TC5W", Form::Presence};
CachedSwitch g_dn_naive{"QUILLET_MOE_F8D_DN_NAIVE", Form::Presence};
CachedSwitch g_nv4m_kc128{"QUILLET_NV4M_KC128", Form::Presence};
CachedSwitch g_nv4t_kt{"QUILLET_NV4T_KT", Form::Number, 128};
CachedSwitch g_no_nv4tile{"QUILLET_NO_NV4TILE", Form::Presence};
std::atomic<int> g_nv4tile{-1};
std::atomic<int> g_sm90{-1};
std::atomic<int> g_moe_tc5{-1};
}  // namespace

bool moe_tc5_available() {
  return device_cc_major() == 10 && tensor_map_encoder() != nullptr && !switch_present("QUILLET_NO_TC5");
}
bool sm90_or_newer() {
  int v = g_sm90.load();
  if (v < 0) g_sm90.store(v = device_cc_major() > 8 ? 1 : 0);
  return v == 1;
}
bool nv4tile_enabled() {
  int v = g_nv4tile.load();
  if (v < 0) {
    v = (device_cc_major() == 12 && device_cc_minor() == 0) ? 0 : (g_no_nv4tile.on() ? 0 : 1);
    g_nv4tile.store(v);
  }
  return v == 1;
}
int moe_f8d_otl() { return switch_number("QUILLET_MOE_F8D_OTL", 0); }
int moe_f8d_stages() {
  const char* v = read_env_switch("QUILLET_MOE_F8D_S");
  if (v == nullptr) return 3;
  const int a = std::atoi(v);
  return a <= 1 ? 2 : (a >= 4 ? 3 : a);
}
int nv4m_kchunks() { return g_nv4m_kc128.on() ? 4 : 8; }
int nv4t_ktile() {
  const int v = g_nv4t_kt.value();
  return v == 64 || v == 128 ? v : 128;
}

namespace {

// A grouped expert product over the aligned list: items (row block, column
// tile), column tile fastest. Gate/up writes every row of a used block in
// aligned order (out row p, n values); down writes, for each pair position p,
// row sorted_slot[p] of out times its route weight.
struct MoeJob {
  f8core::Weight w;  // all experts; expert e starts at row e * n
  f8core::Act a;     // aligned rows
  const std::uint32_t* block_expert = nullptr;
  const std::uint32_t* sorted_slot = nullptr;
  const float* weights = nullptr;
  float* out = nullptr;
  std::uint32_t n = 0, k = 0, blocks = 0, bm = 128, tn = 128;
  bool down = false;
};

void moe_body(const rt::BlockRange& r, MoeJob j) {
  const std::uint64_t nt = (j.n + j.tn - 1) / j.tn, items = nt * j.blocks;
  const std::uint64_t grid = std::uint64_t{r.grid.x} * r.grid.y * r.grid.z;
  static thread_local std::vector<float> t;
  for (std::uint64_t bl = r.begin; bl < r.end; ++bl) {
    for (std::uint64_t it = bl; it < items; it += grid) {
      const std::uint64_t b = it / nt, c0 = (it % nt) * j.tn;
      const std::uint32_t e = j.block_expert[b];
      if (e == kMoePad) continue;
      const std::uint32_t nn = static_cast<std::uint32_t>(std::min<std::uint64_t>(j.tn, j.n - c0));
      if (t.size() < std::uint64_t{nn} * j.bm) t.resize(std::uint64_t{nn} * j.bm);
      f8core::Weight w = j.w;
      w.r0 = std::uint64_t{e} * j.n;
      f8core::product_tile_f32(w, j.a, c0, nn, b * j.bm, j.bm, 0, j.k, t.data());
      for (std::uint32_t i = 0; i < j.bm; ++i) {
        const std::uint64_t p = b * j.bm + i;
        const float* row = t.data() + std::uint64_t{i} * nn;
        if (!j.down) {
          std::copy_n(row, nn, j.out + p * j.n + c0);
          continue;
        }
        const std::uint32_t slot = j.sorted_slot[p];
        if (slot == kMoePad) continue;
        const float rw = j.weights[slot];
        float* dst = j.out + std::uint64_t{slot} * j.n + c0;
        for (std::uint32_t c = 0; c < nn; ++c) dst[c] = rw * row[c];
      }
    }
  }
}

bool map_of(DevPtr base, std::uint32_t k, std::uint64_t rows, bool box32 = false) {
  TensorMap t;
  return box32 ? tmap_u8_128x32(&t, base, k, rows) : tmap_u8_128x128(&t, base, k, rows);
}

void moe_go(const char* name, Dim3 grid, std::uint32_t smem, const MoeJob& j, StreamHandle s) {
  launch_raised(kernel_by_name(name, 128, &moe_body), grid, 128, smem, s, j);
}

}  // namespace

int f8bs_moe_gemm_launch(bool down, DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert,
                         DevPtr sorted_token, DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k,
                         std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t blocks, std::uint32_t kk,
                         StreamHandle s) {
  (void)sorted_token;
  (void)kk;
  int avail = g_moe_tc5.load();
  if (avail < 0) g_moe_tc5.store(avail = moe_tc5_available() ? 1 : 0);
  if (avail == 0) return 801;
  if (k % 128 != 0 || n % 128 != 0) return 1;
  if (blocks == 0) return 0;
  if (!map_of(w, k, std::uint64_t{n} * e) || !map_of(a, k, m)) return 801;
  const std::uint32_t v = g_moe_tc5w.on() && n / 128 >= 2 ? 2 : 1;
  MoeJob j;
  j.w = {WLayout::Block, cptr<std::uint8_t>(w), cptr<std::uint8_t>(ws), nullptr, k, 0};
  j.a = {ALayout::Block, cptr<void>(a), cptr<void>(as), k};
  j.block_expert = cptr<std::uint32_t>(block_expert);
  j.sorted_slot = cptr<std::uint32_t>(sorted_slot);
  j.weights = cptr<float>(weights);
  j.out = mptr<float>(out);
  j.n = n;
  j.k = k;
  j.blocks = blocks;
  j.tn = 128 * v;
  j.down = down;
  const char* name = down ? (v == 2 ? "k0447<3u, true, 2u, 128u>" : "k0447<3u, true, 1u, 128u>")
                          : (v == 2 ? "k0447<3u, false, 2u, 128u>" : "k0447<3u, false, 1u, 128u>");
  moe_go(name, Dim3{blocks * ceil_div(n / 128, v), 1, 1}, 50736 + 50688 * v, j, s);
  return rt::cuda_get_last_error();
}

int launch_f8bs_moe_gemm_gu(DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert, DevPtr out,
                            std::uint32_t k, std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t blocks,
                            StreamHandle s) {
  return f8bs_moe_gemm_launch(false, w, ws, a, as, block_expert, 0, 0, 0, out, k, n, e, m, blocks, 0, s);
}
int launch_f8bs_moe_gemm_dn(DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert, DevPtr sorted_token,
                            DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k, std::uint32_t n,
                            std::uint32_t e, std::uint32_t m, std::uint32_t blocks, std::uint32_t kk,
                            StreamHandle s) {
  return f8bs_moe_gemm_launch(true, w, ws, a, as, block_expert, sorted_token, sorted_slot, weights, out, k, n, e, m,
                              blocks, kk, s);
}

// The 32-row expert GEMMs: G groups of 32 activation rows, group g computing
// with expert ids[g]; the down form scatters through sorted_slot with route
// weights as the grouped product does.
namespace {
// Availability, shape and maps shared by both; 0 = go on.
int g32_checks(DevPtr w, DevPtr x, std::uint32_t k, std::uint32_t n, std::uint32_t e, std::uint32_t m,
               std::uint32_t g, bool down) {
  if (!fp8_tc5_available()) return 801;
  if (k % 128 != 0 || n % 128 != 0 || m % 32 != 0 || (down && (k < 128 || k >= 1152))) return 1;
  if (g == 0) return -1;
  if (!map_of(w, k, std::uint64_t{e} * n) || !map_of(x, k, m, true)) return 801;
  return 0;
}
MoeJob g32_job(DevPtr w, DevPtr ws, DevPtr x, DevPtr xs, DevPtr ids, DevPtr out, std::uint32_t k, std::uint32_t n,
               std::uint32_t g) {
  MoeJob j;
  j.w = {WLayout::Block, cptr<std::uint8_t>(w), cptr<std::uint8_t>(ws), nullptr, k, 0};
  j.a = {ALayout::Block, cptr<void>(x), cptr<void>(xs), k};
  j.block_expert = cptr<std::uint32_t>(ids);
  j.out = mptr<float>(out);
  j.n = n;
  j.k = k;
  j.blocks = g;
  j.bm = 32;
  return j;
}
}  // namespace

int launch_f8_moe_gemm_g32(DevPtr w, DevPtr ws, DevPtr x, DevPtr xs, DevPtr ids, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t g, StreamHandle s) {
  if (const int c = g32_checks(w, x, k, n, e, m, g, false); c != 0) return c < 0 ? 0 : c;
  const int st = moe_f8d_stages();
  moe_go(st == 2 ? "k0447<2, false, 1, 32>" : "k0447<3, false, 1, 32>", Dim3{g * (n / 128), 1, 1},
         21520u * static_cast<std::uint32_t>(st), g32_job(w, ws, x, xs, ids, out, k, n, g), s);
  return rt::cuda_get_last_error();
}

int launch_f8_moe_gemm_g32_dn(DevPtr w, DevPtr ws, DevPtr x, DevPtr xs, DevPtr ids, DevPtr sorted_token,
                              DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k, std::uint32_t n,
                              std::uint32_t e, std::uint32_t m, std::uint32_t g, std::int32_t arg, StreamHandle s) {
  (void)sorted_token;
  (void)arg;
  if (const int c = g32_checks(w, x, k, n, e, m, g, true); c != 0) return c < 0 ? 0 : c;
  MoeJob j = g32_job(w, ws, x, xs, ids, out, k, n, g);
  j.sorted_slot = cptr<std::uint32_t>(sorted_slot);
  j.weights = cptr<float>(weights);
  j.down = true;
  if (g_dn_naive.on()) {
    moe_go("k0447<3, true, 1, 32>", Dim3{g * (n / 128), 1, 1}, 64560, j, s);
    return rt::cuda_get_last_error();
  }
  const int st = moe_f8d_stages();
  const int otl = moe_f8d_otl();
  std::uint32_t p = otl > 0 ? static_cast<std::uint32_t>(otl) : ceil_div(g * (n / 128), 296);
  p = std::clamp<std::uint32_t>(p, 1, 8);
  j.tn = 128 * p;
  const std::uint32_t smem = (k / 128) * 4608 + static_cast<std::uint32_t>(st) * 16912 + 8;
  moe_go(st == 2 ? "k0441<2>" : "k0441<3>", Dim3{g * ceil_div(n / 128, p), 1, 1}, smem, j, s);
  return rt::cuda_get_last_error();
}

namespace {
// Rows of K E4M3 bytes and their UE8M0 bytes gathered by index; a padding
// index leaves a zero row.
void k0774_body(const rt::BlockRange& r, const std::uint8_t* src, const std::uint8_t* src_s,
                const std::uint32_t* idx, std::uint8_t* dst, std::uint8_t* dst_s, std::uint32_t k) {
  for (std::uint64_t p = r.begin; p < r.end; ++p) {
    const std::uint32_t i = idx[p];
    if (i == kMoePad) {
      std::memset(dst + p * k, 0, k);
      std::memset(dst_s + p * (k / 32), 0, k / 32);
      continue;
    }
    std::memcpy(dst + p * k, src + std::uint64_t{i} * k, k);
    std::memcpy(dst_s + p * (k / 32), src_s + std::uint64_t{i} * (k / 32), k / 32);
  }
}
}  // namespace

int launch_moe_gather_e4m3(DevPtr src, DevPtr src_s, DevPtr idx, DevPtr dst, DevPtr dst_s, std::uint32_t k,
                           std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  if (k % 32 != 0) return 1;
  static const auto kern = make_kernel("k0774", 0, 128, &k0774_body);
  launch_plain(kern, Dim3{n, 1, 1}, Dim3{128, 1, 1}, 0, s, cptr<std::uint8_t>(src), cptr<std::uint8_t>(src_s),
               cptr<std::uint32_t>(idx), mptr<std::uint8_t>(dst), mptr<std::uint8_t>(dst_s), k);
  return rt::cuda_get_last_error();
}

// ---- FP8-row experts -------------------------------------------------------------------

namespace {

// Gate/up over the aligned list: block b (bm positions), 64 output columns;
// rows come from the token rows through sorted_token.
struct RowMoeJob {
  f8core::Weight gate, up;  // row-scaled; expert e at rows e * n
  f8core::Act x;            // token rows, E4M3 with f32 per 32
  const std::uint32_t* sorted_token = nullptr;
  const std::uint32_t* sorted_slot = nullptr;
  const std::uint32_t* block_expert = nullptr;
  const float* weights = nullptr;
  void* hq = nullptr;
  float* hs = nullptr;
  float* rows = nullptr;
  std::uint32_t k = 0, n = 0, bm = 32;
  bool f8_out = false;
};

void row_gate_up_body(const rt::BlockRange& r, RowMoeJob j) {
  static thread_local std::vector<float> g, u, h;
  g.resize(std::uint64_t{64} * j.bm);
  u.resize(g.size());
  h.resize(64);
  for (std::uint64_t bl = r.begin; bl < r.end; ++bl) {
    const Dim3 idx = r.block_idx(bl);
    const std::uint64_t b = idx.x, c0 = std::uint64_t{idx.y} * 64;
    const std::uint32_t e = j.block_expert[b];
    if (e == kMoePad || c0 >= j.n) continue;
    const std::uint32_t nn = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, j.n - c0));
    f8core::Weight gw = j.gate, uw = j.up;
    gw.r0 = uw.r0 = std::uint64_t{e} * j.n;
    f8core::Act x = j.x;
    x.rows = j.sorted_token + b * j.bm;
    f8core::product_tile_f32(gw, x, c0, nn, 0, j.bm, 0, j.k, g.data());
    f8core::product_tile_f32(uw, x, c0, nn, 0, j.bm, 0, j.k, u.data());
    for (std::uint32_t i = 0; i < j.bm; ++i) {
      const std::uint64_t p = b * j.bm + i;
      if (j.sorted_token[p] == kMoePad) continue;
      simd::gelu_tanh_mul(h.data(), g.data() + std::uint64_t{i} * nn, u.data() + std::uint64_t{i} * nn, nn);
      for (std::uint32_t c = 0; c < nn; c += 32) {
        const std::uint32_t len = std::min(32u, nn - c);
        const std::uint64_t at = p * j.n + c0 + c;
        if (j.f8_out) {
          const float sc = numeric::e4m3_row_scale(numeric::finite_max_abs(h.data() + c, len));
          j.hs[at / 32] = sc;
          fp8::encode_scaled(h.data() + c, len, sc, static_cast<std::uint8_t*>(j.hq) + at);
        } else {
          float run[32] = {};
          std::copy_n(h.data() + c, len, run);
          j.hs[at / 32] = qcore::quantize_run32(run, static_cast<std::int8_t*>(j.hq) + at);
        }
      }
    }
  }
}

void row_down_body(const rt::BlockRange& r, RowMoeJob j) {
  static thread_local std::vector<float> t;
  t.resize(std::uint64_t{64} * j.bm);
  for (std::uint64_t bl = r.begin; bl < r.end; ++bl) {
    const Dim3 idx = r.block_idx(bl);
    const std::uint64_t b = idx.x, c0 = std::uint64_t{idx.y} * 64;
    const std::uint32_t e = j.block_expert[b];
    if (e == kMoePad || c0 >= j.n) continue;
    const std::uint32_t nn = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, j.n - c0));
    f8core::Weight w = j.gate;
    w.r0 = std::uint64_t{e} * j.n;
    f8core::product_tile_f32(w, j.x, c0, nn, b * j.bm, j.bm, 0, j.k, t.data());
    for (std::uint32_t i = 0; i < j.bm; ++i) {
      const std::uint64_t p = b * j.bm + i;
      const std::uint32_t slot = j.sorted_slot[p];
      if (slot == kMoePad || j.sorted_token[p] == kMoePad) continue;
      const float rw = j.weights[slot];
      for (std::uint32_t c = 0; c < nn; ++c) j.rows[std::uint64_t{slot} * j.n + c0 + c] = rw * t[i * nn + c];
    }
  }
}

std::atomic<bool> g_row_raised[6];

// The shared-memory limit of each FP8-row kernel is raised once per process
// (plain flag, result not checked).
void row_go(const char* name, int which, void (*body)(const rt::BlockRange&, RowMoeJob), std::uint32_t blocks,
            std::uint32_t n, std::uint32_t smem, const RowMoeJob& j, StreamHandle s) {
  const auto& k = kernel_by_name(name, 256, body);
  if (!g_row_raised[which].exchange(true))
    rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, int(smem));
  launch_plain(k, Dim3{blocks, ceil_div(n, 64), 1}, kBlock256, smem, s, j);
}

int row_gate_up(bool f8, DevPtr gd, DevPtr gs, DevPtr ud, DevPtr us, DevPtr st, DevPtr be, DevPtr xa, DevPtr xs,
                DevPtr hq, DevPtr hs, std::uint32_t k, std::uint32_t n, std::uint32_t blocks, std::uint32_t bm,
                StreamHandle s) {
  if (n == 0 || blocks == 0) return 0;
  if (k % 256 != 0 || n % 32 != 0) return 1;
  RowMoeJob j;
  j.gate = {WLayout::Row, cptr<std::uint8_t>(gd), nullptr, cptr<float>(gs), k, 0};
  j.up = {WLayout::Row, cptr<std::uint8_t>(ud), nullptr, cptr<float>(us), k, 0};
  j.x = {ALayout::B32f, cptr<void>(xa), cptr<void>(xs), k};
  j.sorted_token = cptr<std::uint32_t>(st);
  j.block_expert = cptr<std::uint32_t>(be);
  j.hq = mptr<void>(hq);
  j.hs = mptr<float>(hs);
  j.k = k;
  j.n = n;
  j.bm = bm < 64 ? 32 : 64;
  j.f8_out = f8;
  const char* name = bm < 64 ? (f8 ? "k0479<32u, true, true, true>" : "k0479<32u, true, true, false>")
                             : (f8 ? "k0479<64u, false, true, true>" : "k0479<64u, false, true, false>");
  row_go(name, (f8 ? 2 : 0) + (bm < 64 ? 0 : 1), &row_gate_up_body, blocks, n, bm < 64 ? 44544 : 36864, j, s);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_f8row_moe_gate_up_mma_geglu(DevPtr gd, DevPtr gs, DevPtr ud, DevPtr us, DevPtr st, DevPtr be, DevPtr xa,
                                       DevPtr xs, DevPtr hq, DevPtr hs, std::uint32_t k, std::uint32_t n,
                                       std::uint32_t blocks, std::uint32_t bm, StreamHandle s) {
  return row_gate_up(false, gd, gs, ud, us, st, be, xa, xs, hq, hs, k, n, blocks, bm, s);
}
int launch_f8row_moe_gate_up_mma_geglu_f8(DevPtr gd, DevPtr gs, DevPtr ud, DevPtr us, DevPtr st, DevPtr be,
                                          DevPtr xa, DevPtr xs, DevPtr hq, DevPtr hs, std::uint32_t k,
                                          std::uint32_t n, std::uint32_t blocks, std::uint32_t bm, StreamHandle s) {
  return row_gate_up(true, gd, gs, ud, us, st, be, xa, xs, hq, hs, k, n, blocks, bm, s);
}
int launch_f8row_moe_down_mma(DevPtr dd, DevPtr ds, DevPtr st, DevPtr sslot, DevPtr be, DevPtr weights, DevPtr ha,
                              DevPtr hs, DevPtr rows, std::uint32_t k, std::uint32_t n, std::uint32_t kk,
                              std::uint32_t blocks, std::uint32_t bm, StreamHandle s) {
  (void)kk;
  if (n == 0 || blocks == 0) return 0;
  if (k % 32 != 0 || n % 32 != 0) return 1;
  RowMoeJob j;
  j.gate = {WLayout::Row, cptr<std::uint8_t>(dd), nullptr, cptr<float>(ds), k, 0};
  j.x = {ALayout::B32f, cptr<void>(ha), cptr<void>(hs), k};
  j.sorted_token = cptr<std::uint32_t>(st);
  j.sorted_slot = cptr<std::uint32_t>(sslot);
  j.block_expert = cptr<std::uint32_t>(be);
  j.weights = cptr<float>(weights);
  j.rows = mptr<float>(rows);
  j.k = k;
  j.n = n;
  j.bm = bm < 64 ? 32 : 64;
  row_go(bm < 64 ? "k0476<32u, true>" : "k0476<64u, false>", 4 + (bm < 64 ? 0 : 1), &row_down_body, blocks, n,
         bm < 64 ? 44544 : 36864, j, s);
  return rt::cuda_get_last_error();
}

void reset_fp8_moe_caches_for_testing() {
  g_nv4tile.store(-1);
  g_sm90.store(-1);
  g_moe_tc5.store(-1);
  for (auto& f : g_row_raised) f.store(false);
}

}  // namespace quillet::packs::cuda
