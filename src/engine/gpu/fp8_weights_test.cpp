// FP8 weight conversions on the handle: concatenation offsets, the refusals
// that allocate nothing, the tile-linear path through the reusable scratch,
// and the repack and detile outcomes.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/gpu/fp8_weights.hpp"
#include "engine/gpu/test_support.hpp"
#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/testpack/recording_pack.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::engine::gpu {
namespace {

namespace rt = platform::cuda;

std::vector<std::uint8_t> bf16_plane(std::uint64_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(2 * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint16_t b = numeric::f32_to_bf16(static_cast<float>((i * 2654435761u + seed) % 2000) / 100.0f - 10.0f);
    std::memcpy(&out[2 * i], &b, 2);
  }
  return out;
}

std::vector<std::uint8_t> q8_blocks(std::uint64_t values, std::uint32_t seed) {
  std::vector<float> v(values);
  for (std::uint64_t i = 0; i < values; ++i) v[i] = static_cast<float>((i * 40503u + seed) % 1000) / 250.0f - 2.0f;
  std::vector<std::uint8_t> out(values / 32 * 34);
  EXPECT_TRUE(numeric::quantize_q8_0(v, out).has_value());
  return out;
}

// A handle on the built-in pack of a device that carries every FP8 slot.
class Fp8WeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fresh_device(10, 0);
    auto g = open_gpu(0);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    gpu = *g;
  }
  void TearDown() override {
    gpu.reset();
    rt::reset_device_state();
  }
  std::vector<std::uint8_t> read(const DeviceBuffer<std::uint8_t>& b) {
    auto v = gpu->to_host_range_u8(b, 0, b.len());
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<std::uint8_t>{});
  }
  RepackedQ8 q8(std::uint64_t k, std::uint64_t rows, std::uint32_t seed) {
    auto w = q8_0_repack(*gpu, q8_blocks(k * rows, seed), {k, rows});
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }
  GpuRef gpu;
};

TEST_F(Fp8WeightsTest, PairIsTheConcatenationOfItsPlanes) {
  auto a = bf16_plane(4096, 1), b = bf16_plane(8192, 2);
  auto pa = bf16_to_f8w_host(*gpu, a), pb = bf16_to_f8w_host(*gpu, b), pair = bf16_to_f8w_host_pair(*gpu, a, b);
  ASSERT_TRUE(pa && pb && pair);
  auto data = read(pair->data), scales = read(pair->scales);
  ASSERT_EQ(data.size(), 12288u);
  ASSERT_EQ(scales.size(), 384u);
  auto da = read(pa->data), db = read(pb->data), sa = read(pa->scales), sb = read(pb->scales);
  EXPECT_TRUE(std::equal(da.begin(), da.end(), data.begin()));
  EXPECT_TRUE(std::equal(db.begin(), db.end(), data.begin() + 4096));  // B's first element at byte 4096
  EXPECT_TRUE(std::equal(sb.begin(), sb.end(), scales.begin() + 128));  // B's first scale at byte 128

  // The same values through a device buffer give the same planes.
  auto dev = gpu->upload_new<std::uint8_t>(a);
  ASSERT_TRUE(dev);
  auto pd = bf16_to_f8w(*gpu, *dev, a.size());
  ASSERT_TRUE(pd);
  EXPECT_EQ(read(pd->data), da);
  EXPECT_EQ(read(pd->scales), sa);
}

TEST_F(Fp8WeightsTest, LengthRefusalsAllocateNothing) {
  ASSERT_TRUE(gpu->synchronize());
  const auto live = rt::memory_stats().live_allocations;
  auto odd = bf16_plane(40, 3);
  auto r1 = bf16_to_f8w_host(*gpu, odd);
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().to_string().find("bf16 plane must be 32-aligned"), std::string::npos);
  auto r2 = bf16_to_f8w_host_pair(*gpu, odd, bf16_plane(32, 4));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().to_string().find("bf16 planes must be 32-aligned"), std::string::npos);
  auto r3 = bf16_to_f8row(*gpu, std::vector<std::uint8_t>(14), 4, 2);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().to_string(), "CUDA driver: bf16_to_f8row: 14 bytes for [4, 2] bf16 (want 16)");
  auto x = q8(4096, 2, 1), y = q8(2048, 2, 2);
  ASSERT_TRUE(gpu->synchronize());
  const auto with_inputs = rt::memory_stats().live_allocations;
  auto r4 = q8_0_to_f8w_pair(*gpu, x, y);
  ASSERT_FALSE(r4);
  EXPECT_NE(r4.error().to_string().find("fused planes need one in_dim"), std::string::npos);
  RepackedQ8 flat;
  flat.shape = {64};
  auto r5 = q8_0_to_f8row_shaped(*gpu, flat);
  EXPECT_FALSE(r5);
  ASSERT_TRUE(gpu->synchronize());
  EXPECT_EQ(rt::memory_stats().live_allocations, with_inputs);
  EXPECT_GE(with_inputs, live);
}

