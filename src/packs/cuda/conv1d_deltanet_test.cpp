#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "testing/recurrent_reference.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;
using testing::max_abs_diff;

// Reference conv of `tokens` rows from a given history (oldest row first).
std::vector<double> ref_conv(const std::vector<float>& x, const std::vector<float>& w, std::uint32_t tokens,
                             std::uint32_t channels, std::uint32_t width, std::vector<double>& window) {
  return testing::ref_causal_conv(x, w, nullptr, tokens, channels, width, window);
}

std::vector<float> rows_of(const std::vector<float>& v, std::size_t first, std::size_t count, std::size_t width) {
  return {v.begin() + first * width, v.begin() + (first + count) * width};
}

TEST(CausalConv, FreshRunMatchesTheReference) {
  Device dev;
  const std::uint32_t T = 7, C = 40, K = 4;
  auto x = random_floats(T * C, 1), w = random_floats(C * K, 2, -1, 1);
  std::vector<double> win;
  auto ref = ref_conv(x, w, T, C, K, win);
  DevPtr out = dev.alloc_bytes(T * C * 4);
  ASSERT_EQ(dev.call<43>(dev.upload(x), dev.upload(w), out, T, C, static_cast<std::int32_t>(K)), 0);
  EXPECT_LT(max_abs_diff(dev.download<float>(out, T * C), ref), 1e-5);
  EXPECT_EQ(dev.call<43>(out, out, out, 0u, C, 4), 0);
}

// q, k, v of every token from the reference conv and split.
struct Qkv {
  std::vector<double> q, k, v;
};
Qkv ref_qkv(const std::vector<float>& x, const std::vector<float>& w, std::uint32_t T, std::uint32_t hk,
            std::uint32_t hv, std::uint32_t d, std::uint32_t K, bool compact = false) {
  const std::uint32_t C = static_cast<std::uint32_t>(dn_mixed_channels(hk, hv, d));
  std::vector<double> win;
  auto conv = ref_conv(x, w, T, C, K, win);
  Qkv out;
  for (std::uint32_t t = 0; t < T; ++t) {
    std::vector<double> row(conv.begin() + t * C, conv.begin() + (t + 1) * C), q, k, v;
    testing::ref_split_qkv(row, hk, hv, d, kDnL2Eps, q, k, v);
    if (compact) {  // one copy per key head
      const std::uint32_t per = hv / hk;
      for (std::uint32_t kh = 0; kh < hk; ++kh) {
        out.q.insert(out.q.end(), q.begin() + kh * per * d, q.begin() + (kh * per + 1) * d);
        out.k.insert(out.k.end(), k.begin() + kh * per * d, k.begin() + (kh * per + 1) * d);
      }
    } else {
      out.q.insert(out.q.end(), q.begin(), q.end());
      out.k.insert(out.k.end(), k.begin(), k.end());
    }
    out.v.insert(out.v.end(), v.begin(), v.end());
  }
  return out;
}

