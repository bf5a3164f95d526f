#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::KvFixture;
using test::random_floats;

// Outputs are checked against a double-precision reference that reads the
// same stored cache values; what remains is f32 accumulation error.
constexpr double kTol = 2e-4;

struct Shape {
  std::uint32_t n_heads, n_kv_heads, head_dim;
  bool fp8;
  std::uint32_t window;
  bool sinks;
};

// Rows of a decode batch: row r uses slot (r * 3 + 1) % n_slots at a random
// position (last pages partly filled).
struct Batch {
  std::uint32_t rows = 0;
  std::vector<std::uint32_t> pos, slot;
  std::vector<float> q, sinks;
};

Batch make_batch(const KvFixture& f, const Shape& s, std::uint32_t rows, std::uint32_t seed) {
  Batch b;
  b.rows = rows;
  std::mt19937 rng(seed);
  for (std::uint32_t r = 0; r < rows; ++r) {
    b.slot.push_back((r * 3 + 1) % f.n_slots);
    b.pos.push_back(r == 0 ? f.capacity - 1 : rng() % f.capacity);
  }
  b.q = random_floats(std::size_t{rows} * s.n_heads * s.head_dim, seed + 1, -1.0f, 1.0f);
  if (s.sinks) b.sinks = random_floats(s.n_heads, seed + 2, -1.0f, 3.0f);
  return b;
}

void expect_matches(const KvFixture& f, const Shape& s, const Batch& b, const std::vector<float>& out, float scale,
                    const std::string& what) {
  const std::uint32_t g = s.n_heads / s.n_kv_heads;
  for (std::uint32_t r = 0; r < b.rows; ++r)
    for (std::uint32_t h = 0; h < s.n_heads; ++h) {
      const float* q = b.q.data() + (std::uint64_t{r} * s.n_heads + h) * s.head_dim;
      std::optional<double> sink;
      if (s.sinks) sink = b.sinks[h];
      const auto want = test::ref_attention(f, q, b.slot[r], h / g, test::window_lo(b.pos[r], s.window), b.pos[r],
                                            scale, sink);
      for (std::uint32_t i = 0; i < s.head_dim; ++i)
        ASSERT_NEAR(out[(std::uint64_t{r} * s.n_heads + h) * s.head_dim + i], want[i], kTol)
            << what << " row " << r << " head " << h << " dim " << i;
    }
}

const Shape kShapes[] = {
    {4, 4, 64, false, 0, false},   // GQA 1
    {8, 2, 128, false, 0, true},   // GQA 4, sinks
    {8, 1, 128, true, 0, false},   // GQA 8, E4M3
    {8, 2, 64, true, 5, true},     // window edge inside the first page
    {4, 1, 256, false, 20, false}, // window spanning a page boundary
    {16, 2, 128, true, 0, false},  // GQA 8, E4M3, 128
};

TEST(DecodeAttention, PagedAndContiguousMatchTheReference) {
  for (simd::Level level : simd::available_levels())
  for (const Shape& s : kShapes) {
    simd::ScopedLevel scoped(level);
    Device dev;
    const std::uint32_t rows = 5, cap = 37;
    for (bool paged : {true, false}) {
      const KvFixture f = test::make_kv(6, cap, s.n_kv_heads, s.head_dim, paged, s.fp8, 7 + s.head_dim);
      const Batch b = make_batch(f, s, rows, 11);
      const float scale = 1.0f / std::sqrt(float(s.head_dim));
      DevPtr q = dev.upload(b.q), k = dev.upload(f.k), v = dev.upload(f.v), pos = dev.upload(b.pos),
             slot = dev.upload(b.slot), sinks = s.sinks ? dev.upload(b.sinks) : 0;
      DevPtr out = dev.alloc_bytes(b.q.size() * 4);
      int st = 0;
      if (paged) {
        st = dev.call<157>(q, k, v, sinks, out, pos, slot, dev.upload(f.table), f.pages_per_slot, s.n_heads,
                           s.n_kv_heads, s.head_dim, f.kv_width, s.window, rows, scale, s.fp8 ? 1u : 0u);
      } else {
        st = dev.call<24>(q, k, v, sinks, out, pos, slot, s.n_heads, s.n_kv_heads, s.head_dim, cap, f.kv_width,
                          s.window, rows, scale, s.fp8 ? 1u : 0u);
      }
      ASSERT_EQ(st, 0);
      expect_matches(f, s, b, dev.download<float>(out, b.q.size()), scale,
                     std::string(paged ? "paged" : "contiguous") + " hd " + std::to_string(s.head_dim) + " " +
                         std::string(simd::level_name(level)));
    }
  }
}

