// Mamba2 layer launchers: the short convolution with bias over the xBC
// channels (one token, a run, a slot batch), the selective scan (sequential,
// the chunked state-space-duality form for long runs, per-token snapshots, a
// slot batch; f32 or f16 states), the grouped gated RMS norm, and the f16/f32
// state conversions.
//
// Per head h (group gr), token t: dt' = softplus(dt + dt_bias_h), the state
// (P x N, row p over the N state columns) decays by exp(dt' A_h) and takes in
// dt' x_t B_t^T; y_t = S C_t + D_h x_t. Rows p never interact, so a block owns
// whole heads and runs its tokens over state rows held in f32.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/recurrent_simd.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;
using rec::F;
using rec::U;
using rec::W;

namespace {

constexpr std::uint32_t kN = kMambaStateDim;


using rec::F16;

// ---- convolution ------------------------------------------------------------

// silu(bias + window rows . taps + x . last tap), then x shifts into the window.
inline float conv_step_channel(float* win, std::uint64_t stride, float xc, const float* taps, std::uint32_t width,
                               float bias) {
  const std::uint32_t hist = width == 0 ? 0 : width - 1;
  float acc = bias;
  for (std::uint32_t j = 0; j < hist; ++j) acc += taps[j] * win[j * stride];
  if (width > 0) acc += taps[hist] * xc;
  for (std::uint32_t j = 0; j + 1 < hist; ++j) win[j * stride] = win[(j + 1) * stride];
  if (hist > 0) win[(hist - 1) * stride] = xc;
  return rec::silu_f(acc);
}

void k0719(const BlockRange& r, float* window, const float* x, const float* w, const float* bias, float* out,
           std::uint32_t channels, std::uint32_t width) {
  const auto [lo, hi] = rec::flat_span(r, channels);
  for (std::uint64_t c = lo; c < hi; ++c)
    out[c] = conv_step_channel(window + c, channels, x[c], w + c * width, width, bias[c]);
}

void k0718(const BlockRange& r, float* windows, const float* x, std::uint32_t xoff, std::uint32_t xpitch,
           const std::uint32_t* slots, const float* w, const float* bias, float* out, std::uint32_t channels,
           std::uint32_t width) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const auto [lo, hi] = rec::block_span(r, idx.x, channels);
    float* win = windows + conv_window_offset(slots[row], width, channels);
    const float* xr = x + xoff + row * xpitch;
    for (std::uint64_t c = lo; c < hi; ++c)
      out[row * channels + c] = conv_step_channel(win + c, channels, xr[c], w + c * width, width, bias[c]);
  }
}

void k0715(const BlockRange& r, float* window, const float* x, std::uint32_t xoff, std::uint32_t xpitch,
           const float* w, const float* bias, float* out, std::uint32_t channels, std::uint32_t width,
           std::int32_t tokens) {
  const auto [lo, hi] = rec::flat_span(r, channels);
  for (std::uint64_t c = lo; c < hi; ++c)
    for (std::int32_t tok = 0; tok < tokens; ++tok)
      out[std::uint64_t(tok) * channels + c] =
          conv_step_channel(window + c, channels, x[xoff + std::uint64_t(tok) * xpitch + c], w + c * width, width, bias[c]);
}

// ---- selective scan -----------------------------------------------------------

struct ScanDims {
  std::uint32_t heads, p, groups;
  std::uint64_t row() const { return std::uint64_t{heads} * p + 2ull * groups * kN; }
  std::uint32_t group_of(std::uint32_t h) const { return h / (heads / groups); }
};

inline float* scan_scratch() {
  thread_local float buf[256 * kN];  // four heads of 64 rows (slot 445), else 128 rows
  return buf;
}

// Per-token decay and step of head h for `tokens` tokens (dt read at
// dt + t x dtpitch), into per-thread arrays that only grow.
struct Steps {
  const float* decay;
  const float* step;
};
inline Steps head_steps(const float* dt, std::uint64_t dtpitch, std::uint32_t tokens, std::uint32_t h, const float* a,
                        const float* dt_bias) {
  thread_local std::vector<float> decay, step;
  if (decay.size() < tokens) {
    decay.resize(tokens);
    step.resize(tokens);
  }
  for (std::uint32_t t = 0; t < tokens; ++t) {
    step[t] = rec::softplus_f(dt[t * dtpitch + h] + dt_bias[h]);
    decay[t] = std::exp(step[t] * a[h]);
  }
  return {decay.data(), step.data()};
}

