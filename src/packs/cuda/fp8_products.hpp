#pragma once
// FP8 matrix products of the pack: the one job kernel every tensor-core
// variant name runs (variants differ in launch geometry, not in result), the
// matrix-vector bodies, and the launchers of the product slots.
#include <cstdint>

#include "packs/cuda/abi.hpp"
#include "packs/cuda/fp8_core.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

// What one product launch computes. Work items are (n tile, m tile, split),
// n tile fastest; block L of a grid of G blocks takes items L, L + G, ...,
// so one body serves tile grids, split grids and persistent grids alike.
struct F8Job {
  f8core::Weight w;
  f8core::Act a;
  f8core::Out out[3];          // column ranges [0, e1), [e1, e2), [e2, n)
  std::uint32_t e1 = ~0u, e2 = ~0u;
  std::uint32_t n = 0, m = 0, k = 0;
  std::uint32_t tn = 128, tm = 128;
  std::uint32_t splits = 1;    // K parts (units of 128 positions)
  float* planes = nullptr;     // splits > 1: plane s at planes + s * m * n, f32, no epilogue
  bool fold = false;           // splits are folded in the kernel: split 0 computes all of K
  // Gate/up: the n columns are interleaved gate/up pairs; out[0] receives the
  // block act (q at p, scales at gu_scales) of n / 2 columns.
  bool gated = false;
  bool gate_silu = false;
  std::uint8_t* gu_scales = nullptr;
  // colscale of a gate/up weight: gate rows first, then up rows (n / 2 each).
  bool gui_colscale = false;
};

void f8_job_body(const platform::cuda::BlockRange& r, F8Job job);

// Matrix-vector bodies (block-scaled f8w rows times f32 vectors); grid (N, 1, 1).
void k0427_body(const platform::cuda::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales,
                const float* bias, const float* x, float* y, std::uint32_t k, std::uint32_t n);
void k0426_body(const platform::cuda::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales,
                const float* x, float* y, std::uint32_t k, std::uint32_t n, std::uint32_t b);

// The small-M linear GEMM of the lin image (a: block-scale start of the bs
// image; l: row scale bytes of the lin_r image): 0, 1 (K % 128, N % 16,
// M > 64), 801 (no activation map) or the launch status.
int f8_lin_gemm_a(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);
int f8_lin_gemm_b(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);
int f8_lin_gemm_c(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);

// Process-wide caches of the family (switches, SM counts, scratch) are
// forgotten for tests.
void reset_fp8_product_caches_for_testing();

}  // namespace quillet::packs::cuda
