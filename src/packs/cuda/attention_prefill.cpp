// Prefill attention launchers: many query rows per call (prompt and chunked
// prefill), each attending to its own slot's keys up to its own position, over
// the contiguous or paged cache; tiled by fixed row tiles, engine tile lists,
// registered runs or packed run records. The kernels share the attention core;
// the launchers hold the variant elections of the paged prefill.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "packs/cuda/attention_kernels.hpp"
#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_switches.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Form = CachedSwitch::Form;

const std::uint32_t* U(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }
bool exact_ratio(std::uint32_t h, std::uint32_t kh, std::uint32_t r) { return kh != 0 && h == r * kh; }

QlAttnArgs prefill_args(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                        DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t slot_capacity,
                        std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                        std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows, float scale,
                        std::uint32_t fp8, std::uint32_t tile_rows) {
  QlAttnArgs a = attn_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, slot_capacity, n_heads,
                           n_kv_heads, head_dim, kv_width, window, rows, scale, fp8);
  a.tile_rows = tile_rows;
  return a;
}

// A kernel whose shared-memory limit is raised once per process; the
// attribute call's result is kept and returned on every later call when it
// failed.
struct KeptRaise {
  std::once_flag once;
  int result = 0;
  int raise(const AttnKernel& k, std::uint32_t bytes) {
    std::call_once(once, [&] {
      result = rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                           static_cast<int>(bytes));
      if (result != 0) (void)rt::cuda_get_last_error();
    });
    return result;
  }
};

// Plain once-per-process raise (result ignored).
void raise_once(std::atomic<bool>& done, const AttnKernel& k, std::uint32_t bytes) {
  if (!done.exchange(true))
    rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(bytes));
}

std::uint32_t fixed_smem(std::uint32_t d) { return d == 128 ? 42304u : d == 256 ? 50752u : 100928u; }

// Slots 84 and 160 (and the FP8 fallbacks of slot 161): one block per (query
// head, 16-row tile).
template <bool Paged>
int fixed_tile_prefill(const QlAttnArgs& a, std::uint32_t fp8, StreamHandle s) {
  static KeptRaise raises[2][3];
  const AttnKernel* k = nullptr;
  const int e = fp8 == 1 ? 1 : 0, d = a.head_dim == 128 ? 0 : a.head_dim == 256 ? 1 : 2;
  if (Paged) {
    static const AttnKernel* ks[2][3] = {
        {&attn_kernel<"k0117<f16,128>", attn_body_prefill_heads>(), &attn_kernel<"k0117<f16,256>", attn_body_prefill_heads>(),
         &attn_kernel<"k0117<f16,512>", attn_body_prefill_heads>()},
        {&attn_kernel<"k0117<e4m3,128>", attn_body_prefill_heads>(),
         &attn_kernel<"k0117<e4m3,256>", attn_body_prefill_heads>(),
         &attn_kernel<"k0117<e4m3,512>", attn_body_prefill_heads>()}};
    k = ks[e][d];
  } else {
    static const AttnKernel* ks[2][3] = {
        {&attn_kernel<"k0114<f16,128>", attn_body_prefill_heads>(), &attn_kernel<"k0114<f16,256>", attn_body_prefill_heads>(),
         &attn_kernel<"k0114<f16,512>", attn_body_prefill_heads>()},
        {&attn_kernel<"k0114<e4m3,128>", attn_body_prefill_heads>(),
         &attn_kernel<"k0114<e4m3,256>", attn_body_prefill_heads>(),
         &attn_kernel<"k0114<e4m3,512>", attn_body_prefill_heads>()}};
    k = ks[e][d];
  }
  const std::uint32_t smem = fixed_smem(a.head_dim);
  if (const int r = raises[e][d].raise(*k, smem); r != 0) return r;
  launch_plain(*k, Dim3{a.n_heads, ceil_div(a.rows, 16), 1}, kBlock256, smem, s, a);
  return rt::cuda_get_last_error();
}

bool is_128_256_512(std::uint32_t d) { return d == 128 || d == 256 || d == 512; }

}  // namespace

int launch_attn_prefill(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                        std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                        std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows,
                        float scale, std::uint32_t fp8, StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  if (!is_128_256_512(head_dim)) return 1;
  return fixed_tile_prefill<false>(prefill_args(q, k, v, sinks, out, pos, slots, 0, 0, slot_capacity, n_heads,
                                                n_kv_heads, head_dim, kv_width, window, rows, scale, fp8, 16),
                                   fp8, s);
}

int launch_attn_prefill_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                              std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                              StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  if (!is_128_256_512(head_dim)) return 1;
  return fixed_tile_prefill<true>(prefill_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0,
                                               n_heads, n_kv_heads, head_dim, kv_width, window, rows, scale, fp8, 16),
                                  fp8, s);
}

// ---- slot 85 --------------------------------------------------------------------

