#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/speech_launchers.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;

std::vector<float> halves(const std::vector<std::uint16_t>& h) {
  std::vector<float> f(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) f[i] = numeric::f16_to_f32(h[i]);
  return f;
}
std::vector<std::uint16_t> to_f16(const std::vector<float>& f) {
  std::vector<std::uint16_t> h(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) h[i] = numeric::f32_to_f16(f[i]);
  return h;
}

TEST(WhisperDecoderAttention, SelfAndCrossModesWithSplits) {
  const std::uint32_t heads = 2, d = 64, rows = 2, cap = 300, slots = 3;
  const std::uint32_t width = heads * d;
  Device dev;
  rt::set_launch_logging(true);
  const auto kf = random_floats(std::size_t{slots} * cap * width, 1), vf = random_floats(std::size_t{slots} * cap * width, 2);
  const auto kh = to_f16(kf), vh = to_f16(vf);
  const auto q = random_floats(rows * width, 3), qbias = random_floats(width, 4);
  // Self mode is causal by position: a row at position p sees keys 0 .. p.
  const std::vector<std::uint32_t> idx = {2, 0}, lens = {289, 16};
  DevPtr dk = dev.upload(kh), dv = dev.upload(vh), dq = dev.upload(q), dqb = dev.upload(qbias);
  DevPtr didx = dev.upload(idx), dlens = dev.upload(lens), out = dev.alloc_bytes(rows * width * 2);
  DevPtr partial = dev.alloc_bytes(std::uint64_t{rows} * heads * 32 * (d + 2) * 4);
  auto check = [&](bool self, const std::vector<float>& got, std::vector<std::uint32_t> keys = {}) {
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t h = 0; h < heads; ++h) {
        const std::uint32_t n = !keys.empty() ? keys[r] : self ? lens[r] + 1 : cap;
        std::vector<double> s(n);
        double m = -INFINITY;
        for (std::uint32_t j = 0; j < n; ++j) {
          double dot = 0;
          for (std::uint32_t i = 0; i < d; ++i) {
            const double qq = q[r * width + h * d + i] + (self ? 0.0 : qbias[h * d + i]);
            dot += qq * numeric::f16_to_f32(kh[(std::uint64_t{idx[r]} * cap + j) * width + h * d + i]);
          }
          s[j] = dot * 0.125;
          m = std::max(m, s[j]);
        }
        double l = 0;
        for (auto& x : s) l += (x = std::exp(x - m));
        for (std::uint32_t i = 0; i < d; ++i) {
          double o = 0;
          for (std::uint32_t j = 0; j < n; ++j)
            o += s[j] / l * numeric::f16_to_f32(vh[(std::uint64_t{idx[r]} * cap + j) * width + h * d + i]);
          ASSERT_NEAR(got[r * width + h * d + i], o, 2e-3) << self << " " << r << " " << h << " " << i;
        }
      }
  };
  // Self mode with a partial buffer: 82 SMs, 4 (head, row) pairs, 300 / 128 = 2 splits.
  ASSERT_EQ(dev.call<328>(dq, DevPtr{0}, dk, dv, didx, dlens, out, partial, cap, 0u, 1u, heads, d, rows, 0.125f, 0), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k1422<2,f16>");
  EXPECT_EQ(recs[0].grid.z, 2u);
  EXPECT_EQ(recs[1].kernel, "k1421");
  check(true, halves(dev.download<std::uint16_t>(out, rows * width)));
  // Cross mode without a partial buffer: one split, no combine.
  ASSERT_EQ(dev.call<328>(dq, dqb, dk, dv, didx, DevPtr{0}, out, DevPtr{0}, cap, cap, 0u, heads, d, rows, 0.125f, 0), 0);
  recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.z, 1u);
  check(false, halves(dev.download<std::uint16_t>(out, rows * width)));
  // Without the position flag the array holds lengths; a length or position
  // beyond the slot's capacity stops at its last key instead of reading the
  // next slot (or past the cache).
  const std::vector<std::uint32_t> far = {cap + 40, 17};
  DevPtr dfar = dev.upload(far);
  ASSERT_EQ(dev.call<328>(dq, DevPtr{0}, dk, dv, didx, dfar, out, partial, cap, 0u, 0u, heads, d, rows, 0.125f, 0), 0);
  check(true, halves(dev.download<std::uint16_t>(out, rows * width)), {cap, 17});
  ASSERT_EQ(dev.call<328>(dq, DevPtr{0}, dk, dv, didx, dfar, out, DevPtr{0}, cap, 0u, 1u, heads, d, rows, 0.125f, 0), 0);
  check(true, halves(dev.download<std::uint16_t>(out, rows * width)), {cap, 18});
  EXPECT_EQ(dev.call<328>(dq, DevPtr{0}, dk, dv, didx, dlens, out, partial, cap, 0u, 1u, heads, 96u, rows, 0.125f, 0), 1);
  EXPECT_EQ(dev.call<328>(dq, DevPtr{0}, dk, dv, didx, dlens, out, partial, cap, 0u, 1u, heads, 256u, rows, 0.125f, 0), 1);
}

