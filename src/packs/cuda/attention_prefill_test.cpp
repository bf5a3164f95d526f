#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::KvFixture;
using test::random_floats;

constexpr double kTol = 2e-4;

// A prefill chunk: rows of two sequences (slots 2 and 0) at consecutive positions.
struct Chunk {
  std::uint32_t rows = 0;
  std::vector<std::uint32_t> pos, slot;
  std::vector<float> q;
};

Chunk make_chunk(std::uint32_t n_heads, std::uint32_t head_dim, std::uint32_t first_rows, std::uint32_t start0,
                 std::uint32_t second_rows, std::uint32_t start1, std::uint32_t seed) {
  Chunk c;
  for (std::uint32_t i = 0; i < first_rows; ++i) {
    c.slot.push_back(2);
    c.pos.push_back(start0 + i);
  }
  for (std::uint32_t i = 0; i < second_rows; ++i) {
    c.slot.push_back(0);
    c.pos.push_back(start1 + i);
  }
  c.rows = first_rows + second_rows;
  c.q = random_floats(std::size_t{c.rows} * n_heads * head_dim, seed, -1.0f, 1.0f);
  return c;
}

void expect_prefill(const KvFixture& f, std::uint32_t n_heads, const Chunk& c, const std::vector<float>& out,
                    float scale, std::uint32_t window, const std::vector<float>* sinks, const std::string& what) {
  const std::uint32_t d = f.head_dim, g = n_heads / f.n_kv_heads;
  for (std::uint32_t r = 0; r < c.rows; ++r)
    for (std::uint32_t h = 0; h < n_heads; ++h) {
      std::optional<double> sink;
      if (sinks) sink = (*sinks)[h];
      const auto want = test::ref_attention(f, c.q.data() + (std::uint64_t{r} * n_heads + h) * d, c.slot[r], h / g,
                                            test::window_lo(c.pos[r], window), c.pos[r], scale, sink);
      for (std::uint32_t i = 0; i < d; ++i)
        ASSERT_NEAR(out[(std::uint64_t{r} * n_heads + h) * d + i], want[i], kTol)
            << what << " row " << r << " head " << h << " dim " << i;
    }
}

struct Shape {
  std::uint32_t H, KH, D;
  bool fp8;
  std::uint32_t window;
};

TEST(PrefillAttention, FixedTilesMatchTheReference) {
  const Shape shapes[] = {{4, 4, 128, false, 0}, {8, 2, 128, true, 0}, {8, 1, 256, false, 7}, {16, 2, 512, true, 0}};
  for (const Shape& s : shapes) {
    Device dev;
    const std::uint32_t cap = 64;
    for (bool paged : {true, false}) {
      const KvFixture f = test::make_kv(3, cap, s.KH, s.D, paged, s.fp8, s.D + (paged ? 1 : 2));
      // 21 rows of slot 2 from position 30 (tiles cross the slot boundary), 5 rows of slot 0.
      const Chunk c = make_chunk(s.H, s.D, 21, 30, 5, 0, 3);
      const std::vector<float> sinks = random_floats(s.H, 8, -1.0f, 2.0f);
      DevPtr q = dev.upload(c.q), k = dev.upload(f.k), v = dev.upload(f.v), pos = dev.upload(c.pos),
             slot = dev.upload(c.slot), sk = dev.upload(sinks), out = dev.alloc_bytes(c.q.size() * 4);
      const float scale = 1.0f / std::sqrt(float(s.D));
      const std::uint32_t fp8 = s.fp8 ? 1 : 0;
      int st;
      if (paged) {
        st = dev.call<160>(q, k, v, sk, out, pos, slot, dev.upload(f.table), f.pages_per_slot, s.H, s.KH, s.D,
                           f.kv_width, s.window, c.rows, scale, fp8);
      } else {
        st = dev.call<84>(q, k, v, sk, out, pos, slot, s.H, s.KH, s.D, cap, f.kv_width, s.window, c.rows, scale,
                          fp8);
      }
      ASSERT_EQ(st, 0);
      expect_prefill(f, s.H, c, dev.download<float>(out, c.q.size()), scale, s.window, &sinks,
                     std::string(paged ? "paged" : "contiguous") + " hd " + std::to_string(s.D));
    }
  }
}

