#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <cmath>
#include <random>
#include <vector>

#include "engine/gpu/ops_deltanet.hpp"
#include "engine/gpu/ops_mamba.hpp"
#include "engine/gpu/ops_sampling.hpp"
#include "engine/gpu/test_support.hpp"
#include "testing/recurrent_reference.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::engine::gpu {
namespace {

namespace tp = packs::cuda::testpack;
namespace pc = packs::cuda;
using test::Bits;
using test::fb;
using test::take_one;

// Selects the DeltaNet state precision for one scope.
class Precision {
 public:
  explicit Precision(const char* f16) {
    env_.unset("QUILLET_DN_STATE_F8").unset("QUILLET_DN_STATE_BF16").set("QUILLET_DN_STATE_F16", f16);
    pc::reset_dn_state_precision();
  }
  ~Precision() { pc::reset_dn_state_precision(); }

 private:
  testing::ScopedEnv env_;
};

class RecurrentWrapperTest : public test::RecordingGpuTest {
 protected:
  F32 f1{0x1000, 1}, f2{0x2000, 1}, f3{0x3000, 1}, f4{0x4000, 1}, f5{0x5000, 1}, f6{0x6000, 1};
  U32 u1{0x7000, 1}, u2{0x8000, 1};
  Bytes st{0x9000, 1};
};

TEST_F(RecurrentWrapperTest, StateOffsetsCountElementsOfTheOnePrecision) {
  const Gpu& g = *gpu;
  struct Case {
    const char* f16;
    std::uint64_t bytes;
  } cases[] = {{nullptr, 12}, {"1", 6}, {"0", 12}};
  for (const auto& c : cases) {
    std::optional<Precision> p;
    if (c.f16) p.emplace(c.f16);
    else pc::reset_dn_state_precision();
    ASSERT_TRUE(gated_delta_recurrent_v2(g, f1, f2, f3, f4, f5, &u1, st, 3, nullptr, f6, 2, 1, 4, 128));
    EXPECT_EQ(take_one(74), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x9000 + c.bytes, 0, 0x6000, 2, 1, 4,
                                  128}));
    ASSERT_TRUE(gated_delta_chunked(g, f1, f2, f3, f4, f5, st, 3, f6, DnChunkWork{0xa, 0xb, 0xc, 0xd}, 130, 4, 128));
    EXPECT_EQ(take_one(88), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x9000 + c.bytes, 0x6000, 0xa, 0xb, 0xc, 0xd,
                                  130, 4, 128}));
  }
  pc::reset_dn_state_precision();
  // Rows forms: vectors advance by row x heads x d values, gates by row x heads.
  ASSERT_TRUE(gated_delta_recurrent_v2_rows(g, f1, f2, f3, f4, f5, st, 0, f6, 2, 5, 4, 128));
  const std::uint64_t vo = 2 * 4 * 128 * 4, go = 2 * 4 * 4;
  EXPECT_EQ(take_one(74), (Bits{0x1000 + vo, 0x2000 + vo, 0x3000 + vo, 0x4000 + go, 0x5000 + go, 0, 0x9000, 0,
                                0x6000 + vo, 1, 5, 4, 128}));
  ASSERT_TRUE(gated_delta_chunked_rows(g, f1, f2, f3, f4, f5, st, 0, f6, 2, DnChunkWork{1, 2, 3, 4}, 70, 4, 128));
  EXPECT_EQ(take_one(88), (Bits{0x1000 + vo, 0x2000 + vo, 0x3000 + vo, 0x4000 + go, 0x5000 + go, 0x9000, 0x6000 + vo, 1,
                                2, 3, 4, 70, 4, 128}));
}

