// The FP8 product wrappers on the recording pack: which slot each weight
// marker, row count and device answer leads to, and what it is handed.
#include <gtest/gtest.h>

#include "engine/gpu/fp8_products.hpp"
#include "engine/gpu/test_support.hpp"
#include "packs/cuda/testpack/recording_pack.hpp"
#include "testing/log_capture.hpp"

namespace quillet::engine::gpu {
namespace {

namespace tp = packs::cuda::testpack;

std::vector<int> slots_called() {
  std::vector<int> out;
  for (const auto& c : tp::take_calls()) out.push_back(c.slot);
  return out;
}

class Fp8ProductsTest : public test::RecordingGpuTest {
 protected:
  void SetUp() override {
    test::RecordingGpuTest::SetUp();
    reset_f8_product_state_for_testing();
  }
  void TearDown() override {
    reset_f8_product_state_for_testing();
    tp::reset();
    gpu.reset();
    test::RecordingGpuTest::TearDown();
  }
  // The handle copies the pack's table when it opens: slot changes need a new one.
  void reopen() {
    gpu.reset();
    auto g = test::open_recording_gpu();
    ASSERT_TRUE(g.has_value());
    gpu = *g;
    tp::take_calls();
  }
  // A weight whose scale plane has `marker` elements.
  F8wPlanes weight(std::uint64_t data_len, std::uint64_t marker) {
    auto d = gpu->alloc_zeros<std::uint8_t>(data_len);
    auto s = gpu->alloc_zeros<std::uint8_t>(marker);
    EXPECT_TRUE(d && s);
    return F8wPlanes{std::move(*d), std::move(*s)};
  }
  template <class T>
  DeviceBuffer<T> buf(std::uint64_t n) {
    auto b = gpu->alloc_zeros<T>(n);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }
};

TEST_F(Fp8ProductsTest, RouteByMarkerAndRows) {
  const auto lin = weight(16896 * 4, 4), bs = weight(1 << 16, 8), plain = weight(1 << 16, 64);
  const auto q = buf<std::uint8_t>(4096), s = buf<std::uint8_t>(128);
  const auto ws = buf<float>(4096), out = buf<float>(4096);
  // M = 32 stays on the legacy arm, 33 takes the kt arm.
  ASSERT_TRUE(f8_gemm_lin(*gpu, lin, 256, 256, q.view(), s.view(), ws.view(), out.view(), 32));
  ASSERT_TRUE(f8_gemm_lin(*gpu, lin, 256, 256, q.view(), s.view(), ws.view(), out.view(), 33));
  ASSERT_TRUE(f8_gemm_lin(*gpu, bs, 256, 256, q.view(), s.view(), ws.view(), out.view(), 33));
  ASSERT_TRUE(f8_gemm_lin(*gpu, plain, 256, 256, q.view(), s.view(), ws.view(), out.view(), 33));
  EXPECT_EQ(slots_called(), (std::vector<int>{255, 256, 260, 244}));
  // Empty slots name their operation; the bs scales start after 2 x 128 rows of K.
  tp::clear_slot(260);
  tp::clear_slot(244);
  reopen();
  auto r = f8_gemm_lin(*gpu, bs, 256, 256, q.view(), s.view(), ws.view(), out.view(), 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("f8_gemm_lin_bs") != std::string::npos, true) << r.error().to_string();
  r = f8_gemm_lin(*gpu, plain, 256, 256, q.view(), s.view(), ws.view(), out.view(), 4);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("f8d_gemm_mma_ks"), std::string::npos);
}

TEST_F(Fp8ProductsTest, KtArmUnavailableFallsBackOnceAndForGood) {
  quillet::testing::LogCapture logs;
  const auto lin = weight(16896 * 4, 4);
  const auto q = buf<std::uint8_t>(4096);
  const auto s = buf<std::uint8_t>(128);
  const auto ws = buf<float>(4096);
  const auto out = buf<float>(4096);
  tp::set_status(256, 801);
  ASSERT_TRUE(f8_gemm_lin(*gpu, lin, 256, 256, q.view(), s.view(), ws.view(), out.view(), 33));
  ASSERT_TRUE(f8_gemm_lin(*gpu, lin, 256, 256, q.view(), s.view(), ws.view(), out.view(), 40));
  EXPECT_EQ(slots_called(), (std::vector<int>{256, 255, 255}));
  EXPECT_FALSE(f8_kt_arm_available());
  EXPECT_EQ(logs.matching("the kt arm is unavailable on this die").size(), 1u);
  EXPECT_TRUE(logs.contains("die                              (cc-12 only)"));
  // Any other kt status is the result, without a fallback.
  reset_f8_product_state_for_testing();
  tp::set_status(256, 1);
  auto r = f8_gemm_lin(*gpu, lin, 256, 256, q.view(), s.view(), ws.view(), out.view(), 33);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 1);
  EXPECT_EQ(slots_called(), (std::vector<int>{256}));
}

