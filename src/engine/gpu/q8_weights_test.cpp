// Weights at load: repack byte for byte, fusion and concatenation offsets,
// the Q4_0 path, f16 planes and raw uploads, and the refusals that allocate
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/gpu/q8_weights.hpp"
#include "engine/gpu/test_support.hpp"
#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/matmul_launchers.hpp"
#include "testing/gguf_writer.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::engine::gpu {
namespace {

using quillet::testing::GgufWriter;

constexpr std::uint32_t kF32 = 0, kF16 = 1, kQ4_0 = 2, kQ8_0 = 8, kQ6K = 14;

std::string q8_bytes(std::uint64_t values, std::uint32_t seed) {
  std::vector<float> v(values);
  for (std::uint64_t i = 0; i < values; ++i) v[i] = static_cast<float>(((i * 2654435761u + seed) % 1000)) / 250.0f - 2.0f;
  std::string out(values / 32 * 34, '\0');
  EXPECT_TRUE(
      numeric::quantize_q8_0(v, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())).has_value());
  return out;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Q8WeightsTest : public test::BuiltinGpuTest {
 protected:
  models::MappedModel model(const GgufWriter& w) {
    auto m = models::MappedModel::open(w.write(dir / "m.gguf"));
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  std::vector<std::uint8_t> read(const DeviceBuffer<std::uint8_t>& b) {
    auto v = gpu->to_host_range_u8(b, 0, b.len());
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<std::uint8_t>{});
  }
  quillet::testing::TempDir dir;
};

TEST_F(Q8WeightsTest, RepackSplitsBlocksIntoPlanes) {
  const std::string raw = q8_bytes(128 * 3, 1);  // 12 blocks, [128, 3]
  auto w = q8_0_repack(*gpu, as_bytes(raw), {128, 3});
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{128, 3}));
  const auto qs = read(w->qs), d = read(w->d);
  ASSERT_EQ(qs.size(), 12u * 32);
  ASSERT_EQ(d.size(), 12u * 2);
  for (int b = 0; b < 12; ++b) {
    EXPECT_EQ(std::memcmp(&qs[32 * b], raw.data() + 34 * b + 2, 32), 0) << b;
    EXPECT_EQ(std::memcmp(&d[2 * b], raw.data() + 34 * b, 2), 0) << b;
  }
  // A source shorter than its blocks is refused instead of read past.
  auto short_src = q8_0_repack(*gpu, as_bytes(raw).first(34 * 11), {128, 3});
  ASSERT_FALSE(short_src.has_value());
  EXPECT_EQ(short_src.error().kind(), GpuError::Kind::Driver);
}

TEST_F(Q8WeightsTest, RequantizesQ4_0Exactly) {
  std::vector<std::uint8_t> q4(20, 0);
  q4[0] = 0x00;
  q4[1] = 0x3C;  // scale 1.0
  q4[2] = 0xF0;  // element 0: 0 - 8, element 16: 15 - 8
  const auto q8 = requant_q4_0_to_q8_0(q4);
  ASSERT_EQ(q8.size(), 34u);  // the two trailing bytes are ignored
  EXPECT_EQ(q8[0], 0x00);
  EXPECT_EQ(q8[1], 0x3C);
  EXPECT_EQ(static_cast<std::int8_t>(q8[2]), -8);
  EXPECT_EQ(static_cast<std::int8_t>(q8[18]), 7);
  // Lossless on random blocks.
  std::vector<float> v(64);
  for (int i = 0; i < 64; ++i) v[i] = std::sin(i * 0.7f) * 3.0f;
  std::vector<std::uint8_t> b4(36), b8;
  ASSERT_TRUE(numeric::quantize_q4_0(v, b4).has_value());
  b8 = requant_q4_0_to_q8_0(b4);
  std::vector<float> d4(64), d8(64);
  ASSERT_TRUE(numeric::dequantize_q4_0(b4, d4).has_value());
  ASSERT_TRUE(numeric::dequantize_q8_0(b8, d8).has_value());
  EXPECT_EQ(d4, d8);
}

