#pragma once
// Host bodies of the pack's attention kernels. Every decode, prefill and
// speculative variant runs one of the block mappings below over the shared
// core (attention_core.hpp); the variants differ in their identifiers, launch
// geometry and shared memory, which the launchers choose, not in what they
// compute. Arguments travel as one record, QlAttnArgs, by value.
//
// Layouts shared by all of them:
//   q, out: rows x n_heads x head_dim values (f32, or f16 with q_half/out_half)
//   part_acc: per (row, head, split) head_dim f32 values at
//     ((row x n_heads + head) x n_splits + split) x head_dim
//   part_ml: per (row, head, split) the pair (running maximum, exponential
//     sum relative to it) at ((row x n_heads + head) x n_splits + split) x 2
//   query head h reads KV head h / (n_heads / n_kv_heads).
#include <cstddef>
#include <cstdint>

#include "packs/cuda/attention_core.hpp"
#include "packs/cuda/launch.hpp"

namespace quillet::packs::cuda {

// How the query rows of a block are found.
enum class AttnTiles : std::uint8_t {
  Fixed,   // block y covers rows y x tile_rows .. + tile_rows
  Lists,   // tiles[y] = first row, tile_slots[y] = its slot; a tile ends at the next one (at most tile_rows)
  Runs,    // tiles = (first row, row count) per run z; block y covers tile_rows rows of run z
  Packed,  // tiles = four u32 per block row y: first row, row count, slot, 0; positions hold each row's position
};

struct QlAttnArgs {
  const void* q = nullptr;
  const void* k = nullptr;
  const void* v = nullptr;
  const float* sinks = nullptr;  // null: no sink term
  void* out = nullptr;
  float* part_acc = nullptr;
  float* part_ml = nullptr;
  const std::uint32_t* positions = nullptr;  // null: keys 0 .. fixed_keys - 1
  const std::uint32_t* slots = nullptr;      // null: slot = row
  const std::uint32_t* block_table = nullptr;
  const std::uint32_t* tiles = nullptr;
  const std::uint32_t* tile_slots = nullptr;
  std::uint32_t pages_per_slot = 0, slot_capacity = 0, kv_width = 0;
  std::uint32_t n_heads = 0, n_kv_heads = 0, head_dim = 0, window = 0;
  std::uint32_t n_splits = 1, rows = 0, tile_rows = 1, fixed_keys = 0, cells_per_block = 1;
  float scale = 1.0f;
  KvElem elem = KvElem::F16;
  bool f32_kv = false;  // keys and values are plain f32 rows (elem ignored)
  bool q_half = false, out_half = false;
  bool partial = false;  // write part_acc and part_ml instead of out
  bool use_sinks = true;
  AttnTiles tiling = AttnTiles::Fixed;
  // Speculative rows: `spec_width` consecutive rows per sequence; 0 = none.
  std::uint32_t spec_width = 0;
  // Prefill KV-head mappings: the grid axis of the KV head (0 x, 1 y; the
  // other holds the tiles), blocks per tile along the tile axis and along z
  // that share a group's query heads, and KV heads per block.
  std::uint8_t kv_axis = 0;
  std::uint32_t tile_parts = 1, head_parts = 1, kv_per_block = 1;
  // Speculative mapping: query heads per block along x (0: a KV head's group).
  std::uint32_t heads_per_block = 0;
  // TMA variants: the key and value tensor maps every read is checked against.
  bool maps = false;
  platform::cuda::TensorMapBounds k_map, v_map;
};

using AttnBody = void (*)(const BlockRange&, QlAttnArgs);

// The fields every attention launcher fills from its arguments (a zero
// block_table means the contiguous layout with slot_capacity rows per slot).
QlAttnArgs attn_args(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                     DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t slot_capacity,
                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                     std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8);

// Decode: grid (n_heads, rows, n_splits), one query head per block.
void attn_body_heads(const BlockRange& r, QlAttnArgs a);
// Decode: grid (n_kv_heads, rows, n_splits), every query head of a KV head.
void attn_body_kv_heads(const BlockRange& r, QlAttnArgs a);
// Decode: grid (ceil(cells / cells_per_block)), cell c = (KV head c % n_kv_heads, row c / n_kv_heads).
void attn_body_cells(const BlockRange& r, QlAttnArgs a);
// Prefill: grid (n_heads, tiles[, runs]), one query head per block.
void attn_body_prefill_heads(const BlockRange& r, QlAttnArgs a);
// Prefill: grid (n_kv_heads, tiles[, runs]), every query head of a KV head.
void attn_body_prefill_kv_heads(const BlockRange& r, QlAttnArgs a);
// Speculative verification: grid (n_kv_heads, sequences, n_splits), the
// spec_width rows of one sequence and every query head of a KV head (or
// heads_per_block query heads per x).
void attn_body_spec(const BlockRange& r, QlAttnArgs a);
// Encoder attention over plain f32 token rows (vision towers): image z holds
// `rows` query tokens and `fixed_keys` key tokens; kv_axis 0 puts the head on
// x and tiles of tile_rows tokens on y, kv_axis 1 the other way round.
void attn_body_vision(const BlockRange& r, QlAttnArgs a);
// Split merge: grid (n_heads, rows), writes out (f32, or f16 with out_half).
void attn_body_combine(const BlockRange& r, QlAttnArgs a);

using AttnKernel = Kernel<QlAttnArgs>;
template <KernelName Name, AttnBody Body, std::uint32_t StaticSmem = 0, std::uint32_t Bound = 0>
const AttnKernel& attn_kernel() {
  return named_kernel<Name, Body, StaticSmem, Bound>();
}

// The group-6 FP8 flash arm (k0134 with six query heads per KV head), shared by
// the die-fill decode and speculative verification: prints its [spec-krs] line
// once and launches with shared memory for a tile of `p_rows` query rows.
void launch_krs_fa6(Dim3 grid, std::uint32_t p_rows, const QlAttnArgs& a, StreamHandle s);

// Raises attribute 8 of `k` to `bytes` when above 48 KiB and above its
// record (results ignored, as the attention families do).
inline void raise_smem(const AttnKernel& k, SmemLimit& record, std::uint32_t bytes) {
  (void)ensure_dynamic_smem(record, k.handle, bytes);
}
inline void set_carveout(const AttnKernel& k) {
  platform::cuda::cuda_func_set_attribute(k.handle, platform::cuda::kFuncAttrPreferredSharedMemoryCarveout, 100);
}

}  // namespace quillet::packs::cuda
