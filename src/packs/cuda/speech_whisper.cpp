// Whisper encoder and decoder launchers. The decoder's self-attention cache
// holds, per state slot, `c` (cache_len) positions of width values (heads x
// head_dim), f16 or E4M3 by the cache-type argument (1: E4M3); the
// cross-attention store holds, per slot, the encoded frames of one window in
// the same form. Decoder attention runs the shared attention core over the
// row's slot; with a partial buffer it may split the keys and merge the splits
// (partial: acc of rows x heads x splits x head_dim f32, then their (max, sum)
// pairs).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/attention_core.hpp"
#include "packs/cuda/kv_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/speech_launchers.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

const float* F(DevPtr p) { return reinterpret_cast<const float*>(p); }
const std::uint32_t* U(DevPtr p) { return reinterpret_cast<const std::uint32_t*>(p); }

// ---- decoder attention ----------------------------------------------------------

struct QlWhisperAttn {
  const float* q;
  const float* qbias;
  const void* k;
  const void* v;
  const std::uint32_t* idx;
  const std::uint32_t* lens;
  std::uint16_t* out;
  float* partial;
  std::uint32_t kv_len, a, b, heads, head_dim, splits;
  float scale;
  KvElem elem;
};

// Block (head, row, split): keys 0 .. n - 1 of the row's slot. With b set
// (self-attention, causal by position) lens holds each row's position and the
// row sees keys 0 .. position; with b clear lens holds lengths; without lens
// the fixed length a, else kv_len. n never exceeds kv_len, the positions each
// slot holds, so no row reads another slot's keys.
void whisper_attn_body(const BlockRange& r, QlWhisperAttn a) {
  const std::uint32_t d = a.head_dim;
  attn::Workspace& ws = attn::workspace();
  const attn::Accumulators acc = attn::reserve(ws, 1, d);
  attn::KvSource src;
  src.k = a.k;
  src.v = a.v;
  src.elem = attn::elem_of(a.elem);
  src.layout = KvLayout::contiguous(a.kv_len, std::uint64_t{a.heads} * d);
  src.head_dim = d;
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 i = r.block_idx(blk);
    const std::uint32_t h = i.x, row = i.y, split = i.z;
    const std::uint64_t want = a.lens != nullptr ? std::uint64_t{a.lens[row]} + (a.b != 0 ? 1 : 0)
                                                 : (a.a != 0 ? a.a : a.kv_len);
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, a.kv_len));
    const float* q = a.q + (std::uint64_t{row} * a.heads + h) * d;
    float* qb = ws.q.data();
    for (std::uint32_t j = 0; j < d; ++j) qb[j] = q[j] + (a.qbias ? a.qbias[std::uint64_t{h} * d + j] : 0.0f);
    ws.ranges[0] = attn::split_range(attn::KeyRange{0, n}, split, a.splits);
    attn::QuerySet qs;
    qs.q = qb;
    qs.stride = d;
    qs.count = 1;
    qs.ranges = ws.ranges.data();
    attn::attend(src, a.idx[row], h, qs, a.scale, acc);
    const std::uint64_t rh = std::uint64_t{row} * a.heads + h;
    if (a.splits > 1) {
      const std::uint64_t at = rh * a.splits + split;
      std::memcpy(a.partial + at * d, acc.acc, sizeof(float) * d);
      float* ml = a.partial + std::uint64_t{r.grid.y} * a.heads * a.splits * d;
      ml[2 * at] = acc.m[0];
      ml[2 * at + 1] = acc.l[0];
    } else {
      attn::finalize_f16(acc.acc, acc.m[0], acc.l[0], nullptr, a.out + rh * d, d);
    }
  }
}

void whisper_combine_body(const BlockRange& r, const float* partial, std::uint16_t* out, std::uint32_t head_dim,
                          std::uint32_t heads, std::uint32_t splits) {
  const float* ml = partial + std::uint64_t{r.grid.y} * heads * splits * head_dim;
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 i = r.block_idx(blk);
    const std::uint64_t rh = std::uint64_t{i.y} * heads + i.x;
    attn::combine_f16(partial + rh * splits * head_dim, ml + rh * splits * 2, splits, nullptr, out + rh * head_dim,
                      head_dim);
  }
}

std::atomic<int> g_whisper_sms{-1};

}  // namespace