TEST(WhisperDecoderAttention, SplitCountFollowsTheSmCount) {
  Device dev(8, 6, 84);
  rt::set_launch_logging(true);
  const std::uint32_t heads = 6, d = 64, cap = 1500;
  DevPtr kv = dev.alloc_bytes(std::uint64_t{cap} * heads * d * 2), q = dev.alloc_bytes(heads * d * 4);
  DevPtr idx = dev.upload(std::vector<std::uint32_t>{0}), out = dev.alloc_bytes(heads * d * 2);
  DevPtr partial = dev.alloc_bytes(std::uint64_t{heads} * 32 * (d + 2) * 4);
  ASSERT_EQ(dev.call<328>(q, DevPtr{0}, kv, kv, idx, DevPtr{0}, out, partial, cap, cap, 0u, heads, d, 1u, 0.1f, 0), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grid.z, 11u);  // min(1500 / 128, 168 / 6)
}

TEST(WhisperSplitsAndStores, RowsLandWhereTheIndicesSay) {
  const std::uint32_t width = 8, rows = 2, cap = 4;
  Device dev;
  const auto qkv = random_floats(rows * 3 * width, 1), bq = random_floats(width, 2), bv = random_floats(width, 3);
  const std::vector<std::uint32_t> pos = {3, 1}, slot = {1, 0};
  DevPtr q = dev.alloc_bytes(rows * width * 4), kc = dev.upload(std::vector<std::uint16_t>(2 * cap * width)),
         vc = dev.upload(std::vector<std::uint16_t>(2 * cap * width));
  ASSERT_EQ(dev.call<330>(dev.upload(qkv), dev.upload(bq), dev.upload(bv), q, kc, vc, dev.upload(pos), dev.upload(slot),
                          width, cap, rows, 0),
            0);
  // No positions per slot: nothing is written (every row would land on slot 0).
  DevPtr kc0 = dev.upload(std::vector<std::uint16_t>(2 * cap * width));
  ASSERT_EQ(dev.call<330>(dev.upload(qkv), dev.upload(bq), dev.upload(bv), q, kc0, kc0, dev.upload(pos),
                          dev.upload(slot), width, 0u, rows, 0),
            0);
  EXPECT_EQ(dev.download<std::uint16_t>(kc0, 2 * cap * width), std::vector<std::uint16_t>(2 * cap * width));
  const auto gq = dev.download<float>(q, rows * width);
  const auto gk = halves(dev.download<std::uint16_t>(kc, 2 * cap * width)),
             gv = halves(dev.download<std::uint16_t>(vc, 2 * cap * width));
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t j = 0; j < width; ++j) {
      EXPECT_FLOAT_EQ(gq[r * width + j], qkv[r * 3 * width + j] + bq[j]);
      const std::uint32_t at = (slot[r] * cap + pos[r]) * width + j;
      EXPECT_EQ(gk[at], numeric::f16_to_f32(numeric::f32_to_f16(qkv[r * 3 * width + width + j])));
      EXPECT_EQ(gv[at], numeric::f16_to_f32(numeric::f32_to_f16(qkv[r * 3 * width + 2 * width + j] + bv[j])));
    }
  // Cross stores: 2 windows of 3 frames, 2 decoder layers of 4 values; E4M3.
  const std::uint32_t a = 4, b = 2, frames = 3, windows = 2;
  const auto src = random_floats(windows * frames * a * b, 5), bias = random_floats(a * b, 6);
  DevPtr l0 = dev.upload(std::vector<std::uint8_t>(3 * frames * a)), l1 = dev.upload(std::vector<std::uint8_t>(3 * frames * a));
  DevPtr table = dev.upload(std::vector<std::uint64_t>{l0, l1});
  const std::vector<std::uint32_t> widx = {2, 0};
  ASSERT_EQ(dev.call<405>(dev.upload(src), dev.upload(bias), table, dev.upload(widx), windows * frames, a, b, windows, 1,
                          windows),
            0);
  const auto g1 = dev.download<std::uint8_t>(l1, 3 * frames * a);
  for (std::uint32_t w = 0; w < windows; ++w)
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t i = 0; i < a; ++i) {
        const float want = src[((w * frames + f) * b + 1) * a + i] + bias[a + i];
        EXPECT_EQ(g1[(widx[w] * frames + f) * a + i], numeric::f32_to_e4m3(want));
      }
  EXPECT_EQ(dev.call<405>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 0u, a, b, 0u, 0, 0u), -1);
}