TEST(PrefillAttention, PagedVariantsMatchTheReference) {
  // Shapes that reach different elections of the f32 paged prefill.
  const Shape shapes[] = {
      {8, 2, 128, false, 0},   // grouped k0112 (128, 4)
      {12, 2, 128, true, 0},   // FP8 (128, 6)
      {16, 1, 128, true, 0},   // FP8 (128, 16)
      {8, 4, 256, false, 0},   // (256, 2) half
      {8, 4, 256, true, 0},    // (256, 2) FP8: V3 family
      {16, 2, 256, true, 0},   // (256, 8) FP8: PF7 repacked
      {12, 2, 256, true, 3},   // (256, 6) FP8 with a window
      {8, 1, 64, true, 0},     // (64, 8) FP8
      {4, 4, 64, false, 0},    // last resort k0104
      {16, 2, 512, false, 0},  // (512, 8)
  };
  for (const Shape& s : shapes) {
    Device dev;
    const KvFixture f = test::make_kv(3, 80, s.KH, s.D, true, s.fp8, s.D * 3 + s.H);
    const Chunk c = make_chunk(s.H, s.D, 37, 40, 9, 3, 5);
    DevPtr q = dev.upload(c.q), k = dev.upload(f.k), v = dev.upload(f.v), pos = dev.upload(c.pos),
           slot = dev.upload(c.slot), out = dev.alloc_bytes(c.q.size() * 4);
    const float scale = 0.0883f;
    ASSERT_EQ(dev.call<161>(q, k, v, DevPtr{0}, out, pos, slot, dev.upload(f.table), f.pages_per_slot, s.H, s.KH, s.D,
                            f.kv_width, s.window, c.rows, scale, s.fp8 ? 1u : 0u),
              0)
        << s.H << "/" << s.KH << "/" << s.D;
    expect_prefill(f, s.H, c, dev.download<float>(out, c.q.size()), scale, s.window, nullptr,
                   "161 " + std::to_string(s.H) + "/" + std::to_string(s.KH) + "/" + std::to_string(s.D));
  }
}

