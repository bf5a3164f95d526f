#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "packs/cuda/recurrent_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using namespace test;
using testing::max_abs_diff;

constexpr std::uint32_t kD = kDnHeadDim;

struct Rig {
  Device dev;
  DevPtr q, k, v, g, beta;
  explicit Rig(const DeltaInputs& in)
      : q(dev.upload(in.q)), k(dev.upload(in.k)), v(dev.upload(in.v)), g(dev.upload(in.g)), beta(dev.upload(in.beta)) {}
};

std::vector<double> slot_of(const std::vector<double>& all, std::uint32_t slot, std::uint32_t heads) {
  const std::uint64_t n = dn_state_elems(heads);
  return {all.begin() + slot * n, all.begin() + (slot + 1) * n};
}

TEST(GatedDeltaRecurrent, EveryStateClassFollowsTheReferenceThroughSlotsAndCheckpoints) {
  const std::uint32_t rows = 2, T = 4, H = 2, slots_n = 3;
  const auto in = make_delta_inputs(rows, T, H, 100);
  const std::vector<std::uint32_t> slots = {2, 0}, accepted = {2, 4}, restore_to = {1, 0};
  const auto start = random_floats(slots_n * dn_state_elems(H), 101, -0.5f, 0.5f);
  for (DnStatePrecision p : kAllClasses) {
    SCOPED_TRACE(dn_state_precision_name(p));
    StateClass cls(p);
    Rig rig(in);
    auto& dev = rig.dev;
    const auto bytes = encode_state(start, p);
    const auto decoded = decode_state(bytes, p);
    const std::uint64_t rec = dn_state_elems(H) * dn_state_elem_bytes(p);
    DevPtr state = dev.upload(bytes), snap = dev.alloc_bytes(rows * T * rec), ps = dev.upload(slots);
    DevPtr out = dev.alloc_bytes(in.q.size() * 4);
    ASSERT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, state, snap, out, 2, 4, 2, 128), 0);
    const auto got_out = dev.download<float>(out, in.q.size());
    const auto got_state = decode_state(dev.download<std::uint8_t>(state, slots_n * rec), p);
    const auto got_snap = decode_state(dev.download<std::uint8_t>(snap, rows * T * rec), p);
    for (std::uint32_t r = 0; r < rows; ++r) {
      auto s = slot_of(decoded, slots[r], H);
      const auto ri = row_inputs(in, r, T);
      const auto ref_out = ref_rule(ri, T, H, kD, s);
      const std::uint64_t vd = std::uint64_t{T} * H * kD;
      EXPECT_LT(max_abs_diff(std::vector<float>(got_out.begin() + r * vd, got_out.begin() + (r + 1) * vd), ref_out), 2e-4);
      EXPECT_LT(rel_diff(slot_of(got_state, slots[r], H), s), class_tolerance(p));
      // Checkpoint after token t = the reference after t + 1 tokens.
      for (std::uint32_t t = 0; t < T; ++t) {
        auto s_t = slot_of(decoded, slots[r], H);
        ref_rule(row_inputs(in, r, t + 1), t + 1, H, kD, s_t);
        EXPECT_LT(rel_diff(slot_of(got_snap, r * T + t, H), s_t), class_tolerance(p)) << r << " " << t;
      }
    }
    EXPECT_EQ(slot_of(got_state, 1, H), slot_of(decoded, 1, H));  // no row names slot 1

    // Restore: slot restore_to[r] takes row r's checkpoint after accepted[r] tokens.
    ASSERT_EQ(dev.call<78>(state, snap, dev.upload(restore_to), dev.upload(accepted), rows, T, H, kD), 0);
    const auto restored = decode_state(dev.download<std::uint8_t>(state, slots_n * rec), p);
    for (std::uint32_t r = 0; r < rows; ++r)
      EXPECT_EQ(slot_of(restored, restore_to[r], H), slot_of(got_snap, r * T + accepted[r] - 1, H)) << r;
  }
}

