#include "engine/gpu/kquant.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/gpu/test_support.hpp"
#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "numeric/gguf_codecs.hpp"
#include "testing/gguf_writer.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::engine::gpu {
namespace {

using models::GgmlType;
using Kind = GgmlType::Kind;
using test::Bits;
using test::take_one;

std::vector<float> randoms(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::string encode(std::uint32_t type_id, const std::vector<float>& values) {
  const auto* codec = numeric::find_gguf_codec(type_id);
  std::string bytes(values.size() / codec->block_values * codec->block_bytes, '\0');
  EXPECT_TRUE(codec->quantize(values, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}));
  return bytes;
}

std::vector<float> decode(std::uint32_t type_id, const std::string& bytes, std::size_t n) {
  std::vector<float> out(n);
  EXPECT_TRUE(numeric::find_gguf_codec(type_id)->dequantize(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out));
  return out;
}

// A model file of named tensors, mapped.
struct Fixture {
  testing::TempDir dir;
  testing::GgufWriter writer;
  std::vector<std::pair<std::string, std::string>> kept;  // name, bytes

  Fixture& add(const std::string& name, std::vector<std::uint64_t> dims, std::uint32_t type, const std::string& bytes) {
    writer.tensor(name, std::move(dims), type, bytes);
    kept.emplace_back(name, bytes);
    return *this;
  }
  models::MappedModel open() {
    auto m = models::MappedModel::open(writer.write(dir / "m.gguf"));
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
};

class KquantLoadTest : public test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto g = open_gpu(0);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    gpu = *g;
  }
  std::vector<float> dense(const RepackedKQ& w) {
    std::uint64_t n = 1;
    for (auto d : w.shape) n *= d;
    auto out = gpu->alloc<float>(n);
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(kquant_dequant_rp(*gpu, w, out->view()).has_value());
    return *gpu->to_host(*out);
  }
  GpuRef gpu;
};

TEST_F(KquantLoadTest, EveryTypeUploadsAndReadsBackAsTheFileDecodes) {
  const struct {
    std::uint32_t id;
    Kind kind;
  } types[] = {{2, Kind::Q4_0}, {12, Kind::Q4K}, {13, Kind::Q5K}, {14, Kind::Q6K}, {23, Kind::Iq4Xs}};
  Fixture f;
  for (const auto& t : types) f.add("w" + std::to_string(t.id), {512, 3}, t.id, encode(t.id, randoms(1536, t.id)));
  auto model = f.open();
  for (const auto& t : types) {
    const std::string name = "w" + std::to_string(t.id);
    auto w = upload_kquant(*gpu, model, name);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_EQ(w->ty, GgmlType(t.kind));
    EXPECT_EQ(w->shape, (std::vector<std::uint64_t>{512, 3}));
    EXPECT_EQ(w->qs.len(), 6u * kquant_record_bytes(t.kind));
    EXPECT_EQ(w->sc.len(), 6u * 24);
    const auto want = decode(t.id, f.kept[&t - types].second, 1536);
    const auto got = dense(*w);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * 4), 0) << name;
    // kquant_dequant reads the file form straight to f32.
    auto d = kquant_dequant(*gpu, model, name);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*gpu->to_host(d->data), want);
  }
}

