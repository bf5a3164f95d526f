// The speculative-state estimate the batch lane reserves per candidate width.
#include <gtest/gtest.h>

#include "engine/gpu_model/qwen35/spec_state.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

class SpecState : public Qwen35Test {
 protected:
  // A tiny dense model with its MTP block: max_ctx 256, vocab 512, 2 value
  // heads of state 128, conv kernel 4 over 512 channels.
  std::unique_ptr<Qwen35Model> load_with_mtp() {
    testing::ScopedEnv keep("QUILLET_NO_SPEC", std::nullopt);
    auto spec = testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0);
    spec.nextn = 1;
    testing::TempDir dir;
    auto m = load_path(testing::write_qwen35_fixture(spec, dir / "m.gguf"));
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    return m ? std::move(*m) : nullptr;
  }
};

// Per-row bytes: 2 C K E + 4 (P V + G + (D + w) R c), times min(k, n).
std::uint64_t per_row(std::uint64_t draft, std::uint64_t state_term) {
  const std::uint64_t C = 256, K = 256, E = 2, V = 512, w = 4, R = 3, c = 512;
  return 2 * C * K * E + 4 * ((draft + 1) * V + state_term + (draft + w) * R * c);
}

TEST_F(SpecState, FollowsTheDraftLengthAndTheStateKernels) {
  auto m = load_with_mtp();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->mtp);
  testing::ScopedEnv spec("QUILLET_QWEN35_SPEC", "1");
  const SpecStatePlan plan{.width = 3, .live_cap = 8, .state_layers = 3, .state_elems = 128 * 128 * 2,
                           .kv_factor = 256, .kv_elem_bytes = 2};
  const std::uint64_t S = plan.state_elems;
  // Hold/commit kernels present: 2 P R (S / s + h) per row.
  auto held = [&](std::uint64_t d) { return 2 * (d + 1) * 3 * (S / 128 + 2); };
  auto full = [&](std::uint64_t d) { return (d + 1) * 3 * S; };

  struct Case {
    const char* name;
    std::uint32_t n_embd;
    bool moe;
    std::optional<std::uint32_t> drafter;
    std::uint64_t draft;
  };
  const Case cases[] = {
      {"dense_4096", 4096, false, std::nullopt, 4},
      {"dense_5120", 5120, false, std::nullopt, 3},
      {"moe", 256, true, std::nullopt, 3},
      {"drafter_16", 256, false, 16, 15},
      {"drafter_1", 256, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m->dims.n_embd = c.n_embd;
    m->dims.is_moe = c.moe;
    m->drafter_block = c.drafter;
    EXPECT_EQ(spec_draft_positions(*m), c.draft);
    EXPECT_EQ(spec_state_bytes(*m, plan), 3 * per_row(c.draft, held(c.draft)));
  }
  m->dims.n_embd = 256;
  m->dims.is_moe = false;
  m->drafter_block.reset();
  m->gpu().clear_slot_for_testing(463);
  EXPECT_EQ(spec_state_bytes(*m, plan), 3 * per_row(4, full(4)));
  // The live cap bounds the rows when it is the smaller.
  SpecStatePlan narrow = plan;
  narrow.live_cap = 2;
  EXPECT_EQ(spec_state_bytes(*m, narrow), 2 * per_row(4, full(4)));
}

TEST_F(SpecState, NothingWithoutSpeculation) {
  auto m = load_with_mtp();
  ASSERT_TRUE(m);
  const SpecStatePlan plan{.width = 4, .live_cap = 4, .state_layers = 3, .state_elems = 100, .kv_factor = 8,
                           .kv_elem_bytes = 1};
  {
    testing::ScopedEnv unset("QUILLET_QWEN35_SPEC", std::nullopt);
    m->drafter_block = 16;
    EXPECT_EQ(spec_state_bytes(*m, plan), 0u);
  }
  testing::ScopedEnv spec("QUILLET_QWEN35_SPEC", "");
  SpecStatePlan idle = plan;
  idle.live_cap = 0;
  EXPECT_EQ(spec_state_bytes(*m, idle), 0u);
  EXPECT_GT(spec_state_bytes(*m, plan), 0u);
  m->drafter_block.reset();
  m->mtp.reset();
  EXPECT_EQ(spec_state_bytes(*m, plan), 0u);
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
