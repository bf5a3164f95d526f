// The FP8 job kernel, the matrix-vector bodies and the small-M linear GEMM
// (the lin, lin_r and bs images times a block-scaled activation).
#include <algorithm>
#include <cmath>

#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/signatures.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

// Which output record column n goes to.
int out_index(const F8Job& j, std::uint64_t n) { return n < j.e1 ? 0 : (n < j.e2 ? 1 : 2); }

void write_tile(const F8Job& j, const float* t, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                std::uint32_t mm) {
  const f8core::Out& o = j.out[out_index(j, n0)];
  const std::uint64_t half = j.n / 2;
  for (std::uint32_t i = 0; i < mm; ++i) {
    const float* row = t + std::uint64_t{i} * nn;
    const std::uint64_t base = (m0 + i) * o.ld - o.n_base;
    for (std::uint32_t c = 0; c < nn; ++c) {
      const std::uint64_t n = n0 + c;
      float v = row[c];
      if (o.colscale != nullptr) v *= o.colscale[j.gui_colscale ? (n % 2 == 0 ? n / 2 : half + n / 2) : n];
      if (o.bias != nullptr) v += o.bias[n];
      if (o.o16) {
        static_cast<std::uint16_t*>(o.p)[base + n] = f8core::to_bf16(v);
      } else {
        static_cast<float*>(o.p)[base + n] = v;
      }
    }
  }
}

// Gate/up tile: nn interleaved columns become nn / 2 gated values of each row,
// quantized per 32 into the block act at out[0] (row stride n / 2).
void write_gated(const F8Job& j, float* t, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm) {
  const f8core::Out& o = j.out[0];
  const std::uint64_t half = j.n / 2;
  for (std::uint32_t i = 0; i < mm; ++i) {
    float* row = t + std::uint64_t{i} * nn;
    if (o.colscale != nullptr)
      for (std::uint32_t c = 0; c < nn; ++c) {
        const std::uint64_t n = n0 + c;
        row[c] *= o.colscale[n % 2 == 0 ? n / 2 : half + n / 2];
      }
    const std::uint64_t m = m0 + i;
    f8core::glu_quantize_block(row, nn / 2, j.gate_silu, static_cast<std::uint8_t*>(o.p) + m * half + n0 / 2,
                               j.gu_scales + m * (half / 32) + n0 / 64);
  }
}

}  // namespace

void f8_job_body(const rt::BlockRange& r, F8Job j) {
  const std::uint64_t nt = (j.n + j.tn - 1) / j.tn, mt = (j.m + j.tm - 1) / j.tm;
  const std::uint64_t items = nt * mt * j.splits;
  const std::uint64_t blocks = std::uint64_t{r.grid.x} * r.grid.y * r.grid.z;
  const std::uint64_t units = (std::uint64_t{j.k} + 127) / 128, per = (units + j.splits - 1) / j.splits;
  static thread_local std::vector<float> tile;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    for (std::uint64_t it = b; it < items; it += blocks) {
      const std::uint64_t ntile = it % nt, mtile = (it / nt) % mt, split = it / (nt * mt);
      const std::uint64_t n0 = ntile * j.tn, m0 = mtile * j.tm;
      const std::uint32_t nn = static_cast<std::uint32_t>(std::min<std::uint64_t>(j.tn, j.n - n0));
      const std::uint32_t mm = static_cast<std::uint32_t>(std::min<std::uint64_t>(j.tm, j.m - m0));
      std::uint64_t k0 = 0, k1 = j.k;
      const bool to_planes = j.splits > 1 && !j.fold;
      if (j.fold && split != 0) continue;
      if (to_planes) {
        k0 = std::min<std::uint64_t>(j.k, split * per * 128);
        k1 = std::min<std::uint64_t>(j.k, (split + 1) * per * 128);
      }
      if (tile.size() < std::uint64_t{nn} * mm) tile.resize(std::uint64_t{nn} * mm);
      f8core::product_tile_f32(j.w, j.a, n0, nn, m0, mm, k0, k1, tile.data());
      if (to_planes) {
        float* plane = j.planes + split * std::uint64_t{j.m} * j.n;
        for (std::uint32_t i = 0; i < mm; ++i)
          std::copy_n(tile.data() + std::uint64_t{i} * nn, nn, plane + (m0 + i) * j.n + n0);
      } else if (j.gated) {
        write_gated(j, tile.data(), n0, nn, m0, mm);
      } else {
        write_tile(j, tile.data(), n0, nn, m0, mm);
      }
    }
  }
}