TEST(DecodeAttention, SplitPartialsCombineToTheReference) {
  // Shapes chosen to reach different partial variants of the paged launcher
  // (fallback, grouped small heads, VEC8, wide heads) and of the contiguous one.
  const Shape shapes[] = {{4, 4, 64, false, 0, true},   {8, 2, 128, false, 0, false}, {8, 2, 128, true, 0, true},
                          {8, 4, 256, false, 9, false}, {8, 1, 128, true, 0, false},  {8, 2, 64, true, 0, false}};
  for (const Shape& s : shapes) {
    for (std::uint32_t splits : {1u, 3u, 16u}) {
      Device dev;
      const std::uint32_t rows = 4, cap = 70;
      for (bool paged : {true, false}) {
        const KvFixture f = test::make_kv(5, cap, s.n_kv_heads, s.head_dim, paged, s.fp8, 3 + splits);
        const Batch b = make_batch(f, s, rows, 21);
        const float scale = 0.125f;
        DevPtr q = dev.upload(b.q), k = dev.upload(f.k), v = dev.upload(f.v), pos = dev.upload(b.pos),
               slot = dev.upload(b.slot), sinks = s.sinks ? dev.upload(b.sinks) : 0;
        const std::uint64_t parts = std::uint64_t{rows} * s.n_heads * splits;
        DevPtr part = dev.alloc_bytes(parts * s.head_dim * 4), ml = dev.alloc_bytes(parts * 8);
        DevPtr out = dev.alloc_bytes(b.q.size() * 4);
        const std::uint32_t fp8 = s.fp8 ? 1 : 0;
        int st;
        if (paged) {
          st = dev.call<159>(q, k, v, part, ml, pos, slot, dev.upload(f.table), f.pages_per_slot, s.n_heads,
                             s.n_kv_heads, s.head_dim, f.kv_width, s.window, splits, rows, scale, fp8);
        } else {
          st = dev.call<40>(q, k, v, part, ml, pos, slot, s.n_heads, s.n_kv_heads, s.head_dim, cap, f.kv_width,
                            s.window, splits, rows, scale, fp8);
        }
        ASSERT_EQ(st, 0);
        ASSERT_EQ(dev.call<41>(part, ml, sinks, out, s.n_heads, s.head_dim, splits, rows), 0);
        expect_matches(f, s, b, dev.download<float>(out, b.q.size()), scale,
                       std::string(paged ? "split paged " : "split contiguous ") + std::to_string(splits));
      }
    }
  }
}

