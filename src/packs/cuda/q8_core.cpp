#include "packs/cuda/q8_core.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/gemm_core.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/lane_sums.hpp"
#include "simd/intrin.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda::qcore {

namespace {

const std::uint8_t* bytes(DevPtr p) { return reinterpret_cast<const std::uint8_t*>(p); }

std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

void store(const Out& out, std::uint32_t mi, std::uint32_t ni, std::uint64_t n, float v) {
  out.p[mi * out.ld + ni] = out.bias != nullptr ? v + out.bias[n] : v;
}

// ---- portable bodies -------------------------------------------------------

std::int32_t isum32(const std::int8_t* a, const std::int8_t* b) {
  std::int32_t s = 0;
  for (int i = 0; i < 32; ++i) s += static_cast<std::int32_t>(a[i]) * b[i];
  return s;
}

void q8_q8_portable(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                    std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out) {
  for (std::uint32_t i = 0; i < mm; ++i)
    for (std::uint32_t j = 0; j < nn; ++j) {
      float acc = 0.0f;
      for (std::uint32_t b = b0; b < b1; ++b) {
        const float s = numeric::f16_to_f32(w.scale_bits(n0 + j, b)) * a.scale(m0 + i, b);
        acc = std::fma(static_cast<float>(isum32(w.quants(n0 + j, b), a.quants(m0 + i, b))), s, acc);
      }
      store(out, i, j, n0 + j, acc);
    }
}

float q8_f32_dot_portable(const WeightQ8& w, std::uint64_t n, const float* x, std::uint32_t blocks) {
  float lanes[gcore::kLanes] = {};
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const float d = numeric::f16_to_f32(w.scale_bits(n, b));
    const std::int8_t* q = w.quants(n, b);
    const float* xb = x + 32ull * b;
    for (int i = 0; i < 32; ++i)
      lanes[i % gcore::kLanes] = std::fma(d * static_cast<float>(q[i]), xb[i], lanes[i % gcore::kLanes]);
  }
  return gcore::combine_lanes(lanes);
}

// ---- packed operands of the vector int8 bodies ------------------------------
//
// Activation rows in strips of MR: strip s, block b holds MR runs of 32 codes
// (rows past mm are zero), their scales and 128 x their code sums (the
// correction of the unsigned-weight dot).
struct PackedActs {
  std::uint32_t mr = 0, strips = 0, blocks = 0;
  std::int8_t* q = nullptr;
  float* s = nullptr;
  std::int32_t* c = nullptr;

  const std::int8_t* codes(std::uint32_t strip, std::uint32_t b, std::uint32_t mi) const {
    return q + ((std::uint64_t{strip} * blocks + b) * mr + mi) * 32;
  }
  const float* scales(std::uint32_t strip, std::uint32_t b) const {
    return s + (std::uint64_t{strip} * blocks + b) * mr;
  }
  const std::int32_t* sums(std::uint32_t strip, std::uint32_t b) const {
    return c + (std::uint64_t{strip} * blocks + b) * mr;
  }
};

// Per-thread scratch that grows and is then reused (no allocation once warm).
template <class T>
T* scratch(std::vector<T>& v, std::uint64_t count) {
  if (v.size() < count) v.resize(count);
  return v.data();
}

PackedActs pack_acts(const ActQ8& a, std::uint64_t m0, std::uint32_t mm, std::uint32_t b0, std::uint32_t b1,
                     std::uint32_t mr) {
  thread_local std::vector<std::int8_t> tq;
  thread_local std::vector<float> ts;
  thread_local std::vector<std::int32_t> tc;
  PackedActs p;
  p.mr = mr;
  p.strips = (mm + mr - 1) / mr;
  p.blocks = b1 - b0;
  const std::uint64_t runs = std::uint64_t{p.strips} * p.blocks * mr;
  p.q = scratch(tq, runs * 32);
  p.s = scratch(ts, runs + 8);  // slack for 8-wide loads
  p.c = scratch(tc, runs + 8);
  for (std::uint32_t st = 0; st < p.strips; ++st)
    for (std::uint32_t b = 0; b < p.blocks; ++b)
      for (std::uint32_t mi = 0; mi < mr; ++mi) {
        const std::uint64_t run = (std::uint64_t{st} * p.blocks + b) * mr + mi;
        const std::uint32_t row = st * mr + mi;
        if (row >= mm) {
          std::memset(p.q + run * 32, 0, 32);
          p.s[run] = 0.0f;
          p.c[run] = 0;
          continue;
        }
        const std::int8_t* src = a.quants(m0 + row, b0 + b);
        std::memcpy(p.q + run * 32, src, 32);
        std::int32_t t = 0;
        for (int i = 0; i < 32; ++i) t += src[i];
        p.s[run] = a.scale(m0 + row, b0 + b);
        p.c[run] = 128 * t;
      }
  return p;
}

