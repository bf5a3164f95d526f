// K-quant expert products over expert-stacked weights (row e * N + r is
// output r of expert e): per routing slot for decode and small batches
// (gate/up with SwiGLU into f32 pair rows, down summed over a token's slots
// with the route weights), and grouped over the aligned pair lists for
// larger batches (gate/up written as 8-bit rows in sorted order, down as
// weighted pair rows for the combine).
#include <algorithm>
#include <cstdint>
#include <string>

#include "packs/cuda/kquant_dot.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/kquant_rows.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/q8_core.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using U8 = std::uint8_t;
using kq::Prepared;
using kq::WeightRows;

constexpr std::uint32_t kBm = 32;  // rows a block of the aligned lists

// A flat Q8 row of k values: codes at q + row * k, scales at d + row * k / 32.
kq::ActSource flat_row(const std::int8_t* q, const float* d, std::uint32_t k, std::uint64_t row) {
  return {q + row * k, 128, d + row * (k / 32), 4};
}

float dot1(const WeightRows& w, std::uint64_t row, const kq::ActRow* a) {
  float v = 0.0f;
  kq::row_dot(w.type, w.q(row), w.m(row), w.n_sb, a, 1, &v);
  return v;
}

// kquant_moe_gate_up: grid (N, k, n); block (r, j, t) writes
// silu(gate . x_t) * (up . x_t) for output r of expert ids[t*k + j].
void k0641(const BlockRange& r, const U8* gq, const U8* gm, const U8* uq, const U8* um, const std::uint32_t* ids,
           const std::int8_t* xq, const float* xs, const float*, float* out, std::uint32_t k, std::uint32_t n,
           std::uint32_t slots, std::uint32_t tg, std::uint32_t tu) {
  const WeightRows g{gq, gm, tg, k / 256}, u{uq, um, tu, k / 256};
  Prepared prep;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t pair = std::uint64_t{idx.z} * slots + idx.y;
    const kq::ActRow* a = prep.rows(idx.z, 1, g.n_sb, [&](std::uint32_t) { return flat_row(xq, xs, k, idx.z); });
    const std::uint64_t row = std::uint64_t{ids[pair]} * n + idx.x;
    out[pair * n + idx.x] = silu(dot1(g, row, a)) * dot1(u, row, a);
  }
}

// kquant_moe_down: grid (N, n); block (r, t) writes the route-weighted sum
// over the token's slots of output r of each slot's expert.
void k0638(const BlockRange& r, const U8* qs, const U8* meta, const std::uint32_t* ids, const float* weights,
           const std::int8_t* hq, const float* hs, const float*, float* out, std::uint32_t k, std::uint32_t n,
           std::uint32_t slots, std::uint32_t type) {
  const WeightRows w{qs, meta, type, k / 256};
  Prepared prep;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t t = idx.y;
    const kq::ActRow* acts =
        prep.rows(t, slots, w.n_sb, [&](std::uint32_t j) { return flat_row(hq, hs, k, t * slots + j); });
    float sum = 0.0f;
    for (std::uint32_t j = 0; j < slots; ++j) {
      const std::uint64_t pair = t * slots + j;
      sum += weights[pair] * dot1(w, std::uint64_t{ids[pair]} * n + idx.x, &acts[j]);
    }
    out[t * n + idx.x] = sum;
  }
}

// The pair positions of aligned block b that hold a pair, and their tokens.
struct BlockPairs {
  std::uint32_t count = 0;
  std::uint32_t pos[kBm];
  std::uint32_t token[kBm];
};
BlockPairs pairs_of(const std::uint32_t* sorted_row, std::uint64_t b) {
  BlockPairs p;
  for (std::uint32_t i = 0; i < kBm; ++i) {
    const std::uint32_t t = sorted_row[b * kBm + i];
    if (t == kMoePad) continue;
    p.pos[p.count] = static_cast<std::uint32_t>(b * kBm + i);
    p.token[p.count++] = t;
  }
  return p;
}