TEST(DecodeAttention, HalfInputsAndOutputs) {
  Device dev;
  const Shape s{8, 2, 256, false, 0, true};
  const KvFixture f = test::make_kv(3, 40, s.n_kv_heads, s.head_dim, true, false, 5);
  Batch b = make_batch(f, s, 3, 9);
  std::vector<std::uint16_t> qh(b.q.size());
  for (std::size_t i = 0; i < qh.size(); ++i) {
    qh[i] = numeric::f32_to_f16(b.q[i]);
    b.q[i] = numeric::f16_to_f32(qh[i]);
  }
  DevPtr q = dev.upload(qh), k = dev.upload(f.k), v = dev.upload(f.v), pos = dev.upload(b.pos),
         slot = dev.upload(b.slot), sinks = dev.upload(b.sinks), table = dev.upload(f.table);
  DevPtr out = dev.alloc_bytes(qh.size() * 2);
  ASSERT_EQ(dev.call<299>(q, k, v, sinks, out, pos, slot, table, f.pages_per_slot, 8u, 2u, 256u, f.kv_width, 0u, 3u,
                          0.0625f, 0u, 1u),
            0);
  auto half = dev.download<std::uint16_t>(out, qh.size());
  std::vector<float> got(half.size());
  for (std::size_t i = 0; i < half.size(); ++i) got[i] = numeric::f16_to_f32(half[i]);
  // f16 outputs: relative rounding of 2^-11 on values below 1.5.
  const std::uint32_t g = 4;
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::uint32_t h = 0; h < 8; ++h) {
      const auto want = test::ref_attention(f, b.q.data() + (r * 8 + h) * 256, b.slot[r], h / g, 0, b.pos[r], 0.0625,
                                            double(b.sinks[h]));
      for (std::uint32_t i = 0; i < 256; ++i) ASSERT_NEAR(got[(r * 8 + h) * 256 + i], want[i], 1e-3);
    }
  // Split half path: head_dim 256 partials with half queries, then an f16 combine.
  const std::uint32_t splits = 4;
  DevPtr part = dev.alloc_bytes(3ull * 8 * splits * 256 * 4), ml = dev.alloc_bytes(3ull * 8 * splits * 8);
  ASSERT_EQ(dev.call<300>(q, k, v, part, ml, pos, slot, table, f.pages_per_slot, 8u, 2u, 256u, f.kv_width, 0u, splits,
                          3u, 0.0625f, 0u, 1u),
            0);
  DevPtr out2 = dev.alloc_bytes(qh.size() * 2);
  ASSERT_EQ(dev.call<301>(part, ml, sinks, out2, 8u, 256u, splits, 3u, 1u), 0);
  auto half2 = dev.download<std::uint16_t>(out2, qh.size());
  for (std::size_t i = 0; i < half2.size(); ++i) ASSERT_NEAR(numeric::f16_to_f32(half2[i]), got[i], 2e-3);
}

TEST(DecodeAttention, NoKeysAndNoSinkGiveZeros) {
  // An empty split (more splits than pages) stays empty and the combine ignores it.
  Device dev;
  const Shape s{2, 2, 64, false, 0, false};
  const KvFixture f = test::make_kv(1, 16, 2, 64, true, false, 1);
  Batch b;
  b.rows = 1;
  b.pos = {3};
  b.slot = {0};
  b.q = random_floats(2 * 64, 4);
  const std::uint32_t splits = 8;
  DevPtr part = dev.alloc_bytes(2ull * splits * 64 * 4), ml = dev.alloc_bytes(2ull * splits * 8);
  DevPtr out = dev.alloc_bytes(2 * 64 * 4);
  ASSERT_EQ(dev.call<159>(dev.upload(b.q), dev.upload(f.k), dev.upload(f.v), part, ml, dev.upload(b.pos),
                          dev.upload(b.slot), dev.upload(f.table), f.pages_per_slot, 2u, 2u, 64u, f.kv_width, 0u,
                          splits, 1u, 0.125f, 0u),
            0);
  ASSERT_EQ(dev.call<41>(part, ml, DevPtr{0}, out, 2u, 64u, splits, 1u), 0);
  expect_matches(f, s, b, dev.download<float>(out, 128), 0.125f, "sparse splits");
  auto mls = dev.download<float>(ml, 2ull * splits * 2);
  EXPECT_TRUE(std::isinf(mls[2 * 7]) && mls[2 * 7] < 0);  // the last split of head 0 saw no key
}

// ---- elections and geometry -----------------------------------------------------------

struct Launch {
  std::string kernel;
  rt::Dim3 grid, block;
  std::uint64_t smem;
  bool pdl;
};
std::vector<Launch> launches() {
  std::vector<Launch> v;
  for (const auto& r : rt::take_launch_records())
    v.push_back({r.kernel, r.grid, r.block, r.dynamic_smem, r.programmatic_serialization});
  return v;
}

