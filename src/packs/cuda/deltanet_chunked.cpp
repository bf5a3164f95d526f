// Chunked gated delta rule for prefill: one sequence (v in f32 or bf16) or
// packed sequences, in chunks of 64 tokens, with the variant choice of the
// QUILLET_DNC_ switches.
//
// The chunk form. In a chunk of L tokens with cumulative log gates gam_i and
// start state S0 (keys by values), the per-token errors E (L x d values) solve
//   (I + A) E = diag(beta) V - diag(beta e^gam) K S0,
//   A[i][j] = beta_i e^(gam_i - gam_j) k_i.k_j for j < i,
// so with T = (I + A)^-1, W = T diag(beta e^gam) K and U = T diag(beta) V:
//   E = U - W S0
//   O = s (diag(e^gam) Q S0 + P E),  P[i][j] = e^(gam_i - gam_j) q_i.k_j, j <= i
//   S_end = e^gam_L S0 + sum_i e^(gam_L - gam_i) k_i E_i^T.
// Stage 1 computes W, U, P and gam for every chunk in parallel; stage 2 carries
// the state through the chunks. Value columns never interact, so stage 2
// splits a head's columns over blocks.
//
// Work buffers per (chunk, head) unit ci = chunk x H + head:
//   f32 form   w1 = W (64 x 128 f32), w2 = U, w3 = P (64 x 64 f32), w4 = gam (64 f64)
//   bf16 tiles W, U (and in the RS form P) as bf16 in the first halves; the RS
//              form adds e^gam q (w1'), e^(gam_L - gam) k (w2') in bf16 and
//              e^gam_L (w3') in the second halves, so its stage 2 reads no q, k.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "packs/cuda/deltanet_launchers.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/recurrent_math.hpp"
#include "packs/cuda/recurrent_simd.hpp"
#include "packs/cuda/switches.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

constexpr std::uint32_t kD = kDnHeadDim;
constexpr std::uint32_t kC = kDnChunk;
constexpr std::uint64_t kUnitF32 = 32768;  // bytes of one 64 x 128 f32 tile
constexpr std::uint64_t kUnitP = 16384;    // bytes of one 64 x 64 f32 tile

using rec::Bf16;

inline float to_f(float x) { return x; }
inline float to_f(Bf16 x) { return numeric::bf16_to_f32(x.bits); }

// Where a chunk's tokens are and which scratch unit it owns.
struct Chunk {
  std::uint64_t t0;
  std::uint32_t len;
  std::uint64_t unit;  // chunk index x H + head
};

// Token inputs of one head; q and k may have fewer (key) heads.
template <class V>
struct Inputs {
  const float *q, *k;
  const V* v;
  const float *g, *beta;
  std::uint32_t heads, qk_heads;
  const float* q_at(std::uint64_t t, std::uint32_t h) const { return q + (t * qk_heads + qk_head(h)) * kD; }
  const float* k_at(std::uint64_t t, std::uint32_t h) const { return k + (t * qk_heads + qk_head(h)) * kD; }
  std::uint32_t qk_head(std::uint32_t h) const { return qk_heads == heads ? h : dn_key_head(h, qk_heads, heads); }
};

// ---- stage 1 ------------------------------------------------------------------

// Where stage 1 writes a chunk's W, U, P and gam: straight into the work
// buffers when they hold f32 tiles, else into a scratch narrowed afterwards.
struct Prep {
  float *W, *U, *P;
  double* gam;
};
struct PrepBufs {
  float W[kC * kD], U[kC * kD], P[kC * kC];
};

inline float* key_major_keys() {
  thread_local float kt[kD * kC];
  return kt;
}

template <class V>
void prep_chunk(const Inputs<V>& in, const Chunk& c, std::uint32_t h, const Prep& out) {
  const std::uint32_t L = c.len;
  double run = 0.0;
  for (std::uint32_t i = 0; i < L; ++i) {
    run += in.g[(c.t0 + i) * in.heads + h];
    out.gam[i] = run;
  }
  // The chunk's token rows lie heads x 128 values apart: ask for all of them
  // at once rather than waiting on each in turn.
  for (std::uint32_t j = 0; j < L; ++j) {
    const char* rows[3] = {reinterpret_cast<const char*>(in.k_at(c.t0 + j, h)),
                           reinterpret_cast<const char*>(in.q_at(c.t0 + j, h)),
                           reinterpret_cast<const char*>(in.v + (c.t0 + j) * in.heads * kD + h * kD)};
    for (const char* row : rows)
      for (std::uint32_t off = 0; off < kD * sizeof(V); off += 64) __builtin_prefetch(row + off, 0, 2);
  }
  // The chunk's keys key-major (token j's key a at kt[a x 64 + j]; unused
  // tokens zero), so every row's dots against them are one vector pass.
  float* kt = key_major_keys();
  float krow[kD];
  for (std::uint32_t j = 0; j < kC; ++j) {
    if (j < L)
      std::copy_n(in.k_at(c.t0 + j, h), kD, krow);
    else
      std::fill_n(krow, kD, 0.0f);
    for (std::uint32_t a = 0; a < kD; ++a) kt[a * kC + j] = krow[a];
  }
  // k_i . k_j (j < i) and q_i . k_j (j <= i), rows 64 apart; P starts as the latter.
  thread_local float kk_all[kC * kC];
  const std::uint64_t stride = std::uint64_t{in.qk_heads} * kD;
  rec::tri_dots_key_major(in.k_at(c.t0, h), stride, kt, L, 0, kk_all);
  rec::tri_dots_key_major(in.q_at(c.t0, h), stride, kt, L, 1, out.P);
  float vrow[kD];
  for (std::uint32_t i = 0; i < L; ++i) {
    const std::uint64_t t = c.t0 + i;
    const float b = in.beta[t * in.heads + h];
    const float* ki = in.k_at(t, h);
    const V* vi = in.v + (t * in.heads + h) * kD;
    for (std::uint32_t a = 0; a < kD; ++a) vrow[a] = to_f(vi[a]);
    float* u = out.U + i * kD;
    float* w = out.W + i * kD;
    const float bw = static_cast<float>(b * std::exp(out.gam[i]));
    for (std::uint32_t a = 0; a < kD; ++a) {
      u[a] = b * vrow[a];
      w[a] = bw * ki[a];
    }
    // Decays e^(gam_i - gam_j), j <= i: the forward substitution's and P's.
    // (Padded to whole vectors with zeros, whose decays are not read.)
    float diff[kC] = {}, decay[kC];
    for (std::uint32_t j = 0; j <= i; ++j) diff[j] = static_cast<float>(out.gam[i] - out.gam[j]);
    simd::exp(decay, diff, (i + 16) & ~15u);
    // Forward substitution: row i less A[i][j] times the finished rows j < i.
    float coef[kC];
    const float* kk = kk_all + i * kC;
    for (std::uint32_t j = 0; j < i; ++j) coef[j] = (b * decay[j]) * kk[j];
    rec::sub_rows128_pair(u, w, coef, out.U, out.W, kD, i);
    float* p = out.P + i * kC;
    for (std::uint32_t j = 0; j <= i; ++j) p[j] *= decay[j];
    std::fill(p + i + 1, p + kC, 0.0f);
  }
  for (std::uint32_t i = L; i < kC; ++i) out.gam[i] = run;
}

inline PrepBufs& prep_scratch() {
  thread_local PrepBufs p;
  return p;
}

enum class Tiles { F32, Bf16, Rs };

// Byte views of the work buffers.
struct Work {
  std::byte *w1, *w2, *w3;
  double* w4;
  std::byte *w1h, *w2h, *w3h;  // second halves (RS form)
};