// The weight rows of one strip: quant pointers (padding rows read zeros) and
// their scales as f32, block-major.
struct WeightStrip {
  const std::int8_t* rows[8];
  std::uint64_t step[8];
  float* d = nullptr;  // d[b * 8 + ni]
};

alignas(64) const std::int8_t kZeroBlock[32] = {};

WeightStrip pack_weight_strip(const WeightQ8& w, std::uint64_t n0, std::uint32_t nr, std::uint32_t valid,
                              std::uint32_t b0, std::uint32_t b1) {
  thread_local std::vector<float> td;
  WeightStrip s;
  const std::uint32_t blocks = b1 - b0;
  s.d = scratch(td, std::uint64_t{blocks} * 8 + 8);
  for (std::uint32_t ni = 0; ni < 8; ++ni) {
    const bool real = ni < valid && ni < nr;
    s.rows[ni] = real ? w.quants(n0 + ni, b0) : kZeroBlock;
    s.step[ni] = real ? w.q_blk : 0;
    for (std::uint32_t b = 0; b < blocks; ++b)
      s.d[std::uint64_t{b} * 8 + ni] = real ? numeric::f16_to_f32(w.scale_bits(n0 + ni, b0 + b)) : 0.0f;
  }
  return s;
}

#if QL_SIMD_X86

// Horizontal sums of eight vectors of eight int32 lanes, in vector order.
QL_SIMD_AVX2 inline __m256i sum8x8(const __m256i* v) {
  const __m256i t0 = _mm256_hadd_epi32(v[0], v[1]), t1 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i t2 = _mm256_hadd_epi32(v[4], v[5]), t3 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_hadd_epi32(t0, t1), u1 = _mm256_hadd_epi32(t2, t3);
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// Lane indices of the eight pairs p = ni * MR + mi.
template <int NR, int MR>
QL_SIMD_AVX2 inline __m256i pair_n() {
  alignas(32) int idx[8];
  for (int p = 0; p < 8; ++p) idx[p] = p / MR;
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
}
template <int NR, int MR>
QL_SIMD_AVX2 inline __m256i pair_m() {
  alignas(32) int idx[8];
  for (int p = 0; p < 8; ++p) idx[p] = p % MR;
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
}

// One NR x MR tile of pairs over all packed blocks; Vnni picks the
// unsigned-weight dot (with the activation correction) over the sign trick.
template <int NR, int MR, bool Vnni>
QL_SIMD_AVX512_VNNI void q8_micro_vnni(const WeightStrip& w, const PackedActs& a, std::uint32_t strip, float* res);

template <int NR, int MR>
QL_SIMD_AVX2 void q8_micro_avx2(const WeightStrip& w, const PackedActs& a, std::uint32_t strip, float* res) {
  const __m256i in = pair_n<NR, MR>(), im = pair_m<NR, MR>();
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc = _mm256_setzero_ps();
  const std::int8_t* rows[NR];
  for (int ni = 0; ni < NR; ++ni) rows[ni] = w.rows[ni];
  for (std::uint32_t b = 0; b < a.blocks; ++b) {
    __m256i wv[NR], av[MR], p[8];
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      wv[ni] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[ni]));
      rows[ni] += w.step[ni];
    }
#pragma GCC unroll 8
    for (int mi = 0; mi < MR; ++mi) av[mi] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.codes(strip, b, mi)));
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      const __m256i aw = _mm256_abs_epi8(wv[ni]);
#pragma GCC unroll 8
      for (int mi = 0; mi < MR; ++mi)
        p[ni * MR + mi] = _mm256_madd_epi16(_mm256_maddubs_epi16(aw, _mm256_sign_epi8(av[mi], wv[ni])), ones);
    }
    const __m256 f = _mm256_cvtepi32_ps(sum8x8(p));
    const __m256 wd = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w.d + std::uint64_t{b} * 8), in);
    const __m256 as = _mm256_permutevar8x32_ps(_mm256_loadu_ps(a.scales(strip, b)), im);
    acc = _mm256_fmadd_ps(f, _mm256_mul_ps(wd, as), acc);
  }
  _mm256_storeu_ps(res, acc);
}

