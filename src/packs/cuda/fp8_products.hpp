#pragma once
// FP8 matrix products of the pack: the one job kernel every tensor-core
// variant name runs (variants differ in launch geometry, not in result), the
// matrix-vector bodies, and the launchers of the product slots.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packs/cuda/abi.hpp"
#include "packs/cuda/fp8_core.hpp"
#include "packs/cuda/launch.hpp"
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

// A kernel registered under an identifier built at run time (instances picked
// by switches); one registration per identifier and body type, kept for the
// process.
template <class... Params>
const Kernel<Params...>& kernel_by_name(std::string_view name, std::uint32_t bound,
                                        void (*body)(const platform::cuda::BlockRange&, Params...)) {
  static std::mutex mu;
  static std::deque<std::pair<std::string, Kernel<Params...>>> kernels;  // stable element addresses
  std::lock_guard lk(mu);
  for (auto& [n, k] : kernels)
    if (n == name) return k;
  auto& e = kernels.emplace_back(std::string(name), Kernel<Params...>{});
  e.second = make_kernel(e.first.c_str(), 0, bound, body);
  return e.second;
}
// A kernel identifier formatted on the stack: launch paths allocate nothing.
struct KernelId {
  char text[96];
  template <class... A>
  explicit KernelId(const char* fmt, A... a) {
    std::snprintf(text, sizeof text, fmt, a...);
  }
  operator std::string_view() const { return text; }
};

inline const Kernel<F8Job>& job_kernel(std::string_view name, std::uint32_t bound) {
  return kernel_by_name(name, bound, &f8_job_body);
}

// Raises a kernel's dynamic shared-memory limit (and its carveout to 100)
// once per kernel and size; sizes up to the 48 KiB default need nothing.
void raise_smem_once(platform::cuda::KernelHandle kernel, std::uint32_t bytes, bool carveout);

// One launch of a kernel with its shared memory raised first.
template <class... Params>
void launch_raised(const Kernel<Params...>& k, Dim3 grid, std::uint32_t block, std::uint32_t smem, StreamHandle s,
                   std::type_identity_t<Params>... args) {
  raise_smem_once(k.handle, smem, false);
  launch_plain(k, grid, Dim3{block, 1, 1}, smem, s, args...);
}

// Matrix-vector bodies (block-scaled f8w rows times f32 vectors); grid (N, 1, 1).
void k0427_body(const platform::cuda::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales,
                const float* bias, const float* x, float* y, std::uint32_t k, std::uint32_t n);
void k0426_body(const platform::cuda::BlockRange& r, const std::uint8_t* w, const std::uint8_t* scales,
                const float* x, float* y, std::uint32_t k, std::uint32_t n, std::uint32_t b);

// The kernels of the small-M linear GEMM: flavour 0 bs, 1 lin_r, 2 lin;
// shape 0 (64-row tiles), 1 (three stages), 2 (32-row tiles).
const Kernel<F8Job>& lin_gemm_kernel(int flavour, int shape);

// The small-M linear GEMM of the lin image (a: block-scale start of the bs
// image; l: row scale bytes of the lin_r image): 0, 1 (K % 128, N % 16,
// M > 64), 801 (no activation map) or the launch status.
int f8_lin_gemm_a(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);
int f8_lin_gemm_b(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);
int f8_lin_gemm_c(DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr partial, DevPtr out, std::uint32_t k,
                  std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l);

// ---- shared services ------------------------------------------------------------

// A process-wide device workspace that only grows. A buffer it outgrows stays
// allocated for the process: a graph captured earlier keeps launching with
// that address. Nothing is allocated while the stream captures a graph.
struct GrowOnlyScratch {
  std::mutex mu;
  DevPtr ptr = 0;
  std::uint64_t bytes = 0;
  std::vector<DevPtr> retired;
};
struct ScratchView {
  DevPtr ptr = 0;
  std::uint64_t bytes = 0;
};
// Grows to `alloc` bytes when smaller than `need` (and not capturing); a
// failed allocation keeps the old buffer and clears the pending error.
// Returns the buffer as it is afterwards (possibly still below `need`).
ScratchView grow_scratch(GrowOnlyScratch& s, std::uint64_t need, std::uint64_t alloc, StreamHandle stream);