template <class V>
void store_prep(const Inputs<V>& in, const Chunk& c, std::uint32_t h, const Prep& p, const Work& wk, Tiles tiles) {
  const std::uint64_t u = c.unit;
  const std::uint32_t rows = c.len;
  if (tiles == Tiles::F32) return;  // written in place
  auto narrow = [](std::byte* dst, const float* src, std::uint64_t n) {
    simd::f32_to_bf16(reinterpret_cast<std::uint16_t*>(dst), src, n);
  };
  narrow(wk.w1 + u * (kUnitF32 / 2), p.W, rows * kD);
  narrow(wk.w2 + u * (kUnitF32 / 2), p.U, rows * kD);
  if (tiles == Tiles::Bf16) {
    std::copy_n(p.P, kC * kC, reinterpret_cast<float*>(wk.w3 + u * kUnitP));
    return;
  }
  narrow(wk.w3 + u * (kUnitP / 2), p.P, kC * kC);
  std::byte* Qg = wk.w1h + u * (kUnitF32 / 2);
  std::byte* Kt = wk.w2h + u * (kUnitF32 / 2);
  const double last = p.gam[rows - 1];
  float row[kD];
  for (std::uint32_t i = 0; i < rows; ++i) {
    simd::scale(row, in.q_at(c.t0 + i, h), static_cast<float>(std::exp(p.gam[i])), kD);
    narrow(Qg + i * kD * 2, row, kD);
    simd::scale(row, in.k_at(c.t0 + i, h), static_cast<float>(std::exp(last - p.gam[i])), kD);
    narrow(Kt + i * kD * 2, row, kD);
  }
  reinterpret_cast<float*>(wk.w3h + u * (kUnitP / 2))[0] = static_cast<float>(std::exp(last));
}

// The chunks of a run: dense (from T) or from the varlen chunk map.
inline Chunk dense_chunk(std::uint64_t c, std::uint32_t tokens, std::uint32_t heads, std::uint32_t h) {
  const std::uint64_t t0 = c * kC;
  return {t0, static_cast<std::uint32_t>(std::min<std::uint64_t>(kC, tokens - t0)), c * heads + h};
}

// Stage-1 body: blocks (chunk, head).
template <class V>
void stage1(const BlockRange& r, const Inputs<V>& in, const Work& wk, Tiles tiles, std::uint32_t tokens,
            const std::uint32_t* chunk_map) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    Chunk c = dense_chunk(idx.x, tokens, in.heads, idx.y);
    if (chunk_map != nullptr) c = {chunk_map[idx.x * 2ull], chunk_map[idx.x * 2ull + 1], c.unit};
    if (c.len == 0) continue;
    const std::uint64_t u = c.unit;
    Prep p;
    if (tiles == Tiles::F32) {
      p = {reinterpret_cast<float*>(wk.w1 + u * kUnitF32), reinterpret_cast<float*>(wk.w2 + u * kUnitF32),
           reinterpret_cast<float*>(wk.w3 + u * kUnitP), wk.w4 + u * kC};
    } else {
      PrepBufs& sb = prep_scratch();
      p = {sb.W, sb.U, sb.P, wk.w4 + u * kC};
    }
    prep_chunk(in, c, idx.y, p);
    store_prep(in, c, idx.y, p, wk, tiles);
  }
}

// ---- stage 2 ------------------------------------------------------------------

// One chunk as stage 2 reads it, all in f32: the rows of W, U (128 apart)
// and P (64 apart), and q and k rows with their per-row factors e^gam and
// e^(gam_L - gam) (the RS tiles hold those products, with factors 1).
struct View {
  const float *W, *U, *P;
  rec::ChunkRows rows() const { return {W, U, Q, K, qf, kf, q_stride, k_stride, len, decay}; }
  const float *Q, *K;
  const float *qf, *kf;
  std::uint64_t q_stride, k_stride;
  float decay;
  std::uint32_t len;
};
struct ViewBufs {
  float W[kC * kD], U[kC * kD], P[kC * kC], Qg[kC * kD], Kt[kC * kD];
  float qf[kC], kf[kC];
};
inline ViewBufs& view_scratch() {
  thread_local ViewBufs v;
  return v;
}

// U is read only in value columns [c0, c0 + cols), the columns of the
// caller's block; the other columns of a widened U are left stale.
template <class V>
View view_of(const Inputs<V>& in, const Chunk& c, std::uint32_t h, const Work& wk, Tiles tiles, std::uint32_t c0 = 0,
             std::uint32_t cols = kD) {
  ViewBufs& vb = view_scratch();
  const std::uint64_t u = c.unit;
  const std::uint32_t n = c.len * kD;
  auto widen = [](const std::byte* src, float* dst, std::uint32_t count) {
    simd::bf16_to_f32(dst, reinterpret_cast<const std::uint16_t*>(src), count);
  };
  auto widen_u = [&](const std::byte* src) {
    for (std::uint32_t i = 0; i < c.len; ++i)
      widen(src + (i * kD + c0) * 2, vb.U + i * kD + c0, cols);
  };
  if (tiles == Tiles::Rs) {
    widen(wk.w1 + u * (kUnitF32 / 2), vb.W, n);
    widen_u(wk.w2 + u * (kUnitF32 / 2));
    widen(wk.w3 + u * (kUnitP / 2), vb.P, kC * kC);
    widen(wk.w1h + u * (kUnitF32 / 2), vb.Qg, n);
    widen(wk.w2h + u * (kUnitF32 / 2), vb.Kt, n);
    std::fill_n(vb.qf, kC, 1.0f);
    std::fill_n(vb.kf, kC, 1.0f);
    return {vb.W, vb.U, vb.P, vb.Qg, vb.Kt, vb.qf, vb.kf, kD, kD,
            reinterpret_cast<const float*>(wk.w3h + u * (kUnitP / 2))[0], c.len};
  }
  const double* gam = wk.w4 + u * kC;
  const double last = gam[c.len - 1];
  float gq[kC] = {}, gk[kC] = {};  // whole vectors; the padding is not read
  for (std::uint32_t i = 0; i < c.len; ++i) {
    gq[i] = static_cast<float>(gam[i]);
    gk[i] = static_cast<float>(last - gam[i]);
  }
  simd::exp(vb.qf, gq, (c.len + 15) & ~15u);
  simd::exp(vb.kf, gk, (c.len + 15) & ~15u);
  const std::uint64_t stride = std::uint64_t{in.qk_heads} * kD;
  View v{nullptr, nullptr, reinterpret_cast<const float*>(wk.w3 + u * kUnitP), in.q_at(c.t0, h), in.k_at(c.t0, h),
         vb.qf, vb.kf, stride, stride, static_cast<float>(std::exp(last)), c.len};
  if (tiles == Tiles::F32) {
    v.W = reinterpret_cast<const float*>(wk.w1 + u * kUnitF32);
    v.U = reinterpret_cast<const float*>(wk.w2 + u * kUnitF32);
    return v;
  }
  widen(wk.w1 + u * (kUnitF32 / 2), vb.W, n);
  widen_u(wk.w2 + u * (kUnitF32 / 2));
  v.W = vb.W;
  v.U = vb.U;
  return v;
}

// What a pass over a chunk does with its columns.
struct Pass {
  float* out = nullptr;        // row 0 of the chunk, head h; rows heads x d apart
  std::uint64_t out_stride = 0;
  bool with_p = true;          // add P E to the outputs (the split form adds it later)
  float* e_out = nullptr;      // E rows (64 x 128) of the chunk, or null
  bool carry = true;           // advance the state
};

// Columns [c0, c0 + n) of S (f32, key-major: key a's n values at a x n;
// n <= 128) through one chunk.
void chunk_columns(const View& ch, float* S, std::uint32_t c0, std::uint32_t n, const Pass& ps) {
  thread_local float E[kC * kD], qs[kC * kD];  // rows of n values
  thread_local float keys[kC * kD];
  rec::ChunkRows rows = ch.rows();
  if (ps.carry && rows.k_stride != kD) {
    // Token rows of a head lie heads x 128 values apart, where the carry
    // step's walk over them would keep evicting itself: pack them first.
    for (std::uint32_t i = 0; i < rows.len; ++i) std::copy_n(rows.K + i * rows.k_stride, kD, keys + i * kD);
    rows.K = keys;
    rows.k_stride = kD;
  }
  rec::dn_chunk_block(S, c0, n, rows, ps.carry, E, qs);
  if (ps.out != nullptr) rec::dn_chunk_outputs(ps.out + c0, ps.out_stride, qs, ch.P, E, ch.len, n, kDnQScale, ps.with_p);
  if (ps.e_out != nullptr)
    for (std::uint32_t i = 0; i < ch.len; ++i) std::copy_n(E + i * n, n, ps.e_out + i * kD + c0);
}