TEST_F(RecurrentWrapperTest, ArgumentOrderOfEveryFamily) {
  const Gpu& g = *gpu;
  // Convolutions: the qkv forms advance x by mixed rows and q, k, v by output rows.
  ASSERT_TRUE(causal_conv1d_silu_qkv(g, f1, f2, f3, f4, f5, 2, 3, 7, 1, 2, 32, 4));
  const std::uint64_t xo = 2 * (2 * 1 + 2) * 32 * 4, oo = 3 * 2 * 32;
  EXPECT_EQ(take_one(262), (Bits{0x1000 + xo, 0x2000, 0x3000 + oo * 4, 0x4000 + oo * 4, 0x5000 + oo * 4, 7, 1, 2, 32, 4}));
  ASSERT_TRUE(causal_conv1d_silu_qkv_b16(g, f1, f2, f3, f4, DeviceView<std::uint16_t>{0x5000, 1}, 2, 3, 7, 1, 2, 32, 4));
  EXPECT_EQ(take_one(263), (Bits{0x1000 + xo, 0x2000, 0x3000 + oo * 4, 0x4000 + oo * 4, 0x5000 + oo * 2, 7, 1, 2, 32, 4}));
  ASSERT_TRUE(causal_conv1d_silu_rows(g, f1, f2, f3, 2, 5, 9, 10, 4));
  EXPECT_EQ(take_one(43), (Bits{0x1000 + 80, 0x2000, 0x3000 + 200, 9, 10, 4}));
  ASSERT_TRUE(conv_step_slots_s(g, f1, f2, 16, 40, f3, f4, u1, 3, 24, 4));
  EXPECT_EQ(take_one(438), (Bits{0x1000, 0x2000 + 64, 0x3000, 0x4000, 0x7000, 3, 24, 4, 40}));
  ASSERT_TRUE(conv_win_store_vl(g, f1, u1, f2, 3, 3, 24));
  EXPECT_EQ(take_one(350), (Bits{0x1000, 0x7000, 0x2000, 3, 3, 24}));
  // Norms and gates.
  ASSERT_TRUE(gated_rmsnorm_s(g, f1, f2, 10, 300, 2, f3, f4, 6, 128, 1e-6f));
  EXPECT_EQ(take_one(439), (Bits{0x1000, 0x2000 + 40, 0x3000, 0x4000, 6, 128, fb(1e-6f), 300, 2}));
  ASSERT_TRUE(deltanet_split_gqa_norm_rows(g, f1, f2, f3, f4, 1, 2, 3, 2, 4, 128));
  const std::uint64_t sx = 1 * 8 * 128 * 4, so = 2 * 4 * 128 * 4;
  EXPECT_EQ(take_one(73), (Bits{0x1000 + sx, 0x2000 + so, 0x3000 + so, 0x4000 + so, 3, 2, 4, 128}));
  ASSERT_TRUE(row_slice2_gate(g, f1, 300, 4, RowSlice{f2, 0, 128}, RowSlice{f3, 128, 64}, 192, 32, f4, f5, f6,
                              F32{0xa000, 1}));
  EXPECT_EQ(take_one(345), (Bits{0x1000, 300, 4, 0x2000, 0, 128, 0x3000, 128, 64, 192, 32, 0x4000, 0x5000, 0x6000, 0xa000}));
  const std::uint64_t shape[] = {1024, 64};
  ASSERT_TRUE(matvec_ab_gate(g, F32Weight{shape, f1}, f2, f3, f4, f5, f6, 3, 32));
  EXPECT_EQ(take_one(234), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 1024, 32, 3}));
  const std::uint64_t q8shape[] = {2048, 32};
  const RepackedQ8Weight wa{q8shape, {0xa0, 1}, {0xa8, 1}}, wb{q8shape, {0xb0, 1}, {0xb8, 1}};
  ASSERT_TRUE(deltanet_alpha_beta_gate(g, wa, wb, f1, f2, f3, f4, f5, 32));
  EXPECT_EQ(take_one(57), (Bits{0xa0, 0xa8, 0xb0, 0xb8, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 2048, 32}));
  // Recurrence forms.
  ASSERT_TRUE(gated_delta_recurrent_v2f_g(g, f1, f2, 5, 300, f3, f4, nullptr, st, f5, 4, 2, 4, 128));
  EXPECT_EQ(take_one(440), (Bits{0x1000, 0x2000, 5, 300, 0x3000, 0x4000, 0, 0x9000, 0x5000, 4, 2, 4, 128}));
  ASSERT_TRUE(gated_delta_recurrent_v2_packed(g, f1, f2, f3, f4, f5, u1, st, f6, OffsetBuffer{0xb000, 3},
                                              OffsetBuffer{0xc000, 3}, 2, 4, 128));
  EXPECT_EQ(take_one(321), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x9000, 0x6000, 0xb00c, 0xc00c, 2, 4,
                                 128}));
  ASSERT_TRUE(gated_delta_chunked_rs_vl_qkc(g, f1, f2, f3, f4, f5, st, f6, DnChunkWork{1, 2, 3, 4}, u1, 6, 12, 2, 300,
                                            4, 2, 128));
  EXPECT_EQ(take_one(449), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x9000, 0x6000, 1, 2, 3, 4, 0x7000, 6,
                                 0x7000 + 48, 2, 300, 4, 2, 128}));
  ASSERT_TRUE(gated_delta_verify_hold(g, f1, f2, f3, f4, f5, &u1, st, f6, 3, 4, 4, 128));
  EXPECT_EQ(take_one(462), (Bits{0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x9000, 0x6000, 3, 4, 4, 128}));
  ASSERT_TRUE(gated_delta_commit_walk(g, f2, f3, f4, f5, &u1, u2, st, 3, 4, 4, 128));
  EXPECT_EQ(take_one(463), (Bits{0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x8000, 0x9000, 3, 4, 4, 128}));
  ASSERT_TRUE(dflash_chain_picks(g, u1, u2, 3, 9, 8));
  EXPECT_EQ(take_one(464), (Bits{0x7000, 0x8000, 3, 9, 8}));
  // Mamba2: offsets in elements of each buffer's own width.
  const MambaScan scan{f4, f5, f6, 8, 64, 128, 2};
  ASSERT_TRUE(mamba2_scan_seq_snap_f16(g, MF16{0x1000, 1}, 3, f2, 4, f3, 100, 300, scan, F32{0xa000, 1}, 5,
                                       MF16{0xb000, 1}, 7, 9));
  EXPECT_EQ(take_one(444), (Bits{0x1000 + 6, 0x2000 + 16, 0x3000 + 400, 300, 0x4000, 0x5000, 0x6000, 0xa000 + 20,
                                 0xb000 + 14, 9, 8, 64, 128, 2}));
  ASSERT_TRUE(mamba_conv_seq(g, f1, 6, f2, 96, 300, f3, f4, f5, 10, 40, 4, 7));
  EXPECT_EQ(take_one(406), (Bits{0x1000 + 24, 0x2000, 96, 300, 0x3000, 0x4000, 0x5000 + 40, 40, 4, 7}));
  ASSERT_TRUE(mamba_rmsnorm_gated_g(g, f1, f2, 8, 300, f3, f4, 5, 4096, 8, 1e-5f));
  EXPECT_EQ(take_one(402), (Bits{0x1000, 0x2000 + 32, 300, 0x3000, 0x4000, 5, 4096, 8, fb(1e-5f)}));
  ASSERT_TRUE(ssm_state_widen(g, MF16{0x1000, 1}, 3, f2, 5, 100));
  EXPECT_EQ(take_one(446), (Bits{0x1000 + 6, 0x2000 + 20, 100}));
  ASSERT_TRUE(copy_rows_strided(g, f1, 96, 300, f2, 10, 40, 3));
  EXPECT_EQ(take_one(418), (Bits{0x1000, 96, 300, 0x2000 + 40, 40, 3}));
}

