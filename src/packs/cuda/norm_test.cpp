#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/level.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::launched_kernels;
using test::random_floats;

std::vector<float> ref_rmsnorm(const std::vector<float>& x, const std::vector<float>& w, std::uint32_t n,
                               float eps) {
  std::vector<float> y(x.size());
  for (std::size_t r = 0; r < x.size() / n; ++r) {
    double ss = 0;
    for (std::uint32_t j = 0; j < n; ++j) ss += double(x[r * n + j]) * x[r * n + j];
    double inv = 1.0 / std::sqrt(ss / n + eps);
    for (std::uint32_t j = 0; j < n; ++j) y[r * n + j] = float(x[r * n + j] * inv * w[j]);
  }
  return y;
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
}

TEST(NormLaunchers, RmsNormAndAddRmsNormMatchTheScalarReference) {
  Device dev;
  const std::uint32_t n = 300, rows = 7;
  const float eps = 1e-5f;
  auto x = random_floats(n * rows, 1), w = random_floats(n, 2), d = random_floats(n * rows, 3);
  DevPtr px = dev.upload(x), pw = dev.upload(w), py = dev.alloc_bytes(n * rows * 4);
  ASSERT_EQ(dev.call<25>(px, pw, py, n, eps, rows), 0);
  expect_near_all(dev.download<float>(py, n * rows), ref_rmsnorm(x, w, n, eps), 1e-5f);

  ASSERT_EQ(dev.call<3>(px, pw, py, n, eps), 0);  // one row
  auto one = dev.download<float>(py, n);
  expect_near_all(one, ref_rmsnorm(std::vector<float>(x.begin(), x.begin() + n), w, n, eps), 1e-5f);

  DevPtr pd = dev.upload(d);
  ASSERT_EQ(dev.call<108>(px, pd, pw, py, n, eps, rows), 0);
  std::vector<float> h(x.size());
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = x[i] + d[i];
  expect_near_all(dev.download<float>(px, n * rows), h, 0);
  expect_near_all(dev.download<float>(py, n * rows), ref_rmsnorm(h, w, n, eps), 1e-5f);
}

TEST(NormLaunchers, LayerNormMatchesTheScalarReference) {
  for (simd::Level level : simd::available_levels()) {
  simd::ScopedLevel scoped(level);
  Device dev;
  const std::uint32_t n = 129, rows = 3;  // a tail past the last full vector
  auto x = random_floats(n * rows, 4), g = random_floats(n, 5), b = random_floats(n, 6);
  DevPtr py = dev.alloc_bytes(n * rows * 4);
  ASSERT_EQ(dev.call<64>(dev.upload(x), dev.upload(g), dev.upload(b), py, rows, n, 1e-6f), 0);
  auto y = dev.download<float>(py, n * rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    double m = 0, v = 0;
    for (std::uint32_t j = 0; j < n; ++j) m += x[r * n + j];
    m /= n;
    for (std::uint32_t j = 0; j < n; ++j) v += (x[r * n + j] - m) * (x[r * n + j] - m);
    v /= n;
    for (std::uint32_t j = 0; j < n; ++j)
      ASSERT_NEAR(y[r * n + j], (x[r * n + j] - m) / std::sqrt(v + 1e-6) * g[j] + b[j], 1e-4) << simd::level_name(level);
  }
  }
}

TEST(NormLaunchers, ZeroWorkLaunchesNothingExceptTheSingleRow) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr p = dev.alloc_bytes(64);
  EXPECT_EQ(dev.call<25>(p, p, p, 0u, 1e-5f, 4u), 0);
  EXPECT_EQ(dev.call<25>(p, p, p, 4u, 1e-5f, 0u), 0);
  EXPECT_EQ(dev.call<108>(p, p, p, p, 0u, 1e-5f, 4u), 0);
  EXPECT_EQ(dev.call<64>(p, p, p, p, 0u, 4u, 1e-5f), 0);
  EXPECT_EQ(dev.call<175>(p, p, p, 4u, 1e-5f, 1.0f, 0u), 0);
  EXPECT_EQ(dev.call<295>(p, p, p, 0u, 1e-5f, 1.0f, 4u, 1), 0);
  EXPECT_TRUE(launched_kernels().empty());
  // The single-row norm has no zero test: n = 0 still launches its block.
  EXPECT_EQ(dev.call<3>(p, p, p, 0u, 1e-5f), 0);
  EXPECT_EQ(launched_kernels(), std::vector<std::string>{"k1221"});
}

TEST(NormLaunchers, BatchThreadCountsFollowTheRowCount) {
  Device dev;
  rt::set_launch_logging(true);
  const std::uint32_t n = 8;
  DevPtr p = dev.upload(std::vector<float>(n * 300, 1.0f));
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(dev.call<25>(p, p, p, n, 1e-5f, 63u), 0);
  ASSERT_EQ(dev.call<25>(p, p, p, n, 1e-5f, 64u), 0);
  ASSERT_EQ(dev.call<25>(p, p, p, n, 1e-5f, 200u), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].block.x, 1024u);  // norm_threads default
  EXPECT_EQ(recs[1].block.x, 1024u);  // auto: rows <= 82 SMs
  EXPECT_EQ(recs[2].block.x, 256u);   // rows > 2 x 82
  EXPECT_EQ(recs[0].grid.x, 63u);
  // The wide getter reports its mode once.
  EXPECT_EQ(err, "[widenth-ws] mode=auto fixed=256 nsm=82\n");
}

