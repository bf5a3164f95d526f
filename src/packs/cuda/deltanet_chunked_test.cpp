#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packs/cuda/recurrent_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using namespace test;
using testing::max_abs_diff;

constexpr std::uint32_t kD = kDnHeadDim;
using Env = std::vector<std::pair<const char*, const char*>>;

const char* const kDncSwitches[] = {"QUILLET_DNC_S1MMA", "QUILLET_DNC_S1PREC", "QUILLET_DNC_S1RS",
                                    "QUILLET_DNC_DWB16", "QUILLET_DNC_MMA",    "QUILLET_DNC_MMA_G",
                                    "QUILLET_DNC_G",     "QUILLET_DNC_SCAN",   "QUILLET_DNC_SPLIT",
                                    "QUILLET_DNC_FLA",   "QUILLET_NO_DNC_MMA_V2", "QUILLET_DNC_RS"};

struct Result {
  int status = -1;
  std::vector<float> out;
  std::vector<double> state;
  std::vector<std::string> kernels;
  std::vector<rt::LaunchRecord> launches;
};

struct Scratch {
  DevPtr w1, w2, w3, w4;
};
Scratch scratch(Device& dev, std::uint64_t chunks, std::uint32_t heads) {
  const auto b = dn_chunk_scratch_bytes(chunks, heads);
  return {dev.alloc_bytes(b.w1), dev.alloc_bytes(b.w2), dev.alloc_bytes(b.w3), dev.alloc_bytes(b.w4)};
}

// One dense chunked call (slot 88, or 264 with v in bf16) under `env`.
Result run_dense(const Env& env, const DeltaInputs& in, const std::vector<float>& start, DnStatePrecision p,
                 bool vb16 = false, std::int32_t d = 128) {
  testing::ScopedEnv scoped;
  for (const char* n : kDncSwitches) scoped.unset(n);
  for (auto [n, v] : env) scoped.set(n, v);
  StateClass cls(p);
  Device dev;
  rt::set_launch_logging(true);
  const auto bytes = encode_state(start, p);
  DevPtr state = dev.upload(bytes), out = dev.alloc_bytes(in.q.size() * 4);
  DevPtr v;
  if (vb16) {
    std::vector<std::uint16_t> vb(in.v.size());
    for (std::size_t i = 0; i < vb.size(); ++i) vb[i] = numeric::f32_to_bf16(in.v[i]);
    v = dev.upload(vb);
  } else {
    v = dev.upload(in.v);
  }
  const auto sc = scratch(dev, dn_chunk_count(in.tokens), in.heads);
  Result r;
  const auto T = static_cast<std::int32_t>(in.tokens), H = static_cast<std::int32_t>(in.heads);
  if (vb16)
    r.status = dev.call<264>(dev.upload(in.q), dev.upload(in.k), v, dev.upload(in.g), dev.upload(in.beta), state, out,
                             sc.w1, sc.w2, sc.w3, sc.w4, T, H, d);
  else
    r.status = dev.call<88>(dev.upload(in.q), dev.upload(in.k), v, dev.upload(in.g), dev.upload(in.beta), state, out,
                            sc.w1, sc.w2, sc.w3, sc.w4, T, H, d);
  dev.sync();
  r.out = dev.download<float>(out, in.q.size());
  r.state = decode_state(dev.download<std::uint8_t>(state, bytes.size()), p);
  r.launches = rt::take_launch_records();
  for (const auto& l : r.launches) r.kernels.push_back(l.kernel);
  return r;
}

struct Ref {
  std::vector<double> out, state;
};
Ref reference(const DeltaInputs& in, const std::vector<double>& start) {
  Ref r{{}, start};
  r.out = ref_rule(row_inputs(in, 0, in.tokens), in.tokens, in.heads, kD, r.state);
  return r;
}

TEST(GatedDeltaChunked, EveryChunkCountEqualsTheTokenByTokenRule) {
  const std::uint32_t H = 2;
  for (std::uint32_t T : {1u, 63u, 64u, 65u, 130u, 200u}) {
    SCOPED_TRACE(T);
    const auto in = make_delta_inputs(1, T, H, 200 + T);
    const auto start = random_floats(dn_state_elems(H), 300 + T, -0.5f, 0.5f);
    const auto ref = reference(in, {start.begin(), start.end()});
    const auto got = run_dense({}, in, start, DnStatePrecision::F32);
    ASSERT_EQ(got.status, 0);
    EXPECT_LT(max_abs_diff(got.out, ref.out), 1e-3);
    EXPECT_LT(rel_diff(got.state, ref.state), 1e-4);
    // Default route: stage 1 k0287 over (NC, H), stage 2 k0290<32u> over (H, 4).
    ASSERT_EQ(got.kernels, (std::vector<std::string>{"k0287", "k0290<32u>"}));
    EXPECT_EQ(got.launches[0].grid.x, (T + 63) / 64);
    EXPECT_EQ(got.launches[0].grid.y, H);
    EXPECT_EQ(got.launches[1].grid.x, H);
    EXPECT_EQ(got.launches[1].grid.y, 4u);
  }
}