// The block's columns value-major (as stored) and key-major (as worked on).
inline float* cols_scratch() {
  thread_local float buf[kD * kD];
  return buf;
}
inline float* key_major_scratch() {
  thread_local float buf[kD * kD];
  return buf;
}

// A sequence as stage 2 walks it.
struct Seq {
  std::uint64_t first_chunk, chunks, t0;
  std::uint32_t tokens;
  std::uint64_t state_off;  // elements
};
inline Seq dense_seq(std::uint32_t tokens) { return {0, dn_chunk_count(tokens), 0, tokens, 0}; }
inline Seq varlen_seq(const std::uint32_t* seq_map, std::uint64_t s) {
  const std::uint32_t* e = seq_map + s * 4;
  return {e[0], dn_chunk_count(e[1]), e[3], e[1], e[2]};
}
inline Chunk seq_chunk(const Seq& sq, std::uint64_t i, std::uint32_t heads, std::uint32_t h) {
  const std::uint64_t t0 = sq.t0 + i * kC;
  const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kC, sq.t0 + sq.tokens - t0));
  return {t0, len, (sq.first_chunk + i) * heads + h};
}

// Runs chunks [from, to) of a sequence on columns [c0, c0 + n) of head h,
// held key-major at S.
template <class V>
void run_chunks(const Inputs<V>& in, const Work& wk, Tiles tiles, const Seq& sq, std::uint64_t from, std::uint64_t to,
                std::uint32_t h, float* S, std::uint32_t c0, std::uint32_t n, float* out, Pass base,
                float* chunk_starts /* per chunk: d x d f32 start state, value-major, or null */, float* e_buf) {
  for (std::uint64_t i = from; i < to; ++i) {
    const Chunk c = seq_chunk(sq, i, in.heads, h);
    if (chunk_starts != nullptr)
      rec::cols_to_value_major(S, chunk_starts + c.unit * (kD * kD) + std::uint64_t{c0} * kD, n);
    const View v = view_of(in, c, h, wk, tiles, c0, n);
    Pass ps = base;
    if (out != nullptr) {
      ps.out = out + (c.t0 * in.heads + h) * kD;
      ps.out_stride = std::uint64_t{in.heads} * kD;
    }
    if (e_buf != nullptr) ps.e_out = e_buf + c.unit * (kC * kD);
    chunk_columns(v, S, c0, n, ps);
  }
}

// Stage-2 kernel arguments (the superset of every form's).
template <class V, class S>
struct Stage2 {
  Inputs<V> in;
  Work wk;
  Tiles tiles;
  S* state;            // final state (and start when `start` is null)
  const void* start;   // f32 start states per (segment, head), or null
  std::uint32_t tokens;
  const std::uint32_t* seq_map;
  std::uint64_t chunks_per_block;  // 0: all
  float* out;
  bool write_out, write_state, with_p;
  float* chunk_starts;  // FLA pass 1
  float* e_buf;         // split form
  const float* chunk_start_in;  // FLA pass 2: start state of every chunk
};

// Block b as (head, column block, z) with the column blocks of a head
// consecutive, so that the blocks reading one head's tiles run side by side.
inline Dim3 head_major_idx(const BlockRange& r, std::uint64_t b) {
  Dim3 d;
  d.y = static_cast<std::uint32_t>(b % r.grid.y);
  const std::uint64_t rest = b / r.grid.y;
  d.x = static_cast<std::uint32_t>(rest % r.grid.x);
  d.z = static_cast<std::uint32_t>(rest / r.grid.x);
  return d;
}

template <class V, class S>
void stage2_body(const BlockRange& r, const Stage2<V, S>& a) {
  float* buf = cols_scratch();
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = head_major_idx(r, b);
    const std::uint32_t h = idx.x;
    const std::uint32_t n = kD / r.grid.y;
    const std::uint32_t c0 = idx.y * n;
    Seq sq = dense_seq(a.tokens);
    std::uint64_t from = 0, to = sq.chunks;
    bool last = true;
    S* st = a.state;
    if (a.seq_map != nullptr) {
      sq = varlen_seq(a.seq_map, idx.z);
      to = sq.chunks;
      st = a.state + sq.state_off;
    } else if (a.chunks_per_block != 0) {
      from = std::uint64_t{idx.z} * a.chunks_per_block;
      to = std::min(sq.chunks, from + a.chunks_per_block);
      last = to == sq.chunks;
    }
    const std::uint64_t col_off = dn_state_offset(0, a.in.heads, h, c0);
    if (a.chunk_start_in != nullptr) {
      const Chunk c = seq_chunk(sq, from, a.in.heads, h);
      std::copy_n(a.chunk_start_in + c.unit * (kD * kD) + std::uint64_t{c0} * kD, std::uint64_t{n} * kD, buf);
    } else if (a.start != nullptr) {
      const float* s0 = static_cast<const float*>(a.start) + (std::uint64_t{idx.z} * a.in.heads + h) * kD * kD;
      std::copy_n(s0 + std::uint64_t{c0} * kD, std::uint64_t{n} * kD, buf);
    } else {
      rec::load_elems(st + col_off, buf, n * kD);
    }
    float* km = key_major_scratch();
    rec::cols_to_key_major(buf, km, n);
    Pass ps;
    ps.with_p = a.with_p;
    ps.carry = true;
    run_chunks(a.in, a.wk, a.tiles, sq, from, to, h, km, c0, n, a.write_out ? a.out : nullptr, ps, a.chunk_starts,
               a.e_buf);
    if (!(a.write_state && last)) continue;
    rec::cols_to_value_major(km, buf, n);
    rec::store_elems(buf, st + col_off, n * kD);
  }
}

// ---- segment-parallel scan: chunk transitions S_end = M S0 + C -----------------

// M = e^gam_L I - sum_i Kt_i W_i^T (keys by keys, row-major), C = sum_i Kt_i
// U_i^T stored value-major (value column v over keys).
template <class V>
void transition(const Inputs<V>& in, const Work& wk, const Chunk& c, std::uint32_t h, float* M, float* C) {
  const View v = view_of(in, c, h, wk, Tiles::F32);
  thread_local float Kt[kC * kD];  // e^(gam_L - gam_i) k_i
  for (std::uint32_t i = 0; i < v.len; ++i) simd::scale(Kt + i * kD, v.K + i * v.k_stride, v.kf[i], kD);
  for (std::uint32_t a = 0; a < kD; ++a) {
    float* row = M + std::uint64_t{a} * kD;
    for (std::uint32_t b2 = 0; b2 < kD; ++b2) row[b2] = a == b2 ? v.decay : 0.0f;
    for (std::uint32_t i = 0; i < v.len; ++i) rec::axpy(row, -Kt[i * kD + a], v.W + i * kD, kD);
  }
  for (std::uint32_t col = 0; col < kD; ++col) {
    float* cc = C + std::uint64_t{col} * kD;
    std::fill_n(cc, kD, 0.0f);
    for (std::uint32_t i = 0; i < v.len; ++i) rec::axpy(cc, v.U[i * kD + col], Kt + i * kD, kD);
  }
}

// y = M x for a row-major d x d M.
inline void mat_vec(const float* M, const float* x, float* y) {
  for (std::uint32_t a = 0; a < kD; ++a) y[a] = rec::dot(M + std::uint64_t{a} * kD, x, kD);
}

}  // namespace

