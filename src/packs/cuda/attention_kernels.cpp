#include "packs/cuda/attention_kernels.hpp"

#include <algorithm>
#include <cstring>

#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda {

namespace {

using attn::KeyRange;

// Query rows [row0, row1) of one block; `slot` when the block names it.
struct BlockRows {
  std::uint32_t row0 = 0, row1 = 0;
  std::int64_t slot = -1;
};

std::uint32_t group_of(const QlAttnArgs& a) {
  return a.n_kv_heads == 0 ? 1 : std::max<std::uint32_t>(1, a.n_heads / a.n_kv_heads);
}

std::uint64_t slot_of(const QlAttnArgs& a, const BlockRows& rows, std::uint32_t row) {
  if (rows.slot >= 0) return static_cast<std::uint64_t>(rows.slot);
  return a.slots != nullptr ? a.slots[row] : row;
}

KeyRange keys_of(const QlAttnArgs& a, std::uint32_t row, std::uint32_t split) {
  const KeyRange base =
      a.positions != nullptr ? attn::causal_range(a.positions[row], a.window) : KeyRange{0, a.fixed_keys};
  return attn::split_range(base, split, a.n_splits);
}

attn::KvSource source_of(const QlAttnArgs& a) {
  attn::KvSource s;
  s.k = a.k;
  s.v = a.v;
  s.elem = a.f32_kv ? attn::Elem::F32 : attn::elem_of(a.elem);
  s.layout = a.block_table != nullptr ? KvLayout::paged(a.block_table, a.pages_per_slot, a.kv_width)
                                      : KvLayout::contiguous(a.slot_capacity, a.kv_width);
  s.head_dim = a.head_dim;
  s.checked = a.maps;
  s.k_bounds = a.k_map;
  s.v_bounds = a.v_map;
  return s;
}

// Attends heads [h0, h1) of rows [ra, rb) (one slot) and writes their results.
void run_slot_rows(const QlAttnArgs& a, std::uint32_t h0, std::uint32_t h1, std::uint32_t ra, std::uint32_t rb,
                   std::uint64_t slot, std::uint32_t split) {
  const std::uint32_t d = a.head_dim, nh = h1 - h0, count = nh * (rb - ra);
  attn::Workspace& ws = attn::workspace();
  const attn::Accumulators acc = attn::reserve(ws, count, d);
  attn::QuerySet qs;
  qs.count = count;
  qs.stride = d;
  qs.ranges = ws.ranges.data();
  const std::uint64_t H = a.n_heads;
  if (!a.q_half && rb - ra == 1) {
    qs.q = static_cast<const float*>(a.q) + (ra * H + h0) * d;
  } else {
    for (std::uint32_t r = ra; r < rb; ++r) {
      float* dst = ws.q.data() + std::uint64_t{r - ra} * nh * d;
      const std::uint64_t src = (r * H + h0) * d;
      if (a.q_half) {
        const auto* s = static_cast<const std::uint16_t*>(a.q) + src;
        for (std::uint64_t i = 0; i < std::uint64_t{nh} * d; ++i) dst[i] = numeric::f16_to_f32(s[i]);
      } else {
        std::memcpy(dst, static_cast<const float*>(a.q) + src, sizeof(float) * nh * d);
      }
    }
    qs.q = ws.q.data();
  }
  const std::uint32_t g = group_of(a);
  for (std::uint32_t r = ra; r < rb; ++r) {
    const KeyRange keys = keys_of(a, r, split);
    for (std::uint32_t i = 0; i < nh; ++i) {
      ws.ranges[(r - ra) * nh + i] = keys;
      ws.kv_heads[(r - ra) * nh + i] = (h0 + i) / g;
    }
  }
  qs.kv_heads = ws.kv_heads.data();
  attn::attend(source_of(a), slot, h0 / g, qs, a.scale, acc);
  for (std::uint32_t r = ra; r < rb; ++r) {
    for (std::uint32_t h = h0; h < h1; ++h) {
      const std::uint64_t i = std::uint64_t{r - ra} * nh + (h - h0);
      const float* acc_i = acc.acc + i * d;
      const std::uint64_t rh = r * H + h;
      if (a.partial) {
        const std::uint64_t at = rh * a.n_splits + split;
        std::memcpy(a.part_acc + at * d, acc_i, sizeof(float) * d);
        a.part_ml[2 * at] = acc.m[i];
        a.part_ml[2 * at + 1] = acc.l[i];
        continue;
      }
      const float* sink = (a.use_sinks && a.sinks != nullptr) ? a.sinks + h : nullptr;
      if (a.out_half) {
        attn::finalize_f16(acc_i, acc.m[i], acc.l[i], sink, static_cast<std::uint16_t*>(a.out) + rh * d, d);
      } else {
        attn::finalize(acc_i, acc.m[i], acc.l[i], sink, static_cast<float*>(a.out) + rh * d, d);
      }
    }
  }
}

// Splits the rows into runs of one slot.
void run_group(const QlAttnArgs& a, std::uint32_t h0, std::uint32_t h1, const BlockRows& rows, std::uint32_t split) {
  std::uint32_t ra = rows.row0;
  while (ra < rows.row1) {
    const std::uint64_t slot = slot_of(a, rows, ra);
    std::uint32_t rb = ra + 1;
    while (rb < rows.row1 && slot_of(a, rows, rb) == slot) ++rb;
    run_slot_rows(a, h0, h1, ra, rb, slot, split);
    ra = rb;
  }
}

// Rows of prefill block row y (and run z).
BlockRows prefill_rows(const QlAttnArgs& a, std::uint32_t y, std::uint32_t z, std::uint32_t grid_y) {
  BlockRows b;
  switch (a.tiling) {
    case AttnTiles::Fixed:
      b.row0 = y * a.tile_rows;
      b.row1 = std::min(a.rows, b.row0 + a.tile_rows);
      break;
    case AttnTiles::Lists: {
      b.row0 = a.tiles[y];
      const std::uint32_t next = y + 1 < grid_y ? a.tiles[y + 1] : a.rows;
      b.row1 = std::min({a.rows, std::max(next, b.row0), b.row0 + a.tile_rows});
      b.slot = a.tile_slots[y];
      break;
    }
    case AttnTiles::Runs: {
      const std::uint32_t first = a.tiles[2 * z], count = a.tiles[2 * z + 1];
      b.row0 = first + std::min(count, y * a.tile_rows);
      b.row1 = first + std::min(count, (y + 1) * a.tile_rows);
      break;
    }
    case AttnTiles::Packed: {
      const std::uint32_t* t = a.tiles + 4 * std::uint64_t{y};
      b.row0 = t[0];
      b.row1 = t[0] + t[1];
      b.slot = t[2];
      break;
    }
  }
  if (b.row1 < b.row0) b.row1 = b.row0;
  return b;
}

// Blocks whose x is a query head: neighbouring heads with the same y and z
// are attended together, `same_kv` limiting a pass to one KV head (same
// per-head results either way; one pass reads each key row once).
template <class RowsOf>
void run_head_blocks(const BlockRange& r, const QlAttnArgs& a, bool same_kv, RowsOf rows_of) {
  const std::uint32_t g = group_of(a);
  std::uint64_t b = r.begin;
  while (b < r.end) {
    const Dim3 idx = r.block_idx(b);
    std::uint32_t h1 = idx.x + 1;
    std::uint64_t e = b + 1;
    while (e < r.end && h1 < r.grid.x && h1 < a.n_heads && (!same_kv || h1 / g == idx.x / g)) {
      ++h1;
      ++e;
    }
    if (idx.x < a.n_heads) run_group(a, idx.x, std::min(h1, a.n_heads), rows_of(idx), idx.z);
    b = e;
  }
}

}  // namespace

