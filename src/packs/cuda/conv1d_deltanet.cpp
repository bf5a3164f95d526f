// Short causal convolutions of the gated-DeltaNet layers: whole fresh runs
// (plain, split into q/k/v heads, packed sequences), one decode step per
// window or per slot, continuing chunks over an extended window, and the
// window commit and store after verification or a packed run. Every output is
// SiLU of the depthwise convolution; windows hold the last width - 1 inputs,
// oldest row first (recurrent_state.hpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "numeric/float_formats.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using rec::F;
using rec::U;
using rec::W;

namespace {


using rec::flat_span;

// silu of channel c's convolution for the token whose newest input is row
// `last` of a timeline; rows before `first` read zero.
inline float conv_at(const float* x, std::uint64_t stride, const float* taps, std::int64_t first, std::int64_t last,
                     std::uint32_t width, std::uint64_t c) {
  float acc = 0.0f;
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::int64_t row = last - (static_cast<std::int64_t>(width) - 1) + j;
    if (row >= first) acc += taps[j] * x[static_cast<std::uint64_t>(row) * stride + c];
  }
  return rec::silu_f(acc);
}

void k0208(const BlockRange& r, const float* x, const float* w, float* out, std::uint32_t tokens,
           std::uint32_t channels, std::int32_t width) {
  const std::uint64_t n = std::uint64_t{tokens} * channels;
  const auto [lo, hi] = flat_span(r, n);
  const std::uint32_t kw = width > 0 ? static_cast<std::uint32_t>(width) : 0;
  for (std::uint64_t i = lo; i < hi; ++i) {
    const std::uint64_t t = i / channels, c = i % channels;
    out[i] = kw == 0 ? 0.0f : conv_at(x, channels, w + c * kw, 0, static_cast<std::int64_t>(t), kw, c);
  }
}

// Output of the qkv convolution forms: q and k of a key head written to the
// value heads it serves (or once, compact), unit length; v as f32 or bf16.
inline void put_v(float* v, std::uint64_t i, float x) { v[i] = x; }
inline void put_v(rec::Bf16* v, std::uint64_t i, float x) { v[i].bits = numeric::f32_to_bf16(x); }

struct QkvDims {
  std::uint32_t hk, hv, d, width;
  std::uint64_t channels() const { return dn_mixed_channels(hk, hv, d); }
};

// Convolves the d channels starting at `c0` for token `t` of a sequence whose
// first row is `first`, into tmp.
inline void conv_head(const float* x, const float* w, const QkvDims& dm, std::uint64_t c0, std::int64_t first,
                      std::int64_t t, float* tmp) {
  const std::uint64_t C = dm.channels();
  for (std::uint32_t i = 0; i < dm.d; ++i)
    tmp[i] = conv_at(x, C, w + (c0 + i) * dm.width, first, t, dm.width, c0 + i);
}

// The q and k of key head kh at token t, unit length, written for value heads
// [h_lo, h_hi) of an output row of `out_heads` heads.
inline void emit_qk(const float* x, const float* w, const QkvDims& dm, std::uint32_t kh, std::int64_t first,
                    std::int64_t t, std::uint64_t out_row, std::uint32_t out_heads, std::uint32_t h_lo,
                    std::uint32_t h_hi, float* q, float* k) {
  float tmp[128], unit[128];
  for (int part = 0; part < 2; ++part) {
    const std::uint64_t c0 = (part == 0 ? std::uint64_t{kh} : std::uint64_t{dm.hk} + kh) * dm.d;
    conv_head(x, w, dm, c0, first, t, tmp);
    rec::l2_unit(tmp, unit, dm.d);
    float* dst = part == 0 ? q : k;
    for (std::uint32_t h = h_lo; h < h_hi; ++h)
      std::copy_n(unit, dm.d, dst + (out_row * out_heads + h) * dm.d);
  }
}

template <class V>
inline void emit_v(const float* x, const float* w, const QkvDims& dm, std::uint32_t h, std::int64_t first,
                   std::int64_t t, std::uint64_t out_row, V* v) {
  float tmp[128];
  conv_head(x, w, dm, (2ull * dm.hk + h) * dm.d, first, t, tmp);
  for (std::uint32_t i = 0; i < dm.d; ++i) put_v(v, (out_row * dm.hv + h) * dm.d + i, tmp[i]);
}

