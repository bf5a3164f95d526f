#include "packs/cuda/kquant_dot.hpp"

#include <cstring>

#include "numeric/kquants.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "simd/intrin.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda::kq {

namespace {

// ---- preparation -------------------------------------------------------------------

// Codes of super-block s of `src` into chunk order: lane g of chunk c takes
// the 4 codes 16g + 4c .. 16g + 4c + 3 (a 16 x 4 transpose of 32-bit words).
void chunk_codes(const ActSource& src, std::uint32_t s, std::int8_t* q) {
  for (int h = 0; h < 2; ++h) {
    const std::int8_t* in = src.q + (2ull * s + h) * src.q_stride;
    for (int g = 0; g < 8; ++g)
      for (int c = 0; c < 4; ++c) std::memcpy(q + 64 * c + 4 * (8 * h + g), in + 16 * g + 4 * c, 4);
  }
}

void prep_portable(const ActSource& src, std::uint32_t n_sb, std::int8_t* qo, float* f) {
  for (std::uint32_t s = 0; s < n_sb; ++s, f += kPrepFloats, qo += kPrepCodes) {
    chunk_codes(src, s, qo);
    for (int h = 0; h < 2; ++h) {
      const std::int8_t* q = src.q + (2ull * s + h) * src.q_stride;
      const float* d = src.d + (2ull * s + h) * src.d_stride;
      for (int g = 0; g < 8; ++g) {
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += q[16 * g + i];
        const float xd = d[g / 2];
        f[8 * h + g] = xd;
        f[16 + 8 * h + g] = xd * static_cast<float>(sum);
      }
    }
  }
}

#if QL_SIMD_X86
// Group sums of 16 codes via sums of absolute differences of the codes
// biased to unsigned (sum of 16 biased codes - 16 * 128).
QL_SIMD_AVX2 void prep_avx2(const ActSource& src, std::uint32_t n_sb, std::int8_t* qo, float* f) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i zero = _mm256_setzero_si256();
  // Within 128 bits: the four 32-bit words of group g (words 4g .. 4g + 3 of
  // a half) go to chunks 0 .. 3.
  const __m256i transpose = _mm256_set_epi32(7, 3, 6, 2, 5, 1, 4, 0);
  for (std::uint32_t s = 0; s < n_sb; ++s, f += kPrepFloats, qo += kPrepCodes) {
    for (int h = 0; h < 2; ++h) {
      const std::int8_t* q = src.q + (2ull * s + h) * src.q_stride;
      const float* d = src.d + (2ull * s + h) * src.d_stride;
      __m256i v[4];
      for (int part = 0; part < 4; ++part) {  // 32 codes = groups 2 part, 2 part + 1
        v[part] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * part));
        alignas(32) std::uint64_t sad[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sad), _mm256_sad_epu8(_mm256_xor_si256(v[part], bias), zero));
        const float xd = d[part];
        f[8 * h + 2 * part] = xd;
        f[8 * h + 2 * part + 1] = xd;
        f[16 + 8 * h + 2 * part] = xd * static_cast<float>(static_cast<int>(sad[0] + sad[1]) - 2048);
        f[16 + 8 * h + 2 * part + 1] = xd * static_cast<float>(static_cast<int>(sad[2] + sad[3]) - 2048);
      }
      // v[part] holds groups 2 part and 2 part + 1: after the word permute,
      // each 64-bit pair is (group 2 part, group 2 part + 1) of one chunk.
      for (int part = 0; part < 4; ++part) {
        const __m256i t = _mm256_permutevar8x32_epi32(v[part], transpose);
        alignas(32) std::uint64_t w[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(w), t);
        for (int c = 0; c < 4; ++c) std::memcpy(qo + 64 * c + 4 * (8 * h + 2 * part), &w[c], 8);
      }
    }
  }
}
#endif

// ---- portable dot ----------------------------------------------------------------------