// ---- kernels -------------------------------------------------------------------

namespace {

template <class V>
Inputs<V> inputs(const float* q, const float* k, const V* v, const float* g, const float* beta, std::uint32_t heads,
                 std::uint32_t qk_heads) {
  return {q, k, v, g, beta, heads, qk_heads == 0 ? heads : qk_heads};
}
Work work(void* w1, void* w2, void* w3, double* w4, void* w1h = nullptr, void* w2h = nullptr, void* w3h = nullptr) {
  return {static_cast<std::byte*>(w1), static_cast<std::byte*>(w2), static_cast<std::byte*>(w3), w4,
          static_cast<std::byte*>(w1h), static_cast<std::byte*>(w2h), static_cast<std::byte*>(w3h)};
}

// V is float; the bf16 instance serves slot 264, whose v is bf16.
template <class V>
void k0287(const BlockRange& r, const float* q, const float* k, const V* v, const float* g, const float* beta,
           float* w1, float* w2, float* w3, double* w4, std::uint32_t tokens, std::uint32_t heads) {
  stage1(r, inputs(q, k, v, g, beta, heads, heads), work(w1, w2, w3, w4), Tiles::F32, tokens, nullptr);
}

// Tensor-core stage 1: W tiles float (f32 form) or bf16 (fused form); with
// second halves given, the RS form. V is the element of v.
template <int M, class Wt, class V, class X>
void k0289(const BlockRange& r, const float* q, const float* k, const V* v, const float* g, const float* beta,
           Wt* w1, Wt* w2, X* w3, double* w4, std::uint32_t tokens, std::uint32_t heads, Bf16* w1h, Bf16* w2h,
           float* w3h, const std::uint32_t* chunk_map) {
  const bool rs = w1h != nullptr;
  const Tiles tiles = rs ? Tiles::Rs : std::is_same_v<Wt, Bf16> ? Tiles::Bf16 : Tiles::F32;
  stage1(r, inputs(q, k, v, g, beta, heads, heads), work(w1, w2, w3, w4, w1h, w2h, w3h), tiles, tokens, chunk_map);
}

template <class V, int Z, bool Varlen>
void k0288(const BlockRange& r, const float* q, const float* k, const V* v, const float* g, const float* beta,
           Bf16* w1, Bf16* w2, Bf16* w3, double* w4, std::uint32_t tokens, std::uint32_t heads, Bf16* w1h, Bf16* w2h,
           float* w3h, const std::uint32_t* chunk_map, std::uint32_t kh) {
  // Any instance follows the chunk map when one is given; the compact
  // instance also reads q and k of kh key heads.
  stage1(r, inputs(q, k, v, g, beta, heads, Varlen ? kh : heads), work(w1, w2, w3, w4, w1h, w2h, w3h), Tiles::Rs,
         tokens, chunk_map);
}

// Plain scan, any state class.
template <std::uint32_t G, class S>
void k0290(const BlockRange& r, const float* q, const float* k, S* state, const float* w1, const float* w2,
           const double* w4, const float* w3, float* out, std::uint32_t tokens, std::uint32_t heads) {
  Stage2<float, S> a{inputs<float>(q, k, nullptr, nullptr, nullptr, heads, heads),
                     work(const_cast<float*>(w1), const_cast<float*>(w2), const_cast<float*>(w3),
                          const_cast<double*>(w4)),
                     Tiles::F32, state, nullptr, tokens, nullptr, 0, out, true, true, true, nullptr, nullptr, nullptr};
  stage2_body(r, a);
}

// Tensor-core scan; with a grid z above 1, every z runs `per_block` chunks
// from its segment's f32 start state and the last one writes the state.
template <int M, std::uint32_t G, class S>
void k0291(const BlockRange& r, const float* q, const float* k, S* state, const float* w1, const float* w2,
           const double* w4, const float* w3, float* out, std::uint32_t tokens, std::uint32_t heads, const S* start,
           std::uint32_t per_block) {
  const bool segmented = r.grid.z > 1;
  Stage2<float, S> a{inputs<float>(q, k, nullptr, nullptr, nullptr, heads, heads),
                     work(const_cast<float*>(w1), const_cast<float*>(w2), const_cast<float*>(w3),
                          const_cast<double*>(w4)),
                     Tiles::F32, state, segmented ? static_cast<const void*>(start) : nullptr, tokens, nullptr,
                     segmented ? per_block : 0, out, true, true, true, nullptr, nullptr, nullptr};
  stage2_body(r, a);
}

// Second-generation scan: Out writes outputs, St carries and writes the state;
// X is the element of the W and U tiles. With St off and a grid z of the chunk
// count, every z runs one chunk from its stored start state (FLA pass 2); with
// Out off, every chunk's start state is kept in the scratch (FLA pass 1).
template <int M, std::uint32_t G, class S, bool Out, bool St, class X>
void k0292(const BlockRange& r, const float* q, const float* k, S* state, const X* w1, const X* w2,
           const double* w4, const float* w3, float* out, std::uint32_t tokens, std::uint32_t heads, const S* start,
           std::uint32_t chunks, float* scratch) {
  (void)start;
  const Tiles tiles = std::is_same_v<X, Bf16> ? Tiles::Bf16 : Tiles::F32;
  Stage2<float, S> a{inputs<float>(q, k, nullptr, nullptr, nullptr, heads, heads),
                     work(const_cast<X*>(w1), const_cast<X*>(w2), const_cast<float*>(w3), const_cast<double*>(w4)),
                     tiles, state, nullptr, tokens, nullptr, 0, Out ? out : nullptr, Out, St, true,
                     (!Out && St) ? scratch : nullptr, nullptr, nullptr};
  if (!St) {
    a.chunks_per_block = chunks;
    a.chunk_start_in = scratch;
  }
  stage2_body(r, a);
}

// RS stage 2: reads only the stage-1 tiles.
template <class S>
void k0293(const BlockRange& r, const Bf16* w1h, const Bf16* w2h, S* state, const Bf16* w1, const Bf16* w2,
           const float* w3h, const Bf16* w3, float* out, std::uint32_t tokens, std::uint32_t heads,
           const std::uint32_t* seq_map) {
  Stage2<float, S> a{inputs<float>(nullptr, nullptr, nullptr, nullptr, nullptr, heads, heads),
                     work(const_cast<Bf16*>(w1), const_cast<Bf16*>(w2), const_cast<Bf16*>(w3), nullptr,
                          const_cast<Bf16*>(w1h), const_cast<Bf16*>(w2h), const_cast<float*>(w3h)),
                     Tiles::Rs, state, nullptr, tokens, seq_map, 0, out, true, true, true, nullptr, nullptr, nullptr};
  stage2_body(r, a);
}

// Split form: the sequential pass writes the state part of every output and
// the chunk errors E; k0282 then adds P E for all chunks in parallel.
template <int M, class S>
void k0294(const BlockRange& r, const float* q, const float* k, S* state, const float* w1, const float* w2,
           const double* w4, float* out, float* sc, std::uint32_t tokens, std::uint32_t heads) {
  Stage2<float, S> a{inputs<float>(q, k, nullptr, nullptr, nullptr, heads, heads),
                     work(const_cast<float*>(w1), const_cast<float*>(w2), nullptr, const_cast<double*>(w4)),
                     Tiles::F32, state, nullptr, tokens, nullptr, 0, out, true, true, false, nullptr, sc, nullptr};
  // The view reads P from w3, which this pass never uses: point it at w1.
  a.wk.w3 = a.wk.w1;
  stage2_body(r, a);
}

template <int M>
void k0282(const BlockRange& r, const float* w3, const float* sc, float* out, std::uint32_t tokens,
           std::uint32_t heads) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, n = kD / r.grid.y, c0 = idx.y * n;
    const Chunk c = dense_chunk(idx.z, tokens, heads, h);
    const float* P = w3 + c.unit * (kC * kC);
    const float* E = sc + c.unit * (kC * kD);
    float col[kC];
    for (std::uint32_t j = c0; j < c0 + n; ++j) {
      for (std::uint32_t i = 0; i < c.len; ++i) col[i] = E[i * kD + j];
      for (std::uint32_t i = 0; i < c.len; ++i)
        out[((c.t0 + i) * heads + h) * kD + j] += kDnQScale * rec::dot(P + i * kC, col, i + 1);
    }
  }
}

