#pragma once
// Helpers of the k-quant product kernels: activation rows prepared once per
// block-range call, and weight rows times prepared rows.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "packs/cuda/kquant_dot.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/mmq_layout.hpp"

namespace quillet::packs::cuda::kq {

using U8 = std::uint8_t;

// Activation rows prepared by one block-range call, reused by its blocks.
// The storage is per worker thread and only grows; the rows are valid for
// the call that prepared them.
class Prepared {
 public:
  // Rows [m0, m0 + count) of flat Q8 rows (codes M x K, scales per 32) over
  // super-blocks [s0, s0 + n_sb); `key` names what is prepared.
  const ActRow* flat(std::uint64_t key, const std::int8_t* xq, const float* xs, std::uint32_t k,
                         std::uint64_t m0, std::uint32_t count, std::uint32_t s0, std::uint32_t n_sb) {
    if (key == key_) return rows_.data();
    fit(count, n_sb);
    for (std::uint32_t i = 0; i < count; ++i) {
      const ActSource src{xq + (m0 + i) * k + 256ull * s0, 128, xs + (m0 + i) * (k / 32) + 8ull * s0, 4};
      rows_[i] = prep_row(src, n_sb, f_.data() + std::uint64_t{i} * n_sb * kPrepFloats);
    }
    key_ = key;
    return rows_.data();
  }
  // Rows [m0, m0 + count) of an MMQ buffer for `mp` padded rows.
  const ActRow* mmq(std::uint64_t key, const U8* act, std::uint64_t mp, std::uint64_t m0, std::uint32_t count,
                        std::uint32_t n_sb) {
    if (key == key_) return rows_.data();
    fit(count, n_sb);
    const std::uint64_t stride = mp * 144;
    for (std::uint32_t i = 0; i < count; ++i) {
      const U8* rec = act + (m0 + i) * 144;
      const ActSource src{reinterpret_cast<const std::int8_t*>(rec + 16), stride,
                              reinterpret_cast<const float*>(rec), stride / 4};
      rows_[i] = prep_row(src, n_sb, f_.data() + std::uint64_t{i} * n_sb * kPrepFloats);
    }
    key_ = key;
    return rows_.data();
  }
  // One row from an explicit source (expert products).
  const ActRow* one(std::uint64_t key, const ActSource& src, std::uint32_t n_sb) {
    if (key == key_) return rows_.data();
    fit(1, n_sb);
    rows_[0] = prep_row(src, n_sb, f_.data());
    key_ = key;
    return rows_.data();
  }

 private:
  void fit(std::uint32_t count, std::uint32_t n_sb) {
    thread_local std::vector<float> f;
    thread_local std::vector<ActRow> rows;
    const std::uint64_t need = std::uint64_t{count} * n_sb * kPrepFloats;
    if (f.size() < need) f.resize(need);
    if (rows.size() < count) rows.resize(count);
    f_ = std::span<float>(f);
    rows_ = std::span<ActRow>(rows);
  }
  std::span<float> f_;
  std::span<ActRow> rows_;
  std::uint64_t key_ = ~0ull;
};

struct WeightRows {
  const U8* qs;
  const U8* meta;
  std::uint32_t type;
  std::uint32_t n_sb;  // super-blocks a row
  const U8* q(std::uint64_t n) const { return qs + n * n_sb * quant_bytes(type); }
  const U8* m(std::uint64_t n) const { return meta + n * n_sb * kMetaBytes; }
};

// Rows [n0, n1) of w against `count` prepared rows; out(i, n) at
// out[i * ld + n - col0]. Rows go four at a time through one weight decode.
inline void rows_times(const WeightRows& w, std::uint64_t n0, std::uint64_t n1, const ActRow* acts, std::uint32_t count,
                       std::uint32_t s0, std::uint32_t n_sb, float* out, std::uint64_t ld, std::uint64_t col0 = 0) {
  const std::uint64_t qb = quant_bytes(w.type);
  float r4[4];
  for (std::uint64_t n = n0; n < n1; ++n)
    for (std::uint32_t m = 0; m < count; m += 4) {
      const int c = static_cast<int>(std::min<std::uint32_t>(4, count - m));
      row_dot(w.type, w.q(n) + s0 * qb, w.m(n) + s0 * kMetaBytes, n_sb, acts + m, c, r4);
      for (int i = 0; i < c; ++i) out[(m + i) * ld + (n - col0)] = r4[i];
    }
}

}  // namespace quillet::packs::cuda::kq
