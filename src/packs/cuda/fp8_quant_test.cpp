#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_test_support.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/math.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
namespace rt = platform::cuda;
namespace num = numeric;
using Bytes = std::vector<std::uint8_t>;

using test::ref_blocks;
using test::ref_rows;

std::vector<float> silu_mul(const std::vector<float>& g, const std::vector<float>& u) {
  std::vector<float> y(g.size());
  simd::silu_mul(y.data(), g.data(), u.data(), g.size());
  return y;
}
std::vector<float> gelu_mul(const std::vector<float>& g, const std::vector<float>& u) {
  std::vector<float> y(g.size());
  simd::gelu_tanh_mul(y.data(), g.data(), u.data(), g.size());
  return y;
}
std::vector<std::uint16_t> bf16(const std::vector<float>& v) {
  std::vector<std::uint16_t> o(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) o[i] = num::f32_to_bf16(v[i]);
  return o;
}
std::vector<float> widened(const std::vector<std::uint16_t>& v) {
  std::vector<float> o(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) o[i] = num::bf16_to_f32(v[i]);
  return o;
}

class Fp8Quant : public ::testing::Test {
 protected:
  Device dev{9, 0, 132};  // carries the interleaved and b32f forms
  struct Planes {
    DevPtr q, s;
    std::uint64_t n;
  };
  Planes planes(std::uint64_t n, std::uint64_t scale_bytes) {
    return {dev.upload(Bytes(n, 0xCD)), dev.upload(Bytes(scale_bytes, 0xCD)), n};
  }
  std::pair<Bytes, Bytes> read(const Planes& p, std::uint64_t scale_bytes) {
    return {dev.download<std::uint8_t>(p.q, p.n), dev.download<std::uint8_t>(p.s, scale_bytes)};
  }
  void expect_blocks(const Planes& p, const std::vector<float>& v) {
    Bytes q, s;
    ref_blocks(v, q, s);
    auto got = read(p, s.size());
    EXPECT_EQ(got.first, q);
    EXPECT_EQ(got.second, s);
  }
};

TEST_F(Fp8Quant, PlainRunsWithPartialLastRunAndSubRanges) {
  auto x = test::random_floats(70, 1, -600.0f, 600.0f);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);  // a zero run decodes to zeros
  auto p = planes(70, 3);
  DevPtr px = dev.upload(x);
  ASSERT_EQ(dev.call<97>(px, p.q, p.s, 70u), 0);
  expect_blocks(p, x);
  auto q = dev.download<std::uint8_t>(p.q, 70);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(num::e4m3_to_f32(q[i]), 0.0f);
  // The second run alone, at data + 32 and scales + 1, writes the same bytes.
  auto sub = planes(38, 2);
  ASSERT_EQ(dev.call<97>(px + 32 * 4, sub.q, sub.s, 38u), 0);
  expect_blocks(sub, std::vector<float>(x.begin() + 32, x.end()));
  EXPECT_EQ(dev.call<97>(px, p.q, p.s, 0u), 0);

  // f16 input when the flag is set, f32 otherwise.
  std::vector<std::uint16_t> h(64);
  std::vector<float> hv(64);
  for (int i = 0; i < 64; ++i) h[i] = num::f32_to_f16(x[i]), hv[i] = num::f16_to_f32(h[i]);
  auto ph = planes(64, 2);
  ASSERT_EQ(dev.call<302>(dev.upload(h), ph.q, ph.s, 64u, 1u), 0);
  expect_blocks(ph, hv);
  ASSERT_EQ(dev.call<302>(px, ph.q, ph.s, 64u, 0u), 0);
  expect_blocks(ph, std::vector<float>(x.begin(), x.begin() + 64));
}

