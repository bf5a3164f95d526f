#include "engine/gpu/ops_moe.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/gpu/test_support.hpp"

namespace quillet::engine::gpu {
namespace {

using models::GgmlType;
using test::Bits;
using test::fb;

template <class T>
DeviceView<T> at(std::uint64_t addr) {
  return DeviceView<T>{addr, 1};
}

class MoeWrapperTest : public test::RecordingGpuTest {
 protected:
  const std::uint64_t q8_shape[3] = {2048, 768, 64};
  const std::uint64_t down_shape[3] = {768, 2048, 64};
  RepackedQ8Weight gate{q8_shape, at<std::uint8_t>(0x10000), at<std::uint8_t>(0x11000)};
  RepackedQ8Weight up{q8_shape, at<std::uint8_t>(0x12000), at<std::uint8_t>(0x13000)};
  RepackedQ8Weight down{down_shape, at<std::uint8_t>(0x14000), at<std::uint8_t>(0x15000)};
  DeviceView<std::uint32_t> ids = at<std::uint32_t>(0x1000);
  DeviceView<float> w = at<float>(0x2000), out = at<float>(0x3000), logits = at<float>(0x4000);
  MoePairLists lists{at<std::uint32_t>(0x5000), at<std::uint32_t>(0x6000), at<std::uint32_t>(0x7000)};
  Q8Act x{at<std::int8_t>(0x8000), at<float>(0x9000)};
  Q8Act h{at<std::int8_t>(0xA000), at<float>(0xB000)};