TEST(WhisperNorms, LayerNormsAndGelu) {
  const std::uint32_t rows = 3, width = 40;
  Device dev;
  auto x = random_floats(rows * width, 1, -3.0f, 3.0f);
  const auto delta = random_floats(rows * width, 2), bias = random_floats(width, 3), g = random_floats(width, 4),
             be = random_floats(width, 5);
  DevPtr dx = dev.upload(x), out = dev.alloc_bytes(rows * width * 2);
  ASSERT_EQ(dev.call<333>(dx, dev.upload(delta), dev.upload(bias), dev.upload(g), dev.upload(be), out, rows, width, 1e-5f),
            0);
  const auto nx = dev.download<float>(dx, rows * width);
  const auto got = halves(dev.download<std::uint16_t>(out, rows * width));
  for (std::uint32_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (std::uint32_t j = 0; j < width; ++j) {
      const double v = double(x[r * width + j]) + delta[r * width + j] + bias[j];
      ASSERT_NEAR(nx[r * width + j], v, 1e-5);
      mean += v / width;
    }
    for (std::uint32_t j = 0; j < width; ++j) var += std::pow(double(nx[r * width + j]) - mean, 2) / width;
    for (std::uint32_t j = 0; j < width; ++j)
      ASSERT_NEAR(got[r * width + j], (nx[r * width + j] - mean) / std::sqrt(var + 1e-5) * g[j] + be[j], 4e-3);
  }
  DevPtr gelu = dev.alloc_bytes(rows * width * 2);
  ASSERT_EQ(dev.call<334>(dx, dev.upload(bias), gelu, rows, width), 0);
  const auto gg = halves(dev.download<std::uint16_t>(gelu, rows * width));
  for (std::uint32_t i = 0; i < rows * width; ++i) {
    const double v = nx[i] + bias[i % width];
    const double want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    ASSERT_NEAR(gg[i], want, 1e-3 * std::fabs(want) + 1e-3);  // f16 output
  }
  // Embeddings: token rows plus position rows.
  const auto tok = random_floats(5 * width, 6), pe = random_floats(7 * width, 7);
  const std::vector<std::uint32_t> ids = {4, 0}, ps = {6, 2};
  DevPtr emb = dev.alloc_bytes(2 * width * 4);
  ASSERT_EQ(dev.call<329>(dev.upload(tok), dev.upload(pe), dev.upload(ids), dev.upload(ps), emb, width, 2u), 0);
  const auto ge = dev.download<float>(emb, 2 * width);
  for (std::uint32_t j = 0; j < width; ++j) EXPECT_FLOAT_EQ(ge[width + j], tok[j] + pe[2 * width + j]);
}

