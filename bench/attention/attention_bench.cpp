// Attention launchers on the host device layer. Decode: 64 rows, each its own
// sequence of 4,096 cached tokens, 32 query heads of 128 on 8 KV heads (GQA 4),
// f16 paged cache; the figure is the KV bytes one step reads against the
// memcpy yardstick. Prefill: 2,048 new tokens of one sequence (causal) with the
// same heads; reported as time and as a fraction of the FMA peak.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/control.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
namespace pc = quillet::packs::cuda;

using Env = quillet::bench::PackEnv;
Env& env() { return quillet::bench::pack_env(); }

std::vector<float> random_floats(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// f16 cache plane of `rows` token rows, filled from a repeating random pattern.
std::vector<std::uint16_t> f16_plane(std::uint64_t elems, std::uint32_t seed) {
  std::vector<std::uint16_t> pattern(65537);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& h : pattern) h = quillet::numeric::f32_to_f16(d(rng));
  std::vector<std::uint16_t> v(elems);
  for (std::uint64_t i = 0; i < elems; ++i) v[i] = pattern[i % pattern.size()];
  return v;
}

constexpr std::uint32_t kHeads = 32, kKvHeads = 8, kDim = 128, kKvWidth = kKvHeads * kDim;

// Argument: worker threads (0: all); one thread shows the per-core rate against
// the one-core memcpy figure.
void BM_DecodePaged(benchmark::State& state) {
  Env& e = env();
  rt::set_worker_threads(static_cast<unsigned>(state.range(0)));
  const std::uint32_t rows = 64, ctx = 4096, pps = ctx / 16, pages = rows * pps;
  // Pages of each sequence scattered over the pool.
  std::vector<std::uint32_t> table(pages);
  std::iota(table.begin(), table.end(), 0u);
  std::shuffle(table.begin(), table.end(), std::mt19937(3));
  std::vector<std::uint32_t> pos(rows, ctx - 1), slots(rows);
  std::iota(slots.begin(), slots.end(), 0u);
  const std::uint64_t elems = std::uint64_t{pages} * 16 * kKvWidth;
  auto k = e.upload(f16_plane(elems, 1)), v = e.upload(f16_plane(elems, 2));
  auto q = e.upload(random_floats(std::size_t{rows} * kHeads * kDim, 4));
  auto out = e.upload(std::vector<float>(std::size_t{rows} * kHeads * kDim));
  auto dpos = e.upload(pos), dslot = e.upload(slots), dtab = e.upload(table);
  const float scale = 1.0f / std::sqrt(float(kDim));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<157>(q, k, v, rt::DevicePtr{0}, out, dpos, dslot, dtab, pps, kHeads, kKvHeads, kDim, kKvWidth, 0u,
                    rows, scale, 0u) != 0)
      state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, double(rows) * ctx * kKvWidth * 2.0 * 2.0);
  rt::set_worker_threads(0);
}
BENCHMARK(BM_DecodePaged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrefillPaged(benchmark::State& state) {
  Env& e = env();
  const std::uint32_t tokens = 2048, pps = tokens / 16;
  std::vector<std::uint32_t> table(pps);
  std::iota(table.begin(), table.end(), 0u);
  std::shuffle(table.begin(), table.end(), std::mt19937(5));
  std::vector<std::uint32_t> pos(tokens), slots(tokens, 0);
  std::iota(pos.begin(), pos.end(), 0u);
  const std::uint64_t elems = std::uint64_t{pps} * 16 * kKvWidth;
  auto k = e.upload(f16_plane(elems, 6)), v = e.upload(f16_plane(elems, 7));
  auto q = e.upload(random_floats(std::size_t{tokens} * kHeads * kDim, 8));
  auto out = e.upload(std::vector<float>(std::size_t{tokens} * kHeads * kDim));
  auto dpos = e.upload(pos), dslot = e.upload(slots), dtab = e.upload(table);
  const float scale = 1.0f / std::sqrt(float(kDim));
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<161>(q, k, v, rt::DevicePtr{0}, out, dpos, dslot, dtab, pps, kHeads, kKvHeads, kDim, kKvWidth, 0u,
                    tokens, scale, 0u) != 0)
      state.SkipWithError("launch failed");
    e.sync();
  }
  // Causal: about tokens^2 / 2 query-key pairs per head, two products of kDim each.
  quillet::bench::report_flops(state, timer, double(tokens) * (tokens + 1) / 2 * kHeads * kDim * 2 * 2);
}
BENCHMARK(BM_PrefillPaged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