TEST_F(RecurrentWrapperTest, EmptySlotsAndRefusals) {
  struct Case {
    int slot;
    const char* op;
    std::function<GpuResult<void>(const Gpu&)> call;
  } cases[] = {
      {74, "gated_delta_recurrent_v2",
       [&](const Gpu& g) { return gated_delta_recurrent_v2(g, f1, f1, f1, f1, f1, nullptr, st, 0, nullptr, f1, 1, 1, 1, 128); }},
      {43, "causal_conv1d_silu", [&](const Gpu& g) { return causal_conv1d_silu_rows(g, f1, f1, f1, 0, 0, 1, 1, 4); }},
      {463, "gated_delta_commit_walk",
       [&](const Gpu& g) { return gated_delta_commit_walk(g, f1, f1, f1, f1, nullptr, u1, st, 1, 1, 1, 128); }},
      {401, "mamba2_scan_seq",
       [&](const Gpu& g) { return mamba2_scan_seq(g, f1, 0, f1, 0, f1, 0, 1, MambaScan{f1, f1, f1, 2, 64, 128, 1}, f1, 0, 1); }},
  };
  for (const auto& c : cases) {
    gpu->clear_slot_for_testing(c.slot);
    auto r = c.call(*gpu);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), std::string("kernel ") + c.op + " missing from the loaded pack");
  }
  EXPECT_TRUE(tp::take_calls().empty());

  tp::set_status(462, 1);
  auto r = gated_delta_verify_hold(*gpu, f1, f1, f1, f1, f1, nullptr, st, f1, 1, 1, 1, 64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "kernel launcher returned CUDA error 1");
  tp::take_calls();

  // The ab projection needs a two-dimensional shape; then the product and the
  // gates, and the first error ends the sequence.
  const std::uint64_t one[] = {64};
  EXPECT_FALSE(deltanet_gate_proj(*gpu, F32Weight{one, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 3, 32).has_value());
  EXPECT_TRUE(tp::take_calls().empty());
  const std::uint64_t two[] = {64, 16};
  ASSERT_TRUE(deltanet_gate_proj(*gpu, F32Weight{two, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 3, 8));
  auto calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].slot, 95);
  EXPECT_EQ(calls[1].slot, 165);
  tp::set_status(95, 2);
  EXPECT_FALSE(deltanet_gate_proj(*gpu, F32Weight{two, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 3, 8).has_value());
  EXPECT_EQ(tp::take_calls().size(), 1u);

  // The gate route: one fused launch below 16 rows, the pair from 16 rows or
  // when the pack lacks the fused product.
  tp::set_status(95, 0);
  ASSERT_TRUE(deltanet_ab_gates(*gpu, F32Weight{two, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 15, 8));
  calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, 234);
  ASSERT_TRUE(deltanet_ab_gates(*gpu, F32Weight{two, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 16, 8));
  calls = tp::take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].slot, 95);
  gpu->clear_slot_for_testing(234);
  ASSERT_TRUE(deltanet_ab_gates(*gpu, F32Weight{two, f1}, f2, f3, f4, f5, f6, F32{0xa000, 1}, 1, 8));
  EXPECT_EQ(tp::take_calls().size(), 2u);
}