template <int NR, int MR, bool Vnni>
QL_SIMD_AVX512_VNNI void q8_micro_vnni(const WeightStrip& w, const PackedActs& a, std::uint32_t strip, float* res) {
  const __m256i in = pair_n<NR, MR>(), im = pair_m<NR, MR>();
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256 acc = _mm256_setzero_ps();
  const std::int8_t* rows[NR];
  for (int ni = 0; ni < NR; ++ni) rows[ni] = w.rows[ni];
  for (std::uint32_t b = 0; b < a.blocks; ++b) {
    __m256i wv[NR], av[MR], p[8];
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      wv[ni] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[ni])), flip);
      rows[ni] += w.step[ni];
    }
#pragma GCC unroll 8
    for (int mi = 0; mi < MR; ++mi) av[mi] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.codes(strip, b, mi)));
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni)
#pragma GCC unroll 8
      for (int mi = 0; mi < MR; ++mi) p[ni * MR + mi] = _mm256_dpbusd_epi32(_mm256_setzero_si256(), wv[ni], av[mi]);
    const __m256i corr = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.sums(strip, b))), im);
    const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(sum8x8(p), corr));
    const __m256 wd = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w.d + std::uint64_t{b} * 8), in);
    const __m256 as = _mm256_permutevar8x32_ps(_mm256_loadu_ps(a.scales(strip, b)), im);
    acc = _mm256_fmadd_ps(f, _mm256_mul_ps(wd, as), acc);
  }
  _mm256_storeu_ps(res, acc);
}

// The tile in strips of NR weight rows by MR activation rows (NR * MR = 8).
template <int NR, int MR, bool Vnni>
void q8_q8_vector(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                  std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out) {
  const PackedActs acts = pack_acts(a, m0, mm, b0, b1, MR);
  alignas(32) float res[8];
  for (std::uint32_t j = 0; j < nn; j += NR) {
    const std::uint32_t valid = std::min<std::uint32_t>(NR, nn - j);
    const WeightStrip ws = pack_weight_strip(w, n0 + j, NR, valid, b0, b1);
    for (std::uint32_t st = 0; st < acts.strips; ++st) {
      if constexpr (Vnni) {
        q8_micro_vnni<NR, MR, true>(ws, acts, st, res);
      } else {
        q8_micro_avx2<NR, MR>(ws, acts, st, res);
      }
      for (int p = 0; p < 8; ++p) {
        const std::uint32_t ni = p / MR, mi = st * MR + p % MR;
        if (ni < valid && mi < mm) store(out, mi, j + ni, n0 + j + ni, res[p]);
      }
    }
  }
}

// ---- AVX-512 VNNI: sixteen activation rows in the lanes ----------------------
//
// Activation strips of 16 rows are packed so that one 64-byte vector holds
// codes 4g..4g+3 of a block for all 16 rows; a weight row's four codes,
// broadcast, then give one dot step of all 16 pairs. The weight codes are
// stored offset by 128 (unsigned), and 128 x the activation run's code sum is
// taken off again, so each lane ends with the exact block sum.

// Strip s, block b: codes at q + ((s * blocks + b) * 8 + g) * 64 + lane * 4,
// code-sum corrections and scales at c / sc + (s * blocks + b) * 16 + lane.
struct PackedActs16 {
  std::uint32_t strips = 0, blocks = 0;
  std::int8_t* q = nullptr;
  std::int32_t* c = nullptr;
  float* sc = nullptr;
  std::uint64_t run(std::uint32_t strip, std::uint32_t b) const { return std::uint64_t{strip} * blocks + b; }
};

// Byte distance between rows m and m + 1 of one block's codes and scales
// (0 for a scale layout the gathers do not read).
struct RowStrides {
  std::int64_t q = 0, s = 0;
};
RowStrides row_strides(const ActQ8& a) {
  switch (a.layout) {
    case ActQ8::Layout::Flat:
      return {static_cast<std::int64_t>(a.k), static_cast<std::int64_t>(4 * (a.k / 32))};
    case ActQ8::Layout::FlatHalf:
      return {static_cast<std::int64_t>(a.k), 0};
    case ActQ8::Layout::Mmq:
      return {kMmqRecordBytes, kMmqRecordBytes};
  }
  return {};
}