void k0427_body(const rt::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales, const float* bias,
                const float* x, float* y, std::uint32_t k, std::uint32_t n) {
  const std::uint64_t n1 = std::min<std::uint64_t>(r.end, n);
  if (r.begin >= n1) return;
  const f8core::Weight wt{f8core::WLayout::Block, w, scales, nullptr, k / 32 * 32, 0};
  f8core::gemv_rows(wt, x, 1, 0, r.begin, n1, y, 0, bias);
}

void k0426_body(const rt::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales, const float* x, float* y,
                std::uint32_t k, std::uint32_t n, std::uint32_t b) {
  const std::uint64_t n1 = std::min<std::uint64_t>(r.end, n);
  if (r.begin >= n1) return;
  const f8core::Weight wt{f8core::WLayout::Block, w, scales, nullptr, k / 32 * 32, 0};
  f8core::gemv_rows(wt, x, b, k, r.begin, n1, y, n, nullptr);
}

namespace {

// k0387<T, P, Q, F1, F2, 1u>: the image flavour is in the job; the identifier
// records the tile shape.
enum class LinFlavour { Bs, LinR, Lin };

}  // namespace

const Kernel<F8Job>& lin_gemm_kernel(int flavour, int shape) {
  static const auto a0 = make_kernel("k0387<64u, 2u, 2u, true, false, 1u>", 34816, 256, &f8_job_body);
  static const auto a1 = make_kernel("k0387<32u, 3u, 3u, true, false, 1u>", 38912, 256, &f8_job_body);
  static const auto a2 = make_kernel("k0387<32u, 2u, 4u, true, false, 1u>", 25600, 256, &f8_job_body);
  static const auto b0 = make_kernel("k0387<64u, 2u, 2u, false, true, 1u>", 34816, 256, &f8_job_body);
  static const auto b1 = make_kernel("k0387<32u, 3u, 3u, false, true, 1u>", 38912, 256, &f8_job_body);
  static const auto b2 = make_kernel("k0387<32u, 2u, 4u, false, true, 1u>", 25600, 256, &f8_job_body);
  static const auto c0 = make_kernel("k0387<64u, 2u, 2u, false, false, 1u>", 34816, 256, &f8_job_body);
  static const auto c1 = make_kernel("k0387<32u, 3u, 3u, false, false, 1u>", 38912, 256, &f8_job_body);
  static const auto c2 = make_kernel("k0387<32u, 2u, 4u, false, false, 1u>", 25600, 256, &f8_job_body);
  const Kernel<F8Job>* t[3][3] = {{&a0, &a1, &a2}, {&b0, &b1, &b2}, {&c0, &c1, &c2}};
  return *t[flavour][shape];
}

