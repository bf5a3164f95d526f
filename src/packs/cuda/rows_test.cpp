#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::launched_kernels;
using test::random_floats;

TEST(RowLaunchers, ArgmaxAndSlicesMatchTheReference) {
  Device dev;
  const std::uint32_t rows = 5, cols = 40;
  auto x = random_floats(rows * cols, 3);
  x[2 * cols + 7] = x[2 * cols + 9] = 10.0f;
  DevPtr px = dev.upload(x), out = dev.alloc_bytes(rows * 4);
  ASSERT_EQ(dev.call<75>(px, out, rows, cols), 0);
  auto got = dev.download<std::uint32_t>(out, rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint32_t best = 0;
    for (std::uint32_t j = 1; j < cols; ++j)
      if (x[r * cols + j] > x[r * cols + best]) best = j;
    EXPECT_EQ(got[r], best) << r;
  }
  EXPECT_EQ(got[2], 7u);

  DevPtr dst = dev.alloc_bytes(rows * 10 * 4);
  ASSERT_EQ(dev.call<243>(px, dst, cols, 13u, 10u, rows), 0);
  auto sl = dev.download<float>(dst, rows * 10);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t j = 0; j < 10; ++j) ASSERT_EQ(sl[r * 10 + j], x[r * cols + 13 + j]);

  DevPtr d[4] = {dev.alloc_bytes(rows * 3 * 4), dev.alloc_bytes(4), dev.alloc_bytes(rows * 20 * 4),
                 dev.alloc_bytes(rows * 1 * 4)};
  ASSERT_EQ(dev.call<326>(px, cols, rows, d[0], 0u, 3u, d[1], 5u, 0u, d[2], 20u, 20u, d[3], 39u, 1u), 0);
  auto s0 = dev.download<float>(d[0], rows * 3), s2 = dev.download<float>(d[2], rows * 20),
       s3 = dev.download<float>(d[3], rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t j = 0; j < 3; ++j) ASSERT_EQ(s0[r * 3 + j], x[r * cols + j]);
    for (std::uint32_t j = 0; j < 20; ++j) ASSERT_EQ(s2[r * 20 + j], x[r * cols + 20 + j]);
    ASSERT_EQ(s3[r], x[r * cols + 39]);
  }

  // A column band: three values from column 5 of every row, packed.
  DevPtr strided = dev.alloc_bytes(rows * 3 * 4);
  ASSERT_EQ(dev.call<418>(px, 5u, cols, strided, 3u, rows), 0);
  auto st = dev.download<float>(strided, rows * 3);
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < 3; ++j) ASSERT_EQ(st[i * 3 + j], x[i * cols + 5 + j]);
}

