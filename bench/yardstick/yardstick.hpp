#pragma once
// The machine's own yardstick, measured once per benchmark run (on first use,
// about half a second, outside any timed loop): memcpy bandwidth with every
// core and with one core, and the all-core FMA peak at the active vector
// level. Benchmarks report what fraction of it they reach, so figures from a
// busy or a different machine stay comparable.
//
//   void BM_Foo(benchmark::State& state) {
//     quillet::bench::LoopTimer timer;
//     for (auto _ : state) { ... }
//     quillet::bench::report_bytes(state, timer, bytes_moved_per_iteration);
//   }
//
// Bytes moved = bytes read + bytes written (a memcpy of n bytes moves 2n).
// Counters: "GB/s" and the fractions "of_memcpy" (all cores) and
// "of_memcpy_1c" (one core); or "GFLOP/s" and "of_fma_peak"; or for latency
// benchmarks "us" per iteration. Every report also carries the yardstick
// itself ("memcpy_GB/s", "fma_GFLOP/s").
#include <benchmark/benchmark.h>

#include <chrono>

namespace quillet::bench {

struct Yardstick {
  double memcpy_all = 0;  // bytes moved per second, every core copying its own buffers
  double memcpy_one = 0;  // bytes moved per second, one core
  double fma_peak = 0;    // flops per second, every core (an FMA is 2 flops a lane)
  unsigned threads = 0;
  double load_average = 0;  // the 1-minute load when measured
};

// Measured on the first call, then the same for the rest of the run. Prints
// one line with the figures, the vector level and the load to stderr.
const Yardstick& yardstick();

// Wall time of the timed loop (benchmark::State does not expose it).
class LoopTimer {
 public:
  LoopTimer() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

void report_bytes(benchmark::State& state, const LoopTimer& timer, double bytes_per_iteration);
void report_flops(benchmark::State& state, const LoopTimer& timer, double flops_per_iteration);
// Microseconds per iteration (latency benchmarks), with the yardstick.
void report_latency(benchmark::State& state, const LoopTimer& timer);

}  // namespace quillet::bench
