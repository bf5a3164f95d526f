#pragma once
// Shared set-up of the GPU runtime tests: a fresh simulated device per test.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/gpu/gpu.hpp"
#include "packs/cuda/builtin.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "packs/cuda/testpack/recording_pack.hpp"
#include "platform/cuda/control.hpp"

namespace quillet::engine::gpu::test {

inline void fresh_device(int major = 8, int minor = 6, const char* name = "Quillet Host GPU") {
  platform::cuda::reset_device_state();
  platform::cuda::DeviceProfile p;
  p.cc_major = major;
  p.cc_minor = minor;
  p.name = name;
  platform::cuda::set_device_profile(p);
  packs::cuda::reset_pack_caches_for_testing();
  packs::cuda::reset_builtin_table_for_testing();
  packs::cuda::reset_matmul_caches_for_testing();
  packs::cuda::testpack::reset();
}

inline std::string testpack_path(const std::string& variant) {
  return std::string(QL_TESTPACK_DIR) + "/testpack_" + variant + ".so";
}

inline GpuResult<GpuRef> open_recording_gpu() {
  auto pack = linked_kernel_pack("<recording>", &packs::cuda::testpack::recording_pack_info,
                                 &packs::cuda::testpack::recording_pack_kernels);
  if (!pack) return std::unexpected(GpuError::pack(pack.error()));
  return open_gpu_with_pack(0, *pack);
}

// Argument words of a recorded launch, as the recording pack stores them.
using Bits = std::vector<std::uint64_t>;

inline std::uint64_t fb(float f) { return std::bit_cast<std::uint32_t>(f); }

// The one launch recorded since the last take, as (slot, argument words).
inline std::pair<int, Bits> take_single_call() {
  auto calls = packs::cuda::testpack::take_calls();
  EXPECT_EQ(calls.size(), 1u);
  if (calls.empty()) return {0, {}};
  Bits b;
  for (const auto& a : calls[0].args) b.push_back(a.bits);
  return {calls[0].slot, b};
}

// The argument words of the one recorded launch, which must be on `want_slot`.
inline Bits take_one(int want_slot) {
  auto [slot, bits] = take_single_call();
  EXPECT_EQ(slot, want_slot);
  return bits;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_device(); }
  void TearDown() override { platform::cuda::reset_device_state(); }
};

// A fresh device and a handle on the recording pack, with the smoke test's
// launch already taken.
class RecordingGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto g = open_recording_gpu();
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    gpu = *g;
    packs::cuda::testpack::take_calls();
  }
  GpuRef gpu;
};

// A fresh device and a handle on the built-in pack.
class BuiltinGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto g = open_gpu(0);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    gpu = *g;
  }
  GpuRef gpu;
};

}  // namespace quillet::engine::gpu::test