// Head h's P state rows (f32 at s) through `tokens` tokens of xBC rows (row
// t at xbc + t x xpitch); y row t at y + t x y_pitch.
inline void scan_head(float* s, const float* xbc, std::uint64_t xpitch, const Steps& st, const ScanDims& dm,
                      std::uint32_t h, const float* d, float* y, std::uint64_t y_pitch, std::uint32_t tokens) {
  const std::uint32_t gr = dm.group_of(h);
  const float* B = xbc + std::uint64_t{dm.heads} * dm.p + std::uint64_t{gr} * kN;
  const float* C = xbc + std::uint64_t{dm.heads} * dm.p + std::uint64_t{dm.groups} * kN + std::uint64_t{gr} * kN;
  const float* x = xbc + std::uint64_t{h} * dm.p;
  for (std::uint32_t i = 0; i < dm.p; ++i)
    rec::mamba_row(s + std::uint64_t{i} * kN, B, C, x + i, xpitch, st.decay, st.step, d[h], y + std::uint64_t{h} * dm.p + i,
                   y_pitch, tokens);
}

// Sequential scan over `tokens` tokens; blocks of 128 / P heads. S is the
// element of the state (float or F16); snap (optional) gets the state after
// every token, one whole record a token. Without snapshots every state row
// stays in registers for the whole run.
template <class S>
void scan_seq(const BlockRange& r, S* state, const float* xbc, const float* dt, std::uint32_t dtpitch, const float* a,
              const float* d, const float* dt_bias, float* y, S* snap, std::uint32_t tokens, const ScanDims& dm) {
  const std::uint32_t per = kN / dm.p;
  const std::uint64_t head_elems = std::uint64_t{dm.p} * kN;
  const std::uint64_t record = dm.heads * head_elems;
  const std::uint64_t y_pitch = std::uint64_t{dm.heads} * dm.p;
  float* buf = scan_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const std::uint32_t h0 = static_cast<std::uint32_t>(b) * per;
    rec::load_elems(state + h0 * head_elems, buf, static_cast<std::uint32_t>(per * head_elems));
    if (snap == nullptr) {
      for (std::uint32_t j = 0; j < per; ++j) {
        const Steps st = head_steps(dt, dtpitch, tokens, h0 + j, a, dt_bias);
        scan_head(buf + j * head_elems, xbc, dm.row(), st, dm, h0 + j, d, y, y_pitch, tokens);
      }
    } else {
      for (std::uint32_t t = 0; t < tokens; ++t) {
        for (std::uint32_t j = 0; j < per; ++j) {
          const Steps st = head_steps(dt + std::uint64_t{t} * dtpitch, dtpitch, 1, h0 + j, a, dt_bias);
          scan_head(buf + j * head_elems, xbc + t * dm.row(), dm.row(), st, dm, h0 + j, d, y + t * y_pitch, y_pitch, 1);
        }
        rec::store_elems(buf, snap + t * record + h0 * head_elems, static_cast<std::uint32_t>(per * head_elems));
      }
    }
    rec::store_elems(buf, state + h0 * head_elems, static_cast<std::uint32_t>(per * head_elems));
  }
}

template <std::uint32_t Nt, std::uint32_t Pt>
void k0725(const BlockRange& r, float* state, const float* xbc, const float* dt, std::uint32_t dtpitch,
           const float* a, const float* d, const float* dt_bias, float* y, std::uint32_t tokens, std::uint32_t heads,
           std::uint32_t p, std::uint32_t groups) {
  scan_seq<float>(r, state, xbc, dt, dtpitch, a, d, dt_bias, y, nullptr, tokens, {heads, p, groups});
}
template <std::uint32_t Nt, std::uint32_t Pt>
void k0724(const BlockRange& r, F16* state, const float* xbc, const float* dt, std::uint32_t dtpitch, const float* a,
           const float* d, const float* dt_bias, float* y, std::uint32_t tokens, std::uint32_t heads, std::uint32_t p,
           std::uint32_t groups) {
  scan_seq<F16>(r, state, xbc, dt, dtpitch, a, d, dt_bias, y, nullptr, tokens, {heads, p, groups});
}
template <std::uint32_t Nt, std::uint32_t Pt>
void k0729(const BlockRange& r, float* state, const float* xbc, const float* dt, std::uint32_t dtpitch,
           const float* a, const float* d, const float* dt_bias, float* y, float* snap, std::uint32_t tokens,
           std::uint32_t heads, std::uint32_t p, std::uint32_t groups) {
  scan_seq<float>(r, state, xbc, dt, dtpitch, a, d, dt_bias, y, snap, tokens, {heads, p, groups});
}
template <std::uint32_t Nt, std::uint32_t Pt>
void k0728(const BlockRange& r, F16* state, const float* xbc, const float* dt, std::uint32_t dtpitch, const float* a,
           const float* d, const float* dt_bias, float* y, F16* snap, std::uint32_t tokens, std::uint32_t heads,
           std::uint32_t p, std::uint32_t groups) {
  scan_seq<F16>(r, state, xbc, dt, dtpitch, a, d, dt_bias, y, snap, tokens, {heads, p, groups});
}

