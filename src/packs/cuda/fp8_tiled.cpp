// The FP8 tiled-weight GEMM (f8t tiles and row scales times a row-scaled
// activation) with its branch and split choice, and the FP8 matrix-vector
// launchers over the lin image and over row-scaled rows.
#include <algorithm>
#include <atomic>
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

std::mutex g_counter_mu;
void* g_work_counter = nullptr;
void* g_fold_counters = nullptr;

void* alloc_zeroed(std::uint64_t bytes) {
  void* p = nullptr;
  if (rt::cuda_malloc(&p, bytes) != rt::cudaSuccess || p == nullptr) {
    (void)rt::cuda_get_last_error();
    return nullptr;
  }
  rt::cuda_memset(p, 0, bytes);
  return p;
}

// A counter is forgotten when the device layer was reset under the process.
DevPtr live(void*& p, std::uint64_t bytes) {
  if (p != nullptr && !rt::is_device_range(reinterpret_cast<DevPtr>(p), bytes)) p = nullptr;
  return reinterpret_cast<DevPtr>(p);
}

}  // namespace

void ensure_f8t_counters() {
  std::lock_guard lk(g_counter_mu);
  if (live(g_work_counter, 4) == 0) g_work_counter = alloc_zeroed(4);
  if (live(g_fold_counters, 1024) == 0) g_fold_counters = alloc_zeroed(1024);
}
DevPtr f8t_work_counter() {
  std::lock_guard lk(g_counter_mu);
  return live(g_work_counter, 4);
}
DevPtr f8t_fold_counters() {
  std::lock_guard lk(g_counter_mu);
  return live(g_fold_counters, 1024);
}

