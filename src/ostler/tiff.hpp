#pragma once
// TIFF and BigTIFF headers and image file directories. Offsets are absolute
// positions in the caller's buffer; entries are views into it, so an Ifd
// must not outlive the buffer it was read from.
#include <cstdint>
#include <optional>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/tag_value.hpp"

namespace quillet::ostler {

inline constexpr std::uint64_t kMaxIfdEntries = 10000;
inline constexpr std::size_t kMaxIfdChain = 100;

struct TiffHeader {
  std::uint64_t first_ifd_offset = 0;
  bool big_endian = false;
  bool bigtiff = false;
};

struct Ifd {
  std::vector<IfdEntry> entries;
  std::uint64_t offset = 0;
  std::uint64_t next_ifd_offset = 0;  // 0: none
};

MetadataResult<TiffHeader> parse_tiff_header(Bytes buf);

MetadataResult<IfdEntry> parse_ifd_entry(Bytes buf, std::uint64_t entry_offset, bool big_endian, bool bigtiff);

// Strict: the first entry that fails fails the directory.
MetadataResult<Ifd> read_ifd(Bytes buf, std::uint64_t offset, bool big_endian, bool bigtiff);

// Lenient: nothing when the directory itself is unreadable; failing entries
// are dropped.
std::optional<Ifd> parse_ifd_entries(Bytes buf, std::uint64_t offset, bool big_endian, bool bigtiff);

// Classic layout whose out-of-entry values lie at base + stored offset
// (wrapping, so a negative base moves back), for maker notes.
MetadataResult<Ifd> read_ifd_with_base(Bytes buf, std::uint64_t offset, bool big_endian, std::int64_t base);

// IFD0, IFD1, ... until a zero offset, a revisited offset, a directory that
// fails or 100 directories. Never fails.
std::vector<Ifd> read_ifd_chain(Bytes buf, std::uint64_t first_offset, bool big_endian, bool bigtiff);

}  // namespace quillet::ostler
