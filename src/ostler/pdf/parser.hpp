#pragma once
// Turns tokens into PdfObject values: direct objects (references found by
// lookahead), arrays, dictionaries with a following stream body, and
// indirect objects. Nesting is bounded (kMaxNestingDepth) so hostile input
// cannot exhaust the stack.
#include <cstdint>
#include <mutex>
#include <utility>

#include "ostler/pdf/object.hpp"
#include "ostler/pdf/tokenizer.hpp"

namespace quillet::ostler::pdf {

inline constexpr std::uint32_t kMaxNestingDepth = 256;

struct IndirectObject {
  std::uint32_t num = 0;
  std::uint16_t generation = 0;
  PdfObject object;
};

// End of a stream body found by searching for endstream from `start`:
// the body's end and the offset just after the keyword.
struct StreamEnd {
  std::uint64_t body_end = 0;
  std::uint64_t after = 0;
};
MetadataResult<StreamEnd> find_endstream(Bytes data, std::uint64_t start);

// What earlier endstream searches over the same bytes learned, so that many
// streams without a usable /Length cost one pass over the file, not one
// pass each: the keyword found from a start (it is also the answer for every
// start up to it), and the lowest start from which none was found. Safe to
// share between threads.
class EndstreamMemo {
 public:
  MetadataResult<StreamEnd> find(Bytes data, std::uint64_t start);

 private:
  std::mutex mutex_;
  std::uint64_t from_ = 0;
  std::uint64_t keyword_ = 0;
  bool known_ = false;
  std::uint64_t none_from_ = UINT64_MAX;
};

class PdfParser {
 public:
  explicit PdfParser(Bytes data, std::uint64_t pos = 0) noexcept : tokenizer(data, pos) {}

  MetadataResult<PdfObject> parse_object(std::uint32_t depth);
  MetadataResult<PdfObject> parse_array(std::uint32_t depth);
  MetadataResult<PdfObject> parse_dict(std::uint32_t depth);
  MetadataResult<IndirectObject> parse_indirect_object();

  PdfTokenizer tokenizer;
  std::uint32_t max_depth = kMaxNestingDepth;
  // Set by callers that parse many objects of one file; null searches afresh.
  EndstreamMemo* endstream_memo = nullptr;
};

}  // namespace quillet::ostler::pdf