TEST_F(Fp8Quant, RowQuantizersFromF32AndF16) {
  const std::uint32_t k = 96, rows = 3;
  auto x = test::random_floats(k * rows, 9, -50, 50);
  std::fill(x.begin() + k, x.begin() + 2 * k, 0.0f);
  Bytes q;
  std::vector<float> s;
  ref_rows(x, k, q, s);
  DevPtr dq = dev.upload(Bytes(k * rows)), ds = dev.upload(std::vector<float>(rows));
  ASSERT_EQ(dev.call<184>(dev.upload(x), dq, ds, k, rows), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(dq, k * rows), q);
  EXPECT_EQ(dev.download<float>(ds, rows), s);
  std::vector<std::uint16_t> h(x.size());
  std::vector<float> hv(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) h[i] = num::f32_to_f16(x[i]), hv[i] = num::f16_to_f32(h[i]);
  ref_rows(hv, k, q, s);
  ASSERT_EQ(dev.call<303>(dev.upload(h), dq, ds, k, rows, 1), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(dq, k * rows), q);
  EXPECT_EQ(dev.download<float>(ds, rows), s);
  EXPECT_EQ(dev.call<184>(0, dq, ds, 48u, rows), 1);
  EXPECT_EQ(dev.call<303>(0, dq, ds, 48u, 0u, 1), 0);
}

TEST_F(Fp8Quant, GatedFormsEqualTheGateThenTheQuantizer) {
  const std::uint32_t cols = 12, rows = 3, n = cols * rows;
  auto g = test::random_floats(n, 2, -6, 6), u = test::random_floats(n, 3, -6, 6);
  DevPtr pg = dev.upload(g), pu = dev.upload(u);
  for (bool swish : {true, false}) {
    SCOPED_TRACE(swish);
    const auto want = swish ? silu_mul(g, u) : gelu_mul(g, u);
    auto p = planes(n, 2);
    ASSERT_EQ(swish ? dev.call<114>(pg, pu, p.q, p.s, n) : dev.call<182>(pg, pu, p.q, p.s, n), 0);
    expect_blocks(p, want);
    // The two-step form: the element-wise GLU in place, then the quantizer.
    DevPtr g2 = dev.upload(g);
    auto p2 = planes(n, 2);
    ASSERT_EQ(swish ? dev.call<49>(g2, pu, n) : dev.call<167>(g2, pu, n), 0);
    ASSERT_EQ(dev.call<97>(g2, p2.q, p2.s, n), 0);
    EXPECT_EQ(read(p, 2), read(p2, 2));

    // Two halves per row, and interleaved gate/up columns.
    std::vector<float> halves, inter;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t j = 0; j < cols; ++j) halves.push_back(g[r * cols + j]);
      for (std::uint32_t j = 0; j < cols; ++j) halves.push_back(u[r * cols + j]);
      for (std::uint32_t j = 0; j < cols; ++j) inter.push_back(g[r * cols + j]), inter.push_back(u[r * cols + j]);
    }
    auto ph = planes(n, 2);
    ASSERT_EQ(swish ? dev.call<356>(dev.upload(halves), ph.q, ph.s, cols, rows)
                    : dev.call<188>(dev.upload(halves), ph.q, ph.s, cols, rows),
              0);
    expect_blocks(ph, want);
    auto pi = planes(n, 2);
    EXPECT_EQ(dev.call<357>(dev.upload(inter), pi.q, pi.s, cols, rows), 1);  // cols % 8
    EXPECT_EQ(dev.call<268>(dev.upload(inter), pi.q, pi.s, cols, 0u), 0);     // nothing to do first
  }
  // Interleaved with cols = 16.
  const std::uint32_t c16 = 16;
  auto g16 = test::random_floats(c16 * 2, 4, -5, 5), u16 = test::random_floats(c16 * 2, 5, -5, 5);
  std::vector<float> inter;
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t j = 0; j < c16; ++j) inter.push_back(g16[r * c16 + j]), inter.push_back(u16[r * c16 + j]);
  auto pi = planes(32, 1);
  ASSERT_EQ(dev.call<357>(dev.upload(inter), pi.q, pi.s, c16, 2u), 0);
  expect_blocks(pi, silu_mul(g16, u16));
}

