#pragma once
// Exponential and the activations built on it, for rows and single values.
// Every function computes the same bits at every level and in its scalar
// form: e^x is evaluated in double precision (2^(x / ln 2) split into an
// integer power and a degree-9 polynomial, products and sums rounded one at a
// time) and rounded once to float, within about half an ulp of the exact
// value; overflow gives +inf, underflow subnormals then 0, NaN stays NaN.
// The activations are float expressions over it, evaluated in the order shown.
#include <cstddef>

#include "simd/level.hpp"

namespace quillet::simd {

float exp(float x) noexcept;
void exp(float* y, const float* x, std::size_t n) noexcept;

// 1 / (1 + e^-x)
float sigmoid(float x) noexcept;
void sigmoid(float* y, const float* x, std::size_t n) noexcept;
// y = sigmoid(x) * u (y may be x or u)
void sigmoid_mul(float* y, const float* x, const float* u, std::size_t n) noexcept;

// x / (1 + e^-x)
float silu(float x) noexcept;
void silu(float* y, const float* x, std::size_t n) noexcept;
// y = silu(g) * u (y may be g or u)
void silu_mul(float* y, const float* g, const float* u, std::size_t n) noexcept;

// The tanh form of GELU, 0.5 x (1 + tanh(t)) with t = k (x + 0.044715 x^3),
// k = sqrt(2 / pi), computed as x / (1 + e^(-2t)), which is the same value
// without tanh's cancellation.
float gelu_tanh(float x) noexcept;
void gelu_tanh(float* y, const float* x, std::size_t n) noexcept;
// y = gelu_tanh(g) * u
void gelu_tanh_mul(float* y, const float* g, const float* u, std::size_t n) noexcept;

}  // namespace quillet::simd