TEST(PrefillAttention, RegisteredRunsCoverTheirRows) {
  Device dev;
  const KvFixture f = test::make_kv(3, 80, 2, 128, true, false, 77);
  // Rows: 20 of slot 2, then 9 of slot 0; runs (0, 20) and (20, 9).
  const Chunk c = make_chunk(8, 128, 20, 50, 9, 0, 6);
  const std::vector<std::uint32_t> runs = {0, 20, 20, 9};
  auto* reg = reinterpret_cast<SlotSignature<376>::Fn>(builtin_pack_kernels()->slot(376));
  ASSERT_EQ(reg(dev.upload(runs), 2, 20), 0);
  rt::set_launch_logging(true);
  DevPtr out = dev.alloc_bytes(c.q.size() * 4);
  ASSERT_EQ(dev.call<161>(dev.upload(c.q), dev.upload(f.k), dev.upload(f.v), DevPtr{0}, out, dev.upload(c.pos),
                          dev.upload(c.slot), dev.upload(f.table), f.pages_per_slot, 8u, 2u, 128u, f.kv_width, 0u,
                          c.rows, 0.1f, 0u),
            0);
  ASSERT_EQ(reg(0, 0, 0), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0112<128,4,16,f16>");
  EXPECT_EQ(recs[0].grid.z, 2u);
  EXPECT_EQ(recs[0].grid.y, (20u + 15) / 16);  // 64 key rows per block, 16 query rows
  expect_prefill(f, 8, c, dev.download<float>(out, c.q.size()), 0.1f, 0, nullptr, "runs");
}

TEST(PrefillAttention, TileListsAndPackedRuns) {
  Device dev;
  const std::uint32_t H = 8, KH = 2, D = 128, cap = 64;
  const KvFixture fc = test::make_kv(3, cap, KH, D, false, false, 12);
  // Rows alternate between two slots: every tile holds one row.
  Chunk c;
  c.rows = 6;
  c.slot = {2, 0, 2, 0, 2, 0};
  c.pos = {10, 3, 11, 4, 12, 5};
  c.q = random_floats(std::size_t{6} * H * D, 13, -1.0f, 1.0f);
  const std::vector<std::uint32_t> starts = {0, 1, 2, 3, 4, 5}, tslots = {2, 0, 2, 0, 2, 0};
  DevPtr q = dev.upload(c.q), pos = dev.upload(c.pos), slot = dev.upload(c.slot);
  for (int slot_no : {111, 134}) {
    DevPtr out = dev.alloc_bytes(c.q.size() * 4);
    int st;
    if (slot_no == 111) {
      st = dev.call<111>(q, dev.upload(fc.k), dev.upload(fc.v), DevPtr{0}, out, pos, slot, dev.upload(starts),
                         dev.upload(tslots), 6u, H, KH, D, cap, fc.kv_width, 0u, 6u, 0.09f, 0u);
    } else {
      st = dev.call<134>(q, dev.upload(fc.k), dev.upload(fc.v), DevPtr{0}, out, pos, slot, dev.upload(starts),
                         dev.upload(tslots), 6u, H, KH, D, cap, fc.kv_width, 0u, 6u, 0.09f, 0u);
    }
    ASSERT_EQ(st, 0);
    expect_prefill(fc, H, c, dev.download<float>(out, c.q.size()), 0.09f, 0, nullptr,
                   "tiles " + std::to_string(slot_no));
  }
  // Packed runs over an FP8 paged cache, head_dim 256, group 4.
  const KvFixture fp = test::make_kv(3, 64, 2, 256, true, true, 14);
  Chunk p = make_chunk(8, 256, 7, 20, 4, 0, 15);
  const std::vector<std::uint32_t> tiles = {0, 7, 2, 0, 7, 4, 0, 0};
  DevPtr out = dev.alloc_bytes(p.q.size() * 4);
  ASSERT_EQ(dev.call<322>(dev.upload(p.q), dev.upload(fp.k), dev.upload(fp.v), DevPtr{0}, out, dev.upload(p.pos),
                          dev.upload(tiles), 2u, dev.upload(fp.table), fp.pages_per_slot, 8u, 2u, 256u, fp.kv_width, 0u,
                          0.0625f, 1u),
            0);
  expect_prefill(fp, 8, p, dev.download<float>(out, p.q.size()), 0.0625f, 0, nullptr, "packed");
}

TEST(PrefillAttention, HalfQueriesAndOutputs) {
  Device dev;
  const KvFixture f = test::make_kv(3, 64, 4, 256, true, true, 31);
  Chunk c = make_chunk(8, 256, 12, 10, 6, 0, 32);
  std::vector<std::uint16_t> qh(c.q.size());
  for (std::size_t i = 0; i < qh.size(); ++i) {
    qh[i] = numeric::f32_to_f16(c.q[i]);
    c.q[i] = numeric::f16_to_f32(qh[i]);
  }
  DevPtr out = dev.alloc_bytes(qh.size() * 2);
  ASSERT_EQ(dev.call<297>(dev.upload(qh), dev.upload(f.k), dev.upload(f.v), DevPtr{0}, out, dev.upload(c.pos),
                          dev.upload(c.slot), dev.upload(f.table), f.pages_per_slot, 8u, 4u, 256u, f.kv_width, 0u,
                          c.rows, 0.0625f, 1u, 1u),
            0);
  auto h = dev.download<std::uint16_t>(out, qh.size());
  std::vector<float> got(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) got[i] = numeric::f16_to_f32(h[i]);
  for (std::uint32_t r = 0; r < c.rows; ++r)
    for (std::uint32_t hh = 0; hh < 8; ++hh) {
      const auto want = test::ref_attention(f, c.q.data() + (r * 8 + hh) * 256, c.slot[r], hh / 2, 0, c.pos[r],
                                            0.0625, std::nullopt);
      for (std::uint32_t i = 0; i < 256; ++i) ASSERT_NEAR(got[(r * 8 + hh) * 256 + i], want[i], 1e-3);
    }
}

// ---- elections ------------------------------------------------------------------------

struct Bufs {
  DevPtr q, k, v, out, pos, slot, table;
  explicit Bufs(Device& dev) {
    q = dev.alloc_bytes(8 << 20);
    k = dev.alloc_bytes(1 << 20);
    v = dev.alloc_bytes(1 << 20);
    out = dev.alloc_bytes(8 << 20);
    pos = dev.upload(std::vector<std::uint32_t>(256, 1));
    slot = dev.upload(std::vector<std::uint32_t>(256, 0));
    table = dev.upload(std::vector<std::uint32_t>(64, 0));
  }
  int call161(Device& dev, std::uint32_t H, std::uint32_t KH, std::uint32_t D, std::uint32_t T, std::uint32_t fp8,
              std::uint32_t window = 0) {
    return dev.call<161>(q, k, v, DevPtr{0}, out, pos, slot, table, 4u, H, KH, D, KH * D, window, T, 1.0f, fp8);
  }
};

TEST(PrefillAttentionLaunch, RefusedShapes) {
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<84>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 4u, 4u, 384u, 64u, 1536u, 0u, 3u, 1.0f, 0u),
            1);
  EXPECT_EQ(dev.call<160>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 4u, 4u, 384u, 1536u, 0u, 3u,
                          1.0f, 0u),
            1);
  EXPECT_EQ(dev.call<85>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 4u, 4u, 128u, 64u, 512u, 0u, 3u, 1.0f, 0u),
            1);
  EXPECT_EQ(dev.call<85>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 4u, 4u, 64u, 4100u, 256u, 0u, 3u, 1.0f, 0u),
            1);
  EXPECT_EQ(b.call161(dev, 4, 4, 96, 3, 0), 1);
  EXPECT_EQ(b.call161(dev, 4, 2, 128, 3, 1), 1);   // FP8, head_dim 128, group 2
  EXPECT_EQ(b.call161(dev, 12, 6, 256, 3, 1), 1);  // FP8, group 2 with 6 KV heads
  EXPECT_EQ(b.call161(dev, 0, 4, 96, 3, 0), 0);    // zero heads before the head-dimension test
  EXPECT_TRUE(rt::take_launch_records().empty());
}