TEST(CausalConv, QkvFormsSplitRepeatAndNormalise) {
  const std::uint32_t T = 5, hk = 2, hv = 4, d = 32, K = 4;
  const std::uint32_t C = static_cast<std::uint32_t>(dn_mixed_channels(hk, hv, d));
  auto x = random_floats(T * C, 3), w = random_floats(C * K, 4, -1, 1);
  const Qkv ref = ref_qkv(x, w, T, hk, hv, d, K);
  const std::uint64_t n = std::uint64_t{T} * hv * d;
  for (const char* once : {static_cast<const char*>(nullptr), "0"}) {
    testing::ScopedEnv env("QUILLET_CONV_QKV_ONCE", once ? std::optional<std::string_view>(once) : std::nullopt);
    Device dev;
    rt::set_launch_logging(true);
    DevPtr q = dev.alloc_bytes(n * 4), k = dev.alloc_bytes(n * 4), v = dev.alloc_bytes(n * 4), vb = dev.alloc_bytes(n * 2);
    DevPtr px = dev.upload(x), pw = dev.upload(w);
    ASSERT_EQ(dev.call<262>(px, pw, q, k, v, 5, 2, 4, d, 4), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].grid.x, once ? hv : hk + hv);
    EXPECT_EQ(recs[0].grid.y, T);
    EXPECT_LT(max_abs_diff(dev.download<float>(q, n), ref.q), 1e-5);
    EXPECT_LT(max_abs_diff(dev.download<float>(k, n), ref.k), 1e-5);
    EXPECT_LT(max_abs_diff(dev.download<float>(v, n), ref.v), 1e-5);
    ASSERT_EQ(dev.call<263>(px, pw, q, k, vb, 5, 2, 4, d, 4), 0);
    auto bits = dev.download<std::uint16_t>(vb, n);
    std::vector<float> widened(n);
    for (std::size_t i = 0; i < n; ++i) widened[i] = numeric::bf16_to_f32(bits[i]);
    EXPECT_LT(max_abs_diff(widened, ref.v), 2e-2);
    EXPECT_LT(max_abs_diff(dev.download<float>(q, n), ref.q), 1e-5);
  }
  Device dev;
  DevPtr b = dev.alloc_bytes(T * dn_mixed_channels(2, 4, 128) * 4);
  EXPECT_EQ(dev.call<262>(b, b, b, b, b, 5, 2, 4, 96u, 4), 0);
  EXPECT_EQ(dev.call<262>(b, b, b, b, b, 5, 2, 4, 112u, 4), 1);
  EXPECT_EQ(dev.call<262>(b, b, b, b, b, 5, 2, 4, 160u, 4), 1);
  EXPECT_EQ(dev.call<263>(b, b, b, b, b, 5, 2, 0, 32u, 4), 0);  // no value heads
  EXPECT_EQ(dev.call<262>(b, b, b, b, b, 5, 3, 4, 32u, 4), 1);  // key heads must divide value heads
}

TEST(CausalConv, PackedSequencesNeverSeeTheirNeighbours) {
  Device dev;
  const std::uint32_t hk = 1, hv = 2, d = 32, K = 4, lens[] = {70, 5};
  const std::uint32_t T = lens[0] + lens[1];
  const std::uint32_t C = static_cast<std::uint32_t>(dn_mixed_channels(hk, hv, d));
  auto x = random_floats(T * C, 5), w = random_floats(C * K, 6, -1, 1);
  // One entry per piece of at most 64 tokens: first token, count, offset, slot.
  std::vector<std::uint32_t> table = {0, 70, 0, 0, 0, 70, 64, 0, 70, 5, 0, 1};
  for (bool compact : {false, true}) {
    const std::uint32_t qk_heads = compact ? hk : hv;
    const std::uint64_t nqk = std::uint64_t{T} * qk_heads * d, nv = std::uint64_t{T} * hv * d;
    DevPtr q = dev.alloc_bytes(nqk * 4), k = dev.alloc_bytes(nqk * 4), v = dev.alloc_bytes(nv * 4);
    if (compact)
      ASSERT_EQ(dev.call<448>(dev.upload(x), dev.upload(w), dev.upload(table), q, k, v, 75, 1, 2, d, 4), 0);
    else
      ASSERT_EQ(dev.call<441>(dev.upload(x), dev.upload(w), dev.upload(table), q, k, v, 75, 1, 2, d, 4), 0);
    auto hq = dev.download<float>(q, nqk), hkk = dev.download<float>(k, nqk), hvv = dev.download<float>(v, nv);
    std::uint32_t first = 0;
    for (std::uint32_t len : lens) {
      const Qkv ref = ref_qkv(rows_of(x, first, len, C), w, len, hk, hv, d, K, compact);
      EXPECT_LT(max_abs_diff(rows_of(hq, first, len, qk_heads * d), ref.q), 1e-5) << len;
      EXPECT_LT(max_abs_diff(rows_of(hkk, first, len, qk_heads * d), ref.k), 1e-5) << len;
      EXPECT_LT(max_abs_diff(rows_of(hvv, first, len, hv * d), ref.v), 1e-5) << len;
      first += len;
    }
  }
}