TEST_F(KquantLoadTest, ConcatenationAndBandsPlaceRecordsByWholeSuperBlocks) {
  const auto a = randoms(2 * 1024, 1), b = randoms(2 * 1024 * 2, 2);
  Fixture f;
  f.add("a", {1024, 2}, 12, encode(12, a)).add("b", {1024, 4}, 12, encode(12, b)).add("c", {512, 2}, 12, encode(12, randoms(1024, 3)));
  f.add("d", {1024, 2}, 14, encode(14, a)).add("odd", {2000, 32}, 12, encode(12, randoms(64000, 4)));
  auto model = f.open();
  const std::string_view ab[] = {"a", "b"};
  auto cat = kquant_concat_repack(*gpu, model, ab);
  ASSERT_TRUE(cat.has_value()) << cat.error().to_string();
  EXPECT_EQ(cat->shape, (std::vector<std::uint64_t>{1024, 6}));
  auto want = decode(12, f.kept[0].second, a.size());
  const auto wb = decode(12, f.kept[1].second, b.size());
  want.insert(want.end(), wb.begin(), wb.end());
  EXPECT_EQ(dense(*cat), want);

  const std::string_view mixed[] = {"a", "d"}, widths[] = {"a", "c"};
  auto e1 = kquant_concat_repack(*gpu, model, mixed);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().to_string(), "CUDA driver: kquant concat: d breaks type/in_dim agreement");
  auto e2 = kquant_concat_repack(*gpu, model, widths);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().to_string(), "CUDA driver: kquant concat: c breaks type/in_dim agreement");
  const std::string_view odd[] = {"odd"};
  auto e3 = kquant_concat_repack(*gpu, model, odd);
  ASSERT_FALSE(e3.has_value());
  EXPECT_EQ(e3.error().to_string(), "CUDA driver: kquant concat: in_dim 2000 not superblock-aligned");
  EXPECT_FALSE(kquant_concat_repack(*gpu, model, {}).has_value());

  // Two strips of [1024, 4]: strip s of row r is columns 512s .. 512s + 511.
  auto strips = kquant_bands(*gpu, model, "b", 2);
  ASSERT_TRUE(strips.has_value()) << strips.error().to_string();
  ASSERT_EQ(strips->size(), 2u);
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ((*strips)[s].shape, (std::vector<std::uint64_t>{512, 4}));
    const auto got = dense((*strips)[s]);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 512; ++c) ASSERT_EQ(got[r * 512 + c], wb[r * 1024 + 512 * s + c]);
  }
  for (std::uint32_t bands : {0u, 3u, 8u}) {
    auto bad = kquant_bands(*gpu, model, "b", bands);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "CUDA driver: kquant bands b: in_dim 1024 does not split into " +
                                           std::to_string(bands) + " superblock-aligned strips");
  }
}

TEST_F(KquantLoadTest, RefusalsNameTheTensorAndTheCause) {
  Fixture f;
  f.add("f16", {256, 2}, 1, std::string(1024, '\0')).add("q8", {64, 1}, 8, encode(8, randoms(64, 5)));
  auto model = f.open();
  auto repack = kquant_repack(*gpu, std::vector<std::uint8_t>(1000), {256, 8}, Kind::Q4K, "blk.0.w");
  ASSERT_FALSE(repack.has_value());
  EXPECT_EQ(repack.error().to_string(),
            "CUDA driver: kquant repack blk.0.w: 1000 raw bytes for 8 superblocks (want 1152)");
  auto f16 = upload_kquant(*gpu, model, "f16");
  ASSERT_FALSE(f16.has_value());
  EXPECT_EQ(f16.error().to_string(), "tensor f16: no dequant kernel for F16 in the loaded pack");
  auto none = try_upload_kquant(*gpu, model, "f16");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = upload_kquant(*gpu, model, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), GpuError::Kind::Map);
  // F16 and Q8_0 read as f32 (the latter through slot 2).
  auto h = kquant_dequant(*gpu, model, "f16");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(gpu->to_host(h->data)->size(), 512u);
  auto q8 = kquant_dequant(*gpu, model, "q8");
  ASSERT_TRUE(q8.has_value());
  EXPECT_EQ(*gpu->to_host(q8->data), decode(8, f.kept[1].second, 64));
  gpu->clear_slot_for_testing(2);
  auto no2 = kquant_dequant(*gpu, model, "q8");
  ASSERT_FALSE(no2.has_value());
  EXPECT_EQ(no2.error().kind(), GpuError::Kind::NoKernel);
  gpu->clear_slot_for_testing(204);
  auto no204 = kquant_repack(*gpu, {}, {256, 1}, Kind::Q6K, "w");
  ASSERT_FALSE(no204.has_value());
  EXPECT_EQ(no204.error().to_string(), "kernel kquant_repack missing from the loaded pack");
}