TEST_F(Fp8Quant, Bf16SmoothedAndFloatScaledForms) {
  const std::uint32_t cols = 32, rows = 2, n = cols * rows;
  auto g = widened(bf16(test::random_floats(n, 6, -4, 4))), u = widened(bf16(test::random_floats(n, 7, -4, 4)));
  auto p = planes(n, 2);
  ASSERT_EQ(dev.call<246>(dev.upload(bf16(g)), dev.upload(bf16(u)), p.q, p.s, n), 0);
  expect_blocks(p, silu_mul(g, u));
  std::vector<std::uint16_t> gu;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t j = 0; j < cols; ++j) gu.push_back(num::f32_to_bf16(g[r * cols + j]));
    for (std::uint32_t j = 0; j < cols; ++j) gu.push_back(num::f32_to_bf16(u[r * cols + j]));
  }
  auto pgu = planes(n, 2);
  ASSERT_EQ(dev.call<261>(dev.upload(gu), pgu.q, pgu.s, n, cols), 0);
  expect_blocks(pgu, silu_mul(g, u));
  EXPECT_EQ(dev.call<261>(dev.upload(gu), pgu.q, pgu.s, n, 6u), 1);
  EXPECT_EQ(dev.call<246>(0, 0, pgu.q, pgu.s, 48u), 1);

  // Smoothing divides each column by its factor.
  std::vector<float> sm(8);
  for (int i = 0; i < 8; ++i) sm[i] = 0.5f + 0.25f * i;
  std::vector<float> want(n), want_glu = silu_mul(g, u);
  for (std::uint32_t i = 0; i < n; ++i) want[i] = g[i] / sm[i % 8], want_glu[i] /= sm[i % 8];
  auto ps = planes(n, 2);
  ASSERT_EQ(dev.call<131>(dev.upload(g), dev.upload(sm), ps.q, ps.s, n, 8u), 0);
  expect_blocks(ps, want);
  ASSERT_EQ(dev.call<132>(dev.upload(g), dev.upload(u), dev.upload(sm), ps.q, ps.s, n, 8u), 0);
  expect_blocks(ps, want_glu);
  EXPECT_EQ(dev.call<131>(0, 0, ps.q, ps.s, 48u, 8u), 1);
  EXPECT_EQ(dev.call<131>(0, 0, ps.q, ps.s, 64u, 6u), 1);

  // One f32 scale per run: amax / 448, 1 for a zero run.
  std::vector<float> x = g;
  std::fill(x.begin() + 32, x.end(), 0.0f);
  DevPtr fq = dev.upload(Bytes(n)), fs = dev.upload(std::vector<float>(2));
  ASSERT_EQ(dev.call<346>(dev.upload(x), fq, fs, n), 0);
  Bytes q;
  std::vector<float> s;
  ref_rows(x, 32, q, s);
  EXPECT_EQ(dev.download<std::uint8_t>(fq, n), q);
  EXPECT_EQ(dev.download<float>(fs, 2), s);
  EXPECT_EQ(s[1], 1.0f);
}

