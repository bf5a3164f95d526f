#pragma once
// Plain double-precision references of the recurrent-state layers: the short
// causal convolution, the gated-DeltaNet gates, split and gated norm, the
// gated delta rule token by token, and the Mamba2 selective scan. Written as
// the textbook formulas, one token at a time, for the kernels' tests to
// compare against; speed is no concern here.
//
// Layouts follow the kernels' records (packs/cuda/recurrent_state.hpp): a
// DeltaNet head state is d x d stored value-major (value column v holds its d
// key entries at v x d + i); a Mamba2 head state is P x N row-major.
#include <cstdint>
#include <span>
#include <vector>

namespace quillet::testing {

double ref_silu(double x);
double ref_softplus(double x);
double ref_sigmoid(double x);

// Causal depthwise convolution of `tokens` rows of `channels` values with
// taps w[c x width + j] (tap width-1 on the current row), optional bias, then
// SiLU. `window` holds the width-1 rows before the first token (oldest first,
// zeros for a fresh sequence) and is left holding the last width-1 inputs.
std::vector<double> ref_causal_conv(std::span<const float> x, std::span<const float> w, const float* bias,
                                    std::uint32_t tokens, std::uint32_t channels, std::uint32_t width,
                                    std::vector<double>& window);

// Gates per (row, head): g = a_h x softplus(alpha + dt_bias_h), beta = sigmoid(beta_in).
void ref_delta_gate(std::span<const float> alpha, std::span<const float> beta_in, std::span<const float> a,
                    std::span<const float> dt_bias, std::uint32_t rows, std::uint32_t heads, std::vector<double>& g,
                    std::vector<double>& beta);

// One mixed row ((2 hk + hv) x d: q heads, k heads, v heads) split into
// q, k, v of hv heads each; value head h reads key head h / (hv / hk); q and
// k normalised to unit length (x / sqrt(sum x^2 + eps)).
void ref_split_qkv(std::span<const double> mixed, std::uint32_t hk, std::uint32_t hv, std::uint32_t d, double eps,
                   std::vector<double>& q, std::vector<double>& k, std::vector<double>& v);

// Per row of n: x / sqrt(mean(x^2) + eps) x w x silu(z).
std::vector<double> ref_gated_rmsnorm(std::span<const float> x, std::span<const float> z, std::span<const float> w,
                                      std::uint32_t rows, std::uint32_t n, double eps);

// The gated delta rule over `tokens` tokens of one sequence, `heads` heads of
// width d. q, k, v: tokens x heads x d; g, beta: tokens x heads. `state`
// (heads x d x d, value-major) is read and left holding the final state.
// Returns the outputs (tokens x heads x d): o = q_scale x S^T q after the update.
std::vector<double> ref_gated_delta(std::span<const double> q, std::span<const double> k, std::span<const double> v,
                                    std::span<const double> g, std::span<const double> beta, std::uint32_t tokens,
                                    std::uint32_t heads, std::uint32_t d, double q_scale, std::vector<double>& state);

// Mamba2 selective scan over `tokens` rows of xBC (x of heads x p, then B and
// C of `groups` groups of n each); dt is read at dt[t x dt_pitch + h]. `state`
// (heads x p x n) is read and left holding the final state; `snapshots`, when
// given, receives the state after every token. Returns y (tokens x heads x p).
std::vector<double> ref_mamba2_scan(std::span<const float> xbc, std::span<const float> dt, std::uint32_t dt_pitch,
                                    std::span<const float> a, std::span<const float> d_skip,
                                    std::span<const float> dt_bias, std::uint32_t tokens, std::uint32_t heads,
                                    std::uint32_t p, std::uint32_t n, std::uint32_t groups, std::vector<double>& state,
                                    std::vector<std::vector<double>>* snapshots = nullptr);

// Mamba2 gated norm: u = y x silu(z), each group of width/groups values
// divided by sqrt(mean(u^2) + eps) and multiplied by w.
std::vector<double> ref_mamba_gated_norm(std::span<const float> y, std::span<const float> z, std::uint32_t z_pitch,
                                         std::span<const float> w, std::uint32_t rows, std::uint32_t width,
                                         std::uint32_t groups, double eps);

// Largest |a - b| over two equally long ranges.
template <class A, class B>
double max_abs_diff(const A& a, const B& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    if (d < 0) d = -d;
    if (!(d <= m)) m = d;  // NaN wins
  }
  return m;
}

}  // namespace quillet::testing