TEST(GatedDeltaRecurrent, RefusalsLeaveTheStateAlone) {
  const auto in = make_delta_inputs(1, 1, 2, 7);
  Rig rig(in);
  auto& dev = rig.dev;
  const auto start = random_floats(dn_state_elems(2), 8);
  DevPtr state = dev.upload(start), out = dev.alloc_bytes(in.q.size() * 4), ps = dev.upload(std::vector<std::uint32_t>{0});
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, 0ull, state, 0ull, out, 1, 1, 2, 64), 1);
  EXPECT_EQ(dev.call<437>(rig.q, rig.g, rig.beta, ps, state, out, 1, 1, 2, 64), 1);
  EXPECT_EQ(dev.call<462>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, state, out, 1, 1, 2, 64), 1);
  EXPECT_EQ(dev.call<463>(rig.k, rig.v, rig.g, rig.beta, ps, ps, state, 1, 1, 2, 64), 1);
  EXPECT_EQ(dev.call<321>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, state, out, 0ull, 0ull, 1, 2, 64), 1);
  EXPECT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, 0ull, state, 0ull, out, 1, 0, 2, 128), 0);
  EXPECT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, 0ull, state, 0ull, out, 1, 1, 0, 128), 0);
  EXPECT_EQ(dev.call<440>(rig.q, rig.g, 0u, 4, 0ull, rig.g, ps, state, out, 0, 1, 2, 128), 1);  // no decay vector
  EXPECT_EQ(dev.call<78>(state, state, ps, ps, 1u, 1u, 2u, 6u), 1);
  EXPECT_EQ(dev.call<78>(state, state, ps, ps, 1u, 1u, 0u, 6u), 0);
  EXPECT_TRUE(rt::take_launch_records().empty());
  EXPECT_EQ(dev.download<float>(state, start.size()), start);

  testing::ScopedEnv bad("QUILLET_DN_STATE_F16", "yes");
  reset_dn_state_precision();
  EXPECT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, 0ull, state, 0ull, out, 1, 1, 2, 128), 1);
  reset_dn_state_precision();
}

