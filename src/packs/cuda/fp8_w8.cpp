// FP8 products of two E4M3 operands read by address: the row-scaled GEMM
// (f8row weights), the block-scaled GEMMs with f32 or 16-bit results, and
// the split-K products for small batches.
#include <algorithm>
#include <mutex>

#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using f8core::ALayout;
using f8core::WLayout;
using Form = CachedSwitch::Form;

namespace {

CachedSwitch g_no_tc5{"QUILLET_NO_TC5", Form::Presence};
CachedSwitch g_stages{"QUILLET_F8W8_STAGES", Form::Number, 0};
CachedSwitch g_no_ksplit{"QUILLET_NO_F8R_KSPLIT", Form::Presence};
CachedSwitch g_no_mma64{"QUILLET_NO_F8R_MMA64", Form::Presence};
CachedSwitch g_ks_mul{"QL_KS_NZ_MUL", Form::Number, 0};
CachedSwitch g_no_tc5s{"QUILLET_NO_TC5S", Form::Presence};
CachedSwitch g_tc5s_s4{"QUILLET_TC5S_S4", Form::Presence};
CachedSwitch g_no_tc5s_s4{"QUILLET_NO_TC5S_S4", Form::Presence};
CachedSwitch g_tc5s_sfpf{"QUILLET_TC5S_SFPF", Form::Presence};
CachedSwitch g_no_tc5w{"QUILLET_NO_TC5W", Form::Presence};
CachedSwitch g_no_tc5v{"QUILLET_NO_TC5V", Form::Presence};
CachedSwitch g_f8w8_tma{"QUILLET_F8W8_TMA", Form::Presence};
CachedSwitch g_res{"QUILLET_F8W8_RES", Form::Presence};
CachedSwitch g_wy23{"QUILLET_F8W8_WY23", Form::Presence};
CachedSwitch g_split{"QUILLET_F8W8_SPLIT", Form::Presence};
CachedSwitch g_tma16{"QUILLET_F8W8_TMA16", Form::Presence};
CachedSwitch g_tma4{"QUILLET_F8W8_TMA4", Form::Presence};
CachedSwitch g_win{"QUILLET_F8W8_WIN", Form::Presence};
CachedSwitch g_ws{"QUILLET_F8W8_WS", Form::Presence};
CachedSwitch g_n2{"QUILLET_F8W8_N2", Form::Presence};

void go(const char* kernel, Dim3 grid, std::uint32_t block, std::uint32_t smem, const F8Job& j, StreamHandle s) {
  launch_raised(job_kernel(kernel, block), grid, block, smem, s, j);
}

bool tile_map(DevPtr base, std::uint32_t k, std::uint32_t rows) {
  TensorMap t;
  return tmap_u8_128x128(&t, base, k, rows);
}

// Workspaces of the row-scaled GEMM.
GrowOnlyScratch& tc5_ws() {
  static GrowOnlyScratch s;
  return s;
}
GrowOnlyScratch& ksplit_ws() {
  static GrowOnlyScratch s;
  return s;
}

}  // namespace

bool fp8_tc5_available() { return device_cc_major() == 10 && tensor_map_encoder() != nullptr && !g_no_tc5.on(); }

int f8w8_stages() {
  const int v = g_stages.value();
  return v > 4 ? 4 : (v >= 2 ? v : 2);
}

