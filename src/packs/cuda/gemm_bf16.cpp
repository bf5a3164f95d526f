// BF16 weights times f32 activation rows into f32, with an optional bias per
// output column: the one-row and generic products, the 2..8-row product, and
// the tile products with split-K (partial planes in a process-wide 16 MiB
// scratch, summed with the bias by a reduction kernel), also as a fused
// Q/K/V product that scatters its columns into three outputs. Every kernel
// computes the dot form of gemm_core.hpp.
#include <algorithm>
#include <atomic>
#include <vector>

#include "packs/cuda/gemm_core.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using gcore::Mat;

namespace {

using Bf16 = std::uint16_t;

Mat bf16_rows(const Bf16* w, std::uint32_t k) { return Mat{w, gcore::Elem::BF16, k}; }
Mat f32_rows(const float* x, std::uint32_t k) { return Mat{x, gcore::Elem::F32, k}; }

void k0157(const BlockRange& r, const Bf16* w, const float* bias, const float* x, float* y, std::uint32_t k,
           std::uint32_t n) {
  if (r.begin < r.end)
    gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), r.begin, static_cast<std::uint32_t>(r.end - r.begin), 0, 1, 0, k,
                    y + r.begin, n, {0.0f, bias});
}

// Grid (ceil(N / 64), ceil(M / 64)): 64 weight rows by 64 activation rows.
void k0153(const BlockRange& r, const Bf16* w, const float* bias, const float* x, float* y, std::uint32_t k,
           std::uint32_t n, std::uint32_t m) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t n0 = idx.x * 64, m0 = idx.y * 64;
    gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), n0, std::min(64u, n - n0), m0, std::min(64u, m - m0), 0, k,
                    y + std::uint64_t{m0} * n + n0, n, {0.0f, bias});
  }
}

// Grid ceil(N / 8): eight weight rows by all M rows.
void k0159(const BlockRange& r, const Bf16* w, const float* bias, const float* x, float* y, std::uint32_t k,
           std::uint32_t n, std::uint32_t m) {
  const std::uint64_t n0 = std::min<std::uint64_t>(r.begin * 8, n), n1 = std::min<std::uint64_t>(r.end * 8, n);
  if (n0 < n1)
    gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), n0, static_cast<std::uint32_t>(n1 - n0), 0, m, 0, k, y + n0, n,
                    {0.0f, bias});
}

// Where output column c of a (fused) product goes.
struct Columns {
  float* y0;  // plain product, or Q
  float* yk;  // null for the plain product
  float* yv;
  std::uint32_t nc, nq, nkv;

  void store(std::uint64_t row, std::uint32_t c, float v) const {
    if (yk == nullptr) {
      y0[row * nc + c] = v;
    } else if (c < nq) {
      y0[row * nq + c] = v;
    } else if (c < nq + nkv) {
      yk[row * nkv + (c - nq)] = v;
    } else {
      yv[row * nkv + (c - nq - nkv)] = v;
    }
  }
};

float* tile_scratch(std::uint64_t floats) {
  thread_local std::vector<float> buf;
  if (buf.size() < floats) buf.resize(floats);
  return buf.data();
}

// The K range of split z of s: whole 512-wide chunks, ceil(g / s) per split.
std::pair<std::uint64_t, std::uint64_t> split_range(std::uint32_t k, std::uint32_t z, std::uint32_t s) {
  const std::uint64_t g = (std::uint64_t{k} + 511) / 512, per = (g + s - 1) / s;
  const std::uint64_t c0 = std::min(g, z * per), c1 = std::min(g, (z + 1) * per);
  return {std::min<std::uint64_t>(c0 * 512, k), std::min<std::uint64_t>(c1 * 512, k)};
}