TEST(GatedDeltaChunked, StateClassesAndBf16ValuesFollowTheReference) {
  const std::uint32_t H = 2, T = 130;
  const auto in = make_delta_inputs(1, T, H, 400);
  const auto start = random_floats(dn_state_elems(H), 401, -0.5f, 0.5f);
  for (DnStatePrecision p : kAllClasses) {
    SCOPED_TRACE(dn_state_precision_name(p));
    const auto decoded = decode_state(encode_state(start, p), p);
    const auto ref = reference(in, decoded);
    const auto got = run_dense({}, in, start, p);
    ASSERT_EQ(got.status, 0);  // the plain scan serves every state class
    EXPECT_LT(max_abs_diff(got.out, ref.out), 1e-3);
    EXPECT_LT(rel_diff(got.state, ref.state), class_tolerance(p));
  }
  // v in bf16: the reference sees the same rounded values.
  DeltaInputs rounded = in;
  for (auto& x : rounded.v) x = numeric::bf16_to_f32(numeric::f32_to_bf16(x));
  const auto ref = reference(rounded, {start.begin(), start.end()});
  const auto got = run_dense({}, in, start, DnStatePrecision::F32, true);
  ASSERT_EQ(got.status, 0);
  EXPECT_LT(max_abs_diff(got.out, ref.out), 1e-3);
  EXPECT_LT(rel_diff(got.state, ref.state), 1e-4);
}

TEST(GatedDeltaChunked, EverySwitchedVariantEqualsTheTokenByTokenRule) {
  const std::uint32_t H = 2, T = 300;  // 5 chunks: every form is eligible
  const auto in = make_delta_inputs(1, T, H, 500);
  const auto start = random_floats(dn_state_elems(H), 501, -0.5f, 0.5f);
  const auto ref = reference(in, {start.begin(), start.end()});
  struct Case {
    Env env;
    std::vector<std::string> kernels;
    double tol;  // of the outputs; the state is held to tol / 10 relative (bf16 work tiles: tol / 3)
  } cases[] = {
      {{{"QUILLET_DNC_G", "8"}}, {"k0287", "k0290<8u>"}, 1e-3},
      {{{"QUILLET_DNC_MMA", "1"}}, {"k0287", "k0292<1, 16u, float, true, true, float>"}, 1e-3},
      {{{"QUILLET_DNC_MMA", "3"}, {"QUILLET_DNC_MMA_G", "32"}}, {"k0287", "k0292<3, 32u, float, true, true, float>"}, 1e-3},
      {{{"QUILLET_DNC_MMA", "1"}, {"QUILLET_NO_DNC_MMA_V2", "1"}}, {"k0287", "k0291<1, 16u, float>"}, 1e-3},
      {{{"QUILLET_DNC_MMA", "1"}, {"QUILLET_DNC_SCAN", "1"}},
       {"k0287", "k0284<1>", "k0285<1>", "k0286<1>", "k0291<1, 16u, float>"}, 2e-3},
      {{{"QUILLET_DNC_MMA", "1"}, {"QUILLET_DNC_MMA_G", "32"}, {"QUILLET_DNC_SPLIT", "1"}},
       {"k0287", "k0294<1, float>", "k0282<1>"}, 1e-3},
      {{{"QUILLET_DNC_MMA", "1"}, {"QUILLET_DNC_FLA", "1"}},
       {"k0287", "k0292<1, 16u, float, false, true, float>", "k0292<1, 16u, float, true, false, float>"}, 1e-3},
      {{{"QUILLET_DNC_S1MMA", "1"}, {"QUILLET_DNC_MMA", "1"}},
       {"k0289<3, float, float, float, float>", "k0292<1, 16u, float, true, true, float>"}, 1e-3},
      {{{"QUILLET_DNC_S1MMA", "1"}, {"QUILLET_DNC_DWB16", "1"}, {"QUILLET_DNC_MMA", "1"}, {"QUILLET_DNC_MMA_G", "32"}},
       {"k0289<3, float, __nv_bfloat16, float, float>", "k0292<1, 32u, float, true, true, __nv_bfloat16>"}, 3e-2},
      {{{"QUILLET_DNC_RS", "1"}, {"QUILLET_DNC_S1MMA", "1"}, {"QUILLET_DNC_S1PREC", "1"}},
       {"k0289<1, float, __nv_bfloat16, float, __nv_bfloat16>", "k0293<float>"}, 3e-2},
      {{{"QUILLET_DNC_RS", "1"}, {"QUILLET_DNC_S1MMA", "1"}, {"QUILLET_DNC_S1RS", "1"}},
       {"k0288<float, 0, false>", "k0293<float>"}, 3e-2},
      // The scan's exclusion reads presence: "0" keeps the RS form off.
      {{{"QUILLET_DNC_RS", "1"}, {"QUILLET_DNC_S1MMA", "1"}, {"QUILLET_DNC_SCAN", "0"}},
       {"k0289<3, float, float, float, float>", "k0290<32u>"}, 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernels.back());
    const auto got = run_dense(c.env, in, start, DnStatePrecision::F32);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.kernels, c.kernels);
    EXPECT_LT(max_abs_diff(got.out, ref.out), c.tol);
    EXPECT_LT(rel_diff(got.state, ref.state), c.tol / (c.tol > 1e-2 ? 3 : 10));
  }
}

