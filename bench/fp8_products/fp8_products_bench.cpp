// FP8 products of the built-in pack on the host device layer, on a device
// profile of compute capability 12.0 (where every FP8 slot is present): the
// decode GEMV over the tile-linear image at 4096 x 4096, batch 1 (GB/s of
// weight bytes read, against the memcpy yardstick; also its body on one core
// against one core's memcpy), and the 512 x 4096 x 4096 GEMMs of the linear
// and the row-scaled forms (GFLOP/s, against the FMA peak).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "packs/cuda/fp8_core.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "platform/cuda/control.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
namespace pc = quillet::packs::cuda;
namespace fp8 = quillet::packs::cuda::fp8;

constexpr std::uint32_t kK = 4096, kN = 4096, kM = 512;

quillet::bench::PackEnv& env() {
  static const bool profiled = [] {
    rt::DeviceProfile p;
    p.cc_major = 12;
    p.cc_minor = 0;
    p.smem_per_block_optin = 232448;
    p.smem_per_sm = 233472;
    rt::set_device_profile(p);
    return true;
  }();
  (void)profiled;
  return quillet::bench::pack_env();
}

std::vector<std::uint8_t> random_e4m3(std::uint64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& c : v) {
    do c = static_cast<std::uint8_t>(rng() & 0xFF);
    while ((c & 0x7F) == 0x7F);
  }
  return v;
}
std::vector<std::uint8_t> exponents(std::uint64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& e : v) e = static_cast<std::uint8_t>(118 + rng() % 8);
  return v;
}
std::vector<float> floats(std::uint64_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// The tile-linear image of an N x K weight (values and block scales random).
std::vector<std::uint8_t> lin_image(std::uint32_t k, std::uint32_t n) {
  std::vector<std::uint8_t> img = random_e4m3(fp8::lin_image_bytes(k, n), 11);
  for (std::uint64_t t = 0; t < img.size() / fp8::kLinTileBytes; ++t)
    for (std::uint64_t i = fp8::kLinTileData; i < fp8::kLinTileBytes; ++i)
      img[t * fp8::kLinTileBytes + i] = static_cast<std::uint8_t>(118 + (i * 7 + t) % 8);
  return img;
}

void BM_F8LinGemv(benchmark::State& state) {
  auto& e = env();
  const auto img = lin_image(kK, kN);
  const rt::DevicePtr w = e.upload(img), x = e.upload(floats(kK, -1, 1, 2)), y = e.alloc(4ull * kN),
                      part = e.alloc(4ull * 16 * kN), counters = e.alloc(4ull * 64);
  const rt::DevicePtr c = state.range(0) != 0 ? counters : 0;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<481>(w, x, part, y, c, kK, static_cast<std::int32_t>(kN)) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(img.size()));
}
BENCHMARK(BM_F8LinGemv)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The matrix-vector body on the calling thread alone (block-scaled rows).
void BM_F8GemvOneCore(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
  const auto q = random_e4m3(std::uint64_t{kK} * n, 3);
  const auto s = exponents(std::uint64_t{kK} * n / 32, 4);
  const auto x = floats(kK, -1, 1, 5);
  std::vector<float> y(n);
  const pc::f8core::Weight w{pc::f8core::WLayout::Block, q.data(), s.data(), nullptr, kK, 0};
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    pc::f8core::gemv_rows(w, x.data(), 1, 0, 0, n, y.data(), 0, nullptr);
    benchmark::DoNotOptimize(y.data());
  }
  quillet::bench::report_bytes(state, timer, static_cast<double>(q.size() + s.size()));
}
BENCHMARK(BM_F8GemvOneCore)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The linear-layer GEMM (tile-linear records x block-scaled activation).
void BM_F8LinGemm(benchmark::State& state) {
  auto& e = env();
  const rt::DevicePtr w = e.upload(lin_image(kK, kN)), x = e.upload(random_e4m3(std::uint64_t{kM} * kK, 6)),
                      xs = e.upload(exponents(std::uint64_t{kM} * kK / 32, 7)), y = e.alloc(4ull * kM * kN);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<256>(w, x, xs, y, kK, kN, kM, 0) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_flops(state, timer, 2.0 * kM * kN * kK);
}
BENCHMARK(BM_F8LinGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The row-scaled GEMM (f8row weight x row-scaled activation).
void BM_F8RowGemm(benchmark::State& state) {
  auto& e = env();
  const rt::DevicePtr w = e.upload(random_e4m3(std::uint64_t{kN} * kK, 8)), ws = e.upload(floats(kN, 0.01f, 0.02f, 9)),
                      x = e.upload(random_e4m3(std::uint64_t{kM} * kK, 10)), xs = e.upload(floats(kM, 0.01f, 0.02f, 11)),
                      y = e.alloc(4ull * kM * kN);
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    if (e.call<185>(w, ws, x, xs, y, kK, kN, kM) != 0) state.SkipWithError("launch failed");
    e.sync();
  }
  quillet::bench::report_flops(state, timer, 2.0 * kM * kN * kK);
}
BENCHMARK(BM_F8RowGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
