#include "simd/level.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "common/env.hpp"
#include "common/log.hpp"

namespace quillet::simd {

namespace {

constexpr std::string_view kLogTarget = "quillet::simd";
constexpr int kUnset = -1;

CpuFeatures detect() noexcept {
  CpuFeatures f;
#if QL_SIMD_X86
  // libgcc's checks include the OS saving the wider registers (XCR0).
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.f16c = __builtin_cpu_supports("f16c");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512dq = __builtin_cpu_supports("avx512dq");
  f.avx512_vnni = __builtin_cpu_supports("avx512vnni");
  f.avx512_bf16 = __builtin_cpu_supports("avx512bf16");
#endif
  return f;
}

std::atomic<int> g_active{kUnset};

Level from_settings() {
  const Level best = best_level();
  const auto text = common::env::get("QLDEV_ISA");
  if (!text || text->empty()) return best;
  const auto wanted = parse_level(*text);
  if (!wanted) {
    common::log::warn(kLogTarget, "QLDEV_ISA is not one of avx512, avx2, portable; using the CPU's best level",
                      {{"value", *text}, {"level", level_name(best)}});
    return best;
  }
  if (*wanted > best) {
    common::log::warn(kLogTarget, "QLDEV_ISA asks for more than this CPU has; using the CPU's best level",
                      {{"value", *text}, {"level", level_name(best)}});
    return best;
  }
  return *wanted;
}

}  // namespace

const CpuFeatures& cpu_features() noexcept {
  static const CpuFeatures f = detect();
  return f;
}

Level best_level() noexcept {
  const CpuFeatures& f = cpu_features();
  if (f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq && f.avx2 && f.fma && f.f16c) return Level::Avx512;
  if (f.avx2 && f.fma && f.f16c) return Level::Avx2;
  return Level::Portable;
}

Level level() noexcept {
  int v = g_active.load(std::memory_order_relaxed);
  if (v != kUnset) return static_cast<Level>(v);
  // Racing first calls compute the same value; the first store wins.
  int chosen = static_cast<int>(from_settings());
  if (g_active.compare_exchange_strong(v, chosen, std::memory_order_relaxed)) return static_cast<Level>(chosen);
  return static_cast<Level>(v);
}

Extras extras() noexcept {
  Extras e;
  if (level() == Level::Avx512) {
    e.avx512_vnni = cpu_features().avx512_vnni;
    e.avx512_bf16 = cpu_features().avx512_bf16;
  }
  return e;
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Avx512:
      return "avx512";
    case Level::Avx2:
      return "avx2";
    case Level::Portable:
      break;
  }
  return "portable";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (Level l : {Level::Portable, Level::Avx2, Level::Avx512}) {
    const std::string_view name = level_name(l);
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return l;
  }
  return std::nullopt;
}

Level force_level(Level level) noexcept {
  const Level set = std::min(level, best_level());
  g_active.store(static_cast<int>(set), std::memory_order_relaxed);
  return set;
}

void reset_level() noexcept { g_active.store(kUnset, std::memory_order_relaxed); }

std::span<const Level> available_levels() noexcept {
  static const std::array<Level, 3> all{Level::Portable, Level::Avx2, Level::Avx512};
  return std::span<const Level>(all.data(), static_cast<std::size_t>(best_level()) + 1);
}

}  // namespace quillet::simd
