#pragma once
// The MMQ activation layout read by the tiled Q8 products: M rows of K values
// quantized per 32 (int8 codes, one f32 scale per run of 32), stored in
// records of 128 values. With Mp = M rounded up to 128 and G = ceil(K / 128):
//   * record (g, r) holds values 128g .. 128g + 127 of row r and is record
//     number g * Mp + r (all rows of group 0 first, then group 1, ...);
//   * a record is 144 bytes: four f32 scales (scale s covers values
//     32s .. 32s + 31 of the record), then the 128 codes;
//   * rows M .. Mp - 1 and values at or past K are zero codes, and a run of
//     32 with no real value has scale 0, so whole 128-row tiles can be read.
// The activation sums of mmq_sums follow the records: eight f32 per record,
// sum j being the sum of codes 16j .. 16j + 15, at float (g * Mp + r) * 8 + j.
#include <cstdint>

namespace quillet::packs::cuda {

inline constexpr std::uint32_t kMmqRecordBytes = 144;
inline constexpr std::uint32_t kMmqValues = 128;
inline constexpr std::uint32_t kMmqScalesBytes = 16;

inline std::uint64_t mmq_padded_rows(std::uint64_t m) { return (m + 127) & ~std::uint64_t{127}; }
inline std::uint64_t mmq_groups(std::uint64_t k) { return (k + 127) / 128; }
inline std::uint64_t mmq_bytes(std::uint64_t k, std::uint64_t m) {
  return mmq_padded_rows(m) * mmq_groups(k) * kMmqRecordBytes;
}
inline std::uint64_t mmq_record_offset(std::uint64_t g, std::uint64_t r, std::uint64_t mp) {
  return (g * mp + r) * kMmqRecordBytes;
}

}  // namespace quillet::packs::cuda