// Once on: blocks (key heads + value heads, tokens).
template <class V>
void k0212(const BlockRange& r, const float* x, const float* w, float* q, float* k, V* v, std::uint32_t hk,
           std::uint32_t hv, std::uint32_t d, std::int32_t width) {
  const QkvDims dm{hk, hv, d, static_cast<std::uint32_t>(std::max(width, 0))};
  const std::uint32_t per = hv / hk;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::int64_t t = idx.y;
    if (idx.x < hk)
      emit_qk(x, w, dm, idx.x, 0, t, static_cast<std::uint64_t>(t), hv, idx.x * per, (idx.x + 1) * per, q, k);
    else
      emit_v(x, w, dm, idx.x - hk, 0, t, static_cast<std::uint64_t>(t), v);
  }
}

// Once off: blocks (value heads, tokens); each computes its key head's q and k
// again.
template <class V>
void k0211(const BlockRange& r, const float* x, const float* w, float* q, float* k, V* v, std::uint32_t hk,
           std::uint32_t hv, std::uint32_t d, std::int32_t width) {
  const QkvDims dm{hk, hv, d, static_cast<std::uint32_t>(std::max(width, 0))};
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::int64_t t = idx.y;
    const std::uint32_t h = idx.x;
    emit_qk(x, w, dm, dn_key_head(h, hk, hv), 0, t, static_cast<std::uint64_t>(t), hv, h, h + 1, q, k);
    emit_v(x, w, dm, h, 0, t, static_cast<std::uint64_t>(t), v);
  }
}

// Packed sequences: table entries (sequence's first token, its count, piece
// offset, slot), one per piece of at most 64 tokens, in packed order, covering
// every token. Token t's entry is at or after entry t / 64.
inline std::int64_t sequence_start(const std::uint32_t* table, std::uint64_t t) {
  for (std::uint64_t e = t / 64;; ++e) {
    const std::uint32_t* ent = table + e * 4;
    const std::uint64_t piece = std::uint64_t{ent[0]} + ent[2];
    const std::uint64_t len = std::min<std::uint64_t>(64, ent[1] - std::min(ent[1], ent[2]));
    if (t >= piece && t < piece + len) return ent[0];
    if (piece > t || len == 0) return static_cast<std::int64_t>(t);  // uncovered: no history
  }
}

template <bool Compact>
void k0215(const BlockRange& r, const float* x, const float* w, const std::uint32_t* table, float* q, float* k,
           float* v, std::uint32_t hk, std::uint32_t hv, std::uint32_t d, std::int32_t width) {
  const QkvDims dm{hk, hv, d, static_cast<std::uint32_t>(std::max(width, 0))};
  const std::uint32_t per = hv / hk;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::int64_t t = idx.y;
    const std::int64_t first = sequence_start(table, static_cast<std::uint64_t>(t));
    if (idx.x < hk) {
      if (Compact)
        emit_qk(x, w, dm, idx.x, first, t, static_cast<std::uint64_t>(t), hk, idx.x, idx.x + 1, q, k);
      else
        emit_qk(x, w, dm, idx.x, first, t, static_cast<std::uint64_t>(t), hv, idx.x * per, (idx.x + 1) * per, q, k);
    } else {
      emit_v(x, w, dm, idx.x - hk, first, t, static_cast<std::uint64_t>(t), v);
    }
  }
}

// One decode step of channel c: convolve window rows then x, shift x in.
inline float step_channel(float* win, std::uint64_t stride, float xc, const float* taps, std::uint32_t width) {
  const std::uint32_t hist = width == 0 ? 0 : width - 1;
  float acc = 0.0f;
  for (std::uint32_t j = 0; j < hist; ++j) acc += taps[j] * win[j * stride];
  if (width > 0) acc += taps[hist] * xc;
  for (std::uint32_t j = 0; j + 1 < hist; ++j) win[j * stride] = win[(j + 1) * stride];
  if (hist > 0) win[(hist - 1) * stride] = xc;
  return rec::silu_f(acc);
}

void k0227(const BlockRange& r, float* window, const float* x, const float* w, float* out, std::uint32_t channels,
           std::int32_t width) {
  const auto [lo, hi] = flat_span(r, channels);
  const std::uint32_t kw = width > 0 ? static_cast<std::uint32_t>(width) : 0;
  for (std::uint64_t c = lo; c < hi; ++c) out[c] = step_channel(window + c, channels, x[c], w + c * kw, kw);
}