TEST(ConvStep, DecodeStepsCarryTheWindowAcrossCallsAndSlots) {
  Device dev;
  const std::uint32_t C = 64, K = 4, hist = K - 1, steps = 5;
  auto w = random_floats(C * K, 7, -1, 1);
  DevPtr pw = dev.upload(w);
  // One window: five single steps equal a fresh run of five tokens.
  auto x = random_floats(steps * C, 8);
  DevPtr win = dev.upload(std::vector<float>(hist * C, 0.0f)), out = dev.alloc_bytes(C * 4);
  std::vector<float> got;
  for (std::uint32_t t = 0; t < steps; ++t) {
    ASSERT_EQ(dev.call<51>(win, dev.upload(rows_of(x, t, 1, C)), pw, out, C, 4), 0);
    auto o = dev.download<float>(out, C);
    got.insert(got.end(), o.begin(), o.end());
  }
  std::vector<double> ref_win;
  auto ref = ref_conv(x, w, steps, C, K, ref_win);
  EXPECT_LT(max_abs_diff(got, ref), 1e-5);
  EXPECT_LT(max_abs_diff(dev.download<float>(win, hist * C), ref_win), 1e-7);

  // Slot batches: rows name slots 3 and 1 of four; the four-channel kernel,
  // the general one and the strided form agree and leave slots 0 and 2 alone.
  const std::uint32_t slots_n = 4, rows = 2;
  auto start = random_floats(slots_n * hist * C, 9);
  auto xs = random_floats(steps * rows * C, 10);
  std::vector<std::uint32_t> slots = {3, 1};
  std::vector<float> results[3];
  std::vector<float> final_windows[3];
  for (int form = 0; form < 3; ++form) {
    testing::ScopedEnv env("QUILLET_NO_CONV_V4", form == 1 ? std::optional<std::string_view>("1") : std::nullopt);
    reset_conv_caches_for_testing();
    rt::set_launch_logging(true);
    DevPtr windows = dev.upload(start), o = dev.alloc_bytes(rows * C * 4), ps = dev.upload(slots);
    // The strided form reads every row from a wider plane at column 16.
    const std::uint32_t pitch = C + 24;
    for (std::uint32_t t = 0; t < steps; ++t) {
      auto xr = rows_of(xs, t * rows, rows, C);
      if (form == 2) {
        std::vector<float> plane(rows * pitch, -7.0f);
        for (std::uint32_t r = 0; r < rows; ++r) std::copy_n(xr.begin() + r * C, C, plane.begin() + r * pitch + 16);
        ASSERT_EQ(dev.call<438>(windows, dev.upload(plane) + 16 * 4, pw, o, ps, 2, C, 4, pitch), 0);
      } else {
        ASSERT_EQ(dev.call<70>(windows, dev.upload(xr), pw, o, ps, 2, static_cast<std::int32_t>(C), 4), 0);
      }
      auto h = dev.download<float>(o, rows * C);
      results[form].insert(results[form].end(), h.begin(), h.end());
    }
    auto recs = rt::take_launch_records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().kernel, form == 1 ? "k0231" : "k0230");
    final_windows[form] = dev.download<float>(windows, slots_n * hist * C);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(final_windows[0], final_windows[1]);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<double> hw(start.begin() + slots[r] * hist * C, start.begin() + (slots[r] + 1) * hist * C);
    std::vector<float> xr;
    for (std::uint32_t t = 0; t < steps; ++t) {
      auto row = rows_of(xs, t * rows + r, 1, C);
      xr.insert(xr.end(), row.begin(), row.end());
    }
    auto ref_r = ref_conv(xr, w, steps, C, K, hw);
    std::vector<float> got_r;
    for (std::uint32_t t = 0; t < steps; ++t)
      got_r.insert(got_r.end(), results[0].begin() + (t * rows + r) * C, results[0].begin() + (t * rows + r + 1) * C);
    EXPECT_LT(max_abs_diff(got_r, ref_r), 1e-5) << r;
    EXPECT_LT(max_abs_diff(rows_of(final_windows[0], slots[r], 1, hist * C), hw), 1e-7);
  }
  for (std::uint32_t s : {0u, 2u}) EXPECT_EQ(rows_of(final_windows[0], s, 1, hist * C), rows_of(start, s, 1, hist * C));

  DevPtr any = dev.alloc_bytes(64);
  EXPECT_EQ(dev.call<70>(any, any, any, any, any, 1, 8, 9), 1);
  EXPECT_EQ(dev.call<438>(any, any, any, any, any, 0, 8u, 4, 7u), 1);  // pitch below C, even with no rows
}

