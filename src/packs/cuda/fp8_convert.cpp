// FP8 weight conversions (BF16 and Q8_0 planes to f8w and f8row) and the
// re-tiling of f8w planes into tile-linear images and of f8row data into the
// f8t tile image. Conversions run once per weight at load; each block of a
// launch works on whole 32-value blocks or whole rows, so results do not
// depend on how the pool splits the grid.
#include <algorithm>
#include <cstring>
#include <utility>

#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/signatures.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

constexpr std::uint64_t kBlocksPerCta = 8;  // 32-value blocks a launch block converts

int status() { return rt::cuda_get_last_error(); }

std::pair<std::uint64_t, std::uint64_t> blocks_of(const BlockRange& r, std::uint64_t blocks) {
  return {std::min(r.begin * kBlocksPerCta, blocks), std::min(r.end * kBlocksPerCta, blocks)};
}

void kf8_bf16_f8w(const BlockRange& r, const std::uint16_t* src, std::uint8_t* data, std::uint8_t* scales,
                  std::uint64_t blocks) {
  auto [b0, b1] = blocks_of(r, blocks);
  float v[fp8::kBlock];
  for (std::uint64_t b = b0; b < b1; ++b) {
    simd::bf16_to_f32(v, src + b * fp8::kBlock, fp8::kBlock);
    fp8::encode_mx_block(v, fp8::kBlock, data + b * fp8::kBlock, scales + b);
  }
}

void q8_block_values(const std::int8_t* qs, const std::uint16_t* d, std::uint64_t b, float* v) {
  const float scale = simd::f16_to_f32(d[b]);
  for (std::uint32_t i = 0; i < fp8::kBlock; ++i) v[i] = scale * static_cast<float>(qs[b * fp8::kBlock + i]);
}

void kf8_q8_f8w(const BlockRange& r, const std::int8_t* qs, const std::uint16_t* d, std::uint8_t* data,
                std::uint8_t* scales, std::uint64_t blocks) {
  auto [b0, b1] = blocks_of(r, blocks);
  float v[fp8::kBlock];
  for (std::uint64_t b = b0; b < b1; ++b) {
    q8_block_values(qs, d, b, v);
    fp8::encode_mx_block(v, fp8::kBlock, data + b * fp8::kBlock, scales + b);
  }
}

// One launch block per row; the row is widened in pieces of 1024 values,
// twice (amax, then codes), so no row length needs a buffer of its size.
constexpr std::uint64_t kPiece = 1024;

// One CTA of 32 threads per output block (row r, block j of b): the row's
// first a blocks are converted, the rest stay zero.
void kf8_q8_f8w_pad(const BlockRange& r, const std::int8_t* qs, const std::uint16_t* d, std::uint8_t* data,
                    std::uint8_t* scales, std::uint32_t a, std::uint32_t b) {
  float v[fp8::kBlock];
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const std::uint64_t row = t / b, j = t % b;
    if (j < a) {
      q8_block_values(qs, d, row * a + j, v);
      fp8::encode_mx_block(v, fp8::kBlock, data + t * fp8::kBlock, scales + t);
    } else {
      std::fill_n(data + t * fp8::kBlock, fp8::kBlock, std::uint8_t{0});
      scales[t] = 0;
    }
  }
}

void kf8_bf16_f8row(const BlockRange& r, const std::uint16_t* src, std::uint8_t* data, float* row_scales,
                    std::uint32_t k) {
  float v[kPiece];
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    const std::uint16_t* x = src + row * k;
    float amax = 0.0f;
    for (std::uint64_t c = 0; c < k; c += kPiece) {
      const std::uint64_t m = std::min<std::uint64_t>(kPiece, k - c);
      simd::bf16_to_f32(v, x + c, m);
      amax = std::max(amax, numeric::finite_max_abs(v, m));
    }
    const float s = numeric::e4m3_row_scale(amax);
    row_scales[row] = s;
    for (std::uint64_t c = 0; c < k; c += kPiece) {
      const std::uint64_t m = std::min<std::uint64_t>(kPiece, k - c);
      simd::bf16_to_f32(v, x + c, m);
      fp8::encode_scaled(v, m, s, data + row * k + c);
    }
  }
}

