// Fused rotary and paged KV append: one 32-thread warp per head of each row
// over n_heads query heads (rotated in place), n_kv_heads key heads (rotated
// in place, then appended) and n_kv_heads value heads (appended), into the
// paged layout of kv_layout.hpp (kv_width = n_kv_heads x head_dim). With the
// ring flag the cache position is taken from the extra array instead of pos
// (the rotation still uses pos).
#include <algorithm>
#include <cstdint>

#include "numeric/float_formats.hpp"
#include "packs/cuda/kv_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

template <bool Fp8>
void k1229(const BlockRange& r, float* q, float* k, const float* v, std::uint8_t* k_cache, std::uint8_t* v_cache,
           const std::uint32_t* extra, const std::uint32_t* pos, const std::uint32_t* slot,
           const std::uint32_t* block_table, std::uint32_t bt_width, std::uint32_t n_heads, std::uint32_t n_kv_heads,
           std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
           std::uint32_t ring) {
  const YarnParams p{f0, f1, f2, f3, f4, f5};
  const std::uint32_t per_row = n_heads + 2 * n_kv_heads, half = head_dim / 2;
  const std::uint64_t warps = std::uint64_t{rows} * per_row, per_block = r.threads() / 32;
  const std::uint64_t kv_width = std::uint64_t{n_kv_heads} * head_dim;
  for (std::uint64_t w = r.begin * per_block; w < std::min(r.end * per_block, warps); ++w) {
    const std::uint64_t row = w / per_row;
    const std::uint32_t h = static_cast<std::uint32_t>(w % per_row);
    const float position = static_cast<float>(pos[row]);
    // yarn_rotate's angles, made once per position for all heads of a token.
    YarnAngles angles(p, nullptr, half);
    if (h < n_heads) {
      float* head = q + (row * n_heads + h) * head_dim;
      angles.at(position);
      simd::rotate(head, head + half, angles.cos(), angles.sin(), half);
      continue;
    }
    const bool is_k = h < n_heads + n_kv_heads;
    const std::uint32_t kvh = is_k ? h - n_heads : h - n_heads - n_kv_heads;
    float* src = (is_k ? k : const_cast<float*>(v)) + (row * n_kv_heads + kvh) * head_dim;
    if (is_k) {
      angles.at(position);
      simd::rotate(src, src + half, angles.cos(), angles.sin(), half);
    }
    const std::uint64_t token = ring ? extra[row] : pos[row];
    const std::uint64_t seq = slot ? slot[row] : row;
    const KvLayout lay = KvLayout::paged(block_table, bt_width, kv_width);
    kv_store(is_k ? k_cache : v_cache, Fp8 ? KvElem::E4M3 : KvElem::F16, lay.element(seq, token, kvh, head_dim), src,
             head_dim);
  }
}

template <bool Fp8>
const auto& kernel_k1229() {
  static const auto k = make_kernel(Fp8 ? "k1229<e4m3>" : "k1229<f16>", 0, 0, &k1229<Fp8>);
  return k;
}

}  // namespace

int launch_rope_qk_append_paged_ring(DevPtr q, DevPtr k, DevPtr v, DevPtr k_cache, DevPtr v_cache, DevPtr extra,
                                     DevPtr pos, DevPtr slot, DevPtr block_table, std::uint32_t bt_width,
                                     std::uint32_t n_heads, std::uint32_t n_kv_heads, std::uint32_t head_dim, float f0,
                                     float f1, float f2, float f3, float f4, float f5, std::uint32_t rows,
                                     std::uint32_t ring, std::uint32_t kv_fp8, StreamHandle s) {
  if (n_heads == 0 || n_kv_heads == 0 || rows == 0) return 0;
  const std::uint64_t threads = std::uint64_t{rows} * (n_heads + 2ull * n_kv_heads) * 32;
  const Dim3 grid{static_cast<std::uint32_t>((threads + 255) / 256), 1, 1};
  auto F = [](DevPtr p) { return reinterpret_cast<float*>(p); };
  auto B = [](DevPtr p) { return reinterpret_cast<std::uint8_t*>(p); };
  auto U = [](DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); };
  if (kv_fp8 == 1) {
    launch_pdl(kernel_k1229<true>(), grid, kBlock256, 0, s, F(q), F(k), reinterpret_cast<const float*>(v), B(k_cache),
               B(v_cache), U(extra), U(pos), U(slot), U(block_table), bt_width, n_heads, n_kv_heads, head_dim, f0, f1,
               f2, f3, f4, f5, rows, ring);
  } else {
    launch_pdl(kernel_k1229<false>(), grid, kBlock256, 0, s, F(q), F(k), reinterpret_cast<const float*>(v),
               B(k_cache), B(v_cache), U(extra), U(pos), U(slot), U(block_table), bt_width, n_heads, n_kv_heads,
               head_dim, f0, f1, f2, f3, f4, f5, rows, ring);
  }
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