// One token for each batch row (grid y), row r on the state of slots[r].
template <class S>
void scan_step_batch(const BlockRange& r, S* states, const float* xbc, const float* dt, std::uint32_t dtpitch,
                     const std::uint32_t* slots, const float* a, const float* d, const float* dt_bias, float* y,
                     const ScanDims& dm, std::uint32_t per) {
  const std::uint64_t head_elems = std::uint64_t{dm.p} * kN;
  float* buf = scan_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint64_t row = idx.y;
    const std::uint32_t h0 = idx.x * per;
    S* st = states + mamba_state_offset(slots[row], dm.heads, dm.p) + h0 * head_elems;
    rec::load_elems(st, buf, static_cast<std::uint32_t>(per * head_elems));
    for (std::uint32_t j = 0; j < per; ++j) {
      const Steps steps = head_steps(dt + row * dtpitch, 0, 1, h0 + j, a, dt_bias);
      scan_head(buf + j * head_elems, xbc + row * dm.row(), dm.row(), steps, dm, h0 + j, d, y + row * dm.heads * dm.p,
                0, 1);
    }
    rec::store_elems(buf, st, static_cast<std::uint32_t>(per * head_elems));
  }
}

template <std::uint32_t Nt, std::uint32_t Pt>
void k0733(const BlockRange& r, float* states, const float* xbc, const float* dt, std::uint32_t dtpitch,
           const std::uint32_t* slots, const float* a, const float* d, const float* dt_bias, float* y,
           std::uint32_t heads, std::uint32_t p, std::uint32_t groups) {
  scan_step_batch<float>(r, states, xbc, dt, dtpitch, slots, a, d, dt_bias, y, {heads, p, groups}, kN / p);
}
template <std::uint32_t Nt, std::uint32_t Pt>
void k0732(const BlockRange& r, F16* states, const float* xbc, const float* dt, std::uint32_t dtpitch,
           const std::uint32_t* slots, const float* a, const float* d, const float* dt_bias, float* y,
           std::uint32_t heads, std::uint32_t groups) {
  scan_step_batch<F16>(r, states, xbc, dt, dtpitch, slots, a, d, dt_bias, y, {heads, Pt, groups}, 4);
}

// ---- chunked state-space-duality scan (P = 64) --------------------------------
// Pieces of at most 512 tokens, chunks of 128. Temporary, per head: dt' and
// the cumulative log decay of the piece's tokens (4096 bytes), four chunk
// states (4 x 32768, first each chunk's own contribution, then its start
// state) and the state carried between pieces (32768); per group: C B^T of
// four chunks (4 x 65536).

constexpr std::uint32_t kSsdChunk = 128, kSsdPiece = 512, kSsdP = 64;
constexpr std::uint64_t kHeadTemp = 167936, kGroupTemp = 262144;
constexpr std::uint64_t kStateBytes = std::uint64_t{kSsdP} * kN * 4;

struct SsdTemp {
  std::byte* base;
  std::uint32_t heads;
  float* step(std::uint32_t h) const { return reinterpret_cast<float*>(base + h * kHeadTemp); }               // 512
  float* cum(std::uint32_t h) const { return step(h) + kSsdPiece; }                                           // 512
  float* chunk_state(std::uint32_t h, std::uint32_t c) const {
    return reinterpret_cast<float*>(base + h * kHeadTemp + 4096 + c * kStateBytes);
  }
  float* carried(std::uint32_t h) const { return reinterpret_cast<float*>(base + h * kHeadTemp + 4096 + 4 * kStateBytes); }
  float* cb(std::uint32_t g, std::uint32_t c) const {
    return reinterpret_cast<float*>(base + heads * kHeadTemp + g * kGroupTemp + c * (kSsdChunk * kSsdChunk * 4ull));
  }
};

struct SsdArgs {
  const float* xbc;
  const float* dt;
  std::uint32_t dtpitch;
  const float* a;
  const float* d;
  const float* dt_bias;
  float* y;
  std::uint32_t u, len, heads, groups;
  SsdTemp tmp;
  ScanDims dims() const { return {heads, kSsdP, groups}; }
  const float* row(std::uint64_t t) const { return xbc + (u + t) * dims().row(); }
};

