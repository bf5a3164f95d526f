// Expert routing: top-k selection of experts from router logits under the
// softmax and sigmoid rules, the expert histogram and the id marks. One
// block (a warp on hardware) per token row; a row's k entries come out in
// decreasing score, equal scores in increasing expert index, and a NaN
// score ranks below every number.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

constexpr std::uint32_t kMaxExperts = 256;
constexpr std::uint32_t kMaxK = 16;

bool better(float a, std::uint32_t ia, float b, std::uint32_t ib) {
  if (std::isnan(b)) return !std::isnan(a) || ia < ib;
  if (std::isnan(a)) return false;
  return a > b || (a == b && ia < ib);
}

// The indices of the k best scores among n, best first (k <= n).
void select_top(const float* score, std::uint32_t n, std::uint32_t k, std::uint32_t* best) {
  std::uint32_t have = 0;
  for (std::uint32_t e = 0; e < n; ++e) {
    if (have == k && !better(score[e], e, score[best[k - 1]], best[k - 1])) continue;
    std::uint32_t at = have < k ? have++ : k - 1;
    while (at > 0 && better(score[e], e, score[best[at - 1]], best[at - 1])) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = e;
  }
}

// Rows whose k exceeds the experts keep the extra entries empty: expert 0, weight 0.
void fill_tail(std::uint32_t* ids, float* w, std::uint32_t from, std::uint32_t k) {
  for (std::uint32_t j = from; j < k; ++j) {
    ids[j] = 0;
    w[j] = 0.0f;
  }
}

// Softmax over the chosen scores (bias included), renormalised to 1.
void softmax_of_chosen(const float* s, const std::uint32_t* best, std::uint32_t kk, float* w) {
  const float m = s[best[0]];
  float sum = 0.0f;
  for (std::uint32_t j = 0; j < kk; ++j) {
    w[j] = std::exp(s[best[j]] - m);
    sum += w[j];
  }
  for (std::uint32_t j = 0; j < kk; ++j) w[j] /= sum;
}

// Slot 30 and slot 10 test neither the expert count nor k: their rows use a
// per-thread scratch that grows to the largest row seen.
void topk_softmax_row(const float* l, const float* bias, const float* scale, std::uint32_t e, std::uint32_t k,
                      std::uint32_t* ids, float* w) {
  thread_local std::vector<float> s_buf;
  thread_local std::vector<std::uint32_t> best_buf;
  if (s_buf.size() < e) s_buf.resize(e);
  const std::uint32_t kk = std::min(k, e);
  if (best_buf.size() < kk) best_buf.resize(kk);
  float* s = s_buf.data();
  std::uint32_t* best = best_buf.data();
  for (std::uint32_t i = 0; i < e; ++i) s[i] = bias != nullptr ? l[i] + bias[i] : l[i];
  if (kk > 0) {
    select_top(s, e, kk, best);
    softmax_of_chosen(s, best, kk, w);
    for (std::uint32_t j = 0; j < kk; ++j) {
      ids[j] = best[j];
      if (scale != nullptr) w[j] *= scale[best[j]];
    }
  }
  fill_tail(ids, w, kk, k);
}

// moe_topk_batch: softmax over the k best of logits + bias.
void k0789(const BlockRange& r, const float* logits, const float* bias, std::uint32_t e, std::uint32_t k,
           std::uint32_t* ids, float* w, std::uint32_t) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) topk_softmax_row(logits + t * e, bias, nullptr, e, k, ids + t * k, w + t * k);
}

// moe_topk: one row, no bias.
void k0790(const BlockRange& r, const float* logits, std::uint32_t e, std::uint32_t k, std::uint32_t* ids, float* w) {
  if (r.begin < r.end) topk_softmax_row(logits, nullptr, nullptr, e, k, ids, w);
}

// moe_topk_scaled: the k best logits, softmax over them, times scale[expert].
void k0792(const BlockRange& r, const float* logits, const float* scale, std::uint32_t e, std::uint32_t k,
           std::uint32_t* ids, float* w, std::uint32_t) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) topk_softmax_row(logits + t * e, nullptr, scale, e, k, ids + t * k, w + t * k);
}

