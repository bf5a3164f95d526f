// KV appends and the fused QK-norm, rotary and append launchers. Rows are
// written where kv_layout.hpp places them, the same rows the attention
// kernels read. A fused step does exactly what the separate launchers do in
// sequence (rms_norm_row, yarn_rotate, the cache conversion), so fused and
// unfused paths store the same cache bytes.
//
// Head items: one per (row, head), query heads first, then key heads, then
// value heads; a 32-thread warp per item, 8 items per 256-thread block.
//
// Engine-defined arguments of the Gemma forms (slots 174, 178, 189, 368,
// 421): u1 is the contiguous cache's rows per slot (unused when paged); table
// holds one angular frequency per rotated pair (angle = position x table[i];
// null: no rotation); u2 the rotated dimensions (0: all); x1 the epsilon of
// the unit-weight value norm, x2 that of the query and key norms; x3 scales
// the rotated queries; flag_a turns the value norm on, flag_b selects NeoX
// pairing (else adjacent pairs); aux_out, when not null, receives the
// processed queries as f32 rows. Of slot 367: w1 is pages_per_slot (the
// contiguous capacity without a block table), table the frequency factors,
// flag_b the unit-weight value norm and flag_r NeoX pairing. Of the norm-rope
// batch family (slots 198 to 366): table holds frequency factors, variant_b
// selects NeoX pairing and variant_c the unit-weight value norm.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/float_formats.hpp"
#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_switches.hpp"
#include "packs/cuda/head_steps.hpp"
#include "packs/cuda/kv_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using Form = CachedSwitch::Form;
using namespace head_steps;

const std::uint32_t* U(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
const float* F(DevPtr p) { return reinterpret_cast<const float*>(p); }
float* Fw(DevPtr p) { return reinterpret_cast<float*>(p); }

// ---- plain appends (slots 27, 158) ----------------------------------------------

// Block (x, row): elements [x x 256, ...) of source row `row` into the cache
// row of (slots[row], pos[row]).
template <KvElem E>
void append_rows(const BlockRange& r, const float* src, std::uint8_t* cache, const std::uint32_t* pos,
                 const std::uint32_t* slots, const KvLayout& lay) {
  const std::uint64_t kv_width = lay.kv_width;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t j0 = std::uint64_t{idx.x} * r.threads(), j1 = std::min<std::uint64_t>(kv_width, j0 + r.threads());
    if (j0 >= j1) continue;
    const std::uint64_t at = lay.row(slots ? slots[idx.y] : 0, pos[idx.y]) * kv_width + j0;
    kv_store(cache, E, at, src + std::uint64_t{idx.y} * kv_width + j0, j1 - j0);
  }
}

template <KvElem E>
void k0660(const BlockRange& r, const float* src, std::uint8_t* cache, const std::uint32_t* pos,
           const std::uint32_t* slots, std::uint32_t kv_width, std::uint32_t slot_capacity, std::uint32_t rows) {
  (void)rows;
  append_rows<E>(r, src, cache, pos, slots, KvLayout::contiguous(slot_capacity, kv_width));
}

template <KvElem E>
void k0662(const BlockRange& r, const float* src, std::uint8_t* cache, const std::uint32_t* pos,
           const std::uint32_t* slots, const std::uint32_t* block_table, std::uint32_t pages_per_slot,
           std::uint32_t kv_width, std::uint32_t rows) {
  (void)rows;
  append_rows<E>(r, src, cache, pos, slots, KvLayout::paged(block_table, pages_per_slot, kv_width));
}

}  // namespace

int launch_kv_append_batch(DevPtr src, DevPtr cache, DevPtr pos, DevPtr slots, std::uint32_t kv_width,
                           std::uint32_t slot_capacity, std::uint32_t rows, std::uint32_t fp8, StreamHandle s) {
  if (kv_width == 0 || rows == 0) return 0;
  static const auto kh = make_kernel("k0660<f16>", 0, 0, &k0660<KvElem::F16>);
  static const auto k8 = make_kernel("k0660<e4m3>", 0, 0, &k0660<KvElem::E4M3>);
  launch_plain(fp8 == 1 ? k8 : kh, Dim3{(kv_width + 255) / 256, rows, 1}, kBlock256, 0, s, F(src),
               reinterpret_cast<std::uint8_t*>(cache), U(pos), U(slots), kv_width, slot_capacity, rows);
  return rt::cuda_get_last_error();
}

int launch_kv_append_batch_paged(DevPtr src, DevPtr cache, DevPtr pos, DevPtr slots, DevPtr block_table,
                                 std::uint32_t pages_per_slot, std::uint32_t kv_width, std::uint32_t rows,
                                 std::uint32_t fp8, StreamHandle s) {
  if (kv_width == 0 || rows == 0) return 0;
  static const auto kh = make_kernel("k0662<f16>", 0, 0, &k0662<KvElem::F16>);
  static const auto k8 = make_kernel("k0662<e4m3>", 0, 0, &k0662<KvElem::E4M3>);
  launch_plain(fp8 == 1 ? k8 : kh, Dim3{(kv_width + 255) / 256, rows, 1}, kBlock256, 0, s, F(src),
               reinterpret_cast<std::uint8_t*>(cache), U(pos), U(slots), U(block_table), pages_per_slot, kv_width,
               rows);
  return rt::cuda_get_last_error();
}

// ---- q_norm_rope, k_norm_rope_append, qkv_norm_rope_append (135, 136, 139) ---------

