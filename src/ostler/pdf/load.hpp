#pragma once
// Fetching one object through the cross-reference table: at its offset, near
// it, by a scan for its "n g obj" line, or inside an object stream; and
// rebuilding a table from the file's text when no chain can be read.
//
// A LoadCache (one per document, safe to share between threads) keeps what
// repeated loads would redo: decoded object streams with their headers, the
// index of "n g obj" line starts, and the file's decode budget. Results are
// the same with or without it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/inflate.hpp"
#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/object.hpp"
#include "ostler/pdf/parser.hpp"
#include "ostler/pdf/security.hpp"
#include "ostler/pdf/xref.hpp"

namespace quillet::ostler::pdf {

struct DecodedObjectStream;

class LoadCache {
 public:
  LoadCache() = default;
  LoadCache(const LoadCache&) = delete;
  LoadCache& operator=(const LoadCache&) = delete;

  DecodeBudget budget;
  EndstreamMemo endstreams;

 private:
  friend MetadataResult<PdfObject> load_object(Bytes, const XrefTable&, std::uint32_t, std::uint16_t,
                                               const PdfDecryptor*, LoadCache*);
  friend MetadataResult<PdfObject> scan_for_object(Bytes, std::uint32_t, std::uint16_t, LoadCache*);
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const DecodedObjectStream>> object_streams_;
  // (num << 16 | generation, offset) of every line that starts with a well-ended "n g obj", sorted.
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> headers_;
};

MetadataResult<PdfObject> load_object(Bytes data, const XrefTable& xref, std::uint32_t num, std::uint16_t generation,
                                      const PdfDecryptor* decryptor, LoadCache* cache = nullptr);
MetadataResult<PdfObject> scan_for_object(Bytes data, std::uint32_t num, std::uint16_t generation,
                                          LoadCache* cache = nullptr);
MetadataResult<ByteVec> decode_object_stream_data(const PdfDict& dict, Bytes body, DecodeBudget* budget = nullptr);
// Never fails: an empty table and a Null trailer when nothing is found.
XrefChain recover_xref(Bytes data);

}  // namespace quillet::ostler::pdf