// A decode call on tiny buffers whose contents do not matter (geometry only).
struct Bufs {
  DevPtr q, k, v, out, part, ml, pos, slot, table;
  explicit Bufs(Device& dev) {
    q = dev.alloc_bytes(1 << 20);
    k = dev.alloc_bytes(1 << 22);
    v = dev.alloc_bytes(1 << 22);
    out = dev.alloc_bytes(1 << 20);
    part = dev.alloc_bytes(1 << 22);
    ml = dev.alloc_bytes(1 << 20);
    pos = dev.upload(std::vector<std::uint32_t>(64, 3));
    slot = dev.upload(std::vector<std::uint32_t>(64, 0));
    table = dev.upload(std::vector<std::uint32_t>(64, 0));
  }
};

TEST(DecodeAttentionLaunch, BlockAndSharedMemoryFollowTheHeadDimension) {
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  ASSERT_EQ(dev.call<157>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 4u, 4u, 64u, 256u, 0u, 2u,
                          1.0f, 2u),
            0);
  ASSERT_EQ(dev.call<157>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 2u, 2u, 512u, 1024u, 0u, 1u,
                          1.0f, 1u),
            0);
  auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].kernel, "k0061<f16,f32,f32>");  // fp8 = 2 means half
  EXPECT_EQ(l[0].block.x, 256u);
  EXPECT_EQ(l[0].smem, 17152u);
  EXPECT_EQ(l[0].grid.x, 4u);
  EXPECT_EQ(l[0].grid.y, 2u);
  EXPECT_EQ(l[1].kernel, "k0061<e4m3,f32,f32>");
  EXPECT_EQ(l[1].block.x, 512u);
  EXPECT_EQ(l[1].smem, 67840u);
  // Zero heads or rows launch nothing; slot 299 without half I/O is slot 157.
  EXPECT_EQ(dev.call<157>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 0u, 0u, 64u, 0u, 0u, 2u, 1.0f,
                          0u),
            0);
  ASSERT_EQ(dev.call<299>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 4u, 4u, 64u, 256u, 0u, 2u,
                          1.0f, 0u, 0u),
            0);
  l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kernel, "k0061<f16,f32,f32>");
}

TEST(DecodeAttentionLaunch, Fmha16ServesOneShape) {
  {
    Device dev(8, 9);
    Bufs b(dev);
    rt::set_launch_logging(true);
    // 32 query heads on 2 KV heads (group 16), FP8, head_dim 128.
    ASSERT_EQ(dev.call<458>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 32u, 2u, 128u, 256u, 0u,
                            3u, 1.0f, 1u),
              0);
    auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "k0093<128,16,2,2>");
    EXPECT_EQ(l[0].grid.x, 2u);
    EXPECT_EQ(l[0].grid.y, 3u);
    EXPECT_EQ(l[0].block.x, 512u);
    EXPECT_EQ(l[0].smem, 89280u);
    EXPECT_EQ(dev.call<458>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 32u, 4u, 128u, 512u, 0u,
                            3u, 1.0f, 1u),
              -2);
    EXPECT_EQ(dev.call<458>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 32u, 2u, 128u, 256u, 0u,
                            3u, 1.0f, 0u),
              -2);
  }
  {
    Device dev(7, 5);
    Bufs b(dev);
    EXPECT_EQ(dev.call<458>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 32u, 2u, 128u, 256u, 0u,
                            3u, 1.0f, 1u),
              -2);
  }
  {
    rt::DeviceProfile p = test::profile(8, 9);
    p.smem_per_block_optin = 65536;
    Device dev(p);
    Bufs b(dev);
    EXPECT_EQ(dev.call<458>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 32u, 2u, 128u, 256u, 0u,
                            3u, 1.0f, 1u),
              -3);
  }
}

