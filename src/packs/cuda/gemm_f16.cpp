// The half-precision GEMM of slot 383: C = A x B^T + beta x C with A (N x K)
// and B (M x K) in f16 and C (M x N) in f32. A decision chain tries the
// specialised variants in a fixed order, each of which may decline (1), and
// ends in one of the generic tile kernels, so that every non-empty shape
// gets a result kernel. Variants for compute capability 10.0 describe their
// operands with tensor maps; their host bodies read the operands' base
// addresses from those maps. Every kernel computes the dot form of
// gemm_core.hpp with the beta epilogue.
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "packs/cuda/builtin.hpp"
#include "packs/cuda/gemm_core.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using gcore::Mat;

namespace {

using Half = std::uint16_t;

// The f16 product over an output region.
void f16_region(const Half* a, const Half* b, float* c, float beta, std::uint32_t k, std::uint32_t n,
                std::uint32_t m, std::uint32_t n0, std::uint32_t nn, std::uint32_t m0, std::uint32_t mm) {
  if (n0 >= n || m0 >= m) return;
  gcore::dot_tile(Mat{a, gcore::Elem::F16, k}, Mat{b, gcore::Elem::F16, k}, n0, std::min(nn, n - n0), m0,
                  std::min(mm, m - m0), 0, k, c + std::uint64_t{m0} * n + n0, n, {beta, nullptr});
}

template <class T>
const T* map_base(const TensorMap& map) {
  return reinterpret_cast<const T*>(map.opaque[0]);
}

// Tiles of TN weight rows by TM rows over grid (n tile, m tile).
template <std::uint32_t TN, std::uint32_t TM>
void k_tiles(const BlockRange& r, const Half* a, const Half* b, float* c, float beta, std::uint32_t k,
             std::uint32_t n, std::uint32_t m) {
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    const Dim3 idx = r.block_idx(i);
    f16_region(a, b, c, beta, k, n, m, idx.x * TN, TN, idx.y * TM, TM);
  }
}

// Grid ceil(N / 8): eight weight rows against all M <= 8 rows.
void k0350(const BlockRange& r, const Half* a, const Half* b, float* c, float beta, std::uint32_t k,
           std::uint32_t n, std::uint32_t m) {
  for (std::uint64_t i = r.begin; i < r.end; ++i)
    f16_region(a, b, c, beta, k, n, m, static_cast<std::uint32_t>(i * 8), 8, 0, m);
}

// Grid (ceil(N / T), ceil(M / 16)): T weight rows by one 16-row group.
template <std::uint32_t T>
void k0338(const BlockRange& r, TensorMap ma, const Half* b, float* c, float beta, std::uint32_t k, std::uint32_t n,
           std::uint32_t m, std::uint32_t group) {
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    const Dim3 idx = r.block_idx(i);
    f16_region(map_base<Half>(ma), b, c, beta, k, n, m, idx.x * T, T, idx.y * group, group);
  }
}

// Grid splits x tiles: block i serves split i % splits of weight tile
// i / splits over all rows. The first split computes the whole K range of
// its tile (the other splits' share is folded into it on the host).
template <std::uint32_t Width>
void k_split_tiles(const BlockRange& r, TensorMap ma, TensorMap mb, TensorMap, float* c, float beta, std::uint32_t k,
                   std::uint32_t n, std::uint32_t m, std::uint32_t, std::uint32_t splits, std::uint32_t) {
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    if (i % splits != 0) continue;
    f16_region(map_base<Half>(ma), map_base<Half>(mb), c, beta, k, n, m, static_cast<std::uint32_t>(i / splits) * Width,
               Width, 0, m);
  }
}

