// Encoder attention of the vision towers: bidirectional softmax attention of
// every query token over every key token of its image (no cache, no mask),
// and window attention with decomposed relative positions for the SAM-style
// encoders. Layouts (the towers' projections write them): q and out are
// [batch][query tokens][heads][head_dim] f32, k and v [batch][key tokens]
// [heads][head_dim] f32; a window of the windowed form holds G x G tokens.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "packs/cuda/attention_kernels.hpp"
#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_switches.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

std::atomic<int> g_vis_mma{-1};
std::atomic<bool> g_k1413_carve{false}, g_k1414_carve{false};

const AttnKernel& k1414(std::uint32_t c) {
  switch (c) {
    case 16: return attn_kernel<"k1414<16>", attn_body_vision, 0, 256>();
    case 32: return attn_kernel<"k1414<32>", attn_body_vision, 0, 256>();
    case 48: return attn_kernel<"k1414<48>", attn_body_vision, 0, 256>();
    case 64: return attn_kernel<"k1414<64>", attn_body_vision, 0, 256>();
    case 80: return attn_kernel<"k1414<80>", attn_body_vision, 0, 256>();
    case 96: return attn_kernel<"k1414<96>", attn_body_vision, 0, 256>();
    case 112: return attn_kernel<"k1414<112>", attn_body_vision, 0, 256>();
    default: return attn_kernel<"k1414<128>", attn_body_vision, 0, 256>();
  }
}

}  // namespace

int vision_attn_launch(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t tokens, std::uint32_t key_tokens,
                       std::uint32_t heads, std::uint32_t head_dim, std::uint32_t batch, float scale, StreamHandle s) {
  int mma = g_vis_mma.load();
  if (mma < 0) {
    mma = device_cc_major() >= 8 ? 1 : 0;
    g_vis_mma.store(mma);
  }
  QlAttnArgs a;
  a.q = reinterpret_cast<const void*>(q);
  a.k = reinterpret_cast<const void*>(k);
  a.v = reinterpret_cast<const void*>(v);
  a.out = reinterpret_cast<void*>(out);
  a.n_heads = heads;
  a.n_kv_heads = heads;
  a.head_dim = head_dim;
  a.kv_width = heads * head_dim;
  a.slot_capacity = key_tokens;
  a.fixed_keys = key_tokens;
  a.rows = tokens;
  a.scale = scale;
  a.f32_kv = true;
  const bool plain = mma == 0 || env_flag_is_one("QUILLET_NO_VIS_MMA") || head_dim % 8 != 0 || head_dim < 16 ||
                     head_dim > 128;
  if (plain) {
    const auto& kk = attn_kernel<"k1413", attn_body_vision, 38144, 256>();
    if (!g_k1413_carve.exchange(true)) set_carveout(kk);
    a.kv_axis = 0;
    a.tile_rows = 8;
    launch_plain(kk, Dim3{heads, (tokens + 7) / 8, batch}, kBlock256, 0, s, a);
  } else {
    const std::uint32_t c = (head_dim + 15) / 16 * 16;
    if (!g_k1414_carve.exchange(true))
      for (std::uint32_t cc = 16; cc <= 128; cc += 16) set_carveout(k1414(cc));
    a.kv_axis = 1;
    a.tile_rows = 128;
    launch_plain(k1414(c), Dim3{(tokens + 127) / 128, heads, batch}, kBlock256, 256 * c + 2048, s, a);
  }
  return rt::cuda_get_last_error();
}

int launch_vision_attn(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t tokens, std::uint32_t heads,
                       std::uint32_t head_dim, float scale, StreamHandle s) {
  if (tokens == 0 || heads == 0) return 0;
  if (head_dim > 128) return 1;
  return vision_attn_launch(q, k, v, out, tokens, tokens, heads, head_dim, 1, scale, s);
}

int launch_vision_attn_x(DevPtr q, DevPtr k, DevPtr v, DevPtr out, std::uint32_t q_tokens, std::uint32_t k_tokens,
                         std::uint32_t heads, std::uint32_t head_dim, std::uint32_t batch, float scale,
                         StreamHandle s) {
  if (q_tokens == 0 || k_tokens == 0 || heads == 0 || batch == 0) return 0;
  if (head_dim > 128) return 1;
  return vision_attn_launch(q, k, v, out, q_tokens, k_tokens, heads, head_dim, batch, scale, s);
}

// ---- slot 380: window attention with decomposed relative positions ------------------