struct PartialCase {
  const char* name;
  std::uint32_t H, KH, D, fp8, window, B;
  const char* kernel;
  rt::Dim3 grid;
  std::uint32_t block;
  std::uint64_t smem;
};

TEST(DecodeAttentionLaunch, PagedPartialElections) {
  const PartialCase cases[] = {
      {"fallback f16 d64 r1", 4, 4, 64, 0, 0, 2, "k0068<f16,f32>", {4, 2, 3}, 256, 17152},
      {"lagd f16 d128 r4", 8, 2, 128, 0, 0, 2, "k0077<32,2,3,true,f16,false>", {2, 2, 3}, 256, 47360},
      {"vec8 e4m3 d128 r4", 8, 2, 128, 1, 0, 2, "k0092<128,32>", {8, 2, 3}, 128, 0},
      {"hp16 e4m3 d128 r16", 32, 2, 128, 1, 0, 2, "k0077<32,2,3,true,e4m3,true>", {2, 2, 3}, 256, 47360},
      {"small e4m3 d64 r4", 8, 2, 64, 1, 0, 2, "k0065<e4m3,32,false,true>", {2, 2, 3}, 256,
       4u * (((64 + 70) * 4 + 3) / 4 * 4 + 64 * 72)},
      {"wide f16 d256 r4 mma-pv", 8, 2, 256, 0, 0, 2, "k0065<f16,16,true,true>", {2, 2, 3}, 256,
       4u * (((256 + 38) * 4 + 3) / 4 * 4 + 32 * 264)},
      {"wide e4m3 d256 r4", 8, 2, 256, 1, 0, 2, "k0065<e4m3,16,false,true>", {2, 2, 3}, 256,
       4u * (((256 + 38) * 4 + 3) / 4 * 4 + 32 * 264)},
      {"v9q e4m3 d256 r2", 4, 2, 256, 1, 0, 2, "k0089<256,2,4,0,4>", {2, 2, 3}, 256, 47872},
      {"v5 f16 d256 r2", 4, 2, 256, 0, 0, 2, "k0083<256,2,16>", {2, 2, 3}, 256, 160 * 264 + 768},
      {"e4m3 d256 r6 on 8.6 goes wide", 12, 2, 256, 1, 0, 2, "k0065<e4m3,16,false,true>", {2, 2, 3}, 256,
       4u * (((256 + 38) * 6 + 3) / 4 * 4 + 32 * 264)},
  };
  for (const auto& c : cases) {
    Device dev;
    Bufs b(dev);
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<159>(b.q, b.k, b.v, b.part, b.ml, b.pos, b.slot, b.table, 4u, c.H, c.KH, c.D, c.KH * c.D,
                            c.window, 3u, c.B, 1.0f, c.fp8),
              0)
        << c.name;
    auto l = launches();
    ASSERT_EQ(l.size(), 1u) << c.name;
    EXPECT_EQ(l[0].kernel, c.kernel) << c.name;
    EXPECT_EQ(l[0].grid.x, c.grid.x) << c.name;
    EXPECT_EQ(l[0].grid.y, c.grid.y) << c.name;
    EXPECT_EQ(l[0].grid.z, c.grid.z) << c.name;
    EXPECT_EQ(l[0].block.x, c.block) << c.name;
    EXPECT_EQ(l[0].smem, c.smem) << c.name;
  }
  // Zero splits or rows: nothing, even for an odd head dimension.
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<159>(b.q, b.k, b.v, b.part, b.ml, b.pos, b.slot, b.table, 4u, 4u, 4u, 96u, 384u, 0u, 0u, 2u,
                          1.0f, 0u),
            0);
  EXPECT_TRUE(launches().empty());
}

