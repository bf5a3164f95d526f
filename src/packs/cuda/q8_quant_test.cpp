// 8-bit activation quantizers: the Q8 rule bit for bit against the numeric
// library, the MMQ record layout byte for byte, the fused forms against the
// unfused route, and the launchers' zero tests and refusals.
#include <gtest/gtest.h>

#include "packs/cuda/matmul_test_support.hpp"
#include "packs/cuda/ops_launchers.hpp"

namespace quillet::packs::cuda::test {
namespace {

// The MMQ buffer of rows x cols values quantized on the host.
std::vector<std::uint8_t> host_mmq(const std::vector<float>& x, std::uint32_t cols, std::uint32_t rows) {
  const std::uint64_t mp = mmq_padded_rows(rows), groups = mmq_groups(cols);
  std::vector<std::uint8_t> out(mmq_bytes(cols, rows), 0);
  for (std::uint64_t g = 0; g < groups; ++g)
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::vector<float> v(128, 0.0f);
      for (std::uint64_t i = 0; i < 128 && 128 * g + i < cols; ++i) v[i] = x[r * cols + 128 * g + i];
      std::vector<std::int8_t> q(128);
      std::vector<float> s(4);
      EXPECT_TRUE(numeric::quantize_q8_activations(v, q, s).has_value());
      std::uint8_t* rec = out.data() + mmq_record_offset(g, r, mp);
      std::memcpy(rec, s.data(), 16);
      std::memcpy(rec + 16, q.data(), 128);
    }
  return out;
}

TEST(Q8Quant, FlatRuleMatchesTheNumericLibrary) {
  Device dev;
  auto x = random_floats(100, 3);
  x[0] = 127.0f;  // run 0: scale exactly 1, values round half to even
  x[1] = 2.5f;
  x[2] = -3.5f;
  const DevPtr xd = dev.upload(x), q = dev.alloc_bytes(100), s = dev.alloc_bytes(16);
  std::vector<std::int8_t> q0(100, 77);
  rt::cu_memcpy_htod_async(q, q0.data(), 100, dev.stream());
  ASSERT_EQ((dev.call<19>(xd, q, s, 100u)), 0);
  const auto gq = dev.download<std::int8_t>(q, 100);
  const auto gs = dev.download<float>(s, 3);
  std::vector<std::int8_t> wq(96);
  std::vector<float> ws(3);
  ASSERT_TRUE(numeric::quantize_q8_activations(std::span(x).first(96), wq, ws).has_value());
  for (int i = 0; i < 96; ++i) EXPECT_EQ(gq[i], wq[i]) << i;
  for (int i = 96; i < 100; ++i) EXPECT_EQ(gq[i], 77) << "value past the last whole run";
  EXPECT_EQ(gs, ws);
  EXPECT_EQ(gs[0], 1.0f);
  EXPECT_EQ(gq[1], 2);
  EXPECT_EQ(gq[2], -4);
  EXPECT_EQ((dev.call<19>(xd, q, s, 31u)), 0);
}

TEST(Q8Quant, ZeroRunsAndNonFiniteValues) {
  Device dev;
  std::vector<float> x(64, 0.0f);
  x[33] = std::nanf("");
  x[34] = 5.0f;
  const DevPtr xd = dev.upload(x), q = dev.alloc_bytes(64), s = dev.alloc_bytes(8);
  ASSERT_EQ((dev.call<19>(xd, q, s, 64u)), 0);
  const auto gq = dev.download<std::int8_t>(q, 64);
  const auto gs = dev.download<float>(s, 2);
  EXPECT_EQ(gs[0], 0.0f);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(gq[i], 0);
  EXPECT_EQ(gs[1], 5.0f * (1.0f / 127.0f));
  EXPECT_EQ(gq[33], 0);  // NaN gives code 0
  EXPECT_EQ(gq[34], 127);
}

TEST(Q8Quant, FusedFlatFormsEqualTheirTransformThenQuantize) {
  Device dev;
  const std::uint32_t n = 96;
  const auto g = random_floats(n, 5), u = random_floats(n, 6);
  std::vector<float> relu2(n), swiglu(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float r = g[i] > 0 ? g[i] : 0.0f;
    relu2[i] = r * r;
    swiglu[i] = silu(g[i]) * u[i];
  }
  const DevPtr gd = dev.upload(g), ud = dev.upload(u), q = dev.alloc_bytes(n), s = dev.alloc_bytes(4 * 3),
               sums = dev.alloc_bytes(4 * 6);
  std::vector<std::int8_t> wq(n);
  std::vector<float> ws(3);
  ASSERT_EQ((dev.call<451>(gd, q, s, n)), 0);
  ASSERT_TRUE(numeric::quantize_q8_activations(relu2, wq, ws).has_value());
  EXPECT_EQ(dev.download<std::int8_t>(q, n), wq);
  EXPECT_EQ(dev.download<float>(s, 3), ws);
  ASSERT_EQ((dev.call<386>(gd, ud, q, s, n)), 0);
  ASSERT_TRUE(numeric::quantize_q8_activations(swiglu, wq, ws).has_value());
  EXPECT_EQ(dev.download<std::int8_t>(q, n), wq);
  EXPECT_EQ(dev.download<float>(s, 3), ws);
  EXPECT_EQ((dev.call<386>(gd, ud, q, s, 40u)), 1);
  EXPECT_EQ((dev.call<386>(gd, ud, q, s, 0u)), 0);
  // Code sums per 16.
  ASSERT_EQ((dev.call<219>(gd, q, s, sums, n)), 0);
  const auto gq = dev.download<std::int8_t>(q, n);
  const auto gsum = dev.download<float>(sums, 6);
  for (int h = 0; h < 6; ++h) {
    int t = 0;
    for (int i = 0; i < 16; ++i) t += gq[16 * h + i];
    EXPECT_EQ(gsum[h], static_cast<float>(t));
  }
}

TEST(Q8Quant, NormFormsEqualTheNormThenQuantize) {
  Device dev;
  const std::uint32_t cols = 64, rows = 3;
  const float eps = 1e-6f;
  const auto x = random_floats(cols * rows, 8), w = random_floats(cols, 9), delta = random_floats(cols * rows, 10);
  std::vector<float> res(cols * rows), normed(cols * rows), normed_res(cols * rows);
  for (std::uint32_t i = 0; i < cols * rows; ++i) res[i] = x[i] + delta[i];
  for (std::uint32_t r = 0; r < rows; ++r) {
    rms_norm_row(x.data() + r * cols, w.data(), normed.data() + r * cols, cols, eps);
    rms_norm_row(res.data() + r * cols, w.data(), normed_res.data() + r * cols, cols, eps);
  }
  std::vector<std::int8_t> wq(cols * rows);
  std::vector<float> ws(cols * rows / 32);
  const DevPtr xd = dev.upload(x), wd = dev.upload(w), dd = dev.upload(delta), y = dev.alloc_bytes(4 * cols * rows),
               q = dev.alloc_bytes(cols * rows), s = dev.alloc_bytes(4 * cols * rows / 32);
  ASSERT_EQ((dev.call<152>(xd, wd, y, q, s, cols, eps, rows)), 0);
  ASSERT_TRUE(numeric::quantize_q8_activations(normed, wq, ws).has_value());
  EXPECT_EQ(dev.download<float>(y, cols * rows), normed);
  EXPECT_EQ(dev.download<std::int8_t>(q, cols * rows), wq);
  EXPECT_EQ(dev.download<float>(s, ws.size()), ws);
  ASSERT_EQ((dev.call<385>(xd, dd, wd, y, q, s, cols, eps, rows)), 0);
  ASSERT_TRUE(numeric::quantize_q8_activations(normed_res, wq, ws).has_value());
  EXPECT_EQ(dev.download<float>(xd, cols * rows), res);
  EXPECT_EQ(dev.download<float>(y, cols * rows), normed_res);
  EXPECT_EQ(dev.download<std::int8_t>(q, cols * rows), wq);
  EXPECT_EQ((dev.call<152>(xd, wd, y, q, s, 40u, eps, rows)), 1);
  EXPECT_EQ((dev.call<385>(xd, dd, wd, y, q, s, 0u, eps, rows)), 0);
}

TEST(Q8Quant, MmqRecordsByteForByte) {
  struct Case {
    std::uint32_t cols, rows;
  };
  for (const Case c : {Case{40, 1}, Case{4096, 65}, Case{300, 130}, Case{128, 128}}) {
    SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
    Device dev;
    const auto x = random_floats(std::uint64_t{c.cols} * c.rows, c.cols);
    const std::uint64_t bytes = mmq_bytes(c.cols, c.rows);
    std::vector<std::uint8_t> junk(bytes, 0x5A);
    const DevPtr xd = dev.upload(x), act = dev.upload(junk);
    ASSERT_EQ((dev.call<82>(xd, act, c.cols, c.rows)), 0);
    EXPECT_EQ(dev.download<std::uint8_t>(act, bytes), host_mmq(x, c.cols, c.rows));
  }
  // 65 rows of 4096 take 128 x 32 records of 144 bytes; row 1, values
  // 128..255 sit in record 129.
  EXPECT_EQ(mmq_bytes(4096, 65), 589824u);
  EXPECT_EQ(mmq_record_offset(1, 1, 128), 129u * 144);
}

TEST(Q8Quant, MmqGatedFormsAndSums) {
  Device dev;
  const std::uint32_t cols = 200, rows = 3;
  const auto g = random_floats(cols * rows, 11), u = random_floats(cols * rows, 12);
  std::vector<float> sw(cols * rows), ge(cols * rows);
  for (std::uint32_t i = 0; i < cols * rows; ++i) {
    sw[i] = silu(g[i]) * u[i];
    ge[i] = gelu_tanh(g[i]) * u[i];
  }
  const std::uint64_t bytes = mmq_bytes(cols, rows);
  const DevPtr gd = dev.upload(g), ud = dev.upload(u), act = dev.alloc_bytes(bytes);
  ASSERT_EQ((dev.call<86>(gd, ud, act, cols, rows)), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(act, bytes), host_mmq(sw, cols, rows));
  ASSERT_EQ((dev.call<176>(gd, ud, act, cols, rows)), 0);
  const auto got = dev.download<std::uint8_t>(act, bytes);
  EXPECT_EQ(got, host_mmq(ge, cols, rows));
  // Eight code sums per record, in record order.
  const std::uint64_t records = bytes / 144;
  const DevPtr sums = dev.alloc_bytes(4 * 8 * records);
  ASSERT_EQ((dev.call<209>(act, sums, cols, rows)), 0);
  const auto gs = dev.download<float>(sums, 8 * records);
  for (std::uint64_t rec = 0; rec < records; ++rec)
    for (int j = 0; j < 8; ++j) {
      int t = 0;
      for (int i = 0; i < 16; ++i) t += static_cast<std::int8_t>(got[rec * 144 + 16 + 16 * j + i]);
      ASSERT_EQ(gs[rec * 8 + j], static_cast<float>(t)) << rec << " " << j;
    }
  EXPECT_EQ((dev.call<82>(gd, act, 0u, rows)), 0);
}

TEST(Q8Quant, AddNormMmqEqualsTheUnfusedRoute) {
  for (const bool b16 : {false, true}) {
    SCOPED_TRACE(b16 ? "bf16 addend" : "f32 addend");
    Device dev;
    const std::uint32_t cols = 256, rows = 5;
    const float eps = 1e-5f;
    const auto x = random_floats(cols * rows, 14), w = random_floats(cols, 15);
    auto delta = random_floats(cols * rows, 16);
    std::vector<std::uint16_t> delta16(delta.size());
    for (std::size_t i = 0; i < delta.size(); ++i) {
      delta16[i] = numeric::f32_to_bf16(delta[i]);
      if (b16) delta[i] = numeric::bf16_to_f32(delta16[i]);
    }
    std::vector<float> res(cols * rows), normed(cols * rows);
    for (std::uint32_t i = 0; i < cols * rows; ++i) res[i] = x[i] + delta[i];
    for (std::uint32_t r = 0; r < rows; ++r)
      rms_norm_row(res.data() + r * cols, w.data(), normed.data() + r * cols, cols, eps);
    const DevPtr xd = dev.upload(x), wd = dev.upload(w), dd = b16 ? dev.upload(delta16) : dev.upload(delta);
    const DevPtr y = dev.alloc_bytes(4 * cols * rows), act = dev.alloc_bytes(mmq_bytes(cols, rows));
    const int status = b16 ? dev.call<247>(xd, dd, wd, y, act, cols, rows, eps)
                           : dev.call<87>(xd, dd, wd, y, act, cols, rows, eps);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(dev.download<float>(xd, cols * rows), res);
    EXPECT_EQ(dev.download<float>(y, cols * rows), normed);
    EXPECT_EQ(dev.download<std::uint8_t>(act, mmq_bytes(cols, rows)), host_mmq(normed, cols, rows));
    // Without addend and without normed copy: x unchanged.
    ASSERT_EQ((dev.call<87>(xd, DevPtr{0}, wd, DevPtr{0}, act, cols, rows, eps)), 0);
    EXPECT_EQ(dev.download<float>(xd, cols * rows), res);
  }
}

TEST(Q8Quant, AddNormMmqRowBounds) {
  Device dev;
  const DevPtr p = dev.alloc_bytes(16);
  EXPECT_EQ((dev.call<87>(p, p, p, p, p, 24580u, 1u, 1e-5f)), 1);
  EXPECT_EQ((dev.call<87>(p, p, p, p, p, 6u, 1u, 1e-5f)), 1);
  EXPECT_EQ((dev.call<87>(p, p, p, p, p, 0u, 1u, 1e-5f)), 0);
  const std::uint32_t cols = 24576;
  const auto x = random_floats(cols, 17), w = random_floats(cols, 18);
  const DevPtr xd = dev.upload(x), wd = dev.upload(w), act = dev.alloc_bytes(mmq_bytes(cols, 1));
  EXPECT_EQ((dev.call<87>(xd, DevPtr{0}, wd, DevPtr{0}, act, cols, 1u, 1e-5f)), 0);
}

TEST(Q8Quant, StridedSumsPerSixteenCodes) {
  Device dev;
  std::vector<std::int8_t> q(3 * 48);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int8_t>((i * 37) % 255 - 127);
  const DevPtr qd = dev.upload(q), sums = dev.alloc_bytes(4 * 9);
  ASSERT_EQ((dev.call<211>(qd, sums, 48u, 3u)), 0);
  const auto got = dev.download<float>(sums, 9);
  for (int g = 0; g < 9; ++g) {
    int t = 0;
    for (int i = 0; i < 16; ++i) t += q[16 * g + i];
    EXPECT_EQ(got[g], static_cast<float>(t));
  }
  EXPECT_EQ((dev.call<211>(qd, sums, 40u, 3u)), 1);
}

}  // namespace
}  // namespace quillet::packs::cuda::test