namespace {
CachedSwitch g_pf_v2{"QUILLET_ATTN_PF_V2", Form::Presence};
CachedSwitch g_pf_v3{"QUILLET_ATTN_PF_V3", Form::Presence};
std::atomic<bool> g_85_carve{false}, g_85_v3{false};

const AttnKernel& k0102(std::uint32_t d) {
  if (d == 64) return attn_kernel<"k0102<64>", attn_body_prefill_heads, 18816, 128>();
  if (d == 256) return attn_kernel<"k0102<256>", attn_body_prefill_heads, 43392, 128>();
  return attn_kernel<"k0102<512>", attn_body_prefill_heads, 38080, 128>();
}
const AttnKernel& k0107(std::uint32_t d) {
  if (d == 64) return attn_kernel<"k0107<64>", attn_body_prefill_heads, 14208, 128>();
  return attn_kernel<"k0107<256>", attn_body_prefill_heads, 26496, 128>();
}
const AttnKernel& k0108() { return attn_kernel<"k0108<256>", attn_body_prefill_kv_heads, 0, 256>(); }
}  // namespace

int launch_attn_prefill_f16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                            std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                            std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window,
                            std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  if ((head_dim != 64 && head_dim != 256 && head_dim != 512) || fp8 == 1 || slot_capacity % 64 != 0) return 1;
  if (!g_85_carve.exchange(true))
    for (std::uint32_t d : {64u, 256u, 512u}) set_carveout(k0102(d));
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, pos, slots, 0, 0, slot_capacity, n_heads, n_kv_heads, head_dim,
                              kv_width, window, rows, scale, fp8, 16);
  if (head_dim == 512) {
    launch_plain(k0102(512), Dim3{n_heads, ceil_div(rows, 16), 1}, Dim3{128, 1, 1}, 0, s, a);
  } else if (head_dim == 256 && g_pf_v3.on() && exact_ratio(n_heads, n_kv_heads, 8)) {
    raise_once(g_85_v3, k0108(), 37376);
    launch_plain(k0108(), Dim3{n_kv_heads, ceil_div(rows, 16), 1}, kBlock256, 37376, s, a);
  } else {
    a.tile_rows = 32;
    const AttnKernel& kk = g_pf_v2.on() ? k0107(head_dim) : k0102(head_dim);
    launch_plain(kk, Dim3{n_heads, ceil_div(rows, 32), 1}, Dim3{128, 1, 1}, 0, s, a);
  }
  return rt::cuda_get_last_error();
}

// ---- slots 111, 134 -------------------------------------------------------------

int launch_attn_prefill_batch(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr tile_starts, DevPtr tile_slots, std::uint32_t n_tiles, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t slot_capacity,
                              std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows, float scale,
                              std::uint32_t fp8, StreamHandle s) {
  if (n_tiles == 0 || n_heads == 0 || rows == 0) return 0;
  if (head_dim != 128) return 1;
  static KeptRaise raises[2];
  const AttnKernel& kk = fp8 == 1 ? attn_kernel<"k0100<e4m3,128>", attn_body_prefill_heads, 0, 256>()
                                  : attn_kernel<"k0100<f16,128>", attn_body_prefill_heads, 0, 256>();
  if (const int r = raises[fp8 == 1 ? 1 : 0].raise(kk, 42304); r != 0) return r;
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, pos, slots, 0, 0, slot_capacity, n_heads, n_kv_heads, head_dim,
                              kv_width, window, rows, scale, fp8, 16);
  a.tiling = AttnTiles::Lists;
  a.tiles = U(tile_starts);
  a.tile_slots = U(tile_slots);
  launch_plain(kk, Dim3{n_heads, n_tiles, 1}, kBlock256, 42304, s, a);
  return rt::cuda_get_last_error();
}