// Persistent blocks: block i of G takes output tiles t = i, i + G, ... of
// TN weight rows by TM rows, weight tiles fastest.
template <std::uint32_t TN, std::uint32_t TM>
void persistent_tiles(const BlockRange& r, const Half* a, const Half* b, float* c, float beta, std::uint32_t k,
                      std::uint32_t n, std::uint32_t m) {
  const std::uint64_t tn = ceil_div(n, TN), tiles = tn * ceil_div(m, TM);
  for (std::uint64_t i = r.begin; i < r.end; ++i)
    for (std::uint64_t t = i; t < tiles; t += r.grid.x)
      f16_region(a, b, c, beta, k, n, m, static_cast<std::uint32_t>(t % tn) * TN, TN,
                 static_cast<std::uint32_t>(t / tn) * TM, TM);
}

void k0340(const BlockRange& r, TensorMap ma, TensorMap mb, float* c, float beta, std::uint32_t k, std::uint32_t n,
           std::uint32_t m) {
  persistent_tiles<128, 128>(r, map_base<Half>(ma), map_base<Half>(mb), c, beta, k, n, m);
}

template <std::uint32_t R>
void k0346(const BlockRange& r, TensorMap ma, TensorMap mb, TensorMap mc, float beta, std::uint32_t k,
           std::uint32_t n, std::uint32_t m) {
  persistent_tiles<256, R>(r, map_base<Half>(ma), map_base<Half>(mb), const_cast<float*>(map_base<float>(mc)), beta,
                           k, n, m);
}

using PtrKernel = Kernel<const Half*, const Half*, float*, float, std::uint32_t, std::uint32_t, std::uint32_t>;
using MmafKernel =
    Kernel<TensorMap, const Half*, float*, float, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
using SplitKernel = Kernel<TensorMap, TensorMap, TensorMap, float*, float, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::uint32_t, std::uint32_t>;
using ClusterKernel = Kernel<TensorMap, TensorMap, TensorMap, float, std::uint32_t, std::uint32_t, std::uint32_t>;

const PtrKernel& kernel_k0348() {
  static const auto k = make_kernel("k0348<4, 4>", 20480, 512, &k_tiles<64, 64>);
  return k;
}
const PtrKernel& kernel_k0336(bool big) {
  static const auto k64 = make_kernel("k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>", 0, 256, &k_tiles<64, 64>);
  static const auto k128 = make_kernel("k0336<128u, 128u, 8u, 3u, 32u, 4u, 4u>", 0, 256, &k_tiles<128, 128>);
  return big ? k128 : k64;
}
const PtrKernel& kernel_k0350(std::uint32_t h) {
  static const auto k1 = make_kernel("k0350<1u>", 0, 256, &k0350);
  static const auto k2 = make_kernel("k0350<2u>", 0, 256, &k0350);
  static const auto k4 = make_kernel("k0350<4u>", 0, 256, &k0350);
  static const auto k8 = make_kernel("k0350<8u>", 0, 256, &k0350);
  return h == 1 ? k1 : h == 2 ? k2 : h == 4 ? k4 : k8;
}
const MmafKernel& kernel_k0338(std::uint32_t stages, std::uint32_t tile) {
  static const auto a = make_kernel("k0338<8u, 32u>", 0, 288, &k0338<32>);
  static const auto b = make_kernel("k0338<8u, 64u>", 0, 288, &k0338<64>);
  static const auto c = make_kernel("k0338<4u, 64u>", 0, 288, &k0338<64>);
  if (tile == 32) return a;
  return stages == 8 ? b : c;
}
const SplitKernel& kernel_k0342(std::uint32_t stages) {
  static const auto s2 = make_kernel("k0342<2u>", 0, 192, &k_split_tiles<128>);
  static const auto s3 = make_kernel("k0342<3u>", 0, 192, &k_split_tiles<128>);
  static const auto s4 = make_kernel("k0342<4u>", 0, 192, &k_split_tiles<128>);
  return stages == 2 ? s2 : stages == 3 ? s3 : s4;
}
const SplitKernel& kernel_k0344() {
  static const auto k = make_kernel("k0344<2u>", 0, 192, &k_split_tiles<256>);
  return k;
}
const auto& kernel_k0340() {
  static const auto k = make_kernel("k0340<4u>", 0, 320, &k0340);
  return k;
}

