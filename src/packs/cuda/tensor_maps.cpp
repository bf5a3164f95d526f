#include "packs/cuda/tensor_maps.hpp"

#include <atomic>

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

constexpr int kU8 = 0;
constexpr int kInterleaveNone = 0;
constexpr int kSwizzleNone = 0;
constexpr int kSwizzle128 = 3;
constexpr int kL2Promo128 = 2;
constexpr int kOobNone = 0;

// 0 unresolved, 1 resolved (g_encoder may be null).
std::atomic<int> g_state{0};
std::atomic<rt::TensorMapEncodeFn> g_encoder{nullptr};

bool encode_2d(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows, std::uint32_t box_x,
               std::uint32_t box_y, int swizzle) {
  const auto enc = tensor_map_encoder();
  if (enc == nullptr || base % 16 != 0 || row_bytes % 16 != 0) return false;
  const std::uint64_t dims[2] = {row_bytes, rows};
  const std::uint64_t strides[1] = {row_bytes};
  const std::uint32_t box[2] = {box_x, box_y};
  const std::uint32_t elem[2] = {1, 1};
  return enc(out, kU8, 2, reinterpret_cast<void*>(base), dims, strides, box, elem, kInterleaveNone, swizzle,
             kL2Promo128, kOobNone) == rt::CUDA_SUCCESS;
}

}  // namespace

rt::TensorMapEncodeFn tensor_map_encoder() {
  if (g_state.load(std::memory_order_acquire) == 1) return g_encoder.load(std::memory_order_relaxed);
  void* fn = nullptr;
  rt::TensorMapEncodeFn got = nullptr;
  if (rt::cuda_get_driver_entry_point("cuTensorMapEncodeTiled", &fn) == rt::cudaSuccess && fn != nullptr) {
    got = reinterpret_cast<rt::TensorMapEncodeFn>(fn);
  } else {
    (void)rt::cuda_get_last_error();  // a refused query is no error of any launch
  }
  g_encoder.store(got, std::memory_order_relaxed);
  g_state.store(1, std::memory_order_release);
  return got;
}

void set_tensor_map_encoder_for_testing(rt::TensorMapEncodeFn fn) {
  g_encoder.store(fn);
  g_state.store(1);
}

void reset_tensor_maps_for_testing() {
  g_encoder.store(nullptr);
  g_state.store(0);
}

bool tmap_u8_128x128(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows) {
  return encode_2d(out, base, row_bytes, rows, 128, 128, kSwizzle128);
}
bool tmap_u8_128x64(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows) {
  return encode_2d(out, base, row_bytes, rows, 128, 64, kSwizzle128);
}
bool tmap_u8_128x32(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows) {
  return encode_2d(out, base, row_bytes, rows, 128, 32, kSwizzle128);
}
bool tmap_u8_16x128(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows) {
  return encode_2d(out, base, row_bytes, rows, 16, 128, kSwizzleNone);
}

bool tmap_u8_chunked(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows,
                     std::uint32_t box_rows, std::uint32_t box_chunks) {
  const auto enc = tensor_map_encoder();
  if (enc == nullptr || base % 16 != 0 || row_bytes % 128 != 0) return false;
  const std::uint64_t dims[3] = {128, rows, row_bytes / 128};
  const std::uint64_t strides[2] = {row_bytes, 128};
  const std::uint32_t box[3] = {128, box_rows, box_chunks};
  const std::uint32_t elem[3] = {1, 1, 1};
  return enc(out, kU8, 3, reinterpret_cast<void*>(base), dims, strides, box, elem, kInterleaveNone, kSwizzle128,
             kL2Promo128, kOobNone) == rt::CUDA_SUCCESS;
}

bool tmap_kv_rows(TensorMap* out, std::uint64_t base, std::uint32_t pitch, bool swizzle128, std::uint32_t box_bytes,
                  std::uint32_t box_rows) {
  if (tensor_map_encoder() == nullptr || base % 128 != 0) return false;
  return encode_2d(out, base, pitch, kKvMapRows, box_bytes, box_rows, swizzle128 ? kSwizzle128 : kSwizzleNone);
}

const TensorMap* tmap_kv_cached(KvMapCache& cache, std::uint64_t base, std::uint32_t pitch, bool swizzle128) {
  if (tensor_map_encoder() == nullptr || base % 128 != 0) return nullptr;
  return cache.get(TensorMapKey{base, pitch, 0},
                   [&](TensorMap* m) { return tmap_kv_rows(m, base, pitch, swizzle128); });
}

}  // namespace quillet::packs::cuda
