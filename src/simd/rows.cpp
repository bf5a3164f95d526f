// Element-wise row operations and conversions. Every element is computed by
// the same operations at every level (one rounding each, never fused), so the
// levels agree bit for bit; the vector levels only do more elements at once.
#include "simd/detail.hpp"
#include "simd/vec.hpp"

namespace quillet::simd {

namespace {

template <class Op>
void run_portable(const Op& op, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) op.one(i);
}

#if QL_SIMD_X86
template <class Op>
QL_SIMD_AVX2 void run_avx2(const Op& op, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    op.v256(i);
    op.v256(i + 8);
  }
  for (; i + 8 <= n; i += 8) op.v256(i);
  for (; i < n; ++i) op.one(i);
}

template <class Op>
QL_SIMD_AVX512 void run_avx512(const Op& op, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    op.v512(i);
    op.v512(i + 16);
  }
  for (; i + 16 <= n; i += 16) op.v512(i);
  for (; i < n; ++i) op.one(i);
}
#endif

template <class Op>
void run(const Op& op, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return run_avx512(op, n);
    case Level::Avx2:
      return run_avx2(op, n);
    case Level::Portable:
      break;
  }
#endif
  run_portable(op, n);
}

#if QL_SIMD_X86
#define QL_F32_OPS(expr256, expr512)                                                                  \
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept { _mm256_storeu_ps(y + i, expr256); }        \
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept { _mm512_storeu_ps(y + i, expr512); }
#else
#define QL_F32_OPS(expr256, expr512)
#endif
#define L256(p) _mm256_loadu_ps((p) + i)
#define L512(p) _mm512_loadu_ps((p) + i)

struct Scale {
  float* y;
  const float* x;
  float a;
  void one(std::size_t i) const noexcept { y[i] = x[i] * a; }
  QL_F32_OPS(_mm256_mul_ps(L256(x), _mm256_set1_ps(a)), _mm512_mul_ps(L512(x), _mm512_set1_ps(a)))
};

struct Axpy {
  float* y;
  const float* x;
  float a;
  void one(std::size_t i) const noexcept { y[i] = y[i] + a * x[i]; }
  QL_F32_OPS(_mm256_add_ps(L256(y), _mm256_mul_ps(_mm256_set1_ps(a), L256(x))),
             _mm512_add_ps(L512(y), _mm512_mul_ps(_mm512_set1_ps(a), L512(x))))
};

struct Add {
  float* y;
  const float* a;
  const float* b;
  void one(std::size_t i) const noexcept { y[i] = a[i] + b[i]; }
  QL_F32_OPS(_mm256_add_ps(L256(a), L256(b)), _mm512_add_ps(L512(a), L512(b)))
};

struct Mul {
  float* y;
  const float* a;
  const float* b;
  void one(std::size_t i) const noexcept { y[i] = a[i] * b[i]; }
  QL_F32_OPS(_mm256_mul_ps(L256(a), L256(b)), _mm512_mul_ps(L512(a), L512(b)))
};

struct ScaleMul {
  float* y;
  const float* x;
  float s;
  const float* w;
  void one(std::size_t i) const noexcept { y[i] = (x[i] * s) * w[i]; }
  QL_F32_OPS(_mm256_mul_ps(_mm256_mul_ps(L256(x), _mm256_set1_ps(s)), L256(w)),
             _mm512_mul_ps(_mm512_mul_ps(L512(x), _mm512_set1_ps(s)), L512(w)))
};

#undef QL_F32_OPS
#undef L256
#undef L512