// a: dt' and the inclusive cumulative log decay inside every chunk.
void k1322(const BlockRange& r, SsdArgs s) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, c = idx.y;
    const std::uint32_t lo = c * kSsdChunk, hi = std::min(s.len, lo + kSsdChunk);
    float run = 0.0f;
    for (std::uint32_t t = lo; t < hi; ++t) {
      const float step = rec::softplus_f(s.dt[std::uint64_t(s.u + t) * s.dtpitch + h] + s.dt_bias[h]);
      s.tmp.step(h)[t] = step;
      run += step * s.a[h];
      s.tmp.cum(h)[t] = run;
    }
  }
}

// b: C_i . B_j of every chunk and group; x splits the rows i in four.
void k1321(const BlockRange& r, SsdArgs s) {
  const ScanDims dm = s.dims();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t g = idx.y % s.groups, c = idx.y / s.groups;
    const std::uint32_t lo = c * kSsdChunk, hi = std::min(s.len, lo + kSsdChunk);
    const std::uint32_t n = hi - lo, quarter = kSsdChunk / 4;
    float* cb = s.tmp.cb(g, c);
    for (std::uint32_t i = idx.x * quarter; i < std::min(n, (idx.x + 1) * quarter); ++i) {
      const float* C = s.row(lo + i) + std::uint64_t{dm.heads} * kSsdP + std::uint64_t{s.groups} * kN + std::uint64_t{g} * kN;
      for (std::uint32_t j = 0; j <= i; ++j) {
        const float* B = s.row(lo + j) + std::uint64_t{dm.heads} * kSsdP + std::uint64_t{g} * kN;
        cb[i * kSsdChunk + j] = rec::dot(C, B, kN);
      }
    }
  }
}

// c: each chunk's own contribution sum_j e^(cum_L - cum_j) dt'_j x_j B_j^T.
void k1320(const BlockRange& r, SsdArgs s) {
  const ScanDims dm = s.dims();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, c = idx.y, gr = dm.group_of(h);
    const std::uint32_t lo = c * kSsdChunk, hi = std::min(s.len, lo + kSsdChunk);
    float* st = s.tmp.chunk_state(h, c);
    std::fill_n(st, kSsdP * kN, 0.0f);
    const float last = s.tmp.cum(h)[hi - 1];
    for (std::uint32_t t = lo; t < hi; ++t) {
      const float* row = s.row(t);
      const float* B = row + std::uint64_t{dm.heads} * kSsdP + std::uint64_t{gr} * kN;
      const float wgt = std::exp(last - s.tmp.cum(h)[t]) * s.tmp.step(h)[t];
      const float* x = row + std::uint64_t{h} * kSsdP;
      for (std::uint32_t i = 0; i < kSsdP; ++i) rec::axpy(st + i * kN, wgt * x[i], B, kN);
    }
  }
}

// d: start state of every chunk (in place of its contribution); y splits the
// rows in four. The first piece reads the slot's state, the last writes it.
template <class S>
void ssd_pass(const BlockRange& r, S* state, SsdArgs s, std::uint32_t chunks, std::uint32_t first,
              std::uint32_t last) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, rows = kSsdP / r.grid.y, r0 = idx.y * rows;
    float* cur = s.tmp.carried(h) + std::uint64_t{r0} * kN;
    if (first) rec::load_elems(state + std::uint64_t{h} * kSsdP * kN + std::uint64_t{r0} * kN, cur, rows * kN);
    float tmp[kN];
    for (std::uint32_t c = 0; c < chunks; ++c) {
      const std::uint32_t hi = std::min(s.len, (c + 1) * kSsdChunk);
      const float decay = std::exp(s.tmp.cum(h)[hi - 1]);
      float* cs = s.tmp.chunk_state(h, c) + std::uint64_t{r0} * kN;
      for (std::uint32_t i = 0; i < rows * kN; i += kN) {
        std::copy_n(cs + i, kN, tmp);
        std::copy_n(cur + i, kN, cs + i);
        for (std::uint32_t n = 0; n < kN; ++n) cur[i + n] = decay * cur[i + n] + tmp[n];
      }
    }
    if (last) rec::store_elems(cur, state + std::uint64_t{h} * kSsdP * kN + std::uint64_t{r0} * kN, rows * kN);
  }
}
void k1319(const BlockRange& r, float* state, std::uint32_t f16, SsdArgs s, std::uint32_t chunks, std::uint32_t first,
           std::uint32_t last) {
  if (f16 != 0)
    ssd_pass(r, reinterpret_cast<F16*>(state), s, chunks, first, last);
  else
    ssd_pass(r, state, s, chunks, first, last);
}

