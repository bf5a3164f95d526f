// Every vector level the CPU runs gives the products the same bits: each
// family on shapes with row and column remainders (and, for the float forms,
// K not a multiple of the vector width) against its exact reference.
#include <gtest/gtest.h>

#include "packs/cuda/matmul_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda::test {
namespace {

class MatmulLevels : public ::testing::TestWithParam<simd::Level> {
 protected:
  void SetUp() override {
    if (simd::force_level(GetParam()) != GetParam()) GTEST_SKIP() << "level not available on this CPU";
  }
  void TearDown() override { simd::reset_level(); }
};

TEST_P(MatmulLevels, Q8Products) {
  Device dev;
  const std::uint32_t k = 320, n = 37;
  for (std::uint32_t m : {1u, 2u, 3u, 4u, 9u, 70u}) {
    SCOPED_TRACE(m);
    const auto w = random_q8_weight(k, n, 3);
    const auto a = random_q8_act(k, m, m);
    const DevPtr qs = dev.upload(w.qs), d = dev.upload(w.d), xq = dev.upload(a.q), xs = dev.upload(a.s),
                 x = dev.upload(a.x), act = dev.alloc_bytes(mmq_bytes(k, m)), y = dev.alloc_bytes(4 * n * m),
                 y2 = dev.alloc_bytes(4 * n * m);
    ASSERT_EQ((dev.call<82>(x, act, k, m)), 0);
    ASSERT_EQ((dev.call<81>(qs, d, xq, xs, y, k, n, m)), 0);
    ASSERT_EQ((dev.call<83>(qs, d, act, DevPtr{0}, y2, k, n, m)), 0);
    const auto got = dev.download<float>(y, n * m), got2 = dev.download<float>(y2, n * m);
    ASSERT_EQ((dev.call<58>(qs, d, DevPtr{0}, x, y, k, n, m)), 0);
    const auto gotf = dev.download<float>(y, n * m);
    for (std::uint32_t r = 0; r < m; ++r)
      for (std::uint32_t c = 0; c < n; ++c) {
        const float want = ref_q8_q8(w, c, a, r, 0, k / 32);
        ASSERT_EQ(got[r * n + c], want) << r << " " << c;
        ASSERT_EQ(got2[r * n + c], want) << r << " " << c;
        ASSERT_EQ(gotf[r * n + c], ref_q8_f32(w, c, a.x.data() + r * k)) << r << " " << c;
      }
  }
}

TEST_P(MatmulLevels, FloatProducts) {
  Device dev;
  const std::uint32_t k = 100, n = 29;
  for (std::uint32_t m : {1u, 3u, 16u}) {
    SCOPED_TRACE(m);
    auto w = random_floats(k * n, 5), x = random_floats(k * m, 6);
    for (auto* v : {&w, &x})
      for (auto& e : *v) e = numeric::f16_to_f32(numeric::f32_to_f16(numeric::bf16_to_f32(numeric::f32_to_bf16(e))));
    std::vector<std::uint16_t> w16, wb, x16;
    for (float e : w) {
      w16.push_back(numeric::f32_to_f16(e));
      wb.push_back(numeric::f32_to_bf16(e));
    }
    for (float e : x) x16.push_back(numeric::f32_to_f16(e));
    const DevPtr wf = dev.upload(w), wh = dev.upload(w16), wbd = dev.upload(wb), xf = dev.upload(x),
                 xh = dev.upload(x16), y = dev.alloc_bytes(4 * n * m);
    auto check = [&](const char* what) {
      const auto got = dev.download<float>(y, n * m);
      for (std::uint32_t r = 0; r < m; ++r)
        for (std::uint32_t c = 0; c < n; ++c)
          ASSERT_EQ(got[r * n + c], ref_lane_dot(w.data() + c * k, x.data() + r * k, k)) << what << " " << r << " " << c;
    };
    ASSERT_EQ((dev.call<208>(wf, xf, y, k, n, m)), 0);
    check("f32");
    ASSERT_EQ((dev.call<352>(wbd, DevPtr{0}, xf, y, k, n, m)), 0);
    check("bf16");
    ASSERT_EQ((dev.call<383>(wh, xh, y, 0.0f, k, n, m)), 0);
    check("f16");
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MatmulLevels,
                         ::testing::Values(simd::Level::Portable, simd::Level::Avx2, simd::Level::Avx512),
                         [](const auto& info) { return std::string(simd::level_name(info.param)); });

}  // namespace
}  // namespace quillet::packs::cuda::test