TEST(WhisperTimestampRules, ForbidWhatTheRulesForbid) {
  // vocab 12: text 0..5, eot 6 (c), no-timestamps 7 (d), timestamps 8..11 (e = 8).
  const std::uint32_t vocab = 12, rows = 4;
  Device dev;
  std::vector<float> logits(rows * vocab, 0.0f);
  for (std::uint32_t i = 0; i < 6; ++i) logits[3 * vocab + i] = 5.0f;  // row 3: text far likelier
  const std::vector<std::uint32_t> hist = {
      4, 0,   // row 0: nothing sampled yet (first timestamp at most e + 2)
      1, 0,   // row 1: an open timestamp pair
      3, 10,  // row 2: a pair just closed, timestamps may not go below 10
      0, 9,   // row 3: text after text; timestamps from 9
  };
  DevPtr dl = dev.upload(logits);
  ASSERT_EQ(dev.call<344>(dl, dev.upload(hist), rows, vocab, 6u, 7u, 8u, 2u), 0);
  const auto got = dev.download<float>(dl, rows * vocab);
  auto banned = [&](std::uint32_t r, std::uint32_t i) { return std::isinf(got[r * vocab + i]); };
  for (std::uint32_t r = 0; r < rows; ++r) EXPECT_TRUE(banned(r, 7));
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(banned(0, i));
  EXPECT_FALSE(banned(0, 8));
  EXPECT_FALSE(banned(0, 10));
  EXPECT_TRUE(banned(0, 11));
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(banned(1, i));
  EXPECT_FALSE(banned(1, 6));
  for (std::uint32_t i = 8; i < 12; ++i) EXPECT_TRUE(banned(2, i));
  EXPECT_FALSE(banned(2, 0));
  EXPECT_TRUE(banned(3, 8));
  EXPECT_FALSE(banned(3, 9));
  EXPECT_FALSE(banned(3, 0));  // text stays: it is likelier than every timestamp together
  // c equal to vocab is refused and the logits stay as they were.
  DevPtr keep = dev.upload(logits);
  EXPECT_EQ(dev.call<344>(keep, dev.upload(hist), rows, vocab, vocab, 7u, 8u, 2u), 1);
  EXPECT_EQ(dev.download<float>(keep, rows * vocab), logits);
}

TEST(ConformerSteps, ElementwiseConvolutionAndNorms) {
  Device dev;
  const std::uint32_t rows = 20, width = 3;
  const auto x = random_floats(rows * 2 * width, 1), bias = random_floats(2 * width, 2);
  DevPtr glu = dev.alloc_bytes(rows * width * 4);
  ASSERT_EQ(dev.call<336>(dev.upload(x), dev.upload(bias), glu, rows, width), 0);
  const auto gg = dev.download<float>(glu, rows * width);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t j = 0; j < width; ++j) {
      const double u = x[r * 6 + j] + bias[j], g = x[r * 6 + j + 3] + bias[j + 3];
      ASSERT_NEAR(gg[r * width + j], u / (1 + std::exp(-g)), 1e-5);
    }
  // Depthwise convolution, kernel 15: seven zero rows at each end.
  const std::uint32_t ch = 4, ks = 15;
  const auto xc = random_floats(rows * ch, 3), w = random_floats(ch * ks, 4), sc = random_floats(ch, 5),
             sh = random_floats(ch, 6);
  DevPtr conv = dev.alloc_bytes(rows * ch * 2);
  ASSERT_EQ(dev.call<337>(dev.upload(xc), dev.upload(w), dev.upload(sc), dev.upload(sh), conv, rows, ch, ks), 0);
  const auto gc = halves(dev.download<std::uint16_t>(conv, rows * ch));
  for (std::uint32_t t = 0; t < rows; ++t)
    for (std::uint32_t c = 0; c < ch; ++c) {
      double y = 0;
      for (std::uint32_t k = 0; k < ks; ++k) {
        const int src = int(t) + int(k) - 7;
        if (src >= 0 && src < int(rows)) y += double(w[c * ks + k]) * xc[src * ch + c];
      }
      y = y * sc[c] + sh[c];
      const double want = y / (1 + std::exp(-y));
      ASSERT_NEAR(gc[t * ch + c], want, 1e-3 * std::fabs(want) + 1e-3);
    }
  // Residual with factor 0.5 and delta -2x: x becomes 0 and the norm gives beta.
  const std::uint32_t n = 16;
  const auto xr = random_floats(2 * n, 7), beta = random_floats(n, 8), gamma = random_floats(n, 9);
  std::vector<float> delta(2 * n), zero(n, 0.0f);
  for (std::uint32_t i = 0; i < 2 * n; ++i) delta[i] = -2.0f * xr[i];
  DevPtr dx = dev.upload(xr), out = dev.alloc_bytes(2 * n * 2);
  ASSERT_EQ(dev.call<340>(dx, dev.upload(delta), dev.upload(zero), dev.upload(gamma), dev.upload(beta), out, 2u, n,
                          0.5f, 1e-5f),
            0);
  const auto gx = dev.download<float>(dx, 2 * n);
  const auto go = halves(dev.download<std::uint16_t>(out, 2 * n));
  for (std::uint32_t i = 0; i < 2 * n; ++i) {
    EXPECT_EQ(gx[i], 0.0f);
    EXPECT_NEAR(go[i], beta[i % n], 1e-3);
  }
  // Without the norm triple only x moves.
  DevPtr dx2 = dev.upload(xr);
  ASSERT_EQ(dev.call<340>(dx2, dev.upload(xr), DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 2u, n, 1.0f, 1e-5f), 0);
  const auto gx2 = dev.download<float>(dx2, 2 * n);
  for (std::uint32_t i = 0; i < 2 * n; ++i) EXPECT_FLOAT_EQ(gx2[i], 2 * xr[i]);
}