int launch_whisper_dec_attn(DevPtr q, DevPtr qbias, DevPtr kcache, DevPtr vcache, DevPtr idx, DevPtr lens, DevPtr out,
                            DevPtr partial, std::uint32_t kv_len, std::uint32_t a, std::uint32_t b,
                            std::uint32_t heads, std::uint32_t head_dim, std::uint32_t rows, float scale,
                            std::int32_t cache_type, StreamHandle s) {
  if (heads == 0 || head_dim == 0 || rows == 0) return 0;
  if (head_dim % 64 != 0 || head_dim > 128) return 1;
  std::uint32_t splits = 1;
  if (partial != 0) {
    int sms = g_whisper_sms.load();
    if (sms < 0) {
      sms = device_sm_count();
      if (sms < 1) sms = 64;
      g_whisper_sms.store(sms);
    }
    std::uint32_t p = std::max<std::uint32_t>(2u * static_cast<std::uint32_t>(sms) / (heads * rows), 1u);
    p = std::min(kv_len / 128, p);
    splits = p == 0 ? 1 : std::min(p, 32u);
  }
  const QlWhisperAttn args{F(q),           F(qbias), reinterpret_cast<const void*>(kcache),
                           reinterpret_cast<const void*>(vcache), U(idx), U(lens),
                           reinterpret_cast<std::uint16_t*>(out), reinterpret_cast<float*>(partial),
                           kv_len, a, b, heads, head_dim, splits, scale, kv_elem_of(static_cast<std::uint32_t>(cache_type))};
  const bool e4m3 = cache_type == 1;
  const Kernel<QlWhisperAttn>* k = nullptr;
  if (head_dim == 64) {
    k = e4m3 ? &named_kernel<"k1422<2,e4m3>", &whisper_attn_body, 2112, 256>()
             : &named_kernel<"k1422<2,f16>", &whisper_attn_body, 2112, 256>();
  } else {
    k = e4m3 ? &named_kernel<"k1422<4,e4m3>", &whisper_attn_body, 4160, 256>()
             : &named_kernel<"k1422<4,f16>", &whisper_attn_body, 4160, 256>();
  }
  launch_plain(*k, Dim3{heads, rows, splits}, kBlock256, 0, s, args);
  if (splits > 1) {
    if (const int st = rt::cuda_get_last_error(); st != 0) return st;
    static const auto combine = make_kernel("k1421", 0, 0, &whisper_combine_body);
    launch_plain(combine, Dim3{heads, rows, 1}, Dim3{128, 1, 1}, 0, s, static_cast<const float*>(F(partial)),
                 reinterpret_cast<std::uint16_t*>(out), head_dim, heads, splits);
  }
  return rt::cuda_get_last_error();
}

// ---- cross-attention probabilities ---------------------------------------------------

namespace {

// Selection x (of gx) names the head i1[x]; row y (of gy) the cross-store slot
// i2[y]. probs[(x x gy + y) x g + j] = softmax over the g encoded positions of
// scale x (q + qbias) . k_j, q row y of f values, the store h positions per slot.
struct QlXattnProbs {
  const float* q;
  const float* qbias;
  const void* k;
  const std::uint32_t* i1;
  const std::uint32_t* i2;
  float* probs;
  std::uint32_t f, g, h, head_dim, gx;
  float scale;
  KvElem elem;
};

void xattn_probs_body(const BlockRange& r, QlXattnProbs a) {
  const std::uint32_t d = a.head_dim;
  thread_local std::vector<float> qb, kb;
  if (qb.size() < d) {
    qb.resize(d);
    kb.resize(d);
  }
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 i = r.block_idx(blk);
    const std::uint32_t head = a.i1[i.x], slot = a.i2[i.y];
    for (std::uint32_t j = 0; j < d; ++j)
      qb[j] = a.q[std::uint64_t{i.y} * a.f + std::uint64_t{head} * d + j] +
              (a.qbias ? a.qbias[std::uint64_t{head} * d + j] : 0.0f);
    float* p = a.probs + (std::uint64_t{i.x} * r.grid.y + i.y) * a.g;
    float m = -INFINITY;
    for (std::uint32_t j = 0; j < a.g; ++j) {
      kv_load(a.k, a.elem, (std::uint64_t{slot} * a.h + j) * a.f + std::uint64_t{head} * d, kb.data(), d);
      p[j] = simd::dot(qb.data(), kb.data(), d) * a.scale;
      m = std::max(m, p[j]);
    }
    double l = 0;
    for (std::uint32_t j = 0; j < a.g; ++j) l += (p[j] = std::exp(p[j] - m));
    for (std::uint32_t j = 0; j < a.g; ++j) p[j] = static_cast<float>(p[j] / l);
  }
}

}  // namespace

