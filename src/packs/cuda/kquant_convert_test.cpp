#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "numeric/blocks.hpp"
#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;

constexpr std::uint32_t kTypes[] = {kq::kQ4_0, kq::kQ4K, kq::kQ5K, kq::kQ6K, kq::kIq4Xs};

// File bytes of `values` (a whole number of super-blocks) in the given type.
std::vector<std::uint8_t> encode(std::uint32_t type, const std::vector<float>& values) {
  const numeric::GgufCodec* codec = numeric::find_gguf_codec(type);
  std::vector<std::uint8_t> bytes(values.size() / codec->block_values * codec->block_bytes);
  EXPECT_TRUE(codec->quantize(values, bytes));
  return bytes;
}
std::vector<float> decode(std::uint32_t type, const std::vector<std::uint8_t>& bytes, std::size_t n) {
  std::vector<float> out(n);
  EXPECT_TRUE(numeric::find_gguf_codec(type)->dequantize(bytes, out));
  return out;
}

std::vector<float> wide_values(std::size_t n, std::uint32_t seed) {
  auto v = test::random_floats(n, seed, -3.0f, 3.0f);
  for (std::size_t i = 0; i < n; i += 37) v[i] *= 40.0f;  // sub-blocks of unequal range
  for (std::size_t i = 256; i < std::min<std::size_t>(n, 288); ++i) v[i] = 0.0f;
  return v;
}

TEST(KquantConvert, RepackedRecordsDecodeToTheReferenceValuesBitForBit) {
  for (std::uint32_t type : kTypes) {
    Device dev;
    const std::uint64_t sb = 12;
    const auto values = wide_values(sb * 256, type);
    const auto file = encode(type, values);
    const auto want = decode(type, file, values.size());
    DevPtr src = dev.upload(file);
    DevPtr qs = dev.alloc_bytes(sb * kq::quant_bytes(type)), meta = dev.alloc_bytes(sb * kq::kMetaBytes);
    DevPtr out = dev.alloc_bytes(sb * 256 * 4), out_rp = dev.alloc_bytes(sb * 256 * 4);
    ASSERT_EQ(dev.call<204>(src, qs, meta, sb, type), 0);
    ASSERT_EQ(dev.call<203>(src, out, sb, type), 0);
    ASSERT_EQ(dev.call<207>(qs, meta, out_rp, sb, type), 0);
    const auto a = dev.download<float>(out, want.size()), b = dev.download<float>(out_rp, want.size());
    EXPECT_EQ(std::memcmp(a.data(), want.data(), want.size() * 4), 0) << type;
    EXPECT_EQ(std::memcmp(b.data(), want.data(), want.size() * 4), 0) << type;

    // The product form ws * u + c describes the same values.
    const auto qh = dev.download<std::uint8_t>(qs, sb * kq::quant_bytes(type));
    const auto mh = dev.download<std::uint8_t>(meta, sb * kq::kMetaBytes);
    for (std::uint64_t i = 0; i < sb; ++i) {
      std::uint8_t u[256];
      float ws[16], c[16];
      kq::decode_codes(type, qh.data() + i * kq::quant_bytes(type), u);
      kq::decode_params(type, mh.data() + i * kq::kMetaBytes, ws, c);
      for (int v = 0; v < 256; ++v)
        ASSERT_NEAR(ws[v / 16] * u[v] + c[v / 16], want[i * 256 + v], 1e-5f * (1 + std::fabs(want[i * 256 + v])))
            << type << " " << v;
    }
  }
}