TEST_F(KquantLoadTest, MatmulWeightsTakeTheKquantFormOnlyWhenThePackServesIt) {
  Fixture f;
  f.add("q4_0_odd", {4000, 2}, 2, encode(2, randoms(8000, 1))).add("q4_0", {4096, 2}, 2, encode(2, randoms(8192, 2)));
  f.add("q5k", {256, 2}, 13, encode(13, randoms(512, 3))).add("q8", {64, 2}, 8, encode(8, randoms(128, 4)));
  f.add("f16", {256, 2}, 1, std::string(1024, '\0'));
  auto model = f.open();
  auto kind_of = [&](std::string_view name) -> std::string {
    auto w = upload_matmul_weight(*gpu, model, name);
    if (!w) return w.error().to_string();
    return std::holds_alternative<RepackedQ8>(*w) ? "Q8" : "KQ";
  };
  EXPECT_EQ(kind_of("q4_0_odd"), "Q8") << "in_dim 4000 is not a whole number of super-blocks";
  EXPECT_EQ(kind_of("q4_0"), "KQ");
  EXPECT_EQ(kind_of("q5k"), "KQ");
  EXPECT_EQ(kind_of("q8"), "Q8");
  EXPECT_EQ(kind_of("f16"), "tensor f16: no dequant kernel for F16 in the loaded pack");
  // The Q4_0 weight read back either way holds the file's values.
  auto kq = upload_matmul_weight(*gpu, model, "q4_0");
  EXPECT_EQ(dense(std::get<RepackedKQ>(*kq)), decode(2, f.kept[1].second, 8192));
  gpu->clear_slot_for_testing(478);
  EXPECT_EQ(kind_of("q4_0"), "Q8") << "slot 478 enables the k-quant form of Q4_0";
  gpu->clear_slot_for_testing(212);
  EXPECT_EQ(kind_of("q5k"), "tensor q5k: no dequant kernel for Q5K in the loaded pack");
}

TEST_F(KquantLoadTest, DequantSliceReadsWholeBlocksInsideTheTensor) {
  const auto values = randoms(128, 9);
  std::vector<std::uint8_t> bf16(values.size() * 2);
  ASSERT_TRUE(numeric::quantize_bf16(values, bf16));
  auto bytes = gpu->upload_new<std::uint8_t>(bf16);
  ASSERT_TRUE(bytes.has_value());
  QuantTensor t{{128}, Kind::Bf16, std::move(*bytes)};
  auto out = gpu->alloc<float>(64);
  ASSERT_TRUE(dequant_slice(*gpu, t, 128, out->view()).has_value());
  const auto got = *gpu->to_host(*out);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], numeric::bf16_to_f32(std::uint16_t(bf16[128 + 2 * i] | bf16[129 + 2 * i] << 8)));
  auto past = dequant_slice(*gpu, t, 257, out->view());
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().to_string(), "CUDA driver: dequant_slice: offset out of range");
  EXPECT_FALSE(dequant_slice(*gpu, t, 192, out->view()).has_value()) << "runs past the end";
  QuantTensor f16{{128}, Kind::F16, {}};
  auto nk = dequant_slice(*gpu, f16, 0, out->view());
  ASSERT_FALSE(nk.has_value());
  EXPECT_EQ(nk.error().to_string(), "tensor <quant slice>: no dequant kernel for F16 in the loaded pack");
}

// ---- argument order of the product wrappers (recording pack) ------------------------

class KquantWrapperTest : public test::RecordingGpuTest {
 protected:
  RepackedKQ weight(Kind kind, std::uint64_t k, std::uint64_t n, cu::DevicePtr at) {
    return RepackedKQ{{k, n, 8}, kind, DeviceBuffer<std::uint8_t>(at, 1, nullptr),
                      DeviceBuffer<std::uint8_t>(at + 0x100, 1, nullptr)};
  }
  DeviceView<std::int8_t> xq{0x1000, 1};
  DeviceView<float> xd{0x2000, 1}, sums{0x3000, 1}, out{0x4000, 1}, ws{0x5000, 1};
};

