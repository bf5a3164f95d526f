#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/sampling_math.hpp"
#include "simd/level.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using sampling::SampleRow;
using sampling::SampleTrunc;
using test::Device;
using test::launched_kernels;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

float uniform(std::mt19937& rng) { return static_cast<float>(rng() >> 8) * 0x1p-24f; }

// Logit rows of width v, all minus infinity except `tokens` (id -> logit).
std::vector<float> sparse_rows(std::uint32_t rows, std::uint32_t v, const std::map<std::uint32_t, float>& tokens) {
  std::vector<float> out(std::size_t{rows} * v, kNegInf);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (auto [id, logit] : tokens) out[std::size_t{r} * v + id] = logit;
  return out;
}

// Pearson statistic of observed counts against probabilities; tokens outside
// `probs` must never be drawn.
double chi_square(const std::vector<std::uint32_t>& drawn, const std::map<std::uint32_t, double>& probs) {
  std::map<std::uint32_t, double> counts;
  for (auto t : drawn) {
    EXPECT_TRUE(probs.count(t)) << "token " << t << " lies outside the allowed set";
    counts[t] += 1;
  }
  double stat = 0;
  for (auto [id, p] : probs) {
    const double e = p * drawn.size();
    stat += (counts[id] - e) * (counts[id] - e) / e;
  }
  return stat;
}

// A loose bound far in the tail for `dof` degrees of freedom.
double chi_bound(std::size_t dof) { return dof + 6.0 * std::sqrt(2.0 * dof) + 6.0; }

std::map<std::uint32_t, double> softmax_of(const std::map<std::uint32_t, float>& tokens, double inv_t) {
  double m = -1e300, z = 0;
  for (auto [id, l] : tokens) m = std::max(m, double(l));
  std::map<std::uint32_t, double> p;
  for (auto [id, l] : tokens) z += p[id] = std::exp((l - m) * inv_t);
  for (auto& [id, v] : p) v /= z;
  return p;
}

struct SamplerRun {
  std::vector<std::uint32_t> tokens;
  std::vector<std::string> kernels;
};

// Draws `draws` tokens, `rows` rows a launch, each row with its own uniform.
template <int Slot>
SamplerRun run_sampler(Device& dev, std::uint32_t rows, std::uint32_t v, const std::map<std::uint32_t, float>& tokens,
                       std::uint32_t mode, float inv_t, SampleTrunc trunc, std::uint32_t draws, std::uint32_t seed) {
  std::mt19937 rng(seed);
  DevPtr logits = dev.upload(sparse_rows(rows, v, tokens));
  DevPtr tp = dev.upload(std::vector<SampleTrunc>(rows, trunc));
  DevPtr out = dev.alloc_bytes(rows * 4);
  SamplerRun run;
  rt::set_launch_logging(true);
  for (std::uint32_t done = 0; done < draws; done += rows) {
    std::vector<SampleRow> par(rows);
    for (auto& p : par) p = SampleRow{inv_t, uniform(rng), mode, 0};
    DevPtr pp = dev.upload(par);
    int st = 0;
    if constexpr (Slot == 142) st = dev.call<142>(logits, pp, out, rows, v);
    if constexpr (Slot == 435) st = dev.call<435>(logits, pp, tp, out, rows, v);
    if constexpr (Slot == 436) st = dev.call<436>(logits, pp, tp, out, rows, v);
    EXPECT_EQ(st, 0);
    auto got = dev.download<std::uint32_t>(out, rows);
    run.tokens.insert(run.tokens.end(), got.begin(), got.end());
    auto names = launched_kernels();
    if (run.kernels.empty()) run.kernels = names;
  }
  return run;
}

const std::map<std::uint32_t, float> kTokens = {{3, 1.0f},     {700, 0.2f},   {4100, -0.5f}, {9000, 2.0f},
                                                {16000, 0.0f}, {20000, 1.5f}, {31000, -1.0f}, {32767, 0.7f}};

TEST(SampleRows, TemperatureDrawsFollowTheSoftmaxOnBothPaths) {
  const float inv_t = 1.0f / 0.8f;
  const auto probs = softmax_of(kTokens, inv_t);
  // 256 rows of 32,768: the three-kernel path; 257 rows: one block per row.
  for (std::uint32_t rows : {256u, 257u}) {
    Device dev;
    auto run = run_sampler<142>(dev, rows, 32768, kTokens, 2, inv_t, {}, 4096, 7);
    const std::vector<std::string> want =
        rows == 256 ? std::vector<std::string>{"k1261", "k1262", "k1263"} : std::vector<std::string>{"k1264"};
    EXPECT_EQ(run.kernels, want);
    EXPECT_LT(chi_square(run.tokens, probs), chi_bound(probs.size() - 1)) << rows;
  }
}