TEST(GatedDeltaRecurrent, PackedItemsAndFusedFormsMatchThePlainPath) {
  const std::uint32_t H = 4, hk = 2, slots_n = 3;
  // Packed: item 0 = rows 0..2 on slot 2, item 1 = row 3 on slot 0.
  const auto in = make_delta_inputs(1, 4, H, 30);
  Rig rig(in);
  auto& dev = rig.dev;
  const auto start = random_floats(slots_n * dn_state_elems(H), 31, -0.5f, 0.5f);
  const std::vector<std::uint32_t> desc = {0, 3, 2, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0};
  const std::uint64_t rec = dn_state_elems(H);
  DevPtr state = dev.upload(start), out = dev.alloc_bytes(in.q.size() * 4);
  DevPtr c1 = dev.alloc_bytes(4 * rec * 4), c2 = dev.alloc_bytes(4 * rec * 4);
  ASSERT_EQ(dev.call<321>(rig.q, rig.k, rig.v, rig.g, rig.beta, dev.upload(desc), state, out, c1, c2, 2, 4, 128), 0);
  const auto got_out = dev.download<float>(out, in.q.size());
  const auto got_state = dev.download<float>(state, slots_n * rec);
  const auto after = dev.download<float>(c1, 4 * rec), before = dev.download<float>(c2, 4 * rec);
  std::vector<double> all(start.begin(), start.end());
  // The plain launcher over the same tokens, one item at a time.
  DevPtr state2 = dev.upload(start), out2 = dev.alloc_bytes(in.q.size() * 4);
  for (auto [first, count, slot] : {std::array<std::uint32_t, 3>{0, 3, 2}, std::array<std::uint32_t, 3>{3, 1, 0}}) {
    const std::uint64_t vo = std::uint64_t{first} * H * kD * 4, go = std::uint64_t{first} * H * 4;
    ASSERT_EQ(dev.call<74>(rig.q + vo, rig.k + vo, rig.v + vo, rig.g + go, rig.beta + go, 0ull,
                           state2 + slot * rec * 4, 0ull, out2 + vo, 1, static_cast<std::int32_t>(count), 4, 128),
              0);
  }
  EXPECT_EQ(got_out, dev.download<float>(out2, in.q.size()));
  EXPECT_EQ(got_state, dev.download<float>(state2, slots_n * rec));
  // copy2 = the state before each row's token, copy1 = after it.
  EXPECT_EQ(std::vector<float>(before.begin(), before.begin() + rec), std::vector<float>(start.begin() + 2 * rec, start.begin() + 3 * rec));
  EXPECT_EQ(std::vector<float>(after.begin() + 2 * rec, after.begin() + 3 * rec),
            std::vector<float>(got_state.begin() + 2 * rec, got_state.begin() + 3 * rec));
  EXPECT_EQ(std::vector<float>(before.begin() + rec, before.begin() + 2 * rec), std::vector<float>(after.begin(), after.begin() + rec));

  // Fused forms: the mixed row split and normalised inside, gates given or
  // computed from raw alpha/beta columns of a wider plane.
  const std::uint32_t rows = 3;
  const std::uint64_t width = dn_mixed_channels(hk, H, kD);
  auto mixed = random_floats(rows * width, 40);
  auto alpha = random_floats(rows * H, 41, -3, 3), beta_in = random_floats(rows * H, 42, -3, 3);
  auto a = random_floats(H, 43, -4, -0.2f), dt_bias = random_floats(H, 44);
  const std::uint32_t pitch = 3 * H, col = H / 2;  // alpha at column col, beta right after
  std::vector<float> plane(rows * pitch, 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t h = 0; h < H; ++h) {
      plane[r * pitch + col + h] = alpha[r * H + h];
      plane[r * pitch + col + H + h] = beta_in[r * H + h];
    }
  const std::vector<std::uint32_t> slots = {1, 2, 0};
  const std::uint64_t n = std::uint64_t{rows} * H * kD;
  DevPtr px = dev.upload(mixed), ps = dev.upload(slots);
  DevPtr q = dev.alloc_bytes(n * 4), k = dev.alloc_bytes(n * 4), v = dev.alloc_bytes(n * 4);
  DevPtr g = dev.alloc_bytes(rows * H * 4), beta = dev.alloc_bytes(rows * H * 4);
  ASSERT_EQ(dev.call<73>(px, q, k, v, 3, 2, 4, kD), 0);
  ASSERT_EQ(dev.call<44>(dev.upload(alpha), dev.upload(beta_in), dev.upload(a), dev.upload(dt_bias), g, beta, rows, H), 0);
  DevPtr s_plain = dev.upload(start), s_f = dev.upload(start), s_fg = dev.upload(start);
  DevPtr o_plain = dev.alloc_bytes(n * 4), o_f = dev.alloc_bytes(n * 4), o_fg = dev.alloc_bytes(n * 4);
  ASSERT_EQ(dev.call<74>(q, k, v, g, beta, ps, s_plain, 0ull, o_plain, 3, 1, 4, 128), 0);
  ASSERT_EQ(dev.call<437>(px, g, beta, ps, s_f, o_f, 3, 2, 4, 128), 0);
  ASSERT_EQ(dev.call<440>(px, dev.upload(plane), col, static_cast<std::int32_t>(pitch), dev.upload(a), dev.upload(dt_bias),
                          ps, s_fg, o_fg, 3, 2, 4, 128),
            0);
  const auto ref_o = dev.download<float>(o_plain, n);
  const auto ref_s = dev.download<float>(s_plain, slots_n * rec);
  EXPECT_LT(max_abs_diff(dev.download<float>(o_f, n), ref_o), 1e-6);
  EXPECT_LT(max_abs_diff(dev.download<float>(s_f, slots_n * rec), ref_s), 1e-6);
  EXPECT_LT(max_abs_diff(dev.download<float>(o_fg, n), ref_o), 1e-6);
  EXPECT_LT(max_abs_diff(dev.download<float>(s_fg, slots_n * rec), ref_s), 1e-6);
}

