#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/gpu/ops_speech.hpp"
#include "engine/gpu/test_support.hpp"

namespace quillet::engine::gpu {
namespace {

using test::Bits;
using test::fb;

class SpeechWrapperTest : public test::RecordingGpuTest {};

TEST_F(SpeechWrapperTest, ArgumentsInLauncherOrder) {
  const Gpu& g = *gpu;
  const DeviceView<float> a{0x100, 64}, b{0x200, 64}, c{0x300, 64}, d{0x400, 64}, e{0x500, 64};
  const F16View h{0x600, 64};
  const DeviceView<std::uint32_t> u1{0x700, 8}, u2{0x800, 8};
  const KvPlane k{0x900, 64}, v{0xa00, 64};
  const LnTriple ln{d, e, &h};
  WhisperQkvSplit split{a, &b, nullptr, c, k, v, u1, u2, 448, 384, 5, true};
  WhisperKvStore store{a, &b, DeviceView<std::uint64_t>{0xb00, 4}, u1, 3000, 384, 4, 2, false, 2};
  WhisperDecAttn attn{a, &b, k, v, u1, &u2, h, nullptr, 448, 0, 1, 6, 64, 3, 0.125f, true};
  struct Case {
    std::function<bool()> run;
    int slot;
    Bits want;
  };
  const Case cases[] = {
      {[&] { return whisper_ln_f16(g, a, b, c, h, 3, 384, 1e-5f).has_value(); }, 332,
       {0x100, 0x200, 0x300, 0x600, 3, 384, fb(1e-5f)}},
      {[&] { return whisper_res_ln_f16(g, a, b, c, d, e, h, 3, 384, 1e-5f).has_value(); }, 333,
       {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 3, 384, fb(1e-5f)}},
      {[&] { return whisper_bias_gelu_f16(g, a, b, h, 7, 1536).has_value(); }, 334, {0x100, 0x200, 0x600, 7, 1536}},
      {[&] { return gs_bias_glu(g, a, b, c, 7, 3).has_value(); }, 336, {0x100, 0x200, 0x300, 7, 3}},
      {[&] { return gs_dwconv_bn_silu_f16(g, a, b, c, d, h, 9, 4, 15).has_value(); }, 337,
       {0x100, 0x200, 0x300, 0x400, 0x600, 9, 4, 15}},
      {[&] { return gs_res_ln_f16(g, a, b, c, nullptr, 3, 8, 0.5f, 1e-5f).has_value(); }, 340,
       {0x100, 0x200, 0x300, 0, 0, 0, 3, 8, fb(0.5f), fb(1e-5f)}},
      {[&] { return gs_post_ln_f16(g, a, b, c, ln, 3, 8, 1.0f, 1e-12f).has_value(); }, 341,
       {0x100, 0x200, 0x300, 0x400, 0x500, 0x600, 3, 8, fb(1.0f), fb(1e-12f)}},
      {[&] { return gs_conf_attn(g, a, h, b, 450, 200, 4, 64, 512, 0.125f).has_value(); }, 338,
       {0x100, 0x600, 0x200, 450, 200, 4, 64, 512, fb(0.125f)}},
      {[&] { return whisper_enc_qkv_split(g, a, nullptr, &b, c, d, e, 384, 9).has_value(); }, 388,
       {0x100, 0, 0x200, 0x300, 0x400, 0x500, 384, 9}},
      {[&] { return whisper_qkv_split(g, split).has_value(); }, 330,
       {0x100, 0x200, 0, 0x300, 0x900, 0xa00, 0x700, 0x800, 384, 448, 5, 1}},
      {[&] { return whisper_kv_store_slots(g, store).has_value(); }, 405,
       {0x100, 0x200, 0xb00, 0x700, 3000, 384, 4, 2, 0, 2}},
      {[&] { return whisper_dec_attn(g, attn).has_value(); }, 328,
       {0x100, 0x200, 0x900, 0xa00, 0x700, 0x800, 0x600, 0, 448, 0, 1, 6, 64, 3, fb(0.125f), 1}},
      {[&] { return whisper_embed_pos(g, a, b, u1, u2, c, 384, 2).has_value(); }, 329,
       {0x100, 0x200, 0x700, 0x800, 0x300, 384, 2}},
      {[&] { return whisper_ts_rules(g, a, u1, 2, 51865, 50257, 50363, 50364, 50).has_value(); }, 344,
       {0x100, 0x700, 2, 51865, 50257, 50363, 50364, 50}},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(cs.run()) << cs.slot;
    EXPECT_EQ(test::take_one(cs.slot), cs.want) << cs.slot;
  }
}

TEST_F(SpeechWrapperTest, CrossAttentionProbabilitiesStayInsideTheirOutput) {
  WhisperXattnProbs p;
  p.q = {0x100, 64};
  p.k = {0x200, 64};
  p.x = {0x300, 4};
  p.y = {0x400, 4};
  p.out = {0x1000, 24};
  p.n_a = 2;
  p.n_b = 3;
  p.n_c = 2;  // 12 values
  p.out_offset = 12;
  p.p1 = 384;
  p.p2 = 1500;
  p.head_dim = 64;
  ASSERT_TRUE(whisper_xattn_probs(*gpu, p).has_value());
  const Bits want = {0x100, 0, 0x200, 0x300, 0x400, 0x1000 + 12 * 4, 384, 2, 1500, 64, 3, 2, fb(1.0f), 0};
  EXPECT_EQ(test::take_one(369), want);
  p.out_offset = 13;
  auto r = whisper_xattn_probs(*gpu, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GpuError::Kind::Driver);
  EXPECT_EQ(r.error().to_string(), "CUDA driver: whisper_xattn_probs: out range");
  p.out_offset = 0;
  p.n_a = 1ull << 40;
  p.n_b = 1ull << 40;  // the product overflows 64 bits
  EXPECT_FALSE(whisper_xattn_probs(*gpu, p).has_value());
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());
}

TEST_F(SpeechWrapperTest, DecoderAttentionSplitsOnlyIntoAScratchThatHoldsEverySplit) {
  // 3 rows x 6 heads of 64: up to 32 splits of 64 values and a (max, sum) pair.
  const std::uint64_t need = whisper_dec_attn_scratch_len(3, 6, 64);
  EXPECT_EQ(need, 3u * 6 * 32 * 66);
  const KvPlane k{0x900, 64}, v{0xa00, 64};
  const DeviceView<std::uint32_t> slots{0x700, 3};
  for (std::uint64_t len : {need, need - 1}) {
    const DeviceView<float> scratch{0x5000, len};
    WhisperDecAttn attn{DeviceView<float>{0x100, 1152}, nullptr, k, v, slots, nullptr, F16View{0x600, 1152},
                        &scratch, 1500, 1500, 0, 6, 64, 3, 0.125f, false};
    ASSERT_TRUE(whisper_dec_attn(*gpu, attn).has_value());
    const Bits got = test::take_one(328);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[7], len == need ? 0x5000u : 0u) << len;  // too short: one split, nothing written there
  }
}

TEST_F(SpeechWrapperTest, StoreWithoutWindowsIsALaunchError) {
  packs::cuda::testpack::set_status(405, -1);
  WhisperKvStore store{DeviceView<float>{0x100, 1}, nullptr, DeviceView<std::uint64_t>{0x200, 1},
                       DeviceView<std::uint32_t>{0x300, 1}, 0, 384, 4, 0, false, 0};
  auto r = whisper_kv_store_slots(*gpu, store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GpuError::Kind::Launch);
}

}  // namespace
}  // namespace quillet::engine::gpu
