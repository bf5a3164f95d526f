// Q8_0 products over MMQ activations: every form against the exact integer
// reference, the stream-K and tail splits (folded or not) equal to the
// unsplit product, and their elections through the launch log.
#include <gtest/gtest.h>

#include "packs/cuda/matmul_test_support.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda::test {
namespace {

constexpr std::uint64_t kScratchBytes = (16ull << 20) + 1024;

struct Mmq {
  Q8Weight w;
  Q8Act a;
  DevPtr qs = 0, d = 0, act = 0, y = 0, bias = 0;
  std::vector<float> bias_host;
};

Mmq make(Device& dev, std::uint32_t k, std::uint32_t n, std::uint32_t m, bool bias = false) {
  Mmq o{random_q8_weight(k, n, k + 5 * n), random_q8_act(k, m, m + 3)};
  o.qs = dev.upload(o.w.qs);
  o.d = dev.upload(o.w.d);
  const DevPtr x = dev.upload(o.a.x);
  o.act = dev.alloc_bytes(mmq_bytes(k, m));
  EXPECT_EQ((dev.call<82>(x, o.act, k, m)), 0);
  o.y = dev.alloc_bytes(4ull * n * m);
  if (bias) {
    o.bias_host = random_floats(n, 41);
    o.bias = dev.upload(o.bias_host);
  }
  return o;
}

// The product with `splits` K ranges, each an exact chain, added in order.
float ref_split(const Mmq& o, std::uint32_t col, std::uint32_t row, const std::vector<std::uint32_t>& cuts) {
  float v = 0.0f;
  for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
    const float part = ref_q8_q8(o.w, col, o.a, row, cuts[j], cuts[j + 1]);
    v = j == 0 ? part : v + part;
  }
  return v;
}

void expect_exact(Device& dev, const Mmq& o, std::uint32_t n, std::uint32_t m) {
  const auto got = dev.download<float>(o.y, std::uint64_t{n} * m);
  for (std::uint32_t r = 0; r < m; ++r)
    for (std::uint32_t c = 0; c < n; ++c) {
      float want = ref_q8_q8(o.w, c, o.a, r, 0, o.w.k / 32);
      if (!o.bias_host.empty()) want += o.bias_host[c];
      ASSERT_EQ(got[std::uint64_t{r} * n + c], want) << "row " << r << " col " << c;
    }
}

TEST(Q8Mmq, TileFormsMatchTheExactProduct) {
  struct Case {
    std::uint32_t k, n, m;
  };
  for (const Case c : {Case{64, 130, 1}, Case{4064, 17, 65}, Case{128, 256, 129}}) {
    SCOPED_TRACE(::testing::Message() << c.k << " " << c.n << " " << c.m);
    Device dev;
    auto o = make(dev, c.k, c.n, c.m, true);
    ASSERT_EQ((dev.call<145>(o.qs, o.d, o.act, o.bias, DevPtr{0}, o.y, c.k, c.n, c.m)), 0);
    expect_exact(dev, o, c.n, c.m);
    ASSERT_EQ((dev.call<110>(o.qs, o.d, o.act, o.bias, o.y, c.k, c.n, c.m)), 0);
    expect_exact(dev, o, c.n, c.m);
    o.bias_host.clear();
    ASSERT_EQ((dev.call<83>(o.qs, o.d, o.act, DevPtr{0}, o.y, c.k, c.n, c.m)), 0);
    expect_exact(dev, o, c.n, c.m);
    ASSERT_EQ((dev.call<109>(o.qs, o.d, o.act, o.y, c.k, c.n, c.m)), 0);
    expect_exact(dev, o, c.n, c.m);
    const int k128 = dev.call<140>(o.qs, o.d, o.act, o.y, c.k, c.n, c.m);
    EXPECT_EQ(k128, c.k % 128 == 0 ? 0 : 1);
    if (k128 == 0) expect_exact(dev, o, c.n, c.m);
  }
  Device dev;
  const DevPtr z = 0;
  EXPECT_EQ((dev.call<83>(z, z, z, z, z, 100u, 4u, 4u)), 1);
  EXPECT_EQ((dev.call<83>(z, z, z, z, z, 100u, 0u, 4u)), 0);
  EXPECT_EQ((dev.call<141>(z, z, z, z, z, 4064u, 4u, 4u, 82u)), 1);
}

