#include "packs/cuda/attention_core.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "numeric/float_formats.hpp"
#include "simd/intrin.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::attn {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

#if QL_SIMD_X86
// f16 rows with the processor's conversion (exact for every finite value).
QL_SIMD_AVX512 void widen_f16_avx512(const std::uint16_t* src, std::uint64_t n, float* dst) {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
    _mm512_storeu_ps(dst + i + 16,
                     _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16))));
  }
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
  if (i < n) simd::f16_to_f32(dst + i, src + i, n - i);
}
#endif

// Widens `rows` consecutive cache rows (kv_width apart) of one span to f32.
void widen_rows(const void* plane, Elem elem, std::uint64_t first, std::uint64_t kv_width, std::uint32_t rows,
                std::uint32_t d, float* dst) {
#if QL_SIMD_X86
  const bool avx512 = simd::level() == simd::Level::Avx512;
#else
  const bool avx512 = false;
#endif
  for (std::uint32_t j = 0; j < rows; ++j, dst += d) {
    const std::uint64_t at = first + j * kv_width;
    switch (elem) {
      case Elem::F16:
#if QL_SIMD_X86
        if (avx512) {
          widen_f16_avx512(static_cast<const std::uint16_t*>(plane) + at, d, dst);
          break;
        }
#endif
        simd::f16_to_f32(dst, static_cast<const std::uint16_t*>(plane) + at, d);
        break;
      case Elem::E4M3:
        simd::e4m3_to_f32(dst, static_cast<const std::uint8_t*>(plane) + at, d);
        break;
      case Elem::F32:
        std::memcpy(dst, static_cast<const float*>(plane) + at, sizeof(float) * d);
        break;
    }
  }
  (void)avx512;
}

// Rows [first, first + rows x kv_width) of both planes must lie inside the
// buffers behind their tensor maps; a read outside fails the launch.
void check_map_rows(const KvSource& kv, std::uint64_t first, std::uint64_t kv_width, std::uint32_t rows,
                    std::uint64_t span) {
  const std::uint64_t bytes = kv.elem == Elem::E4M3 ? 1 : kv.elem == Elem::F16 ? 2 : 4;
  const std::uint64_t len = ((rows - 1) * kv_width + span) * bytes;
  const auto ok = [&](const void* plane, const platform::cuda::TensorMapBounds& b) {
    return b.covers(reinterpret_cast<std::uint64_t>(plane) + first * bytes, len);
  };
  if (!ok(kv.k, kv.k_bounds) || !ok(kv.v, kv.v_bounds)) throw std::out_of_range("tensor-map read outside its buffer");
}

// Asks for the rows of the next chunk while this one is computed.
void prefetch_rows(const void* plane, Elem elem, std::uint64_t first, std::uint64_t kv_width, std::uint32_t rows,
                   std::uint32_t d) {
  const std::uint64_t bytes = elem == Elem::E4M3 ? 1 : elem == Elem::F16 ? 2 : 4;
  const char* base = static_cast<const char*>(plane);
  for (std::uint32_t j = 0; j < rows; ++j) {
    const char* row = base + (first + j * kv_width) * bytes;
    for (std::uint64_t off = 0; off < d * bytes; off += 64) __builtin_prefetch(row + off, 0, 1);
  }
}

// The online softmax step of one query over n <= 16 widened keys and values:
// scores s_j = scale (q . k_j); the running maximum moves to max(m, s), the
// old sum and accumulator are rescaled, and exp(s_j - m) v_j is added.
void step_portable(const float* q, const float* kf, const float* vf, std::uint64_t ks, std::uint32_t n,
                   std::uint32_t d, float scale, float* acc, float& m, float& l) {
  float s[kKvPageRows];
  float mx = kNegInf;
  for (std::uint32_t j = 0; j < n; ++j) {
    const float* k = kf + j * ks;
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
    const float* v = vf + j * ks;
    for (std::uint32_t i = 0; i < d; ++i) acc[i] += p * v[i];
  }
}