// moe_topk_softmax_all: probabilities of the full softmax, the k largest kept
// as they are (no renormalisation).
void k0799(const BlockRange& r, const float* logits, std::uint32_t e, std::uint32_t k, std::uint32_t* ids, float* w,
           std::uint32_t) {
  float p[kMaxExperts];
  std::uint32_t best[kMaxExperts];
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const float* l = logits + t * e;
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t i = 0; i < e; ++i) m = std::fmax(m, l[i]);
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < e; ++i) {
      p[i] = std::exp(l[i] - m);
      sum += p[i];
    }
    for (std::uint32_t i = 0; i < e; ++i) p[i] /= sum;
    const std::uint32_t kk = std::min(k, e);
    if (kk > 0) select_top(p, e, kk, best);
    for (std::uint32_t j = 0; j < kk; ++j) {
      ids[t * k + j] = best[j];
      w[t * k + j] = p[best[j]];
    }
    fill_tail(ids + t * k, w + t * k, kk, k);
  }
}

// Sigmoid scoring: select on sigmoid(l) + bias, weigh by the unbiased scores
// renormalised to 1, times scale; then `ns` shared experts of weight 1.
void sigmoid_row(const float* l, const float* bias, float scale, std::uint32_t e, std::uint32_t k, std::uint32_t ns,
                 std::uint32_t first_shared, std::uint32_t* ids, float* w) {
  float g[kMaxExperts], sel[kMaxExperts];
  std::uint32_t best[kMaxExperts];
  const std::uint32_t kk = std::min(k, e);
  for (std::uint32_t i = 0; i < e; ++i) {
    g[i] = 1.0f / (1.0f + std::exp(-l[i]));
    sel[i] = bias != nullptr ? g[i] + bias[i] : g[i];
  }
  if (kk > 0) {
    select_top(sel, e, kk, best);
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < kk; ++j) sum += g[best[j]];
    for (std::uint32_t j = 0; j < kk; ++j) {
      ids[j] = best[j];
      w[j] = sum > 0.0f ? scale * g[best[j]] / sum : 0.0f;
    }
  }
  fill_tail(ids, w, kk, k);
  for (std::uint32_t j = 0; j < ns; ++j) {
    ids[k + j] = first_shared + j;
    w[k + j] = 1.0f;
  }
}

// Four token rows per block of (32, 4) threads.
void k0794(const BlockRange& r, const float* logits, const float* bias, float scale, std::uint32_t e, std::uint32_t k,
           std::uint32_t* ids, float* w, std::uint32_t n) {
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t t = b * 4; t < std::min<std::uint64_t>(b * 4 + 4, n); ++t)
      sigmoid_row(logits + t * e, bias, scale, e, k, 0, 0, ids + t * k, w + t * k);
}

void k0796(const BlockRange& r, const float* logits, const float* bias, float scale, std::uint32_t e, std::uint32_t k,
           std::uint32_t ns, std::uint32_t first_shared, std::uint32_t* ids, float* w, std::uint32_t n) {
  const std::uint32_t width = k + ns;
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t t = b * 4; t < std::min<std::uint64_t>(b * 4 + 4, n); ++t)
      sigmoid_row(logits + t * e, bias, scale, e, k, ns, first_shared, ids + t * width, w + t * width);
}

// Per-expert counts of the id list over 128 experts; ids at or above 128
// are not counted. The counters are overwritten.
void k0802(const BlockRange& r, const std::uint32_t* ids, std::int32_t count, std::uint32_t* hist) {
  if (r.begin >= r.end) return;
  std::uint32_t c[128] = {};
  for (std::int32_t i = 0; i < count; ++i)
    if (ids[i] < 128) ++c[ids[i]];
  for (int e = 0; e < 128; ++e) hist[e] = c[e];
}

// Marks of row t: `width` bytes, 1 at each of the row's k expert ids that
// falls inside the row, 0 elsewhere.
void k0784(const BlockRange& r, const std::uint32_t* ids, std::uint8_t* marks, std::uint32_t width, std::uint32_t k,
           std::uint32_t) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    std::uint8_t* row = marks + t * width;
    for (std::uint32_t i = 0; i < width; ++i) row[i] = 0;
    for (std::uint32_t j = 0; j < k; ++j)
      if (ids[t * k + j] < width) row[ids[t * k + j]] = 1;
  }
}

#define QL_KERNEL(name, smem, bound)                                 \
  const auto& kernel_##name() {                                      \
    static const auto k = make_kernel(#name, smem, bound, &name);    \
    return k;                                                        \
  }
QL_KERNEL(k0789, 0, 32)
QL_KERNEL(k0790, 0, 32)
QL_KERNEL(k0792, 0, 32)
QL_KERNEL(k0799, 0, 32)
QL_KERNEL(k0794, 0, 128)
QL_KERNEL(k0796, 0, 128)
QL_KERNEL(k0802, 16, 128)
QL_KERNEL(k0784, 0, 1)
#undef QL_KERNEL