void row_dot_portable(std::uint32_t type, const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb,
                      const ActRow* rows, int count, float* out) {
  const std::uint32_t qb = quant_bytes(type);
  float acc[4] = {0, 0, 0, 0};
  std::uint8_t u[256];
  float ws[16], c[16];
  for (std::uint32_t s = 0; s < n_sb; ++s) {
    decode_codes(type, qs + s * qb, u);
    decode_params(type, meta + s * kMetaBytes, ws, c);
    for (int i = 0; i < count; ++i) {
      const ActRow r = rows[i].from(s);
      float part = 0.0f;
      for (int g = 0; g < 16; ++g) {
        int dot = 0;
        for (int ch = 0; ch < 4; ++ch)
          for (int b = 0; b < 4; ++b) dot += static_cast<int>(u[16 * g + 4 * ch + b]) * r.q[64 * ch + 4 * g + b];
        part += (ws[g] * r.f[g]) * static_cast<float>(dot) + c[g] * r.f[16 + g];
      }
      acc[i] += part;
    }
  }
  for (int i = 0; i < count; ++i) out[i] = acc[i];
}

#if QL_SIMD_X86

// Super-blocks ahead of the one being decoded that the loops prefetch.
constexpr std::uint32_t kAhead = 16;

// The records of a weight are read once: fetch super-block s's ahead (past
// the row's end too, where the next row's records follow; a prefetch never
// faults).
template <std::uint32_t Qb>
QL_SIMD_AVX2 inline void prefetch_records(const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t s) {
  const char* q = reinterpret_cast<const char*>(qs + std::uint64_t{s} * Qb);
  _mm_prefetch(q, _MM_HINT_T0);
  _mm_prefetch(q + 64, _MM_HINT_T0);
  if constexpr (Qb > 128) _mm_prefetch(q + 128, _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(meta + std::uint64_t{s} * kMetaBytes), _MM_HINT_T0);
}

// ---- AVX-512 with VNNI -------------------------------------------------------------------

struct Sb512 {
  __m512i u[4];  // code chunks 0 .. 3
  __m512 ws, c;
};

// (lane i -> 8-lane value i / 2): one scale per 32 values spread to 16 groups.
QL_SIMD_AVX512_VNNI inline __m512 dup8(__m256 v) {
  const __m512i idx = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  return _mm512_permutexvar_ps(idx, _mm512_castps256_ps512(v));
}
QL_SIMD_AVX512_VNNI inline __m256 bytes8_u(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
QL_SIMD_AVX512_VNNI inline __m256 bytes8_s(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
QL_SIMD_AVX512_VNNI inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

template <std::uint32_t Type>
QL_SIMD_AVX512_VNNI inline void decode512(const std::uint8_t* qs, const std::uint8_t* meta, Sb512& sb) {
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  const __m512i h0 = _mm512_loadu_si512(qs), h1 = _mm512_loadu_si512(qs + 64);
  sb.u[0] = _mm512_and_si512(h0, m4);
  sb.u[1] = _mm512_and_si512(_mm512_srli_epi16(h0, 4), m4);
  sb.u[2] = _mm512_and_si512(h1, m4);
  sb.u[3] = _mm512_and_si512(_mm512_srli_epi16(h1, 4), m4);
  if constexpr (Type == kQ5K) {
    const __m512i bit = _mm512_set1_epi8(0x10);
    for (int c = 0; c < 4; ++c) {
      std::uint64_t mask;
      std::memcpy(&mask, qs + 128 + 8 * c, 8);
      sb.u[c] = _mm512_or_si512(sb.u[c], _mm512_maskz_mov_epi8(mask, bit));
    }
  } else if constexpr (Type == kQ6K) {
    const __m512i m3 = _mm512_set1_epi8(3);
    const __m512i qh = _mm512_loadu_si512(qs + 128);
    sb.u[0] = _mm512_or_si512(sb.u[0], _mm512_slli_epi16(_mm512_and_si512(qh, m3), 4));
    sb.u[1] = _mm512_or_si512(sb.u[1], _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(qh, 2), m3), 4));
    sb.u[2] = _mm512_or_si512(sb.u[2], _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(qh, 4), m3), 4));
    sb.u[3] = _mm512_or_si512(sb.u[3], _mm512_slli_epi16(_mm512_and_si512(_mm512_srli_epi16(qh, 6), m3), 4));
  } else if constexpr (Type == kIq4Xs) {
    alignas(16) std::uint8_t t[16];
    for (int i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(numeric::iq4_xs::values[i] + 128);
    const __m512i tbl = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
    for (int c = 0; c < 4; ++c) sb.u[c] = _mm512_shuffle_epi8(tbl, sb.u[c]);
  }
  if constexpr (Type == kQ4_0) {
    sb.ws = dup8(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(meta))));
    sb.c = _mm512_mul_ps(sb.ws, _mm512_set1_ps(-8.0f));
  } else if constexpr (Type == kQ4K || Type == kQ5K) {
    sb.ws = _mm512_mul_ps(_mm512_set1_ps(load_f32(meta)), dup8(bytes8_u(meta + 8)));
    sb.c = _mm512_mul_ps(_mm512_set1_ps(-load_f32(meta + 4)), dup8(bytes8_u(meta + 16)));
  } else if constexpr (Type == kQ6K) {
    const __m512 sc = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(meta + 4))));
    sb.ws = _mm512_mul_ps(_mm512_set1_ps(load_f32(meta)), sc);
    sb.c = _mm512_mul_ps(sb.ws, _mm512_set1_ps(-32.0f));
  } else {
    sb.ws = _mm512_mul_ps(_mm512_set1_ps(load_f32(meta)), dup8(bytes8_s(meta + 4)));
    sb.c = _mm512_mul_ps(sb.ws, _mm512_set1_ps(-128.0f));
  }
}