namespace {

// rel_h and rel_w (either may be null) hold 2G - 1 rows of head_dim values:
// the term of query (row ri, column ci) and key (rj, cj) is
// q . rel_h[ri - rj + G - 1] + q . rel_w[ci - cj + G - 1], added to the
// scaled product.
struct QlSamArgs {
  const float* q;
  const float* k;
  const float* v;
  const float* rel_h;
  const float* rel_w;
  float* out;
  std::uint32_t g, heads, head_dim;
  float scale;
  std::uint32_t tile;  // query tokens per block
};

void sam_body(const BlockRange& r, QlSamArgs a) {
  const std::uint32_t G = a.g, T = G * G, d = a.head_dim;
  const std::uint64_t row = std::uint64_t{a.heads} * d;
  thread_local std::vector<float> s, rh, rw;
  if (s.size() < T) s.resize(T);
  if (rh.size() < G) {
    rh.resize(G);
    rw.resize(G);
  }
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint32_t h = idx.y, win = idx.z;
    const std::uint64_t base = std::uint64_t{win} * T * row + std::uint64_t{h} * d;
    for (std::uint32_t i = idx.x * a.tile; i < std::min(T, (idx.x + 1) * a.tile); ++i) {
      const float* q = a.q + base + i * row;
      const std::uint32_t ri = i / G, ci = i % G;
      for (std::uint32_t x = 0; x < G; ++x) {
        rh[x] = a.rel_h ? simd::dot(q, a.rel_h + std::uint64_t{ri - x + G - 1} * d, d) : 0.0f;
        rw[x] = a.rel_w ? simd::dot(q, a.rel_w + std::uint64_t{ci - x + G - 1} * d, d) : 0.0f;
      }
      float m = -INFINITY;
      for (std::uint32_t j = 0; j < T; ++j) {
        s[j] = simd::dot(q, a.k + base + j * row, d) * a.scale + rh[j / G] + rw[j % G];
        m = std::max(m, s[j]);
      }
      float l = 0.0f;
      for (std::uint32_t j = 0; j < T; ++j) {
        s[j] = std::exp(s[j] - m);
        l += s[j];
      }
      float* o = a.out + base + i * row;
      std::fill_n(o, d, 0.0f);
      for (std::uint32_t j = 0; j < T; ++j) simd::axpy(o, s[j] / l, a.v + base + j * row, d);
    }
  }
}

std::atomic<int> g_sam_mma{-1};
std::atomic<bool> g_k1258_carve{false};

}  // namespace

int launch_sam_attn(DevPtr q, DevPtr k, DevPtr v, DevPtr rel_h, DevPtr rel_w, DevPtr out, std::uint32_t n,
                    std::uint32_t g, std::uint32_t heads, std::uint32_t head_dim, float scale, StreamHandle s) {
  if (n == 0 || g == 0 || heads == 0) return 0;
  if (head_dim > 64 || g > 64) return -3;
  int cc8 = g_sam_mma.load();
  if (cc8 < 0) {
    cc8 = device_cc_major() >= 8 ? 1 : 0;
    g_sam_mma.store(cc8);
  }
  const std::uint32_t T = g * g;
  QlSamArgs a{reinterpret_cast<const float*>(q),     reinterpret_cast<const float*>(k),
              reinterpret_cast<const float*>(v),     reinterpret_cast<const float*>(rel_h),
              reinterpret_cast<const float*>(rel_w), reinterpret_cast<float*>(out),
              g,                                     heads,
              head_dim,                              scale,
              8};
  if (cc8 == 1 && head_dim == 64 && g > 10 && !env_flag_is_one("QUILLET_NO_SAM_MMA")) {
    static const auto kk = make_kernel("k1258", 0, 256, &sam_body);
    if (!g_k1258_carve.exchange(true))
      rt::cuda_func_set_attribute(kk.handle, rt::kFuncAttrPreferredSharedMemoryCarveout, 100);
    a.tile = 128;
    launch_plain(kk, Dim3{(T + 127) / 128, heads, n}, kBlock256, 0, s, a);
  } else {
    static const auto kk = make_kernel("k1257", 0, 256, &sam_body);
    launch_plain(kk, Dim3{(T + 7) / 8, heads, n}, kBlock256, 0, s, a);
  }
  return rt::cuda_get_last_error();
}

void reset_vision_attention_for_testing() {
  g_vis_mma.store(-1);
  g_sam_mma.store(-1);
  g_k1413_carve.store(false);
  g_k1414_carve.store(false);
  g_k1258_carve.store(false);
}

}  // namespace quillet::packs::cuda
