#include "packs/cuda/attention_core.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda::attn {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

const std::array<float, 256>& e4m3_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> v{};
    for (int i = 0; i < 256; ++i) v[i] = numeric::e4m3_to_f32(static_cast<std::uint8_t>(i));
    return v;
  }();
  return t;
}

// Widens `rows` consecutive cache rows (kv_width apart) of one head to f32.
void widen_rows(const void* plane, Elem elem, std::uint64_t first, std::uint64_t kv_width, std::uint32_t rows,
                std::uint32_t d, float* dst) {
  for (std::uint32_t j = 0; j < rows; ++j, dst += d) {
    const std::uint64_t at = first + j * kv_width;
    switch (elem) {
      case Elem::F16: {
        const auto* s = static_cast<const std::uint16_t*>(plane) + at;
        for (std::uint32_t i = 0; i < d; ++i) dst[i] = numeric::f16_to_f32(s[i]);
        break;
      }
      case Elem::E4M3: {
        const auto& t = e4m3_table();
        const auto* s = static_cast<const std::uint8_t*>(plane) + at;
        for (std::uint32_t i = 0; i < d; ++i) dst[i] = t[s[i]];
        break;
      }
      case Elem::F32:
        std::memcpy(dst, static_cast<const float*>(plane) + at, sizeof(float) * d);
        break;
    }
  }
}

// One query over n widened keys and values: the online softmax step.
void step(const float* q, const float* kf, const float* vf, std::uint32_t n, std::uint32_t d, float scale,
          float* acc, float& m, float& l, float* s) {
  float mx = kNegInf;
  for (std::uint32_t j = 0; j < n; ++j) {
    const float* k = kf + std::uint64_t{j} * d;
    float dot = 0.0f;
    for (std::uint32_t i = 0; i < d; ++i) dot += q[i] * k[i];
    s[j] = dot * scale;
    mx = std::max(mx, s[j]);
  }
  const float m_new = std::max(m, mx);
  if (m_new == kNegInf) return;  // every score -inf: nothing to add
  if (m != m_new) {
    const float corr = m == kNegInf ? 0.0f : std::exp(m - m_new);
    l *= corr;
    for (std::uint32_t i = 0; i < d; ++i) acc[i] *= corr;
    m = m_new;
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    const float p = std::exp(s[j] - m);
    l += p;
    const float* v = vf + std::uint64_t{j} * d;
    for (std::uint32_t i = 0; i < d; ++i) acc[i] += p * v[i];
  }
}

}  // namespace

Workspace& workspace() {
  thread_local Workspace ws;
  return ws;
}

Accumulators reserve(Workspace& ws, std::uint32_t count, std::uint32_t head_dim) {
  const std::size_t n = std::size_t{count} * head_dim;
  if (ws.acc.size() < n) ws.acc.resize(n);
  if (ws.q.size() < n) ws.q.resize(n);
  if (ws.m.size() < count) ws.m.resize(count);
  if (ws.l.size() < count) ws.l.resize(count);
  if (ws.ranges.size() < count) ws.ranges.resize(count);
  return Accumulators{ws.acc.data(), ws.m.data(), ws.l.data()};
}

void attend(const KvSource& kv, std::uint64_t slot, std::uint32_t kv_head, const QuerySet& qs, float scale,
            const Accumulators& out) {
  const std::uint32_t d = kv.head_dim;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (std::uint32_t i = 0; i < qs.count; ++i) {
    out.m[i] = kNegInf;
    out.l[i] = 0.0f;
    std::fill_n(out.acc + std::uint64_t{i} * d, d, 0.0f);
    if (qs.ranges[i].empty()) continue;
    lo = std::min(lo, qs.ranges[i].lo);
    hi = std::max(hi, qs.ranges[i].hi);
  }
  if (hi <= lo || d == 0) return;
  Workspace& ws = workspace();
  const std::size_t chunk_elems = std::size_t{kKvPageRows} * d;
  if (ws.kf.size() < chunk_elems) {
    ws.kf.resize(chunk_elems);
    ws.vf.resize(chunk_elems);
  }
  if (ws.scores.size() < kKvPageRows) ws.scores.resize(kKvPageRows);
  const std::uint64_t kvw = kv.layout.kv_width;
  for (std::uint64_t c = lo & ~std::uint64_t{kKvPageRows - 1}; c < hi; c += kKvPageRows) {
    const std::uint32_t c0 = static_cast<std::uint32_t>(std::max<std::uint64_t>(c, lo));
    const std::uint32_t c1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(c + kKvPageRows, hi));
    // A chunk lies inside one page, so its rows are consecutive.
    const std::uint64_t first = kv.layout.element(slot, c0, kv_head, d);
    widen_rows(kv.k, kv.elem, first, kvw, c1 - c0, d, ws.kf.data());
    widen_rows(kv.v, kv.elem, first, kvw, c1 - c0, d, ws.vf.data());
    for (std::uint32_t i = 0; i < qs.count; ++i) {
      const std::uint32_t a = std::max(c0, qs.ranges[i].lo), b = std::min(c1, qs.ranges[i].hi);
      if (a >= b) continue;
      const std::uint64_t off = std::uint64_t{a - c0} * d;
      step(qs.q + i * qs.stride, ws.kf.data() + off, ws.vf.data() + off, b - a, d, scale,
           out.acc + std::uint64_t{i} * d, out.m[i], out.l[i], ws.scores.data());
    }
  }
}

