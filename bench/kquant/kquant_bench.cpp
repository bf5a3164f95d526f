// K-quant products on the host device layer, against the memcpy yardstick of
// the same run: GEMV 4096 x 4096 at batch 1 (Q4_K, Q6_K), and a 64-expert
// top-8 MoE layer (hidden 2048, expert width 768, Q4_K) at 1 and 64 tokens.
// Bytes counted are the weight records read (quant and metadata planes).
// The GEMV cycles through enough weight copies to leave the last-level cache,
// as a model's layers do; the MoE layer's experts exceed it by themselves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
namespace pc = quillet::packs::cuda;

using Env = quillet::bench::PackEnv;
Env& env() { return quillet::bench::pack_env(); }

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -1, float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

constexpr std::uint32_t kQ4K = 12, kQ6K = 14;
std::uint32_t record_bytes(std::uint32_t type) { return (type == kQ6K ? 192 : 128) + 24; }

// `copies` repacked copies of one rows x k weight (rows a multiple of `unit`
// rows, each unit quantized once and repeated: the bytes differ nowhere that
// matters to the speed).
struct Planes {
  rt::DevicePtr qs = 0, meta = 0;
};
std::vector<Planes> repacked(std::uint32_t type, std::uint32_t k, std::uint64_t rows, std::uint32_t unit,
                             int copies) {
  Env& e = env();
  const auto* codec = quillet::numeric::find_gguf_codec(type);
  const auto values = random_floats(std::size_t{k} * unit, 7);
  std::vector<std::uint8_t> one(values.size() / 256 * codec->block_bytes);
  (void)codec->quantize(values, one);
  std::vector<std::uint8_t> file;
  file.reserve(one.size() * (rows / unit));
  for (std::uint64_t r = 0; r < rows / unit; ++r) file.insert(file.end(), one.begin(), one.end());
  const rt::DevicePtr src = e.upload(file);
  const std::uint64_t sb = std::uint64_t{k} * rows / 256;
  std::vector<Planes> out;
  for (int c = 0; c < copies; ++c) {
    Planes p{e.alloc(sb * (record_bytes(type) - 24)), e.alloc(sb * 24)};
    (void)e.call<204>(src, p.qs, p.meta, sb, type);
    out.push_back(p);
  }
  e.sync();
  return out;
}

// An activation row (or rows) quantized on the device.
struct Q8Rows {
  rt::DevicePtr q = 0, d = 0, sums = 0;
};
Q8Rows q8_rows(std::uint32_t k, std::uint32_t m, std::uint32_t seed) {
  Env& e = env();
  Q8Rows a{e.alloc(std::uint64_t{k} * m), e.alloc(4ull * k * m / 32), e.alloc(4ull * k * m / 16)};
  (void)e.call<19>(e.upload(random_floats(std::size_t{k} * m, seed, -2, 2)), a.q, a.d, std::uint32_t(k * m));
  (void)e.call<211>(a.q, a.sums, k, m);
  e.sync();
  return a;
}

