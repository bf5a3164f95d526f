#pragma once
// QuickTime / MP4 (ISO base media) metadata: brands, the movie header, one
// record per track, the user-data location and an XMP packet. Sample data is
// never read. Only a broken top level, a missing or short ftyp, or an
// unreadable moov fail; any other damage leaves fields at their defaults.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/heif.hpp"

namespace quillet::ostler {

enum class HandlerKind : std::uint8_t { Video = 0, Audio = 1, TimedText = 2, Metadata = 3, Other = 4 };

struct QuickTimeTrack {
  std::optional<std::uint64_t> creation_time;  // seconds since 1904-01-01 UTC
  std::optional<std::uint64_t> modification_time;
  std::uint32_t track_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double duration_seconds = 0.0;
  double frame_rate = 0.0;
  std::uint32_t media_timescale = 0;
  std::string language;  // ISO 639-2/T, empty when unset
  HandlerKind handler_kind = HandlerKind::Other;
  std::string handler_name;
  FourCc format{};  // first sample description entry
  std::string compressor_name;
  std::uint16_t channels = 0;
  std::uint16_t sample_size = 0;
  std::uint32_t sample_rate = 0;
};

struct QuickTimeMeta {
  std::optional<std::uint64_t> creation_time;  // seconds since 1904-01-01 UTC
  std::optional<std::uint64_t> modification_time;
  std::optional<std::uint32_t> timescale;
  std::optional<std::uint64_t> duration;
  FourCc major_brand{};
  std::uint32_t minor_version = 0;
  std::vector<FourCc> compatible_brands;
  std::vector<QuickTimeTrack> tracks;
  std::optional<std::string> location;  // the ©xyz text
  std::optional<Bytes> xmp;             // a view into the caller's bytes
};

MetadataResult<QuickTimeMeta> read_quicktime(Bytes data);
[[nodiscard]] std::string brand_description(const FourCc& brand);
// "YYYY:MM:DD hh:mm:ss" for seconds since 1904; before 1970 the number itself.
[[nodiscard]] std::string quicktime_date_text(std::uint64_t seconds_since_1904);

}  // namespace quillet::ostler
