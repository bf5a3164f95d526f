// F32 weights times f32 activation rows: the general product (TF32 tensor-core
// tiles by default, f32 tiles on request) and the router-shaped product with
// its opt-in split-K and tile paths. Every kernel computes the dot form of
// gemm_core.hpp; the TF32 modes choose kernels, and their host bodies keep
// f32 accuracy (the accuracy a TF32 mode promises is a bound, not a target).
#include <algorithm>

#include "packs/cuda/gemm_core.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using gcore::Mat;

namespace {

Mat f32_rows(const float* p, std::uint32_t k) { return Mat{p, gcore::Elem::F32, k}; }

// Tiles of TM activation rows by TN weight rows over grid (m tile, n tile).
template <std::uint32_t TM, std::uint32_t TN>
void k_tile(const BlockRange& r, const float* w, const float* x, float* y, std::uint32_t k, std::uint32_t n,
            std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t m0 = idx.x * TM, n0 = idx.y * TN;
    if (m0 >= m || n0 >= n) continue;
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), n0, std::min(TN, n - n0), m0, std::min(TM, m - m0), 0, k,
                    y + std::uint64_t{m0} * n + n0, n, {});
  }
}

// One weight row by R activation rows over grid (n, m group).
template <std::uint32_t R>
void k0738(const BlockRange& r, const float* w, const float* x, float* y, std::uint32_t k, std::uint32_t n,
           std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t m0 = idx.y * R;
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), idx.x, 1, m0, std::min(R, m - m0), 0, k,
                    y + std::uint64_t{m0} * n + idx.x, n, {});
  }
}

// Eight weight rows by R activation rows over grid (n / 8, m group).
template <std::uint32_t R>
void k0740(const BlockRange& r, const float* w, const float* x, float* y, std::uint32_t k, std::uint32_t n,
           std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t m0 = idx.y * R, n0 = idx.x * 8;
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), n0, 8, m0, std::min(R, m - m0), 0, k,
                    y + std::uint64_t{m0} * n + n0, n, {});
  }
}

// Grid (m tile of 64, n tile of 32, split z): split z covers K from z * ks.
void k0556(const BlockRange& r, const float* w, const float* x, float* partials, std::uint32_t k, std::uint32_t n,
           std::uint32_t m, std::uint32_t ks) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t m0 = idx.x * 64, n0 = idx.y * 32;
    const std::uint64_t k0 = std::min<std::uint64_t>(std::uint64_t{idx.z} * ks, k);
    const std::uint64_t k1 = idx.z + 1 == r.grid.z ? k : std::min<std::uint64_t>(k0 + ks, k);
    float* plane = partials + std::uint64_t{idx.z} * n * m;
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), n0, std::min(32u, n - n0), m0, std::min(64u, m - m0), k0, k1,
                    plane + std::uint64_t{m0} * n + n0, n, {});
  }
}

// y[i] = sum of the split planes in order; four outputs per thread.
void k0368(const BlockRange& r, const float* partials, float* y, std::uint32_t count, std::uint32_t splits) {
  const std::uint64_t i1 = std::min<std::uint64_t>(r.end * 1024, count);
  for (std::uint64_t i = r.begin * 1024; i < i1; ++i) {
    float v = partials[i];
    for (std::uint32_t j = 1; j < splits; ++j) v += partials[std::uint64_t{j} * count + i];
    y[i] = v;
  }
}

// Grid (head, row pair): the head's alpha row h and beta-input row H + h of
// the combined weight dotted with both rows, then the DeltaNet gates. The dots
// are the batch product's, so the gates match the unfused pair bit for bit.
void k0736(const BlockRange& r, const float* w, const float* x, const float* p, const float* q, float* out_a,
           float* out_b, std::uint32_t k, std::uint32_t heads, std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t h = idx.x, m0 = idx.y * 2, mm = std::min(2u, m - m0);
    float alpha[2], beta_in[2];
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), h, 1, m0, mm, 0, k, alpha, 1, {});
    gcore::dot_tile(f32_rows(w, k), f32_rows(x, k), std::uint64_t{heads} + h, 1, m0, mm, 0, k, beta_in, 1, {});
    for (std::uint32_t i = 0; i < mm; ++i) {
      const std::uint64_t o = std::uint64_t{m0 + i} * heads + h;
      out_a[o] = rec::dn_gate_g(p[h], alpha[i], q[h]);
      out_b[o] = rec::dn_gate_beta(beta_in[i]);
    }
  }
}

