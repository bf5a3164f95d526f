// Gated-DeltaNet kernels at serving sizes (16 value heads of width 128):
// one decode step through a 24-layer stack at 64 rows, and a 2,048-token
// chunked prefill of one layer. Decode reports the state bytes read and
// written against the memcpy yardstick; prefill reports its time, tokens per
// second, the bytes of its token planes and state, and its multiply-adds
// against the FMA peak (it is compute-bound), for the plain chunk form and
// for the form the Qwen3.5 loader selects.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/env.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/recurrent_state.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/runtime.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
namespace pc = quillet::packs::cuda;

constexpr std::uint32_t kHeads = 16, kD = 128, kLayers = 24, kRows = 64;

using Env = quillet::bench::PackEnv;
Env& env() { return quillet::bench::pack_env(); }

std::vector<float> random_floats(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Unit vectors of width 128, as the split leaves q and k.
std::vector<float> unit_rows(std::size_t rows, unsigned seed) {
  auto v = random_floats(rows * kD, -1, 1, seed);
  for (std::size_t r = 0; r < rows; ++r) {
    double ss = 0;
    for (std::uint32_t i = 0; i < kD; ++i) ss += double(v[r * kD + i]) * v[r * kD + i];
    for (std::uint32_t i = 0; i < kD; ++i) v[r * kD + i] = float(v[r * kD + i] / std::sqrt(ss));
  }
  return v;
}

// Selects the state class for the run: 0 f32, 2 f16.
void use_class(int cls) {
  quillet::common::env::unset("QUILLET_DN_STATE_F16");
  if (cls == 2) quillet::common::env::set("QUILLET_DN_STATE_F16", "1");
  pc::reset_dn_state_precision();
}

// The chunked form's switches: all unset (plain scan), or those the Qwen3.5
// loader sets (the reduced-storage form with bf16 tiles).
constexpr const char* kServedSwitches[] = {"QUILLET_DNC_MMA", "QUILLET_DNC_MMA_G", "QUILLET_DNC_S1MMA",
                                           "QUILLET_DNC_S1PREC", "QUILLET_DNC_RS", "QUILLET_DNC_S1RS"};
void use_chunk_form(bool served) {
  for (const char* name : kServedSwitches) quillet::common::env::unset(name);
  if (served) {
    for (const char* name : kServedSwitches) quillet::common::env::set(name, "1");
    quillet::common::env::set("QUILLET_DNC_MMA_G", "32");
  }
  pc::reset_recurrent_caches_for_testing();  // the switches are cached per process
}

// Multiply-adds of the chunk form for one chunk of L tokens and one head
// (2 flops each): the k.k and q.k products and the forward substitution of W
// and U (L^2 / 2 x 128 each), the chunk's errors, outputs from the start
// state and the state update (3 L x 128 x 128), and P E (L^2 / 2 x 128).
double chunk_form_flops(std::uint32_t tokens, std::uint32_t heads) {
  double fmas = 0;
  for (std::uint32_t t0 = 0; t0 < tokens; t0 += pc::kDnChunk) {
    const double L = std::min<std::uint32_t>(pc::kDnChunk, tokens - t0);
    fmas += 5 * L * L / 2 * kD + 3 * L * kD * kD;
  }
  return 2 * fmas * heads;
}

void BM_DecodeStep24Layers(benchmark::State& state) {
  const int cls = static_cast<int>(state.range(0));
  use_class(cls);
  auto& e = env();
  const std::uint32_t eb = cls == 2 ? 2 : 4;
  const std::uint64_t layer_bytes = std::uint64_t{kRows} * pc::dn_state_elems(kHeads) * eb;
  std::vector<rt::DevicePtr> states;
  for (std::uint32_t l = 0; l < kLayers; ++l) {
    states.push_back(e.alloc(layer_bytes));
    rt::cu_memset_d8_async(states.back(), 0, layer_bytes, e.stream);
  }
  const std::uint64_t n = std::uint64_t{kRows} * kHeads;
  auto q = e.upload(unit_rows(n, 1)), k = e.upload(unit_rows(n, 2)), v = e.upload(random_floats(n * kD, -1, 1, 3));
  auto g = e.upload(random_floats(n, -1, -0.01f, 4)), beta = e.upload(random_floats(n, 0.1f, 0.9f, 5));
  std::vector<std::uint32_t> slot_ids(kRows);
  for (std::uint32_t r = 0; r < kRows; ++r) slot_ids[r] = (r * 37) % kRows;  // rows name scattered slots
  auto slots = e.upload(slot_ids);
  auto out = e.alloc(n * kD * 4);
  e.sync();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    for (std::uint32_t l = 0; l < kLayers; ++l)
      e.call<74>(q, k, v, g, beta, slots, states[l], rt::DevicePtr{0}, out, int(kRows), 1, int(kHeads), int(kD));
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, 2.0 * double(layer_bytes) * kLayers);
  for (auto p : states) e.free(p);
  for (auto p : {q, k, v, g, beta, slots, out}) e.free(p);
  e.sync();
}

void BM_ChunkedPrefill2048(benchmark::State& state) {
  const int cls = static_cast<int>(state.range(0));
  use_class(cls);
  use_chunk_form(state.range(1) != 0);
  auto& e = env();
  const std::uint32_t T = 2048;
  const std::uint64_t n = std::uint64_t{T} * kHeads;
  const std::uint32_t eb = cls == 2 ? 2 : 4;
  const std::uint64_t state_bytes = pc::dn_state_elems(kHeads) * eb;
  auto q = e.upload(unit_rows(n, 11)), k = e.upload(unit_rows(n, 12)), v = e.upload(random_floats(n * kD, -1, 1, 13));
  auto g = e.upload(random_floats(n, -1, -0.01f, 14)), beta = e.upload(random_floats(n, 0.1f, 0.9f, 15));
  auto st = e.alloc(state_bytes), out = e.alloc(n * kD * 4);
  rt::cu_memset_d8_async(st, 0, state_bytes, e.stream);
  const auto sc = pc::dn_chunk_scratch_bytes(pc::dn_chunk_count(T), kHeads);
  auto w1 = e.alloc(sc.w1), w2 = e.alloc(sc.w2), w3 = e.alloc(sc.w3), w4 = e.alloc(sc.w4);
  e.sync();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    e.call<88>(q, k, v, g, beta, st, out, w1, w2, w3, w4, int(T), int(kHeads), int(kD));
    e.sync();
  }
  // q, k, v read and out written (f32), g and beta read, the state read and written.
  const double bytes = 4.0 * n * kD * 4 + 2.0 * n * 4 + 2.0 * state_bytes;
  quillet::bench::report_bytes(state, timer, bytes);
  quillet::bench::report_flops(state, timer, chunk_form_flops(T, kHeads));
  state.counters["tokens/s"] = benchmark::Counter(double(T) * state.iterations(), benchmark::Counter::kIsRate);
  for (auto p : {q, k, v, g, beta, st, out, w1, w2, w3, w4}) e.free(p);
  e.sync();
  use_chunk_form(false);
}

}  // namespace

BENCHMARK(BM_DecodeStep24Layers)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkedPrefill2048)
    ->ArgNames({"state", "served"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