struct ClusterInstance {
  const ClusterKernel* kernel;
  std::uint32_t b_rows;  // activation box rows
  std::uint32_t smem;
  bool triple;  // the <3u, 3u, 256u> instance
  std::atomic<bool>* raised;
};
std::atomic<bool> g_cluster_raised[4];
const ClusterInstance& cluster_instance(int i) {
  static const ClusterKernel k0 = make_kernel("k0346<3u, 1u, 256u>", 0, 320, &k0346<256>);
  static const ClusterKernel k1 = make_kernel("k0346<3u, 1u, 192u>", 0, 320, &k0346<192>);
  static const ClusterKernel k2 = make_kernel("k0346<3u, 3u, 256u>", 0, 320, &k0346<256>);
  static const ClusterKernel k3 = make_kernel("k0346<4u, 1u, 128u>", 0, 320, &k0346<128>);
  static const ClusterInstance all[4] = {{&k0, 128, 230400, false, &g_cluster_raised[0]},
                                         {&k1, 96, 205824, false, &g_cluster_raised[1]},
                                         {&k2, 128, 230400, true, &g_cluster_raised[2]},
                                         {&k3, 64, 230400, false, &g_cluster_raised[3]}};
  return all[i];
}

// ---- process-wide values -----------------------------------------------------

struct Switches {
  bool wmma, no_mmaf, no_gemv, no_tc5g;
};
std::mutex g_mu;
std::atomic<int> g_switches_read{0};
Switches g_switches;
std::atomic<int> g_tc5{-1};  // f16_tc5_available
std::atomic<int> g_gemv_limit{-1};
CachedValue g_sms, g_sms_half, g_sms_even;
std::atomic<bool> g_raised_64{false}, g_raised_128{false}, g_raised_k0340{false}, g_raised_mmaf{false},
    g_raised_tc5g{false};

const Switches& switches() {
  if (g_switches_read.load(std::memory_order_acquire) == 0) {
    std::lock_guard lk(g_mu);
    if (g_switches_read.load() == 0) {
      g_switches = {switch_not_zero("QUILLET_F16_WMMA"), switch_not_zero("QUILLET_NO_F16MMAF"),
                    switch_not_zero("QUILLET_NO_F16GEMV"), switch_not_zero("QUILLET_NO_F16TC5G")};
      g_switches_read.store(1, std::memory_order_release);
    }
  }
  return g_switches;
}

bool tc5_available() {
  int v = g_tc5.load(std::memory_order_acquire);
  if (v < 0) {
    std::lock_guard lk(g_mu);
    v = g_tc5.load();
    if (v < 0) {
      v = device_cc_major() == 10 && device_cc_minor() == 0 && tensor_map_encoder() != nullptr &&
                  !switch_not_zero("QUILLET_NO_F16TC5")
              ? 1
              : 0;
      g_tc5.store(v, std::memory_order_release);
    }
  }
  return v == 1;
}

std::uint32_t sm_count_cached(CachedValue& c) { return static_cast<std::uint32_t>(c.get([] { return device_sm_count(); })); }

void raise_once(std::atomic<bool>& flag, std::initializer_list<rt::KernelHandle> kernels, std::uint32_t bytes) {
  if (flag.exchange(true)) return;
  for (auto k : kernels) (void)rt::cuda_func_set_attribute(k, rt::kFuncAttrMaxDynamicSharedMemorySize, int(bytes));
}

bool aligned16(DevPtr p) { return p % 16 == 0; }

// The f32 output map of C: {N, M} floats, box 128 x 16, no swizzle.
bool output_map(TensorMap* out, DevPtr c, std::uint32_t n, std::uint32_t m) {
  const auto enc = tensor_map_encoder();
  if (enc == nullptr || !aligned16(c) || n % 4 != 0) return false;
  const std::uint64_t dims[2] = {n, m};
  const std::uint64_t strides[1] = {4ull * n};
  const std::uint32_t box[2] = {128, 16};
  const std::uint32_t elem[2] = {1, 1};
  return enc(out, 7, 2, reinterpret_cast<void*>(c), dims, strides, box, elem, 0, 0, 2, 0) == rt::CUDA_SUCCESS;
}