// Blocks (channel blocks, rows); row r reads x + r x pitch and the window of
// slot slots[r].
void conv_step_rows(const BlockRange& r, float* windows, const float* x, const float* w, float* out,
                    const std::uint32_t* slots, std::uint32_t channels, std::uint32_t width, std::uint32_t pitch,
                    std::uint32_t per_thread) {
  const std::uint64_t span = std::uint64_t{r.threads()} * per_thread;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const std::uint64_t lo = std::min<std::uint64_t>(idx.x * span, channels);
    const std::uint64_t hi = std::min<std::uint64_t>(lo + span, channels);
    float* win = windows + conv_window_offset(slots[row], width, channels);
    const float* xr = x + row * pitch;
    float* o = out + row * channels;
    for (std::uint64_t c = lo; c < hi; ++c) o[c] = step_channel(win + c, channels, xr[c], w + c * width, width);
  }
}

// Four channels a thread (width 4).
void k0230(const BlockRange& r, float* windows, const float* x, const float* w, float* out,
           const std::uint32_t* slots, std::uint32_t quads, std::uint32_t pitch4) {
  conv_step_rows(r, windows, x, w, out, slots, quads * 4, 4, pitch4 * 4, 4);
}
void k0231(const BlockRange& r, float* windows, const float* x, const float* w, float* out,
           const std::uint32_t* slots, std::uint32_t channels, std::uint32_t width, std::uint32_t pitch) {
  conv_step_rows(r, windows, x, w, out, slots, channels, width, pitch, 1);
}

// Blocks (element blocks, rows): ext row r = window of slots[r], then x rows.
void k0224(const BlockRange& r, const float* windows, const std::uint32_t* slots, const float* x, float* ext,
           std::uint32_t hist, std::uint32_t tokens, std::uint32_t channels) {
  const std::uint64_t per_row = std::uint64_t{hist + tokens} * channels;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const auto [lo, hi] = rec::block_span(r, idx.x, per_row);
    const float* win = windows + std::uint64_t{slots[row]} * hist * channels;
    const float* xr = x + row * tokens * channels;
    float* e = ext + row * per_row;
    const std::uint64_t split = std::uint64_t{hist} * channels;
    for (std::uint64_t i = lo; i < hi; ++i) e[i] = i < split ? win[i] : xr[i - split];
  }
}

// out[r][t] = silu of the convolution over ext rows t .. t + hist of row r.
void k0220(const BlockRange& r, const float* ext, const float* w, float* out, std::uint32_t hist, std::uint32_t tokens,
           std::uint32_t channels, std::int32_t width) {
  const std::uint64_t per_row = std::uint64_t{tokens} * channels;
  const std::uint32_t kw = static_cast<std::uint32_t>(width);
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const auto [lo, hi] = rec::block_span(r, idx.x, per_row);
    const float* e = ext + row * std::uint64_t{hist + tokens} * channels;
    for (std::uint64_t i = lo; i < hi; ++i) {
      const std::uint64_t t = i / channels, c = i % channels;
      out[row * per_row + i] = conv_at(e, channels, w + c * kw, 0, static_cast<std::int64_t>(t + hist), kw, c);
    }
  }
}

// The window of slots[r] becomes ext rows accepted[r] .. accepted[r] + hist - 1.
void k0222(const BlockRange& r, const float* ext, float* windows, const std::uint32_t* slots,
           const std::uint32_t* accepted, std::uint32_t hist, std::int32_t tokens, std::uint32_t channels) {
  const std::uint64_t span = std::uint64_t{hist} * channels;
  const std::uint32_t t_max = static_cast<std::uint32_t>(std::max(tokens, 0));
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const auto [lo, hi] = rec::block_span(r, idx.x, span);
    const std::uint32_t acc = std::min(accepted[row], t_max);  // never past the row's tokens
    const float* e = ext + row * std::uint64_t{hist + t_max} * channels + std::uint64_t{acc} * channels;
    float* win = windows + std::uint64_t{slots[row]} * span;
    for (std::uint64_t i = lo; i < hi; ++i) win[i] = e[i];
  }
}