namespace {

// The rotation of these three is that of rope_yarn_batch (NeoX pairing).
HeadStep qk_step(const float* w, float eps, const QlRopeArgs& rope) {
  HeadStep st;
  st.norm = true;
  st.weight = w;
  st.eps = eps;
  st.rotate = true;
  st.neox = true;
  st.yarn = yarn_of(rope);
  return st;
}

void k0992(const BlockRange& r, const float* x, const float* w, float* out, const std::uint32_t* pos,
           std::uint32_t n_heads, float eps, QlRopeArgs rope, std::uint32_t items) {
  constexpr std::uint32_t d = 128;
  const HeadStep st = qk_step(w, eps, rope);
  float* h = head_buffer(d);
  for_items(r, items, [&](std::uint64_t it) {
    std::memcpy(h, x + it * d, sizeof(float) * d);
    apply(h, d, pos[it / n_heads], st);
    std::memcpy(out + it * d, h, sizeof(float) * d);
  });
}

template <KvElem E>
void k0594(const BlockRange& r, const float* k, const float* w, std::uint8_t* k_cache, const std::uint32_t* pos,
           const std::uint32_t* slots, std::uint32_t n_kv_heads, std::uint32_t slot_capacity, float eps,
           QlRopeArgs rope, std::uint32_t items) {
  constexpr std::uint32_t d = 128;
  const HeadStep st = qk_step(w, eps, rope);
  const KvLayout lay = KvLayout::contiguous(slot_capacity, std::uint64_t{n_kv_heads} * d);
  float* h = head_buffer(d);
  for_items(r, items, [&](std::uint64_t it) {
    const std::uint64_t row = it / n_kv_heads, kvh = it % n_kv_heads;
    std::memcpy(h, k + it * d, sizeof(float) * d);
    apply(h, d, pos[row], st);
    kv_store(k_cache, E, lay.element(slots ? slots[row] : 0, pos[row], kvh, d), h, d);
  });
}

template <KvElem E>
void k1109(const BlockRange& r, const float* qkv, const float* wq, const float* wk, float* q_out,
           std::uint8_t* k_cache, std::uint8_t* v_cache, const std::uint32_t* pos, const std::uint32_t* slots,
           std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t slot_capacity, float eps, QlRopeArgs rope,
           std::uint32_t items) {
  constexpr std::uint32_t d = 128;
  const std::uint32_t per_row = n_heads + 2 * n_kv_heads;
  const KvLayout lay = KvLayout::contiguous(slot_capacity, std::uint64_t{n_kv_heads} * d);
  float* h = head_buffer(d);
  for_items(r, items, [&](std::uint64_t it) {
    const std::uint64_t row = it / per_row;
    const std::uint32_t j = static_cast<std::uint32_t>(it % per_row);
    std::memcpy(h, qkv + it * d, sizeof(float) * d);
    if (j < n_heads) {
      apply(h, d, pos[row], qk_step(wq, eps, rope));
      std::memcpy(q_out + (row * n_heads + j) * d, h, sizeof(float) * d);
      return;
    }
    const bool key = j < n_heads + n_kv_heads;
    const std::uint32_t kvh = key ? j - n_heads : j - n_heads - n_kv_heads;
    if (key) apply(h, d, pos[row], qk_step(wk, eps, rope));
    kv_store(key ? k_cache : v_cache, E, lay.element(slots ? slots[row] : 0, pos[row], kvh, d), h, d);
  });
}

}  // namespace

int launch_q_norm_rope(DevPtr x, DevPtr weight, DevPtr out, DevPtr pos, std::uint32_t n_heads, std::int32_t head_dim,
                       float eps, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                       StreamHandle s) {
  if (rows == 0 || n_heads == 0) return 0;
  if (head_dim != 128) return 1;
  static const auto k = make_kernel("k0992", 0, 0, &k0992);
  const std::uint32_t items = n_heads * rows;
  launch_plain(k, warp_grid(items), kBlock256, 0, s, F(x), F(weight), Fw(out), U(pos), n_heads, eps,
               QlRopeArgs{f0, f1, f2, f3, f4, f5}, items);
  return rt::cuda_get_last_error();
}

int launch_k_norm_rope_append(DevPtr k, DevPtr weight, DevPtr k_cache, DevPtr pos, DevPtr slots,
                              std::uint32_t n_kv_heads, std::int32_t head_dim, std::int32_t slot_capacity, float eps,
                              float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                              std::int32_t fp8, StreamHandle s) {
  if (rows == 0 || n_kv_heads == 0) return 0;
  if (head_dim != 128) return 1;
  static const auto kh = make_kernel("k0594<f16>", 0, 0, &k0594<KvElem::F16>);
  static const auto k8 = make_kernel("k0594<e4m3>", 0, 0, &k0594<KvElem::E4M3>);
  const std::uint32_t items = n_kv_heads * rows;
  launch_plain(fp8 == 1 ? k8 : kh, warp_grid(items), kBlock256, 0, s, F(k), F(weight),
               reinterpret_cast<std::uint8_t*>(k_cache), U(pos), U(slots), n_kv_heads,
               static_cast<std::uint32_t>(slot_capacity), eps, QlRopeArgs{f0, f1, f2, f3, f4, f5}, items);
  return rt::cuda_get_last_error();
}

int launch_qkv_norm_rope_append(DevPtr qkv, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_cache, DevPtr v_cache,
                                DevPtr pos, DevPtr slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                std::int32_t head_dim, std::int32_t slot_capacity, float eps, float f0, float f1,
                                float f2, float f3, float f4, float f5, std::uint32_t rows, std::int32_t fp8,
                                StreamHandle s) {
  if (rows == 0 || n_heads == 0) return 0;
  if (head_dim != 128) return 1;
  static const auto kh = make_kernel("k1109<f16>", 0, 0, &k1109<KvElem::F16>);
  static const auto k8 = make_kernel("k1109<e4m3>", 0, 0, &k1109<KvElem::E4M3>);
  const std::uint32_t items = rows * (n_heads + 2 * n_kv_heads);
  launch_plain(fp8 == 1 ? k8 : kh, warp_grid(items), kBlock256, 0, s, F(qkv), F(wq), F(wk), Fw(q_out),
               reinterpret_cast<std::uint8_t*>(k_cache), reinterpret_cast<std::uint8_t*>(v_cache), U(pos), U(slots),
               n_heads, n_kv_heads, static_cast<std::uint32_t>(slot_capacity), eps,
               QlRopeArgs{f0, f1, f2, f3, f4, f5}, items);
  return rt::cuda_get_last_error();
}