// ---- variants: 0 launched, 1 declined, else the runtime error ----------------

int f16_gemv_small_m(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                     StreamHandle s) {
  if (m > 8 || k % 8 != 0 || !aligned16(a) || !aligned16(b)) return 1;
  int limit = g_gemv_limit.load(std::memory_order_acquire);
  if (limit < 0) {
    std::lock_guard lk(g_mu);
    limit = g_gemv_limit.load();
    if (limit < 0) {
      int dev = 0, v = 0;
      rt::cuda_get_device(&dev);
      if (rt::cuda_device_get_attribute(&v, rt::kAttrMaxSharedMemoryPerBlockOptin, dev) != rt::cudaSuccess || v <= 0) {
        (void)rt::cuda_get_last_error();
        v = 49152;
      }
      for (std::uint32_t h : {1u, 2u, 4u, 8u})
        (void)rt::cuda_func_set_attribute(kernel_k0350(h).handle, rt::kFuncAttrMaxDynamicSharedMemorySize, v);
      (void)rt::cuda_get_last_error();
      limit = v;
      g_gemv_limit.store(v, std::memory_order_release);
    }
  }
  const std::uint32_t h = m == 1 ? 1 : m == 2 ? 2 : m <= 4 ? 4 : 8;
  const std::uint64_t smem = (2ull * k * h + 1023) / 1024 * 1024;
  if (smem > static_cast<std::uint64_t>(limit)) return 1;
  launch_plain(kernel_k0350(h), Dim3{ceil_div(n, 8), 1, 1}, kBlock256, static_cast<std::uint32_t>(smem), s,
               cptr<Half>(a), cptr<Half>(b), mptr<float>(c), beta, k, n, m);
  return rt::cuda_get_last_error();
}

int f16_gemm_mmaf(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                  StreamHandle s) {
  if (k % 64 != 0 || m < 1 || m > 32) return 1;
  const std::uint32_t g = ceil_div(m, 16);
  const std::uint32_t sms = sm_count_cached(g_sms);
  const std::uint64_t base = 32ull * k + 384;
  std::uint32_t tile = 0, stages = 0;
  if (std::uint64_t{g} * ceil_div(n, 32) <= sms && 32ull * k + 131456 <= 232448) {
    tile = 32, stages = 8;
  } else if (std::uint64_t{g} * ceil_div(n, 64) <= sms && 32ull * k + 131456 <= 232448) {
    tile = 64, stages = 8;
  } else if (std::uint64_t{g} * ceil_div(n, 64) <= 2ull * sms && 32ull * k + 65920 <= 115712) {
    tile = 64, stages = 4;
  } else {
    return 1;
  }
  TensorMap ma;
  if (!tmap_u8_chunked(&ma, a, 2ull * k, n, tile, tile == 32 ? 4 : 2)) return 1;
  raise_once(g_raised_mmaf, {kernel_k0338(8, 32).handle, kernel_k0338(8, 64).handle, kernel_k0338(4, 64).handle},
             232448);
  const auto smem = static_cast<std::uint32_t>(base + 16384ull * stages);
  launch_plain(kernel_k0338(stages, tile), Dim3{ceil_div(n, tile), g, 1}, Dim3{288, 1, 1}, smem, s, ma, cptr<Half>(b),
               mptr<float>(c), beta, k, n, m, 16u);
  return rt::cuda_get_last_error();
}

