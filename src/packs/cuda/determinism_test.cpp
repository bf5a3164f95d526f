// Reproducibility of the launcher families: the same inputs give the same
// bits whatever the number of workers (1, 4, 16), run after run, and when a
// captured graph replays the launch; at every vector level the CPU has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/sampling_math.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;
using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A launch with the initial contents of every buffer it touches; the state
// after it is the contents of all of them.
struct Case {
  std::string name;
  std::vector<Bytes> buffers;
  std::function<int(Device&, const std::vector<DevPtr>&)> launch;
};

std::vector<DevPtr> upload(Device& dev, const Case& c, std::vector<DevPtr> ptrs = {}) {
  for (std::size_t i = 0; i < c.buffers.size(); ++i) {
    if (ptrs.size() <= i) ptrs.push_back(dev.alloc_bytes(c.buffers[i].size()));
    if (!c.buffers[i].empty())
      rt::cu_memcpy_htod_async(ptrs[i], c.buffers[i].data(), c.buffers[i].size(), dev.stream());
  }
  dev.sync();
  return ptrs;
}

std::vector<Bytes> state(Device& dev, const Case& c, const std::vector<DevPtr>& ptrs) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < c.buffers.size(); ++i) out.push_back(dev.download<std::uint8_t>(ptrs[i], c.buffers[i].size()));
  return out;
}

std::vector<Bytes> run_direct(Device& dev, const Case& c) {
  auto ptrs = upload(dev, c);
  EXPECT_EQ(c.launch(dev, ptrs), 0) << c.name;
  return state(dev, c, ptrs);
}

std::vector<Bytes> run_replayed(Device& dev, const Case& c) {
  auto ptrs = upload(dev, c);
  rt::Graph* g = nullptr;
  rt::GraphExec* exec = nullptr;
  EXPECT_EQ(rt::cu_stream_begin_capture(dev.stream(), rt::CaptureMode::Relaxed), rt::CUDA_SUCCESS);
  EXPECT_EQ(c.launch(dev, ptrs), 0) << c.name;
  EXPECT_EQ(rt::cu_stream_end_capture(dev.stream(), &g), rt::CUDA_SUCCESS);
  EXPECT_EQ(rt::cu_graph_instantiate(&exec, g), rt::CUDA_SUCCESS);
  upload(dev, c, ptrs);  // the capture ran nothing; start from the same inputs anyway
  EXPECT_EQ(rt::cu_graph_launch(exec, dev.stream()), rt::CUDA_SUCCESS);
  auto out = state(dev, c, ptrs);
  rt::cu_graph_exec_destroy(exec);
  rt::cu_graph_destroy(g);
  return out;
}

constexpr std::uint32_t kRows = 64, kDim = 1536;