// ---- qkv_rope_append_batch (150, 162) and rope_norm_qk_append_paged (318) ------------

namespace {

template <KvElem E>
void qkv_rope_rows(const BlockRange& r, const float* qkv, float* q_out, std::uint8_t* k_cache, std::uint8_t* v_cache,
                   const std::uint32_t* pos, const std::uint32_t* slots, std::uint32_t n_heads,
                   std::uint32_t n_kv_heads, std::uint32_t head_dim, const YarnParams& p, std::uint32_t rows,
                   const KvLayout& lay) {
  const std::uint32_t per_row = n_heads + 2 * n_kv_heads, d = head_dim;
  HeadStep st;
  st.rotate = true;
  st.neox = true;
  st.yarn = p;
  float* h = head_buffer(d);
  for_items(r, std::uint64_t{rows} * per_row, [&](std::uint64_t it) {
    const std::uint64_t row = it / per_row;
    const std::uint32_t j = static_cast<std::uint32_t>(it % per_row);
    std::memcpy(h, qkv + it * d, sizeof(float) * d);
    if (j < n_heads) {
      apply(h, d, pos[row], st);
      std::memcpy(q_out + (row * n_heads + j) * d, h, sizeof(float) * d);
      return;
    }
    const bool key = j < n_heads + n_kv_heads;
    if (key) apply(h, d, pos[row], st);
    const std::uint32_t kvh = key ? j - n_heads : j - n_heads - n_kv_heads;
    kv_store(key ? k_cache : v_cache, E, lay.element(slots ? slots[row] : 0, pos[row], kvh, d), h, d);
  });
}

template <KvElem E>
void k1122(const BlockRange& r, const float* qkv, float* q_out, std::uint8_t* k_cache, std::uint8_t* v_cache,
           const std::uint32_t* pos, const std::uint32_t* slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
           std::uint32_t head_dim, std::uint32_t slot_capacity, float f0, float f1, float f2, float f3, float f4,
           float f5, std::uint32_t rows) {
  qkv_rope_rows<E>(r, qkv, q_out, k_cache, v_cache, pos, slots, n_heads, n_kv_heads, head_dim,
                   YarnParams{f0, f1, f2, f3, f4, f5}, rows,
                   KvLayout::contiguous(slot_capacity, std::uint64_t{n_kv_heads} * head_dim));
}

template <KvElem E>
void k1124(const BlockRange& r, const float* qkv, float* q_out, std::uint8_t* k_cache, std::uint8_t* v_cache,
           const std::uint32_t* pos, const std::uint32_t* slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
           std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
           const std::uint32_t* block_table, std::uint32_t pages_per_slot) {
  qkv_rope_rows<E>(r, qkv, q_out, k_cache, v_cache, pos, slots, n_heads, n_kv_heads, head_dim,
                   YarnParams{f0, f1, f2, f3, f4, f5}, rows,
                   KvLayout::paged(block_table, pages_per_slot, std::uint64_t{n_kv_heads} * head_dim));
}

template <KvElem E>
void k1229_adjacent(const BlockRange& r, float* q, float* k, const float* v, std::uint8_t* k_cache,
                    std::uint8_t* v_cache, const std::uint32_t* pos, const std::uint32_t* unused,
                    const std::uint32_t* slots, const std::uint32_t* block_table, std::uint32_t pages_per_slot,
                    std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, float f0, float f1,
                    float f2, float f3, float f4, float f5, std::uint32_t rows) {
  (void)unused;
  const std::uint32_t per_row = n_heads + 2 * n_kv_heads, d = head_dim;
  const KvLayout lay = KvLayout::paged(block_table, pages_per_slot, std::uint64_t{n_kv_heads} * d);
  HeadStep st;
  st.rotate = true;
  st.neox = false;
  st.yarn = YarnParams{f0, f1, f2, f3, f4, f5};
  const std::uint64_t threads_per_item = 32;
  const std::uint64_t items = std::uint64_t{rows} * per_row;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    for (std::uint64_t it = b * r.threads() / threads_per_item;
         it < std::min(items, (b + 1) * r.threads() / threads_per_item); ++it) {
      const std::uint64_t row = it / per_row;
      const std::uint32_t j = static_cast<std::uint32_t>(it % per_row);
      if (j < n_heads) {
        apply(q + (row * n_heads + j) * d, d, pos[row], st);
        continue;
      }
      const bool key = j < n_heads + n_kv_heads;
      const std::uint32_t kvh = key ? j - n_heads : j - n_heads - n_kv_heads;
      float* src = (key ? k : const_cast<float*>(v)) + (row * n_kv_heads + kvh) * d;
      if (key) apply(src, d, pos[row], st);
      kv_store(key ? k_cache : v_cache, E, lay.element(slots ? slots[row] : 0, pos[row], kvh, d), src, d);
    }
  }
}

}  // namespace

