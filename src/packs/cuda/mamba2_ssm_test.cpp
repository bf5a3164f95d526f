#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/recurrent_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using namespace test;
using testing::max_abs_diff;

constexpr std::uint32_t kN = kMambaStateDim;

std::vector<std::uint16_t> to_f16(const std::vector<float>& v) {
  std::vector<std::uint16_t> h(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) h[i] = numeric::f32_to_f16(v[i]);
  return h;
}
std::vector<double> from_f16(const std::vector<std::uint16_t>& h) {
  std::vector<double> v(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) v[i] = numeric::f16_to_f32(h[i]);
  return v;
}

TEST(MambaConv, StepRunAndBatchCarryTheirWindows) {
  Device dev;
  const std::uint32_t C = 48, K = 4, hist = K - 1, T = 6, pitch = 80, xoff = 10;
  auto w = random_floats(C * K, 1, -1, 1), bias = random_floats(C, 2);
  auto start = random_floats(hist * C, 3);
  // Token rows of a wider projection plane; the xBC part starts at column 10.
  auto plane = random_floats(T * pitch, 4);
  std::vector<float> x(T * C);
  for (std::uint32_t t = 0; t < T; ++t) std::copy_n(plane.begin() + t * pitch + xoff, C, x.begin() + t * C);
  std::vector<double> win(start.begin(), start.end());
  const auto ref = testing::ref_causal_conv(x, w, bias.data(), T, C, K, win);

  DevPtr pw = dev.upload(w), pb = dev.upload(bias), pp = dev.upload(plane);
  // The run in two calls (4 + 2 tokens) equals the reference over all six.
  DevPtr window = dev.upload(start), out = dev.alloc_bytes(T * C * 4);
  ASSERT_EQ(dev.call<406>(window, pp, static_cast<std::int32_t>(xoff), static_cast<std::int32_t>(pitch), pw, pb, out, C, K, 4), 0);
  ASSERT_EQ(dev.call<406>(window, pp + 4ull * pitch * 4, static_cast<std::int32_t>(xoff), static_cast<std::int32_t>(pitch), pw,
                          pb, out + 4ull * C * 4, C, K, 2),
            0);
  EXPECT_LT(max_abs_diff(dev.download<float>(out, T * C), ref), 1e-5);
  EXPECT_LT(max_abs_diff(dev.download<float>(window, hist * C), win), 1e-7);

  // Single steps from the same start.
  DevPtr w2 = dev.upload(start), o2 = dev.alloc_bytes(C * 4);
  std::vector<float> steps;
  for (std::uint32_t t = 0; t < T; ++t) {
    ASSERT_EQ(dev.call<400>(w2, pp + (std::uint64_t{t} * pitch + xoff) * 4, pw, pb, o2, C, K), 0);
    auto o = dev.download<float>(o2, C);
    steps.insert(steps.end(), o.begin(), o.end());
  }
  EXPECT_LT(max_abs_diff(steps, ref), 1e-5);

  // A batch of rows on slots 2 and 0: each row is token 0 of its own window.
  std::vector<float> windows(3 * hist * C);
  auto other = random_floats(hist * C, 5);
  std::copy(start.begin(), start.end(), windows.begin() + 2 * hist * C);
  std::copy(other.begin(), other.end(), windows.begin());
  DevPtr pws = dev.upload(windows), ob = dev.alloc_bytes(2 * C * 4);
  ASSERT_EQ(dev.call<412>(pws, pp, static_cast<std::int32_t>(xoff), static_cast<std::int32_t>(pitch),
                          dev.upload(std::vector<std::uint32_t>{2, 0}), pw, pb, ob, C, K, 2),
            0);
  auto batch = dev.download<float>(ob, 2 * C);
  EXPECT_EQ(std::vector<float>(batch.begin(), batch.begin() + C), std::vector<float>(steps.begin(), steps.begin() + C));
  std::vector<double> win_b(other.begin(), other.end());
  std::vector<float> x1(x.begin() + C, x.begin() + 2 * C);
  EXPECT_LT(max_abs_diff(std::vector<float>(batch.begin() + C, batch.end()),
                         testing::ref_causal_conv(x1, w, bias.data(), 1, C, K, win_b)),
            1e-5);
  EXPECT_EQ(dev.download<float>(pws + hist * C * 4, hist * C), std::vector<float>(hist * C, 0.0f));  // slot 1 untouched

  DevPtr any = dev.alloc_bytes(64 * 4);
  EXPECT_EQ(dev.call<406>(any, any, 0, 4, any, any, any, 4u, 0u, 1), 1);
  EXPECT_EQ(dev.call<412>(any, any, 0, 4, any, any, any, any, 4u, 0u, 1), 1);
  EXPECT_EQ(dev.call<400>(any, any, any, any, any, 4u, 9u), 1);
  EXPECT_EQ(dev.call<400>(any, any, any, any, any, 4u, 0u), 0);  // no taps: silu(bias)
}

