// The arg-max reduction over a whole batch of rows and the two-slice copy with
// a gate computed from a third slice.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/sampling_math.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

void k0039(const BlockRange& r, const float* x, std::uint32_t n, float* maxima, std::uint32_t* indices) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    indices[row] = sampling::argmax(x + row * n, 0, n);
    maxima[row] = x[row * n + indices[row]];
  }
}

// Five outputs: row of the best value, its column, the value's bits, how many
// rows reach it, and the row count.
void k0038(const BlockRange& r, const float* maxima, const std::uint32_t* indices, std::uint32_t rows,
           std::uint32_t* o1, std::uint32_t* o2, std::uint32_t* o3, std::uint32_t* o4, std::uint32_t* o5) {
  if (r.begin >= r.end) return;
  std::uint32_t best = 0, ties = 0;
  for (std::uint32_t i = 1; i < rows; ++i)
    if (sampling::clean(maxima[i]) > sampling::clean(maxima[best])) best = i;
  for (std::uint32_t i = 0; i < rows; ++i)
    if (maxima[i] == maxima[best]) ++ties;
  *o1 = best;
  *o2 = indices[best];
  std::memcpy(o3, &maxima[best], 4);
  *o4 = ties;
  *o5 = rows;
}

// Slices 1 and 2 are copied; the third slice holds the gated-DeltaNet gate
// inputs of w3 heads, alpha at off3 + j and beta at off3 + w3 + j, which
// become out1 = p1[j] x softplus(alpha + p2[j]) and out2 = sigmoid(beta)
// (p1 the layer's negative decay rates, p2 its time-step biases).
void k1244(const BlockRange& r, const float* src, std::uint32_t stride, float* d1, std::uint32_t o1, std::uint32_t w1,
           float* d2, std::uint32_t o2, std::uint32_t w2, std::uint32_t o3, std::uint32_t w3, const float* p1,
           const float* p2, float* out1, float* out2, std::uint32_t sum, std::uint32_t total) {
  const std::uint64_t t = r.threads();
  for (std::uint64_t e = r.begin * t; e < std::min<std::uint64_t>(r.end * t, total); ++e) {
    const std::uint64_t row = e / sum;
    const std::uint32_t col = static_cast<std::uint32_t>(e % sum);
    const float* s = src + row * stride;
    if (col < w1) {
      d1[row * w1 + col] = s[o1 + col];
    } else if (col < w1 + w2) {
      d2[row * w2 + col - w1] = s[o2 + col - w1];
    } else {
      const std::uint32_t j = col - w1 - w2;
      out1[row * w3 + j] = rec::dn_gate_g(p1[j], s[o3 + j], p2[j]);
      out2[row * w3 + j] = rec::dn_gate_beta(s[o3 + w3 + j]);
    }
  }
}

const auto& kernel_k0039() {
  static const auto k = make_kernel("k0039", 0, 0, &k0039);
  return k;
}
const auto& kernel_k0038() {
  static const auto k = make_kernel("k0038", 0, 0, &k0038);
  return k;
}
const auto& kernel_k1244() {
  static const auto k = make_kernel("k1244", 0, 0, &k1244);
  return k;
}

std::uint32_t* U(DevPtr p) { return reinterpret_cast<std::uint32_t*>(p); }

}  // namespace

int launch_argmax_rows_reduce(DevPtr x, std::uint32_t n, DevPtr maxima, DevPtr indices, std::uint32_t rows,
                              DevPtr o1, DevPtr o2, DevPtr o3, DevPtr o4, DevPtr o5, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0039(), Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<const float*>(x), n,
               reinterpret_cast<float*>(maxima), U(indices));
  launch_plain(kernel_k0038(), Dim3{1, 1, 1}, Dim3{std::min<std::uint32_t>(rows, 1024), 1, 1}, 0, s,
               reinterpret_cast<const float*>(maxima), reinterpret_cast<const std::uint32_t*>(indices), rows, U(o1),
               U(o2), U(o3), U(o4), U(o5));
  return rt::cuda_get_last_error();
}

int launch_row_slice2_gate(DevPtr src, std::uint32_t stride, std::uint32_t rows, DevPtr d1, std::uint32_t o1,
                           std::uint32_t w1, DevPtr d2, std::uint32_t o2, std::uint32_t w2, std::uint32_t o3,
                           std::uint32_t w3, DevPtr p1, DevPtr p2, DevPtr out1, DevPtr out2, StreamHandle s) {
  if (rows == 0 || w3 == 0) return 0;
  const std::uint32_t sum = w1 + w2 + w3, total = rows * sum;
  auto F = [](DevPtr p) { return reinterpret_cast<float*>(p); };
  launch_plain(kernel_k1244(), elementwise_grid(total), kBlock256, 0, s, reinterpret_cast<const float*>(src), stride,
               F(d1), o1, w1, F(d2), o2, w2, o3, w3, reinterpret_cast<const float*>(p1),
               reinterpret_cast<const float*>(p2), F(out1), F(out2), sum, total);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
