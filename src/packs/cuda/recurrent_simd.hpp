#pragma once
// Vector bodies of the recurrent-state kernels, one per level (simd/level.hpp),
// chosen per call. A value column of a DeltaNet head (128 keys) or a state
// row of a Mamba2 head (128 columns) stays in registers while a call runs all
// of its tokens over it. Dots follow the fixed 32-lane structure of
// simd/vec.hpp, so results never depend on threads, and the AVX2 and AVX-512
// bodies agree bit for bit. The chunked rule's products are matrix products
// vectorised over value columns (or tokens) instead: each value is one fused
// chain in key order, the same bits at every level.
#include <cstdint>

namespace quillet::packs::cuda::rec {

// One token of one head as the column kernel reads it.
struct DnTok {
  const float* k;  // 128 keys, unit length
  const float* q;  // 128 queries, or null when no output is wanted
  const float* v;  // the head's 128 values (column c reads v[c])
  float a;         // exp(g)
  float beta;
  float kq;        // k . q (when q is given)
  float* out;      // the head's 128 outputs (column c writes out[c]), or null
};

// Runs `tokens` tokens over value columns [c0, c0 + n) held in f32 at s
// (column j at s + j x 128): S <- a S + e k with e = beta (v_c - a S.k), and
// out_c = scale (a S.q + e k.q) from the column before the update.
void dn_columns(float* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens, float scale);

// The same with the columns kept in their 16-bit storage (f16 or bf16 bits,
// d values each, rounded to nearest even once at the end of the call): each
// column is widened into registers, run through every token, and narrowed
// back, with no pass through a scratch copy.
void dn_columns_f16(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                    float scale);
void dn_columns_bf16(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                     float scale);

// One chunk of the chunked rule as the column kernels read it: rows of W, U
// (128 apart), Q (q_stride apart) and K (k_stride apart) with the per-row
// factors qf = e^gam and kf = e^(gam_L - gam), and decay = e^gam_L.
struct ChunkRows {
  const float *W, *U, *Q, *K;
  const float *qf, *kf;
  std::uint64_t q_stride, k_stride;
  std::uint32_t len;
  float decay;
};

// The same chunk on n value columns at once, held key-major at st (key a's
// n values at st + a x n): E[i][j] = U[i][c0 + j] - sum_a W_i[a] st[a][j],
// qs[i][j] = qf_i (sum_a Q_i[a] st[a][j]) (rows n apart), then when `carry`,
// st[a][j] = decay st[a][j] + sum_i K_i[a] (E[i][j] kf_i). Every value is one
// fused chain in key (or token) order, so every level computes the same bits.
// n a multiple of 8, at most 128.
void dn_chunk_block(float* st, std::uint32_t c0, std::uint32_t n, const ChunkRows& ch, bool carry, float* E,
                    float* qs);

// n value columns between value-major (column j's 128 keys contiguous, at
// vm + j x 128) and key-major (key a's n values at km + a x n).
void cols_to_key_major(const float* vm, float* km, std::uint32_t n);
void cols_to_value_major(const float* km, float* vm, std::uint32_t n);

// Chunk outputs of n columns: out[i x out_stride + c] = scale (qs[i][c] +
// sum_{m <= i} P[i][m] E[m][c]) (the P E part only `with_p`); qs and E rows
// n apart, P rows 64 apart.
void dn_chunk_outputs(float* out, std::uint64_t out_stride, const float* qs, const float* P, const float* E,
                      std::uint32_t len, std::uint32_t n, float scale, bool with_p);

// out[i x 64 + j] = sum_a x_i[a] kt[a x 64 + j] for i < rows and j < i +
// diag (rows <= 64, diag 0 or 1): rows x_i (stride apart) against up to 64
// rows held key-major, the lower triangle (with the diagonal when diag is 1)
// of their products. Each value is a fused chain in key order (the same bits
// at every level); the values above the triangle are left unspecified.
void tri_dots_key_major(const float* x, std::uint64_t stride, const float* kt, std::uint32_t rows, std::uint32_t diag,
                        float* out);

// dst -= sum_j coef[j] row_j over `count` 128-value rows `stride` apart, in
// order j = 0, 1, ...
void sub_rows128(float* dst, const float* coef, const float* rows, std::uint64_t stride, std::uint32_t count);
// The same on two destinations with one set of coefficients (the same bits as
// two calls).
void sub_rows128_pair(float* dst_a, float* dst_b, const float* coef, const float* rows_a, const float* rows_b,
                      std::uint64_t stride, std::uint32_t count);

// One Mamba2 state row (128 columns at row) through `tokens` tokens, token t
// reading B_t, C_t and its input x_t at b, c, x + t x pitch:
// row <- decay_t row + (step_t x_t) B_t, y_t = row . C_t + d x_t, written at
// y + t x y_pitch.
void mamba_row(float* row, const float* b, const float* c, const float* x, std::uint64_t pitch, const float* decay,
               const float* step, float d, float* y, std::uint64_t y_pitch, std::uint32_t tokens);

}  // namespace quillet::packs::cuda::rec