// Row-scaled tiles on a device whose pack has no row-scaled kt kernel: the
// same "not on this device" answer as the kernel's own, and the route falls
// back to the legacy arm either way.
TEST_F(Fp8ProductsTest, RowScaledKtAnswersNotSupportedWhetherEmptyOrRefusing) {
  const std::uint64_t k = 256;
  const auto linr = weight(256 * (k + 1), 12);
  const auto q = buf<std::uint8_t>(4096);
  const auto s = buf<std::uint8_t>(128);
  const auto ws = buf<float>(4096);
  const auto out = buf<float>(4096);
  for (const bool empty : {true, false}) {
    reset_f8_product_state_for_testing();
    if (empty) {
      tp::clear_slot(285);
    } else {
      tp::reset();
      tp::set_status(285, 801);
    }
    reopen();
    auto direct = f8_gemm_lin_kt(*gpu, linr, 0, q.view(), s.view(), out.view(), k, 256, 40, false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind(), GpuError::Kind::Launch);
    EXPECT_EQ(direct.error().status(), 801);
    ASSERT_TRUE(f8_gemm_lin(*gpu, linr, k, 256, q.view(), s.view(), ws.view(), out.view(), 40));
    const auto calls = tp::take_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().slot, 284);
    // The row scale bytes follow the R x K tile bytes (R = len / (K + 1)).
    EXPECT_EQ(calls.back().args[1].bits, linr.data.addr() + 256 * k);
  }
}

TEST_F(Fp8ProductsTest, SixteenBitAndDenseFormsOfTileImagesUseTheKtArm) {
  const auto lin = weight(16896 * 8, 4);
  const auto q = buf<std::uint8_t>(4096);
  const auto s = buf<std::uint8_t>(128);
  const auto ws = buf<float>(4096);
  const auto out = buf<float>(4096);
  tp::clear_slot(245);
  tp::clear_slot(138);
  reopen();
  ASSERT_TRUE(f8_gemm_w8_o16(*gpu, lin, 128, q.view(), s.view(), out.view(), 256, 128, 4));
  ASSERT_TRUE(f8_gemm_w8(*gpu, lin, 128, q.view(), s.view(), out.view(), 256, 128, 4));
  ASSERT_TRUE(f8_gemm_mma_ks(*gpu, lin, q.view(), s.view(), ws.view(), out.view(), 256, 128, 4));
  const auto calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].slot, 256);
  EXPECT_EQ(calls[0].args[0].bits, lin.data.addr() + 2 * 16896);  // band 1 of K / 128 = 2 tiles
  EXPECT_EQ(calls[0].args[7].as_i32(), 1);
  EXPECT_EQ(calls[1].slot, 256);
  EXPECT_EQ(calls[1].args[7].as_i32(), 0);
  EXPECT_EQ(calls[2].slot, 255);
  // A plain weight: rows from row0 on.
  const auto plain = weight(1 << 16, 2048);
  tp::reset();
  reopen();
  ASSERT_TRUE(f8_gemm_w8(*gpu, plain, 256, q.view(), s.view(), out.view(), 64, 16, 4));
  const auto c = tp::take_calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].slot, 138);
  EXPECT_EQ(c[0].args[0].bits, plain.data.addr() + 256 * 64);
  EXPECT_EQ(c[0].args[1].bits, plain.scales.addr() + 256 * 2);
}

