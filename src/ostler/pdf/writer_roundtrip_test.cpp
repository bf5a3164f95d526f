// The test writer's encoders against the decoders, and the decode caps on
// hostile streams (tests check where decoding stops, never how fast).
#include <gtest/gtest.h>

#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/document.hpp"
#include "ostler/pdf/page_tree.hpp"
#include "testing/deflate.hpp"
#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::byte_span;

std::string sample() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += static_cast<char>((i * 7919) % 251 < 120 ? 'a' + i % 5 : (i * 31) % 256);
  return s + std::string(3000, 'z');
}

TEST(PdfWriterRoundTrip, EveryFilterAndPredictor) {
  const std::string data = sample();
  const PdfObject none = PdfObject::null();
  auto decoded = [&](std::string_view filter, const std::string& encoded, const PdfObject* parms = nullptr) {
    auto out = apply_stream_filter(filter, byte_span(encoded), parms);
    EXPECT_TRUE(out.has_value()) << filter << ": " << out.error().to_string();
    return out ? std::string(out->begin(), out->end()) : std::string();
  };
  EXPECT_EQ(decoded("FlateDecode", testing::flate_encode(data)), data);
  EXPECT_EQ(decoded("ASCIIHexDecode", testing::ascii_hex_encode(data)), data);
  EXPECT_EQ(decoded("ASCII85Decode", testing::ascii85_encode(data)), data);
  EXPECT_EQ(decoded("ASCII85Decode", testing::ascii85_encode(std::string(9, '\0'))), std::string(9, '\0'));
  EXPECT_EQ(decoded("RunLengthDecode", testing::run_length_encode(data)), data);
  EXPECT_EQ(decoded("LZWDecode", testing::lzw_encode(data)), data);
  PdfDict late;
  late.add("EarlyChange", PdfObject::integer(0));
  const PdfObject late_parms = PdfObject::dict(late);
  EXPECT_EQ(decoded("LZWDecode", testing::lzw_encode(data, false), &late_parms), data);
  for (int type = 0; type <= 4; ++type) {
    PdfDict p;
    p.add("Predictor", PdfObject::integer(10 + type));
    p.add("Columns", PdfObject::integer(23));
    const PdfObject parms = PdfObject::dict(p);
    const std::string rows = data.substr(0, 23 * 500);
    EXPECT_EQ(decoded("FlateDecode", testing::flate_encode(testing::png_predict(rows, 23, type)), &parms), rows) << type;
    EXPECT_EQ(decoded("LZWDecode", testing::lzw_encode(testing::png_predict(rows, 23, type)), &parms), rows) << type;
  }
}

TEST(PdfWriterRoundTrip, StreamSectionsWithPredictorAndPrevChain) {
  testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>").object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.compressed(20, 3, "<< /Type /Page /Rotate 90 >>");
  auto first = testing::RevisionOptions(testing::XrefStyle::Stream, "/Root 1 0 R");
  first.png_predictor = true;
  w.end_revision(first);
  w.compressed(21, 3, "<< /Type /Page /Rotate 180 >>");
  w.end_revision(testing::RevisionOptions(testing::XrefStyle::Stream, "/Root 1 0 R"));
  const PdfDocument doc = PdfDocument::open(byte_span(w.text()));
  auto page = doc.page(0);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->rotate, 180);  // the update's copy
}

// Code packer for hand-made LZW data (early change on).
class LzwCodes {
 public:
  void put(std::uint32_t code) {
    acc_ = acc_ << width_ | code;
    bits_ += width_;
    while (bits_ >= 8) {
      out_.push_back(static_cast<char>(acc_ >> (bits_ - 8)));
      bits_ -= 8;
    }
  }
  void grew(std::uint32_t table) {
    if (width_ < 12 && table >= (1u << width_) - 1) ++width_;
  }
  std::string done() {
    if (bits_ > 0) out_.push_back(static_cast<char>(acc_ << (8 - bits_)));
    return out_;
  }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  int width_ = 9;
};

// Entries of ever longer zero runs, then the longest one over and over:
// about 100 KB of codes claim gigabytes.
std::string lzw_bomb(std::uint64_t repeats) {
  LzwCodes c;
  c.put(0);
  std::uint32_t table = 258;
  for (std::uint32_t code = 258; code < 4095; ++code) {
    c.put(code);  // KwKwK: each new code is the previous run plus one zero
    ++table;
    c.grew(table);
  }
  for (std::uint64_t i = 0; i < repeats; ++i) c.put(4094);
  return c.done();
}

TEST(PdfDecodeCaps, LzwBombStopsAtTheStreamCap) {
  const std::string bomb = lzw_bomb(400'000);  // ~1.5 GB claimed
  auto out = lzw_decode(byte_span(bomb), nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "LZW: " + output_limit_text(kMaxDecodedStreamBytes));
  auto small = lzw_decode(byte_span(lzw_bomb(3)), nullptr);
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  EXPECT_EQ(small->size(), 1 + (4095u - 258u) * (4095u - 258u + 3u) / 2 + 3u * (4094u - 256u) + 0u);
}

TEST(PdfDecodeCaps, DocumentStreamsChargeOneBudget) {
  testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  w.stream(4, "/Filter /FlateDecode", testing::flate_encode(std::string(5000, 'x')));
  w.end_revision(testing::RevisionOptions(testing::XrefStyle::Table, "/Root 1 0 R"));
  const PdfDocument doc = PdfDocument::open(byte_span(w.text()));
  const std::uint64_t before = doc.cache().budget.remaining();
  auto stream = doc.resolve(PdfObject::ref(4, 0));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(doc.decode_stream(*stream)->size(), 5000u);
  ASSERT_EQ(doc.decode_stream(*stream)->size(), 5000u);
  EXPECT_EQ(before - doc.cache().budget.remaining(), 10000u);
  doc.cache().budget.take(doc.cache().budget.remaining() - 4999);
  auto over = doc.decode_stream(*stream);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "FlateDecode failed: " + output_limit_text(4999));
}

TEST(PdfDecodeCaps, PrevLoopBetweenSections) {
  testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  // The first section's /Prev will name the update's section: a loop of two.
  w.end_revision(testing::RevisionOptions(testing::XrefStyle::Table, "/Root 1 0 R /Prev 0000000000"));
  w.object(5, "(five)");
  w.end_revision(testing::RevisionOptions(testing::XrefStyle::Stream, "/Root 1 0 R"));
  std::string text = w.text();
  char offset[11];
  std::snprintf(offset, sizeof offset, "%010llu", static_cast<unsigned long long>(w.last_xref_offset()));
  text.replace(text.find("/Prev 0000000000") + 6, 10, offset);
  auto chain = load_xref_chain(byte_span(text), false);
  ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  EXPECT_EQ(debug_string(*doc.resolve(PdfObject::ref(5, 0))), "String([102, 105, 118, 101])");
  EXPECT_EQ(debug_string(*doc.resolve(PdfObject::ref(1, 0))), "Dict([([84, 121, 112, 101], Name([67, 97, 116, 97, 108, 111, 103]))])");
}

}  // namespace
}  // namespace quillet::ostler::pdf