// Grid (ceil(Nc / TN), ceil(M / TM), splits). With Split, block (x, y, z)
// writes its K range into partial plane z (out); else the whole sum (+ bias)
// into the plain output, or scattered into Q, K and V when yk is given.
template <std::uint32_t TN, std::uint32_t TM, bool Split>
void k0155(const BlockRange& r, const Bf16* w, const float* x, const float* bias, float* out, std::uint32_t k,
           std::uint32_t nc, std::uint32_t m, float* yk, float* yv, std::uint32_t nq, std::uint32_t nkv) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t n0 = idx.x * TN, m0 = idx.y * TM;
    if (n0 >= nc || m0 >= m) continue;
    const std::uint32_t nn = std::min(TN, nc - n0), mm = std::min(TM, m - m0);
    if constexpr (Split) {
      const auto [k0, k1] = split_range(k, idx.z, r.grid.z);
      float* plane = out + std::uint64_t{idx.z} * nc * m;
      gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), n0, nn, m0, mm, k0, k1, plane + std::uint64_t{m0} * nc + n0,
                      nc, {});
    } else if (yk == nullptr) {
      gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), n0, nn, m0, mm, 0, k, out + std::uint64_t{m0} * nc + n0, nc,
                      {0.0f, bias});
    } else {
      float* t = tile_scratch(std::uint64_t{TN} * TM);
      gcore::dot_tile(bf16_rows(w, k), f32_rows(x, k), n0, nn, m0, mm, 0, k, t, TN, {0.0f, bias});
      const Columns cols{out, yk, yv, nc, nq, nkv};
      for (std::uint32_t i = 0; i < mm; ++i)
        for (std::uint32_t j = 0; j < nn; ++j) cols.store(m0 + i, n0 + j, t[std::uint64_t{i} * TN + j]);
    }
  }
}

// Sum of the split planes in order, plus the bias, into the output(s).
void k0160(const BlockRange& r, const float* partials, const float* bias, float* y0, float* y1, float* y2,
           std::uint32_t count, std::uint32_t splits, std::uint32_t nc, std::uint32_t nq, std::uint32_t nkv) {
  const Columns cols{y0, y1, y2, nc, nq, nkv};
  const std::uint64_t i1 = std::min<std::uint64_t>(r.end * 256, count);
  for (std::uint64_t i = r.begin * 256; i < i1; ++i) {
    float v = partials[i];
    for (std::uint32_t j = 1; j < splits; ++j) v += partials[std::uint64_t{j} * count + i];
    const auto c = static_cast<std::uint32_t>(i % nc);
    if (bias != nullptr) v += bias[c];
    cols.store(i / nc, c, v);
  }
}

using RowKernel = Kernel<const Bf16*, const float*, const float*, float*, std::uint32_t, std::uint32_t, std::uint32_t>;
using TileKernel = Kernel<const Bf16*, const float*, const float*, float*, std::uint32_t, std::uint32_t, std::uint32_t,
                          float*, float*, std::uint32_t, std::uint32_t>;

const auto& kernel_k0157() {
  static const auto k = make_kernel("k0157", 0, 0, &k0157);
  return k;
}
const RowKernel& kernel_k0153() {
  static const auto k = make_kernel("k0153", 0, 0, &k0153);
  return k;
}
const RowKernel& kernel_k0159(std::uint32_t cap) {
  static const auto k2 = make_kernel("k0159<2u>", 0, 0, &k0159);
  static const auto k4 = make_kernel("k0159<4u>", 0, 0, &k0159);
  static const auto k8 = make_kernel("k0159<8u>", 0, 0, &k0159);
  return cap == 2 ? k2 : cap == 4 ? k4 : k8;
}
const auto& kernel_k0160() {
  static const auto k = make_kernel("k0160", 0, 0, &k0160);
  return k;
}

// One run routine instance: its tile, block, shared memory and kernels.
struct Instance {
  std::uint32_t tn, tm, threads, smem;
  TileKernel split;
  TileKernel direct;
  std::atomic<bool>* raised;
};

template <std::uint32_t TN, std::uint32_t TM>
Instance instance(const char* split_name, const char* direct_name, std::uint32_t threads, std::uint32_t stages,
                  std::uint32_t bk, std::atomic<bool>* raised) {
  return {TN,
          TM,
          threads,
          stages * (TN + TM) * (bk + 8) * 2,
          make_kernel(split_name, 0, threads, &k0155<TN, TM, true>),
          make_kernel(direct_name, 0, threads, &k0155<TN, TM, false>),
          raised};
}

std::atomic<bool> g_raised[7];

