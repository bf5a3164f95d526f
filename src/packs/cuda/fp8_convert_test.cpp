#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
namespace num = numeric;

// Scalar statement of the rules, written apart from the kernels: the block
// exponent is floor(log2(amax)) - 8 over the largest finite magnitude (byte
// 0 for a zero block), the row scale is amax / 448 (1 for a zero row), and
// elements are divided (not multiplied) by the scale, saturating at 448.
float ref_amax(const float* v, std::size_t n) {
  float m = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) m = std::max(m, std::fabs(v[i]));
  return m;
}
void ref_f8w(const std::vector<float>& v, std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& scales) {
  data.resize(v.size());
  scales.resize(v.size() / 32);
  for (std::size_t b = 0; b < scales.size(); ++b) {
    const float amax = ref_amax(&v[32 * b], 32);
    int exp = 0;
    (void)std::frexp(amax, &exp);  // amax = m * 2^exp, m in [0.5, 1)
    const std::uint8_t e = amax == 0 ? 0 : static_cast<std::uint8_t>(std::max(exp - 1 - 8 + 127, 0));
    scales[b] = e;
    for (std::size_t i = 0; i < 32; ++i) data[32 * b + i] = num::f32_to_e4m3(v[32 * b + i] / std::ldexp(1.0f, e - 127));
  }
}
void ref_f8row(const std::vector<float>& v, std::size_t k, std::vector<std::uint8_t>& data, std::vector<float>& s) {
  const std::size_t rows = v.size() / k;
  data.resize(v.size());
  s.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const float amax = ref_amax(&v[r * k], k);
    s[r] = amax == 0 ? 1.0f : amax / 448.0f;
    for (std::size_t i = 0; i < k; ++i) data[r * k + i] = num::f32_to_e4m3(v[r * k + i] / s[r]);
  }
}

std::vector<std::uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = num::f32_to_bf16(v[i]);
  return out;
}
std::vector<float> from_bf16(const std::vector<std::uint16_t>& v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = num::bf16_to_f32(v[i]);
  return out;
}

// Blocks that probe each rule: random, all zero, a NaN and infinities among
// finite values, ties of the E4M3 rounding under scale 1, values at the
// bf16 extremes, and a magnitude just above a power-of-two boundary.
std::vector<float> probe_values() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = test::random_floats(32 * 6, 7, -30.0f, 30.0f);
  std::fill(v.begin() + 32, v.begin() + 64, 0.0f);
  v[64] = std::nanf("");
  v[65] = inf;
  v[66] = -inf;
  for (int i = 0; i < 32; ++i) v[96 + i] = (i % 2 ? -1.0f : 1.0f) * (1.0f + 0.0625f * (i % 8));  // halfway points
  v[96] = 448.0f;
  v[128] = 3.3e38f;
  v[129] = 1e-38f;
  for (int i = 0; i < 32; ++i) v[160 + i] = 448.0f * 1.01f / static_cast<float>(i + 1);
  return v;
}

TEST(Fp8Convert, Bf16ToF8wMatchesScalarRule) {
  Device dev;
  auto bf = to_bf16(probe_values());
  auto vals = from_bf16(bf);
  std::vector<std::uint8_t> want_q, want_s;
  ref_f8w(vals, want_q, want_s);
  const std::uint64_t blocks = bf.size() / 32;
  DevPtr src = dev.upload(bf), data = dev.alloc_bytes(bf.size()), scales = dev.alloc_bytes(blocks);
  ASSERT_EQ(dev.call<249>(src, data, scales, blocks), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(data, bf.size()), want_q);
  auto s = dev.download<std::uint8_t>(scales, blocks);
  EXPECT_EQ(s, want_s);
  EXPECT_EQ(s[1], 0);                        // zero block
  auto q = dev.download<std::uint8_t>(data, bf.size());
  EXPECT_EQ(q[64] & 0x7F, 0x7F);             // NaN stays NaN
  EXPECT_EQ(q[65], 0x7E);                    // +inf saturates to 448
  EXPECT_EQ(q[66], 0xFE);                    // -inf to -448
  EXPECT_EQ(s[3], 127);                      // amax 448: scale 1
  EXPECT_EQ(q[96 + 1], num::f32_to_e4m3(-1.0625f));
  EXPECT_EQ(s[5], 127);                      // amax 452.48: shared exponent 0
  EXPECT_EQ(q[160], 0x7E);                   // 452.48 saturates to 448, never NaN
  EXPECT_EQ(dev.call<249>(src, data, scales, 0), 0);
}