int launch_f8row_gemm(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr out, std::uint32_t k,
                      std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 32 != 0) return 1;
  F8Job j;
  j.w = {WLayout::Row, cptr<std::uint8_t>(w), nullptr, cptr<float>(wscale), k, 0};
  j.a = {ALayout::Row, cptr<void>(x), cptr<void>(xscale), k};
  j.out[0] = {mptr<void>(out), n};
  j.n = n;
  j.m = m;
  j.k = k;
  const std::uint32_t t = ceil_div(n, 128) * ceil_div(m, 128);
  const std::uint32_t sm = sm_count_or(128);
  // TC5 path.
  if (fp8_tc5_available() && tile_map(w, k, n) && tile_map(x, k, m)) {
    if (t < 2 * sm && m >= 65) {
      const std::uint32_t c = std::min({ceil_div(2 * sm, t), 8u, ceil_div(ceil_div(k, 128), 3)});
      if (c > 1) {
        const std::uint64_t need = std::uint64_t{c} * m * n * 4;
        const ScratchView ws = grow_scratch(tc5_ws(), need, need, s);
        if (ws.bytes >= need) {
          j.splits = c;
          j.planes = mptr<float>(ws.ptr);
          go("k0467<3>", Dim3{t, c, 1}, 128, 98352, j, s);
          launch_split_sum(ws.ptr, 0, out, n * m, c, n, s);
          return rt::cuda_get_last_error();
        }
      }
    }
    go("k0467<3>", Dim3{t, 1, 1}, 128, 98352, j, s);
    return rt::cuda_get_last_error();
  }
  // Generic path.
  const int stages = f8w8_stages();
  const char* plain = stages == 2 ? "k0465<2, 128>" : stages == 3 ? "k0465<3, 128>" : "k0465<4, 128>";
  const std::uint32_t smem = 20480u * static_cast<std::uint32_t>(stages);
  if (!g_no_ksplit.on()) {
    const ScratchView view = grow_scratch(ksplit_ws(), std::uint64_t{n} * 2048, std::uint64_t{n} * 2048, s);
    const DevPtr ws = view.ptr;
    const std::uint64_t have = view.bytes;
    bool to_plain = false;
    if (!g_no_mma64.on()) {
      if (m < 2) {
        to_plain = true;
      } else if (m <= 64 && n % 16 == 0 && k % 64 == 0) {
        const std::uint32_t u = ceil_div(n, 64);
        std::uint32_t c = std::min({ceil_div(2 * sm, u), ceil_div(k, 128), 8u});
        if (c >= 2 && have < std::uint64_t{c} * m * n * 4) c = 1;
        c = std::max(c, 1u);
        j.tn = 64;
        j.tm = m <= 16 ? 16 : m <= 32 ? 32 : 64;
        j.splits = c;
        j.planes = mptr<float>(ws);
        go(m <= 16 ? "k0466<16>" : m <= 32 ? "k0466<32>" : "k0466<64>", Dim3{u, 1, c}, 256, 0, j, s);
        if (c > 1) launch_split_sum(ws, 0, out, n * m, c, n, s);
        return rt::cuda_get_last_error();
      }
    }
    if (!to_plain && m >= 2 && m <= 64 && t < 2 * sm) {
      const std::uint32_t c = std::min({ceil_div(2 * sm, t), (k + 63) / 384, 8u});
      if (c >= 2 && have >= std::uint64_t{c} * m * n * 4) {
        j.splits = c;
        j.planes = mptr<float>(ws);
        go(plain, Dim3{t, c, 1}, 256, smem, j, s);
        launch_split_sum(ws, 0, out, n * m, c, n, s);
        return rt::cuda_get_last_error();
      }
    }
  }
  go(plain, Dim3{t, 1, 1}, 256, smem, j, s);
  return rt::cuda_get_last_error();
}

namespace {

// Operand 1 (rows_a rows, the weight of the engine's calls) times operand 2
// (rows_b rows): out is rows_b x rows_a.
F8Job w8_job(DevPtr a, DevPtr as, DevPtr bq, DevPtr bs, DevPtr out, std::uint32_t k, std::uint32_t rows_a,
             std::uint32_t rows_b, bool o16) {
  F8Job j;
  j.w = {WLayout::Block, cptr<std::uint8_t>(a), cptr<std::uint8_t>(as), nullptr, k, 0};
  j.a = {ALayout::Block, cptr<void>(bq), cptr<void>(bs), k};
  j.out[0] = {mptr<void>(out), rows_a, 0, o16};
  j.n = rows_a;
  j.m = rows_b;
  j.k = k;
  return j;
}

std::uint32_t tiles(std::uint32_t ma, std::uint32_t a, std::uint32_t nb, std::uint32_t b) {
  return ceil_div(ma, a) * ceil_div(nb, b);
}

// TC5S: persistent pairs of 128-row tiles by 256 columns, chosen when the last
// wave is at least 10/13 full. Returns the kernel name or null.
const char* tc5s_pick(std::uint32_t m, std::uint32_t n, bool o16) {
  const std::uint32_t sme = sm_count_or(128) & ~1u;
  if (g_no_tc5s.on() || n < 768 || sme <= 3) return nullptr;
  const std::uint32_t c = sme / 2, t = ceil_div(ceil_div(m, 128), 2) * ceil_div(n, 256);
  if (!(t >= c && std::uint64_t{ceil_div(t, c)} * c * 10 <= std::uint64_t{t} * 13)) return nullptr;
  const bool s4 = !g_no_tc5s_s4.on() && (g_tc5s_s4.on() || m <= 17408);
  if (o16) return s4 ? "k0437<4, false, true>" : "k0437<6, false, true>";
  if (s4) return "k0437<4, false, false>";
  return g_tc5s_sfpf.on() ? "k0437<6, true, false>" : "k0437<6, false, false>";
}

bool tc5w_wide(std::uint32_t m, std::uint32_t n, std::uint32_t k) {
  return (n >= 1536 && (k >= m || m > 18432)) || (n >= 1024 && k >= m);
}

}  // namespace