QlAttnArgs attn_args(DevPtr q, DevPtr k, DevPtr v, DevPtr sinks, DevPtr out, DevPtr pos, DevPtr slots,
                     DevPtr block_table, std::uint32_t pages_per_slot, std::uint32_t slot_capacity,
                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t kv_width,
                     std::uint32_t window, std::uint32_t rows, float scale, std::uint32_t fp8) {
  QlAttnArgs a;
  a.q = reinterpret_cast<const void*>(q);
  a.k = reinterpret_cast<const void*>(k);
  a.v = reinterpret_cast<const void*>(v);
  a.sinks = reinterpret_cast<const float*>(sinks);
  a.out = reinterpret_cast<void*>(out);
  a.positions = reinterpret_cast<const std::uint32_t*>(pos);
  a.slots = reinterpret_cast<const std::uint32_t*>(slots);
  a.block_table = reinterpret_cast<const std::uint32_t*>(block_table);
  a.pages_per_slot = pages_per_slot;
  a.slot_capacity = slot_capacity;
  a.n_heads = n_heads;
  a.n_kv_heads = n_kv_heads;
  a.head_dim = head_dim;
  a.kv_width = kv_width;
  a.window = window;
  a.rows = rows;
  a.scale = scale;
  a.elem = kv_elem_of(fp8);
  return a;
}

void attn_body_heads(const BlockRange& r, QlAttnArgs a) {
  run_head_blocks(r, a, false, [&](Dim3 idx) { return BlockRows{idx.y, idx.y + 1, -1}; });
}

void attn_body_kv_heads(const BlockRange& r, QlAttnArgs a) {
  const std::uint32_t g = group_of(a);
  std::uint64_t b = r.begin;
  while (b < r.end) {
    const Dim3 idx = r.block_idx(b);
    std::uint32_t x1 = idx.x + 1;
    std::uint64_t e = b + 1;
    while (e < r.end && x1 < r.grid.x) {
      ++x1;
      ++e;
    }
    if (idx.x * g < a.n_heads)
      run_group(a, idx.x * g, std::min(a.n_heads, x1 * g), BlockRows{idx.y, idx.y + 1, -1}, idx.z);
    b = e;
  }
}