int launch_whisper_xattn_probs(DevPtr q, DevPtr qbias, DevPtr kcache, DevPtr i1, DevPtr i2, DevPtr probs,
                               std::uint32_t f, std::uint32_t g, std::uint32_t h, std::uint32_t head_dim,
                               std::uint32_t gx, std::uint32_t gy, float scale, std::int32_t cache_type,
                               StreamHandle s) {
  if (gy == 0 || gx == 0 || g == 0 || h == 0 || head_dim == 0) return 0;
  if (head_dim > 128) return 1;
  const QlXattnProbs args{F(q),  F(qbias), reinterpret_cast<const void*>(kcache), U(i1), U(i2),
                          reinterpret_cast<float*>(probs), f, g, h, head_dim, gx, scale,
                          kv_elem_of(static_cast<std::uint32_t>(cache_type))};
  const auto& k = cache_type == 1 ? named_kernel<"k1445<e4m3>", &xattn_probs_body, 576, 256>()
                                  : named_kernel<"k1445<f16>", &xattn_probs_body, 576, 256>();
  launch_plain(k, Dim3{gx, gy, 1}, kBlock256, 0, s, args);
  return rt::cuda_get_last_error();
}

// ---- QKV splits and cache stores --------------------------------------------------------

namespace {

void add_bias(float* dst, const float* src, const float* bias, std::uint32_t n) {
  if (bias != nullptr) {
    simd::add(dst, src, bias, n);
  } else {
    std::memcpy(dst, src, sizeof(float) * n);
  }
}

float* row_buffer(std::uint32_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf.data();
}

// Row r: q = qkv[0, w) + bias_q; k = qkv[w, 2w) stored at (slot i2[r],
// position i1[r]) of the self cache of c positions per slot; v likewise with
// bias_v.
template <KvElem E>
void k1438(const BlockRange& r, const float* qkv, const float* bias_q, const float* bias_v, float* q,
           std::uint8_t* kcache, std::uint8_t* vcache, const std::uint32_t* i1, const std::uint32_t* i2,
           std::uint32_t width, std::uint32_t c) {
  float* buf = row_buffer(width);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const float* src = qkv + row * 3 * width;
    add_bias(q + row * width, src, bias_q, width);
    const std::uint64_t at = (std::uint64_t{i2[row]} * c + i1[row]) * width;
    kv_store(kcache, E, at, src + width, width);
    add_bias(buf, src + 2 * width, bias_v, width);
    kv_store(vcache, E, at, buf, width);
  }
}

void k1426(const BlockRange& r, const float* qkv, const float* bias_q, const float* bias_v, float* q, float* k,
           float* v, std::uint32_t width) {
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const float* src = qkv + row * 3 * width;
    add_bias(q + row * width, src, bias_q, width);
    std::memcpy(k + row * width, src + width, sizeof(float) * width);
    add_bias(v + row * width, src + 2 * width, bias_v, width);
  }
}

// Block (r, y): columns [y x ceil(a / gy), ...) of source row r (a values,
// + bias) go to cache row pos[r], c elements apart.
template <KvElem E>
void k1431(const BlockRange& r, const float* src, const float* bias, std::uint8_t* cache, const std::uint32_t* pos,
           std::uint32_t rows, std::uint32_t a, std::uint32_t c) {
  (void)rows;
  float* buf = row_buffer(a);
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 i = r.block_idx(blk);
    const std::uint32_t per = (a + r.grid.y - 1) / r.grid.y, c0 = i.y * per, c1 = std::min(a, c0 + per);
    if (c0 >= c1) continue;
    const float* row = src + std::uint64_t{i.x} * a;
    for (std::uint32_t j = c0; j < c1; ++j) buf[j - c0] = row[j] + (bias ? bias[j] : 0.0f);
    kv_store(cache, E, std::uint64_t{pos[i.x]} * c + c0, buf, c1 - c0);
  }
}