TEST_F(Fp8Quant, RowScaledGluSumsSplitPlanesFirst) {
  const std::uint32_t cols = 64, rows = 3, nz = 3;
  std::vector<float> planes_in = test::random_floats(std::size_t{nz} * rows * 2 * cols, 8, -3, 3);
  std::fill(planes_in.begin() + 2 * cols, planes_in.begin() + 4 * cols, 0.0f);  // row 1 of plane 0 ...
  for (std::uint32_t z = 1; z < nz; ++z)  // ... and of every plane: a zero row
    std::fill(planes_in.begin() + (z * rows + 1) * 2 * cols, planes_in.begin() + (z * rows + 2) * 2 * cols, 0.0f);
  std::vector<float> summed(std::size_t{rows} * 2 * cols, 0.0f);
  for (std::uint32_t z = 0; z < nz; ++z)
    for (std::size_t i = 0; i < summed.size(); ++i) summed[i] += planes_in[z * summed.size() + i];
  std::vector<float> g, u;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t j = 0; j < cols; ++j) g.push_back(summed[r * 2 * cols + j]), u.push_back(summed[r * 2 * cols + cols + j]);
  for (bool swish : {true, false}) {
    Bytes q;
    std::vector<float> s;
    ref_rows(swish ? silu_mul(g, u) : gelu_mul(g, u), cols, q, s);
    DevPtr dq = dev.upload(Bytes(rows * cols)), ds = dev.upload(std::vector<float>(rows));
    ASSERT_EQ(swish ? dev.call<359>(dev.upload(planes_in), dq, ds, cols, rows, nz)
                    : dev.call<202>(dev.upload(planes_in), dq, ds, cols, rows, nz),
              0);
    EXPECT_EQ(dev.download<std::uint8_t>(dq, rows * cols), q);
    EXPECT_EQ(dev.download<float>(ds, rows), s);
    // One plane: the _row slot on the summed input gives the same bytes.
    ASSERT_EQ(swish ? dev.call<358>(dev.upload(summed), dq, ds, cols, rows)
                    : dev.call<190>(dev.upload(summed), dq, ds, cols, rows),
              0);
    EXPECT_EQ(dev.download<std::uint8_t>(dq, rows * cols), q);
    // bf16 input; act 2 is GeGLU.
    auto sb = bf16(summed);
    auto sw = widened(sb);
    std::vector<float> gb, ub;
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t j = 0; j < cols; ++j) gb.push_back(sw[r * 2 * cols + j]), ub.push_back(sw[r * 2 * cols + cols + j]);
    ref_rows(swish ? silu_mul(gb, ub) : gelu_mul(gb, ub), cols, q, s);
    ASSERT_EQ(dev.call<378>(dev.upload(sb), dq, ds, cols, rows, swish ? 1 : 2), 0);
    EXPECT_EQ(dev.download<std::uint8_t>(dq, rows * cols), q);
    EXPECT_EQ(dev.download<float>(ds, rows), s);
  }
  EXPECT_EQ(dev.call<359>(0, 0, 0, cols, rows, 0u), 1);
  EXPECT_EQ(dev.call<358>(0, 0, 0, 48u, rows), 1);
  EXPECT_EQ(dev.call<358>(0, 0, 0, 48u, 0u), 0);
  EXPECT_EQ(dev.call<378>(0, 0, 0, 48u, 2u, 1), 1);
}

TEST_F(Fp8Quant, IndexedRowsAndPaddedGeGlu) {
  // Output row r reads input row index[r] / group at a pitch of 64 values.
  const std::uint32_t cols = 32, stride = 64, in_rows = 5;
  const auto x = test::random_floats(stride * in_rows, 11, -20, 20);
  const std::vector<std::uint32_t> index = {3, 9, 0, 4};  // group 2: rows 1, 4, 0, 2
  std::vector<float> gathered;
  for (std::uint32_t i : index) gathered.insert(gathered.end(), x.begin() + (i / 2) * stride, x.begin() + (i / 2) * stride + cols);
  DevPtr px = dev.upload(x), pidx = dev.upload(index);
  auto p = planes(cols * 4, 4);
  ASSERT_EQ(dev.call<240>(px, p.q, p.s, pidx, cols, stride, 2u, 4u), 0);
  expect_blocks(p, gathered);
  struct Case {
    std::uint32_t cols, stride, group, rows;
    int status;
  };
  const Case cases[] = {{32, 64, 6, 4, 1}, {32, 64, 0, 4, 1}, {32, 64, 8, 1, 0},
                        {48, 64, 1, 4, 1}, {32, 40, 1, 4, 1}, {48, 40, 6, 0, 0}};
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> zeros(4, 0);
    EXPECT_EQ(dev.call<240>(px, p.q, p.s, dev.upload(zeros), c.cols, c.stride, c.group, c.rows), c.status)
        << c.cols << " " << c.stride << " " << c.group << " " << c.rows;
  }

  // GeGLU of two halves into rows of f_pad: padding columns keep their bytes.
  const std::uint32_t f = 32, f_pad = 64, rows = 3;
  const auto g = test::random_floats(f * rows, 12, -5, 5), u = test::random_floats(f * rows, 13, -5, 5);
  std::vector<float> in;
  for (std::uint32_t r = 0; r < rows; ++r) {
    in.insert(in.end(), g.begin() + r * f, g.begin() + (r + 1) * f);
    in.insert(in.end(), u.begin() + r * f, u.begin() + (r + 1) * f);
  }
  Bytes q, s;
  ref_blocks(gelu_mul(g, u), q, s);
  auto pp = planes(f_pad * rows, f_pad * rows / 32);
  ASSERT_EQ(dev.call<225>(dev.upload(in), pp.q, pp.s, f, f_pad, rows), 0);
  auto [gq, gs] = read(pp, f_pad * rows / 32);
  for (std::uint32_t r = 0; r < rows; ++r) {
    EXPECT_EQ(Bytes(gq.begin() + r * f_pad, gq.begin() + r * f_pad + f), Bytes(q.begin() + r * f, q.begin() + (r + 1) * f));
    EXPECT_EQ(Bytes(gq.begin() + r * f_pad + f, gq.begin() + (r + 1) * f_pad), Bytes(f_pad - f, 0xCD));
    EXPECT_EQ(gs[2 * r], s[r]);
    EXPECT_EQ(gs[2 * r + 1], 0xCD);
  }
  EXPECT_EQ(dev.call<225>(0, 0, 0, 64u, 32u, rows), 1);  // rows narrower than their values
  EXPECT_EQ(dev.call<225>(0, 0, 0, 48u, 64u, rows), 1);
  EXPECT_EQ(dev.call<225>(0, 0, 0, 48u, 40u, 0u), 0);
  rt::set_launch_logging(true);
  DevPtr big = dev.alloc_bytes(4ull * 2 * 64 * 3), bq = dev.alloc_bytes(96 * 3), bs = dev.alloc_bytes(9);
  ASSERT_EQ(dev.call<225>(big, bq, bs, 64u, 96u, 3u), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 1u);
  rt::set_launch_logging(false);
}