TEST(GatedDeltaVerify, HoldLeavesTheStateAndCommitKeepsOnlyAcceptedTokens) {
  const std::uint32_t rows = 3, T = 4, H = 2, slots_n = 4;
  const auto in = make_delta_inputs(rows, T, H, 50);
  const std::vector<std::uint32_t> slots = {3, 0, 2};
  const auto start = random_floats(slots_n * dn_state_elems(H), 51, -0.5f, 0.5f);
  for (DnStatePrecision p : {DnStatePrecision::F32, DnStatePrecision::F16, DnStatePrecision::E4m3}) {
    SCOPED_TRACE(dn_state_precision_name(p));
    StateClass cls(p);
    Rig rig(in);
    auto& dev = rig.dev;
    const auto bytes = encode_state(start, p);
    const std::uint64_t rec = dn_state_elems(H) * dn_state_elem_bytes(p);
    DevPtr state = dev.upload(bytes), ps = dev.upload(slots), out = dev.alloc_bytes(in.q.size() * 4);
    ASSERT_EQ(dev.call<462>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, state, out, 3, 4, 2, 128), 0);
    EXPECT_EQ(dev.download<std::uint8_t>(state, slots_n * rec), bytes);  // bit-identical
    // The same outputs as the committing launcher on a copy.
    DevPtr copy = dev.upload(bytes), out2 = dev.alloc_bytes(in.q.size() * 4);
    ASSERT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, copy, 0ull, out2, 3, 4, 2, 128), 0);
    EXPECT_EQ(dev.download<float>(out, in.q.size()), dev.download<float>(out2, in.q.size()));

    // Commit 0, 1 and all 4 tokens: equals feeding exactly those tokens.
    const std::vector<std::uint32_t> accepted = {0, 1, 4};
    ASSERT_EQ(dev.call<463>(rig.k, rig.v, rig.g, rig.beta, ps, dev.upload(accepted), state, 3, 4, 2, 128), 0);
    const auto got = dev.download<std::uint8_t>(state, slots_n * rec);
    const std::uint64_t eb = dn_state_elem_bytes(p);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::vector<std::uint8_t> want(bytes.begin() + slots[r] * rec, bytes.begin() + (slots[r] + 1) * rec);
      if (accepted[r] > 0) {
        // Row r alone, accepted[r] tokens, through the plain launcher.
        const std::uint64_t t0 = std::uint64_t{r} * T;
        DevPtr one = dev.upload(want), o = dev.alloc_bytes(T * H * kD * 4);
        const std::uint64_t vo = t0 * H * kD * 4, go = t0 * H * 4;
        ASSERT_EQ(dev.call<74>(rig.q + vo, rig.k + vo, rig.v + vo, rig.g + go, rig.beta + go, 0ull, one, 0ull, o, 1,
                               static_cast<std::int32_t>(accepted[r]), 2, 128),
                  0);
        want = dev.download<std::uint8_t>(one, rec);
      }
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + slots[r] * rec, got.begin() + (slots[r] + 1) * rec), want) << r;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 1 * rec, got.begin() + 2 * rec),
              std::vector<std::uint8_t>(bytes.begin() + 1 * rec, bytes.begin() + 2 * rec));
    (void)eb;
  }
}

TEST(GatedDeltaStep, OlderSingleStepFormsTakeAnyWidthUpTo128) {
  const std::uint32_t H = 3, d = 64, T = 3;
  const auto in = make_delta_inputs(1, T, H, 60, d);
  Rig rig(in);
  auto& dev = rig.dev;
  const auto start = random_floats(H * d * d, 61, -0.5f, 0.5f);
  std::vector<double> ref_state(start.begin(), start.end());
  const auto ref_out = ref_rule(row_inputs(in, 0, T), T, H, d, ref_state);
  DevPtr state = dev.upload(start), out = dev.alloc_bytes(in.q.size() * 4);
  ASSERT_EQ(dev.call<42>(rig.q, rig.k, rig.v, rig.g, rig.beta, state, out, T, H, d), 0);
  EXPECT_LT(max_abs_diff(dev.download<float>(out, in.q.size()), ref_out), 1e-4);
  EXPECT_LT(max_abs_diff(dev.download<float>(state, start.size()), ref_state), 1e-4);
  // Out of place (slot 61): same result, the input state untouched.
  DevPtr s_in = dev.upload(start), s_out = dev.alloc_bytes(start.size() * 4);
  ASSERT_EQ(dev.call<61>(rig.q, rig.k, rig.v, rig.g, rig.beta, s_in, out, s_out, T, H, d), 0);
  EXPECT_LT(max_abs_diff(dev.download<float>(s_out, start.size()), ref_state), 1e-4);
  EXPECT_EQ(dev.download<float>(s_in, start.size()), start);
  // Slot 69: T rows of one token each, all on slot 1 of two in turn would
  // race, so each row gets its own slot.
  DevPtr states = dev.upload(random_floats(T * H * d * d, 62)), ps = dev.upload(std::vector<std::uint32_t>{2, 0, 1});
  EXPECT_EQ(dev.call<69>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, states, out, T, H, d), 0);
  EXPECT_EQ(dev.call<69>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, states, out, T, H, 129u), 1);
  EXPECT_EQ(dev.call<61>(rig.q, rig.k, rig.v, rig.g, rig.beta, s_in, out, s_out, T, H, 129u), 1);
  {
    StateClass f8(DnStatePrecision::E4m3);
    EXPECT_EQ(dev.call<42>(rig.q, rig.k, rig.v, rig.g, rig.beta, state, out, 0u, 0u, 0u), 1);  // f32 states only
  }
}

