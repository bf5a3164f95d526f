#pragma once
// zlib inflate with output caps, shared by the PDF filters and the PNG text
// chunks. A few kilobytes of deflate data can claim gigabytes, so every
// decoder that can grow its input stops at kMaxDecodedStreamBytes a stream
// and, through a DecodeBudget, at kMaxDecodedDocumentBytes a file.
#include <atomic>
#include <cstdint>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

inline constexpr std::uint64_t kMaxDecodedStreamBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxDecodedDocumentBytes = std::uint64_t{1} << 30;

// Bytes a file may still decode. One budget per opened file; decoders charge
// what they produced. Safe to share between threads reading one file.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t limit = kMaxDecodedDocumentBytes) noexcept : remaining_(limit) {}

  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_.load(std::memory_order_relaxed); }
  // Takes n bytes; false (and nothing taken) when fewer are left.
  bool take(std::uint64_t n) noexcept {
    std::uint64_t left = remaining_.load(std::memory_order_relaxed);
    do {
      if (n > left) return false;
    } while (!remaining_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return true;
  }

 private:
  std::atomic<std::uint64_t> remaining_;
};

// Most a single decoder may write now: the stream cap, or less when the
// budget has less left. A null budget means the stream cap alone.
[[nodiscard]] std::uint64_t decode_output_limit(const DecodeBudget* budget) noexcept;

// The text decoders use when they stop at a cap.
[[nodiscard]] std::string output_limit_text(std::uint64_t limit);

// Inflates a zlib stream (RFC 1950 header and Adler-32 around RFC 1951
// data). Fails with "FlateDecode failed: " and zlib's reason, or with the
// cap text when the output would pass decode_output_limit(budget). On
// success the output's size is charged to the budget.
MetadataResult<std::vector<std::uint8_t>> inflate_zlib(Bytes data, DecodeBudget* budget = nullptr);

}  // namespace quillet::ostler