// Launches since the last call as "kernel grid.x x grid.y / block".
std::vector<std::string> grids() {
  std::vector<std::string> out;
  for (const auto& r : rt::take_launch_records())
    out.push_back(r.kernel + " " + std::to_string(r.grid.x) + "x" + std::to_string(r.grid.y) + "/" +
                  std::to_string(r.block.x));
  return out;
}

rt::DeviceProfile sm100(int sms) {
  rt::DeviceProfile p = test::profile(10, 0, sms);
  p.smem_per_block_optin = 232448;
  return p;
}

// Device rows for a shape, and their check against the scalar rule.
struct RowCase {
  test::Device& dev;
  std::uint32_t k, rows;
  std::vector<float> x = test::random_floats(std::size_t{k} * rows, k + rows, -30, 30);
  DevPtr px = dev.upload(x), dq = dev.alloc_bytes(std::uint64_t{k} * rows), ds = dev.alloc_bytes(4ull * rows);
  void check() const {
    Bytes q;
    std::vector<float> s;
    ref_rows(x, k, q, s);
    EXPECT_EQ(dev.download<std::uint8_t>(dq, q.size()), q) << k << "x" << rows;
    EXPECT_EQ(dev.download<float>(ds, rows), s) << k << "x" << rows;
  }
};

void make_scratch(test::Device& dev) {
  std::vector<std::uint8_t> w(128 * 128, 7);
  ASSERT_EQ(dev.call<186>(dev.upload(w), dev.alloc_bytes(w.size()), 128u, 128u), 0);
  (void)rt::take_launch_records();
}

// The one-pass choice by rows, row width and switches on 148 SMs.
TEST(Fp8RowQuant, OnePassChoiceByShape) {
  struct Case {
    std::uint32_t k, rows;
    const char* env;  // a switch set for this case, or null
    std::string want;
  };
  const Case cases[] = {
      {4096, 4, nullptr, "k1164<float,1u> 4x1/1024"},
      {32768, 4, nullptr, "k1166<float,8u> 4x8/1024"},
      {32800, 4, nullptr, "k1162<float> 4x1/1024"},  // nine passes: the service declines
      {4096, 400, nullptr, "k1164<float,4u> 400x1/256"},
      {4096, 400, "QUILLET_NO_ROWQ_NARROW", "k1164<float,1u> 400x1/1024"},
      {16384, 100, nullptr, "k1166<float,4u> 100x3/1024"},
      {4096, 100, "QUILLET_ROWQ_VS256", "k1166<float,8u> 100x4/256"},
      {4096, 100, "QUILLET_NO_ROWQ1PC", "k1164<float,1u> 100x1/1024"},
      {4096, 4, "QUILLET_NO_ROWQ1P", "k1162<float> 4x1/1024"},
  };
  for (const Case& c : cases) {
    std::optional<quillet::testing::ScopedEnv> env;
    if (c.env != nullptr) env.emplace(c.env, "1");
    test::Device dev(sm100(148));
    RowCase rc{dev, c.k, c.rows};
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<184>(rc.px, rc.dq, rc.ds, c.k, c.rows), 0);
    EXPECT_EQ(grids(), std::vector<std::string>{c.want}) << (c.env ? c.env : "");
    rc.check();
    rt::set_launch_logging(false);
  }
}