void BM_KquantGemv(benchmark::State& state, std::uint32_t type) {
  Env& e = env();
  constexpr std::uint32_t k = 4096, n = 4096;
  const int copies = 8;  // 80 MB and more: past the last-level cache
  static std::vector<Planes> w4, w6;
  auto& w = type == kQ4K ? w4 : w6;
  if (w.empty()) w = repacked(type, k, n, 64, copies);
  const Q8Rows x = q8_rows(k, 1, 3);
  const rt::DevicePtr y = e.alloc(4ull * n);
  int i = 0;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    const Planes& p = w[i++ % copies];
    if (e.call<218>(p.qs, p.meta, x.q, x.d, x.sums, y, k, n, type) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, double(k) * n / 256 * record_bytes(type));
}
BENCHMARK_CAPTURE(BM_KquantGemv, q4_k_4096x4096, kQ4K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KquantGemv, q6_k_4096x4096, kQ6K)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One MoE layer: quantize the input and sum its codes, route from router
// logits, then either the per-slot products (quantizing and summing the
// intermediate rows between them) or the sorted ones (align, grouped gate/up
// to 8-bit rows, their sums, grouped down, zero fill and combine), as the
// families choose by the number of pairs.
void BM_MoeLayer(benchmark::State& state) {
  Env& e = env();
  constexpr std::uint32_t hidden = 2048, ffn = 768, experts = 64, top = 8;
  const auto tokens = static_cast<std::uint32_t>(state.range(0));
  const bool sorted = state.range(1) != 0;
  static std::vector<Planes> gate, up, down;
  if (gate.empty()) {
    gate = repacked(kQ4K, hidden, std::uint64_t{ffn} * experts, ffn, 1);
    up = repacked(kQ4K, hidden, std::uint64_t{ffn} * experts, ffn, 1);
    down = repacked(kQ4K, ffn, std::uint64_t{hidden} * experts, hidden, 1);
  }
  const rt::DevicePtr x = e.upload(random_floats(std::size_t{hidden} * tokens, 11, -2, 2));
  // Router logits of several steps, taken in turn: a decode step meets other
  // experts than the step before, as a model's layers do, not the ones the
  // last-level cache still holds.
  constexpr int kSteps = 16;
  std::vector<rt::DevicePtr> logits(kSteps);
  for (int i = 0; i < kSteps; ++i) logits[i] = e.upload(random_floats(std::size_t{experts} * tokens, 13 + i, -3, 3));
  const rt::DevicePtr bias = e.upload(std::vector<float>(experts, 0.0f));
  const std::uint64_t pairs = std::uint64_t{tokens} * top;
  const std::uint32_t blocks = static_cast<std::uint32_t>((pairs + 31 * experts + 31) / 32);
  const rt::DevicePtr xq = e.alloc(std::uint64_t{hidden} * tokens), xd = e.alloc(4ull * hidden * tokens / 32),
                      sums = e.alloc(4ull * hidden * tokens / 16), hsums = e.alloc(4ull * ffn * blocks * 32 / 16),
                      ids = e.alloc(4 * pairs), weights = e.alloc(4 * pairs),
                      h = e.alloc(4ull * pairs * ffn), hq = e.alloc(std::uint64_t{blocks} * 32 * ffn),
                      hd = e.alloc(4ull * blocks * 32 * ffn / 32), srow = e.alloc(4ull * blocks * 32),
                      sslot = e.alloc(4ull * blocks * 32), bexp = e.alloc(4ull * blocks),
                      rows = e.alloc(4ull * pairs * hidden), out = e.alloc(4ull * tokens * hidden);
  // Weight bytes read a step: every expert the route uses, once (the mean over the steps).
  double used = 0;
  for (int i = 0; i < kSteps; ++i) {
    (void)e.call<30>(logits[i], bias, experts, top, ids, weights, tokens);
    std::vector<std::uint32_t> host_ids(pairs);
    rt::cu_memcpy_dtoh_async(host_ids.data(), ids, 4 * pairs, e.stream);
    e.sync();
    used += double(std::set<std::uint32_t>(host_ids.begin(), host_ids.end()).size()) / kSteps;
  }
  const double bytes = used * (3.0 * hidden * ffn / 256 * record_bytes(kQ4K));
  int bad = 0, step = 0;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    bad |= e.call<19>(x, xq, xd, hidden * tokens);
    bad |= e.call<30>(logits[step++ % kSteps], bias, experts, top, ids, weights, tokens);
    bad |= e.call<211>(xq, sums, hidden, tokens);  // Q4_K gate/up: code sums of the input rows
    if (!sorted) {
      bad |= e.call<214>(gate[0].qs, gate[0].meta, up[0].qs, up[0].meta, ids, xq, xd, sums, h, hidden, ffn, top, tokens,
                         kQ4K, kQ4K);
      bad |= e.call<19>(h, hq, hd, std::uint32_t(pairs * ffn));
      bad |= e.call<211>(hq, hsums, ffn, std::uint32_t(pairs));
      bad |= e.call<215>(down[0].qs, down[0].meta, ids, weights, hq, hd, hsums, out, ffn, hidden, top, tokens, kQ4K);
    } else {
      bad |= e.call<35>(ids, srow, sslot, bexp, std::int32_t(tokens), std::int32_t(top), experts, std::int32_t(blocks));
      bad |= e.call<216>(gate[0].qs, gate[0].meta, up[0].qs, up[0].meta, srow, bexp, xq, xd, sums, hq, hd, hidden, ffn,
                         blocks, kQ4K);
      bad |= e.call<211>(hq, hsums, ffn, blocks * 32);
      bad |= e.call<217>(down[0].qs, down[0].meta, srow, sslot, bexp, weights, hq, hd, hsums, rows, ffn, hidden, top,
                         blocks, kQ4K);
      rt::cu_memset_d8_async(out, 0, 4ull * tokens * hidden, e.stream);
      bad |= e.call<92>(rows, out, hidden, std::int32_t(top), tokens);
    }
    e.sync();
  }
  if (bad != 0) state.SkipWithError("launch failed");
  quillet::bench::report_bytes(state, timer, bytes);
  state.counters["experts_used"] = used;
}
BENCHMARK(BM_MoeLayer)
    ->ArgNames({"tokens", "sorted"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