// Entry s (first token, count, slot, 0): the sequence's last hist rows become
// its slot's window; rows before the sequence's first token are zero.
void k0234(const BlockRange& r, const float* x, const std::uint32_t* table, float* windows, std::uint32_t hist,
           std::uint32_t channels) {
  const std::uint64_t span = std::uint64_t{hist} * channels;
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t* ent = table + std::uint64_t{idx.y} * 4;
    const std::int64_t first = ent[0], count = ent[1];
    const auto [lo, hi] = rec::block_span(r, idx.x, span);
    float* win = windows + std::uint64_t{ent[2]} * span;
    for (std::uint64_t i = lo; i < hi; ++i) {
      const std::int64_t j = static_cast<std::int64_t>(i / channels);
      const std::int64_t src = first + count - static_cast<std::int64_t>(hist) + j;
      win[i] = src >= first ? x[static_cast<std::uint64_t>(src) * channels + i % channels] : 0.0f;
    }
  }
}

#define QL_KERNEL(name, id, ...)                               \
  const auto& kernel_##name() {                                \
    static const auto k = make_kernel(id, 0, 0, &__VA_ARGS__); \
    return k;                                                  \
  }
QL_KERNEL(k0208, "k0208", k0208)
QL_KERNEL(k0212f, "k0212<float>", k0212<float>)
QL_KERNEL(k0212b, "k0212<__nv_bfloat16>", k0212<rec::Bf16>)
QL_KERNEL(k0211f, "k0211<float>", k0211<float>)
QL_KERNEL(k0213b, "k0213<__nv_bfloat16>", k0211<rec::Bf16>)
QL_KERNEL(k0215n, "k0215<false>", k0215<false>)
QL_KERNEL(k0215c, "k0215<true>", k0215<true>)
QL_KERNEL(k0227, "k0227", k0227)
QL_KERNEL(k0230, "k0230", k0230)
QL_KERNEL(k0231, "k0231", k0231)
QL_KERNEL(k0224, "k0224", k0224)
QL_KERNEL(k0220, "k0220", k0220)
QL_KERNEL(k0222, "k0222", k0222)
QL_KERNEL(k0234, "k0234", k0234)
#undef QL_KERNEL

std::atomic<int> g_qkv_once{-1};
std::atomic<int> g_no_conv_v4{-1};
std::atomic<unsigned> g_witnessed{0};  // one bit per witness line

bool conv_qkv_once_enabled() {
  int v = g_qkv_once.load(std::memory_order_acquire);
  if (v < 0) {
    const char* s = read_env_switch("QUILLET_CONV_QKV_ONCE");
    v = (s == nullptr || std::atoi(s) != 0) ? 1 : 0;
    g_qkv_once.store(v, std::memory_order_release);
  }
  return v == 1;
}

bool no_conv_v4() {
  int v = g_no_conv_v4.load(std::memory_order_acquire);
  if (v < 0) {
    v = switch_present("QUILLET_NO_CONV_V4") ? 1 : 0;
    g_no_conv_v4.store(v, std::memory_order_release);
  }
  return v == 1;
}

void witness(unsigned bit, const char* line) {
  if (!switch_present("QUILLET_ROUTE_WITNESS")) return;
  if ((g_witnessed.fetch_or(1u << bit) & (1u << bit)) == 0) std::fprintf(stderr, "%s", line);
}

// Shape checks of the qkv forms: 0 nothing to do, 1 refused, -1 go on.
int qkv_checks(std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d) {
  if (tokens == 0 || hv == 0 || d == 0) return 0;
  if (d > 128 || d % 32 != 0) return 1;
  if (tokens < 0 || hk <= 0 || hv < 0 || hv % hk != 0) return 1;
  return -1;
}

}  // namespace

int launch_causal_conv1d_silu(DevPtr x, DevPtr w, DevPtr out, std::uint32_t tokens, std::uint32_t channels,
                              std::int32_t width, StreamHandle s) {
  const std::uint64_t n = std::uint64_t{tokens} * channels;
  if (n == 0) return 0;
  launch_plain(kernel_k0208(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), 1, 1}, kBlock256, 0, s, F(x), F(w),
               W(out), tokens, channels, width);
  return rt::cuda_get_last_error();
}

