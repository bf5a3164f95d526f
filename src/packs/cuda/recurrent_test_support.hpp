#pragma once
// Test inputs of the gated delta rule: unit q and k, values, gates and
// states encoded in any state precision, with their double-precision
// references.
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/recurrent_state.hpp"
#include "testing/recurrent_reference.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda::test {

// Token inputs of `rows` x `tokens` token rows and `heads` heads of width d.
struct DeltaInputs {
  std::uint32_t rows, tokens, heads, d;
  std::vector<float> q, k, v, g, beta;
  std::uint64_t vec(std::uint64_t row, std::uint32_t h) const { return (row * heads + h) * d; }
};

inline DeltaInputs make_delta_inputs(std::uint32_t rows, std::uint32_t tokens, std::uint32_t heads, std::uint32_t seed,
                                     std::uint32_t d = kDnHeadDim) {
  DeltaInputs in{rows, tokens, heads, d, {}, {}, {}, {}, {}};
  const std::uint64_t n = std::uint64_t{rows} * tokens * heads;
  in.q = random_floats(n * d, seed, -1, 1);
  in.k = random_floats(n * d, seed + 1, -1, 1);
  in.v = random_floats(n * d, seed + 2, -1, 1);
  in.g = random_floats(n, seed + 3, -1.5f, -0.01f);
  in.beta = random_floats(n, seed + 4, 0.05f, 0.95f);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (auto* plane : {&in.q, &in.k}) {
      float* x = plane->data() + i * d;
      double ss = 0;
      for (std::uint32_t j = 0; j < d; ++j) ss += double{x[j]} * x[j];
      const double inv = 1.0 / std::sqrt(ss + kDnL2Eps);
      for (std::uint32_t j = 0; j < d; ++j) x[j] = static_cast<float>(x[j] * inv);
    }
  }
  return in;
}

// Rows [row, row + 1) of every plane, in double, for the reference.
struct RowInputs {
  std::vector<double> q, k, v, g, beta;
};
inline RowInputs row_inputs(const DeltaInputs& in, std::uint32_t row, std::uint32_t tokens) {
  RowInputs r;
  const std::uint64_t t0 = std::uint64_t{row} * in.tokens;
  const std::uint64_t vd = std::uint64_t{in.heads} * in.d;
  r.q.assign(in.q.begin() + t0 * vd, in.q.begin() + (t0 + tokens) * vd);
  r.k.assign(in.k.begin() + t0 * vd, in.k.begin() + (t0 + tokens) * vd);
  r.v.assign(in.v.begin() + t0 * vd, in.v.begin() + (t0 + tokens) * vd);
  r.g.assign(in.g.begin() + t0 * in.heads, in.g.begin() + (t0 + tokens) * in.heads);
  r.beta.assign(in.beta.begin() + t0 * in.heads, in.beta.begin() + (t0 + tokens) * in.heads);
  return r;
}

inline std::vector<double> ref_rule(const RowInputs& r, std::uint32_t tokens, std::uint32_t heads, std::uint32_t d,
                                    std::vector<double>& state) {
  return testing::ref_gated_delta(r.q, r.k, r.v, r.g, r.beta, tokens, heads, d, 1.0 / std::sqrt(double(d)), state);
}

// State elements encoded in one precision class, as raw bytes.
inline std::vector<std::uint8_t> encode_state(const std::vector<float>& v, DnStatePrecision p) {
  const std::uint32_t eb = dn_state_elem_bytes(p);
  std::vector<std::uint8_t> out(v.size() * eb);
  for (std::size_t i = 0; i < v.size(); ++i) {
    switch (p) {
      case DnStatePrecision::F32: std::memcpy(&out[i * 4], &v[i], 4); break;
      case DnStatePrecision::Bf16: {
        const std::uint16_t b = numeric::f32_to_bf16(v[i]);
        std::memcpy(&out[i * 2], &b, 2);
        break;
      }
      case DnStatePrecision::F16: {
        const std::uint16_t b = numeric::f32_to_f16(v[i]);
        std::memcpy(&out[i * 2], &b, 2);
        break;
      }
      case DnStatePrecision::E4m3: out[i] = numeric::f32_to_e4m3(v[i]); break;
    }
  }
  return out;
}
inline std::vector<double> decode_state(const std::vector<std::uint8_t>& bytes, DnStatePrecision p) {
  const std::uint32_t eb = dn_state_elem_bytes(p);
  std::vector<double> out(bytes.size() / eb);
  for (std::size_t i = 0; i < out.size(); ++i) {
    switch (p) {
      case DnStatePrecision::F32: {
        float f;
        std::memcpy(&f, &bytes[i * 4], 4);
        out[i] = f;
        break;
      }
      case DnStatePrecision::Bf16: {
        std::uint16_t b;
        std::memcpy(&b, &bytes[i * 2], 2);
        out[i] = numeric::bf16_to_f32(b);
        break;
      }
      case DnStatePrecision::F16: {
        std::uint16_t b;
        std::memcpy(&b, &bytes[i * 2], 2);
        out[i] = numeric::f16_to_f32(b);
        break;
      }
      case DnStatePrecision::E4m3: out[i] = numeric::e4m3_to_f32(bytes[i]); break;
    }
  }
  return out;
}

// Largest |a - b| relative to the largest |b|: how far a stored state is from
// its reference in units of the state's scale.
template <class A, class B>
double rel_diff(const A& a, const B& b) {
  double scale = 1e-30;
  for (auto x : b) scale = std::max(scale, std::abs(static_cast<double>(x)));
  return testing::max_abs_diff(a, b) / scale;
}

// Unit-in-the-last-place of each class, as the tolerance of one rounding.
inline double class_tolerance(DnStatePrecision p) {
  switch (p) {
    case DnStatePrecision::F32: return 1e-5;
    case DnStatePrecision::Bf16: return 1.0 / 128;
    case DnStatePrecision::F16: return 1.0 / 1024;
    case DnStatePrecision::E4m3: return 1.0 / 8;
  }
  return 0;
}

inline const char* class_switch(DnStatePrecision p) {
  switch (p) {
    case DnStatePrecision::Bf16: return "QUILLET_DN_STATE_BF16";
    case DnStatePrecision::F16: return "QUILLET_DN_STATE_F16";
    case DnStatePrecision::E4m3: return "QUILLET_DN_STATE_F8";
    case DnStatePrecision::F32: break;
  }
  return nullptr;
}

// Selects a state class for the process for one scope.
class StateClass {
 public:
  explicit StateClass(DnStatePrecision p) {
    for (const char* n : {"QUILLET_DN_STATE_F8", "QUILLET_DN_STATE_F16", "QUILLET_DN_STATE_BF16"}) env_.unset(n);
    if (const char* n = class_switch(p)) env_.set(n, "1");
    reset_dn_state_precision();
  }
  ~StateClass() { reset_dn_state_precision(); }

 private:
  testing::ScopedEnv env_;
};

inline constexpr DnStatePrecision kAllClasses[] = {DnStatePrecision::F32, DnStatePrecision::Bf16,
                                                   DnStatePrecision::F16, DnStatePrecision::E4m3};

}  // namespace quillet::packs::cuda::test