TEST(Fp8Convert, Q8ToF8wMatchesScalarRule) {
  Device dev{8, 9};
  const std::uint64_t blocks = 40;
  std::vector<std::int8_t> qs(blocks * 32);
  std::vector<std::uint16_t> d(blocks);
  std::mt19937 rng(3);
  for (auto& x : qs) x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
  for (std::uint64_t b = 0; b < blocks; ++b) d[b] = num::f32_to_f16(std::ldexp(0.75f + 0.01f * b, int(b % 30) - 20) * (b % 3 ? 1.f : -1.f));
  d[5] = 0;                                           // zero scale: a zero block
  d[6] = 0x7BFF;                                      // largest f16
  std::vector<float> vals(blocks * 32);
  for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = num::f16_to_f32(d[i / 32]) * qs[i];
  std::vector<std::uint8_t> want_q, want_s;
  ref_f8w(vals, want_q, want_s);
  DevPtr pq = dev.upload(qs), pd = dev.upload(d), data = dev.alloc_bytes(qs.size()), scales = dev.alloc_bytes(blocks);
  ASSERT_EQ(dev.call<137>(pq, pd, data, scales, blocks), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(data, qs.size()), want_q);
  EXPECT_EQ(dev.download<std::uint8_t>(scales, blocks), want_s);
  // Every element of a block divided by its scale lies within the E4M3 range.
  auto q = dev.download<std::uint8_t>(data, qs.size());
  for (auto c : q) EXPECT_LE(std::fabs(num::e4m3_to_f32(c)), 448.0f);
}

TEST(Fp8Convert, RowScaledFromBf16AndQ8) {
  Device dev{8, 9};
  // K = 48 leaves a partial 32-block in every row; row 1 is all zero.
  const std::uint32_t k = 48, rows = 3;
  std::vector<float> v = test::random_floats(k * rows, 11, -5.0f, 5.0f);
  std::fill(v.begin() + k, v.begin() + 2 * k, 0.0f);
  v[2 * k + 3] = std::nanf("");
  v[2 * k + 4] = -std::numeric_limits<float>::infinity();
  auto bf = to_bf16(v);
  std::vector<std::uint8_t> want_q;
  std::vector<float> want_s;
  ref_f8row(from_bf16(bf), k, want_q, want_s);
  DevPtr src = dev.upload(bf), data = dev.alloc_bytes(k * rows), rs = dev.alloc_bytes(4 * rows);
  ASSERT_EQ(dev.call<379>(src, data, rs, k, rows), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(data, k * rows), want_q);
  EXPECT_EQ(dev.download<float>(rs, rows), want_s);
  EXPECT_EQ(want_s[1], 1.0f);
  EXPECT_EQ(dev.call<379>(src, data, rs, 0, rows), 0);

  // Q8_0: K must be a multiple of 32.
  const std::uint32_t kq = 64;
  std::vector<std::int8_t> qs(kq * rows);
  std::vector<std::uint16_t> d(kq * rows / 32);
  for (std::size_t i = 0; i < qs.size(); ++i) qs[i] = static_cast<std::int8_t>((i * 37) % 255 - 127);
  for (std::size_t b = 0; b < d.size(); ++b) d[b] = num::f32_to_f16(0.01f * (b + 1));
  d[2] = d[3] = 0;  // row 1 all zero
  std::vector<float> qv(qs.size());
  for (std::size_t i = 0; i < qv.size(); ++i) qv[i] = num::f16_to_f32(d[i / 32]) * qs[i];
  ref_f8row(qv, kq, want_q, want_s);
  DevPtr pq = dev.upload(qs), pd = dev.upload(d), qdata = dev.alloc_bytes(kq * rows), qrs = dev.alloc_bytes(4 * rows);
  ASSERT_EQ(dev.call<183>(pq, pd, qdata, qrs, kq, rows), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(qdata, kq * rows), want_q);
  EXPECT_EQ(dev.download<float>(qrs, rows), want_s);
  EXPECT_EQ(dev.call<183>(pq, pd, qdata, qrs, 48, rows), 1);
  EXPECT_EQ(dev.call<183>(pq, pd, qdata, qrs, 48, 0), 0);
}