void kf8_q8_f8row(const BlockRange& r, const std::int8_t* qs, const std::uint16_t* d, std::uint8_t* data,
                  float* row_scales, std::uint32_t k) {
  const std::uint64_t per_row = k / fp8::kBlock;
  float v[fp8::kBlock];
  for (std::uint64_t row = r.begin; row < r.end; ++row) {
    float amax = 0.0f;
    for (std::uint64_t j = 0; j < per_row; ++j) {
      q8_block_values(qs, d, row * per_row + j, v);
      amax = std::max(amax, numeric::finite_max_abs(v, fp8::kBlock));
    }
    const float s = numeric::e4m3_row_scale(amax);
    row_scales[row] = s;
    for (std::uint64_t j = 0; j < per_row; ++j) {
      q8_block_values(qs, d, row * per_row + j, v);
      fp8::encode_scaled(v, fp8::kBlock, s, data + row * k + j * fp8::kBlock);
    }
  }
}

// One launch block per tile of the image; `Gui` interleaves gate and up rows.
template <bool Gui>
void kf8_repack_lin(const BlockRange& r, const std::uint8_t* data, const std::uint8_t* scales, std::uint8_t* image,
                    std::uint32_t k, std::uint32_t rows) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const Dim3 idx = r.block_idx(t);  // x: band of 128 rows, y: tile of 128 positions
    const std::uint64_t band = idx.x, c0 = std::uint64_t{idx.y} * fp8::kTile;
    for (std::uint64_t rr = 0; rr < fp8::kTile; ++rr) {
      const std::uint64_t row = band * fp8::kTile + rr;
      if (row >= rows) break;  // the image was zero-filled
      const std::uint64_t src = Gui ? fp8::gui_source_row(row, rows) : row;
      std::memcpy(image + fp8::lin_value_offset(k, row, c0), data + src * k + c0, fp8::kTile);
      std::memcpy(image + fp8::lin_scale_offset(k, row, c0), scales + (src * k + c0) / fp8::kBlock,
                  fp8::kTile / fp8::kBlock);
    }
  }
}

void kf8_repack_tiles(const BlockRange& r, const std::uint8_t* data, std::uint8_t* tiles, std::uint32_t k) {
  const std::uint64_t col_tiles = k / fp8::kTile;
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const std::uint64_t r0 = (t / col_tiles) * fp8::kTile, c0 = (t % col_tiles) * fp8::kTile;
    for (std::uint64_t rr = 0; rr < fp8::kTile; ++rr)
      std::memcpy(tiles + fp8::f8t_offset(k, r0 + rr, c0), data + (r0 + rr) * k + c0, fp8::kTile);
  }
}

// Data-only image: rows of the band copied tile by tile; the band's rows past
// `rows` are zeroed.
void kf8_repack_lin_data(const BlockRange& r, const std::uint8_t* data, std::uint8_t* image, std::uint32_t k,
                         std::uint32_t rows) {
  for (std::uint64_t t = r.begin; t < r.end; ++t) {
    const Dim3 idx = r.block_idx(t);
    const std::uint64_t band = idx.x, c0 = std::uint64_t{idx.y} * fp8::kTile;
    for (std::uint64_t rr = 0; rr < fp8::kTile; ++rr) {
      const std::uint64_t row = band * fp8::kTile + rr;
      std::uint8_t* dst = image + fp8::lin_data_offset(k, row, c0);
      if (row < rows) {
        std::memcpy(dst, data + row * k + c0, fp8::kTile);
      } else {
        std::memset(dst, 0, fp8::kTile);
      }
    }
  }
}

const auto& kernel_bf16_f8w() { return named_kernel<"kf8_bf16_f8w", &kf8_bf16_f8w>(); }
const auto& kernel_q8_f8w() { return named_kernel<"kf8_q8_f8w", &kf8_q8_f8w>(); }
const auto& kernel_q8_f8w_pad() { return named_kernel<"kf8_q8_f8w_pad", &kf8_q8_f8w_pad>(); }
const auto& kernel_bf16_f8row() { return named_kernel<"kf8_bf16_f8row", &kf8_bf16_f8row>(); }
const auto& kernel_q8_f8row() { return named_kernel<"kf8_q8_f8row", &kf8_q8_f8row>(); }
const auto& kernel_repack_lin() { return named_kernel<"kf8_repack_lin", &kf8_repack_lin<false>>(); }
const auto& kernel_repack_lin_gui() { return named_kernel<"kf8_repack_lin_gui", &kf8_repack_lin<true>>(); }
const auto& kernel_repack_tiles() { return named_kernel<"kf8_repack_tiles", &kf8_repack_tiles>(); }

