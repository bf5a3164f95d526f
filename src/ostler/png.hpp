#pragma once
// PNG chunk list and the metadata it carries: the XMP packet, text records,
// and the hex-text "Raw profile" EXIF and IPTC blocks. CRCs are kept, never
// checked; image data is never decoded. Chunk payloads are views into the
// caller's bytes, which must outlive the list.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/inflate.hpp"

namespace quillet::ostler {

struct PngChunk {
  Bytes data;                 // shorter than declared when the file ends first
  std::uint64_t offset = 0;   // of the chunk's length field
  std::array<std::uint8_t, 4> chunk_type{};
  std::uint32_t crc = 0;      // 0 when the file ends before it
};

struct PngText {
  std::string keyword;
  std::string text;
  std::optional<std::string> language;            // iTXt only, absent when empty
  std::optional<std::string> translated_keyword;  // iTXt only, absent when empty
};

// A walk stops after this many chunks: tiny chunks must not blow up memory.
inline constexpr std::size_t kMaxPngChunks = 1'000'000;

MetadataResult<std::vector<PngChunk>> read_png(Bytes data);
[[nodiscard]] std::optional<Bytes> png_xmp_packet(const std::vector<PngChunk>& chunks);
// The records of one file share one decode budget (1 GiB), so many small
// compressed chunks cannot add up to unbounded text.
[[nodiscard]] std::vector<PngText> png_text_records(const std::vector<PngChunk>& chunks);
[[nodiscard]] std::optional<PngText> parse_itxt(Bytes payload, DecodeBudget* budget = nullptr);
[[nodiscard]] std::optional<PngText> parse_ztxt(Bytes payload, DecodeBudget* budget = nullptr);
// One zlib stream whose output is valid UTF-8, under the inflate caps
// (256 MiB a stream, and the budget when given).
[[nodiscard]] std::optional<std::string> inflate_text(Bytes compressed, DecodeBudget* budget = nullptr);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_raw_profile(std::string_view text);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> png_raw_exif(const std::vector<PngChunk>& chunks);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> png_raw_iptc(const std::vector<PngChunk>& chunks);

}  // namespace quillet::ostler