namespace {

// Weight of the accumulated sum and the denominator after the sink joins.
struct Norm {
  float keep = 0.0f;   // multiplier of acc
  float denom = 0.0f;  // 0: no key and no sink
};

Norm normaliser(float m, float l, const float* sink) {
  float big = m;
  if (sink != nullptr) big = std::max(big, *sink);
  if (!(big > kNegInf)) return {};
  const float keep = m == kNegInf ? 0.0f : std::exp(m - big);
  float denom = l * keep;
  if (sink != nullptr) denom += std::exp(*sink - big);
  return Norm{keep, denom};
}

}  // namespace

void finalize(const float* acc, float m, float l, const float* sink, float* out, std::uint32_t head_dim) {
  const Norm n = normaliser(m, l, sink);
  const float f = n.denom > 0.0f ? n.keep / n.denom : 0.0f;
  for (std::uint32_t i = 0; i < head_dim; ++i) out[i] = acc[i] * f;
}

void finalize_f16(const float* acc, float m, float l, const float* sink, std::uint16_t* out,
                  std::uint32_t head_dim) {
  const Norm n = normaliser(m, l, sink);
  const float f = n.denom > 0.0f ? n.keep / n.denom : 0.0f;
  for (std::uint32_t i = 0; i < head_dim; ++i) out[i] = numeric::f32_to_f16(acc[i] * f);
}

namespace {

template <class Store>
void combine_into(const float* part_acc, const float* part_ml, std::uint32_t n_splits, const float* sink,
                  std::uint32_t head_dim, Store store) {
  float big = sink != nullptr ? *sink : kNegInf;
  for (std::uint32_t s = 0; s < n_splits; ++s) big = std::max(big, part_ml[2 * s]);
  if (!(big > kNegInf)) {
    for (std::uint32_t i = 0; i < head_dim; ++i) store(i, 0.0f);
    return;
  }
  std::vector<float>& w = workspace().scores;
  if (w.size() < n_splits) w.resize(n_splits);
  float denom = sink != nullptr ? std::exp(*sink - big) : 0.0f;
  for (std::uint32_t s = 0; s < n_splits; ++s) {
    const float m = part_ml[2 * s];
    w[s] = m > kNegInf ? std::exp(m - big) : 0.0f;
    denom += w[s] * part_ml[2 * s + 1];
  }
  const float inv = denom > 0.0f ? 1.0f / denom : 0.0f;
  for (std::uint32_t i = 0; i < head_dim; ++i) {
    float num = 0.0f;
    for (std::uint32_t s = 0; s < n_splits; ++s)
      if (w[s] != 0.0f) num += w[s] * part_acc[std::uint64_t{s} * head_dim + i];
    store(i, num * inv);
  }
}

}  // namespace

void combine(const float* part_acc, const float* part_ml, std::uint32_t n_splits, const float* sink, float* out,
             std::uint32_t head_dim) {
  combine_into(part_acc, part_ml, n_splits, sink, head_dim, [&](std::uint32_t i, float v) { out[i] = v; });
}

void combine_f16(const float* part_acc, const float* part_ml, std::uint32_t n_splits, const float* sink,
                 std::uint16_t* out, std::uint32_t head_dim) {
  combine_into(part_acc, part_ml, n_splits, sink, head_dim,
               [&](std::uint32_t i, float v) { out[i] = numeric::f32_to_f16(v); });
}

}  // namespace quillet::packs::cuda::attn