int launch_qkv_rope_append_batch(DevPtr qkv, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                                 std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                 std::uint32_t slot_capacity, float f0, float f1, float f2, float f3, float f4,
                                 float f5, std::uint32_t rows, std::uint32_t fp8, StreamHandle s) {
  if (rows == 0) return 0;
  static const auto kh = make_kernel("k1122<f16>", 0, 0, &k1122<KvElem::F16>);
  static const auto k8 = make_kernel("k1122<e4m3>", 0, 0, &k1122<KvElem::E4M3>);
  launch_plain(fp8 == 1 ? k8 : kh, warp_grid(std::uint64_t{rows} * (n_heads + 2ull * n_kv_heads)), kBlock256, 0, s,
               F(qkv), Fw(q_out), reinterpret_cast<std::uint8_t*>(k_cache), reinterpret_cast<std::uint8_t*>(v_cache),
               U(pos), U(slots), n_heads, n_kv_heads, head_dim, slot_capacity, f0, f1, f2, f3, f4, f5, rows);
  return rt::cuda_get_last_error();
}

int launch_qkv_rope_append_batch_paged(DevPtr qkv, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                                       DevPtr slots, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                                       std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4,
                                       float f5, std::uint32_t rows, DevPtr block_table, std::uint32_t pages_per_slot,
                                       std::uint32_t fp8, StreamHandle s) {
  if (rows == 0) return 0;
  static const auto kh = make_kernel("k1124<f16>", 0, 0, &k1124<KvElem::F16>);
  static const auto k8 = make_kernel("k1124<e4m3>", 0, 0, &k1124<KvElem::E4M3>);
  launch_plain(fp8 == 1 ? k8 : kh, warp_grid(std::uint64_t{rows} * (n_heads + 2ull * n_kv_heads)), kBlock256, 0, s,
               F(qkv), Fw(q_out), reinterpret_cast<std::uint8_t*>(k_cache), reinterpret_cast<std::uint8_t*>(v_cache),
               U(pos), U(slots), n_heads, n_kv_heads, head_dim, f0, f1, f2, f3, f4, f5, rows, U(block_table),
               pages_per_slot);
  return rt::cuda_get_last_error();
}

int launch_rope_norm_qk_append_paged(DevPtr q, DevPtr k, DevPtr v, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                                     DevPtr slots, DevPtr block_table, std::uint32_t pages_per_slot,
                                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                                     float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                                     std::uint32_t fp8, StreamHandle s) {
  if (n_heads == 0 || n_kv_heads == 0 || rows == 0) return 0;
  static const auto kh = make_kernel("k1229<f16,false>", 0, 0, &k1229_adjacent<KvElem::F16>);
  static const auto k8 = make_kernel("k1229<e4m3,false>", 0, 0, &k1229_adjacent<KvElem::E4M3>);
  const std::uint64_t threads = std::uint64_t{rows} * (n_heads + 2ull * n_kv_heads) * 32;
  const Dim3 grid{static_cast<std::uint32_t>((threads + 255) >> 8), 1, 1};
  launch_pdl(fp8 == 1 ? k8 : kh, grid, kBlock256, 0, s, Fw(q), Fw(k), F(v), reinterpret_cast<std::uint8_t*>(k_cache),
             reinterpret_cast<std::uint8_t*>(v_cache), U(pos), static_cast<const std::uint32_t*>(nullptr), U(slots),
             U(block_table), pages_per_slot, n_heads, n_kv_heads, head_dim, f0, f1, f2, f3, f4, f5, rows);
  return rt::cuda_get_last_error();
}

// ---- the norm-rope batch family (198, 292, 296, 365, 366) --------------------------

namespace {

CachedSwitch g_no_rtbl_nr{"QUILLET_NO_RTBL", Form::Presence};
CachedSwitch g_no_rtbl_gemma{"QUILLET_NO_RTBL", Form::Presence};
CachedSwitch g_no_rtbl_kv{"QUILLET_NO_RTBL", Form::Presence};
CachedSwitch g_no_nrv2{"QUILLET_NO_NRV2", Form::Presence};
CachedSwitch g_no_nrv3{"QUILLET_NO_NRV3", Form::Presence};

struct QlNormRopeArgs {
  const void* q_in;
  const void* k_in;
  const void* v_in;
  const float* wq;
  const float* wk;
  void* q_out;
  void* k_out;
  void* v_out;
  const std::uint32_t* pos;
  const float* factors;
  std::uint32_t n_heads, n_kv_heads, head_dim;
  float eps;
  QlRopeArgs rope;
  std::uint32_t rows;
  bool in_bf16, out_half, neox, value_norm;
};

void norm_rope_item(const QlNormRopeArgs& a, std::uint64_t it, float* h) {
  const std::uint32_t per_row = a.n_heads + 2 * a.n_kv_heads, d = a.head_dim;
  const std::uint64_t row = it / per_row;
  const std::uint32_t j = static_cast<std::uint32_t>(it % per_row);
  const int out_kind = a.out_half ? 1 : 0;
  HeadStep st;
  st.norm = true;
  st.eps = a.eps;
  st.rotate = true;
  st.neox = a.neox;
  st.factors = a.factors;
  st.yarn = yarn_of(a.rope);
  if (j < a.n_heads) {
    const std::uint64_t at = (row * a.n_heads + j) * d;
    read_head(a.q_in, a.in_bf16, at, d, h);
    st.weight = a.wq;
    apply(h, d, a.pos[row], st);
    write_head(a.q_out, out_kind, at, d, h);
    return;
  }
  const bool key = j < a.n_heads + a.n_kv_heads;
  const std::uint32_t kvh = key ? j - a.n_heads : j - a.n_heads - a.n_kv_heads;
  const std::uint64_t at = (row * a.n_kv_heads + kvh) * d;
  read_head(key ? a.k_in : a.v_in, a.in_bf16, at, d, h);
  if (key) {
    st.weight = a.wk;
    apply(h, d, a.pos[row], st);
  } else if (a.value_norm) {
    rms_norm_row(h, nullptr, h, d, a.eps);
  }
  write_head(key ? a.k_out : a.v_out, out_kind, at, d, h);
}

// Warp-per-item kernels (k1114, k1116) and the block-per-item k1112.
void norm_rope_warps(const BlockRange& r, QlNormRopeArgs a) {
  float* h = head_buffer(a.head_dim);
  for_items(r, std::uint64_t{a.rows} * (a.n_heads + 2 * a.n_kv_heads), [&](std::uint64_t it) { norm_rope_item(a, it, h); });
}
void norm_rope_blocks(const BlockRange& r, QlNormRopeArgs a) {
  float* h = head_buffer(a.head_dim);
  const std::uint32_t per_row = a.n_heads + 2 * a.n_kv_heads;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    norm_rope_item(a, std::uint64_t{idx.y} * per_row + idx.x, h);
  }
}