// Block (row, y): group y of the row (a values at y x a of a row `stride`
// long, + bias[y x a + i]) into cache dst[y]. The rows are count windows of
// F = rows / count frames; frame f of window w goes to row idx[w] x F + f.
template <KvElem E>
void k1429(const BlockRange& r, const float* src, const float* bias, const std::uint64_t* dst,
           const std::uint32_t* idx, std::uint32_t a, std::uint32_t stride, std::uint32_t c, std::uint32_t count) {
  (void)c;
  float* buf = row_buffer(a);
  const std::uint32_t rows = r.grid.x, frames = std::max<std::uint32_t>(1, rows / std::max<std::uint32_t>(1, count));
  for (std::uint64_t blk = r.begin; blk < r.end; ++blk) {
    const Dim3 i = r.block_idx(blk);
    const std::uint32_t w = i.x / frames, f = i.x % frames;
    add_bias(buf, src + std::uint64_t{i.x} * stride + std::uint64_t{i.y} * a, bias ? bias + std::uint64_t{i.y} * a : nullptr,
             a);
    kv_store(reinterpret_cast<void*>(dst[i.y]), E, (std::uint64_t{idx[w]} * frames + f) * a, buf, a);
  }
}

}  // namespace

int launch_whisper_qkv_split(DevPtr qkv, DevPtr bias_q, DevPtr bias_v, DevPtr q, DevPtr kcache, DevPtr vcache,
                             DevPtr i1, DevPtr i2, std::uint32_t width, std::uint32_t c, std::uint32_t rows,
                             std::int32_t cache_type, StreamHandle s) {
  // A cache of no positions per slot has no place for any row.
  if (rows == 0 || width == 0 || c == 0) return 0;
  auto B = [](DevPtr p) { return reinterpret_cast<std::uint8_t*>(p); };
  if (cache_type == 1) {
    static const auto k = make_kernel("k1438<e4m3>", 0, 0, &k1438<KvElem::E4M3>);
    launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, F(qkv), F(bias_q), F(bias_v), reinterpret_cast<float*>(q),
                 B(kcache), B(vcache), U(i1), U(i2), width, c);
  } else {
    static const auto k = make_kernel("k1438<f16>", 0, 0, &k1438<KvElem::F16>);
    launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, F(qkv), F(bias_q), F(bias_v), reinterpret_cast<float*>(q),
                 B(kcache), B(vcache), U(i1), U(i2), width, c);
  }
  return rt::cuda_get_last_error();
}

int launch_whisper_enc_qkv_split(DevPtr qkv, DevPtr bias_q, DevPtr bias_v, DevPtr q, DevPtr k, DevPtr v,
                                 std::uint32_t width, std::uint32_t rows, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto kk = make_kernel("k1426", 0, 0, &k1426);
  launch_plain(kk, Dim3{rows, 1, 1}, kBlock256, 0, s, F(qkv), F(bias_q), F(bias_v), reinterpret_cast<float*>(q),
               reinterpret_cast<float*>(k), reinterpret_cast<float*>(v), width);
  return rt::cuda_get_last_error();
}

int launch_whisper_kv_append(DevPtr src, DevPtr bias, DevPtr cache, DevPtr pos, std::uint32_t rows, std::uint32_t a,
                             std::uint32_t c, std::uint32_t gy, std::int32_t cache_type, StreamHandle s) {
  if (rows == 0 || a == 0 || gy == 0) return 0;
  auto* dst = reinterpret_cast<std::uint8_t*>(cache);
  if (cache_type == 1) {
    static const auto k = make_kernel("k1431<e4m3>", 0, 0, &k1431<KvElem::E4M3>);
    launch_plain(k, Dim3{rows, gy, 1}, kBlock256, 0, s, F(src), F(bias), dst, U(pos), rows, a, c);
  } else {
    static const auto k = make_kernel("k1431<f16>", 0, 0, &k1431<KvElem::F16>);
    launch_plain(k, Dim3{rows, gy, 1}, kBlock256, 0, s, F(src), F(bias), dst, U(pos), rows, a, c);
  }
  return rt::cuda_get_last_error();
}

