#include "ostler/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace quillet::ostler {

std::uint64_t decode_output_limit(const DecodeBudget* budget) noexcept {
  if (budget == nullptr) return kMaxDecodedStreamBytes;
  return std::min(kMaxDecodedStreamBytes, budget->remaining());
}

std::string output_limit_text(std::uint64_t limit) {
  return "decoded data exceeds the limit of " + std::to_string(limit) + " bytes";
}

namespace {

MetadataError flate_error(const std::string& why) { return MetadataError::format("FlateDecode failed: " + why); }

class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  int init() {
    int rc = inflateInit(&stream_);
    ready_ = rc == Z_OK;
    return rc;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

MetadataResult<std::vector<std::uint8_t>> inflate_zlib(Bytes data, DecodeBudget* budget) {
  const std::uint64_t limit = decode_output_limit(budget);
  Inflater inflater;
  if (inflater.init() != Z_OK) return std::unexpected(flate_error("cannot start the inflater"));
  z_stream& zs = inflater.stream();
  // zlib counts in 32-bit units; feed the input in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t fed = 0;
  std::vector<std::uint8_t> out;
  out.resize(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(data.size() * 4, 4096)));
  std::size_t produced = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < data.size()) {
      const std::size_t n = std::min(kSlice, data.size() - fed);
      zs.next_in = const_cast<Bytef*>(data.data() + fed);
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Full at the cap: one more byte would pass it.
        std::uint8_t probe = 0;
        zs.next_out = &probe;
        zs.avail_out = 1;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && zs.avail_out == 1) break;
        if (zs.avail_out == 0) return std::unexpected(flate_error(output_limit_text(limit)));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == data.size())
          return std::unexpected(flate_error("unexpected end of data"));
        if (rc != Z_OK && rc != Z_BUF_ERROR)
          return std::unexpected(flate_error(zs.msg != nullptr ? zs.msg : "invalid data"));
        continue;
      }
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t{out.size()} * 2)));
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && fed == data.size()) return std::unexpected(flate_error("unexpected end of data"));
      continue;
    }
    return std::unexpected(flate_error(zs.msg != nullptr ? zs.msg : "invalid data"));
  }
  out.resize(produced);
  if (budget != nullptr && !budget->take(produced)) return std::unexpected(flate_error(output_limit_text(limit)));
  return out;
}

}  // namespace quillet::ostler