template <KernelName Name, void (*Body)(const BlockRange&, QlNormRopeArgs)>
const Kernel<QlNormRopeArgs>& nr_kernel() {
  return named_kernel<Name, Body>();
}

const Kernel<QlNormRopeArgs>& k1116(bool table, bool in_bf16, bool out_half, bool vb) {
#define QL_K1116(T, I, O, B)                                                                                   \
  if (table == T && in_bf16 == I && out_half == O && vb == B)                                                  \
    return nr_kernel<"k1116<" #T "," #I "," #O "," #B ">", norm_rope_warps>();
  QL_K1116(true, true, true, true) QL_K1116(true, true, true, false) QL_K1116(true, true, false, true)
  QL_K1116(true, true, false, false) QL_K1116(true, false, true, true) QL_K1116(true, false, true, false)
  QL_K1116(true, false, false, true) QL_K1116(true, false, false, false) QL_K1116(false, true, true, true)
  QL_K1116(false, true, true, false) QL_K1116(false, true, false, true) QL_K1116(false, true, false, false)
  QL_K1116(false, false, true, true) QL_K1116(false, false, true, false) QL_K1116(false, false, false, true)
  QL_K1116(false, false, false, false)
#undef QL_K1116
  return nr_kernel<"k1116<false,false,false,false>", norm_rope_warps>();
}

const Kernel<QlNormRopeArgs>& k1114(bool table, bool in_bf16, bool vb) {
#define QL_K1114(T, I, B) \
  if (table == T && in_bf16 == I && vb == B) return nr_kernel<"k1114<" #T "," #I "," #B ">", norm_rope_warps>();
  QL_K1114(true, true, true) QL_K1114(true, true, false) QL_K1114(true, false, true) QL_K1114(true, false, false)
  QL_K1114(false, true, true) QL_K1114(false, true, false) QL_K1114(false, false, true)
  QL_K1114(false, false, false)
#undef QL_K1114
  return nr_kernel<"k1114<false,false,false>", norm_rope_warps>();
}

}  // namespace

int qkv_norm_rope_dispatch(DevPtr q_in, DevPtr k_in, DevPtr v_in, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_out,
                           DevPtr v_out, DevPtr pos, DevPtr table, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, bool in_bf16, bool out_half, bool variant_b, bool variant_c,
                           StreamHandle s) {
  if (rows == 0 || head_dim == 0) return 0;
  const bool no_nrv2 = g_no_nrv2.on(), no_nrv3 = g_no_nrv3.on(), tbl = !g_no_rtbl_nr.on();
  const std::uint64_t items = std::uint64_t{rows} * (n_heads + 2ull * n_kv_heads);
  const bool nrv3_ok = !no_nrv3 && head_dim <= 256 && head_dim % 64 == 0;
  const QlNormRopeArgs a{reinterpret_cast<const void*>(q_in), reinterpret_cast<const void*>(k_in),
                         reinterpret_cast<const void*>(v_in), F(wq), F(wk), reinterpret_cast<void*>(q_out),
                         reinterpret_cast<void*>(k_out), reinterpret_cast<void*>(v_out), U(pos), F(table), n_heads,
                         n_kv_heads, head_dim, eps, QlRopeArgs{f0, f1, f2, f3, f4, f5}, rows, in_bf16, out_half,
                         variant_b, variant_c};
  const Kernel<QlNormRopeArgs>* k = nullptr;
  if (out_half) {
    if (head_dim > 256 || head_dim % 64 != 0) return 1;
    k = &k1116(tbl, in_bf16, true, variant_b);
  } else if (in_bf16) {
    k = nrv3_ok ? &k1116(tbl, true, false, variant_b) : &k1114(tbl, true, variant_b);
  } else if (no_nrv2) {
    const auto& kb = variant_b ? nr_kernel<"k1112<true>", norm_rope_blocks>() : nr_kernel<"k1112<false>", norm_rope_blocks>();
    launch_plain(kb, Dim3{n_heads + 2 * n_kv_heads, rows, 1}, kBlock256, 0, s, a);
    return rt::cuda_get_last_error();
  } else {
    k = nrv3_ok ? &k1116(tbl, false, false, variant_b) : &k1114(tbl, false, variant_b);
  }
  launch_plain(*k, warp_grid(items), kBlock256, 0, s, a);
  return rt::cuda_get_last_error();
}

#define QL_NR_ARGS                                                                                             \
  DevPtr q_in, DevPtr k_in, DevPtr v_in, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr k_out, DevPtr v_out,       \
      DevPtr pos, DevPtr table, std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,       \
      float eps, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows
#define QL_NR_PASS \
  q_in, k_in, v_in, wq, wk, q_out, k_out, v_out, pos, table, n_heads, n_kv_heads, head_dim, eps, f0, f1, f2, f3, f4, f5, rows

