// Fused per-row query/key norm, rotary and KV append of whole projection
// rows (slots 306 and 309): one pass over rows x (query heads + 2 x KV heads)
// head items, a warp an item, 8 items a 256-thread block.
//
// Kernel arguments (the order the launchers pass them):
//   q source, its column offset, its row pitch (f32 values)
//   k source, its column offset, its row pitch
//   v source (already at its column), its row pitch
//   query norm weight, key norm weight (head_dim values each)
//   query output (rows x heads x head_dim f32), gate output (or null)
//   key cache, value cache (f16 or E4M3, kv_layout.hpp)
//   positions, slots (or null), section positions (or null), block table
//   pages per slot (the contiguous capacity without a block table), heads, KV heads
//   eps, six YaRN values
//   four section sizes (rotated pairs), rows
// With a gate output each query head is followed by its gate head in the
// source row (head h at 2h x head_dim, its gate at (2h + 1) x head_dim), as
// the gated attention projections write them; the gate is copied out
// unchanged. Without section positions a head rotates whole (NeoX pairs over
// head_dim) at positions[row]; with them only its first kRot values rotate,
// pair i at the position of its section (sections[row + s x rows] for the
// section s holding pair i), as the multi-axis rotary launcher does. Values
// are stored as they come.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/head_steps.hpp"
#include "packs/cuda/kv_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using namespace head_steps;

constexpr std::uint32_t kRot = 64;  // rotated values of a sectioned head

struct QlQkNraArgs {
  const float* q_src;
  std::uint32_t q_off, q_pitch;
  const float* k_src;
  std::uint32_t k_off, k_pitch;
  const float* v_src;
  std::uint32_t v_pitch;
  const float* wq;
  const float* wk;
  float* q_out;
  float* gate_out;
  std::uint8_t* k_cache;
  std::uint8_t* v_cache;
  const std::uint32_t* pos;
  const std::uint32_t* slots;
  const std::uint32_t* section_pos;
  const std::uint32_t* block_table;
  std::uint32_t w1, n_heads, n_kv_heads;
  float eps;
  QlRopeArgs rope;
  std::int32_t sections[4];
  std::uint32_t rows;
};

// Sectioned rotation of the first kRot values of h: the multi-axis rotary
// launcher's arithmetic, pair by pair.
void rotate_sections(float* h, const QlQkNraArgs& a, std::uint64_t row) {
  constexpr std::uint32_t half = kRot / 2;
  float c[half], s[half];
  YarnAngles angles(yarn_of(a.rope), nullptr, half);
  std::uint32_t lo = 0;
  for (std::uint32_t sec = 0; sec < 4 && lo < half; ++sec) {
    // Pairs past the first three sections fall in the last one.
    const auto size = static_cast<std::uint32_t>(std::max(a.sections[sec], 0));
    const std::uint32_t hi = sec == 3 ? half : std::min(half, lo + size);
    if (hi <= lo) continue;
    angles.at(static_cast<float>(a.section_pos[sec * std::uint64_t{a.rows} + row]));
    std::memcpy(c + lo, angles.cos() + lo, (hi - lo) * sizeof(float));
    std::memcpy(s + lo, angles.sin() + lo, (hi - lo) * sizeof(float));
    lo = hi;
  }
  for (std::uint32_t i = 0; i < half; ++i) {
    const float a0 = h[i], b0 = h[i + half];
    h[i] = a0 * c[i] - b0 * s[i];
    h[i + half] = a0 * s[i] + b0 * c[i];
  }
}

template <std::uint32_t D, KvElem E, bool Sectioned, bool Gated>
void qk_nra_body(const BlockRange& r, QlQkNraArgs a) {
  float h[D];
  const std::uint64_t kvw = std::uint64_t{a.n_kv_heads} * D;
  const KvLayout lay = a.block_table ? KvLayout::paged(a.block_table, a.w1, kvw) : KvLayout::contiguous(a.w1, kvw);
  const std::uint64_t per_row = std::uint64_t{a.n_heads} + 2ull * a.n_kv_heads;
  for_items(r, std::uint64_t{a.rows} * per_row, [&](std::uint64_t it) {
    const std::uint64_t row = it / per_row, j = it % per_row;
    const std::uint32_t p = a.pos[row];
    HeadStep st;
    st.norm = true;
    st.eps = a.eps;
    st.rotate = !Sectioned;
    st.yarn = yarn_of(a.rope);
    if (j < a.n_heads) {
      const float* src = a.q_src + row * a.q_pitch + a.q_off + j * (Gated ? 2 * D : D);
      std::memcpy(h, src, sizeof(h));
      st.weight = a.wq;
      apply(h, D, p, st);
      if (Sectioned) rotate_sections(h, a, row);
      const std::uint64_t at = (row * a.n_heads + j) * D;
      std::memcpy(a.q_out + at, h, sizeof(h));
      if (Gated && a.gate_out != nullptr) std::memcpy(a.gate_out + at, src + D, sizeof(h));
      return;
    }
    const bool key = j < std::uint64_t{a.n_heads} + a.n_kv_heads;
    const std::uint64_t kvh = key ? j - a.n_heads : j - a.n_heads - a.n_kv_heads;
    if (key) {
      std::memcpy(h, a.k_src + row * a.k_pitch + a.k_off + kvh * D, sizeof(h));
      st.weight = a.wk;
      apply(h, D, p, st);
      if (Sectioned) rotate_sections(h, a, row);
    } else {
      std::memcpy(h, a.v_src + row * a.v_pitch + kvh * D, sizeof(h));
    }
    kv_store(key ? a.k_cache : a.v_cache, E, lay.element(a.slots ? a.slots[row] : 0, p, kvh, D), h, D);
  });
}

