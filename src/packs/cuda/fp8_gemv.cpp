// FP8 matrix-vector launchers and the linear-GEMM forwarding slots. The
// bodies and the small-M linear GEMMs live with the products
// (fp8_products.hpp); these launchers fix shapes, checks and geometry.
#include <cstdint>
#include <utility>

#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

template <class T>
T* P(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

// One f32 per 32 positions of K: the block scales of the row, widened.
std::uint32_t gemv_smem(std::uint32_t k) { return 4 * (k / 32); }

template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}

}  // namespace

int launch_f8_gemv(DevPtr w, DevPtr scales, DevPtr bias, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                   StreamHandle s) {
  if (n == 0) return 0;
  static const auto kern = make_kernel("k0427", 0, 256, &k0427_body);
  launch_plain(kern, Dim3{n, 1, 1}, kBlock256, gemv_smem(k), s, P<const std::uint8_t>(w),
               P<const std::uint8_t>(scales), P<const float>(bias), P<const float>(x), P<float>(y), k, n);
  return rt::cuda_get_last_error();
}

int launch_f8_gemv_batch(DevPtr w, DevPtr scales, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                         std::uint32_t b, StreamHandle s) {
  if (n == 0 || b == 0) return 0;
  if (b > 16) return 1;
  static const auto kern = make_kernel("k0426", 0, 256, &k0426_body);
  launch_plain(kern, Dim3{n, 1, 1}, kBlock256, gemv_smem(k), s, P<const std::uint8_t>(w),
               P<const std::uint8_t>(scales), P<const float>(x), P<float>(y), k, n, b);
  return rt::cuda_get_last_error();
}

// Block-scaled lin image: the dispatcher's pointers as given.
int launch_f8_gemm_lin_bs(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, DevPtr p6, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return f8_lin_gemm_a(p1, p2, p3, p4, p5, p6, k, n, m, s, 0);
}

// Row-scaled lin image: the row scale bytes (second pointer) go last.
int launch_f8_gemm_lin_r(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, DevPtr p6, std::uint32_t k,
                         std::uint32_t n, std::uint32_t m, StreamHandle s) {
  return f8_lin_gemm_b(p1, 0, p3, p4, p5, p6, k, n, m, s, p2);
}

// Lin image with its scales inside the tiles.
int launch_f8_gemm_lin(DevPtr p1, DevPtr p2, DevPtr p3, DevPtr p4, DevPtr p5, std::uint32_t k, std::uint32_t n,
                       std::uint32_t m, StreamHandle s) {
  return f8_lin_gemm_c(p1, 0, p2, p3, p4, p5, k, n, m, s, 0);
}

void add_fp8_gemv_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kGemv[] = {
      entry<179>(&launch_f8_gemv),        entry<180>(&launch_f8_gemv_batch), entry<255>(&launch_f8_gemm_lin),
      entry<260>(&launch_f8_gemm_lin_bs), entry<284>(&launch_f8_gemm_lin_r),
  };
  for (const auto& [slot, fn] : kGemv) t.slot(slot) = fn;
}

}  // namespace quillet::packs::cuda