namespace {

CachedSwitch g_lin_nz{"QL_LIN_NZ", CachedSwitch::Form::Number, 0};
CachedSwitch g_lin_s3{"QL_LIN_S3", CachedSwitch::Form::Number, 1};

// Activation maps of the small-M GEMM, keyed {X, K, M}.
TensorMapCache<64>& lin_map_cache() {
  static TensorMapCache<64> c;
  return c;
}
std::mutex g_lin_map_mu;

int f8_lin_gemm_launch(LinFlavour f, DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out,
                       std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l) {
  if (n == 0 || m == 0) return 0;
  if (k % 128 != 0 || n % 16 != 0 || m > 64) return 1;
  const std::uint32_t sms = sm_count_or(128);
  const bool s3 = g_lin_s3.value() != 0 && m <= 32 && ceil_div(n, 64) < sms;
  {
    std::lock_guard lk(g_lin_map_mu);
    const TensorMap* map = lin_map_cache().get(TensorMapKey{x, k, m}, [&](TensorMap* t) {
      return m > 32 ? tmap_u8_128x64(t, x, k, m) : tmap_u8_128x32(t, x, k, m);
    });
    if (map == nullptr) return 801;
  }
  const int nz = g_lin_nz.value();
  const std::uint32_t wsplit = nz >= 1 && nz <= 8 ? static_cast<std::uint32_t>(nz) : 1;
  const bool to_partial = nz >= 2 && nz <= 8;
  F8Job j;
  switch (f) {
    case LinFlavour::Bs:
      j.w = {f8core::WLayout::Block, cptr<std::uint8_t>(w), cptr<std::uint8_t>(a), nullptr, k, 0};
      break;
    case LinFlavour::LinR:
      j.w = {f8core::WLayout::LinR, cptr<std::uint8_t>(w), cptr<std::uint8_t>(l), nullptr, k, 0};
      break;
    case LinFlavour::Lin:
      j.w = {f8core::WLayout::Lin, cptr<std::uint8_t>(w), nullptr, nullptr, k, 0};
      break;
  }
  j.a = {f8core::ALayout::Block, cptr<void>(x), cptr<void>(xs), k};
  j.out[0] = {mptr<void>(out), n, 0, false, nullptr, nullptr};
  j.n = n;
  j.m = m;
  j.k = k;
  j.tn = 64;
  j.tm = 64;
  j.splits = to_partial ? wsplit : 1;
  j.planes = mptr<float>(partial);
  // A forced split without partial planes is refused rather than written through null.
  if (to_partial && partial == 0) return 1;
  const int shape = m > 32 ? 0 : (s3 ? 1 : 2);
  launch_plain(lin_gemm_kernel(static_cast<int>(f), shape), Dim3{ceil_div(n, 64), 1, wsplit}, kBlock256, 0, s, j);
  if (wsplit != 1) launch_split_sum(partial, 0, out, n * m, wsplit, n, s);
  return rt::cuda_get_last_error();
}

}  // namespace

int f8_lin_gemm_a(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l) {
  return f8_lin_gemm_launch(LinFlavour::Bs, w, a, x, xs, partial, out, k, n, m, s, l);
}
int f8_lin_gemm_b(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l) {
  return f8_lin_gemm_launch(LinFlavour::LinR, w, a, x, xs, partial, out, k, n, m, s, l);
}
int f8_lin_gemm_c(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l) {
  return f8_lin_gemm_launch(LinFlavour::Lin, w, a, x, xs, partial, out, k, n, m, s, l);
}

void raise_smem_once(rt::KernelHandle kernel, std::uint32_t bytes, bool carveout) {
  if (bytes <= 49152) return;
  static std::mutex mu;
  static std::vector<std::pair<rt::KernelHandle, std::uint32_t>> done;
  std::lock_guard lk(mu);
  for (const auto& [h, b] : done)
    if (h == kernel && b >= bytes) return;
  rt::cuda_func_set_attribute(kernel, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(bytes));
  if (carveout) rt::cuda_func_set_attribute(kernel, rt::kFuncAttrPreferredSharedMemoryCarveout, 100);
  done.emplace_back(kernel, bytes);
}