Dim3 block_grid(std::uint64_t blocks) {
  return Dim3{static_cast<std::uint32_t>((blocks + kBlocksPerCta - 1) / kBlocksPerCta), 1, 1};
}

template <class T>
T* P(DevPtr p) {
  return reinterpret_cast<T*>(p);
}

int repack_lin(bool gui, DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
               StreamHandle s) {
  if (rows == 0) return 0;
  if (k % fp8::kTile != 0 || rows % 16 != 0) return 1;
  const std::uint64_t n = std::uint64_t{k} * rows;
  if (!debug_check_access(s, {{data, n}, {scales, n / fp8::kBlock}, {image, fp8::lin_image_bytes(k, rows)}}))
    return 0;
  const Dim3 grid{static_cast<std::uint32_t>(fp8::lin_bands(rows)), k / fp8::kTile, 1};
  launch_plain(gui ? kernel_repack_lin_gui() : kernel_repack_lin(), grid, kBlock256, 0, s,
               P<const std::uint8_t>(data), P<const std::uint8_t>(scales), P<std::uint8_t>(image), k, rows);
  return status();
}

int repack_lin_data(bool row_scaled, DevPtr data, DevPtr image, std::uint32_t k, std::uint32_t rows,
                    StreamHandle s) {
  if (rows == 0) return 0;
  if (k % fp8::kTile != 0 || rows % 16 != 0) return 1;
  if (!debug_check_access(s, {{data, std::uint64_t{k} * rows}, {image, fp8::lin_data_image_bytes(k, rows)}})) return 0;
  static const auto block = make_kernel("k0492", 0, 0, &kf8_repack_lin_data);
  static const auto row = make_kernel("k0491", 0, 0, &kf8_repack_lin_data);
  const Dim3 grid{static_cast<std::uint32_t>(fp8::lin_bands(rows)), k / fp8::kTile, 1};
  launch_plain(row_scaled ? row : block, grid, kBlock256, 0, s, P<const std::uint8_t>(data), P<std::uint8_t>(image),
               k, rows);
  return status();
}

template <int Slot>
std::pair<int, AnyLauncher> entry(typename SlotSignature<Slot>::Fn fn) {
  return {Slot, reinterpret_cast<AnyLauncher>(fn)};
}

}  // namespace

int launch_bf16_to_f8w(DevPtr src, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  if (!debug_check_access(s, {{src, blocks * 64}, {data, blocks * 32}, {scales, blocks}})) return 0;
  launch_plain(kernel_bf16_f8w(), block_grid(blocks), kBlock256, 0, s, P<const std::uint16_t>(src),
               P<std::uint8_t>(data), P<std::uint8_t>(scales), blocks);
  return status();
}

int launch_q8_0_to_f8w(DevPtr qs, DevPtr d, DevPtr data, DevPtr scales, std::uint64_t blocks, StreamHandle s) {
  if (blocks == 0) return 0;
  if (!debug_check_access(s, {{qs, blocks * 32}, {d, blocks * 2}, {data, blocks * 32}, {scales, blocks}})) return 0;
  launch_plain(kernel_q8_f8w(), block_grid(blocks), kBlock256, 0, s, P<const std::int8_t>(qs),
               P<const std::uint16_t>(d), P<std::uint8_t>(data), P<std::uint8_t>(scales), blocks);
  return status();
}

int launch_bf16_to_f8row(DevPtr src, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s) {
  if (k == 0 || rows == 0) return 0;
  const std::uint64_t n = std::uint64_t{k} * rows;
  if (!debug_check_access(s, {{src, 2 * n}, {data, n}, {row_scales, 4ull * rows}})) return 0;
  launch_plain(kernel_bf16_f8row(), Dim3{rows, 1, 1}, kBlock256, 0, s, P<const std::uint16_t>(src),
               P<std::uint8_t>(data), P<float>(row_scales), k);
  return status();
}