struct Rotate {
  float* a;
  float* b;
  const float* c;
  const float* s;
  void one(std::size_t i) const noexcept {
    const float a0 = a[i], b0 = b[i];
    a[i] = a0 * c[i] - b0 * s[i];
    b[i] = a0 * s[i] + b0 * c[i];
  }
#if QL_SIMD_X86
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept {
    const __m256 a0 = _mm256_loadu_ps(a + i), b0 = _mm256_loadu_ps(b + i);
    const __m256 cv = _mm256_loadu_ps(c + i), sv = _mm256_loadu_ps(s + i);
    _mm256_storeu_ps(a + i, _mm256_sub_ps(_mm256_mul_ps(a0, cv), _mm256_mul_ps(b0, sv)));
    _mm256_storeu_ps(b + i, _mm256_add_ps(_mm256_mul_ps(a0, sv), _mm256_mul_ps(b0, cv)));
  }
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept {
    const __m512 a0 = _mm512_loadu_ps(a + i), b0 = _mm512_loadu_ps(b + i);
    const __m512 cv = _mm512_loadu_ps(c + i), sv = _mm512_loadu_ps(s + i);
    _mm512_storeu_ps(a + i, _mm512_sub_ps(_mm512_mul_ps(a0, cv), _mm512_mul_ps(b0, sv)));
    _mm512_storeu_ps(b + i, _mm512_add_ps(_mm512_mul_ps(a0, sv), _mm512_mul_ps(b0, cv)));
  }
#endif
};

// Index i counts pairs; a vector step covers 4 (AVX2) or 8 (AVX-512) pairs,
// so the drivers run with n = pairs and stride by half a register.
struct RotateInterleaved {
  float* x;
  const float* c;
  const float* s;
  void one(std::size_t i) const noexcept {
    const float a0 = x[2 * i], b0 = x[2 * i + 1];
    x[2 * i] = a0 * c[i] - b0 * s[i];
    x[2 * i + 1] = a0 * s[i] + b0 * c[i];
  }
#if QL_SIMD_X86
  // Four pairs: x * [c c] then the swapped pairs * [s s], subtracted in the
  // even lanes and added in the odd ones.
  QL_SIMD_AVX2 void four(std::size_t i) const noexcept {
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256 cc = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(c + i)), dup);
    const __m256 ss = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(s + i)), dup);
    const __m256 v = _mm256_loadu_ps(x + 2 * i);
    const __m256 swapped = _mm256_permute_ps(v, 0xB1);
    _mm256_storeu_ps(x + 2 * i, _mm256_addsub_ps(_mm256_mul_ps(v, cc), _mm256_mul_ps(swapped, ss)));
  }
  QL_SIMD_AVX512 void eight(std::size_t i) const noexcept {
    const __m512i dup = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512 cc = _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_loadu_ps(c + i)));
    const __m512 ss = _mm512_permutexvar_ps(dup, _mm512_castps256_ps512(_mm256_loadu_ps(s + i)));
    const __m512 v = _mm512_loadu_ps(x + 2 * i);
    const __m512 swapped = _mm512_permute_ps(v, 0xB1);
    const __m512 p = _mm512_mul_ps(v, cc), q = _mm512_mul_ps(swapped, ss);
    _mm512_storeu_ps(x + 2 * i, _mm512_mask_add_ps(_mm512_sub_ps(p, q), 0xAAAA, p, q));
  }
#endif
};

#if QL_SIMD_X86
QL_SIMD_AVX2 void rotate_interleaved_avx2(const RotateInterleaved& op, std::size_t pairs) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= pairs; i += 4) op.four(i);
  for (; i < pairs; ++i) op.one(i);
}
QL_SIMD_AVX512 void rotate_interleaved_avx512(const RotateInterleaved& op, std::size_t pairs) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= pairs; i += 8) op.eight(i);
  for (; i < pairs; ++i) op.one(i);
}
#endif

struct WidenF16 {
  float* y;
  const std::uint16_t* x;
  void one(std::size_t i) const noexcept { y[i] = f16_to_f32(x[i]); }
#if QL_SIMD_X86
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept {
    _mm256_storeu_ps(y + i, detail::widen_f16_avx2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))));
  }
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept {
    _mm512_storeu_ps(y + i, detail::widen_f16_avx512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))));
  }
#endif
};

// The processor's narrowing rounds to nearest even, makes subnormals and
// quiets NaN keeping the top payload bits: the scalar reference exactly.
struct NarrowF16 {
  std::uint16_t* y;
  const float* x;
  void one(std::size_t i) const noexcept { y[i] = f32_to_f16(x[i]); }
#if QL_SIMD_X86
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i),
                        _mm512_cvtps_ph(_mm512_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
#endif
};

struct WidenBf16 {
  float* y;
  const std::uint16_t* x;
  void one(std::size_t i) const noexcept { y[i] = bf16_to_f32(x[i]); }
#if QL_SIMD_X86
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept {
    const __m256i w =
        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i))), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), w);
  }
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept {
    const __m512i w =
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i))), 16);
    _mm512_storeu_si512(y + i, w);
  }