int launch_qkv_norm_rope_batch(QL_NR_ARGS, StreamHandle s) {
  return qkv_norm_rope_dispatch(QL_NR_PASS, false, false, true, true, s);
}
int launch_qkv_norm_rope_batch2(QL_NR_ARGS, std::int32_t in_bf16, StreamHandle s) {
  return qkv_norm_rope_dispatch(QL_NR_PASS, in_bf16 != 0, false, true, true, s);
}
int launch_qkv_norm_rope_batch3(QL_NR_ARGS, std::int32_t in_bf16, std::int32_t out_half, StreamHandle s) {
  return qkv_norm_rope_dispatch(QL_NR_PASS, in_bf16 != 0, out_half != 0, true, true, s);
}
int launch_qkv_norm_rope_batch4(QL_NR_ARGS, std::int32_t in_bf16, std::int32_t out_half, std::int32_t variant_b,
                                StreamHandle s) {
  return qkv_norm_rope_dispatch(QL_NR_PASS, in_bf16 != 0, out_half != 0, variant_b != 0, true, s);
}
int launch_qkv_norm_rope_batch5(QL_NR_ARGS, std::int32_t in_bf16, std::int32_t out_half, std::int32_t variant_b,
                                std::int32_t variant_c, StreamHandle s) {
  return qkv_norm_rope_dispatch(QL_NR_PASS, in_bf16 != 0, out_half != 0, variant_b != 0, variant_c != 0, s);
}
#undef QL_NR_ARGS
#undef QL_NR_PASS

// ---- Gemma fused QKV norm, rotary and append (174, 178, 189, 368, 421) --------------

namespace {

struct QlGemmaQkvArgs {
  void* q_rows;
  void* k_rows;
  void* v_rows;
  const float* wq;
  const float* wk;
  float* aux_out;
  std::uint8_t* k_cache;
  std::uint8_t* v_cache;
  const std::uint32_t* pos;
  const std::uint32_t* slots;
  const float* table;
  const std::uint32_t* block_table;
  std::uint32_t pages_per_slot, n_heads, n_kv_heads, head_dim, u1;
  float x1, x2;
  std::uint32_t u2;
  float x3;
  bool flag_a, flag_b;
  bool act_bf16;
  KvElem elem;
};

void gemma_qkv_body(const BlockRange& r, QlGemmaQkvArgs a) {
  const std::uint32_t d = a.head_dim;
  float* h = head_buffer(d);
  const std::uint64_t kvw = std::uint64_t{a.n_kv_heads} * d;
  const KvLayout lay = a.block_table ? KvLayout::paged(a.block_table, a.pages_per_slot, kvw)
                                     : KvLayout::contiguous(a.u1, kvw);
  const int act_kind = a.act_bf16 ? 2 : 0;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t j = idx.x, row = idx.y, p = a.pos[row];
    HeadStep st;
    st.rotate = a.table != nullptr;
    st.angular = a.table;
    st.neox = a.flag_b;
    st.rot_dims = a.u2;
    if (j < a.n_heads) {
      const std::uint64_t at = (std::uint64_t{row} * a.n_heads + j) * d;
      read_head(a.q_rows, a.act_bf16, at, d, h);
      st.norm = true;
      st.weight = a.wq;
      st.eps = a.x2;
      st.post_scale = a.x3;
      apply(h, d, p, st);
      write_head(a.q_rows, act_kind, at, d, h);
      if (a.aux_out != nullptr) std::memcpy(a.aux_out + at, h, sizeof(float) * d);
      continue;
    }
    const bool key = j < a.n_heads + a.n_kv_heads;
    const std::uint32_t kvh = key ? j - a.n_heads : j - a.n_heads - a.n_kv_heads;
    const std::uint64_t at = (std::uint64_t{row} * a.n_kv_heads + kvh) * d;
    read_head(key ? a.k_rows : a.v_rows, a.act_bf16, at, d, h);
    if (key) {
      st.norm = true;
      st.weight = a.wk;
      st.eps = a.x2;
      apply(h, d, p, st);
    } else if (a.flag_a) {
      rms_norm_row(h, nullptr, h, d, a.x1);
    }
    write_head(key ? a.k_rows : a.v_rows, act_kind, at, d, h);
    kv_store(key ? a.k_cache : a.v_cache, a.elem, lay.element(a.slots ? a.slots[row] : 0, p, kvh, d), h, d);
  }
}

const Kernel<QlGemmaQkvArgs>& k0560(bool paged, bool e4m3, bool bf16) {
#define QL_K0560(P, T, A, NAME)                                                                 \
  if (paged == P && e4m3 == T && bf16 == A) {                                                   \
    static const auto k = make_kernel(NAME, 0, 0, &gemma_qkv_body);                             \
    return k;                                                                                   \
  }
  QL_K0560(true, true, true, "k0560<true,e4m3,bf16>") QL_K0560(true, true, false, "k0560<true,e4m3,f32>")
  QL_K0560(true, false, true, "k0560<true,f16,bf16>") QL_K0560(true, false, false, "k0560<true,f16,f32>")
  QL_K0560(false, true, true, "k0560<false,e4m3,bf16>") QL_K0560(false, true, false, "k0560<false,e4m3,f32>")
  QL_K0560(false, false, true, "k0560<false,f16,bf16>")
#undef QL_K0560
  static const auto k = make_kernel("k0560<false,f16,f32>", 0, 0, &gemma_qkv_body);
  return k;
}

