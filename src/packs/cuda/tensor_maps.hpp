#pragma once
// Tensor maps of the pack's TMA operands: the driver's encoder, obtained once,
// the builders of every map shape the pack uses, and fixed-size caches keyed
// by operand address (plus row length and row count where they vary).
//
// Every map: element strides 1, no interleave, 128-byte L2 promotion, no
// out-of-bounds fill. Byte matrices of R rows of B bytes are encoded as
// dimensions {B, R} with row stride B. Maps whose row count is a fixed bound
// (64, 4194304 or 2^30 rows) do not depend on the batch, so one cached map
// serves every batch size of a buffer; the kernels bound their rows
// themselves, and the device layer refuses an access outside the buffer.
//
// Caches are plain process-wide arrays without locks: the engine calls the
// launchers of one device from one thread.
#include <cstdint>

#include "platform/cuda/runtime.hpp"
#include "platform/cuda/types.hpp"

namespace quillet::packs::cuda {

using platform::cuda::TensorMap;

// The driver's cuTensorMapEncodeTiled, or null (resolved once).
platform::cuda::TensorMapEncodeFn tensor_map_encoder();

// Two-dimensional byte maps {B, R}; false without a driver call when the
// encoder is missing or the base or B is not a multiple of 16.
bool tmap_u8_128x128(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows);
bool tmap_u8_128x64(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows);
bool tmap_u8_128x32(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows);
bool tmap_u8_16x128(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows);
// {128, R, B / 128} with box 128 x r x c; B must be a multiple of 128.
bool tmap_u8_chunked(TensorMap* out, std::uint64_t base, std::uint64_t row_bytes, std::uint64_t rows,
                     std::uint32_t box_rows, std::uint32_t box_chunks);

// A paged KV pool addressed by absolute row: {pitch, 2^30} bytes, box 128
// bytes x 16 rows (one page of 128 FP8 elements); base a multiple of 128.
inline constexpr std::uint64_t kKvMapRows = 1ull << 30;
bool tmap_kv_rows(TensorMap* out, std::uint64_t base, std::uint32_t pitch, bool swizzle128 = true,
                  std::uint32_t box_bytes = 128, std::uint32_t box_rows = 16);

// A cache of tensor maps: lookup scans the filled entries; a miss with a full
// cache empties it first (reset mode) or gives up (bounded mode); a map is
// committed only when encoding succeeded.
struct TensorMapKey {
  std::uint64_t base = 0, row_bytes = 0, rows = 0;
  bool operator==(const TensorMapKey&) const = default;
};

template <int Capacity, bool ResetWhenFull = true>
class TensorMapCache {
 public:
  template <class Encode>
  const TensorMap* get(const TensorMapKey& key, Encode&& encode) {
    for (int i = 0; i < count_; ++i)
      if (keys_[i] == key) return &maps_[i];
    if (count_ >= Capacity) {
      if (!ResetWhenFull) return nullptr;
      count_ = 0;
    }
    if (!encode(&maps_[count_])) return nullptr;
    keys_[count_] = key;
    return &maps_[count_++];
  }
  int size() const { return count_; }
  void clear() { count_ = 0; }

 private:
  TensorMapKey keys_[Capacity];
  TensorMap maps_[Capacity];
  int count_ = 0;
};

// Paged-KV map caches (64 entries, keyed by base and pitch).
using KvMapCache = TensorMapCache<64>;
const TensorMap* tmap_kv_cached(KvMapCache& cache, std::uint64_t base, std::uint32_t pitch, bool swizzle128 = true);

// Tests: replaces the encoder (null: none available) until the reset, which
// makes the next call resolve it from the runtime again.
void set_tensor_map_encoder_for_testing(platform::cuda::TensorMapEncodeFn fn);
void reset_tensor_maps_for_testing();

}  // namespace quillet::packs::cuda