TEST(DecodeAttentionLaunch, DieFillAndFp8NoticesArePrintedOnce) {
  {
    Device dev(8, 6);
    Bufs b(dev);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(dev.call<159>(b.q, b.k, b.v, b.part, b.ml, b.pos, b.slot, b.table, 4u, 12u, 2u, 256u, 512u, 0u, 2u,
                              2u, 1.0f, 1u),
                0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fp8-mma] sm_86 has no e4m3 mma"), std::string::npos) << err;
    EXPECT_EQ(err.find("[fp8-mma]"), err.rfind("[fp8-mma]"));
  }
  {
    Device dev(8, 9, 66);
    Bufs b(dev);
    rt::set_launch_logging(true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(dev.call<159>(b.q, b.k, b.v, b.part, b.ml, b.pos, b.slot, b.table, 4u, 12u, 2u, 256u, 512u, 0u, 2u,
                              2u, 1.0f, 1u),
                0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fa-fill] die-fill split floor armed (66 SMs)"), std::string::npos) << err;
    EXPECT_EQ(err.find("[fa-fill]"), err.rfind("[fa-fill]"));
    EXPECT_NE(err.find("[spec-krs] PT=32 TPW=2 HD=256 VR=1 QK8=1 DBK=1 P8=1 KVS=1"), std::string::npos);
    auto l = launches();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].kernel, "k0134<32,2,256,0,true,true,true,float,true,true,6>");
    EXPECT_EQ(l[0].smem, 16u * (256 + 208) + 128 * 256 + 2048);
  }
}

TEST(DecodeAttentionLaunch, ContiguousPartialElections) {
  const PartialCase cases[] = {
      {"lagd f16 d128 r4", 8, 2, 128, 0, 0, 2, "k0077<32,2,3,false,f16,false>", {2, 2, 3}, 256, 47360},
      {"d320 r2 falls back", 4, 2, 320, 0, 0, 2, "k0066<f16>", {4, 2, 3}, 320, 132 * 320 + 256},
      {"medium e4m3 d256 r2", 4, 2, 256, 1, 0, 2, "k0064<e4m3,16,false,true>", {2, 2, 3}, 256,
       4u * (((256 + 38) * 2 + 3) / 4 * 4 + 32 * 264)},
  };
  for (const auto& c : cases) {
    Device dev;
    Bufs b(dev);
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<40>(b.q, b.k, b.v, b.part, b.ml, b.pos, b.slot, c.H, c.KH, c.D, 64u, c.KH * c.D, c.window, 3u,
                           c.B, 1.0f, c.fp8),
              0)
        << c.name;
    auto l = launches();
    ASSERT_EQ(l.size(), 1u) << c.name;
    EXPECT_EQ(l[0].kernel, c.kernel) << c.name;
    EXPECT_EQ(l[0].grid.x, c.grid.x) << c.name;
    EXPECT_EQ(l[0].block.x, c.block) << c.name;
    EXPECT_EQ(l[0].smem, c.smem) << c.name;
  }
}

TEST(DecodeAttentionLaunch, FusedGqa16SizesItsSharedMemoryByContext) {
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  // P = 100 with window 64: 64 keys, 256 x (64 + 32) bytes.
  ASSERT_EQ(dev.call<382>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 8u, 16u, 1u, 128u, 128u, 64u, 2u,
                          100u, 1.0f, 1u),
            0);
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].smem, 24576u);
  EXPECT_EQ(l[0].block.x, 512u);
  EXPECT_EQ(dev.call<382>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 8u, 16u, 1u, 128u, 128u, 0u, 2u,
                          4095u, 1.0f, 1u),
            -3);
  EXPECT_EQ(dev.call<382>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 8u, 8u, 1u, 128u, 128u, 0u, 2u,
                          10u, 1.0f, 1u),
            -2);
}