int gemma_qkv_launch(DevPtr q_rows, DevPtr k_rows, DevPtr v_rows, DevPtr wq, DevPtr wk, DevPtr aux_out,
                     DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots, DevPtr table, DevPtr block_table,
                     std::uint32_t pages_per_slot, std::uint32_t n_heads, std::uint32_t n_kv_heads,
                     std::uint32_t head_dim, std::uint32_t u1, std::uint32_t rows, float x1, float x2,
                     std::uint32_t fp8, std::uint32_t u2, float x3, bool flag_a, bool flag_b, bool act_bf16,
                     StreamHandle s) {
  if (n_heads == 0 || rows == 0) return 0;
  const QlGemmaQkvArgs a{reinterpret_cast<void*>(q_rows), reinterpret_cast<void*>(k_rows),
                         reinterpret_cast<void*>(v_rows), F(wq), F(wk), Fw(aux_out),
                         reinterpret_cast<std::uint8_t*>(k_cache), reinterpret_cast<std::uint8_t*>(v_cache), U(pos),
                         U(slots), F(table), U(block_table), pages_per_slot, n_heads, n_kv_heads, head_dim, u1, x1,
                         x2, u2, x3, flag_a, flag_b, act_bf16, kv_elem_of(fp8)};
  launch_pdl(k0560(block_table != 0, fp8 == 1, act_bf16), Dim3{n_heads + 2 * n_kv_heads, rows, 1},
             Dim3{std::min(head_dim, 256u), 1, 1}, 4 * head_dim + 128, s, a);
  return rt::cuda_get_last_error();
}

}  // namespace

#define QL_GQ_ARGS                                                                                              \
  DevPtr q_rows, DevPtr k_rows, DevPtr v_rows, DevPtr wq, DevPtr wk, DevPtr aux_out, DevPtr k_cache,            \
      DevPtr v_cache, DevPtr pos, DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t pages_per_slot, \
      std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t u1,               \
      std::uint32_t rows, float x1, float x2
#define QL_GQ_PASS                                                                                          \
  q_rows, k_rows, v_rows, wq, wk, aux_out, k_cache, v_cache, pos, slots, table, block_table, pages_per_slot, \
      n_heads, n_kv_heads, head_dim, u1, rows, x1, x2

int launch_gemma_qkv_nra(QL_GQ_ARGS, StreamHandle s) {
  return gemma_qkv_launch(QL_GQ_PASS, 0, 0, 1.0f, true, true, false, s);
}
int launch_gemma_qkv_nra_f8(QL_GQ_ARGS, std::uint32_t fp8, StreamHandle s) {
  return gemma_qkv_launch(QL_GQ_PASS, fp8, 0, 1.0f, true, true, false, s);
}
int launch_gemma_qkv_nra2(QL_GQ_ARGS, std::uint32_t fp8, std::uint32_t u2, StreamHandle s) {
  return gemma_qkv_launch(QL_GQ_PASS, fp8, u2, 1.0f, true, true, false, s);
}
int gemma_qkv_dispatch(QL_GQ_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                       std::uint32_t flag_b, bool act_bf16, StreamHandle s) {
  if (rows == 0 || n_heads == 0) return 0;
  (void)g_no_rtbl_gemma;
  return gemma_qkv_launch(QL_GQ_PASS, fp8, u2, x3, flag_a != 0, flag_b != 0, act_bf16, s);
}
int launch_gemma_qkv_nra3(QL_GQ_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                          std::uint32_t flag_b, StreamHandle s) {
  return gemma_qkv_dispatch(QL_GQ_PASS, fp8, u2, x3, flag_a, flag_b, false, s);
}
int launch_gemma_qkv_nra3_b16(QL_GQ_ARGS, std::uint32_t fp8, std::uint32_t u2, float x3, std::uint32_t flag_a,
                              std::uint32_t flag_b, StreamHandle s) {
  return gemma_qkv_dispatch(QL_GQ_PASS, fp8, u2, x3, flag_a, flag_b, true, s);
}
#undef QL_GQ_ARGS
#undef QL_GQ_PASS

// ---- slot 367: key/value norm, rotary and append -----------------------------------

namespace {

struct QlKvNraArgs {
  const void* k_rows;
  const void* v_rows;
  const float* wk;
  std::uint8_t* k_cache;
  std::uint8_t* v_cache;
  const std::uint32_t* pos;
  const std::uint32_t* slots;
  const float* factors;
  const std::uint32_t* block_table;
  std::uint32_t w1, n_kv_heads, head_dim;
  float eps;
  QlRopeArgs rope;
  std::uint32_t rows;
  bool act_bf16, value_norm, neox;
  KvElem elem;
};

void kv_nra_body(const BlockRange& r, QlKvNraArgs a) {
  const std::uint32_t d = a.head_dim;
  float* h = head_buffer(d);
  const std::uint64_t kvw = std::uint64_t{a.n_kv_heads} * d;
  const KvLayout lay = a.block_table ? KvLayout::paged(a.block_table, a.w1, kvw) : KvLayout::contiguous(a.w1, kvw);
  const std::uint64_t per_row = 2ull * a.n_kv_heads;
  for_items(r, std::uint64_t{a.rows} * per_row, [&](std::uint64_t it) {
    const std::uint64_t row = it / per_row;
    const std::uint32_t j = static_cast<std::uint32_t>(it % per_row);
    const bool key = j < a.n_kv_heads;
    const std::uint32_t kvh = key ? j : j - a.n_kv_heads;
    read_head(key ? a.k_rows : a.v_rows, a.act_bf16, (row * a.n_kv_heads + kvh) * d, d, h);
    if (key) {
      HeadStep st;
      st.norm = true;
      st.weight = a.wk;
      st.eps = a.eps;
      st.rotate = true;
      st.neox = a.neox;
      st.factors = a.factors;
      st.yarn = yarn_of(a.rope);
      apply(h, d, a.pos[row], st);
    } else if (a.value_norm) {
      rms_norm_row(h, nullptr, h, d, a.eps);
    }
    kv_store(key ? a.k_cache : a.v_cache, a.elem, lay.element(a.slots ? a.slots[row] : 0, a.pos[row], kvh, d), h, d);
  });
}

// k0669<table flag, head_dim, cache type, activation type, flag_b>: 48 instances.
const std::array<std::string, 48>& k0669_names() {
  static const std::array<std::string, 48> names = [] {
    std::array<std::string, 48> n;
    for (int i = 0; i < 48; ++i) {
      const int d = (i / 8) % 3;
      n[i] = std::string("k0669<") + ((i / 24) ? "true," : "false,") + (d == 0 ? "128," : d == 1 ? "256," : "512,") +
             ((i & 4) ? "e4m3," : "f16,") + ((i & 2) ? "bf16," : "f32,") + ((i & 1) ? "true>" : "false>");
    }
    return n;
  }();
  return names;
}

template <int I>
const Kernel<QlKvNraArgs>& k0669_at() {
  static const auto k = make_kernel(k0669_names()[I].c_str(), 0, 0, &kv_nra_body);
  return k;
}

const Kernel<QlKvNraArgs>& k0669(int index) {
  using Getter = const Kernel<QlKvNraArgs>& (*)();
  static constexpr auto table = []<int... I>(std::integer_sequence<int, I...>) {
    return std::array<Getter, sizeof...(I)>{&k0669_at<I>...};
  }(std::make_integer_sequence<int, 48>{});
  return table[index]();
}

}  // namespace