// e: y of the piece's tokens; z splits the rows in two.
void k1323(const BlockRange& r, SsdArgs s) {
  const ScanDims dm = s.dims();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, c = idx.y, gr = dm.group_of(h);
    const std::uint32_t rows = kSsdP / r.grid.z, r0 = idx.z * rows;
    const std::uint32_t lo = c * kSsdChunk, hi = std::min(s.len, lo + kSsdChunk);
    const float* cum = s.tmp.cum(h);
    const float* step = s.tmp.step(h);
    const float* cb = s.tmp.cb(gr, c);
    const float* st = s.tmp.chunk_state(h, c);
    float wgt[kSsdChunk];
    for (std::uint32_t t = lo; t < hi; ++t) {
      const float* row = s.row(t);
      const float* C = row + std::uint64_t{dm.heads} * kSsdP + std::uint64_t{s.groups} * kN + std::uint64_t{gr} * kN;
      const std::uint32_t i = t - lo;
      for (std::uint32_t j = 0; j <= i; ++j) wgt[j] = cb[i * kSsdChunk + j] * std::exp(cum[t] - cum[lo + j]) * step[lo + j];
      const float from_start = std::exp(cum[t]);
      float* yo = s.y + (std::uint64_t(s.u + t) * dm.heads + h) * kSsdP;
      for (std::uint32_t p = r0; p < r0 + rows; ++p) {
        float acc = from_start * rec::dot(st + std::uint64_t{p} * kN, C, kN);
        for (std::uint32_t j = 0; j <= i; ++j) acc += wgt[j] * s.row(lo + j)[std::uint64_t{h} * kSsdP + p];
        yo[p] = acc + s.d[h] * row[std::uint64_t{h} * kSsdP + p];
      }
    }
  }
}

// ---- norm and conversions -----------------------------------------------------

void k0721(const BlockRange& r, const float* x, const float* z, std::uint32_t zpitch, const float* w, float* out,
           std::uint32_t groups, std::uint32_t n, float eps) {
  const std::uint32_t gs = n / groups;
  float u[1024];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const std::uint64_t row = b / groups;
    const std::uint32_t gi = static_cast<std::uint32_t>(b % groups);
    const float* xr = x + row * n + std::uint64_t{gi} * gs;
    const float* zr = z + row * zpitch + std::uint64_t{gi} * gs;
    for (std::uint32_t i = 0; i < gs; ++i) u[i] = xr[i] * rec::silu_f(zr[i]);
    const float inv = 1.0f / std::sqrt(rec::dot(u, u, gs) / static_cast<float>(gs) + eps);
    float* o = out + row * n + std::uint64_t{gi} * gs;
    for (std::uint32_t i = 0; i < gs; ++i) o[i] = u[i] * inv * w[std::uint64_t{gi} * gs + i];
  }
}

void k1327(const BlockRange& r, const std::uint16_t* src, float* dst, std::uint32_t n) {
  const auto [lo, hi] = rec::flat_span(r, n);
  for (std::uint64_t i = lo; i < hi; ++i) dst[i] = numeric::f16_to_f32(src[i]);
}
void k1325(const BlockRange& r, const float* src, std::uint16_t* dst, std::uint32_t n) {
  const auto [lo, hi] = rec::flat_span(r, n);
  for (std::uint64_t i = lo; i < hi; ++i) dst[i] = numeric::f32_to_f16(src[i]);
}

#define QL_KERNEL(name, id, smem, bound, ...)                        \
  const auto& name() {                                               \
    static const auto k = make_kernel(id, smem, bound, &__VA_ARGS__); \
    return k;                                                        \
  }
