#pragma once
// ZIP archives for tests of package readers.
//
// `write_zip` builds a well-formed archive with libzip (deflated or stored
// entries). `RawZip` writes the bytes itself, so a test can make the archive
// lie: declared sizes that differ from the data, central-directory entries
// that share one local entry, names no writer would produce.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
};

std::vector<std::uint8_t> write_zip(const std::vector<ZipEntry>& entries);

// Raw deflate stream of `count` zero bytes, made without holding them.
std::string deflate_zeros(std::uint64_t count);
std::string deflate_bytes(std::string_view data);
std::uint32_t crc32_of(std::string_view data);

class RawZip {
 public:
  struct Entry {
    std::string name;
    std::string payload;             // the bytes as stored (compressed for method 8)
    std::uint16_t method = 0;        // 0 stored, 8 deflate
    std::uint32_t crc = 0;
    std::uint32_t declared_size = 0;  // uncompressed size in both headers
  };
  // A stored entry with true sizes and checksum.
  static Entry stored(std::string name, std::string data);
  // A deflated entry with true sizes and checksum.
  static Entry deflated(std::string name, std::string data);

  // Adds a local entry and a central-directory record for it; returns its index.
  std::size_t add(Entry e);
  // Adds one more central-directory record pointing at entry `index`'s local header.
  void add_alias(std::size_t index);
  std::vector<std::uint8_t> bytes() const;

 private:
  std::vector<Entry> entries_;
  std::vector<std::size_t> central_;  // entry index of each central record
};

}  // namespace quillet::testing
