#include "ostler/error.hpp"

#include <utility>

namespace quillet::ostler {

MetadataError MetadataError::io(std::string text) {
  MetadataError e(Kind::Io);
  e.message_ = std::move(text);
  return e;
}

MetadataError MetadataError::io(const std::error_code& ec) { return io(ec.message()); }

MetadataError MetadataError::format(std::string message) {
  MetadataError e(Kind::Format);
  e.message_ = std::move(message);
  return e;
}

MetadataError MetadataError::truncated(std::uint64_t need, std::uint64_t available) {
  MetadataError e(Kind::Truncated);
  e.need_ = need;
  e.available_ = available;
  return e;
}

MetadataError MetadataError::unsupported(std::string message) {
  MetadataError e(Kind::Unsupported);
  e.message_ = std::move(message);
  return e;
}

MetadataError MetadataError::cycle(std::uint64_t offset) {
  MetadataError e(Kind::Cycle);
  e.offset_ = offset;
  return e;
}

std::string MetadataError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + message_;
    case Kind::Format: return "format error: " + message_;
    case Kind::Truncated:
      return "truncated: need " + std::to_string(need_) + " bytes, only " + std::to_string(available_) +
             " available";
    case Kind::Unsupported: return "unsupported: " + message_;
    case Kind::Cycle: return "cycle detected at offset " + std::to_string(offset_);
  }
  return {};
}

}  // namespace quillet::ostler