TEST_F(Fp8ProductsTest, DecliningFormsAnswerFalse) {
  const auto lin = weight(16896 * 4, 4), linr = weight(256 * 257, 12);
  const auto q = buf<std::uint8_t>(4096);
  const auto s8 = buf<std::uint8_t>(128);
  const auto sf = buf<float>(64);
  const auto out = buf<float>(4096);
  const QkvOut qkv{out.view(), out.view(), out.view()};
  // The qkv form serves the row-scaled image only.
  auto r = f8_gemm_w8_pc_qkv_r(*gpu, lin, q.view(), sf.view(), sf.view(), qkv, 256, 128, 128, 4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(slots_called().empty());
  r = f8_gemm_w8_pc_qkv_r(*gpu, linr, q.view(), sf.view(), sf.view(), qkv, 256, 128, 128, 4);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // -2 is a decline; another status an error.
  tp::set_status(269, -2);
  r = f8_gemm_lin_gu(*gpu, lin, q.view(), s8.view(), q.view(), s8.view(), 256, 256, 4, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  tp::set_status(360, 1);
  r = f8_gemm_lin_gu(*gpu, lin, q.view(), s8.view(), q.view(), s8.view(), 256, 256, 4, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 1);
  // The split form: marker 4 and a filled slot, once-per-process notice.
  quillet::testing::LogCapture logs;
  r = f8_gemm_lin_split(*gpu, linr, q.view(), s8.view(), out.view(), out.view(), 256, 128, 128, 4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  slots_called();
  r = f8_gemm_lin_split(*gpu, lin, q.view(), s8.view(), out.view(), out.view(), 256, 128, 128, 4);
  r = f8_gemm_lin_split(*gpu, lin, q.view(), s8.view(), out.view(), out.view(), 256, 128, 128, 4);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(logs.matching("DN split GEMM engaged: in=256 out=128|128 r=4").size(), 1u);
  const auto calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[5].bits, 128u);  // N1, then K, then N1 + N2
  EXPECT_EQ(calls[0].args[6].bits, 256u);
  EXPECT_EQ(calls[0].args[7].bits, 256u);
  tp::clear_slot(310);
  reopen();
  r = f8_gemm_lin_split(*gpu, lin, q.view(), s8.view(), out.view(), out.view(), 256, 128, 128, 4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(Fp8ProductsTest, DetiledTileKernelOnlyFromItsRowGate) {
  F8tWeight w{buf<std::uint8_t>(256 * 256), buf<float>(256), buf<std::uint8_t>(256 * 256), 0, std::nullopt, false};
  const auto q = buf<std::uint8_t>(4096);
  const auto s = buf<float>(64);
  const auto ws = buf<float>(4096);
  const auto out = buf<float>(4096);
  for (const std::uint64_t m : {7u, 8u}) ASSERT_TRUE(f8t_gemm(*gpu, w, 1, q.view(), s.view(), ws.view(), out.view(), 256, 128, m));
  set_f8_detile_row_gate(32);
  ASSERT_TRUE(f8t_gemm(*gpu, w, 1, q.view(), s.view(), ws.view(), out.view(), 256, 128, 31));
  const auto calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].slot, 187);
  EXPECT_EQ(calls[0].args[0].bits, w.tiles.addr() + 2 * 16384);
  EXPECT_EQ(calls[0].args[1].bits, w.row_scales.addr() + 128 * 4);
  EXPECT_EQ(calls[1].slot, 372);
  EXPECT_EQ(calls[1].args[0].bits, w.detiled->addr() + 128 * 256);
  EXPECT_EQ(calls[2].slot, 187);
  // The kept-partials form starts nz at 1 and returns it.
  auto nz = f8t_gemm2(*gpu, w, q.view(), s.view(), ws.view(), out.view(), 256, 128, 4);
  ASSERT_TRUE(nz);
  EXPECT_EQ(*nz, 1u);
  const auto c = tp::take_calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].slot, 200);
  EXPECT_EQ(c[0].args[9].as_i32(), 1);
  // Without the detiled copy the flat forms fail before any launch.
  w.detiled.reset();
  auto b16 = f8cut_gemm_b16(*gpu, w, 0, q.view(), s.view(), out.view(), 256, 128, 4);
  ASSERT_FALSE(b16);
  EXPECT_NE(b16.error().to_string().find("f8cut flat"), std::string::npos);
  auto gl = f8cut_gemm_gluq(*gpu, w, q.view(), s.view(), ws.view(), 256, 64, 4, 1);
  ASSERT_FALSE(gl);
  EXPECT_NE(gl.error().to_string().find("gluq flat"), std::string::npos);
  EXPECT_TRUE(tp::take_calls().empty());
}

TEST_F(Fp8ProductsTest, LinGemvHandsCountersAndRanges) {
  const std::uint64_t k = 256;
  const auto lin = weight(16896 * 2 * 4, 4);
  const auto x = buf<float>(k), out = buf<float>(1024), part = buf<float>(1024);
  const auto counters = buf<std::uint32_t>(64);
  ASSERT_TRUE(f8lin_gemv(*gpu, lin, x.view(), out.view(), part.view(), std::nullopt, 0, k, 256));
  ASSERT_TRUE(f8lin_gemv_range(*gpu, lin, x.view(), out.view(), 16, part.view(), 128, counters.view(), 8, k, 128));
  const auto calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[2].bits, part.addr());
  EXPECT_EQ(calls[0].args[3].bits, out.addr());
  EXPECT_EQ(calls[0].args[4].bits, 0u);
  EXPECT_EQ(calls[1].args[0].bits, lin.data.addr() + (k / 128) * 16896);
  EXPECT_EQ(calls[1].args[2].bits, part.addr() + 128 * 4);
  EXPECT_EQ(calls[1].args[3].bits, out.addr() + 16 * 4);
  EXPECT_EQ(calls[1].args[4].bits, counters.addr() + 8 * 4);
}

}  // namespace
}  // namespace quillet::engine::gpu
