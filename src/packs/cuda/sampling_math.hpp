#pragma once
// Row arithmetic shared by the sampling kernels: the per-row parameter
// records, candidate ordering, softmax weights and the draws. Candidates are
// ordered by value, ties by the lower id; NaN counts as minus infinity.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::sampling {

// Four 32-bit words per row: 1/temperature, uniform draw in [0, 1), mode, 0.
struct SampleRow {
  float inv_t;
  float u;
  std::uint32_t mode;
  std::uint32_t reserved;
};
static_assert(sizeof(SampleRow) == 16);

// Four 32-bit words per row: top-k bound (0 none), top-p, min-p, 0.
struct SampleTrunc {
  std::uint32_t k;
  float top_p;
  float min_p;
  std::uint32_t reserved;
};
static_assert(sizeof(SampleTrunc) == 16);

struct Candidate {
  std::uint32_t id = 0xFFFFFFFFu;
  float value = -std::numeric_limits<float>::infinity();
};

inline float clean(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }
inline bool better(const Candidate& a, const Candidate& b) {
  return a.value > b.value || (a.value == b.value && a.id < b.id);
}
// Weight relative to the best value m. The best itself weighs 1 and a masked
// token 0 at any 1/T (an infinite 1/T from a tiny temperature would make both
// NaN through the product).
// The exponential is the simd one: the same bits one at a time and a row at a
// time (weights()), at every vector level.
inline float weight_arg(float x, float m, float inv_t) {
  const float c = clean(x);
  if (c == -std::numeric_limits<float>::infinity()) return c;  // weight 0, also a row masked throughout
  if (c == m) return 0.0f;                                     // weight 1
  return (c - m) * inv_t;
}
inline float weight(float x, float m, float inv_t) {
  const float a = weight_arg(x, m, inv_t);
  if (a == -std::numeric_limits<float>::infinity()) return 0.0f;
  return a == 0.0f ? 1.0f : simd::exp(a);
}
// weight() of row[0, n) into w (bit for bit), a row at a time.
void weights(const float* row, std::uint64_t n, float m, float inv_t, float* w);
// Rows are weighed in pieces of this many values (a stack buffer).
inline constexpr std::uint64_t kWeightPiece = 512;

// First index of the largest value in [b, e) (b when the range is empty).
inline std::uint32_t argmax(const float* row, std::uint64_t b, std::uint64_t e) {
  return static_cast<std::uint32_t>(b + simd::argmax(row + b, e - b));
}

// Sum of the weights of [b, e): each piece summed in the fixed lane order of
// simd::sum, the pieces in double, in order.
inline double weight_total(const float* row, std::uint64_t b, std::uint64_t e, float m, float inv_t) {
  float w[kWeightPiece];
  double s = 0;
  for (std::uint64_t i = b; i < e; i += kWeightPiece) {
    const std::uint64_t n = std::min(kWeightPiece, e - i);
    weights(row + i, n, m, inv_t, w);
    s += simd::sum(w, n);
  }
  return s;
}
inline float weight_sum(const float* row, std::uint64_t b, std::uint64_t e, float m, float inv_t) {
  return static_cast<float>(weight_total(row, b, e, m, inv_t));
}

// Inverse-transform draw over [b, e) given the mass before b; nullopt-like
// 0xFFFFFFFF when the target lies past the range.
inline std::uint32_t scan_draw(const float* row, std::uint64_t b, std::uint64_t e, float m, float inv_t, double before,
                               double target, std::uint32_t* last_nonzero) {
  double cum = before;
  float w[kWeightPiece];
  for (std::uint64_t p = b; p < e; p += kWeightPiece) {
    const std::uint64_t n = std::min(kWeightPiece, e - p);
    weights(row + p, n, m, inv_t, w);
    for (std::uint64_t j = 0; j < n; ++j) {
      if (w[j] > 0) *last_nonzero = static_cast<std::uint32_t>(p + j);
      cum += w[j];
      if (cum > target) return static_cast<std::uint32_t>(p + j);
    }
  }
  return 0xFFFFFFFFu;
}

// A draw from softmax(row * inv_t): the first token whose cumulative
// probability exceeds u.
inline std::uint32_t draw_softmax(const float* row, std::uint32_t v, float inv_t, float u) {
  const float m = clean(row[argmax(row, 0, v)]);
  const double total = weight_total(row, 0, v, m, inv_t);
  std::uint32_t last = argmax(row, 0, v);
  const std::uint32_t at = scan_draw(row, 0, v, m, inv_t, 0.0, u * total, &last);
  return at == 0xFFFFFFFFu ? last : at;
}

// The same draw located through per-chunk sums first.
inline std::uint32_t draw_in_chunks(const float* row, std::uint32_t v, std::uint32_t chunks, const float* sums,
                                    double total, float m, float inv_t, float u) {
  const double target = u * total;
  const std::uint64_t size = (std::uint64_t{v} + chunks - 1) / chunks;
  double cum = 0;
  std::uint32_t last = 0xFFFFFFFFu;  // the last token with weight, should rounding leave the target unmet
  for (std::uint32_t c = 0; c < chunks; ++c) {
    const std::uint64_t b = std::min<std::uint64_t>(c * size, v), e = std::min<std::uint64_t>(b + size, v);
    if (sums[c] > 0 && (cum + sums[c] > target || c + 1 == chunks)) {
      const std::uint32_t at = scan_draw(row, b, e, m, inv_t, cum, target, &last);
      if (at != 0xFFFFFFFFu) return at;
    }
    cum += sums[c];
  }
  return last != 0xFFFFFFFFu ? last : argmax(row, 0, v);
}

