#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using quillet::testing::ScopedEnv;
using test::Device;
using test::random_floats;

// Bidirectional attention of [batch][tokens][heads][d] rows, in double.
std::vector<double> ref_vision(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                               std::uint32_t qt, std::uint32_t kt, std::uint32_t heads, std::uint32_t d,
                               std::uint32_t batch, double scale) {
  std::vector<double> out(q.size());
  for (std::uint32_t b = 0; b < batch; ++b)
    for (std::uint32_t t = 0; t < qt; ++t)
      for (std::uint32_t h = 0; h < heads; ++h) {
        const float* qq = q.data() + ((std::uint64_t{b} * qt + t) * heads + h) * d;
        std::vector<double> s(kt);
        double m = -INFINITY;
        for (std::uint32_t j = 0; j < kt; ++j) {
          const float* kk = k.data() + ((std::uint64_t{b} * kt + j) * heads + h) * d;
          double dot = 0;
          for (std::uint32_t i = 0; i < d; ++i) dot += double(qq[i]) * kk[i];
          s[j] = dot * scale;
          m = std::max(m, s[j]);
        }
        double l = 0;
        for (auto& x : s) l += (x = std::exp(x - m));
        double* o = out.data() + ((std::uint64_t{b} * qt + t) * heads + h) * d;
        for (std::uint32_t j = 0; j < kt; ++j)
          for (std::uint32_t i = 0; i < d; ++i) o[i] += s[j] / l * v[((std::uint64_t{b} * kt + j) * heads + h) * d + i];
      }
  return out;
}

TEST(VisionAttention, BothKernelsMatchTheReference) {
  const std::uint32_t qt = 13, kt = 21, heads = 3, batch = 2;
  for (std::uint32_t d : {72u, 76u}) {  // the tensor-core kernel, then the plain one
    Device dev;
    rt::set_launch_logging(true);
    const auto q = random_floats(std::size_t{batch} * qt * heads * d, 1), k = random_floats(std::size_t{batch} * kt * heads * d, 2),
               v = random_floats(std::size_t{batch} * kt * heads * d, 3);
    DevPtr out = dev.alloc_bytes(q.size() * 4);
    const float scale = 1.0f / std::sqrt(float(d));
    ASSERT_EQ(dev.call<311>(dev.upload(q), dev.upload(k), dev.upload(v), out, qt, kt, heads, d, batch, scale), 0);
    const auto want = ref_vision(q, k, v, qt, kt, heads, d, batch, scale);
    const auto got = dev.download<float>(out, q.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << d << " " << i;
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    if (d == 72) {
      EXPECT_EQ(recs[0].kernel, "k1414<80>");
      EXPECT_EQ(recs[0].dynamic_smem, 22528u);
      EXPECT_EQ(recs[0].grid.x, 1u);
      EXPECT_EQ(recs[0].grid.y, heads);
      EXPECT_EQ(recs[0].grid.z, batch);
    } else {
      EXPECT_EQ(recs[0].kernel, "k1413");
      EXPECT_EQ(recs[0].grid.x, heads);
      EXPECT_EQ(recs[0].grid.y, 2u);
    }
  }
}

TEST(VisionAttention, GuardsAndTheTensorCoreSwitch) {
  Device dev;
  DevPtr b = dev.alloc_bytes(1 << 20);
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<68>(b, b, b, b, 0u, 2u, 64u, 1.0f), 0);
  EXPECT_EQ(dev.call<68>(b, b, b, b, 4u, 2u, 160u, 1.0f), 1);
  EXPECT_EQ(dev.call<311>(b, b, b, b, 4u, 4u, 2u, 64u, 0u, 1.0f), 0);
  EXPECT_TRUE(rt::take_launch_records().empty());
  const std::pair<const char*, const char*> cases[] = {{"1", "k1413"}, {"10", "k1413"}, {"12345678", "k1414<64>"},
                                                       {"0", "k1414<64>"}};
  for (const auto& [value, kernel] : cases) {
    ScopedEnv env("QUILLET_NO_VIS_MMA", value);
    ASSERT_EQ(dev.call<68>(b, b, b, b, 4u, 2u, 64u, 1.0f), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, kernel) << value;
  }
}

TEST(WindowAttention, RelativePositionsAndKernelChoice) {
  const std::uint32_t n = 2, heads = 2;
  for (std::uint32_t G : {5u, 12u}) {
    const std::uint32_t d = G == 12 ? 64 : 8, T = G * G;
    Device dev;
    rt::set_launch_logging(true);
    const auto q = random_floats(std::size_t{n} * T * heads * d, 1), k = random_floats(std::size_t{n} * T * heads * d, 2),
               v = random_floats(std::size_t{n} * T * heads * d, 3), rh = random_floats((2 * G - 1) * d, 4),
               rw = random_floats((2 * G - 1) * d, 5);
    DevPtr out = dev.alloc_bytes(q.size() * 4);
    ASSERT_EQ(dev.call<380>(dev.upload(q), dev.upload(k), dev.upload(v), dev.upload(rh), dev.upload(rw), out, n, G,
                            heads, d, 0.3f),
              0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, G == 12 ? "k1258" : "k1257");
    EXPECT_EQ(recs[0].grid.x, G == 12 ? 2u : (T + 7) / 8);
    const auto got = dev.download<float>(out, q.size());
    for (std::uint32_t w = 0; w < n; ++w)
      for (std::uint32_t h = 0; h < heads; ++h)
        for (std::uint32_t i = 0; i < T; i += 7) {
          auto at = [&](std::uint32_t tok) { return ((std::uint64_t{w} * T + tok) * heads + h) * d; };
          std::vector<double> s(T);
          double m = -INFINITY;
          for (std::uint32_t j = 0; j < T; ++j) {
            double dot = 0, th = 0, tw = 0;
            for (std::uint32_t x = 0; x < d; ++x) {
              dot += double(q[at(i) + x]) * k[at(j) + x];
              th += double(q[at(i) + x]) * rh[(i / G - j / G + G - 1) * d + x];
              tw += double(q[at(i) + x]) * rw[(i % G - j % G + G - 1) * d + x];
            }
            s[j] = 0.3 * dot + th + tw;
            m = std::max(m, s[j]);
          }
          double l = 0;
          for (auto& x : s) l += (x = std::exp(x - m));
          for (std::uint32_t x = 0; x < d; ++x) {
            double o = 0;
            for (std::uint32_t j = 0; j < T; ++j) o += s[j] / l * v[at(j) + x];
            ASSERT_NEAR(got[at(i) + x], o, 1e-4);
          }
        }
  }
  Device dev;
  DevPtr b = dev.alloc_bytes(4096);
  EXPECT_EQ(dev.call<380>(b, b, b, b, b, b, 1u, 4u, 1u, 65u, 1.0f), -3);
  EXPECT_EQ(dev.call<380>(b, b, b, b, b, b, 1u, 65u, 1u, 64u, 1.0f), -3);
  EXPECT_EQ(dev.call<380>(b, b, b, b, b, b, 0u, 65u, 1u, 64u, 1.0f), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
