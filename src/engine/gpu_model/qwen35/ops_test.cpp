// The small-row and decode weight routes against the exact one-row product,
// and which kernel each picks (an emptied slot names the kernel it wanted).
#include <gtest/gtest.h>

#include <random>

#include "engine/gpu_model/qwen35/forward.hpp"
#include "engine/gpu_model/qwen35/ops.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::Qwen35Storage;
using Kind = models::GgmlType::Kind;

class Routes : public Qwen35Test {
 protected:
  std::unique_ptr<Qwen35Model> load(Qwen35Storage storage) {
    auto spec = testing::qwen35_tiny(false, storage);
    auto m = load_path(testing::write_qwen35_fixture(spec, dir_ / "m.gguf"));
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    if (!m) return nullptr;
    EXPECT_TRUE(qwen35_ensure_prefill_scratch(**m, 96).has_value());
    return std::move(*m);
  }

  // Every projection and FFN weight of the model.
  static std::vector<const LinearWeight*> weights(const Qwen35Model& m) {
    std::vector<const LinearWeight*> out;
    for (const BlockRecord& b : m.blocks) {
      if (const auto* d = b.deltanet()) out.insert(out.end(), {&d->qkv, &d->gate_z, &d->out});
      if (const auto* a = b.attention()) out.insert(out.end(), {&a->q, &a->k, &a->v, &a->o});
      if (b.dense) out.insert(out.end(), {&b.dense->gate, &b.dense->up, &b.dense->down});
    }
    return out;
  }
  static const LinearWeight* find(const Qwen35Model& m, bool kquant, Kind kind = Kind::Q8_0) {
    for (const LinearWeight* w : weights(m)) {
      if (const auto* kq = std::get_if<g::RepackedKQ>(w); kq && kquant && kq->ty.kind() == kind) return w;
      if (!kquant && std::holds_alternative<g::RepackedQ8>(*w)) return w;
    }
    return nullptr;
  }