TEST(PrefillAttentionLaunch, VariantChoices) {
  struct C {
    const char* name;
    std::uint32_t H, KH, D, T, fp8;
    const char* kernel;
    rt::Dim3 grid;
    std::uint32_t block;
    std::uint64_t smem;
  } cases[] = {
      {"last resort d128 r1", 4, 4, 128, 40, 0, "k0104<128>", {4, 2, 1}, 128, 0},
      {"last resort d512 r1", 4, 4, 512, 40, 0, "k0104<512>", {4, 3, 1}, 128, 0},
      {"grouped d128 r4", 8, 2, 128, 40, 0, "k0112<128,4,16,f16>", {2, 3, 1}, 256, (64 * 106 + 16) * 4 + 17408},
      {"grouped d256 r2 half", 8, 4, 256, 40, 0, "k0112<256,2,16,f16>", {4, 2, 1}, 256, 77440},
      {"v3 e4m3 d256 r2", 8, 4, 256, 40, 1, "k0109<e4m3,f32,f32>", {4, 1, 1}, 256, 100352},
      {"pf7 repacked d256 r4", 8, 2, 256, 40, 1, "k0125<4,false>", {2, 3, 1}, 128, 100608},
      {"gqa512 d512 r8", 16, 2, 512, 40, 0, "k0111<512,f16,f32,f32>", {2, 3, 2}, 256, 49664},
  };
  for (const auto& c : cases) {
    Device dev;
    Bufs b(dev);
    rt::set_launch_logging(true);
    ASSERT_EQ(b.call161(dev, c.H, c.KH, c.D, c.T, c.fp8), 0) << c.name;
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].kernel, c.kernel) << c.name;
    EXPECT_EQ(recs[0].grid.x, c.grid.x) << c.name;
    EXPECT_EQ(recs[0].grid.y, c.grid.y) << c.name;
    EXPECT_EQ(recs[0].grid.z, c.grid.z) << c.name;
    EXPECT_EQ(recs[0].block.x, c.block) << c.name;
    EXPECT_EQ(recs[0].dynamic_smem, c.smem) << c.name;
  }
}

