#include "packs/cuda/kquant_records.hpp"

#include <cstring>

#include "numeric/float_formats.hpp"
#include "numeric/kquants.hpp"

namespace quillet::packs::cuda::kq {

namespace {

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
float loadf(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
void storef(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// Codes (one byte each, value order) into the nibble chunks: byte i < 64
// holds chunk 0 (low) and 1 (high), byte 64 + i chunks 2 and 3, at place i.
void pack_nibbles(const std::uint8_t* codes, std::uint8_t* qs) {
  for (std::uint32_t i = 0; i < 64; ++i) {
    qs[i] = static_cast<std::uint8_t>((codes[lane_value(0, i)] & 0xF) | ((codes[lane_value(1, i)] & 0xF) << 4));
    qs[64 + i] = static_cast<std::uint8_t>((codes[lane_value(2, i)] & 0xF) | ((codes[lane_value(3, i)] & 0xF) << 4));
  }
}
void unpack_nibbles(const std::uint8_t* qs, std::uint8_t* codes) {
  for (std::uint32_t i = 0; i < 64; ++i) {
    codes[lane_value(0, i)] = qs[i] & 0xF;
    codes[lane_value(1, i)] = qs[i] >> 4;
    codes[lane_value(2, i)] = qs[64 + i] & 0xF;
    codes[lane_value(3, i)] = qs[64 + i] >> 4;
  }
}

// Q4_K and Q5_K file codes in value order: 64-value chunk c keeps values
// 64c + l in the low nibbles and 64c + 32 + l in the high nibbles of its 32
// bytes; Q5_K's fifth bits sit at bit 2c (low) and 2c + 1 (high) of qh[l].
void k_codes(const std::uint8_t* src, bool five, std::uint8_t* codes) {
  const std::uint8_t* qs = src + (five ? 48 : 16);
  const std::uint8_t* qh = src + 16;
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 32; ++l) {
      int a = qs[32 * c + l] & 0xF, b = qs[32 * c + l] >> 4;
      if (five) {
        a |= ((qh[l] >> (2 * c)) & 1) << 4;
        b |= ((qh[l] >> (2 * c + 1)) & 1) << 4;
      }
      codes[64 * c + l] = static_cast<std::uint8_t>(a);
      codes[64 * c + 32 + l] = static_cast<std::uint8_t>(b);
    }
}

void repack_q4_0(const std::uint8_t* src, std::uint8_t* qs, std::uint8_t* meta) {
  std::uint8_t codes[256];
  for (int b = 0; b < 8; ++b) {
    const std::uint8_t* blk = src + 18 * b;
    meta[2 * b] = blk[0];
    meta[2 * b + 1] = blk[1];
    for (int j = 0; j < 16; ++j) {
      codes[32 * b + j] = blk[2 + j] & 0xF;
      codes[32 * b + 16 + j] = blk[2 + j] >> 4;
    }
  }
  std::memset(meta + 16, 0, 8);
  pack_nibbles(codes, qs);
}

void repack_k(const std::uint8_t* src, bool five, std::uint8_t* qs, std::uint8_t* meta) {
  std::uint8_t codes[256];
  k_codes(src, five, codes);
  pack_nibbles(codes, qs);
  if (five) {
    std::memset(qs + 128, 0, 32);
    for (std::uint32_t c = 0; c < 4; ++c)
      for (std::uint32_t i = 0; i < 64; ++i)
        qs[128 + 8 * c + i / 8] |= static_cast<std::uint8_t>((codes[lane_value(c, i)] >> 4) << (i % 8));
  }
  storef(meta, numeric::f16_to_f32(load16(src)));
  storef(meta + 4, numeric::f16_to_f32(load16(src + 2)));
  for (int j = 0; j < 8; ++j) {
    const numeric::ScaleMin sm = numeric::unpack_k_scale_min(src + 4, static_cast<std::size_t>(j));
    meta[8 + j] = sm.scale;
    meta[16 + j] = sm.min;
  }
}

// Q6_K file codes in value order: half h keeps values 128h + l and
// 128h + 64 + l in the low and high nibbles of ql byte l (l < 64 of the
// half's 64), and the tops of 128h + l + 32p (p < 4) at bit 2p of qh byte l
// (l < 32 of the half's 32).
void repack_q6_k(const std::uint8_t* src, std::uint8_t* qs, std::uint8_t* meta) {
  std::uint8_t codes[256];
  for (int h = 0; h < 2; ++h)
    for (int l = 0; l < 64; ++l) {
      const std::uint8_t ql = src[64 * h + l], qh = src[128 + 32 * h + l % 32];
      const int lo_top = l < 32 ? 0 : 2, hi_top = l < 32 ? 4 : 6;
      codes[128 * h + l] = static_cast<std::uint8_t>((ql & 0xF) | (((qh >> lo_top) & 3) << 4));
      codes[128 * h + 64 + l] = static_cast<std::uint8_t>((ql >> 4) | (((qh >> hi_top) & 3) << 4));
    }
  pack_nibbles(codes, qs);
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint8_t tops = 0;
    for (std::uint32_t c = 0; c < 4; ++c) tops = static_cast<std::uint8_t>(tops | ((codes[lane_value(c, i)] >> 4) << (2 * c)));
    qs[128 + i] = tops;
  }
  storef(meta, numeric::f16_to_f32(load16(src + 208)));
  std::memcpy(meta + 4, src + 192, 16);
  std::memset(meta + 20, 0, 4);
}

void repack_iq4_xs(const std::uint8_t* src, std::uint8_t* qs, std::uint8_t* meta) {
  std::uint8_t codes[256];
  const std::uint16_t scales_h = load16(src + 2);
  storef(meta, numeric::f16_to_f32(load16(src)));
  for (int j = 0; j < 8; ++j) {
    const int ls = ((src[4 + j / 2] >> (4 * (j % 2))) & 0xF) | (((scales_h >> (2 * j)) & 3) << 4);
    meta[4 + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(ls - 32));
    for (int i = 0; i < 16; ++i) {
      codes[32 * j + i] = src[8 + 16 * j + i] & 0xF;
      codes[32 * j + 16 + i] = src[8 + 16 * j + i] >> 4;
    }
  }
  std::memset(meta + 12, 0, 12);
  pack_nibbles(codes, qs);
}

void raw_codes(std::uint32_t type, const std::uint8_t* qs, std::uint8_t* u) {
  unpack_nibbles(qs, u);
  if (type == kQ5K) {
    for (std::uint32_t c = 0; c < 4; ++c)
      for (std::uint32_t i = 0; i < 64; ++i)
        u[lane_value(c, i)] = static_cast<std::uint8_t>(u[lane_value(c, i)] | (((qs[128 + 8 * c + i / 8] >> (i % 8)) & 1) << 4));
  } else if (type == kQ6K) {
    for (std::uint32_t c = 0; c < 4; ++c)
      for (std::uint32_t i = 0; i < 64; ++i)
        u[lane_value(c, i)] = static_cast<std::uint8_t>(u[lane_value(c, i)] | (((qs[128 + i] >> (2 * c)) & 3) << 4));
  }
}

}  // namespace

void repack_superblock(std::uint32_t type, const std::uint8_t* src, std::uint8_t* qs, std::uint8_t* meta) {
  switch (type) {
    case kQ4_0: return repack_q4_0(src, qs, meta);
    case kQ4K: return repack_k(src, false, qs, meta);
    case kQ5K: return repack_k(src, true, qs, meta);
    case kQ6K: return repack_q6_k(src, qs, meta);
    case kIq4Xs: return repack_iq4_xs(src, qs, meta);
    default: return;
  }
}

void decode_codes(std::uint32_t type, const std::uint8_t* qs, std::uint8_t* u) {
  raw_codes(type, qs, u);
  if (type == kIq4Xs)
    for (int v = 0; v < 256; ++v) u[v] = static_cast<std::uint8_t>(numeric::iq4_xs::values[u[v]] + 128);
}

// The same expressions as the file format's reference decoders, so that the
// values agree bit for bit.
void decode_superblock(std::uint32_t type, const std::uint8_t* qs, const std::uint8_t* meta, float* out) {
  std::uint8_t u[256];
  raw_codes(type, qs, u);
  switch (type) {
    case kQ4_0:
      for (int v = 0; v < 256; ++v) {
        const float d = numeric::f16_to_f32(load16(meta + 2 * (v / 32)));
        out[v] = d * static_cast<float>(u[v] - 8);
      }
      return;
    case kQ4K:
    case kQ5K: {
      const float d = loadf(meta), dmin = loadf(meta + 4);
      for (int v = 0; v < 256; ++v) {
        const int j = v / 32;
        const float step = d * meta[8 + j], off = dmin * meta[16 + j];
        out[v] = step * static_cast<float>(u[v]) - off;
      }
      return;
    }
    case kQ6K: {
      const float d = loadf(meta);
      for (int v = 0; v < 256; ++v) {
        const float step = d * static_cast<float>(static_cast<std::int8_t>(meta[4 + v / 16]));
        out[v] = step * static_cast<float>(u[v] - 32);
      }
      return;
    }
    case kIq4Xs: {
      const float d = loadf(meta);
      for (int v = 0; v < 256; ++v) {
        const float dl = d * static_cast<float>(static_cast<std::int8_t>(meta[4 + v / 32]));
        out[v] = dl * numeric::iq4_xs::values[u[v]];
      }
      return;
    }
    default: return;
  }
}

void decode_params(std::uint32_t type, const std::uint8_t* meta, float* ws, float* c) {
  switch (type) {
    case kQ4_0:
      for (int g = 0; g < 16; ++g) {
        ws[g] = numeric::f16_to_f32(load16(meta + 2 * (g / 2)));
        c[g] = -8.0f * ws[g];
      }
      return;
    case kQ4K:
    case kQ5K: {
      const float d = loadf(meta), dmin = loadf(meta + 4);
      for (int g = 0; g < 16; ++g) {
        ws[g] = d * meta[8 + g / 2];
        c[g] = -(dmin * meta[16 + g / 2]);
      }
      return;
    }
    case kQ6K: {
      const float d = loadf(meta);
      for (int g = 0; g < 16; ++g) {
        ws[g] = d * static_cast<float>(static_cast<std::int8_t>(meta[4 + g]));
        c[g] = -32.0f * ws[g];
      }
      return;
    }
    case kIq4Xs: {
      const float d = loadf(meta);
      for (int g = 0; g < 16; ++g) {
        ws[g] = d * static_cast<float>(static_cast<std::int8_t>(meta[4 + g / 2]));
        c[g] = -128.0f * ws[g];
      }
      return;
    }
    default: return;
  }
}

}  // namespace quillet::packs::cuda::kq