  g::DeviceBuffer<float> upload(const Qwen35Model& m, const std::vector<float>& v) {
    auto b = m.gpu().upload_new<float>(v);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }
  std::vector<float> host(const Qwen35Model& m, const g::DeviceBuffer<float>& b, std::uint64_t n) {
    EXPECT_TRUE(m.gpu().synchronize().has_value());
    return m.gpu().to_host_len(b, n).value();
  }
  static std::vector<float> randoms(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  }
  // The exact product, one f32 row at a time.
  std::vector<float> exact(const Qwen35Model& m, const LinearWeight& w, const std::vector<float>& x, std::uint32_t rows) {
    const std::uint64_t K = weight_k(w), N = weight_n(w);
    std::vector<float> out;
    for (std::uint32_t r = 0; r < rows; ++r) {
      auto xr = upload(m, std::vector<float>(x.begin() + r * K, x.begin() + (r + 1) * K));
      auto yr = upload(m, std::vector<float>(N, 0.0f));
      EXPECT_TRUE(gemv_dispatch(m.gpu(), w, xr.view(), yr.view()).has_value());
      const auto row = host(m, yr, N);
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(Routes, SmallRowProductsFollowTheExactProduct) {
  for (Qwen35Storage storage : {Qwen35Storage::Q8_0, Qwen35Storage::Q4K}) {
    auto m = load(storage);
    ASSERT_TRUE(m);
    const ActBuffers act = scratch_act(*m->scratch);
    std::vector<const LinearWeight*> ws;
    if (storage == Qwen35Storage::Q8_0) ws.push_back(find(*m, false));
    else ws = {find(*m, true, Kind::Q4K), find(*m, true, Kind::Q6K)};  // with and without code sums
    for (const LinearWeight* w : ws) {
      ASSERT_NE(w, nullptr);
      const std::uint64_t K = weight_k(*w), N = weight_n(*w);
      auto split = upload(*m, std::vector<float>(512 * N, 0.0f));
      for (std::uint32_t rows : {1u, 3u, 5u, 64u, 65u}) {
        SCOPED_TRACE(::testing::Message() << "rows " << rows << " N " << N);
        const auto x = randoms(rows * K, rows);
        const auto want = exact(*m, *w, x, rows);
        auto xd = upload(*m, x);
        auto out = upload(*m, std::vector<float>(rows * N, 0.0f));
        const F32View xv = xd.view(), ov = out.view();
        auto check = [&](const char* route, ModelResult<void> r) {
          ASSERT_TRUE(r.has_value()) << route << ": " << r.error().to_string();
          EXPECT_LT(rel_err(host(*m, out, rows * N), want), 0.03) << route;
        };
        const F32View split_view = split.view();
        for (const F32View* sk : {static_cast<const F32View*>(nullptr), &split_view}) {
          check("decode_linear", decode_linear(m->gpu(), *w, xv, act, sk, ov, rows));
          if (rows <= 64) {
            // The rows are quantised already: the small-row kernels read them.
            check("matmul_rows_or_gemm", matmul_rows_or_gemm(m->gpu(), *w, act, sk, ov, rows, false));
            check("matmul_rows_or_gemm_gpu", to_model_result(matmul_rows_or_gemm_gpu(m->gpu(), *w, act, sk, ov, rows)));
          }
        }
        // Forced (and above 64 rows) through the GEMM routes, quantised for them.
        ASSERT_TRUE(quantize_activations_q8(m->gpu(), xv, act, static_cast<std::uint32_t>(K), rows).has_value());
        check("matmul_rows_or_gemm forced", matmul_rows_or_gemm(m->gpu(), *w, act, nullptr, ov, rows, true));
        if (const auto* q8 = std::get_if<g::RepackedQ8>(w)) {
          ASSERT_TRUE(q8_repacked_matvec(m->gpu(), *q8, xv, ov, rows).has_value());
          EXPECT_LT(rel_err(host(*m, out, rows * N), want), 1e-5);
        }
      }
    }
  }
}

TEST_F(Routes, KernelChoiceByRowsAndPack) {
  // The decode product with one kernel emptied: the error names the kernel
  // the route chose; an empty kernel it does not choose changes nothing.
  struct Case {
    Qwen35Storage storage;
    Kind kind;
    std::uint32_t rows;
    bool split;
    int slot;
    const char* kernel;  // nullptr: the product succeeds
  };
  const Case cases[] = {
      {Qwen35Storage::Q8_0, Kind::Q8_0, 4, true, 71, "q8_0_gemv_dp4a_nc"},
      {Qwen35Storage::Q8_0, Kind::Q8_0, 5, true, 100, "q8_0_gemm_mma_ks"},
      {Qwen35Storage::Q8_0, Kind::Q8_0, 5, false, 63, "q8_0_gemm_mt_dp4a"},
      {Qwen35Storage::Q8_0, Kind::Q8_0, 5, false, 100, nullptr},
      {Qwen35Storage::Q4K, Kind::Q4K, 1, false, 218, nullptr},  // falls back to the exact GEMV
      {Qwen35Storage::Q4K, Kind::Q4K, 2, true, 212, "kquant_gemm_dp4a"},
      {Qwen35Storage::Q4K, Kind::Q4K, 2, true, 213, nullptr},  // two rows never take the split kernel
      {Qwen35Storage::Q4K, Kind::Q4K, 3, true, 212, nullptr},  // the split kernel serves
      {Qwen35Storage::Q4K, Kind::Q4K, 3, true, 213, nullptr},  // absent: dp4a serves
      {Qwen35Storage::Q4K, Kind::Q4K, 3, false, 212, "kquant_gemm_dp4a"},
      {Qwen35Storage::Q4K, Kind::Q4K, 3, true, 211, "q8_sums_strided"},
      {Qwen35Storage::Q4K, Kind::Q6K, 3, true, 211, nullptr},  // Q6_K reads no code sums
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, slot " << c.slot);
    fresh_host_device();
    auto m = load(c.storage);
    ASSERT_TRUE(m);
    m->gpu().clear_slot_for_testing(c.slot);
    const LinearWeight* w = find(*m, c.storage == Qwen35Storage::Q4K, c.kind);
    ASSERT_NE(w, nullptr);
    const std::uint64_t K = weight_k(*w), N = weight_n(*w);
    auto x = upload(*m, randoms(c.rows * K, 9));
    auto out = upload(*m, std::vector<float>(c.rows * N, 0.0f));
    auto split = upload(*m, std::vector<float>(512 * N, 0.0f));
    const F32View split_view = split.view();
    auto r = decode_linear(m->gpu(), *w, x.view(), scratch_act(*m->scratch), c.split ? &split_view : nullptr,
                           out.view(), c.rows);
    if (c.kernel == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "kernel " + std::string(c.kernel) + " missing from the loaded pack");
  }
}

TEST_F(Routes, KquantDecodeRowWithoutTheSumsKernelIsTheExactProduct) {
  auto m = load(Qwen35Storage::Q4K);
  ASSERT_TRUE(m);
  m->gpu().clear_slot_for_testing(219);  // quantize_q8_sums
  const LinearWeight& w = *find(*m, true, Kind::Q4K);
  const std::uint64_t K = weight_k(w), N = weight_n(w);
  const auto x = randoms(K, 4);
  auto xd = upload(*m, x);
  auto out = upload(*m, std::vector<float>(N, 0.0f));
  ASSERT_TRUE(decode_linear(m->gpu(), w, xd.view(), scratch_act(*m->scratch), nullptr, out.view(), 1).has_value());
  EXPECT_EQ(host(*m, out, N), exact(*m, w, x, 1));
}

TEST_F(Routes, ReclaimedPlanesAreRefusedByTheOneRowProduct) {
  for (Qwen35Storage storage : {Qwen35Storage::Q8_0, Qwen35Storage::Q4K}) {
    auto m = load(storage);
    ASSERT_TRUE(m);
    LinearWeight& w = m->blocks[0].dense->down;
    const std::uint64_t K = weight_k(w), N = weight_n(w);
    auto x = upload(*m, randoms(K, 3));
    auto out = upload(*m, std::vector<float>(N, 0.0f));
    ASSERT_TRUE(linear_gemv(m->gpu(), w, "ffn down", x.view(), out.view()).has_value());
    EXPECT_EQ(host(*m, out, N), exact(*m, w, randoms(K, 3), 1));

    const bool q8 = std::holds_alternative<g::RepackedQ8>(w);
    const std::uint64_t before = q8 ? std::get<g::RepackedQ8>(w).qs.bytes() + std::get<g::RepackedQ8>(w).d.bytes() : 0;
    auto freed = reclaim_q8_planes(m->gpu(), w);
    ASSERT_TRUE(freed.has_value());
    EXPECT_EQ(*freed, before);  // k-quant weights are never cut
    EXPECT_EQ(reclaim_q8_planes(m->gpu(), w).value(), 0u);  // nor twice
    auto r = linear_gemv(m->gpu(), w, "ffn down", x.view(), out.view());
    EXPECT_EQ(r.has_value(), !q8);
    if (q8) {
      EXPECT_EQ(r.error().to_string(), reclaimed_stub_text("ffn down"));
      EXPECT_EQ(weight_k(w), K);  // the shape stays
    }
  }
}

TEST_F(Routes, GpuFormCarriesTheStubRefusalAsDriverText) {
  auto m = load(Qwen35Storage::Q8_0);
  ASSERT_TRUE(m);
  auto stub = placeholder_weight(m->gpu(), {256, 512});
  ASSERT_TRUE(stub.has_value());
  const LinearWeight w{std::move(*stub)};
  auto out = upload(*m, std::vector<float>(65 * 512, 0.0f));
  auto r = matmul_rows_or_gemm_gpu(m->gpu(), w, scratch_act(*m->scratch), nullptr, out.view(), 65);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), g::GpuError::Kind::Driver);
  EXPECT_NE(r.error().to_string().find("reached prefill_mm_pre --"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