// k0684<D, 64, cache type, sectioned, gated>: the instances the two launchers use.
template <std::uint32_t D, bool B1, bool B2>
const Kernel<QlQkNraArgs>& k0684(bool e4m3) {
  static const auto half = make_kernel(D == 128 ? (B1 ? "k0684<128,64,half,true,false>" : "k0684<128,64,half,false,false>")
                                                : "k0684<256,64,half,true,true>",
                                       0, 256, &qk_nra_body<D, KvElem::F16, B1, B2>);
  static const auto f8 = make_kernel(D == 128 ? (B1 ? "k0684<128,64,e4m3,true,false>" : "k0684<128,64,e4m3,false,false>")
                                              : "k0684<256,64,e4m3,true,true>",
                                     0, 256, &qk_nra_body<D, KvElem::E4M3, B1, B2>);
  return e4m3 ? f8 : half;
}

const float* F(DevPtr p) { return reinterpret_cast<const float*>(p); }
float* Fw(DevPtr p) { return reinterpret_cast<float*>(p); }
const std::uint32_t* U(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }
std::uint8_t* B(DevPtr p) { return reinterpret_cast<std::uint8_t*>(p); }

Dim3 item_grid(std::uint32_t rows, std::uint32_t heads, std::uint32_t kv_heads) {
  return Dim3{static_cast<std::uint32_t>((std::uint64_t{rows} * (heads + 2ull * kv_heads) + 7) / 8), 1, 1};
}

}  // namespace

int launch_lag_qk_nra_rows(DevPtr q_src, std::uint32_t q_off, std::uint32_t q_pitch, DevPtr k_src,
                           std::uint32_t k_off, std::uint32_t k_pitch, DevPtr v_src, std::uint32_t v_pitch, DevPtr wq,
                           DevPtr wk, DevPtr q_out, DevPtr k_cache, DevPtr v_cache, DevPtr pos, DevPtr slots,
                           DevPtr section_pos, DevPtr block_table, std::uint32_t w1, std::uint32_t n_heads,
                           std::uint32_t n_kv_heads, std::uint32_t head_dim, std::uint32_t rot, float eps, float f0,
                           float f1, float f2, float f3, float f4, float f5, std::int32_t s0, std::int32_t s1,
                           std::int32_t s2, std::int32_t s3, std::uint32_t rows, std::uint32_t fp8,
                           StreamHandle s) {
  if (rows == 0 || n_heads == 0 || n_kv_heads == 0) return 0;
  if (head_dim != 128) return 1;
  if (section_pos != 0 && rot != kRot) return 1;
  const QlQkNraArgs a{F(q_src), q_off, q_pitch, F(k_src), k_off, k_pitch, F(v_src), v_pitch, F(wq), F(wk),
                      Fw(q_out), nullptr, B(k_cache), B(v_cache), U(pos), U(slots), U(section_pos), U(block_table),
                      w1, n_heads, n_kv_heads, eps, QlRopeArgs{f0, f1, f2, f3, f4, f5}, {s0, s1, s2, s3}, rows};
  const bool e4m3 = fp8 == 1;
  launch_pdl(section_pos != 0 ? k0684<128, true, false>(e4m3) : k0684<128, false, false>(e4m3),
             item_grid(rows, n_heads, n_kv_heads), kBlock256, 0, s, a);
  return rt::cuda_get_last_error();
}

int launch_q36_qkg_nra_rows(DevPtr src, std::uint32_t q_off, std::uint32_t pitch, std::uint32_t k_off,
                            std::uint32_t v_off, DevPtr wq, DevPtr wk, DevPtr q_out, DevPtr gate_out, DevPtr k_cache,
                            DevPtr v_cache, DevPtr pos, DevPtr slots, DevPtr section_pos, DevPtr block_table,
                            std::uint32_t w1, std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim,
                            std::uint32_t rot, float eps, float f0, float f1, float f2, float f3, float f4, float f5,
                            std::int32_t s0, std::int32_t s1, std::int32_t s2, std::int32_t s3, std::uint32_t rows,
                            std::uint32_t fp8, StreamHandle s) {
  if (rows == 0 || n_heads == 0 || n_kv_heads == 0) return 0;
  if (head_dim != 256 || rot != kRot || section_pos == 0) return 1;
  // One projection row holds the gated queries, the keys and the values.
  const QlQkNraArgs a{F(src), q_off, pitch, F(src), k_off, pitch, F(src) + v_off, pitch, F(wq), F(wk), Fw(q_out),
                      Fw(gate_out), B(k_cache), B(v_cache), U(pos), U(slots), U(section_pos), U(block_table), w1,
                      n_heads, n_kv_heads, eps, QlRopeArgs{f0, f1, f2, f3, f4, f5}, {s0, s1, s2, s3}, rows};
  launch_pdl(k0684<256, true, true>(fp8 == 1), item_grid(rows, n_heads, n_kv_heads), kBlock256, 0, s, a);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