namespace {
int kv_store(DevPtr src, DevPtr bias, DevPtr dst, DevPtr idx, std::uint32_t rows, std::uint32_t a, std::uint32_t b,
             std::uint32_t c, std::int32_t cache_type, std::uint32_t count, StreamHandle s) {
  if (rows == 0 || a == 0 || b == 0) return 0;
  const auto* table = reinterpret_cast<const std::uint64_t*>(dst);
  if (cache_type == 1) {
    static const auto k = make_kernel("k1429<e4m3>", 0, 0, &k1429<KvElem::E4M3>);
    launch_plain(k, Dim3{rows, b, 1}, kBlock256, 0, s, F(src), F(bias), table, U(idx), a, a * b, c, count);
  } else {
    static const auto k = make_kernel("k1429<f16>", 0, 0, &k1429<KvElem::F16>);
    launch_plain(k, Dim3{rows, b, 1}, kBlock256, 0, s, F(src), F(bias), table, U(idx), a, a * b, c, count);
  }
  return rt::cuda_get_last_error();
}
}  // namespace

int launch_whisper_kv_store_slots(DevPtr src, DevPtr bias, DevPtr dst, DevPtr idx, std::uint32_t rows,
                                  std::uint32_t a, std::uint32_t b, std::uint32_t c, std::int32_t cache_type,
                                  std::uint32_t count, StreamHandle s) {
  if (count == 0) return -1;
  return kv_store(src, bias, dst, idx, rows, a, b, c, cache_type, count, s);
}

int launch_whisper_kv_store(DevPtr src, DevPtr bias, DevPtr dst, DevPtr idx, std::uint32_t rows, std::uint32_t a,
                            std::uint32_t b, std::uint32_t c, std::int32_t cache_type, StreamHandle s) {
  return kv_store(src, bias, dst, idx, rows, a, b, c, cache_type, rows, s);
}

// ---- embeddings, norms, activation ----------------------------------------------------

namespace {

void k1424(const BlockRange& r, const float* tok, const float* pos_table, const std::uint32_t* tokens,
           const std::uint32_t* positions, float* out, std::uint32_t width) {
  for (std::uint64_t row = r.begin; row < r.end; ++row)
    simd::add(out + row * width, tok + std::uint64_t{tokens[row]} * width,
              pos_table + std::uint64_t{positions[row]} * width, width);
}

void k1435(const BlockRange& r, const float* x, const float* gamma, const float* beta, std::uint16_t* out,
           std::uint32_t width, float eps) {
  float* buf = row_buffer(width);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    layer_norm_row(x + row * width, gamma, beta, eps, width, buf);
    simd::f32_to_f16(out + row * width, buf, width);
  }
}

void k1440(const BlockRange& r, float* x, const float* delta, const float* bias, const float* gamma,
           const float* beta, std::uint16_t* out, std::uint32_t width, float eps) {
  float* buf = row_buffer(width);
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* xr = x + row * width;
    simd::add(xr, xr, delta + row * width, width);
    if (bias != nullptr) simd::add(xr, xr, bias, width);
    layer_norm_row(xr, gamma, beta, eps, width, buf);
    simd::f32_to_f16(out + row * width, buf, width);
  }
}

void k1419(const BlockRange& r, const float* x, const float* bias, std::uint16_t* out, std::uint32_t width,
           std::uint64_t n) {
  const std::uint64_t t = r.threads();
  for (std::uint64_t i = r.begin * t; i < std::min(n, r.end * t); ++i)
    out[i] = numeric::f32_to_f16(gelu_erf(x[i] + bias[i % width]));
}

}  // namespace

int launch_whisper_embed_pos(DevPtr tok_table, DevPtr pos_table, DevPtr tokens, DevPtr positions, DevPtr out,
                             std::uint32_t width, std::uint32_t rows, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k1424", 0, 0, &k1424);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, F(tok_table), F(pos_table), U(tokens), U(positions),
               reinterpret_cast<float*>(out), width);
  return rt::cuda_get_last_error();
}

int launch_whisper_ln_f16(DevPtr x, DevPtr gamma, DevPtr beta, DevPtr out, std::uint32_t rows, std::uint32_t width,
                          float eps, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k1435", 400, 0, &k1435);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, F(x), F(gamma), F(beta), reinterpret_cast<std::uint16_t*>(out),
               width, eps);
  return rt::cuda_get_last_error();
}