TEST(NormLaunchers, ProgrammaticLaunchOnlyWhereTheFamilyAsksForIt) {
  for (int major : {8, 9}) {
    Device dev(major, 0);
    rt::set_launch_logging(true);
    DevPtr p = dev.upload(std::vector<float>(64, 1.0f));
    ASSERT_EQ(dev.call<25>(p, p, p, 8u, 1e-5f, 2u), 0);
    ASSERT_EQ(dev.call<108>(p, p, p, p, 8u, 1e-5f, 2u), 0);
    ASSERT_EQ(dev.call<64>(p, p, p, p, 2u, 8u, 1e-5f), 0);
    ASSERT_EQ(dev.call<49>(p, p, 8u), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 4u);
    const bool pdl = major >= 9;
    EXPECT_EQ(recs[0].programmatic_serialization, pdl);
    EXPECT_EQ(recs[1].programmatic_serialization, pdl);
    EXPECT_FALSE(recs[2].programmatic_serialization);  // layernorm: plain launch
    EXPECT_EQ(recs[3].programmatic_serialization, pdl);
  }
}

TEST(NormLaunchers, RmsasSplitsOnAnEightyTwoSmDevice) {
  struct Case {
    const char* c;
    std::uint32_t rows;
    std::uint32_t want;
  };
  const Case cases[] = {
      {nullptr, 100, 1}, {"1", 63, 1}, {"1", 64, 3}, {"1", 100, 2}, {"1", 163, 2}, {"1", 164, 1},
      {"20", 64, 8},     {"3", 100, 3}, {"0", 100, 1}, {"-4", 100, 1},
  };
  for (const auto& c : cases) {
    Device dev(8, 6, 82);
    testing::ScopedEnv env("QUILLET_RMSAS_C", c.c ? std::optional<std::string_view>(c.c) : std::nullopt);
    EXPECT_EQ(rmsas_splits(c.rows), c.want) << (c.c ? c.c : "unset") << " rows " << c.rows;
  }
}

struct AddScaleRun {
  std::vector<float> h;
  std::vector<std::string> kernels;
  std::vector<rt::LaunchRecord> records;
};

// rows x n post-norm add; x_shift moves x off 16-byte alignment.
AddScaleRun run_add_scale(Device& dev, std::uint32_t rows, std::uint32_t n, std::uint32_t x_shift, int bf16_flag,
                          bool slot2) {
  auto h = random_floats(rows * n, 7), x = random_floats(rows * n + 4, 8), w = random_floats(n, 9);
  std::vector<std::uint16_t> xb(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    xb[i] = numeric::f32_to_bf16(x[i]);
    if (bf16_flag) x[i] = numeric::bf16_to_f32(xb[i]);
  }
  DevPtr ph = dev.upload(h), pw = dev.upload(w);
  DevPtr px = bf16_flag ? dev.upload(xb) + 2 * x_shift : dev.upload(x) + 4 * x_shift;
  rt::set_launch_logging(true);
  const float eps = 1e-6f, scale = 0.75f;
  int st = slot2 ? dev.call<295>(ph, px, pw, n, eps, scale, rows, bf16_flag) : dev.call<175>(ph, px, pw, n, eps, scale, rows);
  EXPECT_EQ(st, 0);
  AddScaleRun out;
  out.records = rt::take_launch_records();
  for (auto& r : out.records) out.kernels.push_back(r.kernel);
  out.h = dev.download<float>(ph, rows * n);
  // Reference.
  std::vector<float> xs(x.begin() + x_shift, x.begin() + x_shift + rows * n);
  auto normed = ref_rmsnorm(xs, w, n, eps);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] += scale * normed[i];
  expect_near_all(out.h, h, 1e-5f);
  return out;
}

TEST(NormLaunchers, AddScaleElectsItsVariant) {
  {
    Device dev;
    EXPECT_EQ(run_add_scale(dev, 300, 4096, 0, 0, false).kernels, std::vector<std::string>{"k1210"});
  }
  {
    Device dev;
    EXPECT_EQ(run_add_scale(dev, 300, 4096, 1, 0, false).kernels, std::vector<std::string>{"k1209<float>"});
  }
  {
    Device dev;
    auto r = run_add_scale(dev, 10, 256, 0, 0, false);
    EXPECT_EQ(r.kernels, std::vector<std::string>{"k1209<float>"});
    EXPECT_EQ(r.records[0].block.x, 1024u);
  }
  {
    // Split on an 82-SM device with QUILLET_RMSAS_C=1: 64 rows -> 3 splits.
    Device dev(8, 6, 82);
    testing::ScopedEnv env("QUILLET_RMSAS_C", "1");
    auto r = run_add_scale(dev, 64, 130, 0, 0, false);
    ASSERT_EQ(r.kernels, std::vector<std::string>{"k1208<float>"});
    EXPECT_EQ(r.records[0].grid.x, 64u);
    EXPECT_EQ(r.records[0].grid.y, 3u);
  }
  {
    // bf16 input never takes the vector kernel, even for 512 aligned rows.
    Device dev;
    EXPECT_EQ(run_add_scale(dev, 512, 64, 0, 1, true).kernels, std::vector<std::string>{"k1209<__nv_bfloat16>"});
  }
  {
    Device dev(8, 6, 82);
    testing::ScopedEnv env("QUILLET_RMSAS_C", "20");
    auto r = run_add_scale(dev, 100, 96, 0, 1, true);
    ASSERT_EQ(r.kernels, std::vector<std::string>{"k1208<__nv_bfloat16>"});
    EXPECT_EQ(r.records[0].grid.y, 8u);
  }
  {
    // Flag 0 on slot 295 behaves as slot 175.
    Device dev;
    EXPECT_EQ(run_add_scale(dev, 300, 4096, 0, 0, true).kernels, std::vector<std::string>{"k1210"});
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