TEST_F(Q8WeightsTest, FusedWeightAppendsTheSecondTensorsRows) {
  const std::string ga = q8_bytes(64 * 6, 2), up = q8_bytes(64 * 6, 3);
  auto m = model(GgufWriter().tensor("ffn_gate.weight", {64, 6}, kQ8_0, ga).tensor("ffn_up.weight", {64, 6}, kQ8_0, up)
                     .tensor("other.weight", {32, 6}, kQ8_0, q8_bytes(32 * 6, 4))
                     .tensor("f16.weight", {64, 6}, kF16, std::string(64 * 6 * 2, '\0')));
  auto w = q8_0_repack_fused(*gpu, m, "ffn_gate.weight", "ffn_up.weight");
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{64, 12}));
  const auto qs = read(w->qs), d = read(w->d);
  const std::uint64_t na = 64 * 6 / 32;  // up's first block sits at qs byte 32 na, d byte 2 na
  EXPECT_EQ(std::memcmp(&qs[32 * na], up.data() + 2, 32), 0);
  EXPECT_EQ(std::memcmp(&d[2 * na], up.data(), 2), 0);
  EXPECT_EQ(std::memcmp(&qs[0], ga.data() + 2, 32), 0);

  const auto before = platform::cuda::memory_stats().total_allocations;
  auto differ = q8_0_repack_fused(*gpu, m, "ffn_gate.weight", "other.weight");
  ASSERT_FALSE(differ.has_value());
  EXPECT_EQ(differ.error().to_string(), "fused planes need one in_dim");
  auto not_q8 = q8_0_repack_fused(*gpu, m, "ffn_gate.weight", "f16.weight");
  ASSERT_FALSE(not_q8.has_value());
  EXPECT_EQ(not_q8.error().kind(), GpuError::Kind::NoKernel);
  auto missing = q8_0_repack_fused(*gpu, m, "nope", "ffn_up.weight");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), GpuError::Kind::Map);
  EXPECT_EQ(platform::cuda::memory_stats().total_allocations, before);
}

TEST_F(Q8WeightsTest, UploadTakesQ8_0AndQ4_0Only) {
  std::vector<float> v(64 * 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::cos(i * 0.3f);
  std::string q4(4 * 18, '\0');
  ASSERT_TRUE(numeric::quantize_q4_0(v, std::span(reinterpret_cast<std::uint8_t*>(q4.data()), q4.size())).has_value());
  auto m = model(GgufWriter().tensor("q4", {64, 2}, kQ4_0, q4).tensor("f16", {64, 2}, kF16, std::string(256, '\0')));
  auto w = upload_q8_0_repacked(*gpu, m, "q4");
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  const auto q8 = requant_q4_0_to_q8_0(as_bytes(q4));
  const auto qs = read(w->qs);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(std::memcmp(&qs[32 * b], &q8[34 * b + 2], 32), 0);
  const auto before = platform::cuda::memory_stats().total_allocations;
  auto f16 = upload_q8_0_repacked(*gpu, m, "f16");
  ASSERT_FALSE(f16.has_value());
  EXPECT_EQ(f16.error().to_string(), "tensor f16: no dequant kernel for F16 in the loaded pack");
  gpu->clear_slot_for_testing(52);
  auto no_slot = upload_q8_0_repacked(*gpu, m, "q4");
  ASSERT_FALSE(no_slot.has_value());
  EXPECT_EQ(no_slot.error().to_string(), "kernel q8_0_repack missing from the loaded pack");
  EXPECT_EQ(platform::cuda::memory_stats().total_allocations, before);
}

TEST_F(Q8WeightsTest, ConcatenatesPlanesInOrder) {
  auto a = q8_0_repack(*gpu, as_bytes(q8_bytes(64 * 8, 5)), {64, 8});
  auto b = q8_0_repack(*gpu, as_bytes(q8_bytes(64 * 2, 6)), {64, 2});
  auto c = q8_0_repack(*gpu, as_bytes(q8_bytes(64 * 2, 7)), {64, 2});
  ASSERT_TRUE(a && b && c);
  const RepackedQ8* parts[] = {&*a, &*b, &*c};
  auto w = concat_q8(*gpu, parts);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{64, 12}));
  ASSERT_EQ(w->qs.len(), 768u);
  ASSERT_EQ(w->d.len(), 48u);
  const auto qs = read(w->qs), bq = read(b->qs);
  // Fused rows 8 and 9 are the second part's rows 0 and 1.
  EXPECT_EQ(std::memcmp(&qs[8 * 64], bq.data(), 128), 0);
  const RepackedQ8* one[] = {&*b};
  auto copy = concat_q8(*gpu, one);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read(copy->qs), bq);

  auto wide = q8_0_repack(*gpu, as_bytes(q8_bytes(128 * 8, 8)), {128, 8});
  ASSERT_TRUE(wide.has_value());
  const RepackedQ8* bad[] = {&*a, &*wide};
  auto refused = concat_q8(*gpu, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "CUDA driver: concat_q8: data range");
}

