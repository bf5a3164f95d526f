#pragma once
// Writes PDF files for tests: plain and stream objects, objects packed in
// object streams, classic or stream cross-reference sections, incremental
// updates chained by /Prev, and deliberate damage (shifted offsets, a
// startxref off by some bytes). Also the encoders of every stream filter and
// the PNG predictor, so tests can build filtered streams.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::testing {

enum class XrefStyle { Table, Stream };

struct RevisionOptions {
  RevisionOptions(XrefStyle style = XrefStyle::Table, std::string trailer = {})
      : style(style), trailer(std::move(trailer)) {}
  RevisionOptions& startxref_by(std::int64_t delta) {
    startxref_delta = delta;
    return *this;
  }
  RevisionOptions& offset_by(std::uint32_t num, std::int64_t delta) {
    offset_delta[num] = delta;
    return *this;
  }

  XrefStyle style = XrefStyle::Table;
  // Entries of the trailer without << >> (/Size and /Prev are added).
  std::string trailer;
  // Recorded offset of an object moved by this many bytes (stale tables).
  std::map<std::uint32_t, std::int64_t> offset_delta;
  // startxref moved by this many bytes.
  std::int64_t startxref_delta = 0;
  // Stream sections: Flate-compress the rows, with the PNG Up predictor when set.
  bool flate = true;
  bool png_predictor = false;
};

class PdfWriter {
 public:
  explicit PdfWriter(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");

  // An indirect object; body is object syntax, e.g. "<< /Type /Catalog /Pages 2 0 R >>".
  PdfWriter& object(std::uint32_t num, std::string_view body, std::uint16_t generation = 0);
  // A stream object: dict entries without << >> (/Length is added) and its stored body.
  PdfWriter& stream(std::uint32_t num, std::string_view dict, std::string_view data, std::uint16_t generation = 0);
  // An object stored in object stream `container` (written, Flate-compressed, when the revision ends).
  PdfWriter& compressed(std::uint32_t container, std::uint32_t num, std::string_view body);
  // Raw bytes (comments, garbage) at the current end.
  PdfWriter& raw(std::string_view bytes);
  // Ends the current revision: its cross-reference section, trailer, startxref
  // and %%EOF. Objects added later form an incremental update.
  PdfWriter& end_revision(const RevisionOptions& options);

  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::vector<std::uint8_t> bytes() const { return {out_.begin(), out_.end()}; }
  [[nodiscard]] std::uint64_t offset_of(std::uint32_t num) const { return offsets_.at(num); }
  [[nodiscard]] std::uint64_t last_xref_offset() const noexcept { return last_xref_; }

 private:
  struct Entry {
    int type;  // 1 in use, 2 compressed
    std::uint64_t a;
    std::uint32_t b;
  };
  // Calls run(first, count) for each run of consecutive pending numbers, then entry(num, e) for its members.
  template <typename Run, typename EntryFn>
  void for_each_run(Run run, EntryFn entry) const {
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto end = it;
      std::uint32_t expect = it->first;
      while (end != pending_.end() && end->first == expect) {
        ++end;
        ++expect;
      }
      run(it->first, expect - it->first);
      for (; it != end; ++it) entry(it->first, it->second);
    }
  }

  std::string out_;
  std::map<std::uint32_t, std::uint64_t> offsets_;
  std::map<std::uint32_t, Entry> pending_;
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::string>>> containers_;
  std::uint32_t size_ = 1;
  std::uint64_t last_xref_ = 0;
  bool has_prev_ = false;
};

// A string's bytes as the span the readers take.
inline std::span<const std::uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stream filter encoders.
std::string flate_encode(std::string_view data);
std::string ascii_hex_encode(std::string_view data);
std::string ascii85_encode(std::string_view data);
std::string run_length_encode(std::string_view data);
// LZW with 9-12 bit codes, a clear code first and when the table fills, early change on or off.
std::string lzw_encode(std::string_view data, bool early_change = true);
// PNG predictor rows of `columns` bytes, each prefixed with `type` (0-4).
std::string png_predict(std::string_view data, std::size_t columns, int type);

}  // namespace quillet::testing
