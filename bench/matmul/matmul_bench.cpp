// Matrix products of the built-in pack on the host device layer: the Q8_0
// decode GEMV (GB/s of weights read, against the memcpy yardstick; also its
// body on one core against one core's memcpy), the Q8_0
// tile products at 16 and 512 rows, and the f16 and f32 GEMMs at
// 512 x 4096 x 4096 (GFLOP/s, against the FMA peak), each through its slot's
// launcher with the default device profile.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/q8_core.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"
#include "platform/cuda/types.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
namespace pc = quillet::packs::cuda;

using Env = quillet::bench::PackEnv;
Env& env() { return quillet::bench::pack_env(); }

std::vector<float> random_floats(std::size_t n, float lo, float hi, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A repacked Q8_0 weight of n rows of k values: quant plane and f16 scales.
struct Q8Planes {
  rt::DevicePtr qs = 0, d = 0;
  std::uint64_t bytes = 0;
};
Q8Planes q8_planes(std::uint32_t k, std::uint32_t n) {
  std::mt19937 rng(7);
  std::vector<std::int8_t> qs(std::uint64_t{k} * n);
  for (auto& q : qs) q = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
  std::vector<std::uint16_t> d(qs.size() / 32, quillet::numeric::f32_to_f16(0.01f));
  Env& e = env();
  return {e.upload(qs), e.upload(d), qs.size() + 2 * d.size()};
}

// Q8_0 GEMV with f32 activations (the decode path), N x K = range(0) x 4096.
void BM_Q8Gemv(benchmark::State& state) {
  Env& e = env();
  const std::uint32_t k = 4096, n = static_cast<std::uint32_t>(state.range(0));
  const Q8Planes w = q8_planes(k, n);
  const rt::DevicePtr x = e.upload(random_floats(k, -1, 1)), y = e.alloc(4ull * n);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<53>(w.qs, w.d, rt::DevicePtr{0}, x, y, k, n) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(w.bytes));
}
BENCHMARK(BM_Q8Gemv)->Arg(4096)->Arg(11008)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same product's host body on the calling thread alone, N x 4096 rows
// (256 rows stay in L2): the per-core rate, against one core's memcpy.
void BM_Q8GemvOneCore(benchmark::State& state) {
  namespace qc = quillet::packs::cuda::qcore;
  const std::uint32_t k = 4096, n = static_cast<std::uint32_t>(state.range(0));
  const Q8Planes w = q8_planes(k, n);
  const auto x = random_floats(k, -1, 1);
  std::vector<float> y(n);
  const qc::WeightQ8 wq = qc::WeightQ8::repacked(w.qs, w.d, k);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    qc::q8_f32_tile(wq, x.data(), k, 0, n, 0, 1, k / 32, qc::Out{y.data(), n, nullptr});
    benchmark::DoNotOptimize(y.data());
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(w.bytes));
}
BENCHMARK(BM_Q8GemvOneCore)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Q8_0 GEMM 4096 x 4096 over quantized activations: range(0) rows through the
// member the route picks (tensor-core tile up to 64 rows, MMQ tiles above).
void BM_Q8Gemm(benchmark::State& state) {
  Env& e = env();
  const std::uint32_t k = 4096, n = 4096, m = static_cast<std::uint32_t>(state.range(0));
  const Q8Planes w = q8_planes(k, n);
  const rt::DevicePtr x = e.upload(random_floats(std::uint64_t{k} * m, -1, 1)), y = e.alloc(4ull * n * m);
  const rt::DevicePtr xq = e.alloc(std::uint64_t{k} * m), xs = e.alloc(4ull * k * m / 32),
                      act = e.alloc(pc::mmq_bytes(k, m));
  e.call<19>(x, xq, xs, k * m);
  e.call<82>(x, act, k, m);
  e.sync();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    const int status = m <= 64 ? e.call<81>(w.qs, w.d, xq, xs, y, k, n, m)
                               : e.call<83>(w.qs, w.d, act, rt::DevicePtr{0}, y, k, n, m);
    if (status != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_flops(state, timer, 2.0 * m * n * k);
}
BENCHMARK(BM_Q8Gemm)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint32_t kM = 512, kN = 4096, kK = 4096;

void BM_F16Gemm(benchmark::State& state) {
  Env& e = env();
  std::vector<std::uint16_t> a(std::uint64_t{kN} * kK), b(std::uint64_t{kM} * kK);
  const auto av = random_floats(a.size(), -1, 1, 2), bv = random_floats(b.size(), -1, 1, 3);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = quillet::numeric::f32_to_f16(av[i]);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = quillet::numeric::f32_to_f16(bv[i]);
  const rt::DevicePtr ad = e.upload(a), bd = e.upload(b), c = e.alloc(4ull * kM * kN);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<383>(ad, bd, c, 0.0f, kK, kN, kM) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_flops(state, timer, 2.0 * kM * kN * kK);
}
BENCHMARK(BM_F16Gemm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_F32Gemm(benchmark::State& state) {
  Env& e = env();
  const rt::DevicePtr w = e.upload(random_floats(std::uint64_t{kN} * kK, -1, 1, 4)),
                      x = e.upload(random_floats(std::uint64_t{kM} * kK, -1, 1, 5)), y = e.alloc(4ull * kM * kN);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<208>(w, x, y, kK, kN, kM) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_flops(state, timer, 2.0 * kM * kN * kK);
}
BENCHMARK(BM_F32Gemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