// Segment scan, step 1: the transition (M, C) of every chunk.
template <int M>
void k0284(const BlockRange& r, const float* k, const float* w1, const float* w2, const double* w4, float* b1,
           float* b2, std::uint32_t tokens, std::uint32_t heads) {
  const Inputs<float> in = inputs<float>(k, k, nullptr, nullptr, nullptr, heads, heads);
  const Work wk = work(const_cast<float*>(w1), const_cast<float*>(w2), const_cast<float*>(w1), const_cast<double*>(w4));
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const Chunk c = dense_chunk(idx.x, tokens, heads, idx.y);
    transition(in, wk, c, idx.y, b1 + c.unit * kD * kD, b2 + c.unit * kD * kD);
  }
}

// Step 2: the composed transition of every segment; z splits the 128 columns
// of M (kept column-major) and of C into four.
template <int M>
void k0285(const BlockRange& r, const double* w4, const float* b1, const float* b2, float* b3, float* b4,
           std::uint32_t tokens, std::uint32_t heads, std::uint32_t seg_len) {
  (void)w4;
  const std::uint64_t nc = dn_chunk_count(tokens);
  float x[kD], y[kD];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.y, n = kD / r.grid.z, c0 = idx.z * n;
    const std::uint64_t first = std::uint64_t{idx.x} * seg_len, last = std::min(nc, first + seg_len);
    const std::uint64_t unit = std::uint64_t{idx.x} * heads + h;
    for (std::uint32_t j = c0; j < c0 + n; ++j) {
      // Column j of M_seg: the unit vector e_j through every chunk's M.
      std::fill_n(x, kD, 0.0f);
      x[j] = 1.0f;
      for (std::uint64_t c = first; c < last; ++c) {
        mat_vec(b1 + (c * heads + h) * kD * kD, x, y);
        std::copy_n(y, kD, x);
      }
      std::copy_n(x, kD, b3 + unit * kD * kD + std::uint64_t{j} * kD);
      // Column j of C_seg: C <- M_c C + C_c.
      std::fill_n(x, kD, 0.0f);
      for (std::uint64_t c = first; c < last; ++c) {
        mat_vec(b1 + (c * heads + h) * kD * kD, x, y);
        const float* cc = b2 + (c * heads + h) * kD * kD + std::uint64_t{j} * kD;
        for (std::uint32_t a = 0; a < kD; ++a) x[a] = y[a] + cc[a];
      }
      std::copy_n(x, kD, b4 + unit * kD * kD + std::uint64_t{j} * kD);
    }
  }
}

// Step 3: every segment's start state (f32, value-major); y halves the columns.
template <int M, class S>
void k0286(const BlockRange& r, const S* state, const float* b3, const float* b4, float* b5, std::uint32_t heads,
           std::uint32_t segs) {
  float x[kD], y[kD];
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const auto idx = r.block_idx(b);
    const std::uint32_t h = idx.x, n = kD / r.grid.y, c0 = idx.y * n;
    for (std::uint32_t j = c0; j < c0 + n; ++j) {
      rec::load_elems(state + dn_state_offset(0, heads, h, j), x, kD);
      for (std::uint32_t sgi = 0; sgi < segs; ++sgi) {
        const std::uint64_t unit = std::uint64_t{sgi} * heads + h;
        std::copy_n(x, kD, b5 + unit * kD * kD + std::uint64_t{j} * kD);
        // x <- M_seg x + C_seg[:, j], M_seg stored column-major.
        const float* Mc = b3 + unit * kD * kD;
        std::fill_n(y, kD, 0.0f);
        for (std::uint32_t a = 0; a < kD; ++a) rec::axpy(y, x[a], Mc + std::uint64_t{a} * kD, kD);
        const float* cc = b4 + unit * kD * kD + std::uint64_t{j} * kD;
        for (std::uint32_t a = 0; a < kD; ++a) x[a] = y[a] + cc[a];
      }
    }
  }
}

// ---- registration ----------------------------------------------------------------

template <class S>
constexpr const char* sname() {
  return rec::type_name<S>();
}

template <class V>
const auto& kern_k0287() {
  static const auto k = make_kernel(std::is_same_v<V, float> ? "k0287" : "k0287<__nv_bfloat16>", 0, 256, &k0287<V>);
  return k;
}

template <int Mo, class Wt, class V, class X>
const auto& kern_k0289() {
  static const std::string id = "k0289<" + std::to_string(Mo) + ", float, " + sname<Wt>() + ", " + sname<V>() + ", " +
                                sname<X>() + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0289<Mo, Wt, V, X>);
  return k;
}
template <class V, bool Varlen>
const auto& kern_k0288() {
  static const std::string id = std::string("k0288<") + sname<V>() + ", 0, " + (Varlen ? "true>" : "false>");
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0288<V, 0, Varlen>);
  return k;
}
template <std::uint32_t G, class S>
const auto& kern_k0290() {
  static const std::string id = "k0290<" + std::to_string(G) + "u" +
                                (std::is_same_v<S, float> ? std::string(">") : std::string(", ") + sname<S>() + ">");
  static const auto k = make_kernel(id.c_str(), G == 8 ? 7824 : G == 16 ? 14096 : 26640, 256, &k0290<G, S>);
  return k;
}
template <int Mo, std::uint32_t G, class S>
const auto& kern_k0291() {
  static const std::string id = "k0291<" + std::to_string(Mo) + ", " + std::to_string(G) + "u, " + sname<S>() + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0291<Mo, G, S>);
  return k;
}
template <int Mo, std::uint32_t G, class S, bool Out, bool St, class X>
const auto& kern_k0292() {
  static const std::string id = "k0292<" + std::to_string(Mo) + ", " + std::to_string(G) + "u, " + sname<S>() + ", " +
                                (Out ? "true" : "false") + ", " + (St ? "true" : "false") + ", " + sname<X>() + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0292<Mo, G, S, Out, St, X>);
  return k;
}
template <class S>
const auto& kern_k0293() {
  static const std::string id = std::string("k0293<") + sname<S>() + ">";
  static const auto k = make_kernel(id.c_str(), 0, 128, &k0293<S>);
  return k;
}
template <int Mo, class S>
const auto& kern_k0294() {
  static const std::string id = "k0294<" + std::to_string(Mo) + ", " + sname<S>() + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0294<Mo, S>);
  return k;
}
template <int Mo>
const auto& kern_k0282() {
  static const std::string id = "k0282<" + std::to_string(Mo) + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0282<Mo>);
  return k;
}
template <int Mo>
const auto& kern_k0284() {
  static const std::string id = "k0284<" + std::to_string(Mo) + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0284<Mo>);
  return k;
}
template <int Mo>
const auto& kern_k0285() {
  static const std::string id = "k0285<" + std::to_string(Mo) + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0285<Mo>);
  return k;
}
template <int Mo>
const auto& kern_k0286() {
  static const std::string id = "k0286<" + std::to_string(Mo) + ">";
  static const auto k = make_kernel(id.c_str(), 0, 256, &k0286<Mo, float>);
  return k;
}

// Raises a kernel's dynamic shared-memory limit to `bytes` (once per kernel).
template <class K>
void raise_smem(const K& k, std::uint32_t bytes) {
  if (bytes > 49152) rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrMaxDynamicSharedMemorySize, static_cast<int>(bytes));
}
// A plain launch that first lifts the kernel's dynamic shared-memory limit
// when it asks for more than the default.
template <class... Params>
void launch_sm(const Kernel<Params...>& k, Dim3 grid, Dim3 block, std::uint32_t smem, StreamHandle s,
               std::type_identity_t<Params>... args) {
  raise_smem(k, smem);
  launch_plain(k, grid, block, smem, s, args...);
}
template <class K>
void carveout(const K& k) {
  rt::cuda_func_set_attribute(k.handle, rt::kFuncAttrPreferredSharedMemoryCarveout, 100);
}