TEST(DeltaNetLoad, PrecisionGeometryAndRoutesAreSettledBeforeTheFirstToken) {
  {
    testing::ScopedEnv env("QUILLET_DN_STATE_F16", "yes");
    pc::reset_dn_state_precision();
    auto p = dn_state_precision_for_load();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), GpuError::Kind::Unsupported);
    EXPECT_NE(p.error().to_string().find("QUILLET_DN_STATE_F16"), std::string::npos);
  }
  {
    testing::ScopedEnv env("QUILLET_DN_STATE_BF16", "1");
    pc::reset_dn_state_precision();
    ASSERT_EQ(*dn_state_precision_for_load(), DnStatePrecision::Bf16);
    EXPECT_EQ(dn_state_elem_bytes(), 2u);
  }
  pc::reset_dn_state_precision();
  EXPECT_TRUE(check_deltanet_geometry(16, 32, 128, 4));
  auto bad = check_deltanet_geometry(16, 32, 64, 4);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("head dimension 64"), std::string::npos);
  EXPECT_FALSE(check_deltanet_geometry(3, 32, 128, 4).has_value());
  EXPECT_FALSE(check_deltanet_geometry(16, 32, 128, 9).has_value());
  EXPECT_EQ(dn_prefill_route(127, 82, false), DnPrefillRoute::Recurrent);
  EXPECT_EQ(dn_prefill_route(128, 82, false), DnPrefillRoute::Chunked);
  EXPECT_EQ(dn_prefill_route(383, 128, true), DnPrefillRoute::Recurrent);
  EXPECT_EQ(dn_prefill_route(384, 128, true), DnPrefillRoute::ChunkedVb16);
}

TEST(DeltaNetTables, PackedRunTablesDescribeEveryToken) {
  const std::uint32_t counts[] = {70, 5}, slots[] = {3, 1};
  const auto t = dn_packed_tables(counts, slots, 2);
  EXPECT_EQ(t.conv, (std::vector<std::uint32_t>{0, 70, 0, 3, 0, 70, 64, 3, 70, 5, 0, 1}));
  EXPECT_EQ(t.windows, (std::vector<std::uint32_t>{0, 70, 3, 0, 70, 5, 1, 0}));
  EXPECT_EQ(t.chunk_count, 3u);
  const std::uint32_t rec = 2 * 128 * 128;
  EXPECT_EQ(t.chunks, (std::vector<std::uint32_t>{0, 64, 64, 6, 70, 5, 0, 70, 3 * rec, 0, 2, 5, rec, 70}));
  EXPECT_EQ(t.items, (std::vector<std::uint32_t>{0, 70, 3, 0, 0, 0, 0, 0, 70, 5, 1, 0, 0, 0, 0, 0}));
}