// Grouped products: grid (blocks, ceil(N / 64)); block (b, c) covers output
// columns 64c .. 64c + 63 of expert block_expert[b] for the block's pairs.
// Gate/up (G): h = silu(gate . x_t) * (up . x_t), written as 8-bit codes and
// one scale per 32 at the pair's sorted position. Down: rows[t*k + j] =
// weight * (down . h_p) for the pair (t, j) at position p.
template <std::uint32_t Type, bool G>
void k0605(const BlockRange& r, const U8* wq, const U8* wm, const U8* uq, const U8* um, const std::uint32_t* sorted_row,
           const std::uint32_t* sorted_slot, const std::uint32_t* block_expert, const float* weights,
           const std::int8_t* xq, const float* xs, const float*, std::int8_t* hq, float* hs, float* rows,
           std::uint32_t k, std::uint32_t n, std::uint32_t slots) {
  const WeightRows w{wq, wm, Type, k / 256}, u{uq, um, Type, k / 256};
  Prepared prep;
  std::uint64_t have = ~0ull;
  BlockPairs p;
  const kq::ActRow* acts = nullptr;
  float gv[kBm][64], uv[kBm][64];
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 idx = r.block_idx(blk);
    const std::uint32_t e = block_expert[idx.x];
    if (e == kMoePad) continue;
    if (idx.x != have) p = pairs_of(sorted_row, idx.x);
    have = idx.x;
    // Gate/up read the pair's token row; down reads the sorted row itself.
    acts = prep.rows(idx.x, p.count, w.n_sb,
                     [&](std::uint32_t i) { return flat_row(xq, xs, k, G ? p.token[i] : p.pos[i]); });
    if (p.count == 0) continue;
    const std::uint32_t c0 = idx.y * 64, c1 = std::min(c0 + 64, n);
    kq::rows_times(w, std::uint64_t{e} * n + c0, std::uint64_t{e} * n + c1, acts, p.count, 0, w.n_sb,
                   &gv[0][0], 64, std::uint64_t{e} * n + c0);
    if constexpr (G) {
      kq::rows_times(u, std::uint64_t{e} * n + c0, std::uint64_t{e} * n + c1, acts, p.count, 0, u.n_sb,
                     &uv[0][0], 64, std::uint64_t{e} * n + c0);
      for (std::uint32_t i = 0; i < p.count; ++i) {
        float h[64];
        for (std::uint32_t c = 0; c < c1 - c0; ++c) h[c] = silu(gv[i][c]) * uv[i][c];
        const std::uint64_t at = std::uint64_t{p.pos[i]} * n + c0;
        for (std::uint32_t b = 0; b < (c1 - c0) / 32; ++b) hs[at / 32 + b] = qcore::quantize_run32(h + 32 * b, hq + at + 32 * b);
      }
    } else {
      for (std::uint32_t i = 0; i < p.count; ++i) {
        const std::uint64_t pair = std::uint64_t{p.token[i]} * slots + sorted_slot[p.pos[i]];
        for (std::uint32_t c = c0; c < c1; ++c) rows[pair * n + c] = weights[pair] * gv[i][c - c0];
      }
    }
  }
}

const auto& kernel_k0641() {
  static const auto k = make_kernel("k0641", 64, 256, &k0641);
  return k;
}
const auto& kernel_k0638() {
  static const auto k = make_kernel("k0638", 64, 512, &k0638);
  return k;
}

template <std::uint32_t Type, bool G>
const auto& kernel_k0605() {
  static const std::string name = "k0605<" + std::to_string(Type) + "u, " + (G ? "true" : "false") + ">";
  static const auto k = make_kernel(name.c_str(), G ? 128 : 256, 256, &k0605<Type, G>);
  return k;
}

KeptSmemRaise g_raise[5][2];

int type_index(std::uint32_t type) {
  return type == kq::kQ4_0 ? 0 : type == kq::kQ4K ? 1 : type == kq::kQ5K ? 2 : type == kq::kQ6K ? 3 : 4;
}
constexpr std::uint32_t kGroupedSmem[5] = {47104, 47104, 51200, 50176, 41984};

template <bool G>
int launch_grouped(std::uint32_t type, Dim3 grid, StreamHandle s, const U8* wq, const U8* wm, const U8* uq,
                   const U8* um, const std::uint32_t* sorted_row, const std::uint32_t* sorted_slot,
                   const std::uint32_t* block_expert, const float* weights, const std::int8_t* xq, const float* xs,
                   const float* xsum, std::int8_t* hq, float* hs, float* rows, std::uint32_t k, std::uint32_t n,
                   std::uint32_t slots) {
  auto run = [&](const auto& kernel) -> int {
    const std::uint32_t smem = kGroupedSmem[type_index(type)];
    if (smem > 49152)
      if (int e = g_raise[type_index(type)][G ? 0 : 1].raise(kernel.handle, smem); e != 0) return e;
    launch_plain(kernel, grid, kBlock256, smem, s, wq, wm, uq, um, sorted_row, sorted_slot, block_expert, weights, xq,
                 xs, xsum, hq, hs, rows, k, n, slots);
    return rt::cuda_get_last_error();
  };
  switch (type) {
    case kq::kQ4_0: return run(kernel_k0605<kq::kQ4_0, G>());
    case kq::kQ4K: return run(kernel_k0605<kq::kQ4K, G>());
    case kq::kQ5K: return run(kernel_k0605<kq::kQ5K, G>());
    case kq::kQ6K: return run(kernel_k0605<kq::kQ6K, G>());
    default: return run(kernel_k0605<kq::kIq4Xs, G>());
  }
}