QL_SIMD_AVX512_VNNI PackedActs16 pack_acts16(const ActQ8& a, std::uint64_t m0, std::uint32_t mm, std::uint32_t b0,
                                             std::uint32_t b1) {
  thread_local std::vector<std::int8_t> tq;
  thread_local std::vector<std::int32_t> tc;
  thread_local std::vector<float> ts;
  PackedActs16 p;
  p.strips = (mm + 15) / 16;
  p.blocks = b1 - b0;
  const std::uint64_t runs = std::uint64_t{p.strips} * p.blocks;
  p.q = scratch(tq, runs * 512);
  p.c = scratch(tc, runs * 16);
  p.sc = scratch(ts, runs * 16);
  const RowStrides rs = row_strides(a);
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i qidx = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(rs.q)));
  const __m512i sidx = _mm512_mullo_epi32(lane, _mm512_set1_epi32(static_cast<int>(rs.s)));
  const __m512i ones = _mm512_set1_epi8(1);
  for (std::uint32_t st = 0; st < p.strips; ++st) {
    const std::uint32_t rows = std::min(16u, mm - st * 16);
    const __mmask16 live = rows >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << rows) - 1);
    for (std::uint32_t b = 0; b < p.blocks; ++b) {
      const std::uint64_t run = p.run(st, b);
      const auto* base = reinterpret_cast<const std::uint8_t*>(a.quants(m0 + st * 16, b0 + b));
      __m512i sum = _mm512_setzero_si512();
      for (int g = 0; g < 8; ++g) {
        const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, qidx, base + 4 * g, 1);
        _mm512_storeu_si512(p.q + run * 512 + 64 * g, v);
        sum = _mm512_dpbusd_epi32(sum, ones, v);  // the lane's code sum
      }
      _mm512_storeu_si512(p.c + run * 16, _mm512_slli_epi32(sum, 7));
      if (rs.s != 0) {
        const std::uint64_t m = m0 + st * 16;
        const std::uint8_t* sbase =
            a.layout == ActQ8::Layout::Mmq ? a.s + mmq_record_offset((b0 + b) / 4, m, a.mp) + 4 * ((b0 + b) % 4)
                                           : a.s + 4 * (m * (a.k / 32) + b0 + b);
        _mm512_storeu_ps(p.sc + run * 16, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, sidx, sbase, 1));
      } else {
        for (std::uint32_t l = 0; l < 16; ++l) p.sc[run * 16 + l] = l < rows ? a.scale(m0 + st * 16 + l, b0 + b) : 0.0f;
      }
    }
  }
  return p;
}

// NR weight rows, offset by 128 and block-major: codes of row ni, block b at
// q + (b * NR + ni) * 32; scales at d[b * NR + ni] (padding rows: code 0, scale 0).
template <int NR>
struct FlippedStrip {
  const std::uint8_t* q = nullptr;
  const float* d = nullptr;
};

template <int NR>
QL_SIMD_AVX512 FlippedStrip<NR> flip_weight_strip(const WeightQ8& w, std::uint64_t n0, std::uint32_t valid,
                                                  std::uint32_t b0, std::uint32_t b1) {
  thread_local std::vector<std::uint8_t> tq;
  thread_local std::vector<float> td;
  const std::uint32_t blocks = b1 - b0;
  std::uint8_t* q = scratch(tq, std::uint64_t{blocks} * NR * 32);
  float* d = scratch(td, std::uint64_t{blocks} * NR);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  for (int ni = 0; ni < NR; ++ni) {
    if (static_cast<std::uint32_t>(ni) >= valid) {
      for (std::uint32_t b = 0; b < blocks; ++b) {
        std::memset(q + (std::uint64_t{b} * NR + ni) * 32, 0x80, 32);
        d[std::uint64_t{b} * NR + ni] = 0.0f;
      }
      continue;
    }
    const std::int8_t* src = w.quants(n0 + ni, b0);
    for (std::uint32_t b = 0; b < blocks; ++b, src += w.q_blk) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + (std::uint64_t{b} * NR + ni) * 32), _mm256_xor_si256(v, flip));
    }
    for (std::uint32_t b = 0; b < blocks; ++b)
      d[std::uint64_t{b} * NR + ni] = numeric::f16_to_f32(w.scale_bits(n0 + ni, b0 + b));
  }
  return {q, d};
}

QL_SIMD_AVX512 inline __m512i bcast_word(const std::uint8_t* p, int g) {
  std::int32_t v;
  std::memcpy(&v, p + 4 * g, 4);
  return _mm512_set1_epi32(v);
}