// ---- switches ------------------------------------------------------------------

int number_on(const char* name) {
  const char* s = read_env_switch(name);
  return s != nullptr && std::atoi(s) != 0;
}

struct DncSwitches {
  bool s1mma = false, dwb16 = false, g32 = false, scan = false, split = false, fla = false;
  int s1prec = 3, mma = 0, mma_g = 16, plain_g = 32;
};
std::mutex g_dnc_mu;
std::atomic<bool> g_dnc_ready{false};
DncSwitches g_dnc;
std::atomic<int> g_rs_engaged{-1};
std::atomic<bool> g_attr_done{false};
std::atomic<bool> g_vl_done{false};

const DncSwitches& dnc() {
  if (g_dnc_ready.load(std::memory_order_acquire)) return g_dnc;
  std::lock_guard lk(g_dnc_mu);
  if (!g_dnc_ready.load()) {
    DncSwitches s;
    s.s1mma = number_on("QUILLET_DNC_S1MMA");
    s.dwb16 = number_on("QUILLET_DNC_DWB16");
    s.s1prec = switch_number("QUILLET_DNC_S1PREC", 3) == 1 ? 1 : 3;
    const int mma = switch_number("QUILLET_DNC_MMA", 0);
    s.mma = (mma == 1 || mma == 3) ? mma : 0;
    s.mma_g = switch_number("QUILLET_DNC_MMA_G", 16) == 32 ? 32 : 16;
    const int pg = switch_number("QUILLET_DNC_G", 32);
    s.plain_g = (pg == 8 || pg == 16) ? pg : 32;
    s.g32 = s.mma != 0 && s.mma_g == 32;
    s.scan = number_on("QUILLET_DNC_SCAN");
    s.split = number_on("QUILLET_DNC_SPLIT");
    s.fla = number_on("QUILLET_DNC_FLA");
    g_dnc = s;
    g_dnc_ready.store(true, std::memory_order_release);
  }
  return g_dnc;
}

bool any_exclusion() {
  return switch_present("QUILLET_NO_DNC_MMA_V2") || switch_present("QUILLET_DNC_SCAN") ||
         switch_present("QUILLET_DNC_FLA") || switch_present("QUILLET_DNC_SPLIT");
}

bool dnc_rs_engaged(int prec) {
  int v = g_rs_engaged.load(std::memory_order_acquire);
  if (v < 0) {
    v = number_on("QUILLET_DNC_RS") && number_on("QUILLET_DNC_S1MMA") && !number_on("QUILLET_DNC_DWB16") && prec != 1 &&
        !any_exclusion();
    g_rs_engaged.store(v, std::memory_order_release);
  }
  return v == 1;
}