template <std::uint32_t Type, int R>
QL_SIMD_AVX512_VNNI void row_dot512(const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb,
                                    const ActRow* rows, float* out) {
  constexpr std::uint32_t qb = quant_bytes(Type);
  // Lane g of the four chunks' dots is group g: the integer dots add up in
  // the lane and one float step a super-block applies the group scales.
  __m512 acc[R], off[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) acc[i] = off[i] = _mm512_setzero_ps();
  const __m512i zero = _mm512_setzero_si512();
  Sb512 sb;
  for (std::uint32_t s = 0; s < n_sb; ++s) {
    prefetch_records<qb>(qs, meta, s + kAhead);
    decode512<Type>(qs + s * qb, meta + s * kMetaBytes, sb);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const std::int8_t* x = rows[i].q + 256ull * s;
      const float* f = rows[i].f + 32ull * s;
      const __m512i d01 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, sb.u[0], _mm512_loadu_si512(x)), sb.u[1],
                                              _mm512_loadu_si512(x + 64));
      const __m512i d23 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, sb.u[2], _mm512_loadu_si512(x + 128)),
                                              sb.u[3], _mm512_loadu_si512(x + 192));
      const __m512 w = _mm512_mul_ps(sb.ws, _mm512_loadu_ps(f));
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(d01, d23)), w, acc[i]);
      off[i] = _mm512_fmadd_ps(sb.c, _mm512_loadu_ps(f + 16), off[i]);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) out[i] = _mm512_reduce_add_ps(_mm512_add_ps(acc[i], off[i]));
}

// ---- AVX2 ---------------------------------------------------------------------------------

struct Sb256 {
  __m256i u[8];  // half h of code chunk c at 2c + h (IQ4_XS: signed table values)
  __m256 ws[2], c[2];
};

QL_SIMD_AVX2 inline __m256 dup4(__m128 v) {  // 4 floats -> 8 lanes, each twice
  return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(v), _mm256_set_epi32(3, 3, 2, 2, 1, 1, 0, 0));
}
QL_SIMD_AVX2 inline __m128 bytes4_u(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}
QL_SIMD_AVX2 inline __m128 bytes4_s(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(v)));
}
QL_SIMD_AVX2 inline float load_f32_2(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// 32 bits to 32 bytes of 0x10 or 0.
QL_SIMD_AVX2 inline __m256i bits_to_0x10(std::uint32_t bits) {
  const __m256i rep = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                                          _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                                            0x0101010101010101, 0x0000000000000000));
  const __m256i sel = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i on = _mm256_cmpeq_epi8(_mm256_and_si256(rep, sel), sel);
  return _mm256_and_si256(on, _mm256_set1_epi8(0x10));
}

