#pragma once
// Host bodies of the FP8 products: E4M3 weights (block-scaled rows, the tile
// images of fp8_layout.hpp, row-scaled rows) times E4M3 activations (block-
// or row-scaled), int8 activations, or plain f32 rows, with f32 results.
//
// Numeric contract: every operand is decoded exactly to f32 (the E4M3 value
// times its power-of-two block scale, which is exact); f32 row, column and
// activation-row scales multiply the finished dot. The dot itself is the
// float product of gemm_core.hpp (16 lanes, fused products) run over K in
// chunks, so a result equals the f32 product of the decoded operands up to
// summation order. Scratch is per worker thread and grows once, never on
// later calls of the same or smaller shape.
#include <cstdint>

namespace quillet::packs::cuda::f8core {

enum class WLayout : std::uint8_t {
  Block,  // rows of K bytes; K / 32 UE8M0 bytes a row at `scales`
  Lin,    // tile-linear image, scales inside the tiles
  LinR,   // tiles of 16,384 bytes (no scales), one UE8M0 byte per row at `scales`
  Row,    // rows of K bytes; one f32 per row at `row_scales`
  Tiles,  // f8t tile image; one f32 per row at `row_scales` (none: 1)
};

// Weight row n (0-based within the product) is image row r0 + n.
struct Weight {
  WLayout layout = WLayout::Block;
  const std::uint8_t* data = nullptr;
  const std::uint8_t* scales = nullptr;
  const float* row_scales = nullptr;
  std::uint64_t k = 0;
  std::uint64_t r0 = 0;
};

enum class ALayout : std::uint8_t {
  Block,  // M x K E4M3 bytes, K / 32 UE8M0 bytes a row
  Row,    // M x K E4M3 bytes, one f32 per row
  F32,    // M x K f32 values (q is a float array; s unused)
  I8,     // M x K int8 codes, one f32 per 32 values
  B32f,   // M x K E4M3 bytes, one f32 per 32 values
};

// Row m of a product is stored row rows[m] when `rows` is given; the pad
// index 0xFFFFFFFF stands for a row of zeros.
struct Act {
  ALayout layout = ALayout::Block;
  const void* q = nullptr;
  const void* s = nullptr;
  std::uint64_t k = 0;
  const std::uint32_t* rows = nullptr;
};

// Where results go: element (m, n) at p[m * ld + n - n_base] (f32, or bf16
// with o16); colscale[n] multiplies column n when given; bias[n] is added.
struct Out {
  void* p = nullptr;
  std::uint64_t ld = 0;
  std::uint64_t n_base = 0;
  bool o16 = false;
  const float* colscale = nullptr;
  const float* bias = nullptr;
};

// Decoded values of weight row n over [k0, k0 + len) (k0, len multiples of 32),
// with power-of-two scales applied; row_factor gives what multiplies the dot.
void decode_weight(const Weight& w, std::uint64_t n, std::uint64_t k0, std::uint64_t len, float* out);
float row_factor(const Weight& w, std::uint64_t n);
void decode_act(const Act& a, std::uint64_t m, std::uint64_t k0, std::uint64_t len, float* out);
float act_factor(const Act& a, std::uint64_t m);

// Results (m, n) for n in [n0, n0 + nn), m in [m0, m0 + mm), over K positions
// [k0, k1), written through `out` (overwriting).
void product_tile(const Weight& w, const Act& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                  std::uint32_t mm, std::uint64_t k0, std::uint64_t k1, const Out& out);

// The f32 tile of the same product (no factors beyond row/activation scales,
// no epilogue) into t[(m - m0) * nn + (n - n0)]; t holds nn * mm floats.
void product_tile_f32(const Weight& w, const Act& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                      std::uint32_t mm, std::uint64_t k0, std::uint64_t k1, float* t);

// Matrix-vector rows: y[b * ldy + n] = sum_k W(n, k) x[b * ldx + k] (+ bias[n])
// for n in [n0, n1) and b < batch; K from the weight.
void gemv_rows(const Weight& w, const float* x, std::uint32_t batch, std::uint64_t ldx, std::uint64_t n0,
               std::uint64_t n1, float* y, std::uint64_t ldy, const float* bias);
// The same with K split: positions [k0, k1) only, no bias.
void gemv_rows_part(const Weight& w, const float* x, std::uint64_t n0, std::uint64_t n1, std::uint64_t k0,
                    std::uint64_t k1, float* y);

// Gate/up epilogue: rows of an interleaved gate/up product (column 2j gate j,
// 2j + 1 up j; 2F columns) become act(gate) * up quantized as a block act of
// F columns (one UE8M0 per 32) or a row act (one f32 per row, whole rows);
// GELU is the tanh form. `f` is at most 4096.
void glu_quantize_block(const float* gu, std::uint32_t f, bool use_silu, std::uint8_t* q, std::uint8_t* s);
void glu_quantize_row(const float* gu, std::uint32_t f, bool use_silu, std::uint8_t* q, float* s);

// bf16 bits of an f32 (nearest even).
std::uint16_t to_bf16(float v);

}  // namespace quillet::packs::cuda::f8core