struct ScanCase {
  std::uint32_t T, heads, p, groups;
};

struct ScanData {
  std::uint32_t T, heads, p, groups, dt_pitch;
  std::vector<float> xbc, dt_plane, a, d, dt_bias;
};
ScanData scan_data(const ScanCase& c, std::uint32_t seed) {
  ScanData s{c.T, c.heads, c.p, c.groups, c.heads + 3, {}, {}, {}, {}, {}};
  s.xbc = random_floats(std::uint64_t{c.T} * mamba_xbc_channels(c.heads, c.p, c.groups), seed, -1, 1);
  s.dt_plane = random_floats(std::uint64_t{c.T} * s.dt_pitch, seed + 1, -3, 1);
  s.a = random_floats(c.heads, seed + 2, -6, -0.5f);
  s.d = random_floats(c.heads, seed + 3);
  s.dt_bias = random_floats(c.heads, seed + 4, -1, 1);
  return s;
}

std::vector<double> ref_scan(const ScanData& s, std::vector<double>& state, std::vector<std::vector<double>>* snaps = nullptr) {
  return testing::ref_mamba2_scan(s.xbc, s.dt_plane, s.dt_pitch, s.a, s.d, s.dt_bias, s.T, s.heads, s.p, kN, s.groups,
                                  state, snaps);
}

TEST(Mamba2Scan, SequentialAndChunkedRunsMatchTheReference) {
  struct Case {
    ScanCase shape;
    bool f16;
    const char* kernel;
  } cases[] = {
      {{7, 8, 32, 2}, false, "k0725<128u, 0u>"},
      {{7, 4, 64, 2}, false, "k0725<128u, 64u>"},
      {{5, 8, 128, 2}, true, "k0724<128u, 0u>"},
      {{300, 4, 64, 2}, false, "k1323<128u, 64u>"},  // one piece, three chunks
      {{1000, 4, 64, 2}, true, "k1323<128u, 64u>"},  // two pieces of 512 and 488
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shape.T) + " " + c.kernel);
    Device dev;
    rt::set_launch_logging(true);
    const auto s = scan_data(c.shape, 10 + c.shape.T);
    const std::uint64_t n = mamba_state_elems(c.shape.heads, c.shape.p);
    for (bool from_zero : {true, false}) {
      auto start = from_zero ? std::vector<float>(n, 0.0f) : random_floats(n, 20, -1, 1);
      std::vector<double> ref_state;
      DevPtr state;
      if (c.f16) {
        const auto h = to_f16(start);
        ref_state = from_f16(h);
        state = dev.upload(h);
      } else {
        ref_state.assign(start.begin(), start.end());
        state = dev.upload(start);
      }
      const auto ref_y = ref_scan(s, ref_state);
      DevPtr y = dev.alloc_bytes(std::uint64_t{s.T} * s.heads * s.p * 4);
      const int st = c.f16 ? dev.call<443>(state, dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                                           dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias), y,
                                           static_cast<std::int32_t>(s.T), s.heads, s.p, 128, s.groups)
                           : dev.call<401>(state, dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                                           dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias), y,
                                           static_cast<std::int32_t>(s.T), s.heads, s.p, 128, s.groups);
      ASSERT_EQ(st, 0);
      const auto got_y = dev.download<float>(y, std::uint64_t{s.T} * s.heads * s.p);
      EXPECT_LT(rel_diff(got_y, ref_y), 1e-4);
      std::vector<double> got_state;
      if (c.f16) {
        got_state = from_f16(dev.download<std::uint16_t>(state, n));
      } else {
        const auto f = dev.download<float>(state, n);
        got_state.assign(f.begin(), f.end());
      }
      EXPECT_LT(rel_diff(got_state, ref_state), c.f16 ? 2e-3 : 1e-4);
      EXPECT_EQ(launched_kernels().back(), c.kernel);
    }
  }
  // The chunked form can be switched off ("0" does not).
  for (const char* v : {"1", "0"}) {
    testing::ScopedEnv env("QUILLET_NO_SSD_SEQ", v);
    Device dev;
    rt::set_launch_logging(true);
    const auto s = scan_data({256, 4, 64, 2}, 40);
    DevPtr state = dev.upload(std::vector<float>(mamba_state_elems(4, 64), 0.0f)), y = dev.alloc_bytes(256 * 4 * 64 * 4);
    ASSERT_EQ(dev.call<401>(state, dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                            dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias), y, 256, 4u, 64u, 128, 2u),
              0);
    EXPECT_EQ(launched_kernels().back(), std::string(v) == "1" ? "k0725<128u, 64u>" : "k1323<128u, 64u>");
  }
}