TEST_F(KquantWrapperTest, ProductsPassPlanesActivationsShapeAndTypeId) {
  const Gpu& g = *gpu;
  const RepackedKQ q4 = weight(Kind::Q4K, 2048, 5632, 0x10000), q6 = weight(Kind::Q6K, 2048, 5632, 0x20000);
  const KqRows x{xq, xd, &sums}, bare{xq, xd, nullptr};
  ASSERT_TRUE(kquant_gemm_dp4a(g, q4, x, out, 4).has_value());
  EXPECT_EQ(take_one(212), (Bits{0x10000, 0x10100, 0x1000, 0x2000, 0x3000, 0x4000, 2048, 5632, 4, 12}));
  ASSERT_TRUE(kquant_gemm_mma_ks(g, q6, bare, ws, out, 17).has_value());
  EXPECT_EQ(take_one(213), (Bits{0x20000, 0x20100, 0x1000, 0x2000, 0, 0x5000, 0x4000, 2048, 5632, 17, 14}));
  ASSERT_TRUE(kquant_gemv_w4a8_nc(g, q4, x, out, 3).has_value());
  EXPECT_EQ(take_one(233), (Bits{0x10000, 0x10100, 0x1000, 0x2000, 0x3000, 0x4000, 2048, 5632, 3, 12}));
  ASSERT_TRUE(kquant_gemv(g, q6, DeviceView<float>{0x6000, 1}, out).has_value());
  EXPECT_EQ(take_one(205), (Bits{0x20000, 0x20100, 0x6000, 0x4000, 2048, 5632, 14}));
  ASSERT_TRUE(kquant_gemm_w4a8(g, q4, DeviceView<std::uint8_t>{0x7000, 1}, &sums, out, 65, KqMmqKernel::Pipe2));
  EXPECT_EQ(take_one(316), (Bits{0x10000, 0x10100, 0x7000, 0x3000, 0x4000, 2048, 5632, 65, 12}));
  // glu: the sums only when gate or up needs them.
  ASSERT_TRUE(kquant_gemv_w4a8_glu(g, q6, q6, x, out).has_value());
  EXPECT_EQ(take_one(324), (Bits{0x20000, 0x20100, 0x20000, 0x20100, 0x1000, 0x2000, 0, 0x4000, 2048, 5632, 14, 14}));
  ASSERT_TRUE(kquant_gemv_w4a8_glu(g, q4, q6, x, out).has_value());
  EXPECT_EQ(take_one(324)[6], 0x3000u);
  const RepackedKQ narrow = weight(Kind::Q4K, 2048, 5504, 0x30000);
  auto bad = kquant_gemv_w4a8_glu(g, q4, narrow, x, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "gate/up share out_dim");
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());
  ASSERT_TRUE(q8_sums_strided(g, xq, sums, 4096, 3).has_value());
  EXPECT_EQ(take_one(211), (Bits{0x1000, 0x3000, 4096, 3}));
  ASSERT_TRUE(mmq_sums(g, DeviceView<std::uint8_t>{0x7000, 1}, sums, 4096, 65).has_value());
  EXPECT_EQ(take_one(209), (Bits{0x7000, 0x3000, 4096, 65}));
  ASSERT_TRUE(quantize_q8_sums(g, DeviceView<float>{0x6000, 1}, xq, xd, sums, 2048).has_value());
  EXPECT_EQ(take_one(219), (Bits{0x6000, 0x1000, 0x2000, 0x3000, 2048}));
  // multi: a third segment of nulls and zeros when two are given.
  const KqSegment two[] = {{&q6, DeviceView<float>{0x8000, 1}}, {&q4, DeviceView<float>{0x9000, 1}}};
  ASSERT_TRUE(kquant_gemv_w4a8_multi(g, two, x).has_value());
  EXPECT_EQ(take_one(319), (Bits{0x20000, 0x20100, 0x8000, 5632, 14, 0x10000, 0x10100, 0x9000, 5632, 12, 0, 0, 0, 0, 0,
                                 0x1000, 0x2000, 0x3000, 2048, 2}));
  const KqSegment four[] = {two[0], two[1], two[0], two[1]};
  auto many = kquant_gemv_w4a8_multi(g, four, x);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().to_string(), "2..=3 segments");
  EXPECT_TRUE(packs::cuda::testpack::take_calls().empty());
}

}  // namespace
}  // namespace quillet::engine::gpu
