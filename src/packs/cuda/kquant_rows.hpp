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
  // `count` rows whose i-th source is src(i), over super-blocks [0, n_sb);
  // `key` names what is prepared: a repeated key returns the rows as they are.
  template <class Source>
  const ActRow* rows(std::uint64_t key, std::uint32_t count, std::uint32_t n_sb, Source&& src) {
    if (key == key_) return rows_.data();
    thread_local std::vector<float> f;
    thread_local std::vector<std::int8_t> q;
    thread_local std::vector<ActRow> rows;
    const std::uint64_t per_row = std::uint64_t{n_sb} * kPrepFloats, codes = std::uint64_t{n_sb} * kPrepCodes;
    if (f.size() < count * per_row) f.resize(count * per_row);
    if (q.size() < count * codes) q.resize(count * codes);
    if (rows.size() < count) rows.resize(count);
    rows_ = std::span<ActRow>(rows);
    for (std::uint32_t i = 0; i < count; ++i)
      rows_[i] = prep_row(src(i), n_sb, q.data() + i * codes, f.data() + i * per_row);
    key_ = key;
    return rows_.data();
  }
  // Rows [m0, m0 + count) of flat Q8 rows (codes M x K, scales per 32) over
  // super-blocks [s0, s0 + n_sb).
  const ActRow* flat(std::uint64_t key, const std::int8_t* xq, const float* xs, std::uint32_t k, std::uint64_t m0,
                     std::uint32_t count, std::uint32_t s0, std::uint32_t n_sb) {
    return rows(key, count, n_sb, [&](std::uint32_t i) {
      return ActSource{xq + (m0 + i) * k + 256ull * s0, 128, xs + (m0 + i) * (k / 32) + 8ull * s0, 4};
    });
  }
  // Rows [m0, m0 + count) of an MMQ buffer for `mp` padded rows.
  const ActRow* mmq(std::uint64_t key, const U8* act, std::uint64_t mp, std::uint64_t m0, std::uint32_t count,
                    std::uint32_t n_sb) {
    const std::uint64_t stride = mmq_record_offset(1, 0, mp);  // from one group of records to the next
    return rows(key, count, n_sb, [&](std::uint32_t i) {
      const U8* rec = act + mmq_record_offset(0, m0 + i, mp);
      return ActSource{reinterpret_cast<const std::int8_t*>(rec + kMmqScalesBytes), stride,
                       reinterpret_cast<const float*>(rec), stride / 4};
    });
  }

 private:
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
