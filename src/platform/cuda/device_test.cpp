#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/cuda/control.hpp"
#include "platform/cuda/driver.hpp"
#include "platform/cuda/dynlib.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::platform::cuda {
namespace {

// y[i] = y[i] * a + x[i] over n floats, 256 threads a block.
void axpy_body(const BlockRange& r, float* y, const float* x, float a, std::uint32_t n) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    std::uint64_t base = b * r.block.x;
    for (std::uint32_t t = 0; t < r.block.x; ++t) {
      std::uint64_t i = base + t;
      if (i < n) y[i] = y[i] * a + x[i];
    }
  }
}

// One block sums its 1024-element slice in a fixed order (deterministic).
void block_sum_body(const BlockRange& r, float* out, const float* in) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    float acc = 0.0f;
    for (int i = 0; i < 1024; ++i) acc += in[b * 1024 + i];
    out[b] = acc;
  }
}

// Counts how often each block ran (each block owns its counter), after some
// work, so that launches are big enough to be spread over the workers.
void count_blocks_body(const BlockRange& r, std::uint32_t* counts) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    volatile std::uint32_t spin = 0;
    for (int i = 0; i < 200; ++i) spin = spin + 1;
    counts[b] += spin == 200 ? 1 : 0;
  }
}

KernelHandle count_blocks() {
  static KernelHandle k = register_kernel("t_count_blocks", 0, 0, &count_blocks_body);
  return k;
}

KernelHandle axpy() {
  static KernelHandle k = register_kernel("t_axpy", 0, 0, &axpy_body);
  return k;
}
KernelHandle block_sum() {
  static KernelHandle k = register_kernel("t_block_sum", 1024, 256, &block_sum_body);
  return k;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_device_state();
    ASSERT_EQ(cu_init(0), CUDA_SUCCESS);
    ASSERT_EQ(cu_device_primary_ctx_retain(&ctx_, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu_ctx_set_current(ctx_), CUDA_SUCCESS);
    ASSERT_EQ(cu_stream_create(&stream_, kStreamNonBlocking), CUDA_SUCCESS);
  }
  void TearDown() override { reset_device_state(); }

  DevicePtr alloc(std::uint64_t bytes) {
    DevicePtr p = 0;
    EXPECT_EQ(cu_mem_alloc_async(&p, bytes, stream_), CUDA_SUCCESS);
    return p;
  }

  Context* ctx_ = nullptr;
  Stream* stream_ = nullptr;
};

