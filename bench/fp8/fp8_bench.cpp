// E4M3 weight conversions of one 4096 x 4096 weight on the host device layer,
// against the memcpy yardstick of the same run: BF16 and Q8_0 planes to
// block-scaled (f8w) and row-scaled (f8row) E4M3, and the re-tiling of f8w
// planes into the tile-linear image and of f8row data into the tile image.
// Bytes counted are the planes read plus the planes written. Conversions run
// once per weight at load; the real time per iteration is what a load pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "platform/cuda/control.hpp"
#include "yardstick/pack_env.hpp"
#include "yardstick/yardstick.hpp"

namespace {

namespace rt = quillet::platform::cuda;
using Env = quillet::bench::PackEnv;

constexpr std::uint32_t kK = 4096, kRows = 4096;
constexpr std::uint64_t kN = std::uint64_t{kK} * kRows;

// A device that carries every conversion and repack slot.
Env& env() {
  static Env& e = [] -> Env& {
    rt::DeviceProfile p;
    p.cc_major = 10;
    p.cc_minor = 0;
    p.sm_count = 148;
    rt::set_device_profile(p);
    return quillet::bench::pack_env();
  }();
  return e;
}

struct Inputs {
  rt::DevicePtr bf16 = 0, q8 = 0, q8d = 0;
};
const Inputs& inputs() {
  static const Inputs in = [] {
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.02f);
    std::vector<std::uint16_t> b(kN), scales(kN / 32);
    std::vector<std::int8_t> q(kN);
    for (auto& v : b) v = quillet::numeric::f32_to_bf16(d(rng));
    for (std::uint64_t i = 0; i < kN; ++i) q[i] = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    for (auto& s : scales) s = quillet::numeric::f32_to_f16(0.0005f + (rng() % 100) * 1e-5f);
    Env& e = env();
    return Inputs{e.upload(b), e.upload(q), e.upload(scales)};
  }();
  return in;
}

enum class Conv { Bf16F8w, Bf16F8row, Q8F8w, Q8F8row, RepackLin, RepackTiles };

void BM_Fp8Convert(benchmark::State& state, Conv c) {
  Env& e = env();
  const Inputs& in = inputs();
  const rt::DevicePtr data = e.alloc(kN), scales = e.alloc(kN / 32), rows = e.alloc(4ull * kRows);
  const rt::DevicePtr image = e.alloc(kN + kN / 32);
  double bytes = 0;
  switch (c) {
    case Conv::Bf16F8w: bytes = 2.0 * kN + kN + kN / 32.0; break;
    case Conv::Bf16F8row: bytes = 2.0 * kN + kN + 4.0 * kRows; break;
    case Conv::Q8F8w: bytes = kN + kN / 16.0 + kN + kN / 32.0; break;
    case Conv::Q8F8row: bytes = kN + kN / 16.0 + kN + 4.0 * kRows; break;
    case Conv::RepackLin: bytes = 2.0 * (kN + kN / 32.0); break;
    case Conv::RepackTiles: bytes = 2.0 * kN; break;
  }
  int bad = 0;
  if (c == Conv::RepackLin) bad |= e.call<249>(in.bf16, data, scales, kN / 32);
  e.sync();
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    switch (c) {
      case Conv::Bf16F8w: bad |= e.call<249>(in.bf16, data, scales, kN / 32); break;
      case Conv::Bf16F8row: bad |= e.call<379>(in.bf16, data, rows, kK, kRows); break;
      case Conv::Q8F8w: bad |= e.call<137>(in.q8, in.q8d, data, scales, kN / 32); break;
      case Conv::Q8F8row: bad |= e.call<183>(in.q8, in.q8d, data, rows, kK, kRows); break;
      case Conv::RepackLin: bad |= e.call<254>(data, scales, image, kK, kRows); break;
      case Conv::RepackTiles: bad |= e.call<186>(data, image, kK, kRows); break;
    }
    e.sync();
  }
  if (bad != 0) state.SkipWithError("launch failed");
  quillet::bench::report_bytes(state, timer, bytes);
  e.free(data), e.free(scales), e.free(rows), e.free(image);
}
BENCHMARK_CAPTURE(BM_Fp8Convert, bf16_to_f8w, Conv::Bf16F8w)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp8Convert, bf16_to_f8row, Conv::Bf16F8row)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp8Convert, q8_0_to_f8w, Conv::Q8F8w)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp8Convert, q8_0_to_f8row, Conv::Q8F8row)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp8Convert, f8w_repack_lin, Conv::RepackLin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Fp8Convert, f8_repack_tiles, Conv::RepackTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