TEST(DecodeAttentionLaunch, Tc5ElectsOnComputeCapability10) {
  {
    rt::DeviceProfile p = test::profile(10, 0, 148);
    p.smem_per_block_optin = 232448;
    p.smem_per_sm = 233472;
    Device dev(p);
    Bufs b(dev);
    rt::set_launch_logging(true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(dev.call<431>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 48u, 8u, 256u, 2048u, 4112u,
                            8u, 1.0f, 1u),
              0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tc5-attn] elected: hd=256 g=6 cells=64 cpc=1 grid=64 smem=203776 window=4112"),
              std::string::npos)
        << err;
    auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "k0081<256,6,false>");
    EXPECT_EQ(l[0].grid.x, 64u);
    EXPECT_EQ(l[0].smem, 203776u);
    // A half cache, a zero window and a misaligned pool are declined.
    EXPECT_EQ(dev.call<431>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 48u, 8u, 256u, 2048u, 4112u,
                            8u, 1.0f, 0u),
              -2);
    EXPECT_EQ(dev.call<431>(b.q, b.k + 16, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 48u, 8u, 256u, 2048u,
                            4112u, 8u, 1.0f, 1u),
              -2);
  }
  {
    Device dev(12, 0);
    Bufs b(dev);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(dev.call<431>(b.q, b.k, b.v, DevPtr{0}, b.out, b.pos, b.slot, b.table, 4u, 48u, 8u, 256u, 2048u,
                              4112u, 8u, 1.0f, 1u),
                -2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[tc5-attn] declined: ok=0 kv=1 hd=256 g=6 win=4112"), std::string::npos) << err;
    EXPECT_EQ(err.find("[tc5-attn]"), err.rfind("[tc5-attn]"));
  }
}

TEST(DecodeAttentionLaunch, TensorMapReadsStayInsideTheirBuffer) {
  rt::DeviceProfile p = test::profile(10, 0, 148);
  p.smem_per_block_optin = 232448;
  p.smem_per_sm = 233472;
  // One FP8 page of 8 KV heads of 256 (group 2); the maps describe 2^30 rows.
  const std::uint32_t H = 16, KH = 8, D = 256, W = KH * D;
  for (std::uint32_t page : {0u, 3u}) {
    Device dev(p);
    DevPtr q = dev.upload(random_floats(std::size_t{H} * D, 1)), out = dev.alloc_bytes(std::uint64_t{H} * D * 4);
    DevPtr k = dev.upload(std::vector<std::uint8_t>(16ull * W, 0x38)), v = dev.upload(std::vector<std::uint8_t>(16ull * W, 0x38));
    DevPtr pos = dev.upload(std::vector<std::uint32_t>{5}), slot = dev.upload(std::vector<std::uint32_t>{0});
    ASSERT_EQ(dev.call<431>(q, k, v, DevPtr{0}, out, pos, slot, dev.upload(std::vector<std::uint32_t>{page}), 1u, H,
                            KH, D, W, 32u, 1u, 0.0625f, 1u),
              0);
    // A page past the buffer fails the launch instead of being read.
    EXPECT_EQ(rt::cu_stream_synchronize(dev.stream()) == rt::CUDA_SUCCESS, page == 0) << page;
  }
  // The half-cache tensor-map family of the split partial (compute capability 9).
  for (std::uint32_t page : {0u, 3u}) {
    Device dev(9, 0, 132);
    const std::uint32_t h = 4, kh = 2, w = kh * D;
    DevPtr q = dev.upload(random_floats(std::size_t{h} * D, 2));
    DevPtr k = dev.upload(std::vector<std::uint16_t>(16ull * w, 0x3C00)),
           v = dev.upload(std::vector<std::uint16_t>(16ull * w, 0x3C00));
    DevPtr part = dev.alloc_bytes(std::uint64_t{h} * 2 * D * 4), ml = dev.alloc_bytes(std::uint64_t{h} * 2 * 8);
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<159>(q, k, v, part, ml, dev.upload(std::vector<std::uint32_t>{5}),
                            dev.upload(std::vector<std::uint32_t>{0}), dev.upload(std::vector<std::uint32_t>{page}), 1u,
                            h, kh, D, w, 0u, 2u, 1u, 0.0625f, 0u),
              0);
    const auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "k0086<256,2,false>");
    EXPECT_EQ(rt::cu_stream_synchronize(dev.stream()) == rt::CUDA_SUCCESS, page == 0) << page;
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