namespace {

CachedSwitch g_no_wmma{"QUILLET_NO_F8T_WMMA", Form::Presence};
CachedSwitch g_wmma_mintiles{"QUILLET_F8T_WMMA_MINTILES", Form::Number, -1};
CachedSwitch g_wmma_bmax{"QUILLET_F8T_WMMA_BMAX", Form::Number, 24};
CachedSwitch g_wmma_nz{"QUILLET_F8T_WMMA_NZ", Form::Number, 0};
CachedSwitch g_wmma_nt{"QUILLET_F8T_WMMA_NT", Form::Number, 0};
CachedSwitch g_wmma_db{"QUILLET_F8T_WMMA_DB", Form::Number, 1};
CachedSwitch g_gemv{"QUILLET_F8T_GEMV", Form::Presence};
CachedSwitch g_gemv_bmax{"QUILLET_F8T_GEMV_BMAX", Form::Number, 4};
CachedSwitch g_gemv_nz{"QUILLET_F8T_GEMV_NZ", Form::Number, 0};
CachedSwitch g_tc5m{"QUILLET_TC5M", Form::Number, 0};
CachedSwitch g_tc5m_s{"QUILLET_TC5M_S", Form::Number, 4};
CachedSwitch g_no_tc5q{"QUILLET_NO_TC5Q", Form::Presence};
CachedSwitch g_tc5q_mintiles{"QUILLET_TC5Q_MINTILES", Form::Number, 256};
CachedSwitch g_tc5q_nz{"QUILLET_TC5Q_NZ", Form::Number, 0};
CachedSwitch g_no_qrst{"QUILLET_NO_QRST", Form::Presence};
CachedSwitch g_tc5q_n256{"QUILLET_TC5Q_N256", Form::Presence};
CachedSwitch g_tc5q_s{"QUILLET_TC5Q_S", Form::Number, 6};
CachedSwitch g_tc5q_cta{"QUILLET_TC5Q_CTA", Form::Number, 1};
CachedSwitch g_no_nzopt{"QUILLET_NO_NZOPT", Form::Presence};
CachedSwitch g_no_nzbatch{"QUILLET_NO_NZBATCH", Form::Presence};
CachedSwitch g_f8t_nz{"QUILLET_F8T_NZ", Form::Number, 0};
CachedSwitch g_tc5p_s{"QUILLET_TC5P_S", Form::Number, 0};
CachedSwitch g_c2col{"QUILLET_C2COL", Form::Presence};
CachedSwitch g_no_ksfold{"QUILLET_NO_KSFOLD", Form::Presence};
CachedSwitch g_no_nz1w{"QUILLET_NO_NZ1W", Form::Presence};
CachedSwitch g_l2pf{"QUILLET_L2PF", Form::Presence};
CachedSwitch g_no_tc5m2{"QUILLET_NO_TC5M2", Form::Presence};
CachedSwitch g_no_l2ef{"QUILLET_NO_L2EF", Form::Presence};
CachedSwitch g_tc5t{"QUILLET_TC5T", Form::Number, 0};
CachedSwitch g_tc5t_nz{"QUILLET_TC5T_NZ", Form::Number, 0};
CachedSwitch g_tc5r_budget{"QUILLET_TC5R_NZ_BUDGET", Form::Number, 0};
CachedSwitch g_no_tc5r{"QUILLET_NO_TC5R", Form::Presence};
CachedSwitch g_tc5r_s{"QUILLET_TC5R_S", Form::Number, 6};
CachedSwitch g_tc5r_n128{"QUILLET_TC5R_N128", Form::Number, 0};
CachedSwitch g_tc5r_k2{"QUILLET_TC5R_K2", Form::Number, 0};
CachedSwitch g_tc5r_b64{"QUILLET_TC5R_B64", Form::Number, 0};
CachedSwitch g_tc5r_o16_dim{"QUILLET_TC5R_O16_DIM", Form::Number, 0};
CachedSwitch g_tc5r_o16_in{"QUILLET_TC5R_O16_IN", Form::Number, 0};
CachedSwitch g_tc5r_nz{"QUILLET_TC5R_NZ", Form::Number, 0};

std::uint32_t sms_or(std::uint32_t fallback) { return sm_count_or(fallback); }

const char* b(bool v) { return v ? "true" : "false"; }

struct Launch {
  KernelId kernel;
  Dim3 grid;
  std::uint32_t block = 128;
  std::uint32_t smem = 0;
};

void go(const Launch& l, const F8Job& j, StreamHandle s, bool pdl = false) {
  const auto& k = job_kernel(l.kernel, l.block);
  raise_smem_once(k.handle, l.smem, false);
  if (pdl) {
    launch_pdl(k, l.grid, Dim3{l.block, 1, 1}, l.smem, s, j);
  } else {
    launch_plain(k, l.grid, Dim3{l.block, 1, 1}, l.smem, s, j);
  }
}

int peek_status() { return rt::cuda_peek_at_last_error() != 0 ? -2 : 0; }

TensorMapCache<16>& map_cache(int which) {
  static TensorMapCache<16> c[5];
  return c[which];
}
std::mutex g_map_mu;
bool cached_map(int which, DevPtr x, std::uint32_t k, std::uint64_t rows, bool box64) {
  std::lock_guard lk(g_map_mu);
  return map_cache(which).get(TensorMapKey{x, k, rows}, [&](TensorMap* t) {
    return box64 ? tmap_u8_128x64(t, x, k, rows) : tmap_u8_128x128(t, x, k, rows);
  }) != nullptr;
}

// Splits of the TC5T and TC5R rules: n reduced until 4n <= Ktc and the
// planes fit the budget, then rounded to an even K share.
std::uint32_t budget_splits(std::uint32_t n, std::uint32_t ktc, std::uint64_t mn, std::uint64_t budget) {
  if (n <= 1) return 1;
  while (4 * n > ktc) {
    if (--n <= 1) return 1;
  }
  while (mn * n > budget) {
    if (--n <= 1) return 1;
  }
  return ceil_div(ktc, ceil_div(ktc, n));
}

}  // namespace

