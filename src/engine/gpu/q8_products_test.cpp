// Q8_0 product and quantizer wrappers: slot and argument order through the
// recording pack, host refusals that launch nothing, the member choice, and
// one quantize-then-multiply road on the built-in pack.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/gpu/q8_products.hpp"
#include "engine/gpu/test_support.hpp"
#include "numeric/activations.hpp"
#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::engine::gpu {
namespace {

using test::Bits;
using test::fb;

// Fixed fake addresses for the recording pack.
template <class T>
DeviceView<T> at(std::uint64_t addr, std::uint64_t len = 1) {
  return DeviceView<T>{addr, len};
}

class Q8ProductsRecording : public test::RecordingGpuTest {
 protected:
  std::vector<std::uint64_t> shape{256, 96};
  RepackedQ8Weight w{shape, at<std::uint8_t>(0x1000, 256 * 96), at<std::uint8_t>(0x2000, 2 * 8 * 96)};
  Q8Activations x{at<std::int8_t>(0x3000), at<float>(0x4000)};
  DeviceView<float> y = at<float>(0x5000), bias = at<float>(0x6000), ws = at<float>(0x7000), xf = at<float>(0x8000);
  MmqActivations act = at<std::uint8_t>(0x9000);
};

TEST_F(Q8ProductsRecording, ArgumentOrderOfEveryMember) {
  struct Case {
    const char* what;
    std::function<GpuResult<void>()> call;
    int slot;
    Bits words;
  };
  const std::uint64_t sms = gpu->sm_count();
  const Case cases[] = {
      {"mma", [&] { return q8_0_gemm_mma(*gpu, w, x, y, 7); }, 81, {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 256, 96, 7}},
      {"mt", [&] { return q8_0_gemm_mt_dp4a(*gpu, w, x, y, 20); }, 63, {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 256, 96, 20}},
      {"mmq", [&] { return q8_0_gemm_mmq(*gpu, w, act, &ws, y, 300); }, 83,
       {0x1000, 0x2000, 0x9000, 0x7000, 0x5000, 256, 96, 300}},
      {"mmq_b", [&] { return q8_0_gemm_mmq_b(*gpu, w, act, &bias, nullptr, y, 300); }, 145,
       {0x1000, 0x2000, 0x9000, 0x6000, 0, 0x5000, 256, 96, 300}},
      {"hi", [&] { return q8_0_gemm_mmq_hi(*gpu, w, act, y, 2000); }, 109, {0x1000, 0x2000, 0x9000, 0x5000, 256, 96, 2000}},
      {"pipe", [&] { return q8_0_gemm_mmq_pipe(*gpu, w, act, nullptr, y, 2000); }, 110,
       {0x1000, 0x2000, 0x9000, 0, 0x5000, 256, 96, 2000}},
      {"pipe_sk", [&] { return q8_0_gemm_mmq_pipe_sk(*gpu, w, act, y, &ws, 2000); }, 141,
       {0x1000, 0x2000, 0x9000, 0x5000, 0x7000, 256, 96, 2000, sms}},
      {"repacked", [&] { return q8_0_gemm_repacked(*gpu, w, &bias, xf, y, 3); }, 58,
       {0x1000, 0x2000, 0x6000, 0x8000, 0x5000, 256, 96, 3}},
      {"repacked_mt", [&] { return q8_0_gemm_repacked_mt(*gpu, w, nullptr, xf, y, 9); }, 62,
       {0x1000, 0x2000, 0, 0x8000, 0x5000, 256, 96, 9}},
      {"gemv", [&] { return q8_0_gemv_repacked(*gpu, w, nullptr, xf, y); }, 53, {0x1000, 0x2000, 0, 0x8000, 0x5000, 256, 96}},
      {"mma_ks", [&] { return q8_0_gemm_mma_ks(*gpu, w, x, ws, y, 12); }, 100,
       {0x1000, 0x2000, 0x3000, 0x4000, 0x7000, 0x5000, 256, 96, 12}},
      {"mma_ks_b", [&] { return q8_0_gemm_mma_ks_b(*gpu, w, &bias, x, ws, y, 12); }, 144,
       {0x1000, 0x2000, 0x3000, 0x4000, 0x6000, 0x7000, 0x5000, 256, 96, 12}},
      {"quantize_q8", [&] { return quantize_q8(*gpu, xf, x, 100); }, 19, {0x8000, 0x3000, 0x4000, 100}},
      {"relu2", [&] { return quantize_q8_relu2(*gpu, xf, x, 64); }, 451, {0x8000, 0x3000, 0x4000, 64}},
      {"mmq quant", [&] { return quantize_q8_mmq(*gpu, xf, act, 4096, 65); }, 82, {0x8000, 0x9000, 4096, 65}},
      {"glu swish", [&] { return quantize_q8_mmq_glu(*gpu, xf, bias, act, 64, 2, true); }, 86,
       {0x8000, 0x6000, 0x9000, 64, 2}},
      {"glu gelu", [&] { return quantize_q8_mmq_glu(*gpu, xf, bias, act, 64, 2, false); }, 176,
       {0x8000, 0x6000, 0x9000, 64, 2}},
      {"addnorm", [&] { return add_rmsnorm_quant_mmq(*gpu, xf, 0x6000, false, ws, 0, act, 64, 3, 0.5f); }, 87,
       {0x8000, 0x6000, 0x7000, 0, 0x9000, 64, 3, fb(0.5f)}},
      {"addnorm b16", [&] { return add_rmsnorm_quant_mmq(*gpu, xf, 0x6000, true, ws, 0x5000, act, 64, 3, 0.5f); }, 247,
       {0x8000, 0x6000, 0x7000, 0x5000, 0x9000, 64, 3, fb(0.5f)}},
      {"f16", [&] { return f16_gemm_trace_acc(*gpu, at<std::uint16_t>(0xA000), at<std::uint16_t>(0xB000), y, 64, 8, 2); },
       383, {0xA000, 0xB000, 0x5000, fb(1.0f), 64, 8, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(test::take_one(c.slot), c.words);
  }
}

TEST_F(Q8ProductsRecording, SegmentsAndPairsAreCheckedBeforeLaunch) {
  std::vector<std::uint64_t> s2{256, 16}, s4{512, 16};
  RepackedQ8Weight a{s2, at<std::uint8_t>(0x10, 4096), at<std::uint8_t>(0x20)};
  RepackedQ8Weight b{s4, at<std::uint8_t>(0x30, 8192), at<std::uint8_t>(0x40)};
  const Q8Segment four[] = {{&a, y}, {&a, y}, {&a, y}, {&a, y}};
  auto r = q8_0_gemv_repacked_multi(*gpu, four, xf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "1..=3 segments");
  const Q8Segment mixed[] = {{&a, y}, {&b, y}};
  r = q8_0_gemv_repacked_multi(*gpu, mixed, xf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "segments share in_dim");
  r = q8_0_gemm_repacked_x2(*gpu, a, b, xf, y, y, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "x2 weights must share in_dim");
  r = q8_0_gemv_dp4a_nc_multi(*gpu, std::span<const Q8Segment>{}, x, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "1..=4 segments");
  // A released quant plane (a 32-byte placeholder) is never read.
  RepackedQ8Weight released{shape, at<std::uint8_t>(0x50, 32), at<std::uint8_t>(0x60)};
  r = q8_0_gemm_mma(*gpu, released, x, y, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GpuError::Kind::Unsupported);
  DeviceTensor f16{{64, 8}, models::GgmlType::Kind::F16, {}};
  r = q8_0_gemm(*gpu, f16, nullptr, xf, y, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "tensor <q8_0_gemm weight>: no dequant kernel for F16 in the loaded pack");
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());

  const Q8Segment two[] = {{&a, y}, {&a, bias}};
  ASSERT_TRUE(q8_0_gemv_dp4a_nc_multi(*gpu, two, x, 3).has_value());
  EXPECT_EQ(test::take_one(320), (Bits{0x10, 0x20, 0, 0x5000, 16, 0x10, 0x20, 0, 0x6000, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0x3000, 0x4000, 256, 2, 3}));
  ASSERT_TRUE(q8_0_gemm_repacked_x2(*gpu, a, a, xf, y, bias, 5).has_value());
  EXPECT_EQ(test::take_one(164), (Bits{0x10, 0x20, 0x10, 0x20, 0x8000, 0x5000, 0x6000, 256, 16, 16, 5}));
}

TEST_F(Q8ProductsRecording, EmptySlotsAreMissingOps) {
  gpu->clear_slot_for_testing(81);
  gpu->clear_slot_for_testing(247);
  auto r = q8_0_gemm_mma(*gpu, w, x, y, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "kernel q8_0_gemm_mma missing from the loaded pack");
  r = add_rmsnorm_quant_mmq(*gpu, xf, 0, true, ws, 0, act, 64, 1, 1e-5f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "kernel add_rmsnorm_quant_mmq missing from the loaded pack");
}

TEST_F(Q8ProductsRecording, MemberChoice) {
  struct Case {
    const char* hi_min;
    std::uint32_t family;
    std::uint32_t m;
    std::uint64_t k;
    bool scratch;
    std::vector<int> cleared;
    Q8GemmMember want;
  };
  const Case cases[] = {
      {nullptr, 0, 64, 4096, false, {}, Q8GemmMember::Mma},
      {nullptr, 0, 65, 4096, false, {}, Q8GemmMember::Mmq},
      {nullptr, 0, 1025, 4096, false, {}, Q8GemmMember::MmqPipe},
      {nullptr, 0, 1025, 4096, true, {}, Q8GemmMember::MmqPipeSk},
      {nullptr, 0, 1025, 4000, true, {}, Q8GemmMember::MmqHi},
      {nullptr, 0, 1025, 4000, true, {109}, Q8GemmMember::Mmq},
      {nullptr, 0, 1024, 4096, true, {}, Q8GemmMember::Mmq},
      {"32", 0, 300, 4096, false, {}, Q8GemmMember::Mmq},  // below 64: ignored
      {"256", 0, 300, 4096, false, {}, Q8GemmMember::MmqPipe},
      {nullptr, 128, 300, 4096, false, {}, Q8GemmMember::MmqPipe},
      {"2048", 128, 300, 4096, false, {}, Q8GemmMember::Mmq},  // the switch wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.hi_min ? c.hi_min : "unset") << " m " << c.m << " k " << c.k);
    quillet::testing::ScopedEnv env("QUILLET_MMQ_HI_MIN",
                                    c.hi_min ? std::optional<std::string_view>(c.hi_min) : std::nullopt);
    reset_mmq_hi_min_for_testing();
    if (c.family != 0) set_mmq_hi_min_default(c.family);
    auto fresh = gpu->with_fresh_streams();
    ASSERT_TRUE(fresh.has_value());
    for (int s : c.cleared) (*fresh)->clear_slot_for_testing(s);
    EXPECT_EQ(q8_gemm_route(**fresh, c.m, c.k, c.scratch), c.want);
  }
  reset_mmq_hi_min_for_testing();
  EXPECT_EQ(q8_gemm_route_bias(*gpu, 4), Q8BiasMember::GemvDp4aNcB);
  EXPECT_EQ(q8_gemm_route_bias(*gpu, 64), Q8BiasMember::MmaKsB);
  EXPECT_EQ(q8_gemm_route_bias(*gpu, 512), Q8BiasMember::MmqPipe);
  EXPECT_EQ(q8_gemm_route_bias(*gpu, 300), Q8BiasMember::MmqB);
  EXPECT_EQ(q8_gemm_route_q8(4, 1000, 0), Q8ActMember::GemvDp4aNc);
  EXPECT_EQ(q8_gemm_route_q8(5, 1000, 512000), Q8ActMember::MmaKs);
  EXPECT_EQ(q8_gemm_route_q8(5, 1000, 511999), Q8ActMember::MtDp4a);
  EXPECT_EQ(q8_gemm_route_q8(65, 1000, 1 << 30), Q8ActMember::MtDp4a);
}

// Quantize and multiply on the built-in pack, against the dequantized product.
using Q8ProductsBuiltin = test::BuiltinGpuTest;

TEST_F(Q8ProductsBuiltin, QuantizeThenMultiplyMatchesTheDequantizedProduct) {
  const std::uint32_t k = 256, n = 40, m = 70;
  std::vector<float> wv(k * n), xv(k * m);
  for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = std::sin(0.37f * i);
  for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.11f * i);
  std::vector<std::uint8_t> raw(k * n / 32 * 34);
  ASSERT_TRUE(numeric::quantize_q8_0(wv, raw).has_value());
  auto weight = q8_0_repack(*gpu, raw, {k, n});
  ASSERT_TRUE(weight.has_value());
  std::vector<float> deq(k * n);
  ASSERT_TRUE(numeric::dequantize_q8_0(raw, deq).has_value());

  auto x = gpu->upload_new<float>(xv);
  auto q = gpu->alloc<std::int8_t>(k * m);
  auto s = gpu->alloc<float>(k * m / 32);
  auto act = gpu->alloc<std::uint8_t>(k / 128 * 128 * 144);
  auto y = gpu->alloc<float>(n * m);
  ASSERT_TRUE(x && q && s && act && y);
  const Q8Activations qa{q->view(), s->view()};
  ASSERT_TRUE(quantize_q8(*gpu, x->view(), qa, k * m).has_value());
  ASSERT_TRUE(quantize_q8_mmq(*gpu, x->view(), act->view(), k, m).has_value());

  auto check = [&](const char* what) {
    auto got = gpu->to_host(*y);
    ASSERT_TRUE(got.has_value());
    for (std::uint32_t r = 0; r < m; ++r)
      for (std::uint32_t c = 0; c < n; ++c) {
        double want = 0.0;
        for (std::uint32_t i = 0; i < k; ++i) want += double(deq[c * k + i]) * xv[r * k + i];
        ASSERT_NEAR((*got)[r * n + c], want, 0.02 * std::sqrt(double(k))) << what << " " << r << " " << c;
      }
  };
  ASSERT_TRUE(q8_0_gemm_mma(*gpu, weight->view(), qa, y->view(), m).has_value());
  check("mma");
  ASSERT_TRUE(q8_0_gemm_mmq(*gpu, weight->view(), act->view(), nullptr, y->view(), m).has_value());
  check("mmq");
  ASSERT_TRUE(q8_0_gemm_repacked(*gpu, weight->view(), nullptr, x->view(), y->view(), m).has_value());
  check("repacked");
}

}  // namespace
}  // namespace quillet::engine::gpu