// res[ni] lane l = the pair (weight row ni, activation row 16 * strip + l).
template <int NR>
QL_SIMD_AVX512_VNNI void q8_micro16(const FlippedStrip<NR>& w, const PackedActs16& a, std::uint32_t strip,
                                    __m512* res) {
  __m512 acc[NR];
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni) acc[ni] = _mm512_setzero_ps();
  for (std::uint32_t b = 0; b < a.blocks; ++b) {
    const std::uint64_t run = a.run(strip, b);
    const std::int8_t* ap = a.q + run * 512;
    __m512i av[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) av[g] = _mm512_loadu_si512(ap + 64 * g);
    const __m512i corr = _mm512_loadu_si512(a.c + run * 16);
    const __m512 sa = _mm512_loadu_ps(a.sc + run * 16);
    const std::uint8_t* wb = w.q + std::uint64_t{b} * NR * 32;
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      const std::uint8_t* wr = wb + ni * 32;
      // Two chains of four steps; integer sums, so the split changes nothing.
      __m512i s0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), bcast_word(wr, 0), av[0]);
      __m512i s1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), bcast_word(wr, 1), av[1]);
      s0 = _mm512_dpbusd_epi32(s0, bcast_word(wr, 2), av[2]);
      s1 = _mm512_dpbusd_epi32(s1, bcast_word(wr, 3), av[3]);
      s0 = _mm512_dpbusd_epi32(s0, bcast_word(wr, 4), av[4]);
      s1 = _mm512_dpbusd_epi32(s1, bcast_word(wr, 5), av[5]);
      s0 = _mm512_dpbusd_epi32(s0, bcast_word(wr, 6), av[6]);
      s1 = _mm512_dpbusd_epi32(s1, bcast_word(wr, 7), av[7]);
      const __m512 f = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_add_epi32(s0, s1), corr));
      const __m512 sc = _mm512_mul_ps(_mm512_set1_ps(w.d[std::uint64_t{b} * NR + ni]), sa);
      acc[ni] = _mm512_fmadd_ps(f, sc, acc[ni]);
    }
  }
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni) res[ni] = acc[ni];
}

QL_SIMD_AVX512_VNNI void q8_q8_lanes16(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn,
                                       std::uint64_t m0, std::uint32_t mm, std::uint32_t b0, std::uint32_t b1,
                                       const Out& out) {
  constexpr int NR = 8;
  const PackedActs16 acts = pack_acts16(a, m0, mm, b0, b1);
  __m512 res[NR];
  alignas(64) float lanes[16];
  for (std::uint32_t j = 0; j < nn; j += NR) {
    const std::uint32_t valid = std::min<std::uint32_t>(NR, nn - j);
    const FlippedStrip<NR> ws = flip_weight_strip<NR>(w, n0 + j, valid, b0, b1);
    for (std::uint32_t st = 0; st < acts.strips; ++st) {
      q8_micro16<NR>(ws, acts, st, res);
      const std::uint32_t rows = std::min(16u, mm - st * 16);
      for (std::uint32_t ni = 0; ni < valid; ++ni) {
        _mm512_store_ps(lanes, res[ni]);
        for (std::uint32_t l = 0; l < rows; ++l) store(out, st * 16 + l, j + ni, n0 + j + ni, lanes[l]);
      }
    }
  }
}

template <bool Vnni>
void q8_q8_dispatch(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                    std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out) {
  if (mm == 1) return q8_q8_vector<8, 1, Vnni>(w, a, n0, nn, m0, mm, b0, b1, out);
  if (mm == 2) return q8_q8_vector<4, 2, Vnni>(w, a, n0, nn, m0, mm, b0, b1, out);
  if (Vnni && mm >= 3) return q8_q8_lanes16(w, a, n0, nn, m0, mm, b0, b1, out);
  q8_q8_vector<2, 4, Vnni>(w, a, n0, nn, m0, mm, b0, b1, out);
}

// ---- int8 weight x f32 activation: lane dots --------------------------------

// The f16 scales of blocks [b, b + 16) of row n as f32 (past `blocks`: 0).
QL_SIMD_AVX512 inline void row_scales16(const WeightQ8& w, std::uint64_t n, std::uint32_t b, std::uint32_t blocks,
                                        float* out) {
  const std::uint32_t count = std::min(16u, blocks - b);
  if (w.d_blk == 2) {
    const __mmask16 mask = count >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << count) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(mask, w.d + n * w.d_row + 2ull * b);
    _mm512_storeu_ps(out, _mm512_cvtph_ps(h));
    return;
  }
  for (std::uint32_t t = 0; t < 16; ++t) out[t] = t < count ? numeric::f16_to_f32(w.scale_bits(n, b + t)) : 0.0f;
}