TEST(ConvStep, VerifyChunkAndCommitKeepOnlyAcceptedInputs) {
  Device dev;
  const std::uint32_t C = 24, K = 4, hist = K - 1, T = 3, rows = 2, slots_n = 3;
  auto w = random_floats(C * K, 11, -1, 1);
  auto start = random_floats(slots_n * hist * C, 12);
  auto x = random_floats(rows * T * C, 13);
  std::vector<std::uint32_t> slots = {2, 0}, accepted = {1, 3};
  DevPtr windows = dev.upload(start), ext = dev.alloc_bytes(rows * (hist + T) * C * 4), out = dev.alloc_bytes(rows * T * C * 4);
  DevPtr ps = dev.upload(slots), pw = dev.upload(w);
  ASSERT_EQ(dev.call<76>(windows, ps, dev.upload(x), ext, rows, hist, T, C), 0);
  ASSERT_EQ(dev.call<77>(ext, pw, out, rows, hist, T, C, K), 0);
  ASSERT_EQ(dev.call<79>(ext, windows, ps, dev.upload(accepted), rows, hist, T, C), 0);
  auto got = dev.download<float>(out, rows * T * C);
  auto after = dev.download<float>(windows, slots_n * hist * C);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<double> hw(start.begin() + slots[r] * hist * C, start.begin() + (slots[r] + 1) * hist * C);
    std::vector<double> hw_acc = hw;
    auto ref = ref_conv(rows_of(x, r * T, T, C), w, T, C, K, hw);
    EXPECT_LT(max_abs_diff(rows_of(got, r * T, T, C), ref), 1e-5);
    ref_conv(rows_of(x, r * T, accepted[r], C), w, accepted[r], C, K, hw_acc);
    EXPECT_LT(max_abs_diff(rows_of(after, slots[r], 1, hist * C), hw_acc), 1e-7) << r;
  }
  EXPECT_EQ(rows_of(after, 1, 1, hist * C), rows_of(start, 1, 1, hist * C));
  EXPECT_EQ(dev.call<77>(ext, pw, out, rows, 2u, T, C, 4u), 1);  // taps must be hist + 1

  // After a packed run every sequence's last hist inputs become its window;
  // a sequence shorter than that is padded with zeros in front.
  auto packed = random_floats(7 * C, 14);
  std::vector<std::uint32_t> table = {0, 5, 1, 0, 5, 2, 2, 0};
  ASSERT_EQ(dev.call<350>(dev.upload(packed), dev.upload(table), windows, 2, hist, C), 0);
  auto stored = dev.download<float>(windows, slots_n * hist * C);
  EXPECT_EQ(rows_of(stored, 1, 1, hist * C), rows_of(packed, 2, 3, C));
  auto two = rows_of(stored, 2, 1, hist * C);
  for (std::uint32_t c = 0; c < C; ++c) EXPECT_EQ(two[c], 0.0f);
  EXPECT_EQ(std::vector<float>(two.begin() + C, two.end()), rows_of(packed, 5, 2, C));
  EXPECT_NE(dev.call<350>(dev.upload(packed), dev.upload(table), windows, 2, 0u, C), 0);  // empty grid
}

}  // namespace
}  // namespace quillet::packs::cuda