TEST(Fp8Convert, PaddedRowsHoldTheirBlocksThenZeros) {
  Device dev;  // every generation carries the padded form
  const std::uint32_t a = 2, b = 4, rows = 3;
  std::vector<std::int8_t> qs(rows * a * 32);
  std::vector<std::uint16_t> d(rows * a);
  for (std::size_t i = 0; i < qs.size(); ++i) qs[i] = static_cast<std::int8_t>(static_cast<int>(i * 53 % 255) - 127);
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = num::f32_to_f16(0.02f * static_cast<float>(k + 1));
  std::vector<float> vals(qs.size());
  for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = num::f16_to_f32(d[i / 32]) * qs[i];
  std::vector<std::uint8_t> flat_q, flat_s;
  ref_f8w(vals, flat_q, flat_s);
  DevPtr pq = dev.upload(qs), pd = dev.upload(d);
  DevPtr data = dev.upload(std::vector<std::uint8_t>(rows * b * 32, 0xCD)), sc = dev.upload(std::vector<std::uint8_t>(rows * b, 0xCD));
  ASSERT_EQ(dev.call<223>(pq, pd, data, sc, std::uint64_t{rows}, a, b), 0);
  auto q = dev.download<std::uint8_t>(data, rows * b * 32);
  auto s = dev.download<std::uint8_t>(sc, rows * b);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t j = 0; j < b; ++j) {
      EXPECT_EQ(s[r * b + j], j < a ? flat_s[r * a + j] : 0) << r << "," << j;
      for (std::uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(q[(r * b + j) * 32 + i], j < a ? flat_q[(r * a + j) * 32 + i] : 0);
    }
  }
  EXPECT_EQ(dev.call<223>(pq, pd, data, sc, std::uint64_t{rows}, 5u, 4u), 1);
  EXPECT_EQ(dev.call<223>(pq, pd, data, sc, std::uint64_t{0}, 5u, 4u), 0);
}