// The best `k` of [b, e), sorted, padded with empty candidates.
// Once the list is full, a later value (a higher id) enters only when it is
// strictly greater than the last one kept, so the scan skips ahead to it.
inline void top_of_range(const float* row, std::uint64_t b, std::uint64_t e, Candidate* out, std::uint32_t k) {
  std::uint32_t n = 0;
  for (std::uint64_t i = b; i < e; ++i) {
    if (n == k && k > 0) {
      i += simd::find_greater(row + i, e - i, out[k - 1].value);
      if (i >= e) break;
    }
    const Candidate c{static_cast<std::uint32_t>(i), clean(row[i])};
    if (n == k && !better(c, out[k - 1])) continue;
    std::uint32_t j = n < k ? n++ : k - 1;
    while (j > 0 && better(c, out[j - 1])) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = c;
  }
  for (std::uint32_t j = n; j < k; ++j) out[j] = Candidate{};
}

// The best `k` of `lists` sorted lists of `len` candidates each.
inline void merge_lists(const Candidate* lists, std::uint32_t count, std::uint32_t len, Candidate* out,
                        std::uint32_t k) {
  std::vector<Candidate> all(lists, lists + std::uint64_t{count} * len);
  std::sort(all.begin(), all.end(), better);
  for (std::uint32_t j = 0; j < k; ++j) out[j] = j < all.size() ? all[j] : Candidate{};
}

inline void best_of(std::vector<Candidate>& pool, Candidate* out, std::uint32_t k) {
  const std::size_t n = std::min<std::size_t>(k, pool.size());
  std::partial_sort(pool.begin(), pool.begin() + n, pool.end(), better);
  for (std::uint32_t j = 0; j < k; ++j) out[j] = j < n ? pool[j] : Candidate{};
}

// The kept prefix of candidates sorted best first (the first `n` of them):
// min-p relative to the best, then the smallest prefix reaching top-p. The
// top-p goal is measured against `topp_mass` when it is given (a pool that
// holds only the head of a row), else against the min-p set's own mass.
struct Kept {
  std::vector<double> w;  // weights relative to the best, first `keep` valid
  std::size_t keep = 0;
  double z = 0;  // mass of the kept prefix
};
inline Kept truncate_sorted(const std::vector<Candidate>& sorted, std::size_t n, const SampleRow& p,
                            const SampleTrunc& t, double topp_mass = -1.0) {
  Kept k;
  const float m = sorted[0].value;
  k.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    k.w[i] = weight(sorted[i].value, m, p.inv_t);
    if (t.min_p > 0 && k.w[i] < t.min_p) break;
    k.keep = i + 1;
  }
  k.keep = std::max<std::size_t>(k.keep, 1);
  for (std::size_t i = 0; i < k.keep; ++i) k.z += k.w[i];
  if (t.top_p < 1.0f) {
    const double goal = static_cast<double>(t.top_p) * (topp_mass >= 0 ? topp_mass : k.z);
    double cum = 0;
    for (std::size_t i = 0; i < k.keep; ++i) {
      cum += k.w[i];
      if (cum >= goal) {
        k.keep = i + 1;
        break;
      }
    }
    k.z = 0;
    for (std::size_t i = 0; i < k.keep; ++i) k.z += k.w[i];
  }
  return k;
}

// Top-k (when `use_k` and k > 0), then the truncation above; then a draw with
// u in that order.
inline std::uint32_t draw_from_pool(std::vector<Candidate>& pool, const SampleRow& p, const SampleTrunc& t,
                                    bool use_k, double topp_mass = -1.0) {
  // Empty pairs and minus-infinity logits carry no mass.
  std::erase_if(pool, [](const Candidate& c) { return c.id == 0xFFFFFFFFu || !(c.value > -std::numeric_limits<float>::infinity()); });
  if (pool.empty()) return 0;
  std::size_t n = pool.size();
  if (use_k && t.k != 0 && t.k < n) n = t.k;
  std::partial_sort(pool.begin(), pool.begin() + n, pool.end(), better);
  const Kept k = truncate_sorted(pool, n, p, t, topp_mass);
  const double target = static_cast<double>(p.u) * k.z;
  double cum = 0;
  for (std::size_t i = 0; i < k.keep; ++i) {
    cum += k.w[i];
    if (cum > target) return pool[i].id;
  }
  return pool[k.keep - 1].id;
}

// The target probabilities of a row after the truncation of draw_from_pool
// (top-k, min-p, top-p), renormalized over the kept tokens; zero elsewhere.
inline std::vector<double> truncated_probs(const float* row, std::uint32_t v, const SampleRow& p, const SampleTrunc& t) {
  std::vector<Candidate> pool;
  pool.reserve(v);
  for (std::uint32_t i = 0; i < v; ++i)
    if (clean(row[i]) > -std::numeric_limits<float>::infinity()) pool.push_back(Candidate{i, clean(row[i])});
  std::vector<double> out(v, 0.0);
  if (pool.empty()) return out;
  std::sort(pool.begin(), pool.end(), better);
  std::size_t n = pool.size();
  if (t.k != 0 && t.k < n) n = t.k;
  const Kept k = truncate_sorted(pool, n, p, t);
  for (std::size_t i = 0; i < k.keep; ++i) out[pool[i].id] = k.w[i] / k.z;
  return out;
}

inline std::uint32_t draw_truncated(const Candidate* head, std::uint32_t n, const SampleRow& p, const SampleTrunc& t) {
  std::vector<Candidate> pool(head, head + n);
  return draw_from_pool(pool, p, t, true);
}

}  // namespace quillet::packs::cuda::sampling