int f8t_gemm_select(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                    std::uint32_t n, std::uint32_t m, std::int32_t keep_partials, DevPtr splits_out,
                    StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0 || n % 128 != 0) return 1;
  const std::uint32_t nt = n / 128, kt = k / 128, ktc = ceil_div(k, 128);
  const bool keep = keep_partials != 0;
  auto report = [&](std::uint32_t v) {
    if (splits_out != 0) *mptr<std::uint32_t>(splits_out) = v;
  };
  F8Job j;
  j.w = {WLayout::Tiles, cptr<std::uint8_t>(w), nullptr, cptr<float>(wscale), k, 0};
  j.a = {ALayout::Row, cptr<void>(x), cptr<void>(xscale), k};
  j.out[0] = {mptr<void>(out), n};
  j.n = n;
  j.m = m;
  j.k = k;
  j.planes = mptr<float>(partial);
  const bool l2ef = !g_no_l2ef.on();
  // Splits into the planes, then the reduction unless the caller keeps them.
  auto finish_split = [&](std::uint32_t splits, bool reduce_always) {
    if (splits > 1 && (!keep || reduce_always)) launch_split_sum(partial, 0, out, m * n, splits, n, s);
    report(splits > 1 && keep && !reduce_always ? splits : 1);
  };
  // 3. WMMA.
  const int mt_sw = g_wmma_mintiles.value();
  const std::uint32_t mintiles = mt_sw < 0 ? (m < 4 ? 256u : 40u) : static_cast<std::uint32_t>(mt_sw);
  const std::uint32_t bmax = static_cast<std::uint32_t>(std::min(32, g_wmma_bmax.value()));
  if (!g_no_wmma.on() && m <= bmax && nt >= mintiles) {
    const std::uint32_t sms = sms_or(148);
    std::uint32_t nt_rows = ceil_div(m, 8);
    if (const int v = g_wmma_nt.value(); v > int(nt_rows) && v <= 4) nt_rows = static_cast<std::uint32_t>(v);
    const std::uint32_t t_arg = nt_rows <= 1 ? 1 : (nt_rows >= 4 ? 4 : nt_rows);
    std::uint32_t l = 1;
    if (const int f = g_wmma_nz.value(); f > 0) {
      l = std::min(8, f);
    } else if (partial != 0 && ceil_div(n, 64) < 8 * sms) {
      l = std::min<std::uint32_t>(8, ceil_div(8 * sms, ceil_div(n, 64)));
    }
    l = std::min(l, kt);
    if (l > 1 && partial == 0) l = 1;
    const int db = std::clamp(g_wmma_db.value(), 0, 2);
    j.tn = 64;
    j.tm = 32;
    j.splits = l;
    go({KernelId("k0473<4u, %du, %uu>", db, t_arg), Dim3{ceil_div(n, 64), l, 1}, 128,
        0},
       j, s);
    finish_split(l, false);
    return peek_status();
  }
  // 4. Vector kernel.
  if (g_gemv.on() && m <= static_cast<std::uint32_t>(std::clamp(g_gemv_bmax.value(), 1, 4))) {
    const std::uint32_t sms = sms_or(148);
    std::uint32_t y = 1;
    if (const int f = g_gemv_nz.value(); f > 0) {
      y = std::min(4, f);
    } else if (partial != 0 && ceil_div(n, 8) < 4 * sms) {
      y = std::min<std::uint32_t>(4, ceil_div(4 * sms, ceil_div(n, 8)));
    }
    y = std::min(y, kt);
    if (y > 1 && partial == 0) y = 1;
    j.tn = 8;
    j.tm = 8;
    j.splits = y;
    go({KernelId("k0474<8u, 8u>"), Dim3{ceil_div(n, 8), y, 1}, 256, 0}, j, s);
    finish_split(y, false);
    return peek_status();
  }
  const std::uint64_t budget = static_cast<std::uint64_t>(std::max(0, g_tc5r_budget.value()));
  if (m >= 65) {
    // 6. Large batch: TC5T, else TC5R.
    const DevPtr counter = f8t_work_counter();
    if (m <= 128 && n % 256 == 0 && g_tc5t.on() && ktc >= 8 && counter != 0 && cached_map(0, x, k, 4194304, false)) {
      const std::uint32_t sms = sms_or(148);
      std::uint32_t o = 1;
      if (partial != 0 && n / 256 < sms) {
        std::uint32_t v = g_tc5t_nz.value() > 0 ? std::uint32_t(g_tc5t_nz.value()) : ceil_div(sms, n / 256);
        o = budget_splits(std::min(v, 8u), ktc, std::uint64_t{m} * n, budget);
      }
      j.tn = 256;
      j.tm = 128;
      j.splits = o;
      go({KernelId("k0472<4u, %s>", b(l2ef)), Dim3{sms, 1, 1}, 128, 196688}, j, s);
      finish_split(o, false);
      return rt::cuda_get_last_error();
    }
    if (g_no_tc5r.on() || nt % 2 != 0) return 1;
    if (!cached_map(1, x, k, 4194304, false)) return 1;
    const std::uint32_t st = g_tc5r_s.value() == 7 ? 7 : 6;
    const std::uint32_t tm = g_tc5r_n128.value() > 0 && m <= 128 ? 128 : 256;
    const bool b64 = g_tc5r_b64.value() > 0 && tm == 128;
    if (b64 && !cached_map(2, x, k, 4194304, true)) return 1;
    const int o16_dim = std::max(0, g_tc5r_o16_dim.value()), o16_in = std::max(0, g_tc5r_o16_in.value());
    const bool o16 = o16_dim > 0 && n == std::uint32_t(o16_dim) && (o16_in == 0 || std::uint32_t(o16_in) == k) &&
                     m >= 129;
    const std::uint32_t gx = ceil_div(m, tm) * nt;
    std::uint32_t h = 1;
    if (partial != 0 && budget > 0) {
      std::uint32_t v = 0;
      if (const int f = g_tc5r_nz.value(); f > 0) {
        v = std::min(8, f);
      } else if (gx <= 48 && m <= 128) {
        v = 2;
      }
      if (v > 1) {
        if (4 * v > ktc) v = ktc / 4;
        h = v <= 1 ? 1 : budget_splits(v, ktc, std::uint64_t{m} * n, budget);
      }
    }
    const char* t = tm == 128 ? "1u" : "0u";
    Launch l{KernelId("k0486"), Dim3{}, 128, 0};
    if (o16 && h == 1) {
      // The 16-bit kernel writes the same f32 values here: out is f32.
      l = {KernelId("k0486<6u, 1u, 0u, 1u, 16384u, 1u>"), {}, 128, 196752};
    } else if (b64) {
      l = {KernelId("k0486<9u, 1u, 1u, 1u, 8192u, 0u>"), {}, 128, 221400};
    } else if (g_tc5r_k2.value() > 0) {
      l = {KernelId("k0486<3u, 1u, %s, 2u, 16384u, 0u>", t), {}, 128, 196680};
    } else {
      l = {KernelId("k0486<%uu, 1u, %s, 1u, 16384u, 0u>", st, t), {}, 128, st * 32792};
    }
    l.grid = Dim3{gx, h, 1};
    j.tn = 128;
    j.tm = tm;
    j.splits = h;
    go(l, j, s);
    finish_split(h, true);
    return rt::cuda_get_last_error();
  }
  // 7. Small batch.
  if (!cached_map(3, x, k, 64, true)) return 1;
  const std::uint32_t sms_small = sms_or(128);
  if (g_tc5m.value() > 0 && n % 64 == 0 && kt >= 4) {
    if (!cached_map(4, x, k, 4194304, true)) return 1;
    const int sv = g_tc5m_s.value();
    const std::uint32_t st = (sv == 6 || sv == 10 || sv == 13) ? std::uint32_t(sv) : 4u;
    const std::uint32_t smem = st == 4 ? 74048 : st == 6 ? 106848 : st == 10 ? 172448 : 221648;
    j.tn = 64;
    j.tm = 64;
    go({KernelId("k0468<%uu>", st), Dim3{n / 64, 1, 1}, 128, smem}, j, s);
    report(1);
    return rt::cuda_get_last_error();
  }
  const DevPtr counter = f8t_work_counter();
  if (!g_no_tc5q.on() && nt >= std::uint32_t(std::max(1, g_tc5q_mintiles.value())) && kt >= 10 && counter != 0) {
    const int qv = g_tc5q_nz.value();
    const std::uint32_t g = (qv == 1 || qv == 2) ? std::uint32_t(qv) : (m < 16 ? 2u : 1u);
    // Planes written through a null pointer are refused instead.
    if (g > 1 && partial == 0) return 1;
    if (g_no_qrst.on()) rt::cuda_memset(reinterpret_cast<void*>(counter), 0, 4);
    j.tn = 128;
    j.tm = 64;
    j.splits = g;
    if (g_tc5q_n256.on() && nt % 2 == 0 && m <= 8) {
      j.tn = 256;
      go({KernelId("k0471<5u, %s, true, false>", b(l2ef)), Dim3{sms_small, 1, 1}, 128, 213344}, j, s);
    } else {
      const int sv = g_tc5q_s.value();
      const std::uint32_t st = sv >= 3 && sv <= 9 ? std::uint32_t(sv) : 6u;
      const int cv = g_tc5q_cta.value();
      const std::uint32_t cta = cv >= 1 && cv <= 4 ? std::uint32_t(cv) : 1u;
      go({KernelId("k0471<%uu, %s, false, false>", st, b(l2ef)), Dim3{cta * sms_small, 1, 1}, 128,
          st * 24592 + 16},
         j, s);
    }
    finish_split(g, false);
    return peek_status();
  }
  // Staged branches: split count by rule or by the cost search.
  const std::uint32_t max_s = (kt + 1) / 2;
  std::uint32_t a = std::max<std::uint32_t>(1, std::min({8u, ceil_div(2 * sms_small, nt), max_s}));
  if (!g_no_nzopt.on()) {
    std::uint64_t best = ~0ull;
    for (std::uint32_t sp = 1; sp <= std::min(max_s, 8u); ++sp) {
      std::uint64_t cost = 16ull * ceil_div(kt, sp) * ceil_div(nt * sp, sms_small);
      if (!g_no_nzbatch.on()) cost += (std::uint64_t{m} * n * sp * 128 + sms_small * 16384ull - 1) / (sms_small * 16384ull);
      if (cost < best) {
        best = cost;
        a = sp;
      }
    }
  }
  if (const int f = g_f8t_nz.value(); f > 0) a = std::clamp<std::uint32_t>(std::min<std::uint32_t>(max_s, f), 1, 8);
  if (g_c2col.on() && m > 8 && 2 * nt <= sms_small && kt >= 32) {
    j.tn = 64;
    j.tm = 64;
    go({KernelId("k0464<6u, %s, false>", b(l2ef)), Dim3{2 * nt, 1, 1}, 128, 147600}, j, s);
    report(1);
    return peek_status();
  }
  const bool fold = !g_no_ksfold.on() && m <= 8 && nt <= 256;
  std::uint32_t split = a;
  if (fold && !g_no_nz1w.on() && nt <= sms_small) {
    const std::uint32_t m1 = std::min({8u, sms_small / nt, max_s});
    if (m1 >= 1) split = m1;
  }
  const DevPtr fold_counters = fold ? f8t_fold_counters() : 0;
  if (split > 1 && partial == 0) return 1;
  const bool prefetch = g_l2pf.on() && m <= 16 && std::uint64_t{ktc} * nt * 16384 <= 104857600ull;
  j.tn = 128;
  j.tm = 64;
  j.splits = split;
  j.fold = fold_counters != 0 && split > 1;
  if (!g_no_tc5m2.on() && fold_counters == 0 && nt % 2 == 0 && 4 * split * (nt / 2) >= 3 * sms_small) {
    const bool pdl = !pdl_disabled();
    j.tn = 256;
    go({KernelId("k0470<4u, %s, %s, false>", b(l2ef), b(pdl)), Dim3{nt / 2, split, 1}, 128, 163904}, j,
       s, pdl);
  } else {
    const int sv = g_tc5p_s.value();
    const std::uint32_t st = (sv == 3 || sv == 4 || sv == 5) ? std::uint32_t(sv) : 6u;
    const bool pdl = !pdl_disabled();
    go({KernelId("k0469<%uu, %s, %s, false>", st, b(l2ef), b(pdl)), Dim3{nt, split, 1}, 128,
        st * 24592},
       j, s, pdl);
    (void)prefetch;
  }
  if (j.fold) {
    report(1);
  } else {
    finish_split(split, false);
  }
  return peek_status();
}