TEST(SampleWeights, RowFormEqualsTheScalarFormAtEveryLevel) {
  // Masked and NaN logits weigh 0, the best 1 at any temperature (also an
  // infinite or zero inverse temperature); the rest exp((x - m) / T).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> row = {3.0f, kNegInf, nan, -2.5f, 3.0f, 0.125f, -80.0f, 2.999f};
  std::mt19937 rng(9);
  for (int i = 0; i < 1100; ++i) row.push_back(uniform(rng) * 20.0f - 17.0f);  // spans several pieces
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel scoped(level);
    for (float inv_t : {1.0f, 1.0f / 0.7f, 0.0f, std::numeric_limits<float>::infinity()}) {
      std::vector<float> w(row.size());
      sampling::weights(row.data(), row.size(), 3.0f, inv_t, w.data());
      double total = 0;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const float want = sampling::weight(row[i], 3.0f, inv_t);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(w[i]), std::bit_cast<std::uint32_t>(want)) << i << " " << inv_t;
        total += want;
      }
      EXPECT_EQ(w[1], 0.0f);
      EXPECT_EQ(w[2], 0.0f);
      EXPECT_EQ(w[0], 1.0f);
      if (inv_t == 1.0f) EXPECT_NEAR(w[3], std::exp(-5.5), 1e-7);
      EXPECT_NEAR(sampling::weight_total(row.data(), 0, row.size(), 3.0f, inv_t), total, 1e-4 * total);
    }
  }
}

TEST(SampleRows, GreedyAndUntouchedRowsAndZeroWork) {
  for (std::uint32_t v : {32768u, 32767u}) {
    Device dev;
    std::vector<float> logits = test::random_floats(std::size_t{4} * v, 21);
    logits[v + 123] = 50.0f;
    logits[2 * v + 5] = 50.0f;
    logits[2 * v + 30000] = 50.0f;  // tie: the lower id wins
    // NaN never wins, not even over a whole chunk of the three-kernel path.
    std::fill_n(logits.begin(), 1024, std::numeric_limits<float>::quiet_NaN());
    std::vector<SampleRow> par = {{1, 0.5f, 1, 0}, {1, 0.5f, 1, 0}, {1, 0.5f, 1, 0}, {1, 0.5f, 5, 0}};
    DevPtr out = dev.upload(std::vector<std::uint32_t>{9, 9, 9, 9});
    ASSERT_EQ(dev.call<142>(dev.upload(logits), dev.upload(par), out, 4u, v), 0);
    auto got = dev.download<std::uint32_t>(out, 4);
    std::uint32_t best0 = 1024;
    for (std::uint32_t i = 1025; i < v; ++i)
      if (logits[i] > logits[best0]) best0 = i;
    EXPECT_EQ(got, (std::vector<std::uint32_t>{best0, 123, 5, 9})) << v;  // mode 5 row untouched
  }
  Device dev;
  rt::set_launch_logging(true);
  DevPtr p = dev.alloc_bytes(64);
  EXPECT_EQ(dev.call<142>(p, p, p, 0u, 10u), 0);
  EXPECT_EQ(dev.call<142>(p, p, p, 3u, 0u), 0);
  EXPECT_EQ(dev.call<434>(p, p, p, 0u, 10u, 64u), 0);
  EXPECT_EQ(dev.call<435>(p, p, p, p, 3u, 0u), 0);
  EXPECT_EQ(dev.call<436>(p, p, p, p, 0u, 10u), 0);
  EXPECT_TRUE(launched_kernels().empty());
}

