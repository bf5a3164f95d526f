// The batch lane's width election over several device memory profiles.
#include "engine/gpu_model/qwen35/width.hpp"

#include <gtest/gtest.h>

namespace quillet::engine::gpu_model::qwen35 {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// A small hybrid model: per_row and fixed are easy to read off.
WidthInputs inputs(std::uint64_t requested, std::optional<std::uint64_t> free) {
  WidthInputs in;
  in.requested = requested;
  in.free_vram = free;
  in.state_elems = 100'000;
  in.vocab = 150'000;
  in.blocks_per_slot = 256;
  in.block_bytes = 16 * 512 * 2;
  in.n_attn = 8;
  in.conv_stage_elems = 8195 * 1024;
  return in;
}

// The bytes the election needs for width w (speculation off).
std::uint64_t need(const WidthInputs& in, std::uint64_t w) {
  const std::uint64_t F = *in.free_vram;
  const std::uint64_t kv_row = 2 * in.block_bytes * in.n_attn * 128;
  const std::uint64_t per_row = 4 * (in.vocab + in.state_elems + in.blocks_per_slot) + kv_row;
  const std::uint64_t fixed = std::min(F / 5, in.state_elems * 1024) + kv_row + 12 * in.state_elems +
                              8 * in.conv_stage_elems + 4 * (in.vocab + in.blocks_per_slot) + 1'610'612'736;
  return (w - 1) * per_row + fixed;
}

TEST(WidthElection, DeviceProfiles) {
  struct Case {
    const char* name;
    std::uint64_t requested;
    std::optional<std::uint64_t> free;
    std::uint64_t width;
  };
  // 80 GB and 24 GB cards keep 64 rows; a 2 GiB remainder fits a few; below
  // the head-room nothing fits and the lane gets one row.
  const Case cases[] = {
      {"large card", 64, 80 * kGiB, 64},
      {"consumer card", 64, 24 * kGiB, 64},
      {"no reading keeps the request", 64, std::nullopt, 64},
      {"width 1 is never searched", 1, 1 * kGiB, 1},
      {"nothing fits", 64, 1 * kGiB, 1},
  };
  for (const Case& c : cases) {
    const WidthElection e = elect_batch_width(inputs(c.requested, c.free));
    EXPECT_EQ(e.width, c.width) << c.name;
    EXPECT_FALSE(e.cap_pinned) << c.name;
    EXPECT_EQ(e.live_cap, 8u) << c.name;
    EXPECT_EQ(e.log_lines.size(), c.width < c.requested ? 1u : 0u) << c.name;
  }
}

TEST(WidthElection, TakesTheWidestWidthThatFits) {
  WidthInputs in = inputs(64, 0);
  in.free_vram = 2 * kGiB;
  const std::uint64_t probe = need(in, 10);
  in.free_vram = probe;  // exactly width 10 (the prefix pool estimate is state x 1024 at this size)
  ASSERT_EQ(need(in, 10), probe);
  EXPECT_EQ(elect_batch_width(in).width, 10u);
  in.free_vram = probe - 1;
  EXPECT_EQ(elect_batch_width(in).width, 9u);
  const WidthElection e = elect_batch_width(in);
  ASSERT_EQ(e.log_lines.size(), 1u);
  EXPECT_EQ(e.log_lines[0].rfind("qwen35 width-by-VRAM: max_batch 64 -> 9 (", 0), 0u) << e.log_lines[0];
  EXPECT_NE(e.log_lines[0].find("QUILLET_NO_WIDTH_CLAMP=1 forces the requested width."), std::string::npos);
  in.no_clamp = true;
  EXPECT_EQ(elect_batch_width(in).width, 64u);
}

TEST(WidthElection, SpeculationGivesUpLiveCapForWidth) {
  WidthInputs in = inputs(16, 0);
  in.free_vram = 4 * kGiB;
  const std::uint64_t base = need(in, 16);
  // Draft state grows with the live cap: 8 rows of it leave 16 rows no room.
  in.spec_estimate = [](std::uint64_t w, std::uint64_t k) { return std::min(w, k) * 200'000'000ull; };
  in.free_vram = base + 2 * 200'000'000ull;
  WidthElection off = elect_batch_width(in);
  EXPECT_LT(off.width, 16u);
  EXPECT_FALSE(off.cap_pinned);  // speculation off: no trade
  in.spec_on = true;
  const WidthElection e = elect_batch_width(in);
  EXPECT_EQ(e.width, 16u);
  EXPECT_EQ(e.live_cap, 2u);
  EXPECT_TRUE(e.cap_pinned);
  ASSERT_EQ(e.log_lines.size(), 1u);
  EXPECT_EQ(e.log_lines[0],
            "qwen35 width-by-VRAM: serving-spec live cap 8 -> 2 (frees the width-independent draft state for batch "
            "width; QUILLET_QWEN35_SPEC_LIVE_MAX pins it).");
  // From a cap of 32 the halving walks 16, 8, 4, 2, 1; only 1 fits 16 rows here.
  in.cap0 = 32;
  in.free_vram = base + 200'000'000ull;
  const WidthElection e32 = elect_batch_width(in);
  EXPECT_EQ(e32.width, 16u);
  EXPECT_EQ(e32.live_cap, 1u);
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35