TEST_F(DeviceTest, LaunchChecksGeometryLikeHardware) {
  DevicePtr y = alloc(1024 * 4), x = alloc(1024 * 4);
  float a = 1.0f;
  std::uint32_t n = 1024;
  struct Case {
    Dim3 grid, block;
    std::uint64_t smem;
    CudaError want;
  };
  const Case cases[] = {
      {{4, 1, 1}, {256, 1, 1}, 0, cudaSuccess},
      {{0, 1, 1}, {256, 1, 1}, 0, cudaErrorInvalidConfiguration},
      {{4, 0, 1}, {256, 1, 1}, 0, cudaErrorInvalidConfiguration},
      {{4, 1, 1}, {0, 1, 1}, 0, cudaErrorInvalidConfiguration},
      {{4, 1, 1}, {1025, 1, 1}, 0, cudaErrorInvalidConfiguration},
      {{4, 1, 1}, {32, 32, 2}, 0, cudaErrorInvalidConfiguration},
      {{4, 65536, 1}, {32, 1, 1}, 0, cudaErrorInvalidConfiguration},
      {{4, 1, 1}, {256, 1, 1}, 49152, cudaSuccess},
      {{4, 1, 1}, {256, 1, 1}, 49153, cudaErrorInvalidValue},  // needs opt-in
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch(axpy(), c.grid, c.block, c.smem, stream_, reinterpret_cast<float*>(y),
                     reinterpret_cast<const float*>(x), a, n),
              c.want)
        << c.grid.x << "x" << c.grid.y << " / " << c.block.x << "x" << c.block.y << "x" << c.block.z;
    EXPECT_EQ(cuda_get_last_error(), c.want);
    EXPECT_EQ(cuda_get_last_error(), cudaSuccess);  // get clears
  }
  // Opting in raises the limit up to the device's per-block maximum.
  EXPECT_EQ(cuda_func_set_attribute(axpy(), kFuncAttrMaxDynamicSharedMemorySize, 65536), cudaSuccess);
  EXPECT_EQ(launch(axpy(), {4, 1, 1}, {256, 1, 1}, 65536, stream_, reinterpret_cast<float*>(y),
                   reinterpret_cast<const float*>(x), a, n),
            cudaSuccess);
  EXPECT_EQ(cuda_func_set_attribute(axpy(), kFuncAttrMaxDynamicSharedMemorySize, 200000), cudaErrorInvalidValue);
  // A launch bound of 256 refuses bigger blocks.
  DevicePtr out = alloc(4 * 4), in = alloc(4 * 1024 * 4);
  EXPECT_EQ(launch(block_sum(), {4, 1, 1}, {512, 1, 1}, 0, stream_, reinterpret_cast<float*>(out),
                   reinterpret_cast<const float*>(in)),
            cudaErrorLaunchOutOfResources);
  // Peek keeps the error pending.
  EXPECT_EQ(cuda_peek_at_last_error(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cuda_peek_at_last_error(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cuda_get_last_error(), cudaErrorLaunchOutOfResources);
}

TEST_F(DeviceTest, AllocationsAreAlignedRegisteredAndCounted) {
  std::uint64_t free0 = 0, total = 0;
  ASSERT_EQ(cu_mem_get_info(&free0, &total), CUDA_SUCCESS);
  EXPECT_EQ(total, 24ull << 30);
  DevicePtr a = 0, b = 0;
  ASSERT_EQ(cu_mem_alloc(&a, 1000), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_alloc_async(&b, 3000, stream_), CUDA_SUCCESS);
  EXPECT_EQ(a % 256, 0u);
  EXPECT_EQ(b % 256, 0u);
  EXPECT_EQ(allocation_size(a), 1000u);
  EXPECT_TRUE(is_device_range(a + 10, 990));
  EXPECT_FALSE(is_device_range(a + 10, 991));
  std::uint64_t free1 = 0;
  ASSERT_EQ(cu_mem_get_info(&free1, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(free0 - free1, 1024u + 3072u);

  MemPool* pool = nullptr;
  ASSERT_EQ(cu_device_get_mem_pool(&pool, 0), CUDA_SUCCESS);
  std::uint64_t used = 0, reserved = 0;
  ASSERT_EQ(cu_mem_pool_get_attribute(pool, kPoolAttrUsedMemCurrent, &used), CUDA_SUCCESS);
  EXPECT_EQ(used, 3072u);
  ASSERT_EQ(cu_mem_free_async(b, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_pool_get_attribute(pool, kPoolAttrUsedMemCurrent, &used), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_pool_get_attribute(pool, kPoolAttrReservedMemCurrent, &reserved), CUDA_SUCCESS);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(reserved, 3072u);  // freed memory stays with the pool until trimmed
  ASSERT_EQ(cu_mem_pool_trim_to(pool, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_pool_get_attribute(pool, kPoolAttrReservedMemCurrent, &reserved), CUDA_SUCCESS);
  EXPECT_EQ(reserved, 0u);
  ASSERT_EQ(cu_mem_free(a), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_free(a), CUDA_ERROR_INVALID_VALUE);  // double free is refused
  EXPECT_EQ(memory_stats().live_allocations, 0u);
}

TEST_F(DeviceTest, OutOfMemoryFollowsTheProfile) {
  DeviceProfile p;
  p.total_memory = 1 << 20;
  p.other_process_used = 512 << 10;
  reset_device_state();
  set_device_profile(p);
  ASSERT_EQ(cu_device_primary_ctx_retain(&ctx_, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_ctx_set_current(ctx_), CUDA_SUCCESS);
  DevicePtr a = 0;
  EXPECT_EQ(cu_mem_alloc(&a, 600 << 10), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cu_mem_alloc(&a, 400 << 10), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_free(a), CUDA_SUCCESS);
  p.pools_supported = false;
  reset_device_state();
  set_device_profile(p);
  ASSERT_EQ(cu_device_primary_ctx_retain(&ctx_, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_ctx_set_current(ctx_), CUDA_SUCCESS);
  Stream* s = nullptr;
  ASSERT_EQ(cu_stream_create(&s, 0), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_alloc_async(&a, 256, s), CUDA_ERROR_NOT_SUPPORTED);
  MemPool* pool = nullptr;
  EXPECT_EQ(cu_device_get_mem_pool(&pool, 0), CUDA_ERROR_NOT_SUPPORTED);
}

TEST_F(DeviceTest, CopiesStayInsideTheirAllocations) {
  DevicePtr a = alloc(64);
  std::vector<std::uint8_t> host(64, 7), back(64, 0);
  EXPECT_EQ(cu_memcpy_htod_async(a, host.data(), 64, stream_), CUDA_SUCCESS);
  EXPECT_EQ(cu_memcpy_htod_async(a + 1, host.data(), 64, stream_), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cu_memcpy_dtoh_async(back.data(), a, 65, stream_), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cu_memset_d8_async(a + 32, 9, 32, stream_), CUDA_SUCCESS);
  EXPECT_EQ(cu_memcpy_dtoh_async(back.data(), a, 64, stream_), CUDA_SUCCESS);
  EXPECT_EQ(back[31], 7);
  EXPECT_EQ(back[32], 9);
  EXPECT_EQ(cu_memcpy_dtoh_async(back.data(), 0x1000, 4, stream_), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(DeviceTest, FaultsFireNextNthOrAlways) {
  DevicePtr p = 0;
  inject_fault(Api::MemAllocAsync, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_SUCCESS);
  inject_fault(Api::MemAllocAsync, CUDA_ERROR_INVALID_VALUE, FaultMode::Nth, 3);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cu_mem_alloc_async(&p, 16, stream_), CUDA_SUCCESS);
  inject_fault(Api::LaunchKernel, cudaErrorLaunchFailure, FaultMode::Always);
  DevicePtr y = alloc(16), x = alloc(16);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(launch(axpy(), {1, 1, 1}, {4, 1, 1}, 0, stream_, reinterpret_cast<float*>(y),
                     reinterpret_cast<const float*>(x), 1.0f, 4u),
              cudaErrorLaunchFailure);
  clear_faults();
  EXPECT_EQ(launch(axpy(), {1, 1, 1}, {4, 1, 1}, 0, stream_, reinterpret_cast<float*>(y),
                   reinterpret_cast<const float*>(x), 1.0f, 4u),
            cudaSuccess);
}

// Direct execution and a captured graph's replay must give the same bytes.
TEST_F(DeviceTest, CapturedGraphReplaysBitIdentically) {
  constexpr std::uint32_t n = 1 << 16;
  std::vector<float> hx(n), hy(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    hx[i] = 0.001f * static_cast<float>(i % 977);
    hy[i] = 1.0f / static_cast<float>(1 + i % 13);
  }
  auto run = [&](Stream* s, DevicePtr y, DevicePtr x, DevicePtr sums, DevicePtr tmp) {
    cu_memcpy_htod_async(y, hy.data(), n * 4, s);
    cu_memcpy_htod_async(x, hx.data(), n * 4, s);
    cu_memset_d8_async(tmp, 0, n * 4, s);
    launch(axpy(), {n / 256, 1, 1}, {256, 1, 1}, 0, s, reinterpret_cast<float*>(y),
           reinterpret_cast<const float*>(x), 0.75f, n);
    cu_memcpy_dtod_async(tmp, y, n * 4, s);
    launch(axpy(), {n / 256, 1, 1}, {256, 1, 1}, 0, s, reinterpret_cast<float*>(tmp),
           reinterpret_cast<const float*>(y), -1.25f, n);
    launch(block_sum(), {n / 1024, 1, 1}, {256, 1, 1}, 0, s, reinterpret_cast<float*>(sums),
           reinterpret_cast<const float*>(tmp));
  };
  // A graph copies from host memory only when it is pinned.
  ASSERT_EQ(cu_mem_host_register(hx.data(), n * 4, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_host_register(hy.data(), n * 4, 0), CUDA_SUCCESS);
  DevicePtr y = alloc(n * 4), x = alloc(n * 4), sums = alloc(n / 1024 * 4), tmp = alloc(n * 4);
  run(stream_, y, x, sums, tmp);
  std::vector<float> direct(n / 1024);
  ASSERT_EQ(cu_memcpy_dtoh_async(direct.data(), sums, n / 1024 * 4, stream_), CUDA_SUCCESS);

  ASSERT_EQ(cu_memset_d8_async(sums, 0, n / 1024 * 4, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::Relaxed), CUDA_SUCCESS);
  run(stream_, y, x, sums, tmp);
  Graph* g = nullptr;
  ASSERT_EQ(cu_stream_end_capture(stream_, &g), CUDA_SUCCESS);
  EXPECT_EQ(graph_node_count(g), 7u);
  std::vector<float> before(n / 1024, 1.0f);
  ASSERT_EQ(cu_memcpy_dtoh_async(before.data(), sums, n / 1024 * 4, stream_), CUDA_SUCCESS);
  EXPECT_EQ(before[0], 0.0f);  // capture records, it does not run

  GraphExec* exec = nullptr;
  ASSERT_EQ(cu_graph_instantiate(&exec, g), CUDA_SUCCESS);
  for (int rep = 0; rep < 2; ++rep) {
    ASSERT_EQ(cu_graph_launch(exec, stream_), CUDA_SUCCESS);
    std::vector<float> replayed(n / 1024);
    ASSERT_EQ(cu_memcpy_dtoh_async(replayed.data(), sums, n / 1024 * 4, stream_), CUDA_SUCCESS);
    EXPECT_EQ(std::memcmp(replayed.data(), direct.data(), direct.size() * 4), 0);
  }
  EXPECT_EQ(cu_graph_exec_destroy(exec), CUDA_SUCCESS);
  EXPECT_EQ(cu_graph_destroy(g), CUDA_SUCCESS);
}

// Arguments of mixed widths (and an over-aligned one) keep their alignment
// when a capture binds them, so replay reads them as the direct launch does.
struct alignas(64) WideArg {
  std::uint64_t words[16];
};
void mixed_body(const BlockRange& r, std::uint32_t tag, std::uint64_t* out, std::uint8_t flag, WideArg wide,
                std::uint16_t half, double scale) {
  if (r.begin == 0) out[0] = tag + flag + wide.words[15] + half + static_cast<std::uint64_t>(scale);
}

TEST_F(DeviceTest, CapturedArgumentsKeepTheirAlignment) {
  static KernelHandle k = register_kernel("t_mixed", 0, 0, &mixed_body);
  DevicePtr out = alloc(8);
  WideArg wide{};
  wide.words[15] = 1000;
  auto* o = reinterpret_cast<std::uint64_t*>(out);
  ASSERT_EQ(launch(k, {1, 1, 1}, {1, 1, 1}, 0, stream_, std::uint32_t{7}, o, std::uint8_t{1}, wide,
                   std::uint16_t{20}, 300.0),
            cudaSuccess);
  std::uint64_t direct = 0;
  ASSERT_EQ(cu_memcpy_dtoh_async(&direct, out, 8, stream_), CUDA_SUCCESS);
  EXPECT_EQ(direct, 1328u);
  ASSERT_EQ(cu_memset_d8_async(out, 0, 8, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::ThreadLocal), CUDA_SUCCESS);
  ASSERT_EQ(launch(k, {1, 1, 1}, {1, 1, 1}, 0, stream_, std::uint32_t{7}, o, std::uint8_t{1}, wide,
                   std::uint16_t{20}, 300.0),
            cudaSuccess);
  Graph* g = nullptr;
  ASSERT_EQ(cu_stream_end_capture(stream_, &g), CUDA_SUCCESS);
  GraphExec* exec = nullptr;
  ASSERT_EQ(cu_graph_instantiate(&exec, g), CUDA_SUCCESS);
  ASSERT_EQ(cu_graph_launch(exec, stream_), CUDA_SUCCESS);
  std::uint64_t replayed = 0;
  ASSERT_EQ(cu_memcpy_dtoh_async(&replayed, out, 8, stream_), CUDA_SUCCESS);
  EXPECT_EQ(replayed, direct);
  cu_graph_exec_destroy(exec);
  cu_graph_destroy(g);
}

// A captured host copy is replayed from the same host address later, so only
// pinned memory may be captured; replay then reads its current contents.
TEST_F(DeviceTest, CapturedHostCopiesNeedPinnedMemory) {
  DevicePtr d = alloc(64);
  std::vector<std::uint8_t> pageable(64, 1);
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::ThreadLocal), CUDA_SUCCESS);
  EXPECT_EQ(cu_memcpy_htod_async(d, pageable.data(), 64, stream_), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  Graph* g = nullptr;
  EXPECT_EQ(cu_stream_end_capture(stream_, &g), CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
  EXPECT_EQ(g, nullptr);

  void* pinned = nullptr;
  ASSERT_EQ(cu_mem_host_alloc(&pinned, 64, 0), CUDA_SUCCESS);
  std::vector<std::uint8_t> back(64, 0);
  ASSERT_EQ(cu_mem_host_register(back.data(), back.size(), 0), CUDA_SUCCESS);
  auto* in = static_cast<std::uint8_t*>(pinned);
  std::memset(in, 2, 64);
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::ThreadLocal), CUDA_SUCCESS);
  ASSERT_EQ(cu_memcpy_htod_async(d, in, 64, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_memcpy_dtoh_async(back.data() + 8, d, 56, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_end_capture(stream_, &g), CUDA_SUCCESS);
  GraphExec* exec = nullptr;
  ASSERT_EQ(cu_graph_instantiate(&exec, g), CUDA_SUCCESS);
  std::memset(in, 3, 64);  // written after capture, read by the replay
  ASSERT_EQ(cu_graph_launch(exec, stream_), CUDA_SUCCESS);
  EXPECT_EQ(back[8], 3);
  EXPECT_EQ(back[63], 3);
  EXPECT_EQ(back[7], 0);
  ASSERT_EQ(cu_mem_host_unregister(back.data()), CUDA_SUCCESS);
  EXPECT_EQ(cu_mem_host_unregister(back.data()), CUDA_ERROR_INVALID_VALUE);
  cu_graph_exec_destroy(exec);
  cu_graph_destroy(g);
  EXPECT_EQ(cu_mem_free_host(pinned), CUDA_SUCCESS);
}

TEST_F(DeviceTest, CaptureRulesAndForkJoin) {
  Stream* side = nullptr;
  ASSERT_EQ(cu_stream_create(&side, kStreamNonBlocking), CUDA_SUCCESS);
  Event *fork = nullptr, *join = nullptr;
  ASSERT_EQ(cu_event_create(&fork, kEventDisableTiming), CUDA_SUCCESS);
  ASSERT_EQ(cu_event_create(&join, kEventDisableTiming), CUDA_SUCCESS);
  DevicePtr a = alloc(256);
  ASSERT_EQ(cu_memset_d8_async(a, 0, 256, stream_), CUDA_SUCCESS);

  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::Global), CUDA_SUCCESS);
  CaptureStatus st{};
  ASSERT_EQ(cuda_stream_is_capturing(stream_, &st), cudaSuccess);
  EXPECT_EQ(st, CaptureStatus::Active);
  ASSERT_EQ(cu_event_record(fork, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_wait_event(side, fork, 0), CUDA_SUCCESS);  // side joins the capture
  EXPECT_EQ(cu_memset_d8_async(a, 5, 256, side), CUDA_SUCCESS);
  // A stream-ordered allocation inside the graph keeps its address.
  DevicePtr g_mem = 0;
  ASSERT_EQ(cu_mem_alloc_async(&g_mem, 128, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_free_async(g_mem, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_event_record(join, side), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_wait_event(stream_, join, 0), CUDA_SUCCESS);
  EXPECT_EQ(cu_stream_end_capture(side, nullptr), CUDA_ERROR_INVALID_VALUE);
  Graph* g = nullptr;
  ASSERT_EQ(cu_stream_end_capture(stream_, &g), CUDA_SUCCESS);
  EXPECT_EQ(graph_node_count(g), 3u);
  ASSERT_EQ(cuda_stream_is_capturing(side, &st), cudaSuccess);
  EXPECT_EQ(st, CaptureStatus::None);
  std::uint8_t byte = 0;
  ASSERT_EQ(cu_memcpy_dtoh_async(&byte, a, 1, stream_), CUDA_SUCCESS);
  EXPECT_EQ(byte, 0);
  GraphExec* exec = nullptr;
  ASSERT_EQ(cu_graph_instantiate(&exec, g), CUDA_SUCCESS);
  ASSERT_EQ(cu_graph_launch(exec, side), CUDA_SUCCESS);
  ASSERT_EQ(cu_memcpy_dtoh_async(&byte, a, 1, stream_), CUDA_SUCCESS);
  EXPECT_EQ(byte, 5);
  cu_graph_exec_destroy(exec);
  cu_graph_destroy(g);

  // Once the capture has ended, waiting on an event recorded inside it does
  // not pull the waiting stream into the dead capture: its work runs.
  ASSERT_EQ(cu_stream_wait_event(side, fork, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuda_stream_is_capturing(side, &st), cudaSuccess);
  EXPECT_EQ(st, CaptureStatus::None);
  ASSERT_EQ(cu_memset_d8_async(a, 7, 256, side), CUDA_SUCCESS);
  ASSERT_EQ(cu_memcpy_dtoh_async(&byte, a, 1, stream_), CUDA_SUCCESS);
  EXPECT_EQ(byte, 7);

  // Synchronizing a capturing stream invalidates the capture.
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::Global), CUDA_SUCCESS);
  EXPECT_EQ(cu_stream_synchronize(stream_), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  EXPECT_EQ(cu_stream_end_capture(stream_, &g), CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
  EXPECT_EQ(g, nullptr);
}

// Two threads recording into one capture through forked streams lose no node.
TEST_F(DeviceTest, ForkedStreamsRecordFromTwoThreads) {
  Stream* side = nullptr;
  ASSERT_EQ(cu_stream_create(&side, kStreamNonBlocking), CUDA_SUCCESS);
  Event *fork = nullptr, *join = nullptr;
  ASSERT_EQ(cu_event_create(&fork, kEventDisableTiming), CUDA_SUCCESS);
  ASSERT_EQ(cu_event_create(&join, kEventDisableTiming), CUDA_SUCCESS);
  DevicePtr a = alloc(1024), b = alloc(1024);
  constexpr int kLaunches = 20000;
  ASSERT_EQ(cu_stream_begin_capture(stream_, CaptureMode::Relaxed), CUDA_SUCCESS);
  ASSERT_EQ(cu_event_record(fork, stream_), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_wait_event(side, fork, 0), CUDA_SUCCESS);
  auto record = [&](Stream* s, DevicePtr y) {
    cu_ctx_set_current(ctx_);
    for (int i = 0; i < kLaunches; ++i)
      EXPECT_EQ(launch(axpy(), {1, 1, 1}, {256, 1, 1}, 0, s, reinterpret_cast<float*>(y),
                       reinterpret_cast<const float*>(y), 1.0f, 256u),
                cudaSuccess);
  };
  std::thread t(record, side, b);
  record(stream_, a);
  t.join();
  ASSERT_EQ(cu_event_record(join, side), CUDA_SUCCESS);
  ASSERT_EQ(cu_stream_wait_event(stream_, join, 0), CUDA_SUCCESS);
  Graph* g = nullptr;
  ASSERT_EQ(cu_stream_end_capture(stream_, &g), CUDA_SUCCESS);
  EXPECT_EQ(graph_node_count(g), 2u * kLaunches);
  cu_graph_destroy(g);
}

TEST_F(DeviceTest, BlocksSpreadOverWorkersGiveTheSameResult) {
  constexpr std::uint32_t blocks = 512;
  std::vector<float> in(blocks * 1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.0f / static_cast<float>(1 + (i * 7919) % 1000);
  auto sums_with = [&](unsigned workers) {
    set_worker_threads(workers);
    DevicePtr d_in = alloc(in.size() * 4), d_out = alloc(blocks * 4);
    cu_memcpy_htod_async(d_in, in.data(), in.size() * 4, stream_);
    EXPECT_EQ(launch(block_sum(), {blocks, 1, 1}, {256, 1, 1}, 0, stream_, reinterpret_cast<float*>(d_out),
                     reinterpret_cast<const float*>(d_in)),
              cudaSuccess);
    std::vector<float> out(blocks);
    cu_memcpy_dtoh_async(out.data(), d_out, blocks * 4, stream_);
    return out;
  };
  auto one = sums_with(1);
  auto many = sums_with(6);
  EXPECT_EQ(worker_threads(), 6u);
  EXPECT_EQ(std::memcmp(one.data(), many.data(), blocks * 4), 0);
  // Two threads launching at once on their own streams both complete.
  Stream* other = nullptr;
  ASSERT_EQ(cu_stream_create(&other, kStreamNonBlocking), CUDA_SUCCESS);
  DevicePtr d_in = alloc(in.size() * 4), o1 = alloc(blocks * 4), o2 = alloc(blocks * 4);
  cu_memcpy_htod_async(d_in, in.data(), in.size() * 4, stream_);
  std::thread t([&] {
    cu_ctx_set_current(ctx_);
    launch(block_sum(), {blocks, 1, 1}, {256, 1, 1}, 0, other, reinterpret_cast<float*>(o2),
           reinterpret_cast<const float*>(d_in));
  });
  launch(block_sum(), {blocks, 1, 1}, {256, 1, 1}, 0, stream_, reinterpret_cast<float*>(o1),
         reinterpret_cast<const float*>(d_in));
  t.join();
  std::vector<float> r1(blocks), r2(blocks);
  cu_memcpy_dtoh_async(r1.data(), o1, blocks * 4, stream_);
  cu_memcpy_dtoh_async(r2.data(), o2, blocks * 4, other);
  EXPECT_EQ(std::memcmp(r1.data(), one.data(), blocks * 4), 0);
  EXPECT_EQ(std::memcmp(r2.data(), one.data(), blocks * 4), 0);
}

// Back-to-back launches of every size, from two threads on their own
// streams (one of them often finding the pool busy), run every block exactly
// once; so do launches right after the pool is rebuilt with another size.
TEST_F(DeviceTest, EveryBlockRunsOnceUnderBackToBackLaunchesFromTwoStreams) {
  Stream* other = nullptr;
  ASSERT_EQ(cu_stream_create(&other, kStreamNonBlocking), CUDA_SUCCESS);
  constexpr std::uint32_t kMaxBlocks = 800;
  constexpr int kLaunches = 300;
  for (unsigned workers : {1u, 4u, 16u}) {
    set_worker_threads(workers);
    DevicePtr c1 = alloc(kMaxBlocks * 4), c2 = alloc(kMaxBlocks * 4);
    cu_memset_d8_async(c1, 0, kMaxBlocks * 4, stream_);
    cu_memset_d8_async(c2, 0, kMaxBlocks * 4, other);
    cu_stream_synchronize(stream_);
    cu_stream_synchronize(other);
    auto sizes = [](int i) { return static_cast<std::uint32_t>(1 + (i * 7919) % kMaxBlocks); };
    auto run = [&](Stream* s, DevicePtr counts) {
      cu_ctx_set_current(ctx_);
      for (int i = 0; i < kLaunches; ++i)
        EXPECT_EQ(launch(count_blocks(), {sizes(i), 1, 1}, {128, 1, 1}, 0, s, reinterpret_cast<std::uint32_t*>(counts)),
                  cudaSuccess);
    };
    std::thread t(run, other, c2);
    run(stream_, c1);
    t.join();
    std::vector<std::uint32_t> want(kMaxBlocks, 0);
    for (int i = 0; i < kLaunches; ++i)
      for (std::uint32_t b = 0; b < sizes(i); ++b) ++want[b];
    std::vector<std::uint32_t> got1(kMaxBlocks), got2(kMaxBlocks);
    cu_memcpy_dtoh_async(got1.data(), c1, kMaxBlocks * 4, stream_);
    cu_memcpy_dtoh_async(got2.data(), c2, kMaxBlocks * 4, other);
    EXPECT_EQ(got1, want) << workers << " workers";
    EXPECT_EQ(got2, want) << workers << " workers";
  }
  set_worker_threads(0);
}

TEST_F(DeviceTest, ProfileAnswersAttributeQueries) {
  DeviceProfile p;
  p.name = "Test Card";
  p.cc_major = 12;
  p.cc_minor = 0;
  p.sm_count = 170;
  reset_device_state();
  set_device_profiles({p, DeviceProfile{}});
  int count = 0, v = 0;
  ASSERT_EQ(cu_device_get_count(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 2);
  char name[64];
  ASSERT_EQ(cu_device_get_name(name, sizeof name, 0), CUDA_SUCCESS);
  EXPECT_STREQ(name, "Test Card");
  ASSERT_EQ(cuda_device_get_attribute(&v, kAttrComputeCapabilityMajor, 0), cudaSuccess);
  EXPECT_EQ(v, 12);
  ASSERT_EQ(cuda_device_get_attribute(&v, kAttrMultiprocessorCount, 0), cudaSuccess);
  EXPECT_EQ(v, 170);
  ASSERT_EQ(cuda_device_get_attribute(&v, kAttrComputeCapabilityMinor, 1), cudaSuccess);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(cu_device_get(&v, 2), CUDA_ERROR_INVALID_DEVICE);
  // The runtime binds the current device's primary context on first use.
  int dev = -1;
  ASSERT_EQ(cuda_set_device(1), cudaSuccess);
  ASSERT_EQ(cuda_get_device(&dev), cudaSuccess);
  EXPECT_EQ(dev, 1);
}

TEST_F(DeviceTest, FaultingKernelMakesTheContextReportIllegalAddress) {
  report_illegal_address(stream_);
  EXPECT_EQ(cu_stream_synchronize(stream_), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(cuda_device_synchronize(), cudaErrorIllegalAddress);
}

TEST_F(DeviceTest, TwoDevicesCopyBetweenTheirContexts) {
  reset_device_state();
  set_device_profiles({DeviceProfile{}, DeviceProfile{}});
  Context *c0 = nullptr, *c1 = nullptr;
  ASSERT_EQ(cu_device_primary_ctx_retain(&c0, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_device_primary_ctx_retain(&c1, 1), CUDA_SUCCESS);
  EXPECT_NE(c0, c1);
  ASSERT_EQ(cu_ctx_set_current(c1), CUDA_SUCCESS);
  DevicePtr on1 = 0;
  ASSERT_EQ(cu_mem_alloc(&on1, 64), CUDA_SUCCESS);
  ASSERT_EQ(cu_memset_d8_async(on1, 0x5A, 64, nullptr), CUDA_SUCCESS);
  std::uint64_t free1 = 0, free0 = 0;
  ASSERT_EQ(cu_mem_get_info(&free1, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cu_ctx_set_current(c0), CUDA_SUCCESS);
  ASSERT_EQ(cu_mem_get_info(&free0, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(free0 - free1, 256u);  // each device counts its own memory
  Stream* s = nullptr;
  ASSERT_EQ(cu_stream_create(&s, 0), CUDA_SUCCESS);
  DevicePtr on0 = 0;
  ASSERT_EQ(cu_mem_alloc(&on0, 64), CUDA_SUCCESS);
  ASSERT_EQ(cu_memcpy_peer_async(on0, c0, on1, c1, 64, s), CUDA_SUCCESS);
  std::uint8_t b = 0;
  ASSERT_EQ(cu_memcpy_dtoh_async(&b, on0 + 63, 1, s), CUDA_SUCCESS);
  EXPECT_EQ(b, 0x5A);
  Device dev = -1;
  ASSERT_EQ(cu_ctx_get_device(&dev), CUDA_SUCCESS);
  EXPECT_EQ(dev, 0);
}

void throwing_body(const BlockRange&, int) { throw std::runtime_error("body failed"); }

// A failing body marks the context of the stream it ran on, whatever context
// the launching thread has current.
TEST_F(DeviceTest, FailingBodyMarksItsStreamsContext) {
  static KernelHandle k = register_kernel("t_throw", 0, 0, &throwing_body);
  reset_device_state();
  set_device_profiles({DeviceProfile{}, DeviceProfile{}});
  Context *c0 = nullptr, *c1 = nullptr;
  ASSERT_EQ(cu_device_primary_ctx_retain(&c0, 0), CUDA_SUCCESS);
  ASSERT_EQ(cu_device_primary_ctx_retain(&c1, 1), CUDA_SUCCESS);
  ASSERT_EQ(cu_ctx_set_current(c1), CUDA_SUCCESS);
  Stream* on1 = nullptr;
  ASSERT_EQ(cu_stream_create(&on1, kStreamNonBlocking), CUDA_SUCCESS);
  ASSERT_EQ(cu_ctx_set_current(c0), CUDA_SUCCESS);
  Stream* on0 = nullptr;
  ASSERT_EQ(cu_stream_create(&on0, kStreamNonBlocking), CUDA_SUCCESS);
  EXPECT_EQ(launch(k, {1, 1, 1}, {1, 1, 1}, 0, on1, 0), cudaSuccess);
  EXPECT_EQ(cu_stream_synchronize(on1), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(cu_stream_synchronize(on0), CUDA_SUCCESS);
}

TEST_F(DeviceTest, TensorMapEncodingChecksItsInputs) {
  DevicePtr a = alloc(1 << 16);
  TensorMap map{};
  const std::uint64_t dims[2] = {256, 64};
  const std::uint64_t strides[1] = {256};
  const std::uint32_t box[2] = {128, 16};
  const std::uint32_t elem[2] = {1, 1};
  void* fn = nullptr;
  ASSERT_EQ(cuda_get_driver_entry_point("cuTensorMapEncodeTiled", &fn), cudaSuccess);
  auto encode = reinterpret_cast<TensorMapEncodeFn>(fn);
  EXPECT_EQ(encode(&map, 0, 2, reinterpret_cast<void*>(a), dims, strides, box, elem, 0, 3, 2, 0), CUDA_SUCCESS);
  EXPECT_EQ(map.opaque[0], a);
  EXPECT_EQ(encode(&map, 0, 2, reinterpret_cast<void*>(a + 8), dims, strides, box, elem, 0, 3, 2, 0),
            CUDA_ERROR_INVALID_VALUE);  // address not 16-byte aligned
  const std::uint64_t odd[1] = {250};
  EXPECT_EQ(encode(&map, 0, 2, reinterpret_cast<void*>(a), dims, odd, box, elem, 0, 3, 2, 0), CUDA_ERROR_INVALID_VALUE);
  const std::uint32_t big_box[2] = {512, 16};
  EXPECT_EQ(encode(&map, 0, 2, reinterpret_cast<void*>(a), dims, strides, big_box, elem, 0, 3, 2, 0),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_get_driver_entry_point("cuNothing", &fn), cudaErrorInvalidValue);
  EXPECT_EQ(fn, nullptr);
  cuda_get_last_error();
}

TEST(DeviceErrors, NamesAndStrings) {
  const char* s = nullptr;
  ASSERT_EQ(cu_get_error_name(2, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "CUDA_ERROR_OUT_OF_MEMORY");
  ASSERT_EQ(cu_get_error_string(1, &s), CUDA_SUCCESS);
  EXPECT_STREQ(s, "invalid argument");
  EXPECT_EQ(cu_get_error_string(12345, &s), CUDA_ERROR_INVALID_VALUE);
  EXPECT_STREQ(cuda_get_error_name(9), "cudaErrorInvalidConfiguration");
}

TEST(DynamicLibrary, OpenFailuresRenderTheLoaderText) {
  auto r = Library::open("/nonexistent/dir/libnothing.so");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("dlopen failed: "));
  using namespace std::string_view_literals;
  auto nul = Library::open("lib\0x.so"sv);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().to_string(), "interior zero element in parameter");
  auto empty = Library::open("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "dlopen failed: empty path");
}

}  // namespace
}  // namespace quillet::platform::cuda