// NR weight rows by MR rows of x: res[mi * NR + ni]. Each block's values 0..15
// then 16..31 go into the pair's 16 lanes. The scales of 16 blocks are
// widened at a time; row pointers step through the blocks so the loop does
// no index arithmetic.
template <int NR, int MR>
QL_SIMD_AVX512 void q8_f32_micro512(const WeightQ8& w, std::uint64_t n0, const float* const* xs, std::uint32_t blocks,
                                    float* res) {
  __m512 acc[NR][MR];
  alignas(64) float ds[NR][16];
  const std::int8_t* rows[NR];
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni) {
    rows[ni] = w.quants(n0 + ni, 0);
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) acc[ni][mi] = _mm512_setzero_ps();
  }
  const std::uint64_t step = w.q_blk;
  for (std::uint32_t b0 = 0; b0 < blocks; b0 += 16) {
    for (int ni = 0; ni < NR; ++ni) row_scales16(w, n0 + ni, b0, blocks, ds[ni]);
    const std::uint32_t b1 = std::min(blocks, b0 + 16);
    for (std::uint32_t b = b0; b < b1; ++b) {
      __m512 xl[MR], xh[MR];
#pragma GCC unroll 4
      for (int mi = 0; mi < MR; ++mi) {
        xl[mi] = _mm512_loadu_ps(xs[mi] + 32ull * b);
        xh[mi] = _mm512_loadu_ps(xs[mi] + 32ull * b + 16);
      }
#pragma GCC unroll 8
      for (int ni = 0; ni < NR; ++ni) {
        const __m512 d = _mm512_set1_ps(ds[ni][b - b0]);
        const __m512 wl = _mm512_mul_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[ni])))), d);
        const __m512 wh = _mm512_mul_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[ni] + 16)))),
            d);
        rows[ni] += step;
#pragma GCC unroll 4
        for (int mi = 0; mi < MR; ++mi)
          acc[ni][mi] = _mm512_fmadd_ps(wh, xh[mi], _mm512_fmadd_ps(wl, xl[mi], acc[ni][mi]));
      }
    }
  }
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni)
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) res[mi * NR + ni] = lanes::combine16(acc[ni][mi]);
}

template <int NR, int MR>
void q8_f32_run512(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t j,
                   std::uint64_t m0, std::uint32_t i, std::uint32_t blocks, const Out& out) {
  const float* xs[MR];
  for (int mi = 0; mi < MR; ++mi) xs[mi] = x + (m0 + i + mi) * ldx;
  float res[NR * MR];
  q8_f32_micro512<NR, MR>(w, n0 + j, xs, blocks, res);
  for (int mi = 0; mi < MR; ++mi)
    for (int ni = 0; ni < NR; ++ni) store(out, i + mi, j + ni, n0 + j + ni, res[mi * NR + ni]);
}

// Row quads in 4 x 4 pairs, the last rows one at a time in 8 x 1.
void q8_f32_tile512(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t nn,
                    std::uint64_t m0, std::uint32_t mm, std::uint32_t blocks, const Out& out) {
  std::uint32_t i = 0;
  for (; i + 4 <= mm; i += 4) {
    std::uint32_t j = 0;
    for (; j + 4 <= nn; j += 4) q8_f32_run512<4, 4>(w, x, ldx, n0, j, m0, i, blocks, out);
    for (; j < nn; ++j) q8_f32_run512<1, 4>(w, x, ldx, n0, j, m0, i, blocks, out);
  }
  for (; i < mm; ++i) {
    std::uint32_t j = 0;
    for (; j + 8 <= nn; j += 8) q8_f32_run512<8, 1>(w, x, ldx, n0, j, m0, i, blocks, out);
    for (; j < nn; ++j) q8_f32_run512<1, 1>(w, x, ldx, n0, j, m0, i, blocks, out);
  }
}

QL_SIMD_AVX2 float q8_f32_dot_avx2(const WeightQ8& w, std::uint64_t n, const float* x, std::uint32_t blocks) {
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.quants(n, b)));
    const __m256 d = _mm256_set1_ps(numeric::f16_to_f32(w.scale_bits(n, b)));
    const __m128i q0 = _mm256_castsi256_si128(q), q1 = _mm256_extracti128_si256(q, 1);
    const __m128i parts[4] = {q0, _mm_srli_si128(q0, 8), q1, _mm_srli_si128(q1, 8)};
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const __m256 wv = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[h])), d);
      acc[h % 2] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + 32ull * b + 8 * h), acc[h % 2]);
    }
  }
  return lanes::combine16(acc[0], acc[1]);
}