int launch_whisper_res_ln_f16(DevPtr x, DevPtr delta, DevPtr bias, DevPtr gamma, DevPtr beta, DevPtr out,
                              std::uint32_t rows, std::uint32_t width, float eps, StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k1440", 400, 0, &k1440);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<float*>(x), F(delta), F(bias), F(gamma),
               F(beta), reinterpret_cast<std::uint16_t*>(out), width, eps);
  return rt::cuda_get_last_error();
}

int launch_whisper_bias_gelu_f16(DevPtr x, DevPtr bias, DevPtr out, std::uint32_t rows, std::uint32_t width,
                                 StreamHandle s) {
  if (rows == 0 || width == 0) return 0;
  static const auto k = make_kernel("k1419", 0, 0, &k1419);
  const std::uint64_t n = std::uint64_t{rows} * width;
  launch_plain(k, Dim3{static_cast<std::uint32_t>((n + 255) / 256), 1, 1}, kBlock256, 0, s, F(x), F(bias),
               reinterpret_cast<std::uint16_t*>(out), width, n);
  return rt::cuda_get_last_error();
}

// ---- timestamp rules ---------------------------------------------------------------------

namespace {

// history holds two values per row: flags (bit 0 the last token was a
// timestamp, bit 1 the one before was a timestamp or there was none, bit 2
// nothing sampled yet) and the lowest timestamp id the next token may take
// (0: no bound). c: the first special id (ids below are text); d: the
// no-timestamps id; e: the first timestamp id; f: the most timestamp steps
// the first timestamp may take.
void k1443(const BlockRange& r, float* logits, const std::uint32_t* history, std::uint32_t vocab, std::uint32_t c,
           std::uint32_t d, std::uint32_t e, std::uint32_t f) {
  constexpr float kNeg = -INFINITY;
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float* l = logits + row * vocab;
    const std::uint32_t flags = history[2 * row], lowest = history[2 * row + 1];
    l[d] = kNeg;
    if (flags & 4u) {
      std::fill(l, l + e, kNeg);  // the first token is a timestamp
      const std::uint64_t last = std::uint64_t{e} + f;
      if (last + 1 < vocab) std::fill(l + last + 1, l + vocab, kNeg);
    } else {
      if (flags & 1u) {
        if (flags & 2u) {
          std::fill(l + e, l + vocab, kNeg);  // a pair just closed: text comes next
        } else {
          std::fill(l, l + c, kNeg);  // an open pair: a timestamp or the end
        }
      }
      if (lowest > e) std::fill(l + e, l + std::min(lowest, vocab), kNeg);  // timestamps never decrease
    }
    // Text is forbidden when the timestamps together are likelier than the
    // best text token.
    float mt = kNeg, mx = kNeg;
    for (std::uint32_t i = e; i < vocab; ++i) mt = std::max(mt, l[i]);
    for (std::uint32_t i = 0; i < c; ++i) mx = std::max(mx, l[i]);
    if (mt == kNeg || mx == kNeg) continue;
    const float m = std::max(mt, mx);
    double z = 0, ts = 0;
    for (std::uint32_t i = 0; i < vocab; ++i) {
      const double p = l[i] == kNeg ? 0.0 : std::exp(double(l[i]) - m);
      z += p;
      if (i >= e) ts += p;
    }
    if (std::log(ts / z) > double(mx) - m - std::log(z)) std::fill(l, l + c, kNeg);
  }
}

}  // namespace

int launch_whisper_ts_rules(DevPtr logits, DevPtr history, std::uint32_t rows, std::uint32_t vocab, std::uint32_t c,
                            std::uint32_t d, std::uint32_t e, std::uint32_t f, StreamHandle s) {
  if (rows == 0 || vocab == 0) return 0;
  if (c >= vocab || d >= vocab || e >= vocab) return 1;
  static const auto k = make_kernel("k1443", 112, 0, &k1443);
  launch_plain(k, Dim3{rows, 1, 1}, kBlock256, 0, s, reinterpret_cast<float*>(logits), U(history), vocab, c, d, e, f);
  return rt::cuda_get_last_error();
}

void reset_whisper_for_testing() { g_whisper_sms.store(-1); }

}  // namespace quillet::packs::cuda