int launch_f8t_gemm(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                    std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return f8t_gemm_select(w, wscale, x, xscale, partial, out, k, n, m, 0, 0, s);
}
int launch_f8t_gemm2(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                     std::uint32_t n, std::uint32_t m, std::int32_t keep, DevPtr splits_out, StreamHandle s) {
  return f8t_gemm_select(w, wscale, x, xscale, partial, out, k, n, m, keep, splits_out, s);
}

// ---- matrix-vector launchers ---------------------------------------------------------

namespace {

struct LinGemv {
  const std::uint8_t* w;
  const float* x;
  float* partials;
  float* y;
  std::uint32_t* counters;
  std::uint32_t k, n, chunks;
};

// Blocks (row group of 64, K part); with several parts each block leaves its
// sums in partials and the last one of a row group adds them into y.
void k0453_body(const rt::BlockRange& r, LinGemv g) {
  const f8core::Weight w{WLayout::Lin, g.w, nullptr, nullptr, g.k, 0};
  const std::uint32_t parts = r.grid.y;
  for (std::uint64_t bl = r.begin; bl < r.end; ++bl) {
    const Dim3 idx = r.block_idx(bl);
    const std::uint64_t n0 = std::uint64_t{idx.x} * 64, n1 = std::min<std::uint64_t>(n0 + 64, g.n);
    if (n0 >= n1) continue;
    const std::uint64_t k0 = std::min<std::uint64_t>(g.k, std::uint64_t{idx.y} * g.chunks * 128);
    const std::uint64_t k1 = std::min<std::uint64_t>(g.k, k0 + std::uint64_t{g.chunks} * 128);
    if (parts == 1) {
      f8core::gemv_rows_part(w, g.x, n0, n1, 0, g.k, g.y);
      continue;
    }
    f8core::gemv_rows_part(w, g.x, n0, n1, k0, k1, g.partials + std::uint64_t{idx.y} * g.n);
    std::atomic_ref<std::uint32_t> c(g.counters[idx.x]);
    if (c.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
      for (std::uint64_t i = n0; i < n1; ++i) {
        float v = 0.0f;
        for (std::uint32_t p = 0; p < parts; ++p) v += g.partials[std::uint64_t{p} * g.n + i];
        g.y[i] = v;
      }
      c.store(0, std::memory_order_release);
    }
  }
}

CachedValue g_gemv_sms;

void k0457_body(const rt::BlockRange& r, const std::uint8_t* w, const float* wscale, const float* x, float* y,
                std::uint32_t k, std::uint32_t n) {
  const f8core::Weight wt{WLayout::Row, w, nullptr, wscale, k, 0};
  const std::uint64_t n0 = std::min<std::uint64_t>(r.begin * 8, n), n1 = std::min<std::uint64_t>(r.end * 8, n);
  if (n0 < n1) f8core::gemv_rows(wt, x, 1, 0, n0, n1, y, 0, nullptr);
}

}  // namespace