int launch_attn_prefill_batch_f16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                  DevPtr tile_starts, DevPtr tile_slots, std::uint32_t n_tiles, std::uint32_t n_heads,
                                  std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t slot_capacity,
                                  std::uint32_t kv_width, std::uint32_t window, std::uint32_t rows, float scale,
                                  std::uint32_t fp8, StreamHandle s) {
  if (n_tiles == 0 || n_heads == 0 || rows == 0) return 0;
  if (head_dim != 128 || fp8 == 1 || slot_capacity % 64 != 0) return 1;
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, pos, slots, 0, 0, slot_capacity, n_heads, n_kv_heads, head_dim,
                              kv_width, window, rows, scale, fp8, 32);
  a.tiling = AttnTiles::Lists;
  a.tiles = U(tile_starts);
  a.tile_slots = U(tile_slots);
  launch_plain(attn_kernel<"k0099<128>", attn_body_prefill_heads, 27008, 128>(), Dim3{n_heads, n_tiles, 1},
               Dim3{128, 1, 1}, 0, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 322 -------------------------------------------------------------------

namespace {
CachedSwitch g_no_pf7{"QUILLET_NO_PF7", Form::Presence};
CachedSwitch g_no_pf_v4{"QUILLET_NO_PF_V4", Form::Presence};
CachedSwitch g_no_pf7rp{"QUILLET_NO_PF7RP", Form::Presence};
std::atomic<int> g_322_optin{-1};
OnceLine g_pf7_vl_line, g_pf7rp_vl_line;
std::atomic<bool> g_322_k124{false}, g_322_k125{false};

int optin_or_default(std::atomic<int>& cache) {
  int v = cache.load();
  if (v < 0) {
    v = device_smem_optin();
    if (v <= 0) v = 49152;
    cache.store(v);
  }
  return v;
}

template <bool Repacked>
const AttnKernel& packed_kernel(std::uint32_t g, bool varlen) {
  if (Repacked) {
    if (varlen) {
      if (g == 4) return attn_kernel<"k0125<4,true>", attn_body_prefill_kv_heads, 0, 128>();
      if (g == 6) return attn_kernel<"k0125<6,true>", attn_body_prefill_kv_heads, 0, 128>();
      return attn_kernel<"k0125<8,true>", attn_body_prefill_kv_heads, 0, 128>();
    }
    if (g == 4) return attn_kernel<"k0125<4,false>", attn_body_prefill_kv_heads, 0, 128>();
    if (g == 6) return attn_kernel<"k0125<6,false>", attn_body_prefill_kv_heads, 0, 128>();
    return attn_kernel<"k0125<8,false>", attn_body_prefill_kv_heads, 0, 128>();
  }
  if (varlen) {
    if (g == 4) return attn_kernel<"k0124<4,true>", attn_body_prefill_kv_heads, 0, 128>();
    if (g == 6) return attn_kernel<"k0124<6,true>", attn_body_prefill_kv_heads, 0, 128>();
    return attn_kernel<"k0124<8,true>", attn_body_prefill_kv_heads, 0, 128>();
  }
  if (g == 4) return attn_kernel<"k0124<4,false>", attn_body_prefill_kv_heads, 0, 128>();
  if (g == 6) return attn_kernel<"k0124<6,false>", attn_body_prefill_kv_heads, 0, 128>();
  return attn_kernel<"k0124<8,false>", attn_body_prefill_kv_heads, 0, 128>();
}
}  // namespace

int launch_attn_prefill_f16_paged_vl(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr row_info,
                                     DevPtr runs, std::uint32_t n_runs, DevPtr block_table,
                                     std::uint32_t pages_per_slot, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                     std::uint32_t head_dim, std::uint32_t kv_width, std::uint32_t window,
                                     float scale, std::uint32_t fp8, StreamHandle s) {
  if (n_runs == 0) return 0;
  if (g_no_pf7.on() || g_no_pf_v4.on()) return 1;
  if (fp8 != 1 || head_dim != 256 || n_kv_heads == 0 || n_heads % n_kv_heads != 0) return 1;
  const std::uint32_t g = n_heads / n_kv_heads;
  if (g != 4 && g != 6 && g != 8) return 1;
  const bool no_rp = g_no_pf7rp.on();
  const int optin = optin_or_default(g_322_optin);
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, row_info, 0, block_table, pages_per_slot, 0, n_heads, n_kv_heads,
                              head_dim, kv_width, window, 0, scale, fp8, 0);
  a.tiling = AttnTiles::Packed;
  a.tiles = U(runs);
  a.rows = 0xFFFFFFFFu;  // packed tiles carry their own rows
  std::uint32_t smem;
  const AttnKernel* kk;
  if (no_rp || optin < 100608) {
    if (optin < 86272) return 1;
    smem = 86272;
    kk = &packed_kernel<false>(g, true);
    if (!g_322_k124.exchange(true)) {
      for (std::uint32_t gg : {4u, 6u, 8u})
        rt::cuda_func_set_attribute(packed_kernel<false>(gg, true).handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                    86272);
      if (g_pf7_vl_line.first()) std::fprintf(stderr, "[pf7-vl] ENGAGED (packed varlen prefill)\n");
    }
  } else {
    smem = 100608;
    kk = &packed_kernel<true>(g, true);
    if (!g_322_k125.exchange(true)) {
      for (std::uint32_t gg : {4u, 6u, 8u})
        rt::cuda_func_set_attribute(packed_kernel<true>(gg, true).handle, rt::kFuncAttrMaxDynamicSharedMemorySize,
                                    100608);
      if (g_pf7rp_vl_line.first()) std::fprintf(stderr, "[pf7rp-vl] ENGAGED (repacked packed varlen)\n");
    }
  }
  launch_plain(*kk, Dim3{n_kv_heads, n_runs, 1}, Dim3{128, 1, 1}, smem, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 161: paged prefill with f32 activations ---------------------------------

namespace {

CachedSwitch g_no_pf6g{"QUILLET_NO_PF6G", Form::Presence};
CachedSwitch g_no_pf5gc2{"QUILLET_NO_PF5GC2", Form::Presence};
CachedSwitch g_no_pf5g{"QUILLET_NO_PF5G", Form::Presence};
CachedSwitch g_no_pf_f8{"QUILLET_NO_PF_F8", Form::Presence};
CachedSwitch g_g4_pf_fa512{"QUILLET_G4_PF_FA512", Form::Presence};
CachedSwitch g_no_pf512_gqa{"QL_NO_PF512_GQA", Form::Presence};
CachedSwitch g_no_pf5{"QUILLET_NO_PF5", Form::Presence};
CachedSwitch g_pf6s{"QUILLET_PF6S", Form::Presence};
CachedSwitch g_no_pf6s{"QUILLET_NO_PF6S", Form::Presence};
CachedSwitch g_pf_f8qk{"QUILLET_PF_F8QK", Form::Presence};
CachedSwitch g_pf_kvbulk{"QUILLET_PF_KVBULK", Form::Presence};
CachedSwitch g_g4_swa_v3s{"QUILLET_G4_SWA_V3S", Form::Presence};
CachedSwitch g_no_pf_v3c{"QUILLET_NO_PF_V3C", Form::Presence};
CachedSwitch g_no_pf_v3c_297{"QUILLET_NO_PF_V3C", Form::Presence};  // slot 297 keeps its own cache

std::atomic<int> g_161_optin{-1};
std::atomic<bool> g_161_carve{false}, g_pf5_sizes{false}, g_pf5g{false}, g_pf5gc2{false}, g_g4fa512{false},
    g_161_k111{false}, g_161_k108{false};
std::atomic<bool> g_pf6g_sizes[4]{};
std::atomic<int> g_g4_fits{-1};
OnceLine g_pf7rp_line, g_pf7_line, g_kvbulk_line;
KeptRaise g_fb128, g_fb256;

// The bulk-load tensor-map pair of PF5, kept while its key stays the same.
struct KvBulkPair {
  TensorMap k{}, v{};
  std::uint64_t kp = 0, vp = 0, w = 0;
  bool valid = false;
} g_kvbulk;

bool cc10() {
  int dev = 0, major = 0;
  rt::cuda_get_device(&dev);
  rt::cuda_device_get_attribute(&major, rt::kAttrComputeCapabilityMajor, dev);
  return major == 10;
}

// Launches `k` once its group's attribute is set, on the run grid when a run
// list is registered and the family takes runs.
int launch_pf(const AttnKernel& k, QlAttnArgs a, Dim3 grid, std::uint32_t threads, std::uint32_t smem, bool runs,
              std::uint32_t tile_axis_rows, StreamHandle s) {
  const PrefillRuns reg = registered_prefill_runs();
  if (runs && reg.runs != 0) {
    a.tiling = AttnTiles::Runs;
    a.tiles = U(reg.runs);
    const std::uint32_t tiles = ceil_div(reg.max_rows, tile_axis_rows) * a.tile_parts;
    if (a.kv_axis == 0) {
      grid.y = tiles;
    } else {
      grid.x = tiles;
    }
    grid.z = reg.n_runs;
  }
  launch_plain(k, grid, Dim3{threads, 1, 1}, smem, s, a);
  return rt::cuda_get_last_error();
}

const AttnKernel& k0104(std::uint32_t d) {
  if (d == 64) return attn_kernel<"k0104<64>", attn_body_prefill_heads, 0, 128>();
  if (d == 128) return attn_kernel<"k0104<128>", attn_body_prefill_heads, 0, 128>();
  if (d == 256) return attn_kernel<"k0104<256>", attn_body_prefill_heads, 0, 128>();
  return attn_kernel<"k0104<512>", attn_body_prefill_heads, 0, 128>();
}

template <KernelName Name>
const AttnKernel& kvp() {
  return attn_kernel<Name, attn_body_prefill_kv_heads, 0, 256>();
}

const AttnKernel& k0112(std::uint32_t d, std::uint32_t r, bool e4m3, int* slot) {
#define QL_K112(D, R, IDX)                                                                           \
  if (d == D && r == R) {                                                                            \
    *slot = IDX * 2 + (e4m3 ? 1 : 0);                                                                \
    return e4m3 ? kvp<"k0112<" #D "," #R ",16,e4m3>">() : kvp<"k0112<" #D "," #R ",16,f16>">(); \
  }
  QL_K112(64, 8, 0)
  QL_K112(128, 4, 1)
  QL_K112(128, 6, 2)
  QL_K112(128, 8, 3)
  QL_K112(128, 9, 4)
  QL_K112(128, 16, 5)
  QL_K112(256, 2, 6)
  QL_K112(256, 4, 7)
  QL_K112(256, 6, 8)
  QL_K112(256, 8, 9)
  QL_K112(512, 8, 10)
#undef QL_K112
  *slot = -1;
  return kvp<"k0112<512,8,16,f16>">();
}

// Raises k0112 (d, r) to `bytes` once.
void raise_k112(const AttnKernel& k, int slot, std::uint32_t bytes) {
  static std::atomic<bool> raised[40]{};
  if (slot >= 0 && slot < 40 && !raised[slot].exchange(true))
    rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(bytes));
}

// FP8 fallbacks: k0117 with its kept attribute result.
int e4m3_fallback(QlAttnArgs a, std::uint32_t d, StreamHandle s) {
  a.tile_rows = 16;
  a.tiling = AttnTiles::Fixed;
  a.kv_axis = 0;
  const AttnKernel& k = d == 128 ? attn_kernel<"k0117<e4m3,128>", attn_body_prefill_heads>()
                                 : attn_kernel<"k0117<e4m3,256>", attn_body_prefill_heads>();
  const std::uint32_t smem = d == 128 ? 42304u : 50752u;
  if (const int r = (d == 128 ? g_fb128 : g_fb256).raise(k, smem); r != 0) return r;
  launch_plain(k, Dim3{a.n_heads, ceil_div(a.rows, 16), 1}, kBlock256, smem, s, a);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_attn_prefill_f16_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                  DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t H,
                                  std::uint32_t KH, std::uint32_t D, std::uint32_t W, std::uint32_t window,
                                  std::uint32_t T, float scale, std::uint32_t fp8, StreamHandle s) {
  if (H == 0 || T == 0) return 0;
  if (D != 64 && D != 128 && D != 256 && D != 512) return 1;
  const bool e4m3 = fp8 == 1;
  auto R_is = [&](std::uint32_t r) { return exact_ratio(H, KH, r); };
  if (e4m3) {
    const bool ok = (D == 512 && R_is(8)) ||
                    (D == 256 && ((R_is(2) && KH % 4 == 0) || R_is(4) || R_is(6) || R_is(8))) ||
                    (D == 128 && (R_is(4) || R_is(6) || R_is(8) || R_is(9) || R_is(16))) || (D == 64 && R_is(8));
    if (!ok) return 1;
  }
  if (!g_161_carve.exchange(true))
    for (std::uint32_t d : {64u, 128u, 256u, 512u}) set_carveout(k0104(d));
  const int optin = optin_or_default(g_161_optin);
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0, H, KH, D, W, window,
                              T, scale, fp8, 32);
  const std::uint32_t R = KH == 0 ? 1 : H / KH;

  auto default_grid = [&](const AttnKernel& kk) {
    const std::uint32_t tile = D < 512 ? 32 : 16;
    QlAttnArgs b = a;
    b.tile_rows = tile;
    launch_plain(kk, Dim3{H, ceil_div(T, tile), 1}, Dim3{128, 1, 1}, 0, s, b);
    return rt::cuda_get_last_error();
  };
  // Grid (KH, ceil(T / rows)) with `rows` query rows per block.
  auto kv_tiles = [&](std::uint32_t rows) {
    QlAttnArgs b = a;
    b.tile_rows = rows;
    b.kv_axis = 0;
    return b;
  };

  if (D == 512) {
    if (!g_no_pf6g.on() && window == 0 && R_is(8) && cc10()) {
      std::uint32_t tk = pf6g_tile_k();
      if (!e4m3) tk = std::min(tk, 128u);
      const int ti = tk == 64 ? 0 : tk == 96 ? 1 : tk == 128 ? 2 : 3;
      static const std::uint32_t f8[4] = {124968, 149544, 174120, 206888}, f16[4] = {149544, 182312, 215080, 0};
      const std::uint32_t smem = e4m3 ? f8[ti] : f16[ti];
      const AttnKernel* k8[4] = {&kvp<"k0122<512,8,64,true>">(), &kvp<"k0122<512,8,96,true>">(),
                                 &kvp<"k0122<512,8,128,true>">(), &kvp<"k0122<512,8,160,true>">()};
      const AttnKernel* kh[4] = {&kvp<"k0122<512,8,64,false>">(), &kvp<"k0122<512,8,96,false>">(),
                                 &kvp<"k0122<512,8,128,false>">(), &kvp<"k0122<512,8,160,false>">()};
      if (!g_pf6g_sizes[ti].exchange(true)) {
        rt::cuda_func_set_attribute(k8[ti]->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, f8[ti]);
        if (f16[ti] != 0) rt::cuda_func_set_attribute(kh[ti]->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, f16[ti]);
      }
      QlAttnArgs b = kv_tiles(16);
      b.kv_axis = 1;
      b.tile_parts = 2;
      return launch_pf(e4m3 ? *k8[ti] : *kh[ti], b, Dim3{2 * ceil_div(T, 16), KH, 1}, 256, smem, true, 16, s);
    }
    const bool fp8_ok = !e4m3 || !g_no_pf_f8.on();
    if (!g_no_pf5gc2.on() && fp8_ok && window == 0 && R_is(8) && cc10()) {
      const AttnKernel& kk = e4m3 ? kvp<"k0120<512,8,80,true>">() : kvp<"k0120<512,8,80,false>">();
      raise_once(g_pf5gc2, kk, 203024);
      QlAttnArgs b = kv_tiles(16);
      b.kv_axis = 1;
      b.tile_parts = 2;
      return launch_pf(kk, b, Dim3{2 * ceil_div(T, 16), KH, 1}, 256, 203024, false, 16, s);
    }
    if (!g_no_pf5g.on() && fp8_ok && window == 0 && R_is(8) && cc10()) {
      const AttnKernel& kk = e4m3 ? kvp<"k0121<512,8,32,true>">() : kvp<"k0121<512,8,32,false>">();
      raise_once(g_pf5g, kk, 204304);
      return launch_pf(kk, kv_tiles(8), Dim3{KH, ceil_div(T, 8), 1}, 256, 204304, false, 8, s);
    }
    if (g_g4_pf_fa512.on() && !e4m3 && R_is(8)) {
      const AttnKernel& kk = kvp<"k0113<16,2,false,256,512,3,true>">();
      raise_once(g_g4fa512, kk, 70656);
      return launch_pf(kk, kv_tiles(4), Dim3{KH, ceil_div(T, 4), 1}, 256, 70656, false, 4, s);
    }
    if (!g_no_pf_v4.on() && !e4m3 && R_is(8) && optin >= 104720) {
      int slot = -1;
      const AttnKernel& kk = k0112(512, 8, false, &slot);
      raise_k112(kk, slot, 104720);
      return launch_pf(kk, kv_tiles(4), Dim3{KH, ceil_div(T, 4), 1}, 256, 104720, false, 4, s);
    }
    if ((!g_no_pf512_gqa.on() || e4m3) && R_is(8)) {
      const AttnKernel& k8 = kvp<"k0111<512,e4m3,f32,f32>">();
      const AttnKernel& kh = kvp<"k0111<512,f16,f32,f32>">();
      if (!g_161_k111.exchange(true)) {
        rt::cuda_func_set_attribute(k8.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 49664);
        rt::cuda_func_set_attribute(kh.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 49664);
      }
      QlAttnArgs b = kv_tiles(16);
      b.head_parts = 2;
      return launch_pf(e4m3 ? k8 : kh, b, Dim3{KH, ceil_div(T, 16), 2}, 256, 49664, false, 16, s);
    }
    return default_grid(k0104(512));
  }

  // D = 256, 128 or 64.
  if (!g_no_pf5.on() && D == 256 && (!e4m3 || !g_no_pf_f8.on()) && R_is(2) && cc10()) {
    const AttnKernel& kf = kvp<"k0119<256,2,64,false,false,false>">();
    const AttnKernel& k0 = kvp<"k0119<256,2,64,true,false,false>">();
    const AttnKernel& k1 = kvp<"k0119<256,2,64,true,true,false>">();
    const AttnKernel& k2 = kvp<"k0119<256,2,64,true,true,true>">();
    if (!g_pf5_sizes.exchange(true))
      for (const AttnKernel* kk : {&kf, &k0, &k1, &k2})
        rt::cuda_func_set_attribute(kk->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 219168);
    const QlAttnArgs b = kv_tiles(64);
    const Dim3 grid{KH, ceil_div(T, 64), 1};
    if (g_pf6s.on() && !g_no_pf6s.on() && e4m3) {
      const AttnKernel& kk = kvp<"k0123<256,2,64>">();
      static std::atomic<bool> raised{false};
      raise_once(raised, kk, 182296);
      return launch_pf(kk, b, grid, 256, 182296, true, 64, s);
    }
    if (!e4m3) return launch_pf(kf, b, grid, 256, 219168, true, 64, s);
    if (g_pf_f8qk.on() && g_pf_kvbulk.on()) {
      bool ok = g_kvbulk.valid && g_kvbulk.kp == k && g_kvbulk.vp == v && g_kvbulk.w == W;
      if (!ok) {
        TensorMap km{}, vm{};
        ok = tmap_kv_rows(&km, k, W, true, 128, 16) && tmap_kv_rows(&vm, v, W, false, 256, 16);
        if (ok) g_kvbulk = KvBulkPair{km, vm, k, v, W, true};
      }
      if (g_kvbulk_line.first())
        std::fprintf(stderr, "[pf5-kvbulk] %s\n", ok ? "ENGAGED (tmaps encoded)" : "FALLBACK (tmap encode failed)");
      if (!ok) return launch_pf(k1, b, grid, 256, 219168, true, 64, s);
      QlAttnArgs mapped = b;
      mapped.maps = true;
      mapped.k_map = platform::cuda::tensor_map_bounds(g_kvbulk.k);
      mapped.v_map = platform::cuda::tensor_map_bounds(g_kvbulk.v);
      return launch_pf(k2, mapped, grid, 256, 219168, true, 64, s);
    }
    return launch_pf(k0, b, grid, 256, 219168, true, 64, s);
  }
  if (D == 256 && !g_no_pf_v4.on() && !e4m3 && R_is(2) && optin >= 77440) {
    int slot = -1;
    const AttnKernel& kk = k0112(256, 2, false, &slot);
    raise_k112(kk, slot, 77440);
    return launch_pf(kk, kv_tiles(32), Dim3{KH, ceil_div(T, 32), 1}, 256, 77440, false, 32, s);
  }
  bool to_step6 = false;
  if (D == 256 && (R_is(4) || R_is(6) || R_is(8))) {
    bool fallback = false;
    if (e4m3 && !g_no_pf7.on()) {
      if (!g_no_pf7rp.on()) {
        if (g_no_pf_v4.on()) {
          fallback = true;
        } else if (optin >= 100608) {
          const AttnKernel& kk = packed_kernel<true>(R, false);
          static std::atomic<bool> raised[3]{};
          raise_once(raised[R == 4 ? 0 : R == 6 ? 1 : 2], kk, 100608);
          if (g_pf7rp_line.first()) std::fprintf(stderr, "[pf7rp] ENGAGED (repacked-pane hd256 fp8)\n");
          const std::uint32_t blocks = ceil_div(R * T, 64);
          return launch_pf(kk, kv_tiles(ceil_div(T, blocks)), Dim3{KH, blocks, 1}, 128, 100608, false, 64 / R, s);
        }
      }
      if (!fallback) {
        if (g_no_pf_v4.on()) {
          fallback = true;
        } else if (optin >= 86272) {
          const AttnKernel& kk = packed_kernel<false>(R, false);
          static std::atomic<bool> raised[3]{};
          raise_once(raised[R == 4 ? 0 : R == 6 ? 1 : 2], kk, 86272);
          if (g_pf7_line.first()) std::fprintf(stderr, "[pf7] ENGAGED (hd256 fp8 fa2-class)\n");
          const std::uint32_t blocks = ceil_div(R * T, 64);
          return launch_pf(kk, kv_tiles(ceil_div(T, blocks)), Dim3{KH, blocks, 1}, 128, 86272, false, 64 / R, s);
        }
      }
    }
    if (!fallback && !g_no_pf_v4.on()) {
      const std::uint32_t K = R == 6 ? 48 : 64, Q = K / R;
      const std::uint32_t smem = (K * 170 + Q) * 4 + 33792 + (e4m3 ? 16384 : 0);
      if (smem <= static_cast<std::uint32_t>(optin)) {
        int slot = -1;
        const AttnKernel& kk = k0112(256, R, e4m3, &slot);
        raise_k112(kk, slot, smem);
        return launch_pf(kk, kv_tiles(Q), Dim3{KH, ceil_div(T, Q), 1}, 256, smem, false, Q, s);
      }
    }
    if (e4m3) return e4m3_fallback(a, 256, s);
    to_step6 = true;
  }
  if (!to_step6 && D == 128 && (R_is(4) || R_is(6) || R_is(8) || R_is(9) || R_is(16))) {
    if (!g_no_pf_v4.on()) {
      const std::uint32_t K = R == 6 ? 48 : R == 9 ? 144 : 64, Q = K / R;
      const std::uint32_t smem = (K * 106 + Q) * 4 + 17408 + (e4m3 ? 8192 : 0);
      if (smem <= static_cast<std::uint32_t>(optin)) {
        int slot = -1;
        const AttnKernel& kk = k0112(128, R, e4m3, &slot);
        raise_k112(kk, slot, smem);
        return launch_pf(kk, kv_tiles(Q), Dim3{KH, ceil_div(T, Q), 1}, 256, smem, true, Q, s);
      }
    }
    if (e4m3) return e4m3_fallback(a, 128, s);
  }
  if (D == 64 && R_is(8) && e4m3) {
    if (g_no_pf_v4.on() || optin < 32288) return 1;
    int slot = -1;
    const AttnKernel& kk = k0112(64, 8, true, &slot);
    return launch_pf(kk, kv_tiles(8), Dim3{KH, ceil_div(T, 8), 1}, 256, 32288, false, 8, s);
  }
  // 6. Split-stage family for half caches, head_dim 256, two query heads per KV head.
  const int m = g4_pf_fa_mode();
  if (m != 0 && D == 256 && !e4m3 && R_is(2)) {
    const std::uint32_t Q = m == 2 ? 16 : 32;
    std::uint32_t KT = 16;
    if (m == 3) KT = 32;
    if (m == 24 || m == 32 || m == 40 || m == 48) KT = static_cast<std::uint32_t>(m);
    const std::uint32_t stages = (m == 2 || KT > 24) ? 2 : 4, threads = m == 2 ? 128 : 256;
    const std::uint32_t smem = 2 * (264 * stages * KT + 2 * Q * (3 * (KT + 8) + 256));
    const AttnKernel* kk;
    if (m == 3) {
      kk = &kvp<"k0113<32,2,false,256,256,1,true>">();
    } else if (m == 2) {
      kk = &kvp<"k0113<16,2,false,128,256,1,false>">();
    } else if (KT == 24) {
      kk = &kvp<"k0113<24,2,true,256,256,1,false>">();
    } else if (KT == 32) {
      kk = &kvp<"k0113<32,2,false,256,256,1,false>">();
    } else if (KT == 40) {
      kk = &kvp<"k0113<40,2,false,256,256,1,false>">();
    } else if (KT == 48) {
      kk = &kvp<"k0113<48,2,false,256,256,1,false>">();
    } else {
      kk = &kvp<"k0113<16,2,true,256,256,1,false>">();
    }
    int fits = g_g4_fits.load();
    if (fits < 0) {
      fits = smem <= static_cast<std::uint32_t>(optin) ? 1 : 0;
      if (fits == 1) rt::cuda_func_set_attribute(kk->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, smem);
      g_g4_fits.store(fits);
    }
    if (fits == 1) return launch_pf(*kk, kv_tiles(Q), Dim3{KH, ceil_div(T, Q), 1}, threads, smem, false, Q, s);
  }
  // 7. V3 family.
  if (D == 256 && R_is(2) && KH % 4 == 0 && (e4m3 || g_g4_swa_v3s.on())) {
    if (!g_no_pf_v3c.on()) {
      const AttnKernel& kk = e4m3 ? kvp<"k0109<e4m3,f32,f32>">() : kvp<"k0109<f16,f32,f32>">();
      const std::uint32_t smem = e4m3 ? 100352 : 67584;
      static std::atomic<bool> raised[2]{};
      raise_once(raised[e4m3 ? 1 : 0], kk, smem);
      return launch_pf(kk, kv_tiles(64), Dim3{KH, ceil_div(T, 64), 1}, 256, smem, false, 64, s);
    }
    const AttnKernel& kk = e4m3 ? kvp<"k0110<e4m3,f32,f32>">() : kvp<"k0110<f16,f32,f32>">();
    QlAttnArgs b = kv_tiles(16);
    b.kv_per_block = 4;
    return launch_pf(kk, b, Dim3{KH / 4, ceil_div(T, 16), 1}, 256, 33792, false, 16, s);
  }
  // 8.
  if (g_pf_v3.on() && D == 256 && R_is(8)) {
    raise_once(g_161_k108, k0108(), 37376);
    return launch_pf(k0108(), kv_tiles(16), Dim3{KH, ceil_div(T, 16), 1}, 256, 37376, false, 16, s);
  }
  // 9. Last resort.
  if (g_pf_v2.on() && (D == 256 || D == 64)) return default_grid(k0107(D));
  return default_grid(k0104(D));
}

// ---- slot 297 --------------------------------------------------------------------

namespace {
std::atomic<bool> g_297_k111{false}, g_297_k109{false}, g_297_k110{false};
}

int launch_attn_prefill_f16_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t H,
                                   std::uint32_t KH, std::uint32_t D, std::uint32_t W, std::uint32_t window,
                                   std::uint32_t T, float scale, std::uint32_t fp8, std::uint32_t half_io,
                                   StreamHandle s) {
  if (half_io == 0)
    return launch_attn_prefill_f16_paged(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, H, KH, D, W,
                                         window, T, scale, fp8, s);
  if (H == 0 || T == 0) return 0;
  const bool e4m3 = fp8 == 1;
  QlAttnArgs a = prefill_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0, H, KH, D, W, window,
                              T, scale, fp8, 16);
  a.q_half = a.out_half = true;
  if (D == 512) {
    if (!exact_ratio(H, KH, 8)) return 1;
    const AttnKernel& k8 = kvp<"k0111<512,e4m3,f16,f16>">();
    const AttnKernel& kh = kvp<"k0111<512,f16,f16,f16>">();
    if (!g_297_k111.exchange(true)) {
      rt::cuda_func_set_attribute(k8.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 49664);
      rt::cuda_func_set_attribute(kh.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 49664);
    }
    a.head_parts = 2;
    launch_plain(e4m3 ? k8 : kh, Dim3{KH, ceil_div(T, 16), 2}, kBlock256, 49664, s, a);
    return rt::cuda_get_last_error();
  }
  if (D != 256 || !exact_ratio(H, KH, 2) || KH % 4 != 0 || !e4m3) return 1;
  if (!g_no_pf_v3c_297.on()) {
    const AttnKernel& kk = kvp<"k0109<e4m3,f16,f16>">();
    raise_once(g_297_k109, kk, 100352);
    a.tile_rows = 64;
    launch_plain(kk, Dim3{KH, ceil_div(T, 64), 1}, kBlock256, 100352, s, a);
  } else {
    const AttnKernel& kk = kvp<"k0110<e4m3,f16,f16>">();
    raise_once(g_297_k110, kk, 33792);
    a.kv_per_block = 4;
    launch_plain(kk, Dim3{KH / 4, ceil_div(T, 16), 1}, kBlock256, 33792, s, a);
  }
  return rt::cuda_get_last_error();
}

void reset_prefill_attention_for_testing() {
  for (auto* f : {&g_85_carve, &g_85_v3, &g_322_k124, &g_322_k125, &g_161_carve, &g_pf5_sizes, &g_pf5g, &g_pf5gc2,
                  &g_g4fa512, &g_161_k111, &g_161_k108, &g_297_k111, &g_297_k109,
                  &g_297_k110})
    f->store(false);
  for (auto& f : g_pf6g_sizes) f.store(false);
  g_322_optin.store(-1);
  g_161_optin.store(-1);
  g_g4_fits.store(-1);
  for (auto* l : {&g_pf7_vl_line, &g_pf7rp_vl_line, &g_pf7rp_line, &g_pf7_line, &g_kvbulk_line}) l->reset();
  g_kvbulk = KvBulkPair{};
}

}  // namespace quillet::packs::cuda