TEST_F(RecurrentWrapperTest, MambaLoadersAndTheBatchModeCheck) {
  std::vector<std::uint8_t> bytes(6 * 4, 0x38);
  auto bad = fp8_ckpt_to_f8row(*gpu, bytes, 23, std::bit_cast<std::uint32_t>(0.5f), 4, 6);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "CUDA driver: fp8_ckpt_to_f8row: 23 bytes for [6, 4] e4m3");
  auto ok = fp8_ckpt_to_f8row(*gpu, bytes, 24, std::bit_cast<std::uint32_t>(0.5f), 4, 6);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data.len(), 24u);
  auto scales = gpu->to_host(ok->row_scales);
  ASSERT_TRUE(scales.has_value());
  EXPECT_EQ(*scales, std::vector<float>(6, 0.5f));

  for (int s : {406, 84, 59, 208, 305, 185, 184}) gpu->clear_slot_for_testing(s);
  EXPECT_EQ(nemotron_batch_missing_ops(*gpu, false),
            (std::vector<std::string>{"mamba_conv_seq", "attn_prefill", "embed_gather_batch", "gemm_f32",
                                      "moe_topk_sigmoid_batch"}));
  EXPECT_EQ(nemotron_batch_missing_ops(*gpu, true).back(), "quantize_e4m3_row");
}

