#include <gtest/gtest.h>

#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_test_support.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using Bytes = std::vector<std::uint8_t>;
using Floats = std::vector<float>;

constexpr float kEps = 1e-6f;

// The reference norm: the pack's own row norm, row by row.
Floats norm_rows(const Floats& x, const Floats& w, std::uint32_t cols) {
  Floats y(x.size());
  for (std::size_t r = 0; r < x.size() / cols; ++r) rms_norm_row(&x[r * cols], w.data(), &y[r * cols], cols, kEps);
  return y;
}

class Fp8Norm : public ::testing::Test {
 protected:
  Device dev{8, 9};  // carries the bf16-delta block form
  static constexpr std::uint32_t cols = 64, rows = 3;
  Floats x = test::random_floats(cols * rows, 1, -8, 8);
  Floats w = test::random_floats(cols, 2, 0.5f, 1.5f);
  void SetUp() override { std::fill(x.begin() + cols, x.begin() + 2 * cols, 0.0f); }  // a zero row

  void expect_blocks(DevPtr q, DevPtr s, const Floats& y) {
    Bytes wq, ws;
    test::ref_blocks(y, wq, ws);
    EXPECT_EQ(dev.download<std::uint8_t>(q, y.size()), wq);
    EXPECT_EQ(dev.download<std::uint8_t>(s, ws.size()), ws);
  }
  void expect_rows(DevPtr q, DevPtr s, const Floats& y) {
    Bytes wq;
    Floats ws;
    test::ref_rows(y, cols, wq, ws);
    EXPECT_EQ(dev.download<std::uint8_t>(q, y.size()), wq);
    EXPECT_EQ(dev.download<float>(s, ws.size()), ws);
  }
  DevPtr bytes(std::size_t n) { return dev.upload(Bytes(n, 0xCD)); }
  DevPtr floats(std::size_t n) { return dev.upload(Floats(n, -1.0f)); }
};

TEST_F(Fp8Norm, PlainNormsEqualTheNormThenTheQuantizer) {
  const Floats y = norm_rows(x, w, cols);
  // The pack's f32 norm gives the same rows.
  DevPtr px = dev.upload(x), pw = dev.upload(w), py = floats(x.size());
  ASSERT_EQ(dev.call<25>(px, pw, py, cols, kEps, rows), 0);
  ASSERT_EQ(dev.download<float>(py, y.size()), y);

  DevPtr q = bytes(y.size()), s = bytes(y.size() / 32);
  ASSERT_EQ(dev.call<194>(px, pw, q, s, cols, kEps, rows), 0);
  expect_blocks(q, s, y);
  DevPtr q2 = bytes(y.size()), s2 = bytes(y.size() / 32);
  ASSERT_EQ(dev.call<191>(px, pw, q2, s2, cols, rows, kEps), 0);
  expect_blocks(q2, s2, y);
  auto zero_row = dev.download<std::uint8_t>(q2, y.size());
  for (std::uint32_t j = 0; j < cols; ++j) EXPECT_EQ(numeric::e4m3_to_f32(zero_row[cols + j]), 0.0f);
  DevPtr qr = bytes(y.size()), sr = floats(rows);
  ASSERT_EQ(dev.call<195>(px, pw, qr, sr, cols, kEps, rows), 0);
  expect_rows(qr, sr, y);

  EXPECT_EQ(dev.call<194>(px, pw, q, s, 4100u, kEps, 1u), 1);
  EXPECT_EQ(dev.call<194>(px, pw, q, s, 0u, kEps, 1u), 0);
  EXPECT_EQ(dev.call<195>(px, pw, q, s, 6u, kEps, 1u), 1);
  EXPECT_EQ(dev.call<195>(px, pw, q, s, 6u, kEps, 0u), 0);
}

