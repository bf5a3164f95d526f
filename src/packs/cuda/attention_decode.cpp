// Decode attention launchers: one new token per row over a contiguous or
// paged cache; the split-K partial passes and their combine; the grouped,
// fused and tensor-core variants that serve one shape each and decline the
// rest. Every kernel runs the shared attention core (attention_kernels.hpp);
// the launchers own the variant elections, geometry and shared memory.
#include <algorithm>
#include <atomic>
#include <cstdio>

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

std::uint32_t ratio(std::uint32_t h, std::uint32_t kh) { return kh == 0 ? 1 : h / kh; }
bool exact_ratio(std::uint32_t h, std::uint32_t kh, std::uint32_t r) { return kh != 0 && h == r * kh; }

constexpr auto decode_args = &attn_args;

QlAttnArgs& as_partial(QlAttnArgs& a, DevPtr part_out, DevPtr part_ml, std::uint32_t n_splits) {
  a.out = nullptr;
  a.partial = true;
  a.part_acc = reinterpret_cast<float*>(part_out);
  a.part_ml = reinterpret_cast<float*>(part_ml);
  a.n_splits = n_splits;
  return a;
}

// The kernel reads keys and values through these maps: every chunk it reads
// is checked against the buffers behind them.
void read_through(QlAttnArgs& a, const TensorMap& k_map, const TensorMap& v_map) {
  a.maps = true;
  a.k_map = platform::cuda::tensor_map_bounds(k_map);
  a.v_map = platform::cuda::tensor_map_bounds(v_map);
}

// The decode shared-memory record of one launcher: 0 untouched, 1 carveout
// set, above 1 the largest size raised so far.
struct DecodeRecord {
  std::atomic<std::uint32_t> value{0};
};

void decode_attributes(DecodeRecord& rec, const AttnKernel& a, const AttnKernel& b, std::uint32_t smem) {
  if (rec.value.load() == 0) {
    set_carveout(a);
    set_carveout(b);
    rec.value.store(1);
  }
  if (smem > 49152 && smem > rec.value.load()) {
    rt::cuda_func_set_attribute(a.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(smem));
    rt::cuda_func_set_attribute(b.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(smem));
    rec.value.store(smem);
  }
}

// Raises a group of kernels to `smem` when above `floor` and above the
// group's record.
void raise_group(std::initializer_list<const AttnKernel*> ks, SmemLimit& rec, std::uint32_t smem,
                 std::uint32_t floor = 49152) {
  if (smem <= floor || smem <= rec.raised.load()) return;
  for (const AttnKernel* k : ks)
    rt::cuda_func_set_attribute(k->handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(smem));
  rec.raised.store(smem);
}

// Once per record: carveout 100 on every listed kernel.
void carveout_once(std::atomic<bool>& done, std::initializer_list<const AttnKernel*> ks) {
  if (done.exchange(true)) return;
  for (const AttnKernel* k : ks) set_carveout(*k);
}

Dim3 block_of(std::uint32_t head_dim) { return Dim3{std::max(256u, head_dim), 1, 1}; }

// ---- slots 24, 157, 299 -----------------------------------------------------------

DecodeRecord g_rec24, g_rec157, g_rec299h, g_rec300h;

}  // namespace

int launch_attn_decode_batch(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                             std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                             std::uint32_t slot_capacity, std::uint32_t kv_width, std::uint32_t window,
                             std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  const auto& kh = attn_kernel<"k0059<f16>", attn_body_heads>();
  const auto& k8 = attn_kernel<"k0059<e4m3>", attn_body_heads>();
  const std::uint32_t smem = decode_smem_bytes(head_dim);
  decode_attributes(g_rec24, kh, k8, smem);
  const QlAttnArgs a = decode_args(q, k, v, sinks, out, pos, slots, 0, 0, slot_capacity, n_heads, n_kv_heads,
                                   head_dim, kv_width, window, rows, scale, fp8);
  launch_plain(fp8 == 1 ? k8 : kh, Dim3{n_heads, rows, 1}, block_of(head_dim), smem, s, a);
  return rt::cuda_get_last_error();
}

namespace {

int decode_paged(DecodeRecord& rec, bool half_io, DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out,
                 DevPtr pos, DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                 std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width, std::uint32_t window,
                 std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  const AttnKernel& kh = half_io ? attn_kernel<"k0061<f16,f16,f16>", attn_body_heads>()
                                 : attn_kernel<"k0061<f16,f32,f32>", attn_body_heads>();
  const AttnKernel& k8 = half_io ? attn_kernel<"k0061<e4m3,f16,f16>", attn_body_heads>()
                                 : attn_kernel<"k0061<e4m3,f32,f32>", attn_body_heads>();
  const std::uint32_t smem = decode_smem_bytes(head_dim);
  decode_attributes(rec, kh, k8, smem);
  QlAttnArgs a = decode_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0, n_heads, n_kv_heads,
                             head_dim, kv_width, window, rows, scale, fp8);
  a.q_half = a.out_half = half_io;
  launch_plain(fp8 == 1 ? k8 : kh, Dim3{n_heads, rows, 1}, block_of(head_dim), smem, s, a);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_attn_decode_batch_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                   std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                   std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                   StreamHandle s) {
  return decode_paged(g_rec157, false, q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, n_heads,
                      n_kv_heads, head_dim, kv_width, window, rows, scale, fp8, s);
}