// Availability answers of the FP8 families.
bool f8w8_tma_usable();   // cc major >= 9, tensor-map encoder, QUILLET_NO_F8W8_TMA unset
bool lin_kt3_enabled();   // QUILLET_LIN_KT3; unset: cc major 12
bool lin_ktz_enabled();   // QUILLET_LIN_KTZ; unset: cc major 12
bool lin_kt3c_enabled();  // off with QUILLET_NO_LIN_KT3C; else QUILLET_LIN_KT3C, unset on
bool fp8_tc5_available();  // cc major 10, tensor-map encoder, QUILLET_NO_TC5 unset
int f8w8_stages();        // QUILLET_F8W8_STAGES: 2..4
bool moe_tc5_available();
bool sm90_or_newer();
bool nv4tile_enabled();
int moe_f8d_otl();
int moe_f8d_stages();
int nv4m_kchunks();
int nv4t_ktile();

// The f8t tile GEMM's process-wide counters, made by the tile repack.
void ensure_f8t_counters();
DevPtr f8t_work_counter();
DevPtr f8t_fold_counters();

// ---- launchers of the product slots ---------------------------------------------------

// Linear-layer GEMMs (lin records or lin_r tiles times E4M3 activations).
int launch_f8_gemm_lin_kt(DevPtr w, DevPtr x, DevPtr xs, DevPtr out, std::uint32_t k, std::uint32_t n,
                          std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_lin_kt_r(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr out, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_lin_gu(DevPtr w, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k, std::uint32_t n,
                          std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_silu(DevPtr w, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k,
                               std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_r(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr od, DevPtr os, std::uint32_t k,
                            std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_r_silu(DevPtr w, DevPtr wrow, DevPtr x, DevPtr xs, DevPtr od, DevPtr os,
                                 std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_pc(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os, std::uint32_t k,
                             std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_pc_silu(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os,
                                  std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_pc_r(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os, std::uint32_t k,
                               std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_lin_gu_pc_r_silu(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr od, DevPtr os,
                                    std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_w8_pc(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr out, std::uint32_t k,
                         std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_w8_pc_r(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr out,
                           std::uint32_t k, std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_w8_pcd(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xs, DevPtr wsc, DevPtr out, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_w8_pcd_r(DevPtr w, std::uint64_t r0, DevPtr x, DevPtr xs, DevPtr wsc, DevPtr out,
                            std::uint32_t k, std::uint32_t n, std::uint32_t m, std::int32_t o16, StreamHandle s);
int launch_f8_gemm_w8_pc_qkv_r(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr q, DevPtr k_out, DevPtr v,
                               std::uint32_t k, std::uint32_t nq, std::uint32_t nkv, std::uint32_t m,
                               StreamHandle s);
int launch_f8_gemm_w8_pc_qkv_r2(DevPtr w, DevPtr x, DevPtr xsc, DevPtr wsc, DevPtr q, DevPtr k_out, DevPtr v,
                                std::uint32_t k, std::uint32_t nq, std::uint32_t nkv, std::uint32_t m,
                                std::int32_t o16, StreamHandle s);
int launch_f8_gemm_lin_kt_split(DevPtr w, DevPtr x, DevPtr xs, DevPtr out1, DevPtr out2, std::uint32_t split,
                                std::uint32_t k, std::uint32_t n, std::uint32_t m, StreamHandle s);

// Tile GEMM of f8t weights times row-scaled activations, and the vector products.
int f8t_gemm_select(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                    std::uint32_t n, std::uint32_t m, std::int32_t keep_partials, DevPtr splits_out,
                    StreamHandle s);
int launch_f8t_gemm(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                    std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8t_gemm2(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr partial, DevPtr out, std::uint32_t k,
                     std::uint32_t n, std::uint32_t m, std::int32_t keep, DevPtr splits_out, StreamHandle s);
int launch_f8lin_gemv(DevPtr w, DevPtr x, DevPtr partials, DevPtr y, DevPtr counters, std::uint32_t k,
                      std::int32_t n, StreamHandle s);
int launch_f8r_gemv(DevPtr w, DevPtr wscale, DevPtr x, DevPtr y, std::int32_t k, std::uint32_t n, StreamHandle s);

// Two E4M3 operands by address.
int launch_f8row_gemm(DevPtr w, DevPtr wscale, DevPtr x, DevPtr xscale, DevPtr out, std::uint32_t k,
                      std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8_gemm_w8(DevPtr a, DevPtr as, DevPtr bq, DevPtr bs, DevPtr out, std::uint32_t k, std::uint32_t m,
                      std::uint32_t n, StreamHandle s);
int launch_f8_gemm_w8_o16(DevPtr a, DevPtr as, DevPtr bq, DevPtr bs, DevPtr out, std::uint32_t k, std::uint32_t m,
                          std::uint32_t n, StreamHandle s);
int launch_f8_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                          std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8d_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s);
int launch_f8r_gemm_mma_ks(DevPtr w, DevPtr scales, DevPtr x, DevPtr xs, DevPtr ws, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t m, StreamHandle s);

// Expert products.
int f8bs_moe_gemm_launch(bool down, DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert,
                         DevPtr sorted_token, DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k,
                         std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t blocks, std::uint32_t kk,
                         StreamHandle s);
int launch_f8bs_moe_gemm_gu(DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert, DevPtr out,
                            std::uint32_t k, std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t blocks,
                            StreamHandle s);
int launch_f8bs_moe_gemm_dn(DevPtr w, DevPtr ws, DevPtr a, DevPtr as, DevPtr block_expert, DevPtr sorted_token,
                            DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k, std::uint32_t n,
                            std::uint32_t e, std::uint32_t m, std::uint32_t blocks, std::uint32_t kk,
                            StreamHandle s);
int launch_f8_moe_gemm_g32(DevPtr w, DevPtr ws, DevPtr x, DevPtr xs, DevPtr ids, DevPtr out, std::uint32_t k,
                           std::uint32_t n, std::uint32_t e, std::uint32_t m, std::uint32_t g, StreamHandle s);
int launch_f8_moe_gemm_g32_dn(DevPtr w, DevPtr ws, DevPtr x, DevPtr xs, DevPtr ids, DevPtr sorted_token,
                              DevPtr sorted_slot, DevPtr weights, DevPtr out, std::uint32_t k, std::uint32_t n,
                              std::uint32_t e, std::uint32_t m, std::uint32_t g, std::int32_t arg, StreamHandle s);
int launch_moe_gather_e4m3(DevPtr src, DevPtr src_s, DevPtr idx, DevPtr dst, DevPtr dst_s, std::uint32_t k,
                           std::uint32_t n, StreamHandle s);
int launch_f8row_moe_gate_up_mma_geglu(DevPtr gd, DevPtr gs, DevPtr ud, DevPtr us, DevPtr st, DevPtr be, DevPtr xa,
                                       DevPtr xs, DevPtr hq, DevPtr hs, std::uint32_t k, std::uint32_t n,
                                       std::uint32_t blocks, std::uint32_t bm, StreamHandle s);
int launch_f8row_moe_gate_up_mma_geglu_f8(DevPtr gd, DevPtr gs, DevPtr ud, DevPtr us, DevPtr st, DevPtr be,
                                          DevPtr xa, DevPtr xs, DevPtr hq, DevPtr hs, std::uint32_t k,
                                          std::uint32_t n, std::uint32_t blocks, std::uint32_t bm, StreamHandle s);
int launch_f8row_moe_down_mma(DevPtr dd, DevPtr ds, DevPtr st, DevPtr sslot, DevPtr be, DevPtr weights, DevPtr ha,
                              DevPtr hs, DevPtr rows, std::uint32_t k, std::uint32_t n, std::uint32_t kk,
                              std::uint32_t blocks, std::uint32_t bm, StreamHandle s);

// Places the product launchers in the built-in table.
void add_fp8_product_entries(KernelTable& t);

// Process-wide caches of the family (switches, SM counts, scratch) are
// forgotten for tests.
void reset_fp8_product_caches_for_testing();
void reset_fp8_tiled_caches_for_testing();
void reset_fp8_moe_caches_for_testing();

}  // namespace quillet::packs::cuda