TEST_F(Fp8Norm, ResidualAddThenNorm) {
  const Floats delta = test::random_floats(x.size(), 3, -1, 1);
  Floats h = x;
  simd::add(h.data(), h.data(), delta.data(), h.size());
  const Floats y = norm_rows(h, w, cols);
  struct Case {
    int slot;
    bool xn, rows_form, b16;
  };
  for (const Case c : {Case{253, true, false, false}, Case{153, true, false, false}, Case{325, false, true, false},
                       Case{257, true, false, true}}) {
    SCOPED_TRACE(c.slot);
    Floats hb = x, yb = y;
    std::vector<std::uint16_t> db(delta.size());
    if (c.b16) {  // the bf16 delta is widened before the add
      for (std::size_t i = 0; i < delta.size(); ++i) db[i] = numeric::f32_to_bf16(delta[i]);
      for (std::size_t i = 0; i < hb.size(); ++i) hb[i] += numeric::bf16_to_f32(db[i]);
      yb = norm_rows(hb, w, cols);
    } else {
      hb = h;
    }
    DevPtr res = dev.upload(x), pd = c.b16 ? dev.upload(db) : dev.upload(delta), pw = dev.upload(w);
    DevPtr xn = floats(x.size()), q = bytes(x.size()), s = c.rows_form ? floats(rows) : bytes(x.size() / 32);
    int st = 0;
    if (c.slot == 253) st = dev.call<253>(res, pd, pw, xn, q, s, cols, rows, kEps);
    if (c.slot == 257) st = dev.call<257>(res, pd, pw, xn, q, s, cols, rows, kEps);
    if (c.slot == 153) st = dev.call<153>(res, pd, pw, xn, q, s, cols, kEps, rows);
    if (c.slot == 325) st = dev.call<325>(res, pd, pw, q, s, cols, kEps, rows);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(dev.download<float>(res, x.size()), hb);  // the residual is updated in place
    if (c.xn) EXPECT_EQ(dev.download<float>(xn, x.size()), yb);
    if (c.rows_form) {
      expect_rows(q, s, yb);
    } else {
      expect_blocks(q, s, yb);
    }
  }
  // Without a delta the residual stays and xn is its norm.
  DevPtr res = dev.upload(x), xn = floats(x.size()), q = bytes(x.size()), s = bytes(x.size() / 32);
  ASSERT_EQ(dev.call<253>(res, 0, dev.upload(w), xn, q, s, cols, rows, kEps), 0);
  EXPECT_EQ(dev.download<float>(res, x.size()), x);
  EXPECT_EQ(dev.download<float>(xn, x.size()), norm_rows(x, w, cols));
  EXPECT_EQ(dev.call<253>(res, 0, 0, 0, 0, 0, 48u, rows, kEps), 1);
  EXPECT_EQ(dev.download<float>(res, x.size()), x);  // refused: untouched
}

TEST_F(Fp8Norm, NormAddNormSumsSplitPlanes) {
  const std::uint32_t nz = 3;
  const Floats planes = test::random_floats(std::size_t{nz} * x.size(), 4, -2, 2);
  const Floats wa = test::random_floats(cols, 5, 0.5f, 1.5f);
  const float scale = 0.75f;
  Floats d(planes.begin(), planes.begin() + x.size());
  for (std::uint32_t z = 1; z < nz; ++z) simd::add(d.data(), d.data(), &planes[z * x.size()], x.size());
  Floats h = x, t = norm_rows(d, wa, cols);
  simd::axpy(h.data(), scale, t.data(), h.size());
  const Floats y = norm_rows(h, w, cols);

  DevPtr pw = dev.upload(w), pwa = dev.upload(wa), pp = dev.upload(planes);
  DevPtr res = dev.upload(x), q = bytes(x.size()), s = floats(rows);
  ASSERT_EQ(dev.call<201>(res, pp, pwa, pw, q, s, cols, kEps, scale, rows, nz), 0);
  EXPECT_EQ(dev.download<float>(res, x.size()), h);
  expect_rows(q, s, y);

  // One plane: the _row, row2 (f32 and bf16) and b32 forms on the summed delta.
  const Floats h1 = [&] {
    Floats hh = x, tt = norm_rows(d, wa, cols);
    simd::axpy(hh.data(), scale, tt.data(), hh.size());
    return hh;
  }();
  const Floats y1 = norm_rows(h1, w, cols);
  DevPtr pd = dev.upload(d);
  res = dev.upload(x);
  ASSERT_EQ(dev.call<196>(res, pd, pwa, pw, q, s, cols, kEps, scale, rows), 0);
  expect_rows(q, s, y1);
  res = dev.upload(x);
  ASSERT_EQ(dev.call<294>(res, pd, pwa, pw, q, s, cols, kEps, scale, rows, 0), 0);
  expect_rows(q, s, y1);
  DevPtr sb = bytes(x.size() / 32);
  res = dev.upload(x);
  ASSERT_EQ(dev.call<265>(res, pd, pwa, pw, q, sb, cols, kEps, scale, rows), 0);
  expect_blocks(q, sb, y1);

  std::vector<std::uint16_t> dbf(d.size());
  Floats dw(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) dbf[i] = numeric::f32_to_bf16(d[i]), dw[i] = numeric::bf16_to_f32(dbf[i]);
  Floats hb = x, tb = norm_rows(dw, wa, cols);
  simd::axpy(hb.data(), scale, tb.data(), hb.size());
  res = dev.upload(x);
  ASSERT_EQ(dev.call<294>(res, dev.upload(dbf), pwa, pw, q, s, cols, kEps, scale, rows, 1), 0);
  expect_rows(q, s, norm_rows(hb, w, cols));

  EXPECT_EQ(dev.call<201>(res, pp, pwa, pw, q, s, cols, kEps, scale, rows, 0u), 1);
  EXPECT_EQ(dev.call<265>(res, pp, pwa, pw, q, s, 36u, kEps, scale, rows), 1);
}

}  // namespace
}  // namespace quillet::packs::cuda