TEST(TopkRows, RefusesKOutsideOneToSixtyFourAndMatchesTheReference) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr p = dev.alloc_bytes(64);
  EXPECT_EQ(dev.call<434>(p, p, p, 2u, 4096u, 0u), -2);
  EXPECT_EQ(dev.call<434>(p, p, p, 2u, 4096u, 65u), -2);
  EXPECT_TRUE(launched_kernels().empty());

  const std::uint32_t v = 5000, rows = 3;
  auto logits = test::random_floats(std::size_t{v} * rows, 31);
  logits[17] = logits[18] = 9.0f;  // tie kept in id order
  for (bool multi : {true, false}) {
    testing::ScopedEnv env("QUILLET_NO_TOPK_MB", multi ? std::nullopt : std::optional<std::string_view>("1"));
    Device d2;
    rt::set_launch_logging(true);
    for (std::uint32_t k : {64u, 5u}) {
      DevPtr out = d2.alloc_bytes(rows * 2 * k * 4);
      ::testing::internal::CaptureStdout();
      ASSERT_EQ(d2.call<434>(d2.upload(logits), d2.upload(std::vector<SampleRow>(rows)), out, rows, v, k), 0);
      const std::string said = ::testing::internal::GetCapturedStdout();
      if (k == 64) EXPECT_EQ(said, multi ? "[topk-mb] engaged (multi-block head build, two-level)\n" : "");
      auto names = launched_kernels();
      EXPECT_EQ(names.size(), multi ? 4u : 1u);
      EXPECT_EQ(names.back(), multi ? "k1378<4>" : "k1385");
      auto got = d2.download<std::uint32_t>(out, rows * 2 * k);
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::vector<std::uint32_t> ids(v);
        for (std::uint32_t i = 0; i < v; ++i) ids[i] = i;
        const float* row = logits.data() + std::size_t{r} * v;
        std::stable_sort(ids.begin(), ids.end(), [&](auto a, auto b) { return row[a] > row[b]; });
        for (std::uint32_t i = 0; i < k; ++i) {
          ASSERT_EQ(got[r * 2 * k + 2 * i], ids[i]) << r << " " << i;
          float val;
          std::memcpy(&val, &got[r * 2 * k + 2 * i + 1], 4);
          ASSERT_EQ(val, row[ids[i]]);
        }
      }
    }
  }
  // Fewer values than k: the rest of the pairs are empty.
  Device d3;
  DevPtr out = d3.alloc_bytes(2 * 8 * 4);
  ASSERT_EQ(d3.call<434>(d3.upload(std::vector<float>{1, 3, 2}), d3.upload(std::vector<SampleRow>(1)), out, 1u, 3u, 8u), 0);
  auto got = d3.download<std::uint32_t>(out, 16);
  EXPECT_EQ(got[0], 1u);
  EXPECT_EQ(got[2], 2u);
  EXPECT_EQ(got[4], 0u);
  EXPECT_EQ(got[6], 0xFFFFFFFFu);
}

// Nucleus of kTokens at 1/T = 1: probabilities by rank.
std::map<std::uint32_t, double> renormalized(const std::map<std::uint32_t, float>& tokens,
                                             const std::vector<std::uint32_t>& keep) {
  std::map<std::uint32_t, float> sub;
  for (auto id : keep) sub[id] = tokens.at(id);
  return softmax_of(sub, 1.0);
}

struct TPath {
  const char* name;
  std::uint32_t rows, v;
  const char* env_first;
  const char* want_last;
  const char* want_line;
};

// By logit: 9000 (2.0), 20000 (1.5), 3 (1.0), 32767 (0.7), 700, 16000, 4100, 31000.
void check_truncation_path(const TPath& path) {
  struct Trunc {
    SampleTrunc t;
    std::vector<std::uint32_t> keep;
  };
  const Trunc truncs[] = {
      {{3, 1.0f, 0.0f, 0}, {9000, 20000, 3}},
      {{0, 0.5f, 0.0f, 0}, {9000, 20000}},   // 0.373 < 0.5 <= 0.373 + 0.226
      {{64, 1.0f, 0.5f, 0}, {9000, 20000}},  // e^-0.5 = 0.61 kept, e^-1 = 0.37 not
  };
  for (std::size_t ti = 0; ti < std::size(truncs); ++ti) {
    testing::ScopedEnv env("QUILLET_SR_T2_FIRST",
                           path.env_first ? std::optional<std::string_view>(path.env_first) : std::nullopt);
    Device dev;
    ::testing::internal::CaptureStdout();
    auto run = run_sampler<435>(dev, path.rows, path.v, kTokens, 5, 1.0f, truncs[ti].t, 600, 40 + ti);
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, path.want_line) << path.name;
    EXPECT_EQ(run.kernels.back(), path.want_last) << path.name;
    auto probs = renormalized(kTokens, truncs[ti].keep);
    EXPECT_LT(chi_square(run.tokens, probs), chi_bound(probs.size() - 1)) << path.name << " " << ti;
  }
}