TEST(RowLaunchers, ZeroWorkAndThePeekStatus) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr p = dev.upload(std::vector<std::uint32_t>{1, 2, 3});
  EXPECT_EQ(dev.call<326>(p, 8u, 5u, p, 0u, 0u, p, 0u, 0u, p, 0u, 0u, p, 0u, 0u), 0);
  EXPECT_EQ(dev.call<243>(p, p, 8u, 0u, 0u, 5u), 0);
  EXPECT_EQ(dev.call<75>(p, p, 0u, 5u), 0);
  EXPECT_EQ(dev.call<91>(p, 0u), 0);
  EXPECT_EQ(dev.call<80>(p, p, 0u), 0);
  EXPECT_EQ(dev.call<199>(p, 0u, 4u), 0);
  EXPECT_EQ(dev.call<418>(p, 1u, 1u, p, 0u, 3u), 0);
  EXPECT_TRUE(launched_kernels().empty());

  ASSERT_EQ(dev.call<199>(p, 3u, 4u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(p, 3), (std::vector<std::uint32_t>{5, 6, 7}));
  // A pending runtime error: -2, and it stays pending.
  rt::inject_fault(rt::Api::Malloc, rt::cudaErrorMemoryAllocation);
  void* junk = nullptr;
  (void)rt::cuda_malloc(&junk, 64);
  EXPECT_EQ(dev.call<199>(p, 3u, 1u), -2);
  EXPECT_EQ(rt::cuda_get_last_error(), rt::cudaErrorMemoryAllocation);

  DevPtr a = dev.upload(std::vector<std::uint32_t>{10, 20}), b = dev.upload(std::vector<std::uint32_t>{0, 7});
  ASSERT_EQ(dev.call<80>(a, b, 2u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(a, 2), (std::vector<std::uint32_t>{11, 21}));
  EXPECT_EQ(dev.download<std::uint32_t>(b, 2), (std::vector<std::uint32_t>{1, 8}));
}

TEST(RowLaunchers, BatchedCopySharesEachCopyAmongItsBlocks) {
  // B = min((count + 2047) / count, 32) below 2048 copies.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 32}, {100, 21}, {2047, 2}, {2048, 1}, {5000, 1}};
  for (auto [count, per] : cases) EXPECT_EQ(batched_copy_blocks_per_copy(count), per) << count;

  Device dev;
  rt::set_launch_logging(true);
  std::vector<std::uint8_t> src(3000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  DevPtr ps = dev.upload(src), pd = dev.upload(std::vector<std::uint8_t>(3000, 0));
  // Two copies: bytes 0..999 to 2000.., bytes 1000..1002 to 0.
  std::vector<std::uint64_t> entries = {ps, pd + 2000, 1000, ps + 1000, pd, 3};
  ASSERT_EQ(dev.call<91>(dev.upload(entries), 2u), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 2u * 32u);
  auto out = dev.download<std::uint8_t>(pd, 3000);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[2000 + i], src[i]);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(out[i], src[1000 + i]);
  EXPECT_EQ(out[3], 0);
}

TEST(SpeculativeLaunchers, PipeGatherAndStitch) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr p = dev.alloc_bytes(16);
  EXPECT_EQ(dev.call<151>(p, p, p, 0u), 0);
  EXPECT_EQ(dev.call<282>(p, p, p, 0u, 4u), 0);
  EXPECT_EQ(dev.call<281>(p, p, p, 0u, 4u), 0);
  EXPECT_TRUE(launched_kernels().empty());

  DevPtr tokens = dev.upload(std::vector<std::uint32_t>{0, 0, 11, 12});
  DevPtr ids = dev.alloc_bytes(8), pos = dev.upload(std::vector<std::uint32_t>{5, 9});
  ASSERT_EQ(dev.call<151>(tokens + 8, ids, pos, 2u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(ids, 2), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(dev.download<std::uint32_t>(pos, 2), (std::vector<std::uint32_t>{6, 10}));

  DevPtr src = dev.upload(std::vector<float>{0, 1, 10, 11, 20, 21}), out = dev.alloc_bytes(16);
  ASSERT_EQ(dev.call<282>(src, dev.upload(std::vector<std::uint32_t>{2, 0}), out, 2u, 2u), 0);
  EXPECT_EQ(dev.download<float>(out, 4), (std::vector<float>{20, 21, 0, 1}));

  DevPtr x = dev.upload(std::vector<float>{1, 2, 3, 4}), h = dev.upload(std::vector<float>{5, 6, 7, 8});
  DevPtr st = dev.alloc_bytes(32);
  launched_kernels();
  ASSERT_EQ(dev.call<281>(x, h, st, 1u, 4u), 0);
  EXPECT_EQ(dev.download<float>(st, 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Past 524,288 values the grid stops at 2,048 blocks and loops.
  const std::uint32_t rows = 3, width = 100000;
  auto bx = random_floats(rows * width, 5), bh = random_floats(rows * width, 6);
  DevPtr big = dev.alloc_bytes(2ull * rows * width * 4);
  rt::take_launch_records();
  ASSERT_EQ(dev.call<281>(dev.upload(bx), dev.upload(bh), big, rows, width), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 2048u);
  auto got = dev.download<float>(big, 2ull * rows * width);
  EXPECT_EQ(got[0], bx[0]);
  EXPECT_EQ(got[width], bh[0]);
  EXPECT_EQ(got[2ull * width * 2 + width - 1], bx[2ull * width + width - 1]);
  EXPECT_EQ(got.back(), bh.back());
}

TEST(SpeculativeLaunchers, RegistriesKeepTheLatestValuePrefillRunsPerThread) {
  auto* vdim = reinterpret_cast<SlotSignature<375>::Fn>(builtin_pack_kernels()->slot(375));
  auto* runs = reinterpret_cast<SlotSignature<376>::Fn>(builtin_pack_kernels()->slot(376));
  EXPECT_EQ(vdim(0x1000, 77), 0);
  EXPECT_EQ(registered_vdim_table(), 0x1000u);
  EXPECT_EQ(vdim(0, 0), 0);
  EXPECT_EQ(registered_vdim_table(), 0u);

  EXPECT_EQ(runs(0x2000, 3, 70), 0);
  PrefillRuns other_seen;
  std::thread other([&] {
    other_seen = registered_prefill_runs();  // nothing registered on this thread
    runs(0x3000, 1, 5);
  });
  other.join();
  EXPECT_EQ(other_seen.runs, 0u);
  auto mine = registered_prefill_runs();
  EXPECT_EQ(mine.runs, 0x2000u);
  EXPECT_EQ(mine.n_runs, 3u);
  EXPECT_EQ(mine.max_rows, 70u);
  runs(0, 0, 0);
  EXPECT_EQ(registered_prefill_runs().runs, 0u);
}

}  // namespace
}  // namespace quillet::packs::cuda
