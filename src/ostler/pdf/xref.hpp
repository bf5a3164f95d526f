#pragma once
// Cross-reference information: the startxref pointer, classic tables,
// cross-reference streams and the /Prev chain, merged newest first into one
// table and one trailer.
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

// ISO 32000-1's own limit on indirect objects in a file; a table never holds
// more entries, so hostile sections cannot make it grow without end.
inline constexpr std::uint32_t kMaxXrefEntries = 8'388'607;
// Rows read over a whole /Prev chain. A stream section with /W [0 0 0]
// lists millions of rows from a few bytes; without a chain-wide bound a
// chain of such sections costs hours. Past it, sections give only their trailers.
inline constexpr std::uint64_t kMaxXrefChainRows = 2ull * kMaxXrefEntries;

// Object number -> entry, sparse: object numbers up to 2^32 - 1 cost only
// the entries that exist. length() is one more than the highest number any
// source mentioned, as a dense table would be long.
class XrefTable {
 public:
  [[nodiscard]] const XrefEntry* find(std::uint32_t num) const noexcept;
  // Stores the entry when the slot is empty and the table has room; true when stored.
  bool insert_if_empty(std::uint32_t num, const XrefEntry& entry);
  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }
  [[nodiscard]] const std::unordered_map<std::uint32_t, XrefEntry>& entries() const noexcept { return entries_; }

 private:
  std::unordered_map<std::uint32_t, XrefEntry> entries_;
  std::uint64_t length_ = 0;
};

struct XrefSection {
  std::vector<std::pair<std::uint32_t, XrefEntry>> entries;
  PdfObject trailer;
};

MetadataResult<std::uint64_t> find_startxref(Bytes data);
// `max_rows` bounds the rows a stream section yields.
MetadataResult<XrefSection> parse_xref_section(Bytes data, std::uint64_t offset, DecodeBudget* budget = nullptr,
                                               std::uint64_t max_rows = kMaxXrefEntries);
MetadataResult<XrefSection> parse_xref_table(Bytes data, std::uint64_t offset);
MetadataResult<ByteVec> decode_xref_stream_data(const PdfDict& dict, Bytes body, DecodeBudget* budget = nullptr);
PdfObject xref_stream_trailer(const PdfDict& dict);

struct XrefChain {
  XrefTable table;
  PdfObject trailer;
};
MetadataResult<XrefChain> load_xref_chain(Bytes data, bool lenient, DecodeBudget* budget = nullptr,
                                          std::uint64_t max_rows = kMaxXrefChainRows);

}  // namespace quillet::ostler::pdf
