#pragma once
// A plain reference forward of a Qwen3.5 GGUF model, for tests: every tensor
// dequantized to f32 on the host, one token at a time, sums in double.
// Written from the model's definition, independent of the engine's kernels:
// token embedding; per block RMSNorm, then either gated full attention
// (per-head query and gate, QK RMSNorm, partial NeoX rotary, grouped KV
// heads, sigmoid output gate) or a gated-DeltaNet mixer (fused q|k|v
// projection through a causal depthwise convolution with SiLU, unit-norm
// q and k, decay g = A * softplus(alpha + dt_bias), write strength
// sigmoid(beta), the gated delta rule with q scaled by 1/sqrt(d), RMSNorm
// gated by SiLU(z)); residual add; RMSNorm; SwiGLU FFN or routed experts
// (softmax over the top k router logits) plus the sigmoid-gated shared
// expert; residual add; final RMSNorm and the output head.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillet::testing {

class Qwen35Reference {
 public:
  static std::expected<Qwen35Reference, std::string> open(const std::filesystem::path& gguf);
  Qwen35Reference(Qwen35Reference&&) noexcept;
  Qwen35Reference& operator=(Qwen35Reference&&) noexcept;
  ~Qwen35Reference();

  std::size_t vocab() const;
  std::uint64_t position() const;

  // Forgets the sequence.
  void reset();
  // Appends one token; the logits of the next one.
  std::vector<float> step(std::uint32_t token);
  // Appends every token; the logits after each of them, rows back to back.
  std::vector<float> prefill_all(std::span<const std::uint32_t> tokens);
  // The smallest gap between the k-th and the next router logit met since
  // the last reset (MoE models; infinity otherwise). Expert choices closer
  // than the kernels' rounding can flip, so tests check their fixture keeps
  // this clear of it.
  double min_route_margin() const;
  // Resets, prefills the prompt and decodes greedily (lowest id on a tie).
  std::vector<std::uint32_t> greedy(std::span<const std::uint32_t> prompt, std::size_t n);

 private:
  struct Impl;
  explicit Qwen35Reference(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Index of the largest value, the lowest index on a tie.
std::uint32_t argmax_of(std::span<const float> row);

}  // namespace quillet::testing