// Stream-K on 148 SMs: 16 tiles fill the wave badly, so 148 blocks share the
// K ranges; the sum is the same with the kernel's own fold or with k1017.
TEST(Q8Mmq, StreamKSplitIsDeterministicAndFoldsInOrder) {
  for (const char* no_fold : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(no_fold ? "separate fold" : "fold in kernel");
    quillet::testing::ScopedEnv env("QUILLET_NO_SK_FOLD",
                                    no_fold ? std::optional<std::string_view>(no_fold) : std::nullopt);
    Device dev(8, 6, 148);
    const std::uint32_t k = 512, n = 512, m = 512;
    auto o = make(dev, k, n, m, true);
    const DevPtr scratch = dev.upload(std::vector<std::uint8_t>(kScratchBytes, 0));
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<145>(o.qs, o.d, o.act, o.bias, scratch, o.y, k, n, m)), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), no_fold ? 2u : 1u);
    EXPECT_EQ(recs[0].kernel, "k1021");
    EXPECT_EQ(recs[0].grid.x, 148u);
    EXPECT_EQ(recs[0].dynamic_smem, 57344u);
    if (no_fold) EXPECT_EQ(recs[1].kernel, "k1017");
    // Block b of 148 takes units [b W / 148, (b + 1) W / 148) of W = 16 x 16.
    const std::uint64_t units = 16 * 16;
    const auto got = dev.download<float>(o.y, std::uint64_t{n} * m);
    for (std::uint32_t t = 0; t < 16; ++t) {
      std::vector<std::uint32_t> cuts{0};
      for (std::uint64_t b = 1; b < 148; ++b) {
        const std::uint64_t u = b * units / 148;
        if (u > t * 16ull && u < (t + 1) * 16ull && cuts.back() != u - t * 16ull) cuts.push_back(u - t * 16ull);
      }
      cuts.push_back(16);
      const std::uint32_t n0 = (t % 4) * 128, m0 = (t / 4) * 128;
      for (std::uint32_t r = m0; r < m0 + 128; r += 31)
        for (std::uint32_t c = n0; c < n0 + 128; c += 29)
          ASSERT_EQ(got[std::uint64_t{r} * n + c], ref_split(o, c, r, cuts) + o.bias_host[c]) << t;
    }
    // The counters are back at zero: a second run gives the same bits.
    const auto first = got;
    ASSERT_EQ((dev.call<145>(o.qs, o.d, o.act, o.bias, scratch, o.y, k, n, m)), 0);
    EXPECT_EQ(dev.download<float>(o.y, std::uint64_t{n} * m), first);
  }
}

TEST(Q8Mmq, StreamKElection) {
  {
    Device dev(8, 6, 300);  // more than 256 SMs never split
    auto o = make(dev, 64, 512, 512);
    const DevPtr scratch = dev.alloc_bytes(kScratchBytes);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<83>(o.qs, o.d, o.act, scratch, o.y, 64u, 512u, 512u)), 0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].grid.x, 16u);
  }
  {
    Device dev(8, 6, 148);
    auto o = make(dev, 64, 512, 512);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<83>(o.qs, o.d, o.act, DevPtr{0}, o.y, 64u, 512u, 512u)), 0);
    EXPECT_EQ(rt::take_launch_records().at(0).grid.x, 16u);  // no workspace: one block per tile
    const DevPtr small = dev.alloc_bytes(1 << 20);
    EXPECT_EQ((dev.call<83>(o.qs, o.d, o.act, small, o.y, 64u, 512u, 512u)), 1);  // refused, not overrun
  }
  {
    // Full waves do not split: 82 tiles on 82 SMs.
    Device dev(8, 6, 82);
    auto o = make(dev, 32, 128 * 82, 1);
    const DevPtr scratch = dev.alloc_bytes(kScratchBytes);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<83>(o.qs, o.d, o.act, scratch, o.y, 32u, 128u * 82, 1u)), 0);
    EXPECT_EQ(rt::take_launch_records().at(0).grid.x, 82u);
    expect_exact(dev, o, 128 * 82, 1);
  }
}