int launch_attn_decode_batch_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                    DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                    std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                    std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                                    std::uint32_t half_io, StreamHandle s) {
  if (half_io == 0) {
    return launch_attn_decode_batch_paged(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, n_heads,
                                          n_kv_heads, head_dim, kv_width, window, rows, scale, fp8, s);
  }
  return decode_paged(g_rec299h, true, q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, n_heads,
                      n_kv_heads, head_dim, kv_width, window, rows, scale, fp8, s);
}

// ---- slot 9 -------------------------------------------------------------------------

// One sequence in a contiguous half cache: u1 query heads, u2 KV heads (0:
// as many as query heads), u3 the head dimension (also the block size), u4
// the cache row width (0: u2 x u3), u5 cached positions (the keys 0 .. u5 - 1),
// u6 the sliding window (0: none).
int launch_attn_decode_single(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, std::uint32_t u1,
                              std::uint32_t u2, std::uint32_t u3, std::uint32_t u4, std::uint32_t u5,
                              std::uint32_t u6, float scale, StreamHandle s) {
  if (u1 == 0 || u5 == 0) return 0;
  const std::uint32_t kv_heads = u2 == 0 ? u1 : u2;
  QlAttnArgs a = decode_args(q, k, v, sinks, out, 0, 0, 0, 0, u5, u1, kv_heads, u3,
                             u4 == 0 ? kv_heads * u3 : u4, 0, 1, scale, 0);
  const attn::KeyRange keys = attn::causal_range(u5 - 1, u6);
  a.fixed_keys = keys.hi;
  a.window = 0;
  if (keys.lo != 0) {
    // A window: shift the cache view so that key 0 is the window's first key.
    a.k = static_cast<const std::uint16_t*>(a.k) + std::uint64_t{keys.lo} * a.kv_width;
    a.v = static_cast<const std::uint16_t*>(a.v) + std::uint64_t{keys.lo} * a.kv_width;
    a.fixed_keys = keys.hi - keys.lo;
  }
  launch_plain(attn_kernel<"k0076", attn_body_heads>(), Dim3{u1, 1, 1}, Dim3{u3, 1, 1}, 0, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 458 -----------------------------------------------------------------------

int launch_attn_decode_fmha16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                              DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t n_heads,
                              std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                              std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8,
                              StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  if (device_cc_major() < 8) return -2;
  if (!(fp8 == 1 && head_dim == 128 && ratio(n_heads, n_kv_heads) == 16 && n_heads == 16 * n_kv_heads)) return -2;
  constexpr std::uint32_t kSmem = 89280;
  if (static_cast<std::uint32_t>(device_smem_optin()) < kSmem) return -3;
  const auto& kern = attn_kernel<"k0093<128,16,2,2>", attn_body_kv_heads, 0, 512>();
  static std::atomic<bool> raised{false};
  if (!raised.exchange(true))
    rt::cuda_func_set_attribute(kern.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(kSmem));
  const QlAttnArgs a = decode_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0, n_heads,
                                   n_kv_heads, head_dim, kv_width, window, rows, scale, fp8);
  launch_pdl(kern, Dim3{n_kv_heads, rows, 1}, Dim3{512, 1, 1}, kSmem, s, a);
  return rt::cuda_get_last_error();
}

// ---- slots 41, 301 ------------------------------------------------------------------