TEST(SampleRowsT, MultiBlockHeadIsExact) {
  check_truncation_path({"multi", 8, 32768, nullptr, "k1378<5>", "[topk-mb] engaged (multi-block head build, two-level)\n"});
}
TEST(SampleRowsT, ChunkedHeadFirstWhenAsked) {
  check_truncation_path({"chunked-first", 8, 32768, "1", "k1270",
                         "[topk-mb] engaged (multi-block head build, two-level)\n[sr-t2] engaged (chunked mode-5 head build)\n"});
}
TEST(SampleRowsT, ChunkedHeadForManyRows) {
  check_truncation_path({"chunked-many", 100, 32768, nullptr, "k1270", "[sr-t2] engaged (chunked mode-5 head build)\n"});
}
TEST(SampleRowsT, SingleBlockPastTwoHundredFiftySixRows) {
  check_truncation_path({"single", 300, 32768, nullptr, "k1268", ""});
}

TEST(SampleRowsP, NucleusWithoutTopKIsExactOnBothPaths) {
  struct Case {
    SampleTrunc t;
    std::vector<std::uint32_t> keep;
  };
  // Cumulative 0.373, 0.599, 0.736, 0.838: at top-p 0.8 the fourth (32767)
  // joins. With min-p the chain's refined bound passes 32767; the goal still
  // counts the whole min-p set. Top-p 0 and min-p above 1 keep the best.
  const Case cases[] = {
      {{0, 0.8f, 0.0f, 0}, {9000, 20000, 3, 32767}},
      {{0, 0.8f, 0.05f, 0}, {9000, 20000, 3, 32767}},
      {{0, 0.0f, 0.0f, 0}, {9000}},
      {{0, 0.9f, 2.0f, 0}, {9000}},
  };
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const auto probs = renormalized(kTokens, cases[ci].keep);
    for (bool chain : {true, false}) {
      testing::ScopedEnv env("QUILLET_NO_TOPP_MB", chain ? std::nullopt : std::optional<std::string_view>("1"));
      Device dev;
      ::testing::internal::CaptureStdout();
      auto run = run_sampler<436>(dev, 16, 32768, kTokens, 6, 1.0f, cases[ci].t, probs.size() == 1 ? 32 : 480, 77 + ci);
      const std::string said = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(said, chain ? "[topp-mb] engaged (multi-block k-less truncation chain)\n" : "");
      EXPECT_EQ(run.kernels.size(), chain ? 11u : 1u);
      EXPECT_EQ(run.kernels.back(), chain ? "k1386" : "k1266");
      if (probs.size() == 1) {
        for (auto t : run.tokens) ASSERT_EQ(t, probs.begin()->first) << ci << " " << chain;
      } else {
        EXPECT_LT(chi_square(run.tokens, probs), chi_bound(probs.size() - 1)) << ci << " " << chain;
      }
    }
  }
}

// A tiny temperature gives an infinite 1/T: every path then takes the best
// token (9000), never a NaN-driven pick.
TEST(SampleRows, InfiniteInverseTemperatureTakesTheBest) {
  const float inf = std::numeric_limits<float>::infinity();
  const SampleTrunc none{0, 1.0f, 0.0f, 0}, nucleus{0, 0.9f, 0.05f, 0}, topk{8, 0.9f, 0.0f, 0};
  struct Case {
    int slot;
    std::uint32_t rows, v, mode;
    SampleTrunc t;
    const char* no_topp_mb;
  };
  const Case cases[] = {
      {142, 4, 32768, 2, none, nullptr},     // three-kernel draw
      {142, 257, 32768, 2, none, nullptr},   // single-kernel draw
      {435, 4, 32768, 5, topk, nullptr},     // head of 64
      {436, 4, 32768, 6, nucleus, nullptr},  // top-p chain
      {436, 4, 32768, 6, nucleus, "1"},      // single-kernel top-p
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("QUILLET_NO_TOPP_MB",
                           c.no_topp_mb ? std::optional<std::string_view>(c.no_topp_mb) : std::nullopt);
    Device dev;
    ::testing::internal::CaptureStdout();
    SamplerRun run;
    if (c.slot == 142) run = run_sampler<142>(dev, c.rows, c.v, kTokens, c.mode, inf, c.t, c.rows, 5);
    if (c.slot == 435) run = run_sampler<435>(dev, c.rows, c.v, kTokens, c.mode, inf, c.t, 16, 5);
    if (c.slot == 436) run = run_sampler<436>(dev, c.rows, c.v, kTokens, c.mode, inf, c.t, 16, 5);
    (void)::testing::internal::GetCapturedStdout();
    for (auto t : run.tokens) EXPECT_EQ(t, 9000u) << c.slot << " " << c.v << " " << (c.no_topp_mb != nullptr);
  }
}

