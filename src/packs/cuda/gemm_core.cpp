#include "packs/cuda/gemm_core.hpp"

#include <cmath>

#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda::gcore {

namespace {

float load(const Mat& a, std::uint64_t r, std::uint64_t k) {
  const std::uint64_t i = r * a.ld + k;
  switch (a.e) {
    case Elem::F32:
      return static_cast<const float*>(a.p)[i];
    case Elem::F16:
      return numeric::f16_to_f32(static_cast<const std::uint16_t*>(a.p)[i]);
    case Elem::BF16:
      return numeric::bf16_to_f32(static_cast<const std::uint16_t*>(a.p)[i]);
  }
  return 0.0f;
}

void finish(float acc, float* y, std::uint64_t n, const Epilogue& ep) {
  float v = ep.beta == 0.0f ? acc : std::fma(ep.beta, *y, acc);
  if (ep.bias != nullptr) v += ep.bias[n];
  *y = v;
}

}  // namespace

void dot_tile(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
              std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  for (std::uint32_t j = 0; j < nn; ++j)
    for (std::uint32_t i = 0; i < mm; ++i) {
      float lanes[32] = {};
      for (std::uint64_t c = k0; c < k1; ++c)
        lanes[(c - k0) % 32] = std::fma(load(w, n0 + j, c), load(x, m0 + i, c), lanes[(c - k0) % 32]);
      for (int width = 16; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
      finish(lanes[0], y + i * ldy + j, n0 + j, ep);
    }
}

}  // namespace quillet::packs::cuda::gcore
