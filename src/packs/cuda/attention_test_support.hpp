#pragma once
// Test helpers of the attention launchers: a KV cache filled with random
// values (contiguous or paged with pages in random order, f16 or E4M3) and a
// double-precision softmax(q k^T) v reference that reads the stored values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda::test {

struct KvFixture {
  std::uint32_t n_slots = 0, capacity = 0, n_kv_heads = 0, head_dim = 0, kv_width = 0;
  bool paged = false, fp8 = false;
  std::uint32_t pages_per_slot = 0;
  std::vector<std::uint32_t> table;  // paged: pages_per_slot entries per slot
  std::vector<std::uint8_t> k, v;    // cache bytes

  std::uint64_t elem_bytes() const { return fp8 ? 1 : 2; }
  // The row of (slot, pos), written out independently of the pack's layout code.
  std::uint64_t row(std::uint32_t slot, std::uint32_t pos) const {
    if (!paged) return std::uint64_t{slot} * capacity + pos;
    return std::uint64_t{table[slot * pages_per_slot + pos / 16]} * 16 + pos % 16;
  }
  double value(const std::vector<std::uint8_t>& plane, std::uint32_t slot, std::uint32_t pos, std::uint32_t kvh,
               std::uint32_t d) const {
    const std::uint64_t at = row(slot, pos) * kv_width + std::uint64_t{kvh} * head_dim + d;
    if (fp8) return numeric::e4m3_to_f32(plane[at]);
    return numeric::f16_to_f32(static_cast<std::uint16_t>(plane[2 * at] | (plane[2 * at + 1] << 8)));
  }
};

// Random keys and values for every (slot, position < capacity); paged caches
// get their pages in a random order (with spare pages around them).
inline KvFixture make_kv(std::uint32_t n_slots, std::uint32_t capacity, std::uint32_t n_kv_heads,
                         std::uint32_t head_dim, bool paged, bool fp8, std::uint32_t seed) {
  KvFixture f;
  f.n_slots = n_slots;
  f.capacity = capacity;
  f.n_kv_heads = n_kv_heads;
  f.head_dim = head_dim;
  f.kv_width = n_kv_heads * head_dim;
  f.paged = paged;
  f.fp8 = fp8;
  std::mt19937 rng(seed);
  std::uint64_t rows = std::uint64_t{n_slots} * capacity;
  if (paged) {
    f.pages_per_slot = (capacity + 15) / 16;
    const std::uint32_t n_pages = n_slots * f.pages_per_slot + 3;
    std::vector<std::uint32_t> perm(n_pages);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    f.table.assign(perm.begin(), perm.begin() + n_slots * f.pages_per_slot);
    rows = std::uint64_t{n_pages} * 16;
  }
  f.k.assign(rows * f.kv_width * f.elem_bytes(), 0);
  f.v.assign(rows * f.kv_width * f.elem_bytes(), 0);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  for (std::uint32_t s = 0; s < n_slots; ++s)
    for (std::uint32_t p = 0; p < capacity; ++p)
      for (std::uint32_t j = 0; j < f.kv_width; ++j) {
        const std::uint64_t at = f.row(s, p) * f.kv_width + j;
        for (auto* plane : {&f.k, &f.v}) {
          const float x = dist(rng);
          if (fp8) {
            (*plane)[at] = numeric::f32_to_e4m3(x);
          } else {
            const std::uint16_t h = numeric::f32_to_f16(x);
            (*plane)[2 * at] = static_cast<std::uint8_t>(h & 0xFF);
            (*plane)[2 * at + 1] = static_cast<std::uint8_t>(h >> 8);
          }
        }
      }
  return f;
}

// softmax(scale q . k) v over keys [lo, hi] of (slot, kvh), with an optional sink logit.
inline std::vector<double> ref_attention(const KvFixture& f, const float* q, std::uint32_t slot, std::uint32_t kvh,
                                         std::uint32_t lo, std::uint32_t hi_inclusive, double scale,
                                         std::optional<double> sink) {
  const std::uint32_t d = f.head_dim;
  std::vector<double> s;
  double m = sink.value_or(-INFINITY);
  for (std::uint32_t p = lo; p <= hi_inclusive; ++p) {
    double dot = 0;
    for (std::uint32_t i = 0; i < d; ++i) dot += double(q[i]) * f.value(f.k, slot, p, kvh, i);
    s.push_back(dot * scale);
    m = std::max(m, s.back());
  }
  std::vector<double> out(d, 0.0);
  double l = sink ? std::exp(*sink - m) : 0.0;
  for (std::uint32_t p = lo; p <= hi_inclusive; ++p) {
    const double w = std::exp(s[p - lo] - m);
    l += w;
    for (std::uint32_t i = 0; i < d; ++i) out[i] += w * f.value(f.v, slot, p, kvh, i);
  }
  for (auto& o : out) o = l > 0 ? o / l : 0.0;
  return out;
}

// First key of a row at `pos` with sliding window `window` (0: none).
inline std::uint32_t window_lo(std::uint32_t pos, std::uint32_t window) {
  return (window != 0 && pos + 1 > window) ? pos + 1 - window : 0;
}

}  // namespace quillet::packs::cuda::test