float* F(DevPtr p) { return reinterpret_cast<float*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }
std::uint32_t* U(DevPtr p) { return reinterpret_cast<std::uint32_t*>(p); }
const std::uint32_t* CU(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
int status() { return rt::cuda_get_last_error(); }

constexpr Dim3 kWarp{32, 1, 1};

}  // namespace

int launch_moe_topk(DevPtr logits, std::uint32_t n_experts, std::uint32_t k, DevPtr ids, DevPtr weights,
                    StreamHandle s) {
  launch_plain(kernel_k0790(), Dim3{1, 1, 1}, kWarp, 0, s, CF(logits), n_experts, k, U(ids), F(weights));
  return status();
}

int launch_moe_topk_batch(DevPtr logits, DevPtr bias, std::uint32_t n_experts, std::uint32_t k, DevPtr ids,
                          DevPtr weights, std::uint32_t rows, StreamHandle s) {
  if (rows == 0) return 0;
  launch_plain(kernel_k0789(), Dim3{rows, 1, 1}, kWarp, 0, s, CF(logits), CF(bias), n_experts, k, U(ids), F(weights),
               rows);
  return status();
}

int launch_moe_topk_scaled(DevPtr logits, DevPtr scale, std::uint32_t n_experts, std::uint32_t k, DevPtr ids,
                           DevPtr weights, std::uint32_t rows, StreamHandle s) {
  if (rows == 0) return 0;
  if (n_experts > kMaxExperts || k > kMaxK) return 1;
  launch_plain(kernel_k0792(), Dim3{rows, 1, 1}, kWarp, 0, s, CF(logits), CF(scale), n_experts, k, U(ids),
               F(weights), rows);
  return status();
}

int launch_moe_topk_softmax_all(DevPtr logits, std::uint32_t n_experts, std::uint32_t k, DevPtr ids, DevPtr weights,
                                std::uint32_t rows, StreamHandle s) {
  if (rows == 0) return 0;
  if (n_experts > kMaxExperts || k > kMaxK) return -3;
  launch_plain(kernel_k0799(), Dim3{rows, 1, 1}, kWarp, 0, s, CF(logits), n_experts, k, U(ids), F(weights), rows);
  return status();
}

int launch_moe_topk_sigmoid_batch(DevPtr logits, DevPtr bias, float scale, std::uint32_t n_experts, std::uint32_t k,
                                  DevPtr ids, DevPtr weights, std::uint32_t rows, StreamHandle s) {
  if (rows == 0) return 0;
  if (n_experts > kMaxExperts || k > kMaxK) return 1;
  launch_pdl(kernel_k0794(), Dim3{(rows + 3) / 4, 1, 1}, Dim3{32, 4, 1}, 0, s, CF(logits), CF(bias), scale,
             n_experts, k, U(ids), F(weights), rows);
  return status();
}

int launch_moe_topk_sigmoid_batch_sh(DevPtr logits, DevPtr bias, float scale, std::uint32_t n_experts,
                                     std::uint32_t k, std::uint32_t ns, std::uint32_t first_shared, DevPtr ids,
                                     DevPtr weights, std::uint32_t rows, StreamHandle s) {
  if (rows == 0) return 0;
  if (n_experts > kMaxExperts || k > kMaxK || std::uint64_t{k} + ns > 32) return 1;
  launch_pdl(kernel_k0796(), Dim3{(rows + 3) / 4, 1, 1}, Dim3{32, 4, 1}, 0, s, CF(logits), CF(bias), scale,
             n_experts, k, ns, first_shared, U(ids), F(weights), rows);
  return status();
}

int launch_moe_uniq_hist(DevPtr ids, std::int32_t count, std::uint32_t n_experts, DevPtr histogram, StreamHandle s) {
  if (count == 0) return 0;
  if (n_experts > 128) return 1;
  launch_plain(kernel_k0802(), Dim3{1, 1, 1}, Dim3{128, 1, 1}, 0, s, CU(ids), count, U(histogram));
  return status();
}

int launch_moe_ids_mark(DevPtr ids, DevPtr marks, std::uint32_t width, std::uint32_t k, std::uint32_t rows,
                        StreamHandle s) {
  if (rows == 0) return 0;
  launch_plain(kernel_k0784(), Dim3{rows, 1, 1}, Dim3{1, 1, 1}, 0, s, CU(ids), reinterpret_cast<std::uint8_t*>(marks),
               width, k, rows);
  return status();
}

}  // namespace quillet::packs::cuda