TEST(Q8Mmq, TinyStreamKLeavesIdleBlocksOut) {
  Device dev(8, 6, 82);
  auto o = make(dev, 64, 100, 3, true);  // 1 tile of 2 units over 82 blocks
  const DevPtr scratch = dev.alloc_bytes(kScratchBytes);
  ASSERT_EQ((dev.call<145>(o.qs, o.d, o.act, o.bias, scratch, o.y, 64u, 100u, 3u)), 0);
  const auto got = dev.download<float>(o.y, 300);
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::uint32_t c = 0; c < 100; ++c)
      ASSERT_EQ(got[r * 100 + c], ref_split(o, c, r, {0, 1, 2}) + o.bias_host[c]);
}

TEST(Q8Mmq, PipelinedTailSplit) {
  struct Case {
    int wave;
    std::uint32_t k, n, m;
    bool workspace;
    std::uint32_t full, tail, h;  // 0 tail: single kernel
  };
  const Case cases[] = {
      {148, 1024, 128 * 20, 128 * 8, true, 148, 12, 4},  // T = 160
      {8, 1024, 128 * 3, 128, true, 0, 3, 2},             // T = g = 3 <= 4
      {8, 1024, 128 * 5, 128, true, 5, 0, 0},             // g = 5 > wave / 2
      {8, 896, 128 * 3, 128, true, 3, 0, 0},              // K < 1024
      {8, 1024, 128 * 3, 128, false, 3, 0, 0},            // no workspace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "wave " << c.wave << " n " << c.n << " k " << c.k);
    Device dev;
    auto o = make(dev, c.k, c.n, c.m);
    const DevPtr ws = c.workspace ? dev.alloc_bytes(4ull * 128 * 128 * c.wave) : 0;
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<141>(o.qs, o.d, o.act, o.y, ws, c.k, c.n, c.m, std::uint32_t(c.wave))), 0);
    const auto recs = rt::take_launch_records();
    std::vector<std::string> names;
    for (const auto& r : recs) names.push_back(r.kernel);
    if (c.tail == 0) {
      ASSERT_EQ(names, std::vector<std::string>{"k1025"});
      EXPECT_EQ(recs[0].grid.x, c.full);
      expect_exact(dev, o, c.n, c.m);
      continue;
    }
    std::vector<std::string> want;
    if (c.full != 0) want.push_back("k1025");
    want.push_back("k1027");
    want.push_back("k0753");
    ASSERT_EQ(names, want);
    EXPECT_EQ(recs[want.size() - 2].grid.x, c.tail * c.h);
    EXPECT_EQ(recs.back().grid.x, 64u);
    EXPECT_EQ(recs.back().grid.y, c.tail);
    const auto got = dev.download<float>(o.y, std::uint64_t{c.n} * c.m);
    const std::uint32_t tiles_n = c.n / 128, tiles = tiles_n * ((c.m + 127) / 128), groups = c.k / 128;
    for (std::uint32_t t = 0; t < tiles; ++t) {
      std::vector<std::uint32_t> cuts{0, c.k / 32};
      if (t >= tiles - c.tail) {
        cuts = {};
        for (std::uint32_t j = 0; j <= c.h; ++j) cuts.push_back(4 * (groups * j / c.h));
      }
      const std::uint32_t n0 = (t % tiles_n) * 128, m0 = (t / tiles_n) * 128;
      for (std::uint32_t r = m0; r < std::min(m0 + 128, c.m); r += 37)
        for (std::uint32_t col = n0; col < n0 + 128; col += 41)
          ASSERT_EQ(got[std::uint64_t{r} * c.n + col], ref_split(o, col, r, cuts)) << t;
    }
  }
}

}  // namespace
}  // namespace quillet::packs::cuda::test