template <std::uint32_t Type>
QL_SIMD_AVX2 inline void decode256(const std::uint8_t* qs, const std::uint8_t* meta, Sb256& sb) {
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  for (int h = 0; h < 2; ++h) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 64 * h));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 64 * h + 32));
    sb.u[4 * h] = _mm256_and_si256(a, m4);
    sb.u[4 * h + 1] = _mm256_and_si256(b, m4);
    sb.u[4 * h + 2] = _mm256_and_si256(_mm256_srli_epi16(a, 4), m4);
    sb.u[4 * h + 3] = _mm256_and_si256(_mm256_srli_epi16(b, 4), m4);
  }
  if constexpr (Type == kQ5K) {
    for (int j = 0; j < 8; ++j) {
      std::uint32_t bits;
      std::memcpy(&bits, qs + 128 + 4 * j, 4);
      sb.u[j] = _mm256_or_si256(sb.u[j], bits_to_0x10(bits));
    }
  } else if constexpr (Type == kQ6K) {
    const __m256i m3 = _mm256_set1_epi8(3);
    for (int h = 0; h < 2; ++h) {
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 128 + 32 * h));
      for (int c = 0; c < 4; ++c) {
        const __m256i top = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * c), m3);
        sb.u[2 * c + h] = _mm256_or_si256(sb.u[2 * c + h], _mm256_slli_epi16(top, 4));
      }
    }
  } else if constexpr (Type == kIq4Xs) {
    const __m256i tbl = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(numeric::iq4_xs::values)));
    for (int j = 0; j < 8; ++j) sb.u[j] = _mm256_shuffle_epi8(tbl, sb.u[j]);
  }
  for (int half = 0; half < 2; ++half) {
    if constexpr (Type == kQ4_0) {
      sb.ws[half] = dup4(_mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(meta + 8 * half))));
      sb.c[half] = _mm256_mul_ps(sb.ws[half], _mm256_set1_ps(-8.0f));
    } else if constexpr (Type == kQ4K || Type == kQ5K) {
      sb.ws[half] = _mm256_mul_ps(_mm256_set1_ps(load_f32_2(meta)), dup4(bytes4_u(meta + 8 + 4 * half)));
      sb.c[half] = _mm256_mul_ps(_mm256_set1_ps(-load_f32_2(meta + 4)), dup4(bytes4_u(meta + 16 + 4 * half)));
    } else if constexpr (Type == kQ6K) {
      const __m256 sc = _mm256_cvtepi32_ps(
          _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(meta + 4 + 8 * half))));
      sb.ws[half] = _mm256_mul_ps(_mm256_set1_ps(load_f32_2(meta)), sc);
      sb.c[half] = _mm256_mul_ps(sb.ws[half], _mm256_set1_ps(-32.0f));
    } else {
      sb.ws[half] = _mm256_mul_ps(_mm256_set1_ps(load_f32_2(meta)), dup4(bytes4_s(meta + 4 + 4 * half)));
      sb.c[half] = _mm256_setzero_ps();  // signed codes: no offset
    }
  }
}