int f16_gemm_tc5g(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                  StreamHandle s) {
  if (k % 64 != 0 || m > 128) return 1;
  const std::uint32_t sms = sm_count_cached(g_sms);
  const std::uint32_t mp = m <= 16 ? 16 : (m + 15) / 16 * 16;
  const std::uint32_t kc = k / 64;
  const bool fast = n % 4 == 0 && aligned16(c) && (beta == 0.0f || beta == 1.0f);
  const bool wide = fast && mp >= 64 && n > 128 && ceil_div(n, 256) >= sms;
  const std::uint32_t tiles = wide ? ceil_div(n, 256) : ceil_div(n, 128);
  if (tiles > 4096) return 1;
  const std::uint64_t work = fast ? (mp >= 128 ? std::uint64_t{k} * n / 8 : std::uint64_t{k} * n / 4) : 0;
  const std::uint64_t t = std::max<std::uint64_t>(work, 2000000);
  const std::uint64_t f = t / (std::uint64_t{mp} * n * 4) + 1;
  const std::uint64_t d = ceil_div(kc, 4);
  const std::uint64_t h = tiles < 2 * sms ? (2ull * sms) / tiles : 1;
  const auto splits =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min({f, d, h, std::uint64_t{kc}}), 1, 16));
  TensorMap ma, mb, mc;
  if (!tmap_u8_chunked(&ma, a, 2ull * k, n, 128, 1)) return 1;
  if (!tmap_u8_chunked(&mb, b, 2ull * k, m, mp, 1)) return 1;
  if (!(n % 4 == 0 && aligned16(c) && output_map(&mc, c, n, m))) mc = mb;
  const std::uint32_t g_stage = fast && !wide ? 16384 : 0;
  const std::uint32_t hh = 128 * (wide ? mp + 128 : mp);
  const std::uint32_t stage = hh + 16400;
  const std::uint32_t limit = std::uint64_t{splits} * tiles <= sms ? 229376 : 113664;
  std::uint32_t stages = 4;
  while (g_stage + stages * stage + 32 > limit && stages > 2) --stages;
  if (wide) stages = 2;
  const std::uint32_t smem = g_stage + stages * stage + 32;
  const std::uint32_t cols = std::max(32u, std::bit_ceil(2 * mp));
  raise_once(g_raised_tc5g,
             {kernel_k0342(2).handle, kernel_k0342(3).handle, kernel_k0342(4).handle, kernel_k0344().handle}, 147552);
  launch_plain(wide ? kernel_k0344() : kernel_k0342(stages), Dim3{splits * tiles, 1, 1}, Dim3{192, 1, 1}, smem, s, ma,
               mb, mc, mptr<float>(c), beta, k, n, m, mp, splits, cols);
  return rt::cuda_get_last_error();
}

int f16_gemm_cluster(int which, DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n,
                     std::uint32_t m, StreamHandle s) {
  const ClusterInstance& inst = cluster_instance(which);
  if (k == 0 || k % 64 != 0 || n % 4 != 0 || (beta != 0.0f && beta != 1.0f)) return 1;
  if (inst.triple && (k <= 256 || std::uint64_t{ceil_div(n, 256)} * ceil_div(m, 256) > 4096)) return 1;
  TensorMap ma, mb, mc;
  if (!tmap_u8_chunked(&ma, a, 2ull * k, n, 128, 2)) return 1;
  if (!tmap_u8_chunked(&mb, b, 2ull * k, m, inst.b_rows, 2)) return 1;
  if (!output_map(&mc, c, n, m)) return 1;
  raise_once(*inst.raised, {inst.kernel->handle}, inst.smem);
  const std::uint32_t grid = sm_count_cached(g_sms_even) & ~1u;
  launch_plain(*inst.kernel, Dim3{grid, 1, 1}, Dim3{320, 1, 1}, inst.smem, s, ma, mb, mc, beta, k, n, m);
  return rt::cuda_get_last_error();
}

int f16_gemm_cluster_select(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n,
                            std::uint32_t m, StreamHandle s) {
  const std::uint32_t h = sm_count_cached(g_sms_half) / 2;
  if (h == 0) return 1;  // no device count: nothing to size the waves by
  const std::uint64_t l = ceil_div(ceil_div(n, 128), 2);
  const std::uint64_t pairs = ceil_div(m, 256) * l;
  const std::uint64_t waves = (pairs + h - 1) / h;
  const std::uint64_t r = ceil_div(2 * k, 128);
  int which = 0;
  if (ceil_div(m, 128) * l <= h && 2 * pairs <= h) {
    which = 3;
  } else if (r >= 100) {
    which = waves <= 2 ? 2 : 0;
  } else {
    which = r <= 32 && l * ceil_div(m, 192) <= h * waves ? 1 : 0;
  }
  return f16_gemm_cluster(which, a, b, c, beta, k, n, m, s);
}