std::vector<std::uint16_t> bf16_row(const std::vector<float>& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = numeric::f32_to_bf16(v[i]);
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const auto x = bytes_of(random_floats(kRows * kDim, 1)), w = bytes_of(random_floats(kDim, 2, 0.5f, 1.5f));
  const auto d = bytes_of(random_floats(kRows * kDim, 3)), zero = Bytes(kRows * kDim * 4);
  out.push_back({"rmsnorm_batch", {x, w, zero}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<25>(p[0], p[1], p[2], kDim, 1e-6f, kRows);
                 }});
  out.push_back({"add_rmsnorm_batch", {x, d, w, zero}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<108>(p[0], p[1], p[2], p[3], kDim, 1e-6f, kRows);
                 }});
  out.push_back({"layernorm", {x, w, d, zero}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<64>(p[0], p[1], p[2], p[3], kRows, kDim, 1e-5f);
                 }});
  // 256 aligned rows take the four-float variant; the bf16 input the split-or-single one.
  const auto x4 = bytes_of(random_floats(256 * kDim, 4)), h4 = bytes_of(random_floats(256 * kDim, 5));
  out.push_back({"rmsnorm_add_scale", {h4, x4, w}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<175>(p[0], p[1], p[2], kDim, 1e-6f, 0.7f, 256);
                 }});
  out.push_back({"rmsnorm_add_scale2_bf16", {d, bytes_of(bf16_row(random_floats(kRows * kDim, 6))), w},
                 [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<295>(p[0], p[1], p[2], kDim, 1e-6f, 0.7f, kRows, 1);
                 }});
  const std::uint32_t heads = 16, head_dim = 96;
  std::vector<std::uint32_t> pos(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) pos[i] = 7 + 13 * (i / 3);  // repeated positions, too
  const auto q = bytes_of(random_floats(kRows * heads * head_dim, 7)), ppos = bytes_of(pos);
  const auto factors = bytes_of(random_floats(head_dim / 2, 8, 1.0f, 4.0f));
  const float ts = std::pow(10000.0f, -2.0f / head_dim);
  out.push_back({"rope_yarn_batch", {q, ppos}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<26>(p[0], p[1], heads, head_dim, ts, 0.25f, 10.0f, 40.0f, 1.0f, 1.0f, kRows);
                 }});
  out.push_back({"rope_yarn_batch_norm", {q, ppos}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<308>(p[0], p[1], heads, head_dim, ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, kRows);
                 }});
  out.push_back({"rope_factors_batch", {q, ppos, factors}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<168>(p[0], p[1], p[2], heads, head_dim, ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, kRows);
                 }});
  const std::uint32_t vocab = 40000;
  auto logits = random_floats(std::size_t{kRows} * vocab, 9, -8.0f, 8.0f);
  logits[5 * vocab + 17] = logits[5 * vocab + 30000] = 50.0f;  // a tie: the first index wins
  logits[9 * vocab + 3] = std::nanf("");
  std::vector<sampling::SampleRow> rows(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) rows[i] = {1.0f / 0.8f, (i + 0.5f) / kRows, i % 2 ? 2u : 1u, 0};
  out.push_back({"sample_rows", {bytes_of(logits), bytes_of(rows), Bytes(kRows * 4)},
                 [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<142>(p[0], p[1], p[2], kRows, vocab); }});
  out.push_back({"sample_rows_one_block_per_row", {bytes_of(logits), bytes_of(rows), Bytes(kRows * 4)},
                 [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<142>(p[0], p[1], p[2], kRows, vocab - 8000);  // V < 32768
                 }});
  std::vector<sampling::SampleRow> trows(kRows);
  std::vector<sampling::SampleTrunc> trunc(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    trows[i] = {1.0f / 0.8f, (i + 0.5f) / kRows, 5, 0};
    trunc[i] = {i % 3 == 0 ? 0u : 40u, 0.9f, i % 2 ? 0.05f : 0.0f, 0};
  }
  out.push_back({"topk_rows", {bytes_of(logits), bytes_of(rows), Bytes(kRows * 128 * 4)},
                 [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<434>(p[0], p[1], p[2], kRows, vocab, 64u); }});
  out.push_back({"sample_rows_t", {bytes_of(logits), bytes_of(trows), bytes_of(trunc), Bytes(kRows * 4)},
                 [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<435>(p[0], p[1], p[2], p[3], kRows, vocab);
                 }});
  // Element-wise and activations over 64 x 1536 values.
  const std::uint32_t n = kRows * kDim;
  const auto g = bytes_of(random_floats(n, 10, -6.0f, 6.0f)), u = bytes_of(random_floats(n, 11));
  out.push_back({"swiglu", {g, u}, [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<49>(p[0], p[1], n); }});
  out.push_back({"mul_sigmoid", {g, u}, [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<48>(p[0], p[1], n); }});
  out.push_back({"gelu", {g}, [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<65>(p[0], std::uint64_t{n}); }});
  out.push_back({"swiglu_fused", {g, Bytes(n * 2)}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<242>(p[0], p[1], kDim / 2, kRows);
                 }});
  out.push_back({"swiglu_pair", {g}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<355>(p[0], kDim / 2, kRows);
                 }});
  out.push_back({"mul_softplus_head", {g, bytes_of(random_floats(kRows * 16, 12))},
                 [=](Device& dev, const std::vector<DevPtr>& p) { return dev.call<304>(p[0], p[1], 16, kDim / 16, kRows); }});
  out.push_back({"scale_add", {g, u}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<8>(p[0], p[1], 0.3f, n);
                 }});
  // E4M3 weight conversions, activation quantizers and norms over 64 x 1536.
  const auto wb = bytes_of(bf16_row(random_floats(n, 13, -3.0f, 3.0f)));
  const Bytes q8(n), sc(n / 32), rs(kRows * 4);
  out.push_back({"bf16_to_f8w", {wb, q8, sc}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<249>(p[0], p[1], p[2], std::uint64_t{n / 32});
                 }});
  out.push_back({"bf16_to_f8row", {wb, q8, rs}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<379>(p[0], p[1], p[2], kDim, kRows);
                 }});
  out.push_back({"quantize_e4m3", {g, q8, sc}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<97>(p[0], p[1], p[2], n);
                 }});
  out.push_back({"quantize_e4m3_geglu2", {g, Bytes(n / 2), Bytes(n / 64)}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<188>(p[0], p[1], p[2], kDim / 2, kRows);
                 }});
  out.push_back({"quantize_e4m3_row", {g, q8, rs}, [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<184>(p[0], p[1], p[2], kDim, kRows);
                 }});
  out.push_back({"quantize_e4m3_swiglu2_nz", {g, Bytes(n / 4), Bytes(kRows / 2 * 4)},
                 [=](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<359>(p[0], p[1], p[2], kDim / 2, kRows / 2, 2u);
                 }});
  out.push_back({"rmsnorm_e4m3_row", {x, w, q8, rs}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<195>(p[0], p[1], p[2], p[3], kDim, 1e-6f, kRows);
                 }});
  out.push_back({"add_rmsnorm_e4m3_xn", {x, d, w, zero, q8, sc}, [](Device& dev, const std::vector<DevPtr>& p) {
                   return dev.call<253>(p[0], p[1], p[2], p[3], p[4], p[5], kDim, kRows, 1e-6f);
                 }});
  return out;
}

TEST(Determinism, SameBitsForAnyWorkerCountAndOnGraphReplayAtEveryLevel) {
  const auto all = cases();
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel forced(level);
    std::vector<std::vector<Bytes>> first(all.size());
    for (unsigned workers : {1u, 4u, 16u}) {
      Device dev;
      rt::set_worker_threads(workers);
      for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        SCOPED_TRACE(c.name + " at " + std::string(simd::level_name(level)) + " with " + std::to_string(workers) +
                     " workers");
        // Twice: the first run measures the kernel's cost, the second is split by it.
        const auto once = run_direct(dev, c), again = run_direct(dev, c);
        EXPECT_EQ(once, again);
        if (first[i].empty()) first[i] = once;
        EXPECT_EQ(once, first[i]);
        EXPECT_EQ(run_replayed(dev, c), first[i]);
      }
    }
  }
  rt::set_worker_threads(0);
}

}  // namespace
}  // namespace quillet::packs::cuda
