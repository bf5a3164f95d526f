// Built-in launchers on the host device layer: batch sizes (64 rows x 4096,
// vocabulary 151,936) against the memcpy yardstick, and decode sizes (one row)
// as launch latency, alone and as a chain of dependent launches.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "packs/cuda/builtin.hpp"
#include "packs/cuda/sampling_math.hpp"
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

std::vector<float> random_floats(std::size_t n, float lo, float hi) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

constexpr std::uint32_t kRows = 64, kDim = 4096, kVocab = 151936;

void BM_RmsnormBatch(benchmark::State& state) {
  Env& e = env();
  auto x = e.upload(random_floats(std::size_t{kRows} * kDim, -2, 2));
  auto w = e.upload(random_floats(kDim, 0.5f, 1.5f));
  auto y = e.upload(std::vector<float>(std::size_t{kRows} * kDim));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<25>(x, w, y, kDim, 1e-6f, kRows) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, (2.0 * kRows * kDim + kDim) * 4);
}
BENCHMARK(BM_RmsnormBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RopeYarnBatch(benchmark::State& state) {
  Env& e = env();
  const std::uint32_t heads = 32, head_dim = 128;  // 4096 values a row
  auto x = e.upload(random_floats(std::size_t{kRows} * heads * head_dim, -2, 2));
  std::vector<std::uint32_t> pos(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) pos[i] = 1000 + 37 * i;
  auto p = e.upload(pos);
  const float theta_scale = std::pow(1000000.0f, -2.0f / head_dim);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<26>(x, p, heads, head_dim, theta_scale, 0.25f, 10.0f, 40.0f, 1.0f, 1.0f, kRows) != 0)
      state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, 2.0 * kRows * heads * head_dim * 4);
}
BENCHMARK(BM_RopeYarnBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Mode 1 (greedy) or 2 (temperature draw) on every row.
void BM_SampleRows(benchmark::State& state) {
  Env& e = env();
  const auto mode = static_cast<std::uint32_t>(state.range(0));
  auto logits = e.upload(random_floats(std::size_t{kRows} * kVocab, -10, 10));
  std::vector<pc::sampling::SampleRow> rows(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) rows[i] = {1.0f / 0.7f, (i + 0.5f) / kRows, mode, 0};
  auto par = e.upload(rows);
  auto out = e.upload(std::vector<std::uint32_t>(kRows));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<142>(logits, par, out, kRows, kVocab) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, 4.0 * kRows * kVocab);
}
BENCHMARK(BM_SampleRows)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- decode sizes: one row per launch, latency of launch plus sync ---------

void BM_RmsnormDecode(benchmark::State& state) {
  Env& e = env();
  auto x = e.upload(random_floats(kDim, -2, 2));
  auto w = e.upload(random_floats(kDim, 0.5f, 1.5f));
  auto y = e.upload(std::vector<float>(kDim));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<25>(x, w, y, kDim, 1e-6f, 1) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_RmsnormDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RopeYarnDecode(benchmark::State& state) {
  Env& e = env();
  const std::uint32_t heads = 32, head_dim = 128;
  auto x = e.upload(random_floats(std::size_t{heads} * head_dim, -2, 2));
  auto p = e.upload(std::vector<std::uint32_t>{1234});
  const float theta_scale = std::pow(1000000.0f, -2.0f / head_dim);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<26>(x, p, heads, head_dim, theta_scale, 0.25f, 10.0f, 40.0f, 1.0f, 1.0f, 1) != 0)
      state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_RopeYarnDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SampleGreedyDecode(benchmark::State& state) {
  Env& e = env();
  auto logits = e.upload(random_floats(kVocab, -10, 10));
  auto par = e.upload(std::vector<pc::sampling::SampleRow>{{1.0f, 0.5f, 1, 0}});
  auto out = e.upload(std::vector<std::uint32_t>(1));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<142>(logits, par, out, 1, kVocab) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_SampleGreedyDecode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 200 dependent decode-size launches on one stream (each normalizes the
// previous one's output), then one sync: the launch path as a decode step
// sees it.
void BM_DecodeChain200(benchmark::State& state) {
  Env& e = env();
  auto a = e.upload(random_floats(kDim, -2, 2));
  auto w = e.upload(random_floats(kDim, 0.5f, 1.5f));
  auto b = e.upload(std::vector<float>(kDim));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      if (e.call<25>(a, w, b, kDim, 1e-6f, 1) != 0 || e.call<25>(b, w, a, kDim, 1e-6f, 1) != 0)
        state.SkipWithError("launch failed");
    }
    e.sync();
  }
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_DecodeChain200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