namespace {

int combine(bool half_out, DevPtr part_out, DevPtr part_ml, DevPtr sinks, DevPtr out, std::uint32_t n_heads,
            std::uint32_t head_dim, std::uint32_t n_splits, std::uint32_t rows, StreamHandle s) {
  if (n_heads == 0 || rows == 0 || n_splits == 0) return 0;
  QlAttnArgs a;
  a.part_acc = reinterpret_cast<float*>(part_out);
  a.part_ml = reinterpret_cast<float*>(part_ml);
  a.sinks = reinterpret_cast<const float*>(sinks);
  a.out = reinterpret_cast<void*>(out);
  a.n_heads = n_heads;
  a.head_dim = head_dim;
  a.n_splits = n_splits;
  a.rows = rows;
  a.out_half = half_out;
  const AttnKernel& k = half_out ? attn_kernel<"k0057<f16>", attn_body_combine>()
                                 : attn_kernel<"k0057<f32>", attn_body_combine>();
  launch_pdl(k, Dim3{n_heads, rows, 1}, Dim3{head_dim, 1, 1}, 0, s, a);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_attn_decode_batch_combine(DevPtr part_out, DevPtr part_ml, DevPtr sinks, DevPtr out,
                                     std::uint32_t n_heads, std::uint32_t head_dim, std::uint32_t n_splits,
                                     std::uint32_t rows, StreamHandle s) {
  return combine(false, part_out, part_ml, sinks, out, n_heads, head_dim, n_splits, rows, s);
}

int launch_attn_decode_batch_combine2(DevPtr part_out, DevPtr part_ml, DevPtr sinks, DevPtr out,
                                      std::uint32_t n_heads, std::uint32_t head_dim, std::uint32_t n_splits,
                                      std::uint32_t rows, std::uint32_t half_out, StreamHandle s) {
  return combine(half_out != 0, part_out, part_ml, sinks, out, n_heads, head_dim, n_splits, rows, s);
}

// ---- slot 300 -----------------------------------------------------------------------

int launch_attn_decode_batch_partial_paged2(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml,
                                            DevPtr pos, DevPtr slots, DevPtr block_table,
                                            std::uint32_t pages_per_slot, std::uint32_t n_heads,
                                            std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                                            std::uint32_t window, std::uint32_t n_splits, std::uint32_t rows,
                                            float scale, std::uint32_t fp8, std::uint32_t half_io, StreamHandle s) {
  if (half_io == 0) {
    return launch_attn_decode_batch_partial_paged(q, k, v, part_out, part_ml, pos, slots, block_table,
                                                  pages_per_slot, n_heads, n_kv_heads, head_dim, kv_width, window,
                                                  n_splits, rows, scale, fp8, s);
  }
  if (n_heads == 0 || rows == 0 || n_splits == 0) return 0;
  if (head_dim <= 128) return -3;
  const auto& kh = attn_kernel<"k0068<f16,f16>", attn_body_heads>();
  const auto& k8 = attn_kernel<"k0068<e4m3,f16>", attn_body_heads>();
  const std::uint32_t smem = 132u * head_dim + 256u;
  decode_attributes(g_rec300h, kh, k8, smem);
  QlAttnArgs a = decode_args(q, k, v, 0, 0, pos, slots, block_table, pages_per_slot, 0, n_heads, n_kv_heads,
                             head_dim, kv_width, window, rows, scale, fp8);
  as_partial(a, part_out, part_ml, n_splits);
  a.q_half = true;
  launch_pdl(fp8 == 1 ? k8 : kh, Dim3{n_heads, rows, n_splits}, block_of(head_dim), smem, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 159: split-K partial over the paged cache ----------------------------------

namespace {

CachedSwitch g_no_gqa_fuse{"QL_NO_GQA_FUSE", Form::Presence};
CachedSwitch g_dense_fa{"QUILLET_DENSE_FA", Form::Presence};
CachedSwitch g_no_dense_fa8{"QUILLET_NO_DENSE_FA8", Form::Presence};
CachedSwitch g_no_fa_fill{"QUILLET_NO_FA_FILL", Form::Presence};
CachedSwitch g_no_hp16{"QUILLET_NO_ATTN_HP16", Form::Presence};
CachedSwitch g_no_vec8{"QUILLET_NO_ATTN_VEC8", Form::Presence};
CachedSwitch g_no_mma128{"QUILLET_NO_ATTN_MMA128", Form::Presence};
CachedSwitch g_no_v3{"QUILLET_NO_ATTN_V3", Form::Presence};
CachedSwitch g_no_v9q{"QUILLET_NO_V9Q", Form::Presence};
CachedSwitch g_v9q_mb{"QUILLET_V9Q_MB", Form::Number, 4};
CachedSwitch g_vdim{"QUILLET_VDIM", Form::Presence};
CachedSwitch g_v9q_st64{"QUILLET_V9Q_ST64", Form::Presence};
CachedSwitch g_v9q_ws4{"QUILLET_V9Q_WS4", Form::Number, 1};
CachedSwitch g_v9q_mb_glb{"QUILLET_V9Q_MB_GLB", Form::Number, 1};
CachedSwitch g_v8q{"QUILLET_V8Q", Form::Presence};
CachedSwitch g_tile256{"QL_ATTN_TILE256", Form::Number, 16};
CachedSwitch g_tile256_contig{"QL_ATTN_TILE256", Form::Number, 16};  // slot 40 keeps its own cache
CachedSwitch g_no_v5{"QUILLET_NO_ATTN_V5", Form::Presence};
CachedSwitch g_no_v7{"QUILLET_NO_ATTN_V7", Form::Presence};
CachedSwitch g_no_v8{"QUILLET_NO_ATTN_V8", Form::Presence};
CachedSwitch g_swa_v8ks{"QUILLET_SWA_V8KS", Form::Presence};
CachedSwitch g_no_v8ks{"QUILLET_NO_V8KS", Form::Presence};
CachedSwitch g_no_v7ks{"QUILLET_NO_V7KS", Form::Presence};
CachedSwitch g_spec_fa_generic{"QUILLET_SPEC_FA_GENERIC", Form::Presence};

std::atomic<bool> g_159_setup{false};
SmemLimit g_159_fallback, g_159_small32, g_159_mma128, g_159_mma_pv, g_159_wide32, g_159_wide16, g_159_pv16,
    g_159_dense, g_159_dense_generic[4], g_159_map_kernels;
std::atomic<bool> g_159_lagd_carve{false}, g_159_hp16_carve{false}, g_159_pv_carve{false}, g_159_pv16_carve{false};
std::atomic<int> g_sm_floor{-1};
std::atomic<bool> g_v7_sizes{false}, g_v5_sizes{false}, g_v7_512_sizes{false};
std::atomic<int> g_v7_available{-1};
OnceLine g_fa_fill_line;
KvMapCache g_v9q_cache, g_v8q_cache, g_f16_cache, g_unswizzled_cache;
TensorMapCache<64, false> g_vdim_cache;

// The KV-head-mapped partial kernels of this slot.
template <KernelName Name, std::uint32_t Bound = 0>
const AttnKernel& kvk() {
  return attn_kernel<Name, attn_body_kv_heads, 0, Bound>();
}

bool v7_available() {
  int v = g_v7_available.load();
  if (v < 0) {
    v = (device_cc_major() >= 9 && !g_no_v7.on() && tensor_map_encoder() != nullptr) ? 1 : 0;
    g_v7_available.store(v);
  }
  return v == 1;
}

// Launches a k0133 flash kernel through the generic spec-attention
// configuration (shape-specific kernels unless QUILLET_SPEC_FA_GENERIC).
void spec_attn_generic_launch(Dim3 grid, std::uint32_t smem, std::uint32_t head_dim, std::uint32_t r,
                              const QlAttnArgs& a, StreamHandle s) {
  const AttnKernel* k = &attn_kernel<"k0133<32,1,true,true,0,0,false,false>", attn_body_spec, 0, 256>();
  int rec = 0;
  if (!g_spec_fa_generic.on()) {
    if (head_dim == 256 && r == 2) {
      k = &attn_kernel<"k0133<32,1,true,true,256,1,false,false>", attn_body_spec, 0, 256>();
      rec = 1;
    } else if (head_dim == 256 && r == 8) {
      k = &attn_kernel<"k0133<32,1,true,true,256,3,false,false>", attn_body_spec, 0, 256>();
      rec = 2;
    } else if (head_dim == 512 && r == 8) {
      k = &attn_kernel<"k0133<32,1,true,true,512,3,false,false>", attn_body_spec, 0, 256>();
      rec = 3;
    }
  }
  raise_group({k}, g_159_dense_generic[rec], smem);
  launch_pdl(*k, grid, Dim3{256, 1, 1}, smem, s, a);
}

const TensorMap* vdim_map(DevPtr table) {
  if (table == 0 || table % 16 != 0 || tensor_map_encoder() == nullptr) return nullptr;
  return g_vdim_cache.get(TensorMapKey{table, 16, 0}, [&](TensorMap* m) {
    const auto enc = tensor_map_encoder();
    const std::uint64_t dims[2] = {16, kKvMapRows};
    const std::uint64_t strides[1] = {16};
    const std::uint32_t box[2] = {16, 256};
    const std::uint32_t elem[2] = {1, 1};
    return enc(m, 0, 2, reinterpret_cast<void*>(table), dims, strides, box, elem, 0, 0, 2, 0) == rt::CUDA_SUCCESS;
  });
}

}  // namespace

int launch_attn_decode_batch_partial_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                           DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                           std::uint32_t H, std::uint32_t KH, std::uint32_t D,
                                           std::uint32_t W, std::uint32_t window, std::uint32_t S,
                                           std::uint32_t B, float scale, std::uint32_t fp8, StreamHandle s) {
  if (H == 0 || S == 0 || B == 0) return 0;
  const std::uint32_t R = ratio(H, KH), T0 = std::max(256u, D);
  const bool e4m3 = fp8 == 1;
  auto exact = [&](std::uint32_t r) { return exact_ratio(H, KH, r); };

  const auto& fb_h = attn_kernel<"k0068<f16,f32>", attn_body_heads>();
  const auto& fb_8 = attn_kernel<"k0068<e4m3,f32>", attn_body_heads>();
  const auto& g32_h = kvk<"k0065<f16,32,false,true>">();
  const auto& g32_8 = kvk<"k0065<e4m3,32,false,true>">();
  const auto& g16_h = kvk<"k0065<f16,16,false,true>">();
  const auto& g16_8 = kvk<"k0065<e4m3,16,false,true>">();
  if (!g_159_setup.exchange(true)) {
    for (const AttnKernel* kk : {&fb_h, &fb_8, &g32_h, &g32_8, &g16_h, &g16_8}) set_carveout(*kk);
  }
  const std::uint32_t F = decode_smem_bytes(D);
  raise_group({&fb_h, &fb_8}, g_159_fallback, F);

  QlAttnArgs a = decode_args(q, k, v, 0, 0, pos, slots, block_table, pages_per_slot, 0, H, KH, D, W, window, B,
                             scale, fp8);
  as_partial(a, part_out, part_ml, S);
  a.spec_width = 1;
  const Dim3 kv_grid{KH, B, S}, head_grid{H, B, S};

  // 1. Dense flash decode over half caches.
  if (g_dense_fa.on() && spec_fa_enabled() && !e4m3 && D % 64 == 0 && D >= 64 && D <= 512 && R >= 2 && R <= 8 &&
      exact(R) && B >= 4) {
    const std::uint32_t pad = spec_fa_nopad() ? 0 : 1;
    const std::uint32_t smem = 32u * (9u * D + 82u * pad + 102u);
    const auto& dp = attn_kernel<"k0133<32,1,true,true,0,0,false,false>", attn_body_spec, 0, 256>();
    const auto& dn = attn_kernel<"k0133<32,1,true,false,0,0,false,false>", attn_body_spec, 0, 256>();
    raise_group({&dp, &dn}, g_159_dense, smem);
    if (pad != 0) {
      spec_attn_generic_launch(kv_grid, smem, D, R, a, s);
    } else {
      launch_plain(dn, kv_grid, Dim3{256, 1, 1}, smem, s, a);
    }
    return rt::cuda_get_last_error();
  }
  // 2. FP8 group-6 die-fill.
  if (!g_no_dense_fa8.on() && e4m3 && D == 256 && R == 6 && exact(6) && fp8_mma_available()) {
    int floor = g_sm_floor.load();
    if (floor < 0) {
      floor = g_no_fa_fill.on() ? 0 : std::max(0, device_sm_count());
      g_sm_floor.store(floor);
      if (g_fa_fill_line.first())
        std::fprintf(stderr, "[fa-fill] die-fill split floor armed (%u SMs)\n", static_cast<unsigned>(floor));
    }
    launch_krs_fa6(kv_grid, 16, a, s);
    return rt::cuda_get_last_error();
  }
  // 3. HP16: FP8, head_dim 128, 9 to 16 query heads per KV head.
  if (!g_no_hp16.on() && e4m3 && D == 128 && R >= 9 && R <= 16 && exact(R) && window == 0 && B >= 2) {
    const auto& kk = kvk<"k0077<32,2,3,true,e4m3,true>">();
    carveout_once(g_159_hp16_carve, {&kk});
    static SmemLimit rec;
    raise_group({&kk}, rec, 47360);
    launch_pdl(kk, kv_grid, Dim3{256, 1, 1}, 47360, s, a);
    return rt::cuda_get_last_error();
  }
  // 4. VEC8.
  if (!g_no_vec8.on() && e4m3 && D == 128 && ((R == 4 && exact(4) && window == 0) || (R > 8 && exact(R) && B >= 2))) {
    launch_pdl(attn_kernel<"k0092<128,32>", attn_body_heads>(), head_grid, Dim3{128, 1, 1}, 0, s, a);
    return rt::cuda_get_last_error();
  }
  // 5. Grouped small heads.
  if (!g_no_gqa_fuse.on() && D <= 128 && R >= 2 && R <= 8 && KH >= 2 && exact(R)) {
    const std::uint32_t G = 4u * (r4((D + 70u) * R) + 64u * (D + 8u));
    raise_group({&g32_h, &g32_8}, g_159_small32, G);
    const Dim3 blk{T0, 1, 1};
    if (g_no_mma128.on() && D == 128 && !e4m3) {
      const auto& kk = kvk<"k0065<f16,32,false,false>">();
      raise_group({&kk}, g_159_mma128, G);
      launch_plain(kk, kv_grid, blk, G, s, a);
    } else if (lagd_enabled() && D == 128 && !e4m3) {
      const auto& l1 = kvk<"k0077<32,1,1,true,f16,false>">();
      const auto& l2 = kvk<"k0077<32,2,3,true,f16,false>">();
      carveout_once(g_159_lagd_carve, {&l1, &l2});
      if (lagd_f16()) {
        launch_plain(l1, kv_grid, Dim3{256, 1, 1}, 40448, s, a);
      } else {
        launch_plain(l2, kv_grid, Dim3{256, 1, 1}, 47360, s, a);
      }
    } else if (attn_mma_pv_enabled() && D == 128 && !e4m3) {
      const auto& kk = kvk<"k0065<f16,32,true,true>">();
      carveout_once(g_159_pv_carve, {&kk});
      raise_group({&kk}, g_159_mma_pv, G);
      launch_plain(kk, kv_grid, blk, G, s, a);
    } else {
      launch_plain(e4m3 ? g32_8 : g32_h, kv_grid, blk, G, s, a);
    }
    return rt::cuda_get_last_error();
  }
  // 6. FP8 tensor-map families.
  bool wide_rules = true;
  if (e4m3 && ((D == 256 && exact(2)) || (D == 512 && exact(8))) && !switch_present("QUILLET_NO_V8F8") &&
      tensor_map_encoder() != nullptr) {
    auto launch_map_kernel = [&](const AttnKernel& kk, std::uint32_t smem, std::uint32_t threads) {
      static SmemLimit dummy;
      (void)dummy;
      if (smem > 49152) rt::cuda_func_set_attribute(kk.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, smem);
      launch_pdl(kk, kv_grid, Dim3{threads, 1, 1}, smem, s, a);
      return rt::cuda_get_last_error();
    };
    if (!g_no_v9q.on()) {
      const TensorMap* km = tmap_kv_cached(g_v9q_cache, k, W);
      const TensorMap* vm = km ? tmap_kv_cached(g_v9q_cache, v, W) : nullptr;
      if (km != nullptr && vm != nullptr) {
        read_through(a, *km, *vm);
        if (D == 256) {
          int mb = g_v9q_mb.value();
          if (mb < 1 || mb > 4) mb = 4;
          const DevPtr table = registered_vdim_table();
          if (g_vdim.on() && table != 0 && vdim_map(table) != nullptr) {
            switch (mb) {
              case 1: return launch_map_kernel(kvk<"k0089<256,2,1,1,2>">(), 47872, 256);
              case 2: return launch_map_kernel(kvk<"k0089<256,2,2,1,2>">(), 47872, 256);
              case 3: return launch_map_kernel(kvk<"k0089<256,2,3,1,2>">(), 47872, 256);
              default: return launch_map_kernel(kvk<"k0089<256,2,4,1,2>">(), 47872, 256);
            }
          }
          if (g_v9q_st64.on()) return launch_map_kernel(kvk<"k0090<256,2,3>">(), 72448, 256);
          if (g_v9q_ws4.value() != 0) return launch_map_kernel(kvk<"k0089<256,2,4,0,4>">(), 47872, 256);
          switch (mb) {
            case 1: return launch_map_kernel(kvk<"k0089<256,2,1,0,2>">(), 47872, 256);
            case 2: return launch_map_kernel(kvk<"k0089<256,2,2,0,2>">(), 47872, 256);
            case 3: return launch_map_kernel(kvk<"k0089<256,2,3,0,2>">(), 47872, 256);
            default: return launch_map_kernel(kvk<"k0089<256,2,4,0,2>">(), 47872, 256);
          }
        }
        if (g_v9q_mb_glb.value() == 2) return launch_map_kernel(kvk<"k0089<512,8,2,0,2>">(), 92928, 256);
        return launch_map_kernel(kvk<"k0089<512,8,1,0,2>">(), 92928, 256);
      }
    }
    if (D == 256) {
      if (g_v8q.on()) {
        const TensorMap* km = tmap_kv_cached(g_v8q_cache, k, W);
        const TensorMap* vm = km ? tmap_kv_cached(g_v8q_cache, v, W) : nullptr;
        if (km != nullptr && vm != nullptr) {
          read_through(a, *km, *vm);
          return launch_map_kernel(kvk<"k0088<256,2>">(), 51968, 320);
        }
      } else {
        const TensorMap* km = tmap_kv_cached(g_unswizzled_cache, k, W, false);
        const TensorMap* vm = km ? tmap_kv_cached(g_unswizzled_cache, v, W, false) : nullptr;
        if (km != nullptr && vm != nullptr) {
          read_through(a, *km, *vm);
          return launch_map_kernel(kvk<"k0086<256,2,true>">(), 51968, 384);
        }
      }
    }
  }
  // 7. Half-cache V families.
  if (wide_rules && !g_no_v3.on() && !e4m3 && ((D == 256 && exact(2)) || (D == 512 && exact(8)))) {
    const TensorMap* km = nullptr;
    const TensorMap* vm = nullptr;
    const bool v7 = v7_available() && !g_no_v5.on();
    if (v7) {
      km = tmap_kv_cached(g_f16_cache, k, 2 * W);
      vm = km ? tmap_kv_cached(g_f16_cache, v, 2 * W) : nullptr;
    }
    if (v7 && km != nullptr && vm != nullptr) {
      read_through(a, *km, *vm);
      const auto& k84a = kvk<"k0084<256,2>">();
      const auto& k84b = kvk<"k0084<512,8>">();
      if (!g_v7_sizes.exchange(true)) {
        rt::cuda_func_set_attribute(k84a.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 43008);
        rt::cuda_func_set_attribute(k84b.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 83968);
      }
      if (D == 256) {
        if (g_swa_v8ks.on()) {
          const auto& kk = kvk<"k0087<256,2>">();
          rt::cuda_func_set_attribute(kk.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 51968);
          launch_pdl(kk, kv_grid, Dim3{256, 1, 1}, 51968, s, a);
        } else if (!g_no_v8.on()) {
          const auto& kk = kvk<"k0086<256,2,false>">();
          rt::cuda_func_set_attribute(kk.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 51968);
          launch_pdl(kk, kv_grid, Dim3{256, 1, 1}, 51968, s, a);
        } else {
          launch_pdl(k84a, kv_grid, Dim3{256, 1, 1}, 43008, s, a);
        }
        return rt::cuda_get_last_error();
      }
      const auto& k85 = kvk<"k0085<512,8>">();
      const auto& k87 = kvk<"k0087<512,8>">();
      if (!g_v7_512_sizes.exchange(true)) {
        rt::cuda_func_set_attribute(k85.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 83968);
        rt::cuda_func_set_attribute(k87.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 101120);
      }
      if (!g_no_v8ks.on()) {
        launch_pdl(k87, kv_grid, Dim3{256, 1, 1}, 101120, s, a);
      } else if (g_no_v7ks.on()) {
        launch_pdl(k84b, kv_grid, Dim3{256, 1, 1}, 83968, s, a);
      } else {
        launch_pdl(k85, kv_grid, Dim3{256, 1, 1}, 83968, s, a);
      }
      return rt::cuda_get_last_error();
    }
    const auto& k82a = kvk<"k0082<256,2,16>">();
    const auto& k82b = kvk<"k0082<512,8,16>">();
    const auto& k83a = kvk<"k0083<256,2,16>">();
    const auto& k83b = kvk<"k0083<512,8,16>">();
    if (!g_v5_sizes.exchange(true)) {
      rt::cuda_func_set_attribute(k82a.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 43280);
      rt::cuda_func_set_attribute(k82b.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 85056);
      rt::cuda_func_set_attribute(k83a.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 43008);
      rt::cuda_func_set_attribute(k83b.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, 83968);
    }
    const std::uint32_t v5 = 160u * (D + 8u) + 768u;
    if (!g_no_v5.on()) {
      launch_plain(D == 256 ? k83a : k83b, kv_grid, Dim3{256, 1, 1}, v5, s, a);
    } else {
      launch_plain(D == 256 ? k82a : k82b, kv_grid, Dim3{256, 1, 1}, v5 + 136u * R, s, a);
    }
    return rt::cuda_get_last_error();
  }
  // 8. Wide heads.
  if (!g_no_gqa_fuse.on() && D >= 129 && D <= 512 && R >= 2 && R <= 8 && KH >= 2 && exact(R)) {
    const Dim3 blk{T0, 1, 1};
    if (g_tile256.value() == 32 && D <= 256) {
      const std::uint32_t size = 4u * (r4((D + 70u) * R) + 64u * (D + 8u));
      raise_group({&g32_h, &g32_8}, g_159_wide32, size, 0);
      launch_pdl(e4m3 ? g32_8 : g32_h, kv_grid, blk, size, s, a);
      return rt::cuda_get_last_error();
    }
    const std::uint32_t size = 4u * (r4((D + 38u) * R) + 32u * (D + 8u));
    raise_group({&g16_h, &g16_8}, g_159_wide16, size);
    if (e4m3) {
      launch_pdl(g16_8, kv_grid, blk, size, s, a);
    } else if (D == 256 && attn_mma_pv_enabled()) {
      const auto& kk = kvk<"k0065<f16,16,true,true>">();
      carveout_once(g_159_pv16_carve, {&kk});
      raise_group({&kk}, g_159_pv16, size);
      launch_plain(kk, kv_grid, blk, size, s, a);
    } else {
      launch_pdl(g16_h, kv_grid, blk, size, s, a);
    }
    return rt::cuda_get_last_error();
  }
  // 9. Fallback: one block per query head.
  launch_pdl(e4m3 ? fb_8 : fb_h, head_grid, Dim3{T0, 1, 1}, F, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 40: split-K partial over the contiguous cache -------------------------------

namespace {
std::atomic<bool> g_40_setup{false}, g_40_lagd_carve{false}, g_40_pv_carve{false}, g_40_pv16_carve{false};
SmemLimit g_40_fallback, g_40_small32, g_40_pv, g_40_med32, g_40_med16, g_40_pv16;
}  // namespace

int launch_attn_decode_batch_partial(DevPtr q, DevPtr k, DevPtr v, DevPtr part_out, DevPtr part_ml, DevPtr pos,
                                     DevPtr slots, std::uint32_t H, std::uint32_t KH, std::uint32_t D,
                                     std::uint32_t slot_capacity, std::uint32_t W, std::uint32_t window,
                                     std::uint32_t S, std::uint32_t B, float scale, std::uint32_t fp8,
                                     StreamHandle s) {
  if (H == 0 || B == 0 || S == 0) return 0;
  const std::uint32_t R = ratio(H, KH), T0 = std::max(256u, D);
  const bool e4m3 = fp8 == 1;
  const auto& fb_h = attn_kernel<"k0066<f16>", attn_body_heads>();
  const auto& fb_8 = attn_kernel<"k0066<e4m3>", attn_body_heads>();
  const auto& g32_h = kvk<"k0064<f16,32,false,true>">();
  const auto& g32_8 = kvk<"k0064<e4m3,32,false,true>">();
  const auto& g16_h = kvk<"k0064<f16,16,false,true>">();
  const auto& g16_8 = kvk<"k0064<e4m3,16,false,true>">();
  if (!g_40_setup.exchange(true)) {
    for (const AttnKernel* kk : {&fb_h, &fb_8, &g32_h, &g32_8, &g16_h, &g16_8}) set_carveout(*kk);
  }
  const std::uint32_t F = decode_smem_bytes(D);
  raise_group({&fb_h, &fb_8}, g_40_fallback, F);
  QlAttnArgs a = decode_args(q, k, v, 0, 0, pos, slots, 0, 0, slot_capacity, H, KH, D, W, window, B, scale, fp8);
  as_partial(a, part_out, part_ml, S);
  const Dim3 kv_grid{KH, B, S}, blk{T0, 1, 1};
  const bool fuse = !g_no_gqa_fuse.on() && R >= 2 && R <= 8 && KH >= 2 && exact_ratio(H, KH, R);
  if (fuse && D <= 128) {
    const std::uint32_t G = 4u * (r4(R * (D + 70u)) + 64u * (D + 8u));
    raise_group({&g32_h, &g32_8}, g_40_small32, G);
    if (lagd_enabled() && D == 128 && !e4m3) {
      const auto& l1 = kvk<"k0077<32,1,1,false,f16,false>">();
      const auto& l2 = kvk<"k0077<32,2,3,false,f16,false>">();
      carveout_once(g_40_lagd_carve, {&l1, &l2});
      if (lagd_f16()) {
        launch_plain(l1, kv_grid, Dim3{256, 1, 1}, 40448, s, a);
      } else {
        launch_plain(l2, kv_grid, Dim3{256, 1, 1}, 47360, s, a);
      }
    } else if (attn_mma_pv_enabled() && D == 128 && !e4m3) {
      const auto& kk = kvk<"k0064<f16,32,true,true>">();
      carveout_once(g_40_pv_carve, {&kk});
      raise_group({&kk}, g_40_pv, G);
      launch_plain(kk, kv_grid, blk, G, s, a);
    } else {
      launch_plain(e4m3 ? g32_8 : g32_h, kv_grid, blk, G, s, a);
    }
    return rt::cuda_get_last_error();
  }
  if (fuse && D > 128 && D <= 256) {
    if (g_tile256_contig.value() == 32) {
      const std::uint32_t G = 4u * (r4(R * (D + 70u)) + 64u * (D + 8u));
      raise_group({&g32_h, &g32_8}, g_40_med32, G, 0);
      launch_plain(e4m3 ? g32_8 : g32_h, kv_grid, blk, G, s, a);
      return rt::cuda_get_last_error();
    }
    const std::uint32_t size = 4u * (r4(R * (D + 38u)) + 32u * (D + 8u));
    raise_group({&g16_h, &g16_8}, g_40_med16, size);
    if (!e4m3 && D == 256 && attn_mma_pv_enabled()) {
      const auto& kk = kvk<"k0064<f16,16,true,true>">();
      carveout_once(g_40_pv16_carve, {&kk});
      raise_group({&kk}, g_40_pv16, size);
      launch_plain(kk, kv_grid, blk, size, s, a);
    } else {
      launch_plain(e4m3 ? g16_8 : g16_h, kv_grid, blk, size, s, a);
    }
    return rt::cuda_get_last_error();
  }
  launch_plain(e4m3 ? fb_8 : fb_h, Dim3{H, B, S}, blk, F, s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 382: fused decode, FP8, 16 query heads per KV head --------------------------

namespace {
SmemLimit g_382;
}

int launch_attn_decode_fused_gqa16(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                   DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t H,
                                   std::uint32_t KH, std::uint32_t D, std::uint32_t W, std::uint32_t window,
                                   std::uint32_t B, std::uint32_t max_pos, float scale, std::uint32_t fp8,
                                   StreamHandle s) {
  if (H == 0 || B == 0) return 0;
  if (!(fp8 == 1 && D == 128 && ratio(H, KH) == 16 && H == 16 * KH)) return -2;
  std::uint64_t L = std::uint64_t{max_pos} + 1;
  if (window != 0 && window < L) L = window;
  const std::uint64_t smem = 2ull * D * (L + 32);
  const int optin_raw = device_smem_optin();
  const std::uint64_t optin = optin_raw > 0 ? static_cast<std::uint64_t>(optin_raw) : 49152;
  if (smem > optin) return -3;
  const auto& kk = attn_kernel<"k0075<128,16>", attn_body_kv_heads>();
  raise_group({&kk}, g_382, static_cast<std::uint32_t>(smem));
  const QlAttnArgs a = decode_args(q, k, v, sinks, out, pos, slots, block_table, pages_per_slot, 0, H, KH, D, W,
                                   window, B, scale, fp8);
  launch_pdl(kk, Dim3{KH, B, 1}, Dim3{512, 1, 1}, static_cast<std::uint32_t>(smem), s, a);
  return rt::cuda_get_last_error();
}

// ---- slot 431: tensor-core paged decode (compute capability 10) -----------------------

namespace {
std::atomic<int> g_tc5_ok{-1};
OnceLine g_tc5_declined, g_tc5_elected[3];
SmemLimit g_tc5_smem[3];
KvMapCache g_tc5_maps;
}  // namespace

int launch_attn_decode_tc5_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                                 DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t H,
                                 std::uint32_t KH, std::uint32_t D, std::uint32_t W, std::uint32_t window,
                                 std::uint32_t rows, float scale, std::uint32_t fp8, StreamHandle s) {
  (void)sinks;
  if (H == 0 || rows == 0) return 0;
  const std::uint32_t g = ratio(H, KH);
  int ok = g_tc5_ok.load();
  if (ok < 0) {
    ok = (device_cc_major() == 10 && tensor_map_encoder() != nullptr) ? 1 : 0;
    g_tc5_ok.store(ok);
  }
  int cls = -1;
  if (D == 256 && g == 2) cls = 0;
  if (D == 512 && g == 8) cls = 1;
  if (D == 256 && g == 6) cls = 2;
  if (!(ok == 1 && fp8 == 1 && cls >= 0) || H != KH * g || window == 0) {
    if (g_tc5_declined.first())
      std::fprintf(stderr, "[tc5-attn] declined: ok=%d kv=%u hd=%u g=%u win=%u\n", ok, fp8, D, g, window);
    return -2;
  }
  const std::uint32_t nsm = static_cast<std::uint32_t>(std::max(1, device_sm_count()));
  const std::uint64_t cells = std::uint64_t{KH} * rows;
  const std::uint64_t cpc = (cells + nsm - 1) / nsm;
  if (cpc > 16) return -2;
  const std::uint64_t chunk = D == 256 ? 12 : 6;
  if (cpc * ((window / 16 + chunk) / chunk) > 128) return -2;
  const std::uint64_t smem = std::uint64_t{D} * cpc * 8 + 201728;
  const int optin = device_smem_optin();
  if (static_cast<std::uint64_t>(std::max(optin, 0)) < smem) return -3;
  const TensorMap* k_map = tmap_kv_cached(g_tc5_maps, k, W);
  const TensorMap* v_map = k_map ? tmap_kv_cached(g_tc5_maps, v, W) : nullptr;
  if (k_map == nullptr || v_map == nullptr) return -2;
  const std::uint32_t grid = static_cast<std::uint32_t>((cells + cpc - 1) / cpc);
  if (g_tc5_elected[cls].first())
    std::fprintf(stderr, "[tc5-attn] elected: hd=%u g=%u cells=%u cpc=%u grid=%u smem=%u window=%u\n", D, g,
                 static_cast<unsigned>(cells), static_cast<unsigned>(cpc), grid, static_cast<unsigned>(smem), window);
  const AttnKernel* kk = nullptr;
  switch (cls) {
    case 0: kk = &attn_kernel<"k0081<256,2,false>", attn_body_cells, 0, 256>(); break;
    case 1: kk = &attn_kernel<"k0081<512,8,false>", attn_body_cells, 0, 256>(); break;
    default: kk = &attn_kernel<"k0081<256,6,false>", attn_body_cells, 0, 256>(); break;
  }
  raise_group({kk}, g_tc5_smem[cls], static_cast<std::uint32_t>(smem), 0);
  QlAttnArgs a = decode_args(q, k, v, 0, out, pos, slots, block_table, pages_per_slot, 0, H, KH, D, W, 0, rows,
                             scale, fp8);
  a.use_sinks = false;
  a.cells_per_block = static_cast<std::uint32_t>(cpc);
  read_through(a, *k_map, *v_map);
  launch_pdl(*kk, Dim3{grid, 1, 1}, Dim3{256, 1, 1}, static_cast<std::uint32_t>(smem), s, a);
  return rt::cuda_get_last_error();
}

void reset_decode_attention_for_testing() {
  for (auto* f : {&g_159_setup, &g_159_lagd_carve, &g_159_hp16_carve, &g_159_pv_carve, &g_159_pv16_carve,
                  &g_v7_sizes, &g_v5_sizes, &g_v7_512_sizes, &g_40_setup, &g_40_lagd_carve, &g_40_pv_carve,
                  &g_40_pv16_carve})
    f->store(false);
  g_sm_floor.store(-1);
  g_v7_available.store(-1);
  g_tc5_ok.store(-1);
  for (auto* l : {&g_fa_fill_line, &g_tc5_declined, &g_tc5_elected[0], &g_tc5_elected[1],
                  &g_tc5_elected[2]})
    l->reset();
  for (auto* c : {&g_v9q_cache, &g_v8q_cache, &g_f16_cache, &g_unswizzled_cache, &g_tc5_maps}) c->clear();
  g_vdim_cache.clear();
}

}  // namespace quillet::packs::cuda
