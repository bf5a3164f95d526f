#pragma once
// Where a token's key and value live in the KV cache, for every writer
// (appends, fused norm/rotary/append) and every reader (attention).
//
// The key and value caches are separate planes of rows of `kv_width`
// elements (f16 or FP8 E4M3, no scale); KV head j of a row holds elements
// j x head_dim .. (j + 1) x head_dim - 1.
//   contiguous: one region of `slot_capacity` rows per sequence slot; the row
//     of (slot s, position p) is s x slot_capacity + p.
//   paged: pages of kKvPageRows rows; `block_table` holds `pages_per_slot`
//     page numbers per slot (row-major by slot); the row of (s, p) is
//     block_table[s x pages_per_slot + p / 16] x 16 + p % 16.
// The layout is chosen by block_table being null or not.
#include <cstdint>

#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda {

inline constexpr std::uint32_t kKvPageRows = 16;

struct KvLayout {
  const std::uint32_t* block_table = nullptr;  // null: contiguous
  std::uint64_t pages_per_slot = 0;
  std::uint64_t slot_capacity = 0;
  std::uint64_t kv_width = 0;  // elements per token row

  static KvLayout paged(const std::uint32_t* block_table, std::uint64_t pages_per_slot, std::uint64_t kv_width) {
    return KvLayout{block_table, pages_per_slot, 0, kv_width};
  }
  static KvLayout contiguous(std::uint64_t slot_capacity, std::uint64_t kv_width) {
    return KvLayout{nullptr, 0, slot_capacity, kv_width};
  }
  bool is_paged() const { return block_table != nullptr; }

  // Cache row of (slot, position).
  std::uint64_t row(std::uint64_t slot, std::uint64_t pos) const {
    if (block_table == nullptr) return slot * slot_capacity + pos;
    const std::uint64_t page = block_table[slot * pages_per_slot + pos / kKvPageRows];
    return page * kKvPageRows + pos % kKvPageRows;
  }
  // First element of KV head `head` (of head_dim elements) at (slot, position).
  std::uint64_t element(std::uint64_t slot, std::uint64_t pos, std::uint64_t head, std::uint64_t head_dim) const {
    return row(slot, pos) * kv_width + head * head_dim;
  }
};

// Cache element type: the launchers' fp8 flag selects E4M3 only when it is 1.
enum class KvElem : std::uint8_t { F16, E4M3 };
inline KvElem kv_elem_of(std::uint32_t fp8_flag) { return fp8_flag == 1 ? KvElem::E4M3 : KvElem::F16; }
inline std::uint64_t kv_elem_bytes(KvElem e) { return e == KvElem::E4M3 ? 1 : 2; }

// Writes n f32 values into a cache plane at element `at`, converted.
inline void kv_store(void* plane, KvElem e, std::uint64_t at, const float* src, std::uint64_t n) {
  if (e == KvElem::E4M3) {
    auto* dst = static_cast<std::uint8_t*>(plane) + at;
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = numeric::f32_to_e4m3(src[i]);
  } else {
    auto* dst = static_cast<std::uint16_t*>(plane) + at;
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = numeric::f32_to_f16(src[i]);
  }
}

// Reads n cache elements at element `at` as f32.
inline void kv_load(const void* plane, KvElem e, std::uint64_t at, float* dst, std::uint64_t n) {
  if (e == KvElem::E4M3) {
    const auto* src = static_cast<const std::uint8_t*>(plane) + at;
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = numeric::e4m3_to_f32(src[i]);
  } else {
    const auto* src = static_cast<const std::uint16_t*>(plane) + at;
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = numeric::f16_to_f32(src[i]);
  }
}

}  // namespace quillet::packs::cuda