QL_KERNEL(kern_k0719, "k0719", 0, 0, k0719)
QL_KERNEL(kern_k0718, "k0718", 0, 0, k0718)
QL_KERNEL(kern_k0715, "k0715", 0, 0, k0715)
QL_KERNEL(kern_k0725_64, "k0725<128u, 64u>", 1024, 128, k0725<128, 64>)
QL_KERNEL(kern_k0725_0, "k0725<128u, 0u>", 1024, 128, k0725<128, 0>)
QL_KERNEL(kern_k0724_64, "k0724<128u, 64u>", 1024, 128, k0724<128, 64>)
QL_KERNEL(kern_k0724_0, "k0724<128u, 0u>", 1024, 128, k0724<128, 0>)
QL_KERNEL(kern_k0729_64, "k0729<128u, 64u>", 1024, 128, k0729<128, 64>)
QL_KERNEL(kern_k0729_0, "k0729<128u, 0u>", 1024, 128, k0729<128, 0>)
QL_KERNEL(kern_k0728_64, "k0728<128u, 64u>", 1024, 128, k0728<128, 64>)
QL_KERNEL(kern_k0728_0, "k0728<128u, 0u>", 1024, 128, k0728<128, 0>)
QL_KERNEL(kern_k0733_64, "k0733<128u, 64u>", 1024, 128, k0733<128, 64>)
QL_KERNEL(kern_k0733_0, "k0733<128u, 0u>", 1024, 128, k0733<128, 0>)
QL_KERNEL(kern_k0732, "k0732<128u, 64u>", 1024, 128, k0732<128, 64>)
QL_KERNEL(kern_k1322, "k1322", 512, 128, k1322)
QL_KERNEL(kern_k1321, "k1321<128u>", 8704, 128, k1321)
QL_KERNEL(kern_k1320, "k1320<128u, 64u>", 12480, 256, k1320)
QL_KERNEL(kern_k1319, "k1319", 0, 256, k1319)
QL_KERNEL(kern_k1323, "k1323<128u, 64u>", 42304, 256, k1323)
QL_KERNEL(kern_k0721, "k0721", 0, 0, k0721)
QL_KERNEL(kern_k1327, "k1327", 0, 0, k1327)
QL_KERNEL(kern_k1325, "k1325", 0, 0, k1325)
#undef QL_KERNEL

std::atomic<int> g_no_ssd{-1};

bool no_ssd_seq() {
  int v = g_no_ssd.load(std::memory_order_acquire);
  if (v < 0) {
    v = switch_not_zero("QUILLET_NO_SSD_SEQ") ? 1 : 0;
    g_no_ssd.store(v, std::memory_order_release);
  }
  return v == 1;
}

// N = 128, P divides 128, and every block's 128 / P heads share a group.
bool heads_ok(std::uint32_t heads, std::uint32_t p, std::int32_t n, std::uint32_t groups) {
  if (n != static_cast<std::int32_t>(kN) || p == 0 || kN % p != 0) return false;
  const std::uint32_t t = kN / p;
  return heads % t == 0 && groups != 0 && heads % groups == 0 && (heads / groups) % t == 0;
}

// The chunked form; negative when its temporary was not obtained.
int ssd_chunked_scan(DevPtr state, bool f16, DevPtr xbc, DevPtr dt, std::uint32_t dtpitch, DevPtr a, DevPtr d,
                     DevPtr dt_bias, DevPtr y, std::uint32_t tokens, std::uint32_t heads, std::uint32_t groups,
                     StreamHandle s) {
  void* tmp = nullptr;
  const std::uint64_t bytes = std::uint64_t{heads} * kHeadTemp + std::uint64_t{groups} * kGroupTemp;
  if (rt::cuda_malloc_async(&tmp, bytes, s) != rt::cudaSuccess || tmp == nullptr) {
    (void)rt::cuda_get_last_error();
    return -1;
  }
  const std::uint32_t pieces = (tokens + kSsdPiece - 1) / kSsdPiece;
  for (std::uint32_t pc = 0; pc < pieces; ++pc) {
    const std::uint32_t u = pc * kSsdPiece, len = std::min(kSsdPiece, tokens - u);
    const std::uint32_t v = (len + kSsdChunk - 1) / kSsdChunk;
    const SsdArgs sa{F(xbc), F(dt), dtpitch, F(a), F(d), F(dt_bias), W(y), u, len, heads, groups,
                     SsdTemp{static_cast<std::byte*>(tmp), heads}};
    launch_plain(kern_k1322(), Dim3{heads, v, 1}, Dim3{128, 1, 1}, 0, s, sa);
    launch_plain(kern_k1321(), Dim3{4, groups * v, 1}, Dim3{128, 1, 1}, 0, s, sa);
    launch_plain(kern_k1320(), Dim3{heads, v, 1}, kBlock256, 0, s, sa);
    launch_plain(kern_k1319(), Dim3{heads, 4, 1}, kBlock256, 0, s, W(state), f16 ? 1u : 0u, sa, v,
                 pc == 0 ? 1u : 0u, pc + 1 == pieces ? 1u : 0u);
    launch_plain(kern_k1323(), Dim3{heads, v, 2}, kBlock256, 0, s, sa);
  }
  rt::cuda_free_async(tmp, s);
  return rt::cuda_get_last_error();
}

}  // namespace