// The f16 scales of blocks [b, b + 8) of row n as f32 (past `blocks`: 0).
QL_SIMD_AVX2 inline void row_scales8(const WeightQ8& w, std::uint64_t n, std::uint32_t b, std::uint32_t blocks,
                                     float* out) {
  const std::uint32_t count = std::min(8u, blocks - b);
  if (w.d_blk == 2 && count == 8) {
    _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.d + n * w.d_row + 2ull * b))));
    return;
  }
  for (std::uint32_t t = 0; t < 8; ++t) out[t] = t < count ? numeric::f16_to_f32(w.scale_bits(n, b + t)) : 0.0f;
}

// NR weight rows against one row of x, the 16 lanes in two registers: each
// block's values 0..7 and 16..23 go to lanes 0..7, 8..15 and 24..31 to 8..15.
template <int NR>
QL_SIMD_AVX2 void q8_f32_micro256(const WeightQ8& w, std::uint64_t n0, const float* x, std::uint32_t blocks,
                                  float* res) {
  __m256 lo[NR], hi[NR];
  alignas(32) float ds[NR][8];
  const std::int8_t* rows[NR];
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni) {
    rows[ni] = w.quants(n0 + ni, 0);
    lo[ni] = _mm256_setzero_ps();
    hi[ni] = _mm256_setzero_ps();
  }
  const std::uint64_t step = w.q_blk;
  for (std::uint32_t b0 = 0; b0 < blocks; b0 += 8) {
    for (int ni = 0; ni < NR; ++ni) row_scales8(w, n0 + ni, b0, blocks, ds[ni]);
    const std::uint32_t b1 = std::min(blocks, b0 + 8);
    for (std::uint32_t b = b0; b < b1; ++b) {
      const float* xb = x + 32ull * b;
      const __m256 x0 = _mm256_loadu_ps(xb), x1 = _mm256_loadu_ps(xb + 8), x2 = _mm256_loadu_ps(xb + 16),
                   x3 = _mm256_loadu_ps(xb + 24);
#pragma GCC unroll 8
      for (int ni = 0; ni < NR; ++ni) {
        const __m256 d = _mm256_set1_ps(ds[ni][b - b0]);
        const auto widen = [](const std::int8_t* p) QL_SIMD_AVX2 {
          return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        };
        const std::int8_t* q = rows[ni];
        lo[ni] = _mm256_fmadd_ps(_mm256_mul_ps(widen(q), d), x0, lo[ni]);
        hi[ni] = _mm256_fmadd_ps(_mm256_mul_ps(widen(q + 8), d), x1, hi[ni]);
        lo[ni] = _mm256_fmadd_ps(_mm256_mul_ps(widen(q + 16), d), x2, lo[ni]);
        hi[ni] = _mm256_fmadd_ps(_mm256_mul_ps(widen(q + 24), d), x3, hi[ni]);
        rows[ni] += step;
      }
    }
  }
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni) res[ni] = lanes::combine16(lo[ni], hi[ni]);
}

void q8_f32_tile256(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t nn,
                    std::uint64_t m0, std::uint32_t mm, std::uint32_t blocks, const Out& out) {
  float res[4];
  for (std::uint32_t i = 0; i < mm; ++i) {
    const float* xr = x + (m0 + i) * ldx;
    std::uint32_t j = 0;
    for (; j + 4 <= nn; j += 4) {
      q8_f32_micro256<4>(w, n0 + j, xr, blocks, res);
      for (std::uint32_t ni = 0; ni < 4; ++ni) store(out, i, j + ni, n0 + j + ni, res[ni]);
    }
    for (; j < nn; ++j) {
      q8_f32_micro256<1>(w, n0 + j, xr, blocks, res);
      store(out, i, j, n0 + j, res[0]);
    }
  }
}

#endif  // QL_SIMD_X86

}  // namespace