TEST(GatedDeltaRecurrent, SameBitsWithAnyWorkerCount) {
  const auto in = make_delta_inputs(4, 3, 4, 90);
  const auto start = random_floats(4 * dn_state_elems(4), 91, -0.5f, 0.5f);
  const auto chunk_in = make_delta_inputs(1, 200, 4, 92);
  std::vector<float> ref_out, ref_state, ref_chunk_out, ref_chunk_state;
  for (unsigned workers : {1u, 4u, 16u}) {
    SCOPED_TRACE(workers);
    Rig rig(in);
    auto& dev = rig.dev;
    rt::set_worker_threads(workers);
    DevPtr state = dev.upload(start), out = dev.alloc_bytes(in.q.size() * 4);
    DevPtr ps = dev.upload(std::vector<std::uint32_t>{3, 1, 0, 2});
    ASSERT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, ps, state, 0ull, out, 4, 3, 4, 128), 0);
    // A chunked prefill of one sequence on slot 0.
    const auto sc = dn_chunk_scratch_bytes(dn_chunk_count(200), 4);
    DevPtr cq = dev.upload(chunk_in.q), ck = dev.upload(chunk_in.k), cv = dev.upload(chunk_in.v),
           cg = dev.upload(chunk_in.g), cb = dev.upload(chunk_in.beta), cout = dev.alloc_bytes(chunk_in.q.size() * 4);
    ASSERT_EQ(dev.call<88>(cq, ck, cv, cg, cb, state, cout, dev.alloc_bytes(sc.w1), dev.alloc_bytes(sc.w2),
                           dev.alloc_bytes(sc.w3), dev.alloc_bytes(sc.w4), 200, 4, 128),
              0);
    auto o = dev.download<float>(out, in.q.size()), s = dev.download<float>(state, start.size());
    auto co = dev.download<float>(cout, chunk_in.q.size());
    if (workers == 1) {
      ref_out = o;
      ref_state = s;
      ref_chunk_out = co;
    } else {
      EXPECT_EQ(o, ref_out);
      EXPECT_EQ(s, ref_state);
      EXPECT_EQ(co, ref_chunk_out);
    }
    rt::set_worker_threads(0);
  }
}

TEST(GatedDeltaRecurrent, VectorLevelsAvx2AndAvx512AgreeBitForBit) {
  const auto levels = simd::available_levels();
  if (levels.back() != simd::Level::Avx512) GTEST_SKIP() << "needs AVX-512";
  const auto in = make_delta_inputs(2, 3, 4, 95);
  const auto chunk_in = make_delta_inputs(1, 150, 4, 96);
  const auto start = random_floats(2 * dn_state_elems(4), 97, -0.5f, 0.5f);
  std::vector<float> results[2];
  for (int i = 0; i < 2; ++i) {
    simd::ScopedLevel level(i == 0 ? simd::Level::Avx2 : simd::Level::Avx512);
    StateClass cls(DnStatePrecision::F16);
    Rig rig(in);
    auto& dev = rig.dev;
    DevPtr state = dev.upload(encode_state(start, DnStatePrecision::F16)), out = dev.alloc_bytes(in.q.size() * 4);
    ASSERT_EQ(dev.call<74>(rig.q, rig.k, rig.v, rig.g, rig.beta, 0ull, state, 0ull, out, 2, 3, 4, 128), 0);
    const auto sc = dn_chunk_scratch_bytes(dn_chunk_count(150), 4);
    DevPtr cout = dev.alloc_bytes(chunk_in.q.size() * 4);
    ASSERT_EQ(dev.call<88>(dev.upload(chunk_in.q), dev.upload(chunk_in.k), dev.upload(chunk_in.v), dev.upload(chunk_in.g),
                           dev.upload(chunk_in.beta), state, cout, dev.alloc_bytes(sc.w1), dev.alloc_bytes(sc.w2),
                           dev.alloc_bytes(sc.w3), dev.alloc_bytes(sc.w4), 150, 4, 128),
              0);
    results[i] = dev.download<float>(out, in.q.size());
    const auto co = dev.download<float>(cout, chunk_in.q.size());
    results[i].insert(results[i].end(), co.begin(), co.end());
    const auto st = dev.download<float>(state, start.size() / 2);  // f16 bits, two a float
    results[i].insert(results[i].end(), st.begin(), st.end());
  }
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace quillet::packs::cuda