const U8* CB(DevPtr p) { return reinterpret_cast<const U8*>(p); }
const std::uint32_t* CU(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
const std::int8_t* CI8(DevPtr p) { return reinterpret_cast<const std::int8_t*>(p); }
const float* CF(DevPtr p) { return reinterpret_cast<const float*>(p); }

}  // namespace

int launch_kquant_moe_gate_up(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr ids, DevPtr xq, DevPtr xs, DevPtr xsum,
                              DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots, std::uint32_t rows,
                              std::uint32_t tg, std::uint32_t tu, StreamHandle s) {
  if (n == 0 || slots == 0 || rows == 0) return 0;
  if (k % 256 != 0 || !kq::accepted(tg) || !kq::accepted(tu)) return 1;
  if ((kq::offset_type(tg) || kq::offset_type(tu)) && xsum == 0) return 1;
  const std::uint32_t threads = std::clamp((k / 16 + 31) / 32 * 32, 32u, 256u);
  launch_pdl(kernel_k0641(), Dim3{n, slots, rows}, Dim3{threads, 1, 1}, 0, s, CB(gq), CB(gm), CB(uq), CB(um), CU(ids),
             CI8(xq), CF(xs), CF(xsum), reinterpret_cast<float*>(out), k, n, slots, tg, tu);
  return rt::cuda_get_last_error();
}

int launch_kquant_moe_down(DevPtr qs, DevPtr meta, DevPtr ids, DevPtr weights, DevPtr hq, DevPtr hs, DevPtr hsum,
                           DevPtr out, std::uint32_t k, std::uint32_t n, std::uint32_t slots, std::uint32_t rows,
                           std::uint32_t type, StreamHandle s) {
  if (n == 0 || slots == 0 || rows == 0) return 0;
  if (k % 256 != 0 || slots > 16) return 1;
  if (!kq::accepted(type)) return 1;
  if (kq::offset_type(type) && hsum == 0) return 1;
  launch_pdl(kernel_k0638(), Dim3{n, rows, 1}, Dim3{32 * slots, 1, 1}, 0, s, CB(qs), CB(meta), CU(ids), CF(weights),
             CI8(hq), CF(hs), CF(hsum), reinterpret_cast<float*>(out), k, n, slots, type);
  return rt::cuda_get_last_error();
}

int launch_kquant_moe_gate_up_mma(DevPtr gq, DevPtr gm, DevPtr uq, DevPtr um, DevPtr sorted_row, DevPtr block_expert,
                                  DevPtr xq, DevPtr xs, DevPtr xsum, DevPtr hq, DevPtr hs, std::uint32_t k,
                                  std::uint32_t n, std::uint32_t blocks, std::uint32_t type, StreamHandle s) {
  if (n == 0 || blocks == 0) return 0;
  if (k % 256 != 0 || n % 32 != 0 || !kq::accepted(type)) return 1;
  if (kq::offset_type(type) && xsum == 0) return 1;
  return launch_grouped<true>(type, Dim3{blocks, (n + 63) / 64, 1}, s, CB(gq), CB(gm), CB(uq), CB(um), CU(sorted_row),
                              nullptr, CU(block_expert), nullptr, CI8(xq), CF(xs), CF(xsum),
                              reinterpret_cast<std::int8_t*>(hq), reinterpret_cast<float*>(hs), nullptr, k, n, 0);
}

int launch_kquant_moe_down_mma(DevPtr qs, DevPtr meta, DevPtr sorted_row, DevPtr sorted_slot, DevPtr block_expert,
                               DevPtr weights, DevPtr hq, DevPtr hs, DevPtr hsum, DevPtr rows, std::uint32_t k,
                               std::uint32_t n, std::uint32_t slots, std::uint32_t blocks, std::uint32_t type,
                               StreamHandle s) {
  if (n == 0 || blocks == 0) return 0;
  if (k % 256 != 0 || n % 32 != 0 || !kq::accepted(type)) return 1;
  if (kq::offset_type(type) && hsum == 0) return 1;
  return launch_grouped<false>(type, Dim3{blocks, (n + 63) / 64, 1}, s, CB(qs), CB(meta), nullptr, nullptr,
                               CU(sorted_row), CU(sorted_slot), CU(block_expert), CF(weights), CI8(hq), CF(hs),
                               CF(hsum), nullptr, nullptr, reinterpret_cast<float*>(rows), k, n, slots);
}

void reset_moe_kquant_caches_for_testing() {
  for (auto& row : g_raise)
    for (auto& r : row) r.forget();
}

}  // namespace quillet::packs::cuda