int launch_mamba_conv_step(DevPtr window, DevPtr x, DevPtr w, DevPtr bias, DevPtr out, std::uint32_t channels,
                           std::uint32_t width, StreamHandle s) {
  if (channels == 0) return 0;
  if (width > kMambaMaxConvWidth) return 1;
  launch_plain(kern_k0719(), elementwise_grid(channels), kBlock256, 0, s, W(window), F(x), F(w), F(bias), W(out),
               channels, width);
  return rt::cuda_get_last_error();
}

int launch_mamba_conv_seq(DevPtr window, DevPtr x, std::int32_t xoff, std::int32_t xpitch, DevPtr w, DevPtr bias,
                          DevPtr out, std::uint32_t channels, std::uint32_t width, std::int32_t tokens,
                          StreamHandle s) {
  if (channels == 0 || tokens == 0) return 0;
  if (width == 0 || width > kMambaMaxConvWidth || tokens < 0) return 1;
  launch_plain(kern_k0715(), elementwise_grid(channels), kBlock256, 0, s, W(window), F(x),
               static_cast<std::uint32_t>(xoff), static_cast<std::uint32_t>(xpitch), F(w), F(bias), W(out), channels,
               width, tokens);
  return rt::cuda_get_last_error();
}

int launch_mamba_conv_step_batch(DevPtr windows, DevPtr x, std::int32_t xoff, std::int32_t xpitch, DevPtr slots,
                                 DevPtr w, DevPtr bias, DevPtr out, std::uint32_t channels, std::uint32_t width,
                                 std::int32_t rows, StreamHandle s) {
  if (channels == 0 || rows == 0) return 0;
  if (width == 0 || width > kMambaMaxConvWidth || rows < 0) return 1;
  launch_plain(kern_k0718(), Dim3{(channels + 255) >> 8, static_cast<std::uint32_t>(rows), 1}, kBlock256, 0, s,
               W(windows), F(x), static_cast<std::uint32_t>(xoff), static_cast<std::uint32_t>(xpitch), U(slots), F(w),
               F(bias), W(out), channels, width);
  return rt::cuda_get_last_error();
}

namespace {
int scan_seq_launch(bool f16, bool snap, DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                    DevPtr dt_bias, DevPtr y, DevPtr snap_buf, std::int32_t tokens, std::uint32_t heads,
                    std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s) {
  if (tokens == 0) return 0;
  if (tokens < 0 || !heads_ok(heads, p, n, groups)) return 1;
  const auto T = static_cast<std::uint32_t>(tokens);
  const auto pitch = static_cast<std::uint32_t>(dtpitch);
  if (!snap && !no_ssd_seq() && T >= 256 && p == kSsdP && heads % groups == 0) {
    const int st = ssd_chunked_scan(state, f16, xbc, dt, pitch, a, d, dt_bias, y, T, heads, groups, s);
    if (st >= 0) return st;
  }
  const Dim3 grid{heads / (kN / p), 1, 1};
  const Dim3 block{128, 1, 1};
  if (snap) {
    if (f16)
      launch_plain(p == 64 ? kern_k0728_64() : kern_k0728_0(), grid, block, 0, s, reinterpret_cast<F16*>(state), F(xbc),
                   F(dt), pitch, F(a), F(d), F(dt_bias), W(y), reinterpret_cast<F16*>(snap_buf), T, heads, p, groups);
    else
      launch_plain(p == 64 ? kern_k0729_64() : kern_k0729_0(), grid, block, 0, s, W(state), F(xbc), F(dt), pitch, F(a),
                   F(d), F(dt_bias), W(y), W(snap_buf), T, heads, p, groups);
  } else {
    if (f16)
      launch_plain(p == 64 ? kern_k0724_64() : kern_k0724_0(), grid, block, 0, s, reinterpret_cast<F16*>(state), F(xbc),
                   F(dt), pitch, F(a), F(d), F(dt_bias), W(y), T, heads, p, groups);
    else
      launch_plain(p == 64 ? kern_k0725_64() : kern_k0725_0(), grid, block, 0, s, W(state), F(xbc), F(dt), pitch, F(a),
                   F(d), F(dt_bias), W(y), T, heads, p, groups);
  }
  return rt::cuda_get_last_error();
}
}  // namespace

