#pragma once
// Bounds-checked cursor over a borrowed byte slice. Every read either
// succeeds or says how many bytes it wanted and how many were left; a failed
// read leaves the cursor where it was.
#include <cstdint>
#include <span>

#include "ostler/error.hpp"

namespace quillet::ostler {

using Bytes = std::span<const std::uint8_t>;

// The error of a read whose start plus length does not fit in 64 bits.
MetadataError offset_overflow();

class ByteReader {
 public:
  explicit ByteReader(Bytes data) noexcept : data_(data) {}

  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  [[nodiscard]] std::uint64_t remaining() const noexcept {
    return position_ >= data_.size() ? 0 : data_.size() - position_;
  }
  [[nodiscard]] Bytes data() const noexcept { return data_; }

  // Any position is allowed; reads beyond the end report the shortfall.
  void seek(std::uint64_t position) noexcept { position_ = position; }
  MetadataResult<void> skip(std::uint64_t n);

  MetadataResult<std::uint8_t> read_u8();
  MetadataResult<std::uint16_t> read_u16_be();
  MetadataResult<std::uint32_t> read_u32_be();
  MetadataResult<std::uint64_t> read_u64_be();
  MetadataResult<std::uint16_t> read_u16_le();
  MetadataResult<std::uint32_t> read_u32_le();
  MetadataResult<std::int32_t> read_i32_le();
  // A sub-slice of the input, not a copy.
  MetadataResult<Bytes> read_bytes(std::uint64_t n);

  // Absolute reads: neither use nor move the position.
  MetadataResult<std::uint16_t> read_u16_at(std::uint64_t offset, bool big_endian) const;
  MetadataResult<std::uint32_t> read_u32_at(std::uint64_t offset, bool big_endian) const;

 private:
  // The n bytes at `start`, or the overflow / truncation error.
  MetadataResult<Bytes> window(std::uint64_t start, std::uint64_t n) const;

  Bytes data_;
  std::uint64_t position_ = 0;
};

// Unsigned value of the given bytes (1 to 8 of them) in either order.
[[nodiscard]] inline std::uint64_t load_uint(Bytes b, bool big_endian) noexcept {
  std::uint64_t v = 0;
  if (big_endian) {
    for (std::uint8_t x : b) v = (v << 8) | x;
  } else {
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  }
  return v;
}

}  // namespace quillet::ostler