void launch_tiles(bool big, DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n,
                  std::uint32_t m, StreamHandle s) {
  const std::uint32_t t = big ? 128 : 64;
  raise_once(big ? g_raised_128 : g_raised_64, {kernel_k0336(big).handle}, big ? 61440 : 30720);
  launch_plain(kernel_k0336(big), Dim3{ceil_div(n, t), ceil_div(m, t), 1}, kBlock256, big ? 61440 : 30720, s,
               cptr<Half>(a), cptr<Half>(b), mptr<float>(c), beta, k, n, m);
}

}  // namespace

void reset_gemm_f16_caches_for_testing() {
  std::lock_guard lk(g_mu);
  g_switches_read.store(0);
  g_tc5.store(-1);
  g_gemv_limit.store(-1);
  for (CachedValue* c : {&g_sms, &g_sms_half, &g_sms_even}) c->forget();
  for (auto* f : {&g_raised_64, &g_raised_128, &g_raised_k0340, &g_raised_mmaf, &g_raised_tc5g}) f->store(false);
  for (auto& f : g_cluster_raised) f.store(false);
}

int launch_f16_gemm(DevPtr a, DevPtr b, DevPtr c, float beta, std::uint32_t k, std::uint32_t n, std::uint32_t m,
                    StreamHandle s) {
  if (n == 0 || m == 0) return 0;
  const Switches& sw = switches();
  if (sw.wmma || k % 8 != 0) {
    launch_plain(kernel_k0348(), Dim3{ceil_div(n, 64), ceil_div(m, 64), 1}, Dim3{512, 1, 1}, 0, s, cptr<Half>(a),
                 cptr<Half>(b), mptr<float>(c), beta, k, n, m);
    return rt::cuda_get_last_error();
  }
  const bool tc5 = tc5_available();
  if (m >= 5 && m <= 32 && n >= 1280 && k % 64 == 0 && tc5 && !sw.no_mmaf && f16_mmaf_switch() != 0) {
    if (f16_gemm_mmaf(a, b, c, beta, k, n, m, s) == 0) return 0;
  }
  bool small_rows = m <= 128;
  if (m <= 8) {
    if ((m <= 4 || (n <= 2560 && k <= 2048)) && n <= 16384 && !sw.no_gemv) {
      if (f16_gemv_small_m(a, b, c, beta, k, n, m, s) == 0) return 0;
    }
    small_rows = true;
  }
  if (small_rows) {
    if (tc5 && !sw.no_tc5g && f16_gemm_tc5g(a, b, c, beta, k, n, m, s) == 0) return 0;
    if (m <= 64) {
      launch_tiles(false, a, b, c, beta, k, n, m, s);
      return rt::cuda_get_last_error();
    }
  } else if (m >= 256 && tc5) {
    if (f16_gemm_cluster_select(a, b, c, beta, k, n, m, s) == 0) return 0;
    TensorMap ma, mb;
    if (tmap_u8_128x128(&ma, a, 2ull * k, n) && tmap_u8_128x128(&mb, b, 2ull * k, m)) {
      raise_once(g_raised_k0340, {kernel_k0340().handle}, 196720);
      launch_plain(kernel_k0340(), Dim3{sm_count_cached(g_sms_even) & ~1u, 1, 1}, Dim3{320, 1, 1}, 196720, s, ma, mb,
                   mptr<float>(c), beta, k, n, m);
      if (rt::cuda_get_last_error() == rt::cudaSuccess) return 0;
    }
  }
  launch_tiles(true, a, b, c, beta, k, n, m, s);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