TEST(Fp8Layout, TileOffsetsAreFixed) {
  using namespace fp8;
  struct Case {
    std::uint64_t got, want;
  };
  const Case cases[] = {
      {lin_value_offset(256, 0, 0), 0},
      {lin_value_offset(256, 1, 0), 128},
      {lin_value_offset(256, 0, 128), 16896},
      {lin_value_offset(256, 128, 0), 2 * 16896},
      {lin_scale_offset(256, 0, 0), 16384},
      {lin_scale_offset(256, 0, 96), 16387},
      {lin_scale_offset(256, 127, 127), 16895},
      {lin_image_bytes(256, 200), 67584},
      {lin_image_bytes(4096, 11008), 46497792},
      {f8t_offset(256, 0, 128), 16384},
      {f8t_offset(256, 129, 1), 2 * 16384 + 128 + 1},
      {lin_data_offset(256, 1, 0), 128},
      {lin_data_offset(256, 0, 128), 16384},
      {lin_data_offset(256, 129, 2), 2 * 16384 + 128 + 2},
      {lin_data_image_bytes(256, 208), 4 * 16384},
      {gui_source_row(4, 8), 2},
      {gui_source_row(5, 8), 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class Fp8Repack : public ::testing::Test {
 protected:
  Device dev{10, 0, 148};  // carries both the lin and the tile repacks
};

TEST_F(Fp8Repack, LinImageHoldsEveryValueAndScaleOnce) {
  for (bool gui : {false, true}) {
    const std::uint32_t k = 256, rows = 208;  // two bands, the second partly padding
    std::vector<std::uint8_t> data(k * rows), scales(k * rows / 32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = static_cast<std::uint8_t>(i * 17 + 1);
    const std::uint64_t bytes = fp8::lin_image_bytes(k, rows);
    ASSERT_EQ(bytes, 4 * fp8::kLinTileBytes);
    DevPtr pd = dev.upload(data), ps = dev.upload(scales);
    DevPtr img = dev.upload(std::vector<std::uint8_t>(bytes, 0));
    ASSERT_EQ(gui ? dev.call<267>(pd, ps, img, k, rows) : dev.call<254>(pd, ps, img, k, rows), 0);
    auto image = dev.download<std::uint8_t>(img, bytes);
    std::vector<int> hits(bytes, 0);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t src = gui ? fp8::gui_source_row(r, rows) : r;
      for (std::uint64_t c = 0; c < k; ++c) {
        ASSERT_EQ(image[fp8::lin_value_offset(k, r, c)], data[src * k + c]) << r << "," << c;
        ++hits[fp8::lin_value_offset(k, r, c)];
        if (c % 32 == 0) {
          ASSERT_EQ(image[fp8::lin_scale_offset(k, r, c)], scales[(src * k + c) / 32]);
          ++hits[fp8::lin_scale_offset(k, r, c)];
        }
      }
    }
    // Every byte not written is padding and stays zero; none is written twice.
    for (std::uint64_t i = 0; i < bytes; ++i) {
      ASSERT_LE(hits[i], 1);
      if (hits[i] == 0) ASSERT_EQ(image[i], 0) << i;
    }
  }
  EXPECT_EQ(dev.call<254>(0, 0, 0, 4000, 16), 1);
  EXPECT_EQ(dev.call<254>(0, 0, 0, 256, 200), 1);
  EXPECT_EQ(dev.call<267>(0, 0, 0, 256, 0), 0);
}

TEST_F(Fp8Repack, TileImageIsAPermutation) {
  const std::uint32_t k = 384, rows = 256;
  std::vector<std::uint8_t> data(k * rows);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  DevPtr pd = dev.upload(data), tiles = dev.alloc_bytes(data.size());
  ASSERT_EQ(dev.call<186>(pd, tiles, k, rows), 0);
  auto image = dev.download<std::uint8_t>(tiles, data.size());
  std::vector<std::uint8_t> back(data.size());
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < k; ++c) back[r * k + c] = image[fp8::f8t_offset(k, r, c)];
  EXPECT_EQ(back, data);
  EXPECT_EQ(dev.call<186>(pd, tiles, k, 200), -1);
  EXPECT_EQ(dev.call<186>(pd, tiles, 100, 128), -1);
}

// The data-only images of the block-scaled (259) and row-scaled (283)
// families: every value once, the second band's rows past 208 zeroed even
// over a dirty buffer.
TEST(Fp8RepackData, DataImageHoldsEveryValueOnceAndZeroRows) {
  for (int slot : {259, 283}) {
    Device dev(slot == 259 ? 10 : 12, 0, 148);
    auto call = [&](DevPtr d, DevPtr i, std::uint32_t kk, std::uint32_t n) {
      return slot == 259 ? dev.call<259>(d, i, kk, n) : dev.call<283>(d, i, kk, n);
    };
    const std::uint32_t k = 256, rows = 208;
    std::vector<std::uint8_t> data(k * rows);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7) | 1;
    const std::uint64_t bytes = fp8::lin_data_image_bytes(k, rows);
    DevPtr pd = dev.upload(data), img = dev.upload(std::vector<std::uint8_t>(bytes, 0xEE));
    ASSERT_EQ(call(pd, img, k, rows), 0);
    auto image = dev.download<std::uint8_t>(img, bytes);
    std::vector<std::uint8_t> back(data.size());
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < k; ++c) back[r * k + c] = image[fp8::lin_data_offset(k, r, c)];
    EXPECT_EQ(back, data) << slot;
    for (std::uint64_t r = rows; r < 256; ++r)
      for (std::uint64_t c = 0; c < k; ++c) ASSERT_EQ(image[fp8::lin_data_offset(k, r, c)], 0) << slot;
    EXPECT_EQ(call(pd, img, 4000u, 16u), 1);
    EXPECT_EQ(call(pd, img, 4096u, 1000u), 1);  // rows not a multiple of 16
    EXPECT_EQ(call(pd, img, 4000u, 0u), 0);
  }
}

TEST(Fp8Convert, SlotsFollowTheDeviceGeneration) {
  struct Case {
    int major, minor, slot;
    bool present;
  };
  const Case cases[] = {{8, 6, 249, true}, {8, 6, 379, true}, {8, 6, 137, false}, {8, 9, 137, true},
                        {8, 9, 183, true}, {8, 9, 254, false}, {9, 0, 254, true},  {9, 0, 267, true},
                        {9, 0, 186, false}, {10, 0, 186, true}};
  for (const auto& c : cases) {
    test::use_device(c.major, c.minor);
    EXPECT_EQ(builtin_pack_kernels()->slot(c.slot) != nullptr, c.present) << c.major << "." << c.minor << " " << c.slot;
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
