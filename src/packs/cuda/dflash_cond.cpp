// DFlash conditioning append: for each of gx rows (grid.x), m heads (grid.y)
// and both planes (grid.z: keys, values), key heads are RMS-normalized with
// the per-value weight x3 (epsilon f1) and turned by YaRN (f2..f7) at the
// row's position; then the head's o values go as f16 into the drafter's
// paged cache (16-token pages, kv_width = m x o, page from block_table i3
// with row l-wide per slot). i1 positions, i2 slots; i4 is carried unread.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/float_formats.hpp"
#include "packs/cuda/kv_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

void k0265(const BlockRange& r, const float* x1, const float* x2, const float* x3, std::uint16_t* k_out,
           std::uint16_t* v_out, const std::uint32_t* i1, const std::uint32_t* i2, const std::uint32_t* i3,
           const std::uint32_t* i4, std::uint32_t l, std::uint32_t m, std::uint32_t o, float eps, float f2, float f3,
           float f4, float f5, float f6, float f7) {
  (void)i4;
  const YarnParams p{f2, f3, f4, f5, f6, f7};
  float head[256];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t row = idx.x, h = idx.y;
    const bool key = idx.z == 0;
    const float* src = (key ? x1 : x2) + (row * m + h) * o;
    std::copy(src, src + o, head);
    if (key) {
      double ss = 0;
      for (std::uint32_t d = 0; d < o; ++d) ss += double(head[d]) * head[d];
      const float inv = static_cast<float>(1.0 / std::sqrt(ss / o + eps));
      for (std::uint32_t d = 0; d < o; ++d) head[d] = head[d] * inv * x3[d];
      for (std::uint32_t i = 0; i < o / 2; ++i)
        yarn_rotate(head[i], head[i + o / 2], static_cast<float>(i1[row]), i, 1.0f, p);
    }
    const KvLayout lay = KvLayout::paged(i3, l, std::uint64_t{m} * o);
    kv_store(key ? k_out : v_out, KvElem::F16, lay.element(i2[row], i1[row], h, o), head, o);
  }
}

const auto& kernel_k0265() {
  static const auto k = make_kernel("k0265", 1296, 0, &k0265);
  return k;
}

}  // namespace

int launch_dflash_cond_append(DevPtr x1, DevPtr x2, DevPtr x3, DevPtr k_out, DevPtr v_out, DevPtr i1, DevPtr i2,
                              DevPtr i3, DevPtr i4, std::uint32_t l, std::uint32_t m, std::uint32_t o, float f1,
                              float f2, float f3, float f4, float f5, float f6, float f7, std::uint32_t gx,
                              std::uint32_t rows, StreamHandle s) {
  if (gx == 0 || m == 0) return 0;
  if (o > 256) return 1;
  const std::uint32_t threads = rows < 64 ? norm_threads() : wide_norm_threads_ws(rows);
  auto U = [](DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); };
  auto F = [](DevPtr p) { return reinterpret_cast<const float*>(p); };
  launch_plain(kernel_k0265(), Dim3{gx, m, 2}, Dim3{threads, 1, 1}, 0, s, F(x1), F(x2), F(x3),
               reinterpret_cast<std::uint16_t*>(k_out), reinterpret_cast<std::uint16_t*>(v_out), U(i1), U(i2), U(i3),
               U(i4), l, m, o, f1, f2, f3, f4, f5, f6, f7);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