int launch_mamba2_scan_seq(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                           DevPtr dt_bias, DevPtr y, std::int32_t tokens, std::uint32_t heads, std::uint32_t p,
                           std::int32_t n, std::uint32_t groups, StreamHandle s) {
  return scan_seq_launch(false, false, state, xbc, dt, dtpitch, a, d, dt_bias, y, 0, tokens, heads, p, n, groups, s);
}
int launch_mamba2_scan_seq_f16(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                               DevPtr dt_bias, DevPtr y, std::int32_t tokens, std::uint32_t heads, std::uint32_t p,
                               std::int32_t n, std::uint32_t groups, StreamHandle s) {
  return scan_seq_launch(true, false, state, xbc, dt, dtpitch, a, d, dt_bias, y, 0, tokens, heads, p, n, groups, s);
}
int launch_mamba2_scan_seq_snap(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                                DevPtr dt_bias, DevPtr y, DevPtr snap, std::int32_t tokens, std::uint32_t heads,
                                std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s) {
  return scan_seq_launch(false, true, state, xbc, dt, dtpitch, a, d, dt_bias, y, snap, tokens, heads, p, n, groups, s);
}
int launch_mamba2_scan_seq_snap_f16(DevPtr state, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr a, DevPtr d,
                                    DevPtr dt_bias, DevPtr y, DevPtr snap, std::int32_t tokens, std::uint32_t heads,
                                    std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s) {
  return scan_seq_launch(true, true, state, xbc, dt, dtpitch, a, d, dt_bias, y, snap, tokens, heads, p, n, groups, s);
}

int launch_mamba2_scan_step_batch(DevPtr states, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr slots, DevPtr a,
                                  DevPtr d, DevPtr dt_bias, DevPtr y, std::int32_t rows, std::uint32_t heads,
                                  std::uint32_t p, std::int32_t n, std::uint32_t groups, StreamHandle s) {
  if (rows == 0) return 0;
  if (rows < 0 || !heads_ok(heads, p, n, groups)) return 1;
  launch_plain(p == 64 ? kern_k0733_64() : kern_k0733_0(), Dim3{heads / (kN / p), static_cast<std::uint32_t>(rows), 1},
               Dim3{128, 1, 1}, 0, s, W(states), F(xbc), F(dt), static_cast<std::uint32_t>(dtpitch), U(slots), F(a),
               F(d), F(dt_bias), W(y), heads, p, groups);
  return rt::cuda_get_last_error();
}

int launch_mamba2_scan_step_batch_f16(DevPtr states, DevPtr xbc, DevPtr dt, std::int32_t dtpitch, DevPtr slots,
                                      DevPtr a, DevPtr d, DevPtr dt_bias, DevPtr y, std::int32_t rows,
                                      std::uint32_t heads, std::uint32_t p, std::int32_t n, std::uint32_t groups,
                                      StreamHandle s) {
  if (rows == 0) return 0;
  if (rows < 0 || n != static_cast<std::int32_t>(kN) || p != 64 || heads % 4 != 0 || groups == 0 ||
      heads % groups != 0 || (heads / groups) % 4 != 0)
    return 1;
  launch_plain(kern_k0732(), Dim3{heads / 4, static_cast<std::uint32_t>(rows), 1}, Dim3{128, 1, 1}, 0, s,
               reinterpret_cast<F16*>(states), F(xbc), F(dt), static_cast<std::uint32_t>(dtpitch), U(slots), F(a), F(d),
               F(dt_bias), W(y), heads, groups);
  return rt::cuda_get_last_error();
}

int launch_mamba_rmsnorm_gated_g(DevPtr x, DevPtr z, std::int32_t zpitch, DevPtr w, DevPtr out, std::int32_t rows,
                                 std::uint32_t width, std::uint32_t groups, float eps, StreamHandle s) {
  if (rows == 0) return 0;
  if (rows < 0 || groups == 0 || width % groups != 0) return 1;
  const std::uint32_t gs = width / groups;
  if (gs > 1024 || (gs & (gs - 1)) != 0) return 1;
  launch_plain(kern_k0721(), Dim3{static_cast<std::uint32_t>(rows) * groups, 1, 1}, Dim3{gs, 1, 1}, 4 * gs, s, F(x),
               F(z), static_cast<std::uint32_t>(zpitch), F(w), W(out), groups, width, eps);
  return rt::cuda_get_last_error();
}

int launch_ssm_state_widen(DevPtr src, DevPtr dst, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kern_k1327(), elementwise_grid(n), kBlock256, 0, s, reinterpret_cast<const std::uint16_t*>(src), W(dst),
               n);
  return rt::cuda_get_last_error();
}

int launch_ssm_state_narrow(DevPtr src, DevPtr dst, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kern_k1325(), elementwise_grid(n), kBlock256, 0, s, F(src), reinterpret_cast<std::uint16_t*>(dst), n);
  return rt::cuda_get_last_error();
}

void reset_mamba_caches_for_testing() { g_no_ssd.store(-1); }

}  // namespace quillet::packs::cuda
