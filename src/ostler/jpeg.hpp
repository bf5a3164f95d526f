#pragma once
// JPEG marker segments (no pixel decoding) and the ICC profile carried in
// APP2 chunks. Payloads are views into the caller's bytes.
#include <cstdint>
#include <optional>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler {

// The value is the marker code itself.
enum class JpegMarker : std::uint8_t {
  Sof0 = 0xC0, Sof1, Sof2, Sof3, Dht, Sof5, Sof6, Sof7,
  Sof9 = 0xC9, Sof10, Sof11, Dac, Sof13, Sof14, Sof15,
  Soi = 0xD8, Eoi, Sos, Dqt,
  Dri = 0xDD,
  App0 = 0xE0, App1, App2, App3, App4, App5, App6, App7,
  App8, App9, App10, App11, App12, App13, App14, App15,
  Com = 0xFE,
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct JpegSegment {
  JpegMarker marker = JpegMarker::Soi;
  std::uint8_t code = 0;
  std::uint64_t offset = 0;  // the 0xFF before the code
  Bytes payload;             // after the length field, cut at the end of the input
  std::optional<ByteRange> scan;  // SOS only: the entropy-coded data
};

// A walk stops after this many segments: tiny segments must not blow up memory.
inline constexpr std::size_t kMaxJpegSegments = 1'000'000;

[[nodiscard]] std::optional<JpegMarker> jpeg_marker_kind(std::uint8_t code) noexcept;

// Lenient at the end of the data; fails on a missing SOI and on a segment
// length below 2.
MetadataResult<std::vector<JpegSegment>> parse_jpeg_segments(Bytes data);

// The profile joined from the "ICC_PROFILE" APP2 chunks, or nothing when
// there are none or their count does not match.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> assemble_jpeg_icc_profile(const std::vector<JpegSegment>& segments);

}  // namespace quillet::ostler