// Declined calls: few rows run as two launches over column slices once the
// tile repack has made the scratch; results never depend on the path.
TEST(Fp8RowQuant, DeclinedFewRowsSplitOverSlicesOnceTheScratchExists) {
  quillet::testing::ScopedEnv env("QUILLET_NO_ROWQ1P", "1");
  test::Device dev(sm100(128));
  const std::uint32_t k = 320;  // 10 runs over 8 slices: the last slices are short or empty
  RowCase rc{dev, k, 64};
  std::vector<std::uint16_t> h(rc.x.size());
  std::vector<float> hv(rc.x.size());
  for (std::size_t i = 0; i < rc.x.size(); ++i) h[i] = num::f32_to_f16(rc.x[i]), hv[i] = num::f16_to_f32(h[i]);
  rt::set_launch_logging(true);
  EXPECT_EQ(rowq2_slices(4), 1u);  // no scratch yet
  ASSERT_EQ(dev.call<184>(rc.px, rc.dq, rc.ds, k, 4u), 0);
  EXPECT_EQ(grids(), std::vector<std::string>{"k1162<float> 4x1/1024"});
  make_scratch(dev);
  EXPECT_EQ(rowq2_slices(4), 8u);   // min(ceil(256 / 4), 8)
  EXPECT_EQ(rowq2_slices(48), 6u);  // ceil(256 / 48)
  EXPECT_EQ(rowq2_slices(49), 1u);
  ASSERT_EQ(dev.call<184>(rc.px, rc.dq, rc.ds, k, 64u), 0);
  EXPECT_EQ(grids(), std::vector<std::string>{"k1162<float> 64x1/1024"});
  rc.check();
  ASSERT_EQ(dev.call<184>(rc.px, rc.dq, rc.ds, k, 4u), 0);
  EXPECT_EQ(grids(), (std::vector<std::string>{"k1248<float> 4x8/256", "k1167<float> 4x8/256"}));
  rc.check();
  ASSERT_EQ(dev.call<303>(dev.upload(h), rc.dq, rc.ds, k, 3u, 1), 0);
  EXPECT_EQ(grids(), (std::vector<std::string>{"k1248<__half> 3x8/256", "k1167<__half> 3x8/256"}));
  Bytes q;
  std::vector<float> s;
  ref_rows(std::vector<float>(hv.begin(), hv.begin() + 3 * k), k, q, s);
  EXPECT_EQ(dev.download<std::uint8_t>(rc.dq, q.size()), q);
  EXPECT_EQ(dev.download<float>(rc.ds, 3), s);
  rt::set_launch_logging(false);
}

TEST(Fp8RowQuant, SwitchKeepsOneBlockARow) {
  quillet::testing::ScopedEnv env("QUILLET_NO_ROWQ2", "1");
  test::Device dev(sm100(128));
  make_scratch(dev);
  EXPECT_NE(rowq_scratch(), 0u);
  EXPECT_EQ(rowq2_slices(4), 1u);
}