#endif
};

// Integer rounding as the scalar reference (the AVX-512 BF16 instruction
// flushes subnormal inputs, so it is not used).
struct NarrowBf16 {
  std::uint16_t* y;
  const float* x;
  void one(std::size_t i) const noexcept { y[i] = f32_to_bf16(x[i]); }
#if QL_SIMD_X86
  QL_SIMD_AVX2 __m256i bits256(std::size_t i) const noexcept {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x7FFFFFFF)),
                                           _mm256_set1_epi32(0x7F800000));
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(v, 16), _mm256_set1_epi32(1));
    const __m256i rounded =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(0x7FFF)), odd), 16);
    const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(v, 16), _mm256_set1_epi32(0x40));
    return _mm256_blendv_epi8(rounded, quiet, nan);
  }
  QL_SIMD_AVX2 void v256(std::size_t i) const noexcept {
    const __m256i b = bits256(i);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(b, b), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), _mm256_castsi256_si128(packed));
  }
  QL_SIMD_AVX512 void v512(std::size_t i) const noexcept {
    const __m512i v = _mm512_loadu_si512(x + i);
    const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(v, _mm512_set1_epi32(0x7FFFFFFF)),
                                                  _mm512_set1_epi32(0x7F800000));
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(v, 16), _mm512_set1_epi32(1));
    const __m512i rounded =
        _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(v, _mm512_set1_epi32(0x7FFF)), odd), 16);
    const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(v, 16), _mm512_set1_epi32(0x40));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i),
                        _mm512_cvtepi32_epi16(_mm512_mask_blend_epi32(nan, rounded, quiet)));
  }
#endif
};

}  // namespace

void scale(float* y, const float* x, float a, std::size_t n) noexcept { run(Scale{y, x, a}, n); }
void axpy(float* y, float a, const float* x, std::size_t n) noexcept { run(Axpy{y, x, a}, n); }
void add(float* y, const float* a, const float* b, std::size_t n) noexcept { run(Add{y, a, b}, n); }
void mul(float* y, const float* a, const float* b, std::size_t n) noexcept { run(Mul{y, a, b}, n); }
void scale_mul(float* y, const float* x, float s, const float* w, std::size_t n) noexcept {
  run(ScaleMul{y, x, s, w}, n);
}

void rotate(float* a, float* b, const float* c, const float* s, std::size_t n) noexcept {
  run(Rotate{a, b, c, s}, n);
}

void rotate_interleaved(float* x, const float* c, const float* s, std::size_t pairs) noexcept {
  const RotateInterleaved op{x, c, s};
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return rotate_interleaved_avx512(op, pairs);
    case Level::Avx2:
      return rotate_interleaved_avx2(op, pairs);
    case Level::Portable:
      break;
  }
#endif
  run_portable(op, pairs);
}

void f16_to_f32(float* y, const std::uint16_t* x, std::size_t n) noexcept { run(WidenF16{y, x}, n); }
void f32_to_f16(std::uint16_t* y, const float* x, std::size_t n) noexcept { run(NarrowF16{y, x}, n); }
void bf16_to_f32(float* y, const std::uint16_t* x, std::size_t n) noexcept { run(WidenBf16{y, x}, n); }
void f32_to_bf16(std::uint16_t* y, const float* x, std::size_t n) noexcept { run(NarrowBf16{y, x}, n); }

std::uint16_t f32_to_f16(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65520
  if (a >= 0x38800000u) {
    // Normal half: round the 13 dropped bits to even, then rebias 127 -> 15.
    const std::uint32_t r = a + 0xFFFu + ((a >> 13) & 1u) - (112u << 23);
    return static_cast<std::uint16_t>(sign | (r >> 13));
  }
  if (a <= 0x33000000u) return sign;  // at most 2^-25: ties to zero
  // Subnormal half: units of 2^-24, rounded to even.
  const std::uint32_t e = a >> 23;
  const std::uint32_t m = (a & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t shift = 126u - e;
  std::uint32_t q = m >> shift;
  const std::uint32_t rem = m & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1u);
  if (rem > half || (rem == half && (q & 1u))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

}  // namespace quillet::simd