// A speculative step of one DeltaNet layer through the engine's operations
// on the built-in pack: the verify pass convolves each row's drafts over its
// slot's window, splits, gates and runs the held rule; the commit keeps k of
// n drafts in the state and the window. Against the double-precision rule.
TEST(DeltaNetLayer, VerifyThenCommitKeepsOnlyAcceptedTokens) {
  test::fresh_device();
  pc::reset_dn_state_precision();
  auto opened = open_gpu(0);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const Gpu& g = **opened;
  const std::uint32_t hk = 1, hv = 2, d = 128, K = 4, hist = K - 1, rows = 2, slots_n = 3, T = 3, n = rows * T;
  const std::uint32_t C = static_cast<std::uint32_t>(pc::dn_mixed_channels(hk, hv, d));
  const std::uint64_t rec = pc::dn_state_elems(hv);
  std::mt19937 rng(9);
  auto rnd = [&](std::size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(rng);
    return v;
  };
  const auto w = rnd(C * K, -1, 1), a = rnd(hv, -3, -0.2f), dt_bias = rnd(hv, -1, 1);
  const auto windows0 = rnd(slots_n * hist * C, -1, 1), state0 = rnd(slots_n * rec, -0.3f, 0.3f);
  const auto x = rnd(n * C, -1, 1), alpha = rnd(n * hv, -2, 2), beta_in = rnd(n * hv, -2, 2);
  const std::vector<std::uint32_t> slot_ids = {2, 0}, accepted = {1, 3};

  auto upf = [&](const std::vector<float>& v) { return *g.upload_new<float>(v); };
  auto upu = [&](const std::vector<std::uint32_t>& v) { return *g.upload_new<std::uint32_t>(v); };
  auto pw = upf(w), pa = upf(a), pdt = upf(dt_bias), windows = upf(windows0), px = upf(x);
  auto palpha = upf(alpha), pbeta_in = upf(beta_in);
  auto ps = upu(slot_ids), pacc = upu(accepted);
  auto state = *g.upload_new<std::uint8_t>(
      std::span(reinterpret_cast<const std::uint8_t*>(state0.data()), state0.size() * 4));
  auto ext = *g.alloc<float>(rows * (hist + T) * C), conv = *g.alloc<float>(n * C);
  auto q = *g.alloc<float>(n * hv * d), k = *g.alloc<float>(n * hv * d), v = *g.alloc<float>(n * hv * d);
  auto gg = *g.alloc<float>(n * hv), bb = *g.alloc<float>(n * hv), out = *g.alloc<float>(n * hv * d);
  const Bytes sv = state.view();
  const U32 slots_v = ps.view();

  ASSERT_TRUE(conv_ext_build_slots(g, windows.view(), ps.view(), px.view(), ext.view(), rows, hist, T, C));
  ASSERT_TRUE(conv_chunk_ext(g, ext.view(), pw.view(), conv.view(), rows, hist, T, C, K));
  ASSERT_TRUE(deltanet_split_gqa_norm(g, conv.view(), q.view(), k.view(), v.view(), n, hk, hv, d));
  ASSERT_TRUE(delta_gate(g, palpha.view(), pbeta_in.view(), pa.view(), pdt.view(), gg.view(), bb.view(), n, hv));
  ASSERT_TRUE(gated_delta_verify_hold(g, q.view(), k.view(), v.view(), gg.view(), bb.view(), &slots_v, sv, out.view(),
                                      rows, T, hv, d));
  auto held = *g.to_host_range_u8(state, 0, state.len());
  EXPECT_EQ(std::memcmp(held.data(), state0.data(), held.size()), 0);  // verification changes nothing
  ASSERT_TRUE(gated_delta_commit_walk(g, k.view(), v.view(), gg.view(), bb.view(), &slots_v, pacc.view(), sv, rows, T,
                                      hv, d));
  ASSERT_TRUE(conv_commit_slots(g, ext.view(), windows.view(), ps.view(), pacc.view(), rows, hist, T, C));
  const auto got_out = *g.to_host(out);
  const auto got_windows = *g.to_host(windows);
  const auto bytes = *g.to_host_range_u8(state, 0, state.len());
  std::vector<float> got_state(state0.size());
  std::memcpy(got_state.data(), bytes.data(), bytes.size());

  for (std::uint32_t r = 0; r < rows; ++r) {
    SCOPED_TRACE(r);
    const std::uint32_t slot = slot_ids[r];
    std::vector<float> xr(x.begin() + r * T * C, x.begin() + (r + 1) * T * C);
    std::vector<double> win(windows0.begin() + slot * hist * C, windows0.begin() + (slot + 1) * hist * C);
    std::vector<double> win_acc = win;
    const auto conv_ref = testing::ref_causal_conv(xr, w, nullptr, T, C, K, win);
    std::vector<double> qr, kr, vr, gr, br;
    for (std::uint32_t t = 0; t < T; ++t) {
      std::vector<double> row(conv_ref.begin() + t * C, conv_ref.begin() + (t + 1) * C), qt, kt, vt;
      testing::ref_split_qkv(row, hk, hv, d, pc::kDnL2Eps, qt, kt, vt);
      qr.insert(qr.end(), qt.begin(), qt.end());
      kr.insert(kr.end(), kt.begin(), kt.end());
      vr.insert(vr.end(), vt.begin(), vt.end());
    }
    testing::ref_delta_gate(std::span(alpha).subspan(r * T * hv, T * hv), std::span(beta_in).subspan(r * T * hv, T * hv),
                            a, dt_bias, T, hv, gr, br);
    std::vector<double> s(state0.begin() + slot * rec, state0.begin() + (slot + 1) * rec);
    std::vector<double> s_acc = s;
    const auto ref_out = testing::ref_gated_delta(qr, kr, vr, gr, br, T, hv, d, pc::kDnQScale, s);
    const std::size_t vo = std::size_t{r} * T * hv * d;
    EXPECT_LT(testing::max_abs_diff(std::vector<float>(got_out.begin() + vo, got_out.begin() + vo + T * hv * d), ref_out),
              2e-4);
    // Only the accepted drafts reach the state and the window.
    const std::uint32_t keep = accepted[r];
    testing::ref_gated_delta(std::span(qr).first(keep * hv * d), std::span(kr).first(keep * hv * d),
                             std::span(vr).first(keep * hv * d), std::span(gr).first(keep * hv),
                             std::span(br).first(keep * hv), keep, hv, d, pc::kDnQScale, s_acc);
    EXPECT_LT(testing::max_abs_diff(std::vector<float>(got_state.begin() + slot * rec, got_state.begin() + (slot + 1) * rec),
                                    s_acc),
              1e-5);
    testing::ref_causal_conv(std::vector<float>(xr.begin(), xr.begin() + keep * C), w, nullptr, keep, C, K, win_acc);
    EXPECT_LT(testing::max_abs_diff(std::vector<float>(got_windows.begin() + slot * hist * C,
                                                       got_windows.begin() + (slot + 1) * hist * C),
                                    win_acc),
              1e-7);
  }
  // Slot 1 belongs to no row.
  EXPECT_EQ(std::vector<float>(got_state.begin() + rec, got_state.begin() + 2 * rec),
            std::vector<float>(state0.begin() + rec, state0.begin() + 2 * rec));
}

}  // namespace
}  // namespace quillet::engine::gpu
