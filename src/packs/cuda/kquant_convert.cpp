// K-quant conversions: expansion to f32 from the file layout and from the
// repacked records, the repacking itself, the row gather of embedding
// tables and the exact matrix-vector product with f32 activations; and the
// Q8_0 block expansion of slot 2. File-layout expansion goes through the
// numeric library's reference decoders.
#include <algorithm>
#include <cstdint>
#include <span>

#include "numeric/blocks.hpp"
#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/launch.hpp"
#include "platform/cuda/runtime.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

using U8 = std::uint8_t;

// Grid-stride walk: thread i of the launch takes super-blocks i, i + T, ...
template <class F>
void for_each_thread_item(const BlockRange& r, std::uint64_t items, F&& f) {
  const std::uint64_t tpb = r.threads(), total = std::uint64_t{r.grid.x} * tpb;
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t t = 0; t < tpb; ++t)
      for (std::uint64_t i = b * tpb + t; i < items; i += total) f(i);
}

void k0614(const BlockRange& r, const U8* src, float* out, std::uint64_t sb, std::uint32_t type) {
  const numeric::GgufCodec* codec = numeric::find_gguf_codec(type);
  const std::uint64_t bytes = kq::file_bytes(type);
  for_each_thread_item(r, sb, [&](std::uint64_t i) {
    (void)codec->dequantize(std::span<const U8>(src + i * bytes, bytes), std::span<float>(out + i * 256, 256));
  });
}

void k0645(const BlockRange& r, const U8* src, U8* qs, U8* meta, std::uint64_t sb, std::uint32_t type) {
  const std::uint64_t in = kq::file_bytes(type), qb = kq::quant_bytes(type);
  for_each_thread_item(r, sb, [&](std::uint64_t i) {
    kq::repack_superblock(type, src + i * in, qs + i * qb, meta + i * kq::kMetaBytes);
  });
}

// One block per super-block, striding past 65535 blocks.
void k0616(const BlockRange& r, const U8* qs, const U8* meta, float* out, std::uint64_t sb, std::uint32_t type) {
  const std::uint64_t qb = kq::quant_bytes(type);
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t i = b; i < sb; i += r.grid.x) kq::decode_superblock(type, qs + i * qb, meta + i * kq::kMetaBytes, out + i * 256);
}

// One block per requested row.
void k0618(const BlockRange& r, const U8* qs, const U8* meta, const std::uint32_t* ids, float* out, std::uint32_t k,
           std::uint32_t, std::uint32_t type) {
  const std::uint64_t qb = kq::quant_bytes(type), per_row = k / 256;
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const std::uint64_t first = std::uint64_t{ids[t]} * per_row;
    for (std::uint64_t j = 0; j < per_row; ++j)
      kq::decode_superblock(type, qs + (first + j) * qb, meta + (first + j) * kq::kMetaBytes, out + t * k + 256 * j);
  }
}

// Four rows per block: each super-block decoded exactly, then multiplied
// with x in f32, super-blocks in order.
void k0626(const BlockRange& r, const U8* qs, const U8* meta, const float* x, float* y, std::uint32_t k,
           std::uint32_t n, std::uint32_t type) {
  const std::uint64_t qb = kq::quant_bytes(type), per_row = k / 256;
  float w[256];
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t row = b * 4; row < std::min<std::uint64_t>(b * 4 + 4, n); ++row) {
      float acc = 0.0f;
      for (std::uint64_t j = 0; j < per_row; ++j) {
        const std::uint64_t i = row * per_row + j;
        kq::decode_superblock(type, qs + i * qb, meta + i * kq::kMetaBytes, w);
        float part = 0.0f;
        for (int v = 0; v < 256; ++v) part += w[v] * x[256 * j + v];
        acc += part;
      }
      y[row] = acc;
    }
}

// Slot 2: one thread per value of 34-byte Q8_0 blocks.
void k0998(const BlockRange& r, const U8* src, float* out, std::uint64_t n) {
  const std::uint64_t tpb = r.threads();
  const std::uint64_t a = std::min(r.begin * tpb, n), b = std::min(r.end * tpb, n);
  float block[32];
  for (std::uint64_t first = a - a % 32; first < b; first += 32) {
    const std::uint64_t blk = first / 32;
    (void)numeric::dequantize_q8_0(std::span<const U8>(src + blk * numeric::q8_0::block_bytes, numeric::q8_0::block_bytes),
                                   block);
    for (std::uint64_t i = std::max(first, a); i < std::min(first + 32, b); ++i) out[i] = block[i - first];
  }
}

