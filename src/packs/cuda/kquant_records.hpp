#pragma once
// Repacked k-quant weights: per 256-value super-block one quant record
// (128, 160 or 192 bytes) and one 24-byte metadata record, so that every
// product kernel reads a super-block as two aligned fixed-size records with
// its codes already in value order.
//
// Type codes are GGUF type numbers: 2 Q4_0, 12 Q4_K, 13 Q5_K, 14 Q6_K,
// 23 IQ4_XS. Every value of a super-block is  ws[g] * u + c[g]  with u an
// unsigned code and g = value / 16 (the weight's sub-block of 16):
//   Q4_0    u = nibble (0..15)        ws = d of the 32-block  c = -8 ws
//   Q4_K    u = q (0..15)             ws = d * scale_j        c = -dmin * min_j
//   Q5_K    u = q (0..31)             ws = d * scale_j        c = -dmin * min_j
//   Q6_K    u = q (0..63)             ws = d * scale_g        c = -32 ws
//   IQ4_XS  u = table[idx] + 128      ws = d * (ls_j - 32)    c = -128 ws
//
// Quant record: the codes in four chunks of 64, in the order of the dot
// products (kquant_dot.hpp): place i of chunk c holds value
// lane_value(c, i) = 16 (i / 4) + 4c + i % 4, so that the four places of
// 32-bit lane g of every chunk belong to sub-block g. Bytes 0-63 hold chunk 0 in the low and
// chunk 1 in the high nibbles, bytes 64-127 chunks 2 and 3 (IQ4_XS: the
// table index). Q5_K adds 32 bytes: bit i of the 64-bit word c (bytes
// 128 + 8c ...) is the fifth bit of chunk c's place i. Q6_K adds 64 bytes:
// byte i holds the top two bits of place i of chunk c at bits 2c, 2c + 1.
// Metadata record:
//   Q4_0    eight f16 block scales, 8 bytes zero
//   Q4_K/Q5_K  f32 d, f32 dmin, eight 6-bit scales, eight 6-bit mins (bytes)
//   Q6_K    f32 d, sixteen signed scales, 4 bytes zero
//   IQ4_XS  f32 d, eight signed (ls - 32), 12 bytes zero
#include <cstdint>

namespace quillet::packs::cuda::kq {

inline constexpr std::uint32_t kQ4_0 = 2, kQ4K = 12, kQ5K = 13, kQ6K = 14, kIq4Xs = 23;
inline constexpr std::uint32_t kMetaBytes = 24;

// The accepted codes: at most 23 and in the mask 0x807004.
constexpr bool accepted(std::uint32_t type) { return type <= 23 && ((0x807004u >> type) & 1u) != 0; }
// Q4_0, Q4_K and Q5_K: products with 8-bit activations need the code sums.
constexpr bool offset_type(std::uint32_t type) { return type == kQ4_0 || type == kQ4K || type == kQ5K; }
// Bytes per super-block in the file and in the quant record (accepted types only).
constexpr std::uint32_t file_bytes(std::uint32_t type) {
  return type == kQ5K ? 176 : type == kQ6K ? 210 : type == kIq4Xs ? 136 : 144;
}
constexpr std::uint32_t quant_bytes(std::uint32_t type) {
  return type == kQ5K ? 160 : type == kQ6K ? 192 : 128;
}

// The value at place i (< 64) of code chunk c (< 4).
constexpr std::uint32_t lane_value(std::uint32_t c, std::uint32_t i) { return 16 * (i / 4) + 4 * c + i % 4; }

// One super-block of file bytes into its two records.
void repack_superblock(std::uint32_t type, const std::uint8_t* src, std::uint8_t* qs, std::uint8_t* meta);
// The 256 values of one super-block from its records, bit for bit what the
// file format's reference dequantization gives.
void decode_superblock(std::uint32_t type, const std::uint8_t* qs, const std::uint8_t* meta, float* out);
// The 256 unsigned codes u, in value order.
void decode_codes(std::uint32_t type, const std::uint8_t* qs, std::uint8_t* u);
// The sixteen (ws, c) pairs of the value rule above.
void decode_params(std::uint32_t type, const std::uint8_t* meta, float* ws, float* c);

}  // namespace quillet::packs::cuda::kq