// Gated rows: one block a row, the fused 8-slice form, or two launches over
// the scratch, by the slice count and QUILLET_GLU2_FUSE; the bytes agree.
TEST(Fp8RowQuant, GluRowsChooseByTheSliceCount) {
  struct Case {
    int sms;
    std::uint32_t rows;
    bool scratch, fuse_off;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {128, 4, false, false, {"k1152<1> 4x1/1024"}},
      {128, 4, true, false, {"k1155<1> 4x8/256"}},
      {128, 4, true, true, {"k1247<1> 4x8/256", "k1154<1> 4x8/256"}},
      {148, 48, true, false, {"k1247<1> 48x7/256", "k1154<1> 48x7/256"}},
      {148, 49, true, false, {"k1152<1> 49x1/1024"}},
  };
  const std::uint32_t cols = 96, nz = 2;
  for (const Case& c : cases) {
    std::optional<quillet::testing::ScopedEnv> env;
    if (c.fuse_off) env.emplace("QUILLET_GLU2_FUSE", "0");
    test::Device dev(sm100(c.sms));
    if (c.scratch) make_scratch(dev);
    const auto x = test::random_floats(std::size_t{nz} * c.rows * 2 * cols, c.rows, -4, 4);
    std::vector<float> g(c.rows * cols, 0.0f), u(c.rows * cols, 0.0f);
    for (std::uint32_t z = 0; z < nz; ++z)
      for (std::uint32_t r = 0; r < c.rows; ++r)
        for (std::uint32_t j = 0; j < cols; ++j) {
          g[r * cols + j] += x[(std::size_t{z} * c.rows + r) * 2 * cols + j];
          u[r * cols + j] += x[(std::size_t{z} * c.rows + r) * 2 * cols + cols + j];
        }
    Bytes q;
    std::vector<float> s;
    ref_rows(silu_mul(g, u), cols, q, s);
    DevPtr dq = dev.alloc_bytes(q.size()), ds = dev.alloc_bytes(4 * s.size());
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<359>(dev.upload(x), dq, ds, cols, c.rows, nz), 0);
    EXPECT_EQ(grids(), c.want) << c.sms << " " << c.rows;
    EXPECT_EQ(dev.download<std::uint8_t>(dq, q.size()), q);
    EXPECT_EQ(dev.download<float>(ds, s.size()), s);
    rt::set_launch_logging(false);
  }
}

// bf16 gated rows: shared memory while 4 x cols fits 113 KiB (and the
// device), the register kernel up to 32768 columns, then the multi-pass one.
TEST(Fp8RowQuant, Bf16GluRowsChooseByWidth) {
  struct Case {
    std::uint32_t cols, optin;
    bool no_one_pass;
    std::string want;
  };
  const Case cases[] = {
      {28928, 232448, false, "k1150<1> 1x1/1024 smem 115712"},
      {28960, 232448, false, "k1149<1,8u> 1x1/1024 smem 0"},
      {32800, 232448, false, "k1151<1> 1x1/1024 smem 0"},
      {28928, 232448, true, "k1151<1> 1x1/1024 smem 0"},
      {28928, 101376, false, "k1149<1,8u> 1x1/1024 smem 0"},  // the device cannot give 113 KiB
  };
  for (const Case& c : cases) {
    std::optional<quillet::testing::ScopedEnv> env;
    if (c.no_one_pass) env.emplace("QUILLET_NO_GLU2_1P", "1");
    rt::DeviceProfile p = sm100(148);
    p.smem_per_block_optin = c.optin;
    test::Device dev(p);
    const auto x = test::random_floats(2 * c.cols, c.cols, -3, 3);
    std::vector<std::uint16_t> xb(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) xb[i] = num::f32_to_bf16(x[i]);
    DevPtr dq = dev.alloc_bytes(c.cols), ds = dev.alloc_bytes(4);
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<378>(dev.upload(xb), dq, ds, c.cols, 1u, 1), 0) << c.cols;
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel + " 1x1/" + std::to_string(recs[0].block.x) + " smem " +
                  std::to_string(recs[0].dynamic_smem),
              c.want);
    rt::set_launch_logging(false);
    std::vector<float> g(c.cols), u(c.cols);
    for (std::uint32_t j = 0; j < c.cols; ++j) g[j] = num::bf16_to_f32(xb[j]), u[j] = num::bf16_to_f32(xb[c.cols + j]);
    Bytes q;
    std::vector<float> s;
    ref_rows(silu_mul(g, u), c.cols, q, s);
    EXPECT_EQ(dev.download<std::uint8_t>(dq, c.cols), q);
    EXPECT_EQ(dev.download<float>(ds, 1), s);
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