int launch_q8_0_to_f8row(DevPtr qs, DevPtr d, DevPtr data, DevPtr row_scales, std::uint32_t k, std::uint32_t rows,
                         StreamHandle s) {
  if (rows == 0) return 0;
  if (k % fp8::kBlock != 0) return 1;
  const std::uint64_t n = std::uint64_t{k} * rows;
  if (!debug_check_access(s, {{qs, n}, {d, n / 16}, {data, n}, {row_scales, 4ull * rows}})) return 0;
  launch_plain(kernel_q8_f8row(), Dim3{rows, 1, 1}, kBlock256, 0, s, P<const std::int8_t>(qs),
               P<const std::uint16_t>(d), P<std::uint8_t>(data), P<float>(row_scales), k);
  return status();
}

int launch_f8w_repack_lin(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                          StreamHandle s) {
  return repack_lin(false, data, scales, image, k, rows, s);
}

int launch_f8w_repack_lin_gui(DevPtr data, DevPtr scales, DevPtr image, std::uint32_t k, std::uint32_t rows,
                              StreamHandle s) {
  return repack_lin(true, data, scales, image, k, rows, s);
}

int launch_f8_repack_tiles(DevPtr data, DevPtr tiles, std::uint32_t k, std::uint32_t rows, StreamHandle s) {
  ensure_rowq_scratch(s);
  if (k % fp8::kTile != 0 || rows % fp8::kTile != 0) return -1;
  // The tile GEMM's counters come with the first repack.
  ensure_f8t_counters();
  if (k == 0 || rows == 0) return 0;
  const std::uint64_t n = std::uint64_t{k} * rows;
  if (!debug_check_access(s, {{data, n}, {tiles, n}})) return 0;
  const Dim3 grid{static_cast<std::uint32_t>(n / fp8::kF8tTileBytes), 1, 1};
  launch_plain(kernel_repack_tiles(), grid, kBlock256, 0, s, P<const std::uint8_t>(data), P<std::uint8_t>(tiles), k);
  // A refused launch is the CUDA launch failure of this launcher's contract.
  return status() == 0 ? 0 : -2;
}

int launch_f8_repack_lin_data(DevPtr data, DevPtr image, std::uint32_t k, std::uint32_t rows, StreamHandle s) {
  return repack_lin_data(false, data, image, k, rows, s);
}
int launch_f8_repack_lin_data_r(DevPtr data, DevPtr image, std::uint32_t k, std::uint32_t rows, StreamHandle s) {
  return repack_lin_data(true, data, image, k, rows, s);
}

int launch_q8_0_to_f8w_pad(DevPtr qs, DevPtr d, DevPtr data, DevPtr scales, std::uint64_t rows, std::uint32_t a,
                           std::uint32_t b, StreamHandle s) {
  if (rows == 0) return 0;
  if (b < a) return 1;
  if (!debug_check_access(s, {{qs, rows * a * 32}, {d, rows * a * 2}, {data, rows * b * 32}, {scales, rows * b}}))
    return 0;
  launch_plain(kernel_q8_f8w_pad(), Dim3{static_cast<std::uint32_t>(rows * b), 1, 1}, Dim3{32, 1, 1}, 0, s,
               P<const std::int8_t>(qs), P<const std::uint16_t>(d), P<std::uint8_t>(data), P<std::uint8_t>(scales), a,
               b);
  return status();
}

void add_fp8_entries(KernelTable& t) {
  static const std::pair<int, AnyLauncher> kFp8[] = {
      entry<137>(&launch_q8_0_to_f8w),       entry<183>(&launch_q8_0_to_f8row),
      entry<186>(&launch_f8_repack_tiles),   entry<223>(&launch_q8_0_to_f8w_pad),
      entry<249>(&launch_bf16_to_f8w),       entry<259>(&launch_f8_repack_lin_data),
      entry<283>(&launch_f8_repack_lin_data_r),
      entry<254>(&launch_f8w_repack_lin),    entry<267>(&launch_f8w_repack_lin_gui),
      entry<379>(&launch_bf16_to_f8row),
  };
  for (const auto& [slot, fn] : kFp8) t.slot(slot) = fn;
}

}  // namespace quillet::packs::cuda