float quantize_run32(const float* v, std::int8_t* q) {
  constexpr float c = 1.0f / 127.0f;
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(v[i]));
  const float d = amax * c;
  const float inv = d == 0.0f ? 0.0f : 1.0f / d;
  for (int i = 0; i < 32; ++i) {
    const float r = std::nearbyint(v[i] * inv);
    // NaN compares false both ways and becomes 0, like a saturating cast.
    q[i] = static_cast<std::int8_t>(r >= 127.0f ? 127.0f : r <= -127.0f ? -127.0f : r == r ? r : 0.0f);
  }
  return d;
}

WeightQ8 WeightQ8::repacked(DevPtr qs, DevPtr scales, std::uint32_t k) {
  WeightQ8 w;
  w.q = bytes(qs);
  w.q_row = k;
  w.q_blk = 32;
  w.d = bytes(scales);
  w.d_row = 2ull * (k / 32);
  w.d_blk = 2;
  return w;
}

WeightQ8 WeightQ8::raw(DevPtr src, std::uint32_t k) {
  WeightQ8 w;
  const std::uint64_t row = 34ull * (k / 32);
  w.q = bytes(src) + 2;
  w.q_row = row;
  w.q_blk = 34;
  w.d = bytes(src);
  w.d_row = row;
  w.d_blk = 34;
  return w;
}

std::uint16_t WeightQ8::scale_bits(std::uint64_t n, std::uint64_t b) const {
  return load_u16(d + n * d_row + b * d_blk);
}

ActQ8 ActQ8::flat(DevPtr xq, DevPtr xs, std::uint32_t k) { return {Layout::Flat, bytes(xq), bytes(xs), k, 0}; }
ActQ8 ActQ8::flat_half(DevPtr xq, DevPtr xd, std::uint32_t k) {
  return {Layout::FlatHalf, bytes(xq), bytes(xd), k, 0};
}
ActQ8 ActQ8::mmq(DevPtr act, std::uint32_t k, std::uint32_t m) {
  return {Layout::Mmq, bytes(act), bytes(act), k, mmq_padded_rows(m)};
}

const std::int8_t* ActQ8::quants(std::uint64_t m, std::uint64_t b) const {
  if (layout == Layout::Mmq) {
    return reinterpret_cast<const std::int8_t*>(q + mmq_record_offset(b / 4, m, mp) + kMmqScalesBytes + 32 * (b % 4));
  }
  return reinterpret_cast<const std::int8_t*>(q + m * k + 32 * b);
}

float ActQ8::scale(std::uint64_t m, std::uint64_t b) const {
  switch (layout) {
    case Layout::Flat:
      return load_f32(s + 4 * (m * (k / 32) + b));
    case Layout::FlatHalf:
      return numeric::f16_to_f32(load_u16(s + 2 * (m * (k / 32) + b)));
    case Layout::Mmq:
      return load_f32(s + mmq_record_offset(b / 4, m, mp) + 4 * (b % 4));
  }
  return 0.0f;
}

void q8_q8_tile(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out) {
  if (nn == 0 || mm == 0) return;
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      if (simd::extras().avx512_vnni) return q8_q8_dispatch<true>(w, a, n0, nn, m0, mm, b0, b1, out);
      return q8_q8_dispatch<false>(w, a, n0, nn, m0, mm, b0, b1, out);
    case simd::Level::Avx2:
      return q8_q8_dispatch<false>(w, a, n0, nn, m0, mm, b0, b1, out);
    case simd::Level::Portable:
      break;
  }
#endif
  q8_q8_portable(w, a, n0, nn, m0, mm, b0, b1, out);
}

float q8_f32_dot(const WeightQ8& w, std::uint64_t n, const float* x, std::uint32_t blocks) {
#if QL_SIMD_X86
  if (simd::level() != simd::Level::Portable) return q8_f32_dot_avx2(w, n, x, blocks);
#endif
  return q8_f32_dot_portable(w, n, x, blocks);
}

void q8_f32_tile(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t nn,
                 std::uint64_t m0, std::uint32_t mm, std::uint32_t blocks, const Out& out) {
#if QL_SIMD_X86
  if (simd::level() == simd::Level::Avx512) return q8_f32_tile512(w, x, ldx, n0, nn, m0, mm, blocks, out);
  if (simd::level() == simd::Level::Avx2) return q8_f32_tile256(w, x, ldx, n0, nn, m0, mm, blocks, out);
#endif
  for (std::uint32_t j = 0; j < nn; ++j)
    for (std::uint32_t i = 0; i < mm; ++i) store(out, i, j, n0 + j, q8_f32_dot(w, n0 + j, x + (m0 + i) * ldx, blocks));
}

}  // namespace quillet::packs::cuda::qcore