#if QL_SIMD_X86
// exp(x) for x <= 0 (the softmax's arguments): 2^n e^r with |r| <= ln2 / 2 and
// a degree-6 polynomial, relative error about 2e-7; very small x give 0.
QL_SIMD_AVX512 inline __m512 exp_avx512(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145752f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.42860677e-6f), r);
  __m512 p = _mm512_set1_ps(1.0f / 720);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// Sixteen horizontal sums at once: lane j of the result is the sum of v[j].
QL_SIMD_AVX512 inline __m512 hsum16_avx512(const __m512* v) {
  __m512 w[8], x[4], z[2];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k)
    w[k] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * k], v[2 * k + 1]), _mm512_unpackhi_ps(v[2 * k], v[2 * k + 1]));
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512d a = _mm512_castps_pd(w[2 * k]), b = _mm512_castps_pd(w[2 * k + 1]);
    x[k] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
#pragma GCC unroll 2
  for (int k = 0; k < 2; ++k)
    z[k] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * k], x[2 * k + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(x[2 * k], x[2 * k + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_add_ps(_mm512_shuffle_f32x4(z[0], z[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(z[0], z[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

QL_SIMD_AVX512 void step_avx512(const float* q, const float* kf, const float* vf, std::uint64_t ks, std::uint32_t n,
                                std::uint32_t d, float scale, float* acc, float& m, float& l) {
  alignas(64) float sb[kKvPageRows];
  // All sixteen key products of the chunk at once, then one combined reduction.
  __m512 a[kKvPageRows];
#pragma GCC unroll 16
  for (std::uint32_t j = 0; j < kKvPageRows; ++j) a[j] = _mm512_setzero_ps();
  for (std::uint32_t i = 0; i < d; i += 16) {
    const __m512 qi = _mm512_loadu_ps(q + i);
#pragma GCC unroll 16
    for (std::uint32_t j = 0; j < kKvPageRows; ++j)
      if (j < n) a[j] = _mm512_fmadd_ps(qi, _mm512_loadu_ps(kf + j * ks + i), a[j]);
  }
  _mm512_store_ps(sb, _mm512_mul_ps(hsum16_avx512(a), _mm512_set1_ps(scale)));
  const __mmask16 live = static_cast<__mmask16>((1u << n) - 1u);
  const __m512 s = _mm512_mask_load_ps(_mm512_set1_ps(kNegInf), live, sb);
  const float m_new = std::max(m, _mm512_reduce_max_ps(s));
  if (m_new == kNegInf) return;
  const __m512 p = _mm512_maskz_mov_ps(live, exp_avx512(_mm512_sub_ps(s, _mm512_set1_ps(m_new))));
  const float corr = m == kNegInf ? 0.0f : (m == m_new ? 1.0f : std::exp(m - m_new));
  l = l * corr + _mm512_reduce_add_ps(p);
  m = m_new;
  _mm512_store_ps(sb, p);
  const __m512 cv = _mm512_set1_ps(corr);
  // Eight registers of the accumulator at a time.
  for (std::uint32_t i0 = 0; i0 < d; i0 += 128) {
    const std::uint32_t w = std::min<std::uint32_t>(128, d - i0) / 16;
    __m512 a[8];
#pragma GCC unroll 8
    for (std::uint32_t t = 0; t < 8; ++t)
      if (t < w) a[t] = _mm512_mul_ps(_mm512_loadu_ps(acc + i0 + 16 * t), cv);
    for (std::uint32_t j = 0; j < n; ++j) {
      const __m512 pj = _mm512_set1_ps(sb[j]);
      const float* v = vf + j * ks + i0;
#pragma GCC unroll 8
      for (std::uint32_t t = 0; t < 8; ++t)
        if (t < w) a[t] = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v + 16 * t), a[t]);
    }
#pragma GCC unroll 8
    for (std::uint32_t t = 0; t < 8; ++t)
      if (t < w) _mm512_storeu_ps(acc + i0 + 16 * t, a[t]);
  }
}

QL_SIMD_AVX2 inline __m256 exp_avx2(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145752f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.42860677e-6f), r);
  __m256 p = _mm256_set1_ps(1.0f / 720);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

QL_SIMD_AVX2 inline float hsum_avx2(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

QL_SIMD_AVX2 void step_avx2(const float* q, const float* kf, const float* vf, std::uint64_t ks, std::uint32_t n,
                            std::uint32_t d, float scale, float* acc, float& m, float& l) {
  alignas(32) float sb[kKvPageRows];
  for (std::uint32_t j = 0; j < kKvPageRows; ++j) sb[j] = kNegInf;
  for (std::uint32_t j = 0; j < n; ++j) {
    const float* k = kf + j * ks;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    std::uint32_t i = 0;
    for (; i + 16 <= d; i += 16) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(k + i), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(k + i + 8), a1);
    }
    for (; i < d; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(k + i), a0);
    sb[j] = hsum_avx2(_mm256_add_ps(a0, a1)) * scale;
  }
  float mx = kNegInf;
  for (std::uint32_t j = 0; j < n; ++j) mx = std::max(mx, sb[j]);
  const float m_new = std::max(m, mx);
  if (m_new == kNegInf) return;
  const __m256 mv = _mm256_set1_ps(m_new);
  const __m256 p0 = exp_avx2(_mm256_sub_ps(_mm256_load_ps(sb), mv));
  const __m256 p1 = exp_avx2(_mm256_sub_ps(_mm256_load_ps(sb + 8), mv));
  _mm256_store_ps(sb, p0);
  _mm256_store_ps(sb + 8, p1);
  float sum = 0.0f;
  for (std::uint32_t j = 0; j < n; ++j) sum += sb[j];
  const float corr = m == kNegInf ? 0.0f : (m == m_new ? 1.0f : std::exp(m - m_new));
  l = l * corr + sum;
  m = m_new;
  const __m256 cv = _mm256_set1_ps(corr);
  for (std::uint32_t i0 = 0; i0 < d; i0 += 64) {
    const std::uint32_t w = std::min<std::uint32_t>(64, d - i0) / 8;
    __m256 a[8];
#pragma GCC unroll 8
    for (std::uint32_t t = 0; t < 8; ++t)
      if (t < w) a[t] = _mm256_mul_ps(_mm256_loadu_ps(acc + i0 + 8 * t), cv);
    for (std::uint32_t j = 0; j < n; ++j) {
      const __m256 pj = _mm256_set1_ps(sb[j]);
      const float* v = vf + j * ks + i0;
#pragma GCC unroll 8
      for (std::uint32_t t = 0; t < 8; ++t)
        if (t < w) a[t] = _mm256_fmadd_ps(pj, _mm256_loadu_ps(v + 8 * t), a[t]);
    }
#pragma GCC unroll 8
    for (std::uint32_t t = 0; t < 8; ++t)
      if (t < w) _mm256_storeu_ps(acc + i0 + 8 * t, a[t]);
  }
}
#endif

using StepFn = void (*)(const float*, const float*, const float*, std::uint64_t, std::uint32_t, std::uint32_t,
                        float, float*, float&, float&);

// The step for the active level; head dimensions that do not fill whole
// registers take the portable step.
StepFn step_for(std::uint32_t d) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      if (d % 16 == 0) return &step_avx512;
      break;
    case simd::Level::Avx2:
      if (d % 8 == 0) return &step_avx2;
      break;
    case simd::Level::Portable:
      break;
  }
#endif
  return &step_portable;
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
  if (ws.kv_heads.size() < count) ws.kv_heads.resize(count);
  return Accumulators{ws.acc.data(), ws.m.data(), ws.l.data()};
}

void attend(const KvSource& kv, std::uint64_t slot, std::uint32_t kv_head, const QuerySet& qs, float scale,
            const Accumulators& out) {
  const std::uint32_t d = kv.head_dim;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  std::uint32_t kv_lo = kv_head, kv_hi = kv_head;
  for (std::uint32_t i = 0; i < qs.count; ++i) {
    out.m[i] = kNegInf;
    out.l[i] = 0.0f;
    std::fill_n(out.acc + std::uint64_t{i} * d, d, 0.0f);
    if (qs.ranges[i].empty()) continue;
    lo = std::min(lo, qs.ranges[i].lo);
    hi = std::max(hi, qs.ranges[i].hi);
  }
  if (qs.kv_heads != nullptr && qs.count != 0) {
    kv_lo = kv_hi = qs.kv_heads[0];
    for (std::uint32_t i = 1; i < qs.count; ++i) {
      kv_lo = std::min(kv_lo, qs.kv_heads[i]);
      kv_hi = std::max(kv_hi, qs.kv_heads[i]);
    }
  }
  if (hi <= lo || d == 0) return;
  // Each KV head's slice of a chunk is widened on its own and used at once by
  // every query of that head: the widened rows (16 x head_dim per plane) stay
  // in the first-level cache for the whole group.
  const std::uint64_t span = std::uint64_t{kv_hi - kv_lo + 1} * d;
  Workspace& ws = workspace();
  const std::size_t chunk_elems = std::size_t{kKvPageRows} * d;
  if (ws.kf.size() < chunk_elems) {
    ws.kf.resize(chunk_elems);
    ws.vf.resize(chunk_elems);
  }
  const StepFn step = step_for(d);
  const std::uint64_t kvw = kv.layout.kv_width;
  const std::uint64_t c_first = lo & ~std::uint64_t{kKvPageRows - 1};
  for (std::uint64_t c = c_first; c < hi; c += kKvPageRows) {
    const std::uint32_t c0 = static_cast<std::uint32_t>(std::max<std::uint64_t>(c, lo));
    const std::uint32_t c1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(c + kKvPageRows, hi));
    // A chunk lies inside one page, so its rows are consecutive.
    const std::uint64_t first = kv.layout.element(slot, c0, kv_lo, d);
    if (c + kKvPageRows < hi) {
      const std::uint64_t next = kv.layout.element(slot, c + kKvPageRows, kv_lo, d);
      const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(kKvPageRows, hi - c - kKvPageRows));
      prefetch_rows(kv.k, kv.elem, next, kvw, rows, static_cast<std::uint32_t>(span));
      prefetch_rows(kv.v, kv.elem, next, kvw, rows, static_cast<std::uint32_t>(span));
    }
    if (kv.checked) check_map_rows(kv, first, kvw, c1 - c0, span);
    for (std::uint32_t head = kv_lo; head <= kv_hi; ++head) {
      bool widened = false;
      for (std::uint32_t i = 0; i < qs.count; ++i) {
        if ((qs.kv_heads != nullptr ? qs.kv_heads[i] : kv_head) != head) continue;
        const std::uint32_t a = std::max(c0, qs.ranges[i].lo), b = std::min(c1, qs.ranges[i].hi);
        if (a >= b) continue;
        if (!widened) {
          const std::uint64_t at = first + std::uint64_t{head - kv_lo} * d;
          widen_rows(kv.k, kv.elem, at, kvw, c1 - c0, d, ws.kf.data());
          widen_rows(kv.v, kv.elem, at, kvw, c1 - c0, d, ws.vf.data());
          widened = true;
        }
        const std::uint64_t off = std::uint64_t{a - c0} * d;
        step(qs.q + i * qs.stride, ws.kf.data() + off, ws.vf.data() + off, d, b - a, d, scale,
             out.acc + std::uint64_t{i} * d, out.m[i], out.l[i]);
      }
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
