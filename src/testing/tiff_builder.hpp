#pragma once
// Builds TIFF and BigTIFF byte streams for tests: either byte order, free
// entry counts and types, values placed inline or after their directory,
// raw value fields (for offsets pointing anywhere), and patches of the
// finished bytes for chains, cycles and truncation.
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::testing {

struct TiffEntrySpec {
  std::uint16_t tag = 0;
  std::uint16_t type = 7;
  std::uint64_t count = 0;
  // Value bytes: written inline when they fit the value field, otherwise
  // appended after the directory with the field holding their offset.
  std::vector<std::uint8_t> value;
  // When set, written as the value field verbatim (inline bytes or offset).
  std::optional<std::uint64_t> raw_field{};
};

class TiffBuilder {
 public:
  // Writes the header with a first-directory offset of 0.
  explicit TiffBuilder(bool big_endian, bool bigtiff = false);

  bool big_endian() const { return big_endian_; }
  bool bigtiff() const { return bigtiff_; }

  // Numbers encoded in the stream's byte order.
  std::vector<std::uint8_t> u16(std::uint16_t v) const;
  std::vector<std::uint8_t> u32(std::uint32_t v) const;
  std::vector<std::uint8_t> u64(std::uint64_t v) const;

  // Appends bytes at the end and returns their offset.
  std::uint64_t append(const std::vector<std::uint8_t>& bytes);
  // Appends one directory (and its out-of-line values) and returns its offset.
  std::uint64_t add_ifd(const std::vector<TiffEntrySpec>& entries, std::uint64_t next = 0);

  void set_first_ifd(std::uint64_t offset);
  void set_next_ifd(std::uint64_t ifd_offset, std::uint64_t next);
  // Overwrites bytes at `offset` (the buffer grows as needed).
  void patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> uint(std::uint64_t v, int width) const;

  bool big_endian_;
  bool bigtiff_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quillet::testing