TEST_F(Fp8WeightsTest, FusedAndLinearFormsOfQ8Weights) {
  auto x = q8(128, 16, 5), y = q8(128, 16, 6);
  auto fx = q8_0_to_f8w(*gpu, x), fy = q8_0_to_f8w(*gpu, y);
  ASSERT_TRUE(fx && fy);
  const RepackedQ8* both[] = {&x, &y};
  auto fused = q8_0_to_f8w_fused(*gpu, both);
  ASSERT_TRUE(fused);
  auto data = read(fused->data);
  auto dx = read(fx->data), dy = read(fy->data);
  ASSERT_EQ(data.size(), dx.size() + dy.size());
  EXPECT_TRUE(std::equal(dx.begin(), dx.end(), data.begin()));
  EXPECT_TRUE(std::equal(dy.begin(), dy.end(), data.begin() + dx.size()));

  // Rows not a multiple of 16: the plain concatenation.
  auto plain = q8_0_to_f8w_lin_fused(*gpu, both, 128, 24, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scales.len(), 128u);
  // 32 rows of 128: one tile; the scratch is grown once and then reused.
  auto lin = q8_0_to_f8w_lin_fused(*gpu, both, 128, 32, true);
  ASSERT_TRUE(lin) << lin.error().to_string();
  EXPECT_EQ(lin->data.len(), 16896u);
  EXPECT_EQ(lin->scales.len(), 4u);
  auto image = read(lin->data);
  EXPECT_EQ(image[16 * 128 + 5], dy[5]);  // image row 16 is y's row 0
  EXPECT_EQ(gpu->f8w_scratch_bytes(), (std::pair<std::uint64_t, std::uint64_t>{4096, 128}));
  const RepackedQ8* one[] = {&x};
  const auto allocs = rt::memory_stats().total_allocations;
  ASSERT_TRUE(q8_0_to_f8w_lin_fused(*gpu, one, 128, 16, true));
  EXPECT_EQ(rt::memory_stats().total_allocations, allocs + 2);  // image and placeholder only
  EXPECT_EQ(gpu->f8w_scratch_bytes().first, 4096u);

  auto rows = q8_0_to_f8row(*gpu, x, 16);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row_scales.len(), 16u);
  auto bad = q8(48, 2, 7);
  auto r48 = q8_0_to_f8row(*gpu, bad, 2);
  ASSERT_FALSE(r48);
  EXPECT_EQ(r48.error().status(), 1);
}

TEST_F(Fp8WeightsTest, RepacksConsumeTheirInputAndReportRefusals) {
  auto x = q8(256, 256, 8);
  auto f = q8_0_to_f8w(*gpu, x);
  ASSERT_TRUE(f);
  auto lin = f8w_repack_lin(*gpu, std::move(*f), 256, 256);
  ASSERT_TRUE(lin);
  EXPECT_EQ(lin->data.len(), 4 * 16896u);
  auto g = q8_0_to_f8w(*gpu, x);
  ASSERT_TRUE(g);
  auto refused = f8w_repack_lin(*gpu, std::move(*g), 4000, 256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 1);

  auto r = q8_0_to_f8row(*gpu, x, 256);
  ASSERT_TRUE(r);
  auto tiled = f8_repack_tiles(*gpu, std::move(*r), 256, 256);
  ASSERT_TRUE(tiled);
  EXPECT_EQ(tiled->tiles.len(), 65536u);
  EXPECT_EQ(tiled->row_scales.len(), 256u);
  EXPECT_FALSE(tiled->detiled.has_value());
  auto detile = f8t_detile(*gpu, *tiled, 256, 256);
  ASSERT_FALSE(detile);
  EXPECT_EQ(detile.error().status(), 801);
  EXPECT_FALSE(tiled->detiled.has_value());

  auto r200 = q8_0_to_f8row(*gpu, q8(256, 200, 9), 200);
  ASSERT_TRUE(r200);
  auto t200 = f8_repack_tiles(*gpu, std::move(*r200), 256, 200);
  ASSERT_FALSE(t200);
  EXPECT_EQ(t200.error().status(), -1);
}

TEST_F(Fp8WeightsTest, EmptySlotsNameTheirOperation) {
  struct Case {
    int slot;
    const char* op;
  };
  for (const auto& c : {Case{249, "bf16_to_f8w"}, Case{379, "bf16_to_f8row"}, Case{137, "q8_0_to_f8w"}}) {
    auto g = gpu->with_fresh_streams();
    ASSERT_TRUE(g);
    (*g)->clear_slot_for_testing(c.slot);
    GpuError e = GpuError::launch(0);
    if (c.slot == 249) e = bf16_to_f8w_host(**g, bf16_plane(32, 1)).error();
    if (c.slot == 379) e = bf16_to_f8row(**g, std::vector<std::uint8_t>(14), 4, 2).error();  // before the length check
    if (c.slot == 137) e = q8_0_to_f8w(**g, q8(32, 1, 1)).error();
    EXPECT_EQ(e.to_string(), std::string("kernel ") + c.op + " missing from the loaded pack");
  }
}

// The recording pack answers 0, so the gate/up detile completes.
TEST_F(Fp8WeightsTest, GuiDetileInterleavesTheRowScales) {
  gpu.reset();
  test::fresh_device();
  auto rec = test::open_recording_gpu();
  ASSERT_TRUE(rec);
  F8tWeight w;
  auto tiles = (*rec)->alloc_zeros<std::uint8_t>(4 * 128);
  auto scales = (*rec)->upload_new<float>(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  ASSERT_TRUE(tiles && scales);
  w.tiles = std::move(*tiles);
  w.row_scales = std::move(*scales);
  ASSERT_TRUE(f8t_detile_gui(**rec, w, 128, 4));
  ASSERT_TRUE(w.gui_row_scales.has_value());
  EXPECT_TRUE(w.gui);
  EXPECT_TRUE(w.detiled.has_value());
  auto v = (*rec)->to_host(*w.gui_row_scales);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1.0f, 3.0f, 2.0f, 4.0f}));
}

}  // namespace
}  // namespace quillet::engine::gpu