template <class T>
T* P(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

// Stream-ordered temporaries of one call, freed on the stream at the end.
class Temps {
 public:
  explicit Temps(StreamHandle s) : s_(s) {}
  ~Temps() {
    for (int i = 0; i < n_; ++i) rt::cuda_free_async(p_[i], s_);
  }
  float* get(std::uint64_t bytes) {
    void* p = nullptr;
    if (rt::cuda_malloc_async(&p, bytes, s_) != rt::cudaSuccess || p == nullptr) {
      (void)rt::cuda_get_last_error();  // reported as status 2, not left pending
      ok_ = false;
      return nullptr;
    }
    p_[n_++] = p;
    return static_cast<float*>(p);
  }
  bool ok() const { return ok_; }

 private:
  StreamHandle s_;
  void* p_[8] = {};
  int n_ = 0;
  bool ok_ = true;
};

struct DenseArgs {
  DevPtr q, k, v, g, beta, state, out, w1, w2, w3, w4;
  std::uint32_t tokens, heads;
  StreamHandle s;
};

template <int Mo, class S>
int stage2_mma(const DenseArgs& a, std::uint32_t nc, bool fused) {
  const auto& sw = dnc();
  const std::uint32_t G = static_cast<std::uint32_t>(sw.mma_g);
  const bool no_v2 = switch_present("QUILLET_NO_DNC_MMA_V2");
  const int prec = rec::state_class();
  const auto H = a.heads;
  auto plain_args = [&](auto const& kern, Dim3 grid, std::uint32_t smem, auto start, std::uint32_t per) {
    launch_sm(kern, grid, kBlock256, smem, a.s, P<const float>(a.q), P<const float>(a.k), P<S>(a.state),
                 P<const float>(a.w1), P<const float>(a.w2), P<const double>(a.w4), P<const float>(a.w3), P<float>(a.out),
                 a.tokens, H, start, per);
  };
  if (switch_present("QUILLET_DNC_SCAN") && sw.scan && prec == 0 && nc > 3) {
    if constexpr (std::is_same_v<S, float>) {
      const std::uint32_t seg = std::max<std::uint32_t>(2, (nc + 7) >> 3);
      const std::uint32_t ns = (nc + seg - 1) / seg;
      Temps tmp(a.s);
      float* b1 = tmp.get(std::uint64_t{nc} * H * 65536);
      float* b2 = b1 ? tmp.get(std::uint64_t{nc} * H * 65536) : nullptr;
      float* b3 = b2 ? tmp.get(std::uint64_t{ns} * H * 65536) : nullptr;
      float* b4 = b3 ? tmp.get(std::uint64_t{ns} * H * 65536) : nullptr;
      float* b5 = b4 ? tmp.get(std::uint64_t{ns} * H * 65536) : nullptr;
      if (!tmp.ok()) return 2;
      launch_sm(kern_k0284<Mo>(), Dim3{nc, H, 1}, kBlock256, 69632, a.s, P<const float>(a.k), P<const float>(a.w1),
                   P<const float>(a.w2), P<const double>(a.w4), b1, b2, a.tokens, H);
      launch_sm(kern_k0285<Mo>(), Dim3{ns, H, 4}, kBlock256, 67584, a.s, P<const double>(a.w4), b1, b2, b3, b4,
                   a.tokens, H, seg);
      launch_sm(kern_k0286<Mo>(), Dim3{H, 2, 1}, kBlock256, 67584, a.s, P<const float>(a.state), b3, b4, b5, H, ns);
      if (G == 32)
        plain_args(kern_k0291<Mo, 32, float>(), Dim3{H, 4, ns}, 77824, static_cast<const float*>(b5), seg);
      else
        plain_args(kern_k0291<Mo, 16, float>(), Dim3{H, 8, ns}, 65024, static_cast<const float*>(b5), seg);
      return rt::cuda_get_last_error();
    }
  }
  if (switch_present("QUILLET_DNC_SPLIT") && sw.split && nc > 1 && G == 32 && !no_v2) {
    Temps tmp(a.s);
    float* sc = tmp.get(std::uint64_t{nc} * H * 32768);
    if (!tmp.ok()) return 2;
    launch_sm(kern_k0294<Mo, S>(), Dim3{H, 4, 1}, kBlock256, 95232, a.s, P<const float>(a.q), P<const float>(a.k),
                 P<S>(a.state), P<const float>(a.w1), P<const float>(a.w2), P<const double>(a.w4), P<float>(a.out), sc,
                 a.tokens, H);
    launch_sm(kern_k0282<Mo>(), Dim3{H, 4, nc}, kBlock256, 26112, a.s, P<const float>(a.w3), sc, P<float>(a.out),
                 a.tokens, H);
    return rt::cuda_get_last_error();
  }
  const std::uint32_t smem2 = G == 16 ? 86528 : 99328;
  if (switch_present("QUILLET_DNC_FLA") && sw.fla && prec == 0 && nc >= 2 && !no_v2) {
    if constexpr (std::is_same_v<S, float>) {
      Temps tmp(a.s);
      float* sc = tmp.get(std::uint64_t{nc} * H * 98304);
      if (!tmp.ok()) return 2;
      auto pass = [&](const auto& kern, Dim3 grid, float* st, std::uint32_t chunks) {
        launch_sm(kern, grid, kBlock256, smem2, a.s, P<const float>(a.q), P<const float>(a.k), st,
                     P<const float>(a.w1), P<const float>(a.w2), P<const double>(a.w4), P<const float>(a.w3),
                     P<float>(a.out), a.tokens, H, static_cast<const float*>(st), chunks, sc);
      };
      // Chunk start states are kept 98304 bytes apart; the pass writes them
      // as f32 d x d records, which fit.
      if (G == 16) {
        pass(kern_k0292<Mo, 16, float, false, true, float>(), Dim3{H, 8, 1}, P<float>(a.state), nc);
        pass(kern_k0292<Mo, 16, float, true, false, float>(), Dim3{H, 8, nc}, sc, 1);
      } else {
        pass(kern_k0292<Mo, 32, float, false, true, float>(), Dim3{H, 4, 1}, P<float>(a.state), nc);
        pass(kern_k0292<Mo, 32, float, true, false, float>(), Dim3{H, 4, nc}, sc, 1);
      }
      return rt::cuda_get_last_error();
    }
  }
  if (!no_v2) {
    if (fused && G == 32) {
      launch_sm(kern_k0292<Mo, 32, S, true, true, Bf16>(), Dim3{H, 4, 1}, kBlock256, 99328, a.s,
                   P<const float>(a.q), P<const float>(a.k), P<S>(a.state), P<const Bf16>(a.w1), P<const Bf16>(a.w2),
                   P<const double>(a.w4), P<const float>(a.w3), P<float>(a.out), a.tokens, H, P<const S>(a.state), nc,
                   static_cast<float*>(nullptr));
    } else if (G == 32) {
      launch_sm(kern_k0292<Mo, 32, S, true, true, float>(), Dim3{H, 4, 1}, kBlock256, 99328, a.s,
                   P<const float>(a.q), P<const float>(a.k), P<S>(a.state), P<const float>(a.w1), P<const float>(a.w2),
                   P<const double>(a.w4), P<const float>(a.w3), P<float>(a.out), a.tokens, H, P<const S>(a.state), nc,
                   static_cast<float*>(nullptr));
    } else {
      launch_sm(kern_k0292<Mo, 16, S, true, true, float>(), Dim3{H, 8, 1}, kBlock256, 86528, a.s,
                   P<const float>(a.q), P<const float>(a.k), P<S>(a.state), P<const float>(a.w1), P<const float>(a.w2),
                   P<const double>(a.w4), P<const float>(a.w3), P<float>(a.out), a.tokens, H, P<const S>(a.state), nc,
                   static_cast<float*>(nullptr));
    }
    return rt::cuda_get_last_error();
  }
  if (G == 32)
    plain_args(kern_k0291<Mo, 32, S>(), Dim3{H, 4, 1}, 77824, P<const S>(a.state), nc);
  else
    plain_args(kern_k0291<Mo, 16, S>(), Dim3{H, 8, 1}, 65024, P<const S>(a.state), nc);
  return rt::cuda_get_last_error();
}

template <class V, class S>
int dense_dispatch(bool vb16, const DenseArgs& a) {
  const std::uint32_t H = a.heads;
  const std::uint32_t nc = static_cast<std::uint32_t>(dn_chunk_count(a.tokens));
  if (!g_attr_done.exchange(true)) {
    carveout(kern_k0287<float>());
    carveout(kern_k0287<Bf16>());
    carveout(kern_k0290<8, float>());
    carveout(kern_k0290<16, float>());
    carveout(kern_k0290<32, float>());
  }
  const auto& sw = dnc();
  const bool fused = sw.dwb16 && sw.s1mma && sw.g32 && !vb16 && !any_exclusion();
  const int prec = rec::state_class();
  const Dim3 g1{nc, H, 1};
  const auto q = P<const float>(a.q), k = P<const float>(a.k), g = P<const float>(a.g), beta = P<const float>(a.beta);
  const auto v = P<const V>(a.v);

  // RS form.
  if (number_on("QUILLET_DNC_RS") && sw.s1mma && !fused && prec != 1 && !any_exclusion()) {
    std::byte* w1 = P<std::byte>(a.w1);
    std::byte* w2 = P<std::byte>(a.w2);
    std::byte* w3 = P<std::byte>(a.w3);
    const std::uint64_t units = std::uint64_t{nc} * H;
    Bf16* w1h = reinterpret_cast<Bf16*>(w1 + units * 16384);
    Bf16* w2h = reinterpret_cast<Bf16*>(w2 + units * 16384);
    float* w3h = reinterpret_cast<float*>(w3 + units * 8192);
    if (number_on("QUILLET_DNC_S1RS")) {
      launch_sm(kern_k0288<V, false>(), g1, kBlock256, 62976, a.s, q, k, v, g, beta, P<Bf16>(a.w1), P<Bf16>(a.w2), P<Bf16>(a.w3),
                   P<double>(a.w4), a.tokens, H, w1h, w2h, w3h, static_cast<const std::uint32_t*>(nullptr), 0u);
    } else {
      auto rs1 = [&]<int Mo>() {
        launch_sm(kern_k0289<Mo, Bf16, V, Bf16>(), g1, kBlock256, 37376, a.s, q, k, v, g, beta, P<Bf16>(a.w1),
                     P<Bf16>(a.w2), P<Bf16>(a.w3), P<double>(a.w4), a.tokens, H, w1h, w2h, w3h,
                     static_cast<const std::uint32_t*>(nullptr));
      };
      if (sw.s1prec == 1) rs1.template operator()<1>();
      else rs1.template operator()<3>();
    }
    launch_sm(kern_k0293<S>(), Dim3{H, 4, 1}, Dim3{128, 1, 1}, 40960, a.s, static_cast<const Bf16*>(w1h),
                 static_cast<const Bf16*>(w2h), P<S>(a.state), P<const Bf16>(a.w1), P<const Bf16>(a.w2),
                 static_cast<const float*>(w3h), P<const Bf16>(a.w3), P<float>(a.out), a.tokens, H,
                 static_cast<const std::uint32_t*>(nullptr));
    return rt::cuda_get_last_error();
  }

  // Stage 1.
  if (!sw.s1mma) {
    launch_sm(kern_k0287<V>(), g1, kBlock256, 49664, a.s, q, k, v, g, beta, P<float>(a.w1),
                 P<float>(a.w2), P<float>(a.w3), P<double>(a.w4), a.tokens, H);
  } else {
    auto s1 = [&]<int Mo>() {
      const auto none = static_cast<Bf16*>(nullptr);
      if (fused)
        launch_sm(kern_k0289<Mo, Bf16, float, float>(), g1, kBlock256, 37376, a.s, q, k, P<const float>(a.v), g,
                     beta, P<Bf16>(a.w1), P<Bf16>(a.w2), P<float>(a.w3), P<double>(a.w4), a.tokens, H, none, none,
                     static_cast<float*>(nullptr), static_cast<const std::uint32_t*>(nullptr));
      else
        launch_sm(kern_k0289<Mo, float, V, float>(), g1, kBlock256, 37376, a.s, q, k, v, g, beta, P<float>(a.w1),
                     P<float>(a.w2), P<float>(a.w3), P<double>(a.w4), a.tokens, H, none, none,
                     static_cast<float*>(nullptr), static_cast<const std::uint32_t*>(nullptr));
    };
    if (sw.s1prec == 1) s1.template operator()<1>();
    else s1.template operator()<3>();
  }

  // Stage 2.
  if (sw.mma == 0) {
    auto plain = [&](const auto& kern, std::uint32_t gw) {
      launch_sm(kern, Dim3{H, 128 / gw, 1}, kBlock256, 0, a.s, q, k, P<S>(a.state), P<const float>(a.w1),
                   P<const float>(a.w2), P<const double>(a.w4), P<const float>(a.w3), P<float>(a.out), a.tokens, H);
    };
    if (sw.plain_g == 8) plain(kern_k0290<8, S>(), 8);
    else if (sw.plain_g == 16) plain(kern_k0290<16, S>(), 16);
    else plain(kern_k0290<32, S>(), 32);
    return rt::cuda_get_last_error();
  }
  return sw.mma == 1 ? stage2_mma<1, S>(a, nc, fused) : stage2_mma<3, S>(a, nc, fused);
}

template <class S>
int varlen_dispatch(bool qkc, std::uint32_t kh, DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state,
                    DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map, std::uint32_t nctot,
                    DevPtr seq_map, std::uint32_t nseq, std::uint32_t tokens, std::uint32_t heads, StreamHandle s) {
  const std::uint64_t units = std::uint64_t{nctot} * heads;
  Bf16* w1h = reinterpret_cast<Bf16*>(P<std::byte>(w1) + units * 16384);
  Bf16* w2h = reinterpret_cast<Bf16*>(P<std::byte>(w2) + units * 16384);
  float* w3h = reinterpret_cast<float*>(P<std::byte>(w3) + units * 8192);
  const Dim3 g1{nctot, heads, 1};
  const bool s1rs = number_on("QUILLET_DNC_S1RS");
  if (qkc) {
    if (!s1rs || kh == 0 || heads % kh != 0) return 801;
    launch_sm(kern_k0288<float, true>(), g1, kBlock256, 62976, s, P<const float>(q), P<const float>(k),
                 P<const float>(v), P<const float>(g), P<const float>(beta), P<Bf16>(w1), P<Bf16>(w2), P<Bf16>(w3),
                 P<double>(w4), tokens, heads, w1h, w2h, w3h, P<const std::uint32_t>(chunk_map), kh);
  } else if (s1rs) {
    launch_sm(kern_k0288<float, false>(), g1, kBlock256, 62976, s, P<const float>(q), P<const float>(k),
                 P<const float>(v), P<const float>(g), P<const float>(beta), P<Bf16>(w1), P<Bf16>(w2), P<Bf16>(w3),
                 P<double>(w4), tokens, heads, w1h, w2h, w3h, P<const std::uint32_t>(chunk_map), 0u);
  } else {
    // k0288 reads the map only in its varlen instance; k0289 takes it always.
    auto s1 = [&]<int Mo>() {
      launch_sm(kern_k0289<Mo, Bf16, float, Bf16>(), g1, kBlock256, 37376, s, P<const float>(q), P<const float>(k),
                   P<const float>(v), P<const float>(g), P<const float>(beta), P<Bf16>(w1), P<Bf16>(w2), P<Bf16>(w3),
                   P<double>(w4), tokens, heads, w1h, w2h, w3h, P<const std::uint32_t>(chunk_map));
    };
    if (dnc().s1prec == 1) s1.template operator()<1>();
    else s1.template operator()<3>();
  }
  launch_sm(kern_k0293<S>(), Dim3{heads, 4, nseq}, Dim3{128, 1, 1}, 40960, s, static_cast<const Bf16*>(w1h),
               static_cast<const Bf16*>(w2h), P<S>(state), P<const Bf16>(w1), P<const Bf16>(w2),
               static_cast<const float*>(w3h), P<const Bf16>(w3), P<float>(out), tokens, heads,
               P<const std::uint32_t>(seq_map));
  return rt::cuda_get_last_error();
}

}  // namespace