TEST(PrefillAttentionLaunch, ComputeCapability10Families) {
  rt::DeviceProfile p = test::profile(10, 0, 148);
  p.smem_per_block_optin = 232448;
  p.smem_per_sm = 233472;
  Device dev(p);
  Bufs b(dev);
  rt::set_launch_logging(true);
  // Half cache, head_dim 512, group 8, no window: PF6G with its key tile lowered to 128.
  ASSERT_EQ(b.call161(dev, 16, 2, 512, 40, 0), 0);
  // A window skips the tensor-map families.
  ASSERT_EQ(b.call161(dev, 16, 2, 512, 40, 0, 9), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0122<512,8,128,false>");
  EXPECT_EQ(recs[0].grid.x, 2u * 3);
  EXPECT_EQ(recs[0].grid.y, 2u);
  EXPECT_EQ(recs[0].dynamic_smem, 215080u);
  EXPECT_EQ(recs[1].kernel, "k0112<512,8,16,f16>");
}

TEST(PrefillAttentionLaunch, SplitStageAndHalfIoChoices) {
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  // Slot 297 with half I/O: head_dim 256, 8 query heads on 4 KV heads, FP8.
  ASSERT_EQ(dev.call<297>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 8u, 4u, 256u, 1024u, 0u, 100u,
                          1.0f, 1u, 1u),
            0);
  EXPECT_EQ(dev.call<297>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 4u, 2u, 256u, 512u, 0u, 100u,
                          1.0f, 1u, 1u),
            1);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0109<e4m3,f16,f16>");
  EXPECT_EQ(recs[0].grid.x, 4u);
  EXPECT_EQ(recs[0].grid.y, 2u);
  // Slot 85 with head_dim 256 and group 8 (switch unset): the default kernel at 32 rows a block.
  ASSERT_EQ(dev.call<85>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 16u, 2u, 256u, 64u, 512u, 0u, 40u, 1.0f, 0u),
            0);
  recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0102<256>");
  EXPECT_EQ(recs[0].grid.x, 16u);
  EXPECT_EQ(recs[0].grid.y, 2u);
}

TEST(PrefillAttentionLaunch, PackedRunsNeedEnoughSharedMemory) {
  {
    rt::DeviceProfile p = test::profile(8, 9);
    p.smem_per_block_optin = 98304;
    Device dev(p);
    Bufs b(dev);
    rt::set_launch_logging(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(dev.call<322>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 1u, b.table, 4u, 8u, 2u, 256u, 512u,
                              0u, 1.0f, 1u),
                0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[pf7-vl] ENGAGED (packed varlen prefill)\n");
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kernel, "k0124<4,true>");
    EXPECT_EQ(recs[0].dynamic_smem, 86272u);
  }
  {
    rt::DeviceProfile p = test::profile(8, 9);
    p.smem_per_block_optin = 65536;
    Device dev(p);
    Bufs b(dev);
    EXPECT_EQ(dev.call<322>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 1u, b.table, 4u, 8u, 2u, 256u, 512u, 0u,
                            1.0f, 1u),
              1);
    EXPECT_EQ(dev.call<322>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, 1u, b.table, 4u, 8u, 4u, 256u, 512u, 0u,
                            1.0f, 1u),
              1);  // group 2
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