namespace {
template <class V, class Once, class Off>
int conv_qkv(const Once& once, const Off& off, DevPtr x, DevPtr w, DevPtr q, DevPtr k, DevPtr v,
             std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width,
             unsigned witness_bit, const char* line_once, const char* line_off, StreamHandle s) {
  if (int c = qkv_checks(tokens, hk, hv, d); c >= 0) return c;
  const bool on = conv_qkv_once_enabled();
  witness(witness_bit + (on ? 0 : 1), on ? line_once : line_off);
  const std::uint32_t gx = on ? static_cast<std::uint32_t>(hk + hv) : static_cast<std::uint32_t>(hv);
  launch_plain(on ? once : off, Dim3{gx, static_cast<std::uint32_t>(tokens), 1}, Dim3{d, 1, 1}, 0, s, F(x), F(w),
               W(q), W(k), reinterpret_cast<V*>(v), static_cast<std::uint32_t>(hk), static_cast<std::uint32_t>(hv), d,
               width);
  return rt::cuda_get_last_error();
}
}  // namespace

int launch_causal_conv1d_silu_qkv(DevPtr x, DevPtr w, DevPtr q, DevPtr k, DevPtr v, std::int32_t tokens,
                                  std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width,
                                  StreamHandle s) {
  return conv_qkv<float>(kernel_k0212f(), kernel_k0211f(), x, w, q, k, v, tokens, hk, hv, d, width, 0,
                         "ql route: conv1d_silu_qkv fused (once)\n", "ql route: conv1d_silu_qkv fused\n", s);
}

int launch_causal_conv1d_silu_qkv_b16(DevPtr x, DevPtr w, DevPtr q, DevPtr k, DevPtr v, std::int32_t tokens,
                                      std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width,
                                      StreamHandle s) {
  return conv_qkv<rec::Bf16>(kernel_k0212b(), kernel_k0213b(), x, w, q, k, v, tokens, hk, hv, d, width, 2,
                             "ql route: conv1d_silu_qkv v-b16 (once)\n", "ql route: conv1d_silu_qkv v-b16\n", s);
}

namespace {
int conv_qkv_vl(bool compact, DevPtr x, DevPtr w, DevPtr table, DevPtr q, DevPtr k, DevPtr v, std::int32_t tokens,
                std::int32_t hk, std::int32_t hv, std::uint32_t d, std::int32_t width, StreamHandle s) {
  if (int c = qkv_checks(tokens, hk, hv, d); c >= 0) return c;
  const Dim3 grid{static_cast<std::uint32_t>(hk + hv), static_cast<std::uint32_t>(tokens), 1};
  const auto& kern = compact ? kernel_k0215c() : kernel_k0215n();
  launch_plain(kern, grid, Dim3{d, 1, 1}, 0, s, F(x), F(w), U(table), W(q), W(k), W(v),
               static_cast<std::uint32_t>(hk), static_cast<std::uint32_t>(hv), d, width);
  return rt::cuda_get_last_error();
}
}  // namespace

int launch_causal_conv1d_silu_qkv_vl(DevPtr x, DevPtr w, DevPtr table, DevPtr q, DevPtr k, DevPtr v,
                                     std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d,
                                     std::int32_t width, StreamHandle s) {
  return conv_qkv_vl(false, x, w, table, q, k, v, tokens, hk, hv, d, width, s);
}

int launch_causal_conv1d_silu_qkv_vl_qkc(DevPtr x, DevPtr w, DevPtr table, DevPtr q, DevPtr k, DevPtr v,
                                         std::int32_t tokens, std::int32_t hk, std::int32_t hv, std::uint32_t d,
                                         std::int32_t width, StreamHandle s) {
  return conv_qkv_vl(true, x, w, table, q, k, v, tokens, hk, hv, d, width, s);
}

int launch_conv_step(DevPtr window, DevPtr x, DevPtr w, DevPtr out, std::uint32_t channels, std::int32_t width,
                     StreamHandle s) {
  if (channels == 0) return 0;
  launch_plain(kernel_k0227(), elementwise_grid(channels), kBlock256, 0, s, W(window), F(x), F(w), W(out), channels,
               width);
  return rt::cuda_get_last_error();
}

