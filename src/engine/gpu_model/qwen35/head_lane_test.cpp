// The FP8 output head: elected on a device whose pack carries the FP8
// conversions and products, it replaces the Q8_0 head, and the model's
// logits stay close to the Q8_0 lane's.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/gpu_model/qwen35/head_planes.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "testing/log_capture.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::Qwen35Storage;

// Largest logit difference over the row's largest Q8_0-lane logit. Both
// operands of the head product are E4M3 (3 mantissa bits, one power-of-two
// scale per 32 values): each term carries about 5 % rms relative error, so
// a logit's error is about 5 % of the typical logit, and the largest error
// of a row stands to its largest logit about as that (measured 6.4 % on the
// fixture); 10 % leaves room for other seeds.
constexpr double kFp8HeadTolerance = 0.10;

platform::cuda::DeviceProfile sm100() {
  platform::cuda::DeviceProfile p;
  p.cc_major = 10;
  p.cc_minor = 0;
  p.sm_count = 148;
  p.smem_per_block_optin = 232448;
  return p;
}

struct Logits {
  std::vector<std::vector<float>> decode;
  std::vector<float> prefill_last;
  std::vector<float> slot_prefill, batch_step;  // the batch lane's head sites
};

Logits run(Qwen35Model& m, const std::vector<std::uint32_t>& prompt) {
  Logits r;
  m.reset();
  for (std::uint32_t t : prompt) {
    auto got = m.forward_token(t);
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    if (!got) break;
    r.decode.push_back(std::move(*got));
  }
  m.reset();
  auto last = m.prefill(prompt);
  EXPECT_TRUE(last.has_value()) << last.error().to_string();
  if (last) r.prefill_last = std::move(*last);
  auto lane = build_batch_lane(m, LaneShape{4, 96, 16});
  EXPECT_TRUE(lane.has_value()) << lane.error().to_string();
  if (!lane) return r;
  auto slot = m.prefill_slot(0, prompt);
  EXPECT_TRUE(slot.has_value()) << slot.error().to_string();
  if (slot) r.slot_prefill = std::move(*slot);
  const std::vector<std::size_t> slots = {0};
  const std::vector<std::uint32_t> toks = {prompt[3]};
  auto step = m.decode_batch(slots, toks);
  EXPECT_TRUE(step.has_value()) << step.error().to_string();
  if (step) r.batch_step = std::move(*step);
  return r;
}

class Fp8Head : public Qwen35Test {};

TEST_F(Fp8Head, ReplacesTheQ8HeadAndFollowsTheQ8Lane) {
  ::quillet::testing::TempDir dir;
  const auto path = ::quillet::testing::write_qwen35_fixture(
      ::quillet::testing::qwen35_tiny(false, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto q8_model = load_path(path);
  ASSERT_TRUE(q8_model.has_value()) << q8_model.error().to_string();
  EXPECT_FALSE((*q8_model)->f8_head.has_value());  // the default device has no FP8 products
  const auto prompt = prompt_tokens(24, static_cast<std::uint32_t>((*q8_model)->vocab_size()), 3);
  const Logits want = run(**q8_model, prompt);
  q8_model->reset();

  platform::cuda::reset_device_state();
  platform::cuda::set_device_profile(sm100());
  packs::cuda::reset_pack_caches_for_testing();
  packs::cuda::reset_builtin_table_for_testing();
  ::quillet::testing::LogCapture logs;
  auto loaded = load_path(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  Qwen35Model& m = **loaded;
  ASSERT_TRUE(m.f8_head.has_value());
  EXPECT_TRUE(m.f8t_head.has_value());
  EXPECT_EQ(m.f8_head->planes.scales.len(), 4u);  // the tile-linear image
  EXPECT_EQ(std::get<gpu::RepackedQ8>(m.head).qs.len(), 32u);
  const std::string dims = "(" + std::to_string(m.dims.n_embd) + "x" + std::to_string(m.vocab_size()) + ")";
  EXPECT_TRUE(logs.contains("qwen35: f8 lm_head plane built " + dims));
  EXPECT_TRUE(logs.contains("qwen35: f8t lm_head tile plane built " + dims));
  EXPECT_TRUE(logs.contains("lm_head REPLACE: Q8_0 head dropped"));

  const Logits got = run(m, prompt);
  ASSERT_EQ(got.decode.size(), want.decode.size());
  double worst = 0;
  for (std::size_t i = 0; i < got.decode.size(); ++i) worst = std::max(worst, rel_err(got.decode[i], want.decode[i]));
  EXPECT_LT(worst, kFp8HeadTolerance);
  EXPECT_LT(rel_err(got.prefill_last, want.prefill_last), kFp8HeadTolerance);
  ASSERT_EQ(got.batch_step.size(), want.batch_step.size());
  EXPECT_LT(rel_err(got.slot_prefill, want.slot_prefill), kFp8HeadTolerance);
  EXPECT_LT(rel_err(got.batch_step, want.batch_step), kFp8HeadTolerance);
  EXPECT_GT(worst, 0.0);  // the FP8 head really served
}

TEST_F(Fp8Head, ShapesThatDoNotTileKeepTheQ8Head) {
  platform::cuda::reset_device_state();
  platform::cuda::set_device_profile(sm100());
  packs::cuda::reset_pack_caches_for_testing();
  packs::cuda::reset_builtin_table_for_testing();
  auto gpu = gpu::open_gpu(0);
  ASSERT_TRUE(gpu.has_value());
  struct Case {
    std::uint64_t ne0, ne1;
    bool f8, f8t;
  };
  const Case cases[] = {{128, 144, true, false}, {128, 100, false, false}, {96, 128, false, false}, {256, 256, true, true}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> blocks(c.ne0 * c.ne1 / 32 * 34, 0);
    for (std::size_t b = 0; b < blocks.size() / 34; ++b) blocks[b * 34 + 1] = 0x3c;  // f16 scale 1.0
    auto w = gpu::q8_0_repack(**gpu, blocks, {c.ne0, c.ne1});
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(build_f8_lm_head(**gpu, *w, nullptr).has_value(), c.f8) << c.ne0 << "x" << c.ne1;
    EXPECT_EQ(build_f8t_lm_head(**gpu, *w).has_value(), c.f8t) << c.ne0 << "x" << c.ne1;
    // The lin rule: tiled only when in % 128 and out % 16 allow it.
    auto planes = gpu::q8_0_to_f8w(**gpu, *w);
    ASSERT_TRUE(planes.has_value());
    const std::uint64_t plain_scales = planes->scales.len();
    auto moved = maybe_lin_repack(**gpu, F8Plane{std::move(*planes), c.ne0, c.ne1});
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->planes.scales.len(), c.f8 ? 4u : plain_scales) << c.ne0 << "x" << c.ne1;
  }
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