void attn_body_cells(const BlockRange& r, QlAttnArgs a) {
  const std::uint32_t g = group_of(a);
  const std::uint64_t cells = std::uint64_t{a.n_kv_heads} * a.rows;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    for (std::uint64_t c = b * a.cells_per_block; c < std::min(cells, (b + 1) * a.cells_per_block); ++c) {
      const std::uint32_t kvh = static_cast<std::uint32_t>(c % a.n_kv_heads);
      const std::uint32_t row = static_cast<std::uint32_t>(c / a.n_kv_heads);
      run_group(a, kvh * g, std::min(a.n_heads, (kvh + 1) * g), BlockRows{row, row + 1, -1}, 0);
    }
  }
}

void attn_body_prefill_heads(const BlockRange& r, QlAttnArgs a) {
  run_head_blocks(r, a, true, [&](Dim3 idx) { return prefill_rows(a, idx.y, idx.z, r.grid.y); });
}

void attn_body_prefill_kv_heads(const BlockRange& r, QlAttnArgs a) {
  const std::uint32_t g = group_of(a);
  const std::uint32_t parts = std::max<std::uint32_t>(1, a.tile_parts) * std::max<std::uint32_t>(1, a.head_parts);
  const std::uint32_t tile_extent = a.kv_axis == 0 ? r.grid.y : r.grid.x;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t kvb = a.kv_axis == 0 ? idx.x : idx.y, t = a.kv_axis == 0 ? idx.y : idx.x;
    const std::uint32_t tile = t / a.tile_parts, part_t = t % a.tile_parts;
    const std::uint32_t part_z = a.head_parts > 1 ? idx.z : 0, run = a.head_parts > 1 ? 0 : idx.z;
    const std::uint32_t part = part_t * a.head_parts + part_z;
    const BlockRows rows = prefill_rows(a, tile, run, (tile_extent + a.tile_parts - 1) / a.tile_parts);
    for (std::uint32_t j = 0; j < a.kv_per_block; ++j) {
      const std::uint32_t kvh = kvb * a.kv_per_block + j;
      if (kvh * g >= a.n_heads) break;
      const std::uint32_t per = (g + parts - 1) / parts;
      const std::uint32_t h0 = kvh * g + std::min(g, part * per), h1 = kvh * g + std::min(g, (part + 1) * per);
      if (h0 < h1) run_group(a, h0, std::min(a.n_heads, h1), rows, 0);
    }
  }
}

void attn_body_spec(const BlockRange& r, QlAttnArgs a) {
  const std::uint32_t g = a.heads_per_block != 0 ? a.heads_per_block : group_of(a);
  const std::uint32_t w = std::max<std::uint32_t>(1, a.spec_width);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    if (idx.x * g >= a.n_heads) continue;
    const std::uint32_t row0 = idx.y * w, row1 = std::min(a.rows, row0 + w);
    run_group(a, idx.x * g, std::min(a.n_heads, (idx.x + 1) * g), BlockRows{row0, row1, -1}, idx.z);
  }
}

void attn_body_vision(const BlockRange& r, QlAttnArgs a) {
  // Rows of image z are z x rows .. z x rows + rows - 1; the image is the slot.
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t h = a.kv_axis == 0 ? idx.x : idx.y, tile = a.kv_axis == 0 ? idx.y : idx.x;
    if (h >= a.n_heads) continue;
    const std::uint32_t t0 = tile * a.tile_rows, t1 = std::min(a.rows, t0 + a.tile_rows);
    if (t0 >= t1) continue;
    QlAttnArgs img = a;
    img.rows = 0xFFFFFFFFu;
    run_group(img, h, h + 1, BlockRows{idx.z * a.rows + t0, idx.z * a.rows + t1, idx.z}, 0);
  }
}

void attn_body_combine(const BlockRange& r, QlAttnArgs a) {
  const std::uint32_t d = a.head_dim;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    if (idx.x >= a.n_heads) continue;
    const std::uint64_t rh = std::uint64_t{idx.y} * a.n_heads + idx.x;
    const float* acc = a.part_acc + rh * a.n_splits * d;
    const float* ml = a.part_ml + rh * a.n_splits * 2;
    const float* sink = a.sinks != nullptr ? a.sinks + idx.x : nullptr;
    if (a.out_half) {
      attn::combine_f16(acc, ml, a.n_splits, sink, static_cast<std::uint16_t*>(a.out) + rh * d, d);
    } else {
      attn::combine(acc, ml, a.n_splits, sink, static_cast<float*>(a.out) + rh * d, d);
    }
  }
}

}  // namespace quillet::packs::cuda