// The four plain tiles (32x32, 64x32, 64x64, 128x128) and the three fused ones.
const Instance& plain_instance(int i) {
  static const Instance all[4] = {
      instance<32, 32>("k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, true>",
                       "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, false>", 128, 2, 128, &g_raised[0]),
      instance<64, 32>("k0155<64u, 32u, 8u, 4u, 64u, 2u, 1u, false, true>",
                       "k0155<64u, 32u, 8u, 4u, 64u, 2u, 1u, false, false>", 256, 4, 64, &g_raised[1]),
      instance<64, 64>("k0155<64u, 64u, 8u, 3u, 32u, 2u, 2u, false, true>",
                       "k0155<64u, 64u, 8u, 3u, 32u, 2u, 2u, false, false>", 256, 3, 32, &g_raised[2]),
      instance<128, 128>("k0155<128u, 128u, 8u, 3u, 32u, 4u, 4u, false, true>",
                         "k0155<128u, 128u, 8u, 3u, 32u, 4u, 4u, false, false>", 256, 3, 32, &g_raised[3]),
  };
  return all[i];
}
const Instance& qkv_instance(int i) {
  static const Instance all[3] = {
      instance<32, 32>("k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, true, true>",
                       "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, true, false>", 128, 2, 128, &g_raised[4]),
      instance<32, 32>("k0155<32u, 32u, 4u, 3u, 64u, 1u, 2u, true, true>",
                       "k0155<32u, 32u, 4u, 3u, 64u, 1u, 2u, true, false>", 128, 3, 64, &g_raised[5]),
      instance<64, 32>("k0155<64u, 32u, 8u, 4u, 64u, 2u, 1u, true, true>",
                       "k0155<64u, 32u, 8u, 4u, 64u, 2u, 1u, true, false>", 256, 4, 64, &g_raised[6]),
  };
  return all[i];
}

CachedValue g_no_ksplit, g_ksplit_nsm, g_mma_nsm;
ProcessScratch g_k0171;
constexpr std::uint64_t kSplitScratchBytes = 16ull << 20;
constexpr std::uint64_t kSplitScratchFloats = kSplitScratchBytes / 4;

std::uint32_t ksplit_count(std::uint32_t tiles, std::uint32_t k, std::uint32_t nc, std::uint32_t m) {
  if (g_no_ksplit.get([] { return switch_present("QUILLET_NO_BF16_KSPLIT") ? 1 : 0; }) != 0) return 0;
  const auto sms = static_cast<std::uint32_t>(g_ksplit_nsm.get([] { return int(sm_count_or(128)); }));
  if (tiles >= 2 * sms) return 0;
  const std::uint32_t g = ceil_div(k, 512);
  for (std::uint32_t n = std::min(g, 8u); n >= 2; --n) {
    if (std::uint64_t{m} * n * nc <= kSplitScratchFloats) {
      const std::uint32_t per = ceil_div(g, n);
      return ceil_div(g, per);
    }
  }
  return 0;
}

// The run routine of one instance: split over the scratch when it pays, else
// the direct kernel.
int run(const Instance& inst, DevPtr w, DevPtr x, DevPtr bias, DevPtr y0, DevPtr yk, DevPtr yv, std::uint32_t k,
        std::uint32_t nc, std::uint32_t nq, std::uint32_t nkv, std::uint32_t m, StreamHandle s) {
  if (!inst.raised->exchange(true)) {
    (void)rt::cuda_func_set_attribute(inst.split.handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                      static_cast<int>(inst.smem));
    (void)rt::cuda_func_set_attribute(inst.direct.handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                      static_cast<int>(inst.smem));
  }
  const Dim3 block{inst.threads, 1, 1};
  const std::uint32_t gx = ceil_div(nc, inst.tn), gy = ceil_div(m, inst.tm);
  const std::uint32_t splits = ksplit_count(gx * gy, k, nc, m);
  void* scratch = splits > 1 ? acquire_scratch(g_k0171, kSplitScratchBytes, s) : nullptr;
  if (splits > 1 && scratch != nullptr) {
    launch_pdl(inst.split, Dim3{gx, gy, splits}, block, inst.smem, s, cptr<Bf16>(w), cptr<float>(x), nullptr,
               static_cast<float*>(scratch), k, nc, m, nullptr, nullptr, 0u, 0u);
    launch_plain(kernel_k0160(), Dim3{ceil_div(nc * m, 256), 1, 1}, kBlock256, 0, s, static_cast<const float*>(scratch),
                 cptr<float>(bias), mptr<float>(y0), mptr<float>(yk), mptr<float>(yv), nc * m, splits, nc, nq, nkv);
  } else {
    launch_pdl(inst.direct, Dim3{gx, gy, 1}, block, inst.smem, s, cptr<Bf16>(w), cptr<float>(x), cptr<float>(bias),
               mptr<float>(y0), k, nc, m, mptr<float>(yk), mptr<float>(yv), nq, nkv);
  }
  return rt::cuda_get_last_error();
}

