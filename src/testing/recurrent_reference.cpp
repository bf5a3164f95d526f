#include "testing/recurrent_reference.hpp"

#include <cmath>

namespace quillet::testing {

double ref_silu(double x) { return x / (1.0 + std::exp(-x)); }
double ref_softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }
double ref_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

std::vector<double> ref_causal_conv(std::span<const float> x, std::span<const float> w, const float* bias,
                                    std::uint32_t tokens, std::uint32_t channels, std::uint32_t width,
                                    std::vector<double>& window) {
  const std::uint32_t hist = width - 1;
  window.resize(std::size_t{hist} * channels, 0.0);
  // History rows then the new rows, one timeline.
  std::vector<double> line(window);
  for (std::size_t i = 0; i < std::size_t{tokens} * channels; ++i) line.push_back(x[i]);
  std::vector<double> out(std::size_t{tokens} * channels);
  for (std::uint32_t t = 0; t < tokens; ++t) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      double acc = bias ? bias[c] : 0.0;
      for (std::uint32_t j = 0; j < width; ++j) acc += double{w[std::size_t{c} * width + j]} * line[(std::size_t{t} + j) * channels + c];
      out[std::size_t{t} * channels + c] = ref_silu(acc);
    }
  }
  for (std::uint32_t j = 0; j < hist; ++j)
    for (std::uint32_t c = 0; c < channels; ++c)
      window[std::size_t{j} * channels + c] = line[(std::size_t{tokens} + j) * channels + c];
  return out;
}

void ref_delta_gate(std::span<const float> alpha, std::span<const float> beta_in, std::span<const float> a,
                    std::span<const float> dt_bias, std::uint32_t rows, std::uint32_t heads, std::vector<double>& g,
                    std::vector<double>& beta) {
  g.assign(std::size_t{rows} * heads, 0.0);
  beta.assign(std::size_t{rows} * heads, 0.0);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t h = 0; h < heads; ++h) {
      const std::size_t i = std::size_t{r} * heads + h;
      g[i] = double{a[h]} * ref_softplus(double{alpha[i]} + dt_bias[h]);
      beta[i] = ref_sigmoid(beta_in[i]);
    }
}

void ref_split_qkv(std::span<const double> mixed, std::uint32_t hk, std::uint32_t hv, std::uint32_t d, double eps,
                   std::vector<double>& q, std::vector<double>& k, std::vector<double>& v) {
  q.assign(std::size_t{hv} * d, 0.0);
  k.assign(std::size_t{hv} * d, 0.0);
  v.assign(std::size_t{hv} * d, 0.0);
  auto unit = [&](const double* src, double* dst) {
    double ss = 0;
    for (std::uint32_t i = 0; i < d; ++i) ss += src[i] * src[i];
    const double inv = 1.0 / std::sqrt(ss + eps);
    for (std::uint32_t i = 0; i < d; ++i) dst[i] = src[i] * inv;
  };
  for (std::uint32_t h = 0; h < hv; ++h) {
    const std::uint32_t kh = h / (hv / hk);
    unit(mixed.data() + std::size_t{kh} * d, q.data() + std::size_t{h} * d);
    unit(mixed.data() + (std::size_t{hk} + kh) * d, k.data() + std::size_t{h} * d);
    for (std::uint32_t i = 0; i < d; ++i) v[std::size_t{h} * d + i] = mixed[(2 * std::size_t{hk} + h) * d + i];
  }
}

std::vector<double> ref_gated_rmsnorm(std::span<const float> x, std::span<const float> z, std::span<const float> w,
                                      std::uint32_t rows, std::uint32_t n, double eps) {
  std::vector<double> out(std::size_t{rows} * n);
  for (std::uint32_t r = 0; r < rows; ++r) {
    double ss = 0;
    for (std::uint32_t i = 0; i < n; ++i) ss += double{x[std::size_t{r} * n + i]} * x[std::size_t{r} * n + i];
    const double inv = 1.0 / std::sqrt(ss / n + eps);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t j = std::size_t{r} * n + i;
      out[j] = x[j] * inv * w[i] * ref_silu(z[j]);
    }
  }
  return out;
}