int launch_f8_gemm_w8(DevPtr a, DevPtr as, DevPtr bq, DevPtr bs, DevPtr out, std::uint32_t k, std::uint32_t m,
                      std::uint32_t n, StreamHandle s) {
  if (m == 0 || n == 0) return 0;
  if (k % 32 != 0) return 1;
  F8Job j = w8_job(a, as, bq, bs, out, k, m, n, false);
  if (fp8_tc5_available() && k % 128 == 0 && tile_map(a, k, m) && tile_map(bq, k, n)) {
    if (const char* name = tc5s_pick(m, n, false)) {
      j.tm = 256;
      const bool s4 = name[6] == '4';
      go(name, Dim3{sm_count_or(128) & ~1u, 1, 1}, 320, s4 ? 139456 : 209136, j, s);
    } else if (!g_no_tc5w.on() && n >= 256) {
      const bool wide = tc5w_wide(m, n, k), v = !g_no_tc5v.on();
      j.tm = wide ? 384 : 256;
      const Dim3 grid = wide ? Dim3{ceil_div(n, 384) * ceil_div(m, 128), 1, 1} : Dim3{tiles(m, 128, n, 256), 1, 1};
      if (wide) {
        go(v ? "k0438<3, 3, false>" : "k0439<2, 3, false, false>", grid, v ? 160 : 128, v ? 202800 : 135200, j, s);
      } else {
        go(v ? "k0438<3, 2, false>" : "k0439<3, 2, false, false>", grid, v ? 160 : 128, 152112, j, s);
      }
    } else {
      go("k0434<3>", Dim3{tiles(m, 128, n, 128), 1, 1}, 128, 101424, j, s);
    }
    return rt::cuda_get_last_error();
  }
  const int major = device_cc_major();
  const bool tma = major > 8 && g_f8w8_tma.on();
  const bool named = tma && major == 12 && tensor_map_encoder() != nullptr;
  const Dim3 grid{tiles(m, 128, n, 128), 1, 1};
  auto maps = [&] { return tile_map(a, k, m) && tile_map(bq, k, n); };
  struct Rule {
    CachedSwitch* sw;
    const char* kernel;
    std::uint32_t block, smem;
  };
  const Rule rules[] = {{&g_res, "k0417", 320, 67600},
                        {&g_wy23, "k0423", 384, 84544},
                        {&g_split, "k0420", 384, 67648},
                        {&g_tma16, "k0419", 576, 67600},
                        {&g_tma4, "k0421", 384, 67600}};
  if (named)
    for (const auto& r : rules)
      if (r.sw->on() && maps()) {
        go(r.kernel, grid, r.block, r.smem, j, s);
        return rt::cuda_get_last_error();
      }
  if (tma && tensor_map_encoder() != nullptr && maps()) {
    go(major == 12 && g_win.on() ? "k0418<true, false>" : "k0418<false, false>", grid, 384, 67600, j, s);
    return rt::cuda_get_last_error();
  }
  const int p = f8w8_stages();
  if (major == 12 && g_ws.on()) {
    go("k0422", grid, 384, 81920, j, s);
  } else if (major == 12 && g_n2.on()) {
    j.tm = 256;
    go(p < 3 ? "k0408<2>" : "k0408<3>", Dim3{ceil_div(n, 256) * ceil_div(m, 128), 1, 1}, 256, p < 3 ? 61440 : 92160,
       j, s);
  } else {
    go(p == 2 ? "k0407<2>" : p == 3 ? "k0407<3>" : "k0407<4>", grid, 256, 20480u * std::uint32_t(p), j, s);
  }
  return rt::cuda_get_last_error();
}