TEST_F(Q8WeightsTest, F16PlanesAndRawBytes) {
  std::vector<float> f32 = {1.0f, -2.5f, 65504.0f, std::nanf("")};
  std::string f32_bytes(16, '\0');
  std::memcpy(f32_bytes.data(), f32.data(), 16);
  std::vector<float> big = {1.0f, 70000.0f, 2.0f, 3.0f};
  std::string big_bytes(16, '\0');
  std::memcpy(big_bytes.data(), big.data(), 16);
  std::string bf16 = {'\x80', '\x3f', '\x00', '\xc0'};  // 1.0, -2.0
  std::string f16_bytes = {'\x00', '\x3c', '\x00', '\xc0', '\x00', '\x44', '\x00', '\x48', '\x7f'};  // 9 bytes
  std::string q4(36, '\x11');
  std::string q6k(210, '\x22');
  auto m = model(GgufWriter()
                     .tensor("f32", {4}, kF32, f32_bytes)
                     .tensor("w", {4}, kF32, big_bytes)
                     .tensor("bf16", {2}, 30, bf16)
                     .tensor("f16", {4}, kF16, f16_bytes.substr(0, 8))
                     .tensor("q8", {32}, kQ8_0, q8_bytes(32, 9))
                     .tensor("q4", {64}, kQ4_0, q4)
                     .tensor("q6k", {256}, kQ6K, q6k));
  auto p = upload_f16(*gpu, m, "f32");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->data.len(), 4u);
  std::vector<std::uint16_t> got(4);
  ASSERT_TRUE(gpu->synchronize().has_value());
  ASSERT_EQ(platform::cuda::cu_memcpy_dtoh_async(got.data(), p->data.addr(), 8, gpu->stream()->raw()), 0);
  EXPECT_EQ(got[0], numeric::f32_to_f16(1.0f));
  EXPECT_EQ(got[2], 0x7BFF);  // 65504 converts exactly
  EXPECT_TRUE(numeric::f16_to_f32(got[3]) != numeric::f16_to_f32(got[3]));  // NaN kept

  auto over = upload_f16(*gpu, m, "w");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(),
            "CUDA driver: w: 1 of 4 weights overflow f16 (|w| > 65504) \u2014 this plane cannot be narrowed, it needs an "
            "f32 or bf16 lane");
  auto quant = upload_f16(*gpu, m, "q8");
  ASSERT_FALSE(quant.has_value());
  EXPECT_EQ(quant.error().to_string(),
            "CUDA driver: upload_f16(q8): Q8_0 is a quantized type \u2014 it belongs on a quant-aware GEMM lane, not an "
            "f16 plane");
  auto b16 = upload_f16(*gpu, m, "bf16");
  ASSERT_TRUE(b16.has_value());
  EXPECT_EQ(b16->data.len(), 2u);

  auto raw_q4 = upload_tensor_bytes(*gpu, m, "q4");
  ASSERT_TRUE(raw_q4.has_value());
  EXPECT_EQ(raw_q4->data.len(), 68u);
  EXPECT_EQ(raw_q4->dtype, models::GgmlType::Kind::Q8_0);
  auto raw_q6 = upload_tensor_bytes(*gpu, m, "q6k");
  ASSERT_TRUE(raw_q6.has_value());
  EXPECT_EQ(raw_q6->dtype, models::GgmlType::Kind::Q6K);
  EXPECT_EQ(read(raw_q6->data), std::vector<std::uint8_t>(210, 0x22));
}

}  // namespace
}  // namespace quillet::engine::gpu