int gated_delta_chunked_dispatch(bool vb16, DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state,
                                 DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::uint32_t tokens,
                                 std::uint32_t heads, std::uint32_t kdim, StreamHandle s) {
  if (tokens == 0 || heads == 0) return 0;
  if (kdim != kD) return 1;
  const int cls = rec::state_class();
  if (cls < 0) return 1;
  const DenseArgs a{q, k, v, g, beta, state, out, w1, w2, w3, w4, tokens, heads, s};
  return rec::with_state_type(static_cast<DnStatePrecision>(cls), [&]<class S>() {
    return vb16 ? dense_dispatch<Bf16, S>(true, a) : dense_dispatch<float, S>(false, a);
  });
}

int gated_delta_chunked_varlen(bool qkc, std::uint32_t kh, DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta,
                               DevPtr state, DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map,
                               std::uint32_t nctot, DevPtr seq_map, std::uint32_t nseq, std::uint32_t tokens,
                               std::uint32_t heads, std::uint32_t kdim, StreamHandle s) {
  if (nctot == 0 || nseq == 0 || heads == 0) return 0;
  if (kdim != kD) return 1;
  const int cls = rec::state_class();
  if (cls < 0) return 1;
  if (!dnc_rs_engaged(cls)) return 801;
  if (!g_vl_done.exchange(true)) std::fprintf(stderr, "[dnc-vl] ENGAGED (varlen chunked-GDN)\n");
  return rec::with_state_type(static_cast<DnStatePrecision>(cls), [&]<class S>() {
    return varlen_dispatch<S>(qkc, kh, q, k, v, g, beta, state, out, w1, w2, w3, w4, chunk_map, nctot, seq_map, nseq,
                              tokens, heads, s);
  });
}

int launch_gated_delta_chunked(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                               DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::int32_t tokens, std::int32_t heads,
                               std::int32_t d, StreamHandle s) {
  return gated_delta_chunked_dispatch(false, q, k, v, g, beta, state, out, w1, w2, w3, w4,
                                      static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(heads),
                                      static_cast<std::uint32_t>(d), s);
}

int launch_gated_delta_chunked_vb16(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                    DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, std::int32_t tokens,
                                    std::int32_t heads, std::int32_t d, StreamHandle s) {
  return gated_delta_chunked_dispatch(true, q, k, v, g, beta, state, out, w1, w2, w3, w4,
                                      static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(heads),
                                      static_cast<std::uint32_t>(d), s);
}

int launch_gated_delta_chunked_rs_vl(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state, DevPtr out,
                                     DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map, std::int32_t chunks,
                                     DevPtr seq_map, std::int32_t n_seq, std::int32_t tokens, std::int32_t heads,
                                     std::int32_t d, StreamHandle s) {
  return gated_delta_chunked_varlen(false, 0, q, k, v, g, beta, state, out, w1, w2, w3, w4, chunk_map,
                                    static_cast<std::uint32_t>(chunks), seq_map, static_cast<std::uint32_t>(n_seq),
                                    static_cast<std::uint32_t>(tokens), static_cast<std::uint32_t>(heads),
                                    static_cast<std::uint32_t>(d), s);
}

int launch_gated_delta_chunked_rs_vl_qkc(DevPtr q, DevPtr k, DevPtr v, DevPtr g, DevPtr beta, DevPtr state,
                                         DevPtr out, DevPtr w1, DevPtr w2, DevPtr w3, DevPtr w4, DevPtr chunk_map,
                                         std::int32_t chunks, DevPtr seq_map, std::int32_t n_seq, std::int32_t tokens,
                                         std::int32_t heads, std::int32_t hk, std::int32_t d, StreamHandle s) {
  return gated_delta_chunked_varlen(true, static_cast<std::uint32_t>(std::max(hk, 0)), q, k, v, g, beta, state, out,
                                    w1, w2, w3, w4, chunk_map, static_cast<std::uint32_t>(chunks), seq_map,
                                    static_cast<std::uint32_t>(n_seq), static_cast<std::uint32_t>(tokens),
                                    static_cast<std::uint32_t>(heads), static_cast<std::uint32_t>(d), s);
}

void reset_dnc_caches_for_testing() {
  std::lock_guard lk(g_dnc_mu);
  g_dnc_ready.store(false);
  g_rs_engaged.store(-1);
  g_vl_done.store(false);
}

}  // namespace quillet::packs::cuda