TEST(Mamba2Scan, SnapshotsAndSlotBatches) {
  Device dev;
  const ScanCase shape{5, 8, 64, 2};
  const auto s = scan_data(shape, 50);
  const std::uint64_t n = mamba_state_elems(shape.heads, shape.p);
  const auto start = random_floats(n, 51, -1, 1);
  std::vector<double> ref_state(start.begin(), start.end());
  std::vector<std::vector<double>> snaps;
  const auto ref_y = ref_scan(s, ref_state, &snaps);
  for (bool f16 : {false, true}) {
    SCOPED_TRACE(f16);
    DevPtr state = f16 ? dev.upload(to_f16(start)) : dev.upload(start);
    DevPtr snap = dev.alloc_bytes(shape.T * n * (f16 ? 2 : 4)), y = dev.alloc_bytes(shape.T * shape.heads * shape.p * 4);
    const auto args = std::make_tuple(dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                                      dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias));
    const auto [px, pdt, pitch, pa, pd, pb] = args;
    ASSERT_EQ(f16 ? dev.call<444>(state, px, pdt, pitch, pa, pd, pb, y, snap, 5, 8u, 64u, 128, 2u)
                  : dev.call<417>(state, px, pdt, pitch, pa, pd, pb, y, snap, 5, 8u, 64u, 128, 2u),
              0);
    EXPECT_LT(rel_diff(dev.download<float>(y, shape.T * shape.heads * shape.p), ref_y), f16 ? 2e-3 : 1e-4);
    for (std::uint32_t t = 0; t < shape.T; ++t) {
      std::vector<double> got;
      if (f16) {
        got = from_f16(dev.download<std::uint16_t>(snap + t * n * 2, n));
      } else {
        auto g = dev.download<float>(snap + t * n * 4, n);
        got.assign(g.begin(), g.end());
      }
      EXPECT_LT(rel_diff(got, snaps[t]), f16 ? 2e-3 : 1e-4) << t;
    }
  }

  // Slot batch: row r is one token on slot slots[r]; rows are xBC rows 0 and 1.
  const std::vector<std::uint32_t> slots = {2, 0};
  const auto states = random_floats(3 * n, 52, -1, 1);
  for (bool f16 : {false, true}) {
    SCOPED_TRACE(f16);
    DevPtr pst = f16 ? dev.upload(to_f16(states)) : dev.upload(states), y = dev.alloc_bytes(2 * shape.heads * shape.p * 4);
    ASSERT_EQ((f16 ? dev.call<445>(pst, dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                                   dev.upload(slots), dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias), y, 2, 8u, 64u,
                                   128, 2u)
                   : dev.call<413>(pst, dev.upload(s.xbc), dev.upload(s.dt_plane), static_cast<std::int32_t>(s.dt_pitch),
                                   dev.upload(slots), dev.upload(s.a), dev.upload(s.d), dev.upload(s.dt_bias), y, 2, 8u, 64u,
                                   128, 2u)),
              0);
    const auto got_y = dev.download<float>(y, 2 * shape.heads * shape.p);
    for (std::uint32_t r = 0; r < 2; ++r) {
      ScanData one = s;
      one.T = 1;
      const std::uint64_t row = mamba_xbc_channels(shape.heads, shape.p, shape.groups);
      one.xbc.assign(s.xbc.begin() + r * row, s.xbc.begin() + (r + 1) * row);
      one.dt_plane.assign(s.dt_plane.begin() + r * s.dt_pitch, s.dt_plane.begin() + (r + 1) * s.dt_pitch);
      std::vector<double> st;
      if (f16) {
        st = from_f16(to_f16(std::vector<float>(states.begin() + slots[r] * n, states.begin() + (slots[r] + 1) * n)));
      } else {
        st.assign(states.begin() + slots[r] * n, states.begin() + (slots[r] + 1) * n);
      }
      const auto want = ref_scan(one, st);
      const std::uint64_t yo = std::uint64_t{r} * shape.heads * shape.p;
      EXPECT_LT(rel_diff(std::vector<float>(got_y.begin() + yo, got_y.begin() + yo + shape.heads * shape.p), want), 1e-4) << r;
    }
  }
}

