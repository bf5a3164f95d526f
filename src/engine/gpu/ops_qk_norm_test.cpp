#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/gpu/ops_qk_norm.hpp"
#include "engine/gpu/test_support.hpp"

namespace quillet::engine::gpu {
namespace {

using test::Bits;
using test::fb;

class QkNormWrapperTest : public test::RecordingGpuTest {
 protected:
  RopeParams rope{0.5f, 1.0f, 2.0f, 30.0f, 0.0f, 1.0f};
  Bits rope_bits() const {
    return {fb(rope.theta_scale), fb(rope.freq_scale), fb(rope.corr_low), fb(rope.corr_high), fb(rope.ext_factor),
            fb(rope.attn_factor)};
  }
};

Bits cat(std::initializer_list<Bits> parts) {
  Bits out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(QkNormWrapperTest, ArgumentsInLauncherOrder) {
  const Gpu& g = *gpu;
  const DeviceView<float> q{0x100, 1}, w1{0x200, 1}, w2{0x300, 1}, out{0x400, 1};
  const DeviceView<std::uint32_t> pos{0x500, 1}, slots{0x600, 1};
  const CachePlane kc{0x700, 1}, vc{0x800, 1};
  QkvNormRopeAppend fused{q, w1, w2, out, kc, vc, pos, &slots, 16, 8, 128, 64, 1e-6f, rope, 5, true};
  QkvNormRopeBatch b5;
  b5.q = 0x10;
  b5.k = 0x20;
  b5.v = 0x30;
  b5.wq = w1;
  b5.wk = w2;
  b5.q_out = 0x40;
  b5.k_out = 0x50;
  b5.v_out = 0x60;
  b5.pos = pos;
  b5.q_heads = 8;
  b5.kv_heads = 0;
  b5.head_dim = 256;
  b5.eps = 1e-5f;
  b5.rope = rope;
  b5.rows = 3;
  b5.flag_a = b5.flag_b = true;
  struct Case {
    std::function<bool()> run;
    int slot;
    Bits want;
  };
  const Case cases[] = {
      {[&] { return q_norm_rope(g, q, w1, out, pos, 16, 128, 1e-6f, rope, 5).has_value(); }, 135,
       cat({{0x100, 0x200, 0x400, 0x500, 16, 128, fb(1e-6f)}, rope_bits(), {5}})},
      {[&] { return k_norm_rope_append(g, q, w2, kc, pos, nullptr, 8, 128, 64, 1e-6f, rope, 5, false).has_value(); },
       136, cat({{0x100, 0x300, 0x700, 0x500, 0, 8, 128, 64, fb(1e-6f)}, rope_bits(), {5, 0}})},
      {[&] { return qkv_norm_rope_append(g, fused).has_value(); }, 139,
       cat({{0x100, 0x200, 0x300, 0x400, 0x700, 0x800, 0x500, 0x600, 16, 8, 128, 64, fb(1e-6f)}, rope_bits(), {5, 1}})},
      {[&] { return qkv_norm_rope_batch5(g, b5).has_value(); }, 366,
       cat({{0x10, 0x20, 0x30, 0x200, 0x300, 0x40, 0x50, 0x60, 0x500, 0, 8, 0, 256, fb(1e-5f)}, rope_bits(),
            {3, 0, 0, 1, 1}})},
      {[&] { return qkv_norm_rope_batch5_b16(g, b5).has_value(); }, 366,
       cat({{0x10, 0x20, 0x30, 0x200, 0x300, 0x40, 0x50, 0x60, 0x500, 0, 8, 0, 256, fb(1e-5f)}, rope_bits(),
            {3, 1, 0, 1, 1}})},
      {[&] { return qkv_norm_rope_batch5_o16(g, b5, false).has_value(); }, 366,
       cat({{0x10, 0x20, 0x30, 0x200, 0x300, 0x40, 0x50, 0x60, 0x500, 0, 8, 0, 256, fb(1e-5f)}, rope_bits(),
            {3, 0, 1, 1, 1}})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.run()) << c.slot;
    EXPECT_EQ(test::take_one(c.slot), c.want) << c.slot;
  }
}

TEST_F(QkNormWrapperTest, EmptySlotAndRefusedShape) {
  gpu->clear_slot_for_testing(135);
  const DeviceView<float> v{0x100, 1};
  const DeviceView<std::uint32_t> pos{0x500, 1};
  auto r = q_norm_rope(*gpu, v, v, v, pos, 4, 128, 1e-6f, rope, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GpuError::Kind::MissingOp);
  EXPECT_EQ(r.error().to_string(), "kernel q_norm_rope missing from the loaded pack");
  packs::cuda::testpack::set_status(136, 1);  // the built-in launcher's answer for head_dim 64
  auto k = k_norm_rope_append(*gpu, v, v, CachePlane{0x700, 1}, pos, nullptr, 2, 64, 8, 1e-6f, rope, 1, false);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind(), GpuError::Kind::Launch);
}

}  // namespace
}  // namespace quillet::engine::gpu