TEST(KquantConvert, GatherAndExactGemvReadRowsOfTheRecords) {
  for (std::uint32_t type : kTypes) {
    Device dev;
    const std::uint32_t k = 512, n = 9;
    const auto values = wide_values(std::size_t{k} * n, 40 + type);
    const auto file = encode(type, values);
    const auto w = decode(type, file, values.size());
    const std::uint64_t sb = std::uint64_t{k} * n / 256;
    DevPtr qs = dev.alloc_bytes(sb * kq::quant_bytes(type)), meta = dev.alloc_bytes(sb * kq::kMetaBytes);
    ASSERT_EQ(dev.call<204>(dev.upload(file), qs, meta, sb, type), 0);
    const std::vector<std::uint32_t> ids = {8, 0, 3, 8};
    DevPtr out = dev.alloc_bytes(4 * ids.size() * k);
    ASSERT_EQ(dev.call<206>(qs, meta, dev.upload(ids), out, k, std::uint32_t(ids.size()), type), 0);
    const auto rows = dev.download<float>(out, ids.size() * k);
    for (std::size_t t = 0; t < ids.size(); ++t)
      for (std::uint32_t c = 0; c < k; ++c) ASSERT_EQ(rows[t * k + c], w[ids[t] * k + c]);
    const auto x = test::random_floats(k, 3);
    DevPtr y = dev.alloc_bytes(4 * n);
    ASSERT_EQ(dev.call<205>(qs, meta, dev.upload(x), y, k, n, type), 0);
    const auto got = dev.download<float>(y, n);
    for (std::uint32_t r = 0; r < n; ++r) {
      double want = 0;
      for (std::uint32_t c = 0; c < k; ++c) want += double(w[r * k + c]) * x[c];
      EXPECT_NEAR(got[r], want, 1e-4 * (1 + std::fabs(want))) << type << " row " << r;
    }
  }
}

TEST(KquantConvert, RefusedTypesAndRowLengths) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 16);
  for (std::uint32_t bad : {10u, 11u, 8u, 30u, 24u, 1000u}) {
    EXPECT_EQ(dev.call<203>(p, p, 1ull, bad), 1) << bad;
    EXPECT_EQ(dev.call<204>(p, p, p, 1ull, bad), 1) << bad;
    EXPECT_EQ(dev.call<207>(p, p, p, 1ull, bad), 1) << bad;
    EXPECT_EQ(dev.call<206>(p, p, p, p, 256u, 1u, bad), 1) << bad;
    EXPECT_EQ(dev.call<205>(p, p, p, p, 256u, 1u, bad), 1) << bad;
  }
  EXPECT_EQ(dev.call<205>(p, p, p, p, 4100u, 1u, kq::kQ4K), 1);
  EXPECT_EQ(dev.call<206>(p, p, p, p, 4100u, 1u, kq::kQ4K), 1);
  EXPECT_EQ(dev.call<206>(p, p, p, p, 4100u, 0u, kq::kQ4K), 0) << "count 0 first";
  EXPECT_EQ(dev.call<203>(p, p, 0ull, 99u), 0);
  EXPECT_EQ(dev.call<205>(p, p, p, p, 4100u, 0u, 99u), 0);
}

TEST(KquantConvert, ManySuperBlocksStrideOverTheCappedGrid) {
  Device dev;
  // 70,000 super-blocks: slot 207 runs 65,535 blocks and strides past them.
  const std::uint64_t sb = 70000;
  std::vector<std::uint8_t> file(sb * 210);
  for (std::uint64_t i = 0; i < sb; ++i) {
    file[i * 210 + 192 + (i % 16)] = 1;      // one sub-block scale of 1
    file[i * 210 + 209] = 0x3C;              // d = 1.0
    file[i * 210 + (i % 64)] = 0x0F;         // a low nibble
  }
  DevPtr qs = dev.alloc_bytes(sb * 192), meta = dev.alloc_bytes(sb * 24), out = dev.alloc_bytes(sb * 256 * 4);
  ASSERT_EQ(dev.call<204>(dev.upload(file), qs, meta, sb, kq::kQ6K), 0);
  ASSERT_EQ(dev.call<207>(qs, meta, out, sb, kq::kQ6K), 0);
  const auto got = dev.download<float>(out, sb * 256);
  const auto want = decode(kq::kQ6K, file, sb * 256);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
}

TEST(KquantConvert, SlotTwoExpandsQ8_0Blocks) {
  Device dev;
  const auto values = test::random_floats(5 * 32, 77);
  std::vector<std::uint8_t> file(5 * 34);
  ASSERT_TRUE(numeric::quantize_q8_0(values, file));
  std::vector<float> want(values.size());
  ASSERT_TRUE(numeric::dequantize_q8_0(file, want));
  DevPtr out = dev.alloc_bytes(4 * want.size());
  ASSERT_EQ(dev.call<2>(dev.upload(file), out, 5ull), 0);
  EXPECT_EQ(dev.download<float>(out, want.size()), want);
  EXPECT_EQ(dev.call<2>(dev.upload(file), out, 0ull), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