int kv_nra_dispatch(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                    DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                    std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                    std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, std::uint32_t flag_b,
                    std::uint32_t flag_r, StreamHandle s) {
  if (rows == 0 || n_kv_heads == 0) return 0;
  if (head_dim != 128 && head_dim != 256 && head_dim != 512) return 1;
  const bool tbl = !g_no_rtbl_kv.on();
  const QlKvNraArgs a{reinterpret_cast<const void*>(k_rows), reinterpret_cast<const void*>(v_rows), F(wk),
                      reinterpret_cast<std::uint8_t*>(k_cache), reinterpret_cast<std::uint8_t*>(v_cache), U(pos),
                      U(slots), F(table), U(block_table), w1, n_kv_heads, head_dim, eps,
                      QlRopeArgs{f0, f1, f2, f3, f4, f5}, rows, act_bf16 != 0, flag_b != 0, flag_r != 0,
                      kv_elem_of(fp8)};
  const int index = (tbl ? 24 : 0) + (head_dim == 128 ? 0 : head_dim == 256 ? 8 : 16) + (fp8 == 1 ? 4 : 0) +
                    (act_bf16 != 0 ? 2 : 0) + (flag_b != 0 ? 1 : 0);
  const Kernel<QlKvNraArgs>& k = k0669(index);
  launch_plain(k, Dim3{static_cast<std::uint32_t>((2ull * n_kv_heads * rows + 7) >> 3), 1, 1},
               kBlock256, 0, s, a);
  return rt::cuda_get_last_error();
}

int launch_kv_nra_rows3(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                        DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                        std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                        std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, std::uint32_t flag_b,
                        std::uint32_t flag_r, StreamHandle s) {
  return kv_nra_dispatch(k_rows, v_rows, wk, k_cache, v_cache, pos, slots, table, block_table, w1, n_kv_heads,
                         head_dim, eps, f0, f1, f2, f3, f4, f5, rows, fp8, act_bf16, flag_b != 0 ? 1 : 0,
                         flag_r != 0 ? 1 : 0, s);
}

int launch_kv_nra_rows_f32(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                           DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, std::uint32_t fp8, StreamHandle s) {
  return kv_nra_dispatch(k_rows, v_rows, wk, k_cache, v_cache, pos, slots, table, block_table, w1, n_kv_heads,
                         head_dim, eps, f0, f1, f2, f3, f4, f5, rows, fp8, 0, 1, 1, s);
}

int launch_kv_nra_rows_act(DevPtr k_rows, DevPtr v_rows, DevPtr wk, DevPtr k_cache, DevPtr v_cache, DevPtr pos,
                           DevPtr slots, DevPtr table, DevPtr block_table, std::uint32_t w1, std::uint32_t n_kv_heads,
                           std::uint32_t head_dim, float eps, float f0, float f1, float f2, float f3, float f4,
                           float f5, std::uint32_t rows, std::uint32_t fp8, std::uint32_t act_bf16, StreamHandle s) {
  return kv_nra_dispatch(k_rows, v_rows, wk, k_cache, v_cache, pos, slots, table, block_table, w1, n_kv_heads,
                         head_dim, eps, f0, f1, f2, f3, f4, f5, rows, fp8, act_bf16, 1, 1, s);
}

// ---- slot 374: byte rows ----------------------------------------------------------

namespace {
// Row i < g copies f bytes from src + a[i] x e to dst + b[i] x e; c, when not
// null, caps row i at c[i] bytes.
void k1409(const BlockRange& r, const std::uint8_t* src, std::uint8_t* dst, const std::uint32_t* a,
           const std::uint32_t* b, const std::uint32_t* c, std::uint32_t e, std::uint32_t f, std::uint32_t g) {
  const std::uint64_t total = std::uint64_t{f} * g, t = r.threads();
  for (std::uint64_t i = r.begin * t; i < std::min(total, r.end * t); ++i) {
    const std::uint64_t row = i / f, j = i % f;
    if (c != nullptr && j >= c[row]) continue;
    dst[std::uint64_t{b[row]} * e + j] = src[std::uint64_t{a[row]} * e + j];
  }
}
}  // namespace

int launch_byte_rows_copy(DevPtr src, DevPtr dst, DevPtr a, DevPtr b, DevPtr c, std::uint32_t e, std::uint32_t f,
                          std::uint32_t g, StreamHandle s) {
  if (g == 0) return 0;
  static const auto k = make_kernel("k1409", 0, 0, &k1409);
  const std::uint64_t n = std::uint64_t{f} * g;
  launch_plain(k, Dim3{static_cast<std::uint32_t>((n + 255) / 256), 1, 1}, kBlock256, 0, s,
               reinterpret_cast<const std::uint8_t*>(src), reinterpret_cast<std::uint8_t*>(dst), U(a), U(b), U(c), e,
               f, g);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