int launch_f8_gemm_w8_o16(DevPtr a, DevPtr as, DevPtr bq, DevPtr bs, DevPtr out, std::uint32_t k, std::uint32_t m,
                          std::uint32_t n, StreamHandle s) {
  if (m == 0 || n == 0) return 0;
  if (k % 32 != 0) return 1;
  F8Job j = w8_job(a, as, bq, bs, out, k, m, n, true);
  if (fp8_tc5_available()) {
    if (k % 128 != 0 || n < 256 || !tile_map(a, k, m) || !tile_map(bq, k, n)) return 801;
    if (const char* name = tc5s_pick(m, n, true)) {
      j.tm = 256;
      go(name, Dim3{sm_count_or(128) & ~1u, 1, 1}, 320, name[6] == '4' ? 139456 : 209136, j, s);
      return rt::cuda_get_last_error();
    }
    if (g_no_tc5v.on()) return 801;
    if (tc5w_wide(m, n, k)) {
      j.tm = 384;
      go("k0438<3, 3, true>", Dim3{ceil_div(n, 384) * ceil_div(m, 128), 1, 1}, 160, 202800, j, s);
    } else {
      j.tm = 256;
      go("k0438<3, 2, true>", Dim3{tiles(m, 128, n, 256), 1, 1}, 160, 152112, j, s);
    }
    return rt::cuda_get_last_error();
  }
  if (!f8w8_tma_usable() || k % 128 != 0) return 801;
  if (!tile_map(a, k, m) || !tile_map(bq, k, n)) return 801;
  go("k0418<false, true>", Dim3{tiles(m, 128, n, 128), 1, 1}, 384, 67600, j, s);
  return rt::cuda_get_last_error();
}

// ---- split-K products for small batches -------------------------------------------------

namespace {

// Split rule A: about two blocks per SM, at most 8 parts and one per 128 of K.
std::uint32_t split_rule_a(std::uint32_t t, std::uint32_t k) {
  return std::max(1u, std::min({ceil_div(2 * sm_count_or(128), t), 8u, ceil_div(k, 128)}));
}

// Split rule B: a target of m/2 blocks per SM, at most 8 parts and one per 128 of K.
std::uint32_t split_rule_b(std::uint32_t t, std::uint32_t k) {
  const int v = g_ks_mul.value();
  const bool automatic = !(v >= 1 && v <= 8);
  const std::uint32_t sm = sm_count_or(128);
  const std::uint32_t mul = automatic ? (t >= 250 ? 4 : 7) : 2 * static_cast<std::uint32_t>(v);
  std::uint32_t c = std::max(1u, std::min({ceil_div(mul * sm / 2, t), 8u, ceil_div(k, 128)}));
  if (automatic && 10ull * t >= 13ull * sm) c = 1;
  return c;
}

// The three members: the block-scaled product (rule A, K % 32, M <= 64), the
// dense one (rule B, K % 64, any M, M tiles in x) and the small-batch one
// (rule B, K % 64, M <= 64).
enum class SplitK { A, Dense, Small };

int mma_ks(SplitK kind, DevPtr w, DevPtr ws_scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
           std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  const std::uint32_t k_rule = kind == SplitK::A ? 32 : 64;
  if (n % 16 != 0 || k % k_rule != 0 || (kind != SplitK::Dense && m > 64)) return 1;
  const std::uint32_t t = ceil_div(n, 64);
  const std::uint32_t c = kind == SplitK::A ? split_rule_a(t, k) : split_rule_b(t, k);
  // Split planes go to the caller's workspace; none given is refused.
  if (c > 1 && ws == 0) return 1;
  F8Job j;
  j.w = {WLayout::Block, cptr<std::uint8_t>(w), cptr<std::uint8_t>(ws_scales), nullptr, k, 0};
  j.a = {ALayout::Block, cptr<void>(x), cptr<void>(xs), k};
  j.out[0] = {mptr<void>(out), n};
  j.n = n;
  j.m = m;
  j.k = k;
  j.tn = 64;
  j.tm = m <= 16 ? 16 : m <= 32 ? 32 : 64;
  j.splits = c;
  j.planes = mptr<float>(ws);
  Dim3 grid{t, ceil_div(m, 64), c};
  KernelId name("k0454<%u>", j.tm);
  switch (kind) {
    case SplitK::A:
      name = KernelId("k0404<64, %u, 8, %d>", j.tm, k % 128 == 0 ? 2 : 1);
      grid = Dim3{t, 1, c};
      break;
    case SplitK::Dense:
      name = KernelId("k0404<%u>", j.tm);
      grid = Dim3{ceil_div(m, 64), t, c};
      break;
    case SplitK::Small:
      break;
  }
  launch_raised(job_kernel(name, 256), grid, 256, 0, s, j);
  if (c > 1) launch_split_sum(ws, 0, out, n * m, c, n, s);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_f8_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return mma_ks(SplitK::A, w, scales, x, xs, ws, out, k, n, m, s);
}
int launch_f8d_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return mma_ks(SplitK::Dense, w, scales, x, xs, ws, out, k, n, m, s);
}
int launch_f8r_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return mma_ks(SplitK::Small, w, scales, x, xs, ws, out, k, n, m, s);
}

}  // namespace quillet::packs::cuda