template <std::uint32_t Type, int R>
QL_SIMD_AVX2 void row_dot256(const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb,
                             const ActRow* rows, float* out) {
  constexpr std::uint32_t qb = quant_bytes(Type);
  const __m256i ones = _mm256_set1_epi16(1);
  // Lane l of half h of the chunks' dots is group 8h + l; ws[h] holds the
  // scales of groups 8h .. 8h + 7.
  __m256 acc[R], off[R];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) acc[i] = off[i] = _mm256_setzero_ps();
  Sb256 sb;
  for (std::uint32_t s = 0; s < n_sb; ++s) {
    prefetch_records<qb>(qs, meta, s + kAhead);
    decode256<Type>(qs + s * qb, meta + s * kMetaBytes, sb);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const std::int8_t* x = rows[i].q + 256ull * s;
      const float* f = rows[i].f + 32ull * s;
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        __m256i d = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 64 * c + 32 * h));
          const __m256i u = sb.u[2 * c + h];
          __m256i p;
          if constexpr (Type == kIq4Xs) {
            p = _mm256_maddubs_epi16(_mm256_sign_epi8(u, u), _mm256_sign_epi8(xv, u));
          } else {
            p = _mm256_maddubs_epi16(u, xv);
          }
          d = _mm256_add_epi32(d, _mm256_madd_epi16(p, ones));
        }
        acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), _mm256_mul_ps(sb.ws[h], _mm256_loadu_ps(f + 8 * h)), acc[i]);
        off[i] = _mm256_fmadd_ps(sb.c[h], _mm256_loadu_ps(f + 16 + 8 * h), off[i]);
      }
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i) {
    const __m256 t = _mm256_add_ps(acc[i], off[i]);
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    out[i] = _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
  }
}

template <std::uint32_t Type>
void row_dot_type512(const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb, const ActRow* rows,
                     int count, float* out) {
  switch (count) {
    case 1: return row_dot512<Type, 1>(qs, meta, n_sb, rows, out);
    case 2: return row_dot512<Type, 2>(qs, meta, n_sb, rows, out);
    case 3: return row_dot512<Type, 3>(qs, meta, n_sb, rows, out);
    default: return row_dot512<Type, 4>(qs, meta, n_sb, rows, out);
  }
}
template <std::uint32_t Type>
void row_dot_type256(const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb, const ActRow* rows,
                     int count, float* out) {
  switch (count) {
    case 1: return row_dot256<Type, 1>(qs, meta, n_sb, rows, out);
    case 2: return row_dot256<Type, 2>(qs, meta, n_sb, rows, out);
    case 3: return row_dot256<Type, 3>(qs, meta, n_sb, rows, out);
    default: return row_dot256<Type, 4>(qs, meta, n_sb, rows, out);
  }
}

using RowDot = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, const ActRow*, int, float*);

RowDot pick512(std::uint32_t type) {
  switch (type) {
    case kQ4_0: return &row_dot_type512<kQ4_0>;
    case kQ4K: return &row_dot_type512<kQ4K>;
    case kQ5K: return &row_dot_type512<kQ5K>;
    case kQ6K: return &row_dot_type512<kQ6K>;
    default: return &row_dot_type512<kIq4Xs>;
  }
}
RowDot pick256(std::uint32_t type) {
  switch (type) {
    case kQ4_0: return &row_dot_type256<kQ4_0>;
    case kQ4K: return &row_dot_type256<kQ4K>;
    case kQ5K: return &row_dot_type256<kQ5K>;
    case kQ6K: return &row_dot_type256<kQ6K>;
    default: return &row_dot_type256<kIq4Xs>;
  }
}
#endif

}  // namespace

ActRow prep_row(const ActSource& src, std::uint32_t n_sb, std::int8_t* q, float* f) {
#if QL_SIMD_X86
  if (simd::level() != simd::Level::Portable) {
    prep_avx2(src, n_sb, q, f);
    return {q, f};
  }
#endif
  prep_portable(src, n_sb, q, f);
  return {q, f};
}

void row_dot(std::uint32_t type, const std::uint8_t* qs, const std::uint8_t* meta, std::uint32_t n_sb,
             const ActRow* rows, int count, float* out) {
#if QL_SIMD_X86
  const simd::Level lv = simd::level();
  if (lv == simd::Level::Avx512 && simd::extras().avx512_vnni) return pick512(type)(qs, meta, n_sb, rows, count, out);
  if (lv != simd::Level::Portable) return pick256(type)(qs, meta, n_sb, rows, count, out);
#endif
  row_dot_portable(type, qs, meta, n_sb, rows, count, out);
}

}  // namespace quillet::packs::cuda::kq
