#include "yardstick/yardstick.hpp"

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "simd/intrin.hpp"
#include "simd/level.hpp"

namespace quillet::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs body(thread) on `threads` threads started together; returns the wall
// time from the common start until the last one finishes.
template <class Body>
double run_together(unsigned threads, Body body) {
  std::barrier start(static_cast<std::ptrdiff_t>(threads) + 1);
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  pool.clear();  // joins
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes moved per second by `threads` threads each copying `bytes` `copies`
// times between its own buffers; the best of three rounds.
double memcpy_rate(unsigned threads, std::size_t bytes, int copies) {
  std::vector<std::unique_ptr<char[]>> src(threads), dst(threads);
  // Each thread touches its own buffers first, so they sit near it.
  run_together(threads, [&](unsigned t) {
    src[t] = std::make_unique<char[]>(bytes);
    dst[t] = std::make_unique<char[]>(bytes);
    std::memset(src[t].get(), 1, bytes);
    std::memset(dst[t].get(), 0, bytes);
  });
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const double s = run_together(threads, [&](unsigned t) {
      for (int c = 0; c < copies; ++c) {
        std::memcpy(dst[t].get(), src[t].get(), bytes);
        benchmark::DoNotOptimize(dst[t].get());
      }
    });
    best = std::max(best, 2.0 * static_cast<double>(bytes) * copies * threads / s);
  }
  return best;
}

constexpr int kChains = 12;  // independent accumulators: enough to cover FMA latency

#if QL_SIMD_X86
QL_SIMD_AVX512 float fma_loop_avx512(std::size_t iters) {
  __m512 acc[kChains];
  for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k));
  const __m512 a = _mm512_set1_ps(0.9999f), b = _mm512_set1_ps(1e-7f);
  for (std::size_t i = 0; i < iters; ++i)
#pragma GCC unroll 12
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
  __m512 s = acc[0];
  for (int k = 1; k < kChains; ++k) s = _mm512_add_ps(s, acc[k]);
  return _mm512_reduce_add_ps(s);
}

QL_SIMD_AVX2 float fma_loop_avx2(std::size_t iters) {
  __m256 acc[kChains];
  for (int k = 0; k < kChains; ++k) acc[k] = _mm256_set1_ps(static_cast<float>(k));
  const __m256 a = _mm256_set1_ps(0.9999f), b = _mm256_set1_ps(1e-7f);
  for (std::size_t i = 0; i < iters; ++i)
#pragma GCC unroll 12
    for (int k = 0; k < kChains; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
  alignas(32) float out[8];
  __m256 s = acc[0];
  for (int k = 1; k < kChains; ++k) s = _mm256_add_ps(s, acc[k]);
  _mm256_store_ps(out, s);
  return out[0];
}
#endif

float fma_loop_portable(std::size_t iters) {
  float acc[kChains][4];
  for (int k = 0; k < kChains; ++k)
    for (float& v : acc[k]) v = static_cast<float>(k);
  for (std::size_t i = 0; i < iters; ++i)
    for (auto& chain : acc)
      for (float& v : chain) v = v * 0.9999f + 1e-7f;
  return acc[0][0];
}

// Flops of one call: lanes per vector, times chains, times 2.
double fma_call(std::size_t iters) {
  float r = 0;
  double lanes = 4;
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      r = fma_loop_avx512(iters), lanes = 16;
      break;
    case simd::Level::Avx2:
      r = fma_loop_avx2(iters), lanes = 8;
      break;
    case simd::Level::Portable:
      r = fma_loop_portable(iters);
      break;
  }
#else
  r = fma_loop_portable(iters);
#endif
  benchmark::DoNotOptimize(r);
  return 2.0 * lanes * kChains * static_cast<double>(iters);
}

double fma_rate(unsigned threads) {
  const std::size_t iters = 2'000'000;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> flops(threads);
    const double s = run_together(threads, [&](unsigned t) { flops[t] = fma_call(iters); });
    double total = 0;
    for (double f : flops) total += f;
    best = std::max(best, total / s);
  }
  return best;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

Yardstick measure() {
  Yardstick y;
  y.threads = std::max(1u, std::thread::hardware_concurrency());
  y.load_average = load_average();
  y.memcpy_all = memcpy_rate(y.threads, std::size_t{16} << 20, 4);
  y.memcpy_one = memcpy_rate(1, std::size_t{64} << 20, 4);
  y.fma_peak = fma_rate(y.threads);
  std::fprintf(stderr,
               "yardstick: memcpy %.1f GB/s on %u threads, %.1f GB/s on one; FMA peak %.0f GFLOP/s (%.*s); "
               "load average %.2f\n",
               y.memcpy_all / 1e9, y.threads, y.memcpy_one / 1e9, y.fma_peak / 1e9,
               static_cast<int>(simd::level_name(simd::level()).size()), simd::level_name(simd::level()).data(),
               y.load_average);
  return y;
}

void add_yardstick(benchmark::State& state, const Yardstick& y) {
  state.counters["memcpy_GB/s"] = y.memcpy_all / 1e9;
  state.counters["fma_GFLOP/s"] = y.fma_peak / 1e9;
}

}  // namespace

const Yardstick& yardstick() {
  static const Yardstick y = measure();
  return y;
}

void report_bytes(benchmark::State& state, const LoopTimer& timer, double bytes_per_iteration) {
  const double s = timer.seconds();
  const Yardstick& y = yardstick();
  const double rate = s > 0 ? bytes_per_iteration * static_cast<double>(state.iterations()) / s : 0;
  state.counters["GB/s"] = rate / 1e9;
  state.counters["of_memcpy"] = rate / y.memcpy_all;
  state.counters["of_memcpy_1c"] = rate / y.memcpy_one;
  add_yardstick(state, y);
}

void report_flops(benchmark::State& state, const LoopTimer& timer, double flops_per_iteration) {
  const double s = timer.seconds();
  const Yardstick& y = yardstick();
  const double rate = s > 0 ? flops_per_iteration * static_cast<double>(state.iterations()) / s : 0;
  state.counters["GFLOP/s"] = rate / 1e9;
  state.counters["of_fma_peak"] = rate / y.fma_peak;
  add_yardstick(state, y);
}

void report_latency(benchmark::State& state, const LoopTimer& timer) {
  const double s = timer.seconds();
  const Yardstick& y = yardstick();
  state.counters["us"] = state.iterations() > 0 ? s * 1e6 / static_cast<double>(state.iterations()) : 0;
  add_yardstick(state, y);
}

}  // namespace quillet::bench