  RepackedKQ kq(GgmlType::Kind kind, std::uint64_t k, std::uint64_t n, cu::DevicePtr base) {
    return RepackedKQ{{k, n, 64}, kind, DeviceBuffer<std::uint8_t>(base, 1, nullptr),
                      DeviceBuffer<std::uint8_t>(base + 0x100, 1, nullptr)};
  }
};

TEST_F(MoeWrapperTest, ArgumentOrderOfRoutingAlignmentAndCombine) {
  const Gpu& g = *gpu;
  struct Case {
    std::function<GpuResult<void>()> run;
    int slot;
    Bits want;
  };
  const Case cases[] = {
      {[&] { return moe_topk_scaled(g, logits, w, 128, 8, ids, out, 5); }, 231, {0x4000, 0x2000, 128, 8, 0x1000, 0x3000, 5}},
      {[&] { return moe_topk_softmax_all(g, logits, 64, 6, ids, out, 3); }, 381, {0x4000, 64, 6, 0x1000, 0x3000, 3}},
      {[&] { return moe_scale_w(g, out, ids, w, 40); }, 221, {0x3000, 0x1000, 0x2000, 40}},
      {[&] { return moe_uniq_hist(g, ids, 40, 128, 0xDEAD00); }, 241, {0x1000, 40, 128, 0xDEAD00}},
      {[&] { return moe_head(g, logits, w, out, at<float>(0xC000), at<float>(0xD000), x.q, x.d, 2048, 1e-6f, 7); }, 230,
       {0x4000, 0x2000, 0x3000, 0xC000, 0xD000, 0x8000, 0x9000, 2048, fb(1e-6f), 7}},
      {[&] { return moe_tail(g, logits, w, out, at<float>(0xC000), at<float>(0xD000), at<float>(0xE000), 2048, 1e-6f, 0.5f, 7); },
       232, {0x4000, 0x2000, 0x3000, 0xC000, 0xD000, 0xE000, 2048, fb(1e-6f), fb(0.5f), 7}},
      {[&] { return moe_align(g, ids, lists, 3, 2, 4, 5); }, 35, {0x1000, 0x5000, 0x6000, 0x7000, 3, 2, 4, 5}},
      {[&] { return moe_align_bm(g, ids, lists, 3, 2, 4, 64, 5); }, 147, {0x1000, 0x5000, 0x6000, 0x7000, 3, 2, 4, 64, 5}},
      {[&] { return moe_slot_combine(g, w, out, 2048, 8, 9); }, 92, {0x2000, 0x3000, 2048, 8, 9}},
      {[&] { return moe_slot_combine_bf16(g, at<std::uint16_t>(0x2000), out, 2048, 8, 9); }, 166, {0x2000, 0x3000, 2048, 8, 9}},
      {[&] { return batched_copy(g, at<std::uint64_t>(0xF000), 12); }, 91, {0xF000, 12}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(cases[i].run().has_value()) << i;
    EXPECT_EQ(test::take_one(cases[i].slot), cases[i].want) << i;
  }
}

TEST_F(MoeWrapperTest, ArgumentOrderOfTheQ8_0ExpertProducts) {
  const Gpu& g = *gpu;
  const Bits gu = {0x10000, 0x11000, 0x12000, 0x13000};
  auto cat = [](Bits a, const Bits& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::function<GpuResult<void>()> run;
    int slot;
    Bits want;
  };
  const Case cases[] = {
      {[&] { return q8_0_moe_gate_up_dp4a(g, gate, up, ids, x, out, 8, 3); }, 101,
       cat(gu, {0x1000, 0x8000, 0x9000, 0x3000, 2048, 768, 8, 3})},
      {[&] { return q8_0_moe_gate_up_geglu(g, gate, up, ids, x, out, 8, 3); }, 220,
       cat(gu, {0x1000, 0x8000, 0x9000, 0x3000, 2048, 768, 8, 3})},
      {[&] { return q8_0_moe_gu_dec2_geglu(g, gate, up, ids, x, out, 8, 3); }, 228,
       cat(gu, {0x1000, 0x8000, 0x9000, 0x3000, 2048, 768, 8, 3})},
      {[&] { return q8_0_moe_up_relu2(g, up, ids, x, out, 1, 3); }, 415,
       {0x12000, 0x13000, 0x1000, 0x8000, 0x9000, 0x3000, 2048, 768, 1, 3}},
      {[&] { return q8_0_moe_up_relu2_dec2(g, up, ids, x, out, 6, 3, 0); }, 450,
       {0x12000, 0x13000, 0x1000, 0x8000, 0x9000, 0x3000, 2048, 768, 6, 3, 0}},
      {[&] { return q8_0_moe_gate_up_sorted(g, gate, up, lists, x, out, 11); }, 104,
       cat(gu, {0x5000, 0x7000, 0x8000, 0x9000, 0x3000, 2048, 768, 11})},
      {[&] { return q8_0_moe_up_relu2_sorted(g, up, lists, x, out, 11); }, 416,
       {0x12000, 0x13000, 0x5000, 0x7000, 0x8000, 0x9000, 0x3000, 2048, 768, 11}},
      {[&] { return q8_0_moe_gate_up_mma(g, gate, up, lists, x, h, 11, 64); }, 106,
       cat(gu, {0x5000, 0x7000, 0x8000, 0x9000, 0xA000, 0xB000, 2048, 768, 11, 64})},
      {[&] { return q8_0_moe_gate_up_mma_geglu(g, gate, up, lists, x, h, 11, 32); }, 222,
       cat(gu, {0x5000, 0x7000, 0x8000, 0x9000, 0xA000, 0xB000, 2048, 768, 11, 32})},
      {[&] { return q8_0_moe_down_dp4a(g, down, ids, w, h, out, 8, 3); }, 102,
       {0x14000, 0x15000, 0x1000, 0x2000, 0xA000, 0xB000, 0x3000, 768, 2048, 8, 3}},
      {[&] { return q8_0_moe_dn_dec2(g, down, ids, w, h, out, 8, 3); }, 229,
       {0x14000, 0x15000, 0x1000, 0x2000, 0xA000, 0xB000, 0x3000, 768, 2048, 8, 3}},
      {[&] { return q8_0_moe_down_sorted(g, down, lists, w, h, out, 8, 11); }, 105,
       {0x14000, 0x15000, 0x5000, 0x6000, 0x7000, 0x2000, 0xA000, 0xB000, 0x3000, 768, 2048, 8, 11}},
      {[&] { return q8_0_moe_down_mma(g, down, lists, w, h, out, 8, 11, 64); }, 107,
       {0x14000, 0x15000, 0x5000, 0x6000, 0x7000, 0x2000, 0xA000, 0xB000, 0x3000, 768, 2048, 8, 11, 64}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(cases[i].run().has_value()) << i;
    EXPECT_EQ(test::take_one(cases[i].slot), cases[i].want) << i;
  }
}

TEST_F(MoeWrapperTest, KquantExpertProductsPassTypeIdsAndSumsOnlyWhenNeeded) {
  const Gpu& g = *gpu;
  const RepackedKQ q4 = kq(GgmlType::Kind::Q4K, 2048, 768, 0x20000), q6 = kq(GgmlType::Kind::Q6K, 2048, 768, 0x30000),
                   iq = kq(GgmlType::Kind::Iq4Xs, 768, 2048, 0x40000);
  const DeviceView<float> sums = at<float>(0xC000);
  const KqAct xa{x.q, x.d, &sums}, ha{h.q, h.d, &sums};
  ASSERT_TRUE(kquant_moe_gate_up(g, q4, q6, ids, xa, out, 8, 3).has_value());
  EXPECT_EQ(test::take_one(214), (Bits{0x20000, 0x20100, 0x30000, 0x30100, 0x1000, 0x8000, 0x9000, 0xC000, 0x3000, 2048,
                                       768, 8, 3, 12, 14}));
  ASSERT_TRUE(kquant_moe_down(g, iq, ids, w, ha, out, 8, 3).has_value());
  EXPECT_EQ(test::take_one(215), (Bits{0x40000, 0x40100, 0x1000, 0x2000, 0xA000, 0xB000, 0, 0x3000, 768, 2048, 8, 3, 23}));
  ASSERT_TRUE(kquant_moe_gate_up_mma(g, q4, q4, lists, xa, h, 252).has_value());
  EXPECT_EQ(test::take_one(216), (Bits{0x20000, 0x20100, 0x20000, 0x20100, 0x5000, 0x7000, 0x8000, 0x9000, 0xC000, 0xA000,
                                       0xB000, 2048, 768, 252, 12}));
  ASSERT_TRUE(kquant_moe_down_mma(g, iq, lists, w, ha, out, 8, 252).has_value());
  EXPECT_EQ(test::take_one(217), (Bits{0x40000, 0x40100, 0x5000, 0x6000, 0x7000, 0x2000, 0xA000, 0xB000, 0, 0x3000, 768,
                                       2048, 8, 252, 23}));
  auto mixed = kquant_moe_gate_up_mma(g, q4, q6, lists, xa, h, 252);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().to_string(), "sorted kq pair shares one dtype");
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());
}

TEST_F(MoeWrapperTest, EmptySlotsNameTheirOperationAndLaunchNothing) {
  Gpu& g = *gpu;
  for (int slot : {106, 214, 35, 231}) g.clear_slot_for_testing(slot);
  const RepackedKQ q4 = kq(GgmlType::Kind::Q4K, 2048, 768, 0x20000);
  EXPECT_EQ(q8_0_moe_gate_up_mma(g, gate, up, lists, x, h, 1, 32).error().to_string(),
            "kernel q8_0_moe_gate_up_mma missing from the loaded pack");
  EXPECT_EQ(kquant_moe_gate_up(g, q4, q4, ids, KqAct{x.q, x.d}, out, 8, 3).error().to_string(),
            "kernel kquant_moe_gate_up missing from the loaded pack");
  EXPECT_EQ(moe_align(g, ids, lists, 1, 1, 1, 1).error().to_string(), "kernel moe_align missing from the loaded pack");
  EXPECT_EQ(moe_topk_scaled(g, logits, w, 8, 2, ids, out, 1).error().to_string(),
            "kernel moe_topk_scaled missing from the loaded pack");
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());
  EXPECT_EQ(moe_align_blocks(6, 4, 32), 5u);
  EXPECT_EQ(moe_align_blocks(4096, 128, 32), 252u);
}

}  // namespace
}  // namespace quillet::engine::gpu