TEST(Mamba2Scan, HeadShapeRules) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr any = dev.upload(std::vector<float>(1 << 20, 0.0f));  // zero slots, room for 64 heads of 64 x 128
  auto seq = [&](std::uint32_t heads, std::uint32_t p, std::int32_t n, std::uint32_t groups) {
    return dev.call<401>(any, any, any, 0, any, any, any, any, 1, heads, p, n, groups);
  };
  EXPECT_EQ(seq(64, 64, 128, 8), 0);
  EXPECT_EQ(seq(64, 64, 128, 3), 1);
  EXPECT_EQ(seq(8, 48, 128, 2), 1);   // 48 does not divide 128
  EXPECT_EQ(seq(10, 32, 128, 2), 1);  // 10 heads is not a multiple of 4
  EXPECT_EQ(seq(8, 64, 64, 2), 1);    // state width other than 128
  rt::take_launch_records();
  EXPECT_EQ(seq(8, 128, 128, 2), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0725<128u, 0u>");
  EXPECT_EQ(recs[0].grid.x, 8u);
  EXPECT_EQ(dev.call<401>(any, any, any, 0, any, any, any, any, 0, 3u, 48u, 1, 0u), 0);  // nothing to do
  auto batch = [&](bool f16, std::uint32_t heads, std::uint32_t p, std::uint32_t groups) {
    return f16 ? dev.call<445>(any, any, any, 0, any, any, any, any, any, 1, heads, p, 128, groups)
               : dev.call<413>(any, any, any, 0, any, any, any, any, any, 1, heads, p, 128, groups);
  };
  EXPECT_EQ(batch(true, 8, 32, 2), 1);
  EXPECT_EQ(batch(false, 8, 32, 2), 0);
  EXPECT_EQ(batch(true, 8, 64, 4), 1);  // two heads a group
  EXPECT_EQ(batch(true, 8, 64, 2), 0);
}

TEST(Mamba2Norm, GroupedGatedNormAndStateConversions) {
  Device dev;
  const std::uint32_t rows = 3, width = 256, groups = 4, pitch = 300;
  auto y = random_floats(rows * width, 60), plane = random_floats(rows * pitch, 61), w = random_floats(width, 62);
  std::vector<float> z(rows * width);
  for (std::uint32_t r = 0; r < rows; ++r) std::copy_n(plane.begin() + r * pitch + 7, width, z.begin() + r * width);
  const auto ref = testing::ref_mamba_gated_norm(y, z, width, w, rows, width, groups, 1e-5);
  DevPtr out = dev.alloc_bytes(rows * width * 4);
  ASSERT_EQ(dev.call<402>(dev.upload(y), dev.upload(plane) + 7 * 4, static_cast<std::int32_t>(pitch), dev.upload(w), out,
                          static_cast<std::int32_t>(rows), width, groups, 1e-5f),
            0);
  EXPECT_LT(max_abs_diff(dev.download<float>(out, rows * width), ref), 1e-5);
  DevPtr any = dev.alloc_bytes(4096 * 4);
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 1, 4096u, 8u, 1e-5f), 0);
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 1, 4096u, 3u, 1e-5f), 1);
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 1, 4096u, 2u, 1e-5f), 1);  // groups of 2048
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 1, 3072u, 4u, 1e-5f), 1);  // 768 is not a power of two
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 1, 64u, 0u, 1e-5f), 1);
  EXPECT_EQ(dev.call<402>(any, any, 0, any, any, 0, 64u, 0u, 1e-5f), 0);

  // Narrow then widen: the values rounded to half precision.
  auto v = random_floats(1000, 63, -100, 100);
  DevPtr half = dev.alloc_bytes(1000 * 2), back = dev.alloc_bytes(1000 * 4);
  ASSERT_EQ(dev.call<447>(dev.upload(v), half, 1000u), 0);
  ASSERT_EQ(dev.call<446>(half, back, 1000u), 0);
  auto got = dev.download<float>(back, 1000);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(got[i], numeric::f16_to_f32(numeric::f32_to_f16(v[i])));
}

}  // namespace
}  // namespace quillet::packs::cuda