// A row masked throughout has no mass: every path answers token 0 rather than
// a random one.
TEST(SampleRows, RowMaskedThroughoutGivesTokenZero) {
  const SampleTrunc nucleus{0, 0.9f, 0.05f, 0};
  for (std::uint32_t rows : {4u, 257u}) {
    Device dev;
    auto run = run_sampler<142>(dev, rows, 32768, {}, 2, 1.0f, nucleus, rows, 9);
    for (auto t : run.tokens) ASSERT_EQ(t, 0u) << rows;
  }
  Device dev;
  ::testing::internal::CaptureStdout();
  auto run = run_sampler<436>(dev, 4, 32768, {}, 6, 1.0f, nucleus, 4, 9);
  (void)::testing::internal::GetCapturedStdout();
  for (auto t : run.tokens) EXPECT_EQ(t, 0u);
}

TEST(TopkRows, ScratchFromAnEarlierDeviceIsNotReused) {
  const std::uint32_t v = 4096;
  auto logits = test::random_floats(v, 51);
  std::vector<std::uint32_t> want;
  {
    Device dev;
    DevPtr out = dev.alloc_bytes(2 * 64 * 4);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(dev.call<434>(dev.upload(logits), dev.upload(std::vector<SampleRow>(1)), out, 1u, v, 64u), 0);
    ::testing::internal::GetCapturedStdout();
    want = dev.download<std::uint32_t>(out, 128);
  }
  // A new device without the test reset of the pack's caches: the old scratch is gone.
  rt::reset_device_state();
  rt::Context* ctx = nullptr;
  rt::Stream* s = nullptr;
  rt::cu_init(0);
  rt::cu_device_primary_ctx_retain(&ctx, 0);
  rt::cu_ctx_set_current(ctx);
  rt::cu_stream_create(&s, rt::kStreamNonBlocking);
  rt::DevicePtr pl = 0, pp = 0, po = 0;
  rt::cu_mem_alloc_async(&pl, v * 4, s);
  rt::cu_mem_alloc_async(&pp, 16, s);
  rt::cu_mem_alloc_async(&po, 2 * 64 * 4, s);
  rt::cu_memcpy_htod_async(pl, logits.data(), v * 4, s);
  ASSERT_EQ(launch_topk_rows(pl, pp, po, 1, v, 64, s), 0);
  std::vector<std::uint32_t> got(128);
  rt::cu_memcpy_dtoh_async(got.data(), po, 128 * 4, s);
  rt::cu_stream_synchronize(s);
  EXPECT_EQ(got, want);
  rt::reset_device_state();
}

TEST(SampleRows, ThreeCallStepGivesEveryRowItsToken) {
  Device dev;
  const std::uint32_t v = 32768;
  std::vector<float> logits = sparse_rows(4, v, kTokens);
  std::vector<SampleRow> par = {{1, 0.3f, 1, 0}, {1, 0.999f, 2, 0}, {1, 0.99f, 5, 0}, {1, 0.99f, 6, 0}};
  std::vector<SampleTrunc> tr = {{}, {}, {2, 1.0f, 0.0f, 0}, {0, 0.3f, 0.0f, 0}};
  DevPtr lg = dev.upload(logits), pp = dev.upload(par), tp = dev.upload(tr);
  DevPtr out = dev.upload(std::vector<std::uint32_t>(4, 7));
  ASSERT_EQ(dev.call<142>(lg, pp, out, 4u, v), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(out, 4), (std::vector<std::uint32_t>{9000, 32767, 7, 7}));
  ASSERT_EQ(dev.call<435>(lg, pp, tp, out, 4u, v), 0);
  ASSERT_EQ(dev.call<436>(lg, pp, tp, out, 4u, v), 0);
  // u = 0.99 inside the top two picks the second; top-p 0.3 keeps only the best.
  EXPECT_EQ(dev.download<std::uint32_t>(out, 4), (std::vector<std::uint32_t>{9000, 32767, 20000, 9000}));
}

}  // namespace
}  // namespace quillet::packs::cuda