ScratchView grow_scratch(GrowOnlyScratch& sc, std::uint64_t need, std::uint64_t alloc, StreamHandle stream) {
  std::lock_guard lk(sc.mu);
  // A buffer that is no longer a live allocation (the device layer was reset
  // under the process) is forgotten, never reused.
  if (sc.ptr != 0 && !rt::is_device_range(sc.ptr, sc.bytes)) {
    sc.ptr = 0;
    sc.bytes = 0;
    sc.retired.clear();
  }
  if (sc.ptr != 0 && sc.bytes >= need) return {sc.ptr, sc.bytes};
  rt::CaptureStatus st = rt::CaptureStatus::None;
  rt::cuda_stream_is_capturing(stream, &st);
  if (st != rt::CaptureStatus::None) return {sc.ptr, sc.bytes};
  void* fresh = nullptr;
  if (rt::cuda_malloc(&fresh, std::max(need, alloc)) != rt::cudaSuccess || fresh == nullptr) {
    (void)rt::cuda_get_last_error();
    return {sc.ptr, sc.bytes};
  }
  if (sc.ptr != 0) sc.retired.push_back(sc.ptr);
  sc.ptr = reinterpret_cast<DevPtr>(fresh);
  sc.bytes = std::max(need, alloc);
  return {sc.ptr, sc.bytes};
}

void reset_fp8_product_caches_for_testing() {
  {
    std::lock_guard lk(g_lin_map_mu);
    lin_map_cache().clear();
  }
  reset_fp8_tiled_caches_for_testing();
  reset_fp8_moe_caches_for_testing();
}

namespace {
template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}
}  // namespace

void add_fp8_product_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kProducts[] = {
      entry<138>(&launch_f8_gemm_w8),
      entry<181>(&launch_f8_gemm_mma_ks),
      entry<185>(&launch_f8row_gemm),
      entry<187>(&launch_f8t_gemm),
      entry<200>(&launch_f8t_gemm2),
      entry<224>(&launch_moe_gather_e4m3),
      entry<226>(&launch_f8bs_moe_gemm_gu),
      entry<227>(&launch_f8bs_moe_gemm_dn),
      entry<238>(&launch_f8_moe_gemm_g32),
      entry<239>(&launch_f8_moe_gemm_g32_dn),
      entry<244>(&launch_f8d_gemm_mma_ks),
      entry<245>(&launch_f8_gemm_w8_o16),
      entry<251>(&launch_f8r_gemm_mma_ks),
      entry<256>(&launch_f8_gemm_lin_kt),
      entry<269>(&launch_f8_gemm_lin_gu),
      entry<271>(&launch_f8_gemm_lin_gu_pc),
      entry<272>(&launch_f8_gemm_w8_pc),
      entry<273>(&launch_f8_gemm_w8_pcd),
      entry<285>(&launch_f8_gemm_lin_kt_r),
      entry<286>(&launch_f8_gemm_lin_gu_r),
      entry<287>(&launch_f8_gemm_lin_gu_pc_r),
      entry<288>(&launch_f8_gemm_w8_pc_r),
      entry<289>(&launch_f8_gemm_w8_pcd_r),
      entry<290>(&launch_f8_gemm_w8_pc_qkv_r),
      entry<291>(&launch_f8_gemm_w8_pc_qkv_r2),
      entry<310>(&launch_f8_gemm_lin_kt_split),
      entry<347>(&launch_f8row_moe_gate_up_mma_geglu),
      entry<348>(&launch_f8row_moe_gate_up_mma_geglu_f8),
      entry<349>(&launch_f8row_moe_down_mma),
      entry<360>(&launch_f8_gemm_lin_gu_silu),
      entry<361>(&launch_f8_gemm_lin_gu_r_silu),
      entry<362>(&launch_f8_gemm_lin_gu_pc_silu),
      entry<363>(&launch_f8_gemm_lin_gu_pc_r_silu),
      entry<399>(&launch_f8r_gemv),
      entry<481>(&launch_f8lin_gemv),
  };
  for (const auto& [slot, fn] : kProducts) t.slot(slot) = fn;
}

}  // namespace quillet::packs::cuda