TEST(ConformerAttention, BlocksOfFramesWithRelativePositions) {
  Device dev;
  rt::set_launch_logging(true);
  const std::uint32_t rows = 45, ctx = 20, heads = 2, d = 8, max_rel = 24;
  const auto qkv = random_floats(rows * 3 * heads * d, 1), rel = random_floats((2 * max_rel + 1) * d, 2);
  DevPtr out = dev.alloc_bytes(rows * heads * d * 2);
  ASSERT_EQ(dev.call<338>(dev.upload(qkv), out, dev.upload(rel), rows, ctx, heads, d, max_rel, 0.35f), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, heads);
  EXPECT_EQ(recs[0].grid.y, 3u);
  EXPECT_EQ(recs[0].grid.z, 3u);  // the last block holds 5 frames
  const auto got = halves(dev.download<std::uint16_t>(out, rows * heads * d));
  const std::uint32_t W = heads * d;
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t h = 0; h < heads; ++h) {
      const std::uint32_t first = i / ctx * ctx, last = std::min(rows, first + ctx);
      std::vector<double> s;
      double m = -INFINITY;
      for (std::uint32_t j = first; j < last; ++j) {
        double dot = 0, rq = 0;
        const int dist = std::clamp(int(i) - int(j), -int(ctx), int(ctx));
        for (std::uint32_t x = 0; x < d; ++x) {
          dot += double(qkv[i * 3 * W + h * d + x]) * qkv[j * 3 * W + W + h * d + x];
          rq += double(qkv[i * 3 * W + h * d + x]) * rel[(dist + max_rel) * d + x];
        }
        s.push_back(0.35 * (dot + rq));
        m = std::max(m, s.back());
      }
      double l = 0;
      for (auto& x : s) l += (x = std::exp(x - m));
      for (std::uint32_t x = 0; x < d; ++x) {
        double o = 0;
        for (std::uint32_t j = first; j < last; ++j) o += s[j - first] / l * qkv[j * 3 * W + 2 * W + h * d + x];
        ASSERT_NEAR(got[i * W + h * d + x], o, 2e-3);
      }
    }
  EXPECT_EQ(dev.call<338>(out, out, out, rows, ctx, heads, d, ctx - 1, 0.35f), 1);
  EXPECT_EQ(dev.call<338>(out, out, out, rows, ctx, heads, 160u, max_rel, 0.35f), 1);
}

}  // namespace
}  // namespace quillet::packs::cuda