int conv_step_slots_launch(DevPtr windows, DevPtr x, DevPtr w, DevPtr out, DevPtr slots, std::uint32_t rows,
                           std::uint32_t channels, std::uint32_t width, std::uint32_t pitch, StreamHandle s) {
  if (rows == 0 || channels == 0) return 0;
  if (width > 8) return 1;
  if (!no_conv_v4() && width == 4 && channels % 4 == 0 && pitch % 4 == 0) {
    launch_plain(kernel_k0230(), Dim3{((channels / 4) + 255) >> 8, rows, 1}, kBlock256, 0, s, W(windows), F(x), F(w),
                 W(out), U(slots), channels / 4, pitch / 4);
  } else {
    launch_plain(kernel_k0231(), Dim3{(channels + 255) >> 8, rows, 1}, kBlock256, 0, s, W(windows), F(x), F(w),
                 W(out), U(slots), channels, width, pitch);
  }
  return rt::cuda_get_last_error();
}

int launch_conv_step_slots(DevPtr windows, DevPtr x, DevPtr w, DevPtr out, DevPtr slots, std::int32_t rows,
                           std::int32_t channels, std::int32_t width, StreamHandle s) {
  return conv_step_slots_launch(windows, x, w, out, slots, static_cast<std::uint32_t>(rows),
                                static_cast<std::uint32_t>(channels), static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(channels), s);
}

int launch_conv_step_slots_s(DevPtr windows, DevPtr x, DevPtr w, DevPtr out, DevPtr slots, std::int32_t rows,
                             std::uint32_t channels, std::int32_t width, std::uint32_t pitch, StreamHandle s) {
  if (pitch < channels) return 1;
  return conv_step_slots_launch(windows, x, w, out, slots, static_cast<std::uint32_t>(rows), channels,
                                static_cast<std::uint32_t>(width), pitch, s);
}

int launch_conv_ext_build_slots(DevPtr windows, DevPtr slots, DevPtr x, DevPtr ext, std::uint32_t rows,
                                std::uint32_t hist, std::uint32_t tokens, std::uint32_t channels, StreamHandle s) {
  if (rows == 0 || channels == 0 || hist + tokens == 0) return 0;
  const std::uint64_t n = std::uint64_t{channels} * (hist + tokens);
  launch_plain(kernel_k0224(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), rows, 1}, kBlock256, 0, s, F(windows),
               U(slots), F(x), W(ext), hist, tokens, channels);
  return rt::cuda_get_last_error();
}

int launch_conv_chunk_ext(DevPtr ext, DevPtr w, DevPtr out, std::uint32_t rows, std::uint32_t hist,
                          std::uint32_t tokens, std::uint32_t channels, std::uint32_t width, StreamHandle s) {
  if (rows == 0 || tokens == 0 || channels == 0) return 0;
  if (width != hist + 1) return 1;
  const std::uint64_t n = std::uint64_t{tokens} * channels;
  launch_plain(kernel_k0220(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), rows, 1}, kBlock256, 0, s, F(ext),
               F(w), W(out), hist, tokens, channels, static_cast<std::int32_t>(width));
  return rt::cuda_get_last_error();
}

int launch_conv_commit_slots(DevPtr ext, DevPtr windows, DevPtr slots, DevPtr accepted, std::uint32_t rows,
                             std::uint32_t hist, std::uint32_t tokens, std::uint32_t channels, StreamHandle s) {
  if (rows == 0 || hist == 0 || channels == 0) return 0;
  const std::uint64_t n = std::uint64_t{hist} * channels;
  launch_plain(kernel_k0222(), Dim3{static_cast<std::uint32_t>((n + 255) >> 8), rows, 1}, kBlock256, 0, s, F(ext),
               W(windows), U(slots), U(accepted), hist, static_cast<std::int32_t>(tokens), channels);
  return rt::cuda_get_last_error();
}

int launch_conv_win_store_vl(DevPtr x, DevPtr table, DevPtr windows, std::int32_t n_seqs, std::uint32_t hist,
                             std::uint32_t channels, StreamHandle s) {
  if (n_seqs == 0) return 0;
  // An empty window gives an empty grid, whose launch error is the status.
  const std::uint32_t gx = static_cast<std::uint32_t>((std::uint64_t{hist} * channels + 255) >> 8);
  launch_plain(kernel_k0234(), Dim3{gx, static_cast<std::uint32_t>(n_seqs), 1}, kBlock256, 0, s, F(x), U(table),
               W(windows), hist, channels);
  return rt::cuda_get_last_error();
}

void reset_conv_caches_for_testing() {
  g_qkv_once.store(-1);
  g_no_conv_v4.store(-1);
  g_witnessed.store(0);
}

}  // namespace quillet::packs::cuda