void launch_rows(const RowKernel& kernel, Dim3 grid, DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k,
                 std::uint32_t n, std::uint32_t m, StreamHandle s) {
  launch_pdl(kernel, grid, kBlock256, 0, s, cptr<Bf16>(w), cptr<float>(bias), cptr<float>(x), mptr<float>(y), k, n, m);
}

}  // namespace

void reset_gemm_bf16_caches_for_testing() {
  for (CachedValue* c : {&g_no_ksplit, &g_ksplit_nsm, &g_mma_nsm}) c->forget();
  for (auto& r : g_raised) r.store(false);
}

int launch_bf16_gemv_f32(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         StreamHandle s) {
  if (k == 0 || n == 0) return 0;
  launch_pdl(kernel_k0157(), Dim3{n, 1, 1}, Dim3{128, 1, 1}, 0, s, cptr<Bf16>(w), cptr<float>(bias), cptr<float>(x),
             mptr<float>(y), k, n);
  return rt::cuda_get_last_error();
}

int launch_bf16_gemm_f32(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s) {
  if (n == 0 || k == 0 || m == 0) return 0;
  launch_rows(kernel_k0153(), Dim3{ceil_div(n, 64), ceil_div(m, 64), 1}, w, bias, x, y, k, n, m, s);
  return rt::cuda_get_last_error();
}

int launch_bf16_gemm_small_m(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                             std::uint32_t m, StreamHandle s) {
  if (n == 0 || k == 0 || m == 0) return 0;
  if (m < 2 || m > 8 || k % 16 != 0) return -2;
  const std::uint32_t cap = m == 2 ? 2 : m <= 4 ? 4 : 8;
  launch_rows(kernel_k0159(cap), Dim3{ceil_div(n, 8), 1, 1}, w, bias, x, y, k, n, m, s);
  return rt::cuda_get_last_error();
}

int launch_bf16_gemm_mma(DevPtr w, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t m, StreamHandle s) {
  if (n == 0 || k == 0) return 0;
  if (m == 0) return 0;
  if (m < 9 || k % 16 != 0) return -2;
  const auto sms = static_cast<std::uint32_t>(g_mma_nsm.get([] { return int(sm_count_or(1)); }));
  int tile = 3;
  if (m <= 16) {
    tile = 0;
  } else if (m <= 32) {
    tile = 1;
  } else if (m <= 64 || std::uint64_t{ceil_div(n, 128)} * ceil_div(m, 128) < sms) {
    tile = 2;
  }
  return run(plain_instance(tile), w, x, bias, y, 0, 0, k, n, 0, 0, m, s);
}

int launch_bf16_qkv_gemm_mma(DevPtr w, DevPtr x, DevPtr yq, DevPtr yk, DevPtr yv, std::uint32_t k,
                             std::uint32_t nq, std::uint32_t nkv, std::uint32_t m, StreamHandle s) {
  if (k == 0 || (nq == 0 && nkv == 0) || m == 0) return 0;
  if (m < 2 || k % 16 != 0) return -2;
  const int inst = m <= 8 ? 0 : m <= 16 ? 1 : 2;
  return run(qkv_instance(inst), w, x, 0, yq, yk, yv, k, nq + 2 * nkv, nq, nkv, m, s);
}

}  // namespace quillet::packs::cuda