std::vector<double> ref_gated_delta(std::span<const double> q, std::span<const double> k, std::span<const double> v,
                                    std::span<const double> g, std::span<const double> beta, std::uint32_t tokens,
                                    std::uint32_t heads, std::uint32_t d, double q_scale, std::vector<double>& state) {
  std::vector<double> out(std::size_t{tokens} * heads * d);
  std::vector<double> pred(d);
  for (std::uint32_t t = 0; t < tokens; ++t) {
    for (std::uint32_t h = 0; h < heads; ++h) {
      double* s = state.data() + std::size_t{h} * d * d;
      const std::size_t row = std::size_t{t} * heads + h;
      const double* qt = q.data() + row * d;
      const double* kt = k.data() + row * d;
      const double* vt = v.data() + row * d;
      const double decay = std::exp(g[row]);
      // S <- exp(g) S; e = v - S^T k; S <- S + beta k e^T; o = S^T q.
      for (std::size_t i = 0; i < std::size_t{d} * d; ++i) s[i] *= decay;
      for (std::uint32_t c = 0; c < d; ++c) {
        double acc = 0;
        for (std::uint32_t i = 0; i < d; ++i) acc += s[std::size_t{c} * d + i] * kt[i];
        pred[c] = acc;
      }
      for (std::uint32_t c = 0; c < d; ++c) {
        const double e = beta[row] * (vt[c] - pred[c]);
        for (std::uint32_t i = 0; i < d; ++i) s[std::size_t{c} * d + i] += kt[i] * e;
      }
      for (std::uint32_t c = 0; c < d; ++c) {
        double acc = 0;
        for (std::uint32_t i = 0; i < d; ++i) acc += s[std::size_t{c} * d + i] * qt[i];
        out[row * d + c] = q_scale * acc;
      }
    }
  }
  return out;
}

std::vector<double> ref_mamba2_scan(std::span<const float> xbc, std::span<const float> dt, std::uint32_t dt_pitch,
                                    std::span<const float> a, std::span<const float> d_skip,
                                    std::span<const float> dt_bias, std::uint32_t tokens, std::uint32_t heads,
                                    std::uint32_t p, std::uint32_t n, std::uint32_t groups, std::vector<double>& state,
                                    std::vector<std::vector<double>>* snapshots) {
  const std::size_t row = std::size_t{heads} * p + 2ull * groups * n;
  const std::uint32_t per_group = heads / groups;
  std::vector<double> y(std::size_t{tokens} * heads * p);
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const float* r = xbc.data() + t * row;
    for (std::uint32_t h = 0; h < heads; ++h) {
      const std::uint32_t gr = h / per_group;
      const float* b = r + std::size_t{heads} * p + std::size_t{gr} * n;
      const float* c = r + std::size_t{heads} * p + std::size_t{groups} * n + std::size_t{gr} * n;
      const double step = ref_softplus(double{dt[std::size_t{t} * dt_pitch + h]} + dt_bias[h]);
      const double decay = std::exp(step * a[h]);
      for (std::uint32_t i = 0; i < p; ++i) {
        const double x = r[std::size_t{h} * p + i];
        double* s = state.data() + (std::size_t{h} * p + i) * n;
        double acc = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
          s[j] = decay * s[j] + step * x * b[j];
          acc += s[j] * c[j];
        }
        y[(std::size_t{t} * heads + h) * p + i] = acc + double{d_skip[h]} * x;
      }
    }
    if (snapshots) snapshots->push_back(state);
  }
  return y;
}

std::vector<double> ref_mamba_gated_norm(std::span<const float> y, std::span<const float> z, std::uint32_t z_pitch,
                                         std::span<const float> w, std::uint32_t rows, std::uint32_t width,
                                         std::uint32_t groups, double eps) {
  std::vector<double> out(std::size_t{rows} * width);
  const std::uint32_t gs = width / groups;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<double> u(width);
    for (std::uint32_t i = 0; i < width; ++i)
      u[i] = y[std::size_t{r} * width + i] * ref_silu(z[std::size_t{r} * z_pitch + i]);
    for (std::uint32_t gi = 0; gi < groups; ++gi) {
      double ss = 0;
      for (std::uint32_t i = 0; i < gs; ++i) ss += u[gi * gs + i] * u[gi * gs + i];
      const double inv = 1.0 / std::sqrt(ss / gs + eps);
      for (std::uint32_t i = 0; i < gs; ++i)
        out[std::size_t{r} * width + gi * gs + i] = u[gi * gs + i] * inv * w[gi * gs + i];
    }
  }
  return out;
}

}  // namespace quillet::testing