using F32Kernel = Kernel<const float*, const float*, float*, std::uint32_t, std::uint32_t, std::uint32_t>;

const F32Kernel& kernel_k0557(int mode) {
  static const auto one = make_kernel("k0557<1u>", 0, 128, &k_tile<32, 32>);
  static const auto three = make_kernel("k0557<3u>", 0, 128, &k_tile<32, 32>);
  return mode == 1 ? one : three;
}
const F32Kernel& kernel_k0555(std::uint32_t a, std::uint32_t b) {
  static const auto k22 = make_kernel("k0555<2u, 2u>", 0, 256, &k_tile<32, 32>);
  static const auto k24 = make_kernel("k0555<2u, 4u>", 0, 256, &k_tile<32, 64>);
  static const auto k44 = make_kernel("k0555<4u, 4u>", 0, 256, &k_tile<64, 64>);
  if (a == 4) return k44;
  return b == 4 ? k24 : k22;
}
const F32Kernel& kernel_k0738(std::uint32_t rows) {
  static const auto k2 = make_kernel("k0738<2u>", 0, 0, &k0738<2>);
  static const auto k4 = make_kernel("k0738<4u>", 0, 0, &k0738<4>);
  return rows == 2 ? k2 : k4;
}
const F32Kernel& kernel_k0740(std::uint32_t rows) {
  static const auto k1 = make_kernel("k0740<1u>", 0, 0, &k0740<1>);
  static const auto k2 = make_kernel("k0740<2u>", 0, 0, &k0740<2>);
  static const auto k4 = make_kernel("k0740<4u>", 0, 0, &k0740<4>);
  return rows == 1 ? k1 : rows == 2 ? k2 : k4;
}
const auto& kernel_k0556() {
  static const auto k = make_kernel("k0556<4u, 2u>", 0, 256, &k0556);
  return k;
}
const auto& kernel_k0736() {
  static const auto k = make_kernel("k0736<2u>", 0, 0, &k0736);
  return k;
}
const auto& kernel_k0368() {
  static const auto k = make_kernel("k0368", 0, 0, &k0368);
  return k;
}

// TF32 mode switches: 'p' first gives 1; a number gives 3 when non-zero, 0
// when zero; unset gives the default.
int tf32_mode(const char* name, int unset) {
  const char* text = read_env_switch(name);
  if (text == nullptr) return unset;
  if (text[0] == 'p') return 1;
  return std::atoi(text) != 0 ? 3 : 0;
}

CachedValue g_gemm_mode, g_ba_mode, g_nt_ks, g_router_gemm, g_router_tt;

constexpr Dim3 kBlock128{128, 1, 1};

void launch_f32(const F32Kernel& kernel, Dim3 grid, Dim3 block, DevPtr w, DevPtr x, DevPtr y, std::uint32_t k,
                std::uint32_t n, std::uint32_t m, StreamHandle s, bool pdl = false) {
  if (pdl) {
    launch_pdl(kernel, grid, block, 0, s, cptr<float>(w), cptr<float>(x), mptr<float>(y), k, n, m);
  } else {
    launch_plain(kernel, grid, block, 0, s, cptr<float>(w), cptr<float>(x), mptr<float>(y), k, n, m);
  }
}

// The f32 tile choice (K and N multiples of 32).
void tile_choice(DevPtr w, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s) {
  if (n % 64 == 0 && std::uint64_t{n / 64} * ceil_div(m, 64) >= 160) {
    launch_f32(kernel_k0555(4, 4), Dim3{ceil_div(m, 64), n / 64, 1}, kBlock256, w, x, y, k, n, m, s);
  } else if (n % 64 == 0 && std::uint64_t{n / 64} * ceil_div(m, 32) >= 160) {
    launch_f32(kernel_k0555(2, 4), Dim3{ceil_div(m, 32), n / 64, 1}, kBlock256, w, x, y, k, n, m, s);
  } else {
    launch_f32(kernel_k0555(2, 2), Dim3{ceil_div(m, 32), n / 32, 1}, kBlock256, w, x, y, k, n, m, s);
  }
}

}  // namespace

void reset_gemm_f32_caches_for_testing() {
  for (CachedValue* c : {&g_gemm_mode, &g_ba_mode, &g_nt_ks, &g_router_gemm, &g_router_tt}) c->forget();
}