int launch_f8lin_gemv(DevPtr w, DevPtr x, DevPtr partials, DevPtr y, DevPtr counters, std::uint32_t k,
                      std::int32_t n_signed, StreamHandle s) {
  const std::uint32_t n = static_cast<std::uint32_t>(n_signed);
  if (n == 0) return 0;
  if (k % 128 != 0 || n % 16 != 0) return 1;
  // Cached only once the query succeeded.
  int sms = g_gemv_sms.get([] { return -1; });
  if (sms < 1) {
    int dev = 0;
    if (rt::cuda_get_device(&dev) != rt::cudaSuccess ||
        rt::cuda_device_get_attribute(&sms, rt::kAttrMultiprocessorCount, dev) != rt::cudaSuccess) {
      (void)rt::cuda_get_last_error();
      return 1;
    }
    g_gemv_sms.forget();
    g_gemv_sms.get([&] { return sms; });
  }
  const std::uint32_t h = 2 * ceil_div(n, 128), kt = k / 128;
  std::uint32_t parts = 1;
  if (counters != 0) parts = std::min(kt, std::max(1u, std::min(16u, ceil_div(2 * std::uint32_t(sms), h))));
  const std::uint32_t c = ceil_div(kt, parts);
  static const auto kern = make_kernel("k0453<128, 64>", 16, 0, &k0453_body);
  launch_plain(kern, Dim3{h, ceil_div(kt, c), 1}, Dim3{128, 1, 1}, std::min(c, 48u) * 512, s,
               LinGemv{cptr<std::uint8_t>(w), cptr<float>(x), mptr<float>(partials), mptr<float>(y),
                       mptr<std::uint32_t>(counters), k, n, c});
  return rt::cuda_get_last_error();
}

int launch_f8r_gemv(DevPtr w, DevPtr wscale, DevPtr x, DevPtr y, std::int32_t k, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  if (k % 4 != 0) return 1;
  static const auto kern = make_kernel("k0457", 0, 0, &k0457_body);
  launch_plain(kern, Dim3{ceil_div(n, 8), 1, 1}, kBlock256, 0, s, cptr<std::uint8_t>(w), cptr<float>(wscale),
               cptr<float>(x), mptr<float>(y), static_cast<std::uint32_t>(k), n);
  return rt::cuda_get_last_error();
}

void reset_fp8_tiled_caches_for_testing() {
  std::lock_guard lk(g_map_mu);
  for (int i = 0; i < 5; ++i) map_cache(i).clear();
  g_gemv_sms.forget();
  std::lock_guard lk2(g_counter_mu);
  g_work_counter = nullptr;
  g_fold_counters = nullptr;
}

}  // namespace quillet::packs::cuda
