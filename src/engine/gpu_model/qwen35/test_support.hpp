#pragma once
// Shared set-up of the Qwen3.5 tests: a fresh host device, a random-weight
// fixture written to a temporary folder, the loaded model, the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu_model/qwen35/load.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "models/mapped.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/control.hpp"
#include "testing/qwen35_fixture.hpp"
#include "testing/qwen35_reference.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::engine::gpu_model::qwen35::test {

inline void fresh_host_device() {
  platform::cuda::reset_device_state();
  platform::cuda::set_device_profile(platform::cuda::DeviceProfile{});
  packs::cuda::reset_pack_caches_for_testing();
  packs::cuda::reset_builtin_table_for_testing();
  packs::cuda::reset_matmul_caches_for_testing();
}

inline ModelResult<std::unique_ptr<Qwen35Model>> load_path(const std::filesystem::path& path,
                                                           std::uint64_t max_ctx = 256) {
  auto mapped = models::MappedModel::open(path);
  if (!mapped) return std::unexpected(ModelError::message(mapped.error().to_string()));
  auto gpu = gpu::open_gpu(0);
  if (!gpu) return std::unexpected(ModelError::message(gpu.error().to_string()));
  return load_qwen35(*gpu, *mapped, max_ctx, std::nullopt);
}

// A tiny fixture model loaded with a four-slot batch lane.
struct LaneFixture {
  testing::TempDir dir;
  std::filesystem::path path;
  std::unique_ptr<Qwen35Model> model;
};

inline void load_with_lane(LaneFixture& l, bool moe, testing::Qwen35Storage storage) {
  l.path = testing::write_qwen35_fixture(testing::qwen35_tiny(moe, storage), l.dir / "m.gguf");
  auto m = load_path(l.path);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  l.model = std::move(*m);
  auto lane = build_batch_lane(*l.model, LaneShape{4, 96, 16});
  ASSERT_TRUE(lane.has_value()) << lane.error().to_string();
}

// Token ids spread over the vocabulary, reproducible.
inline std::vector<std::uint32_t> prompt_tokens(std::size_t n, std::uint32_t vocab, std::uint32_t seed = 1) {
  std::vector<std::uint32_t> out(n);
  std::uint64_t s = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& t : out) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    t = static_cast<std::uint32_t>((s >> 33) % vocab);
  }
  return out;
}

// Largest difference relative to the reference row's largest magnitude.
inline double rel_err(std::span<const float> got, std::span<const float> want) {
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
  }
  return scale > 0 ? diff / scale : diff;
}

class Qwen35Test : public ::testing::Test {
 protected:
  void SetUp() override { fresh_host_device(); }
  void TearDown() override { platform::cuda::reset_device_state(); }
};

}  // namespace quillet::engine::gpu_model::qwen35::test