int launch_gemm_f32(DevPtr w, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                    StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  if (k % 32 == 0 && n % 32 == 0) {
    const int mode = g_gemm_mode.get([] { return tf32_mode("QUILLET_GEMMF32_TF32", 3); });
    if (mode != 0) {
      launch_f32(kernel_k0557(mode), Dim3{ceil_div(m, 32), n / 32, 1}, kBlock128, w, x, y, k, n, m, s);
    } else {
      tile_choice(w, x, y, k, n, m, s);
    }
    return rt::cuda_get_last_error();
  }
  if (m < 16 || n % 8 != 0) {
    launch_f32(kernel_k0738(4), Dim3{n, ceil_div(m, 4), 1}, kBlock256, w, x, y, k, n, m, s, true);
  } else {
    launch_f32(kernel_k0740(4), Dim3{n / 8, ceil_div(m, 4), 1}, kBlock256, w, x, y, k, n, m, s);
  }
  return rt::cuda_get_last_error();
}

int launch_matvec_f32_batch(DevPtr w, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                            StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  const bool router = m >= 1024 && n <= 128 && k % 32 == 0 && n % 32 == 0;
  if (router) {
    const int mode = g_ba_mode.get([] { return tf32_mode("QUILLET_BA_TF32", 0); });
    if (mode != 0) {
      launch_f32(kernel_k0557(mode), Dim3{ceil_div(m, 32), n / 32, 1}, kBlock128, w, x, y, k, n, m, s);
      return rt::cuda_get_last_error();
    }
    if (g_nt_ks.get([] { return switch_present("QUILLET_F32NT_KS") ? 1 : 0; }) != 0) {
      const std::uint32_t tiles = (n / 32) * ceil_div(m, 64);
      if (tiles < 376) {
        const std::uint32_t splits = std::min(16u, ceil_div(376, tiles));
        if (splits >= 2) {
          void* partials = nullptr;
          if (rt::cuda_malloc_async(&partials, 4ull * splits * n * m, s) != rt::cudaSuccess) {
            (void)rt::cuda_get_last_error();
            return 2;
          }
          const std::uint32_t ks = ceil_div(k / 32, splits) * 32;
          launch_plain(kernel_k0556(), Dim3{ceil_div(m, 64), n / 32, splits}, kBlock256, 0, s, cptr<float>(w),
                       cptr<float>(x), static_cast<float*>(partials), k, n, m, ks);
          launch_plain(kernel_k0368(), Dim3{ceil_div(n * m / 4, 256), 1, 1}, kBlock256, 0, s,
                       static_cast<const float*>(partials), mptr<float>(y), n * m, splits);
          rt::cuda_free_async(partials, s);
          return rt::cuda_get_last_error();
        }
      }
    }
  }
  if (g_router_gemm.get([] { return switch_present("QUILLET_ROUTER_GEMM") ? 1 : 0; }) != 0 && m >= 1024 &&
      k % 32 == 0 && n % 32 == 0) {
    tile_choice(w, x, y, k, n, m, s);
    return rt::cuda_get_last_error();
  }
  if (m < 16) {
    launch_f32(kernel_k0738(2), Dim3{n, ceil_div(m, 2), 1}, kBlock256, w, x, y, k, n, m, s, true);
    return rt::cuda_get_last_error();
  }
  if (n % 8 != 0) {
    launch_f32(kernel_k0738(4), Dim3{n, ceil_div(m, 4), 1}, kBlock256, w, x, y, k, n, m, s, true);
    return rt::cuda_get_last_error();
  }
  const int tt = g_router_tt.get([] { return switch_number("QUILLET_ROUTER_TT", 0); });
  std::uint32_t rows = tt == 1 || tt == 2 || tt == 4 ? static_cast<std::uint32_t>(tt) : 0;
  if (rows == 0) rows = std::uint64_t{n / 8} * ceil_div(m, 4) < 376 ? 2 : 4;
  launch_f32(kernel_k0740(rows), Dim3{n / 8, ceil_div(m, rows), 1}, kBlock256, w, x, y, k, n, m, s);
  return rt::cuda_get_last_error();
}

int launch_matvec_ab_gate(DevPtr w, DevPtr x, DevPtr p, DevPtr q, DevPtr out_a, DevPtr out_b, std::uint32_t k,
                          std::uint32_t h, std::uint32_t m, StreamHandle s) {
  if (h == 0 || m == 0) return 0;
  launch_plain(kernel_k0736(), Dim3{h, ceil_div(m, 2), 1}, kBlock256, 0, s, cptr<float>(w), cptr<float>(x),
               cptr<float>(p), cptr<float>(q), mptr<float>(out_a), mptr<float>(out_b), k, h, m);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