TEST(GatedDeltaChunked, RefusalsAndFailedTemporaries) {
  const auto in = make_delta_inputs(1, 300, 2, 600);
  const auto start = random_floats(dn_state_elems(2), 601);
  EXPECT_EQ(run_dense({}, in, start, DnStatePrecision::F32, false, 64).status, 1);
  {
    // A failed temporary of the segment scan: status 2 after stage 1, the state untouched.
    testing::ScopedEnv env;
    env.set("QUILLET_DNC_MMA", "1").set("QUILLET_DNC_SCAN", "1");
    Device dev;
    const auto sc = scratch(dev, 5, 2);
    DevPtr st = dev.upload(start), out = dev.alloc_bytes(in.q.size() * 4), any = dev.upload(in.q);
    rt::inject_fault(rt::Api::MallocAsync, 2, rt::FaultMode::Nth, 3);
    EXPECT_EQ(dev.call<88>(any, any, any, any, any, st, out, sc.w1, sc.w2, sc.w3, sc.w4, 300, 2, 128), 2);
    rt::clear_faults();
    EXPECT_EQ(rt::cuda_get_last_error(), 0);
    EXPECT_EQ(dev.download<float>(st, start.size()), start);
    EXPECT_EQ(rt::memory_stats().live_allocations, 7u);  // st, out, any and the four scratch planes
  }
}

