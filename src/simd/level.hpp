#pragma once
// The vector instruction level every host kernel body dispatches on. It is
// chosen once per process: the best level the CPU (and OS) supports, lowered
// by the device-layer setting QLDEV_ISA ("avx512", "avx2", "portable"; a value
// above what the CPU has is clamped, an unknown one ignored). Tests switch
// levels with force_level/reset_level; nothing else changes it, so a kernel
// reads level() once per block range and calls one per-level body.
//
// Writing a per-level body: mark the function with QL_SIMD_AVX512 or
// QL_SIMD_AVX2 (GCC target attributes; include "simd/intrin.hpp" and keep
// the bodies inside `#if QL_SIMD_X86`). Inline helpers without an attribute can be inlined into
// such a function, but lambdas and other functions do not inherit it: give
// each of them the attribute too. Never call a per-level body unless level()
// says the CPU has it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#define QL_SIMD_X86 1
// AVX2 with FMA and F16C (and BMI1/2, present on every AVX2 CPU we dispatch to).
#define QL_SIMD_AVX2 __attribute__((target("avx2,fma,f16c,bmi,bmi2")))
// AVX-512 F/BW/VL/DQ plus everything in the AVX2 level.
#define QL_SIMD_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c,bmi,bmi2")))
// Extras on top of the AVX-512 level: check features().avx512_vnni / _bf16.
#define QL_SIMD_AVX512_VNNI \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c,bmi,bmi2")))
#define QL_SIMD_AVX512_BF16 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,avx2,fma,f16c,bmi,bmi2")))
#else
#define QL_SIMD_X86 0
#define QL_SIMD_AVX2
#define QL_SIMD_AVX512
#define QL_SIMD_AVX512_VNNI
#define QL_SIMD_AVX512_BF16
#endif

namespace quillet::simd {

enum class Level : std::uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2 };

// What the CPU and OS support (detected once; independent of the active level).
struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512dq = false;
  bool avx512_vnni = false, avx512_bf16 = false;
};
const CpuFeatures& cpu_features() noexcept;

// The highest level the CPU supports.
Level best_level() noexcept;

// The active level. Cheap (one relaxed atomic load after the first call).
Level level() noexcept;

// Extras usable now: true only when the active level is Avx512 and the CPU
// has the instructions.
struct Extras {
  bool avx512_vnni = false;
  bool avx512_bf16 = false;
};
Extras extras() noexcept;

// "avx512", "avx2", "portable".
std::string_view level_name(Level level) noexcept;
// Case-insensitive inverse of level_name.
std::optional<Level> parse_level(std::string_view text) noexcept;

// Tests only: makes `level` active (clamped to best_level()) and returns the
// level actually set; reset_level() forgets any forced level and reads
// QLDEV_ISA again on the next level() call. Not for use while kernels run.
Level force_level(Level level) noexcept;
void reset_level() noexcept;

// Every level this CPU can run, lowest first (what a test loops over).
std::span<const Level> available_levels() noexcept;

// Tests only: forces a level for the scope, then resets.
class ScopedLevel {
 public:
  explicit ScopedLevel(Level level) noexcept : set_(force_level(level)) {}
  ~ScopedLevel() { reset_level(); }
  ScopedLevel(const ScopedLevel&) = delete;
  ScopedLevel& operator=(const ScopedLevel&) = delete;
  Level level() const noexcept { return set_; }

 private:
  Level set_;
};

}  // namespace quillet::simd
