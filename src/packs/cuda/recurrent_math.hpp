#pragma once
// Row arithmetic shared by the recurrent-state kernels (gated DeltaNet,
// Mamba2, short convolutions): state element types and their conversions,
// the row helpers they use and the gate and activation formulas. Sums run in
// a fixed lane order (simd/vec.hpp), so a result never depends on how blocks
// are spread over workers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "numeric/float_formats.hpp"
#include "packs/cuda/abi.hpp"
#include "packs/cuda/recurrent_state.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::rec {

// Storage types of a recurrent state, by precision class.
struct Bf16 {
  std::uint16_t bits;
};
struct F16 {
  std::uint16_t bits;
};
struct E4m3 {
  std::uint8_t bits;
};

inline void load_elems(const float* src, float* dst, std::uint32_t n) { std::memcpy(dst, src, n * 4ull); }
inline void load_elems(const Bf16* src, float* dst, std::uint32_t n) {
  simd::bf16_to_f32(dst, reinterpret_cast<const std::uint16_t*>(src), n);
}
inline void load_elems(const F16* src, float* dst, std::uint32_t n) {
  simd::f16_to_f32(dst, reinterpret_cast<const std::uint16_t*>(src), n);
}
inline void load_elems(const E4m3* src, float* dst, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) dst[i] = numeric::e4m3_to_f32(src[i].bits);
}
inline void store_elems(const float* src, float* dst, std::uint32_t n) { std::memcpy(dst, src, n * 4ull); }
inline void store_elems(const float* src, Bf16* dst, std::uint32_t n) {
  simd::f32_to_bf16(reinterpret_cast<std::uint16_t*>(dst), src, n);
}
inline void store_elems(const float* src, F16* dst, std::uint32_t n) {
  simd::f32_to_f16(reinterpret_cast<std::uint16_t*>(dst), src, n);
}
inline void store_elems(const float* src, E4m3* dst, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) dst[i].bits = numeric::f32_to_e4m3(src[i]);
}

// Device addresses as the kernels' typed pointers.
// Elements [begin x threads, end x threads) of a flat grid of one thread an
// element, clipped to n: the elements a host call of such a kernel owns.
struct ThreadSpan {
  std::uint64_t lo, hi;
};
inline ThreadSpan flat_span(const platform::cuda::BlockRange& r, std::uint64_t n) {
  const std::uint64_t t = r.threads();
  return {std::min(r.begin * t, n), std::min(r.end * t, n)};
}

// The elements of a row of n that block x of a (blocks a row, rows) grid of
// one thread an element owns.
inline ThreadSpan block_span(const platform::cuda::BlockRange& r, std::uint64_t x, std::uint64_t n) {
  const std::uint64_t t = r.threads();
  const std::uint64_t lo = std::min(x * t, n);
  return {lo, std::min(lo + t, n)};
}

inline const float* F(DevPtr p) { return reinterpret_cast<const float*>(p); }
inline float* W(DevPtr p) { return reinterpret_cast<float*>(p); }
inline const std::uint32_t* U(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }

// The storage type's name in kernel identifiers ("k0522<__half, false>").
template <class S>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<S, Bf16>) return "__nv_bfloat16";
  else if constexpr (std::is_same_v<S, F16>) return "__half";
  else if constexpr (std::is_same_v<S, E4m3>) return "__nv_fp8_e4m3";
  else return "float";
}

// Calls f.template operator()<S>() with the storage type of class p.
template <class F>
decltype(auto) with_state_type(DnStatePrecision p, F&& f) {
  switch (p) {
    case DnStatePrecision::Bf16: return f.template operator()<Bf16>();
    case DnStatePrecision::F16: return f.template operator()<F16>();
    case DnStatePrecision::E4m3: return f.template operator()<E4m3>();
    case DnStatePrecision::F32: break;
  }
  return f.template operator()<float>();
}

// The process's DeltaNet state class, or -1 when its switches were refused.
inline int state_class() {
  const auto& p = dn_state_precision();
  return p ? static_cast<int>(*p) : -1;
}

// Row helpers of simd/vec.hpp (fixed 32-lane sums, dispatched by level).
inline float dot(const float* a, const float* b, std::uint32_t n) { return simd::dot(a, b, n); }
inline void dot2(const float* s, const float* x, const float* y, std::uint32_t n, float& sx, float& sy) {
  sx = simd::dot(s, x, n);
  sy = simd::dot(s, y, n);
}
// s = a x s + e x k (each product rounded, then added).
inline void scale_axpy(float* s, float a, float e, const float* k, std::uint32_t n) {
  simd::scale(s, s, a, n);
  simd::axpy(s, e, k, n);
}
// s += e x k.
inline void axpy(float* s, float e, const float* k, std::uint32_t n) { simd::axpy(s, e, k, n); }

inline float silu_f(float v) { return v / (1.0f + std::exp(-v)); }
inline float sigmoid_f(float v) { return 1.0f / (1.0f + std::exp(-v)); }
inline float softplus_f(float v) { return v > 20.0f ? v : std::log1p(std::exp(v)); }

// The gated-DeltaNet gates of one head: g = a x softplus(alpha + dt_bias)
// (a is the layer's negative decay rate), beta = sigmoid(beta_in).
inline float dn_gate_g(float a, float alpha, float dt_bias) { return a * softplus_f(alpha + dt_bias); }
inline float dn_gate_beta(float beta_in) { return sigmoid_f(beta_in); }

// x / sqrt(sum x^2 + eps) into dst.
inline void l2_unit(const float* x, float* dst, std::uint32_t n) {
  const float inv = 1.0f / std::sqrt(dot(x, x, n) + kDnL2Eps);
  for (std::uint32_t i = 0; i < n; ++i) dst[i] = x[i] * inv;
}

}  // namespace quillet::packs::cuda::rec