#define QL_KERNEL(name, smem, bound)                              \
  const auto& kernel_##name() {                                   \
    static const auto k = make_kernel(#name, smem, bound, &name); \
    return k;                                                     \
  }
QL_KERNEL(k0614, 0, 256)
QL_KERNEL(k0645, 0, 256)
QL_KERNEL(k0616, 0, 256)
QL_KERNEL(k0618, 0, 256)
QL_KERNEL(k0626, 0, 256)
QL_KERNEL(k0998, 0, 256)
#undef QL_KERNEL

const U8* CB(DevPtr p) { return reinterpret_cast<const U8*>(p); }
U8* B(DevPtr p) { return reinterpret_cast<U8*>(p); }
int status() { return rt::cuda_get_last_error(); }

std::uint32_t blocks_capped(std::uint64_t n, std::uint64_t cap) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, cap));
}

}  // namespace

int launch_kquant_dequant(DevPtr src, DevPtr out, std::uint64_t sb, std::uint32_t type, StreamHandle s) {
  if (sb == 0) return 0;
  if (!kq::accepted(type)) return 1;
  launch_plain(kernel_k0614(), Dim3{blocks_capped((sb + 255) / 256, 65535), 1, 1}, kBlock256, 0, s, CB(src),
               reinterpret_cast<float*>(out), sb, type);
  return status();
}

int launch_kquant_repack(DevPtr src, DevPtr qs, DevPtr meta, std::uint64_t sb, std::uint32_t type, StreamHandle s) {
  if (sb == 0) return 0;
  if (!kq::accepted(type)) return 1;
  launch_plain(kernel_k0645(), Dim3{blocks_capped((sb + 255) / 256, UINT32_MAX), 1, 1}, kBlock256, 0, s, CB(src), B(qs),
               B(meta), sb, type);
  return status();
}

int launch_kquant_dequant_rp(DevPtr qs, DevPtr meta, DevPtr out, std::uint64_t sb, std::uint32_t type,
                             StreamHandle s) {
  if (sb == 0) return 0;
  if (!kq::accepted(type)) return 1;
  launch_plain(kernel_k0616(), Dim3{blocks_capped(sb, 65535), 1, 1}, kBlock256, 0, s, CB(qs), CB(meta),
               reinterpret_cast<float*>(out), sb, type);
  return status();
}

int launch_kquant_gather(DevPtr qs, DevPtr meta, DevPtr ids, DevPtr out, std::uint32_t k, std::uint32_t n,
                         std::uint32_t type, StreamHandle s) {
  if (n == 0) return 0;
  if (k % 256 != 0 || !kq::accepted(type)) return 1;
  launch_plain(kernel_k0618(), Dim3{n, 1, 1}, kBlock256, 0, s, CB(qs), CB(meta),
               reinterpret_cast<const std::uint32_t*>(ids), reinterpret_cast<float*>(out), k, n, type);
  return status();
}

int launch_kquant_gemv(DevPtr qs, DevPtr meta, DevPtr x, DevPtr y, std::uint32_t k, std::uint32_t n,
                       std::uint32_t type, StreamHandle s) {
  if (n == 0) return 0;
  if (k % 256 != 0 || !kq::accepted(type)) return 1;
  const std::uint32_t c = std::min<std::uint32_t>(k, 4096);
  launch_plain(kernel_k0626(), Dim3{(n + 3) / 4, 1, 1}, kBlock256, 4 * (c + c / 32), s, CB(qs), CB(meta),
               reinterpret_cast<const float*>(x), reinterpret_cast<float*>(y), k, n, type);
  return status();
}

int launch_q8_0_dequant(DevPtr src, DevPtr out, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  const std::uint64_t n = blocks * 32;
  launch_plain(kernel_k0998(), Dim3{static_cast<std::uint32_t>((n + 255) / 256), 1, 1}, kBlock256, 0, s, CB(src),
               reinterpret_cast<float*>(out), n);
  return status();
}

}  // namespace quillet::packs::cuda