TEST(GatedDeltaChunked, PackedSequencesUseTheirOwnSlots) {
  const std::uint32_t H = 4, hk = 2, slots_n = 4;
  const std::uint32_t lens[] = {130, 64, 200}, slot_of_seq[] = {3, 0, 2};
  std::uint32_t T = 0;
  for (auto l : lens) T += l;
  const auto in = make_delta_inputs(1, T, H, 700);
  const auto start = random_floats(slots_n * dn_state_elems(H), 701, -0.5f, 0.5f);
  // Chunk map, then the sequence map at word 2 x chunks.
  std::vector<std::uint32_t> table, seqs;
  std::uint32_t first = 0, chunks = 0;
  for (std::uint32_t s = 0; s < 3; ++s) {
    seqs.insert(seqs.end(), {chunks, lens[s], static_cast<std::uint32_t>(slot_of_seq[s] * dn_state_elems(H)), first});
    for (std::uint32_t o = 0; o < lens[s]; o += 64, ++chunks) table.insert(table.end(), {first + o, std::min(64u, lens[s] - o)});
    first += lens[s];
  }
  table.insert(table.end(), seqs.begin(), seqs.end());

  auto run = [&](const Env& env, bool compact, const DeltaInputs& data, std::int32_t kh) {
    testing::ScopedEnv scoped;
    for (const char* n : kDncSwitches) scoped.unset(n);
    for (auto [n, v] : env) scoped.set(n, v);
    Device dev;
    DevPtr st = dev.upload(start), out = dev.alloc_bytes(data.v.size() * 4), desc = dev.upload(table);
    const auto sc = scratch(dev, chunks, H);
    const DevPtr q = dev.upload(data.q), k = dev.upload(data.k), v = dev.upload(data.v), g = dev.upload(data.g),
                 b = dev.upload(data.beta);
    const int status =
        compact ? dev.call<449>(q, k, v, g, b, st, out, sc.w1, sc.w2, sc.w3, sc.w4, desc, static_cast<std::int32_t>(chunks),
                                desc + 8ull * chunks, 3, static_cast<std::int32_t>(T), 4, kh, 128)
                : dev.call<323>(q, k, v, g, b, st, out, sc.w1, sc.w2, sc.w3, sc.w4, desc, static_cast<std::int32_t>(chunks),
                                desc + 8ull * chunks, 3, static_cast<std::int32_t>(T), 4, 128);
    return std::make_tuple(status, dev.download<float>(out, data.v.size()), dev.download<float>(st, start.size()));
  };
  EXPECT_EQ(std::get<0>(run({}, false, in, 0)), 801);  // the varlen form is not engaged
  const Env rs = {{"QUILLET_DNC_RS", "1"}, {"QUILLET_DNC_S1MMA", "1"}};
  auto [status, out, state] = run(rs, false, in, 0);
  ASSERT_EQ(status, 0);
  std::vector<double> want_state(start.begin(), start.end());
  std::uint32_t t0 = 0;
  for (std::uint32_t s = 0; s < 3; ++s) {
    DeltaInputs one = make_delta_inputs(1, lens[s], H, 1);
    const std::uint64_t vd = std::uint64_t{H} * kD;
    one.q.assign(in.q.begin() + t0 * vd, in.q.begin() + (t0 + lens[s]) * vd);
    one.k.assign(in.k.begin() + t0 * vd, in.k.begin() + (t0 + lens[s]) * vd);
    one.v.assign(in.v.begin() + t0 * vd, in.v.begin() + (t0 + lens[s]) * vd);
    one.g.assign(in.g.begin() + t0 * H, in.g.begin() + (t0 + lens[s]) * H);
    one.beta.assign(in.beta.begin() + t0 * H, in.beta.begin() + (t0 + lens[s]) * H);
    const std::uint64_t n = dn_state_elems(H);
    std::vector<double> s0(want_state.begin() + slot_of_seq[s] * n, want_state.begin() + (slot_of_seq[s] + 1) * n);
    const auto ref = reference(one, s0);
    std::copy(ref.state.begin(), ref.state.end(), want_state.begin() + slot_of_seq[s] * n);
    EXPECT_LT(max_abs_diff(std::vector<float>(out.begin() + t0 * vd, out.begin() + (t0 + lens[s]) * vd), ref.out), 3e-2) << s;
    t0 += lens[s];
  }
  EXPECT_LT(rel_diff(state, want_state), 3e-3);

  // Compact key heads: q and k hold 2 key heads; value heads 0,1 read key head 0.
  DeltaInputs compact = in;
  compact.q.clear();
  compact.k.clear();
  for (std::uint32_t t = 0; t < T; ++t)
    for (std::uint32_t kh = 0; kh < hk; ++kh) {
      const std::uint64_t o = (std::uint64_t{t} * H + kh * (H / hk)) * kD;
      compact.q.insert(compact.q.end(), in.q.begin() + o, in.q.begin() + o + kD);
      compact.k.insert(compact.k.end(), in.k.begin() + o, in.k.begin() + o + kD);
    }
  DeltaInputs expanded = in;  // the full layout those compact heads stand for
  for (std::uint32_t t = 0; t < T; ++t)
    for (std::uint32_t h = 0; h < H; ++h) {
      const std::uint64_t src = (std::uint64_t{t} * hk + h / (H / hk)) * kD, dst = (std::uint64_t{t} * H + h) * kD;
      std::copy_n(compact.q.begin() + src, kD, expanded.q.begin() + dst);
      std::copy_n(compact.k.begin() + src, kD, expanded.k.begin() + dst);
    }
  EXPECT_EQ(std::get<0>(run(rs, true, compact, 2)), 801);  // needs the RS stage 1
  Env rs1 = rs;
  rs1.emplace_back("QUILLET_DNC_S1RS", "1");
  EXPECT_EQ(std::get<0>(run(rs1, true, compact, 3)), 801);  // 3 does not divide 4
  auto [cs, cout, cstate] = run(rs1, true, compact, 2);
  ASSERT_EQ(cs, 0);
  auto [fs, fout, fstate] = run(rs1, false, expanded, 0);
  ASSERT_EQ(fs, 0);
  EXPECT_EQ(cout, fout);
  EXPECT_EQ(cstate, fstate);
}

}  // namespace
}  // namespace quillet::packs::cuda
