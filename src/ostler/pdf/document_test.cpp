#include "ostler/pdf/document.hpp"

#include <gtest/gtest.h>

#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::PdfWriter;
using testing::RevisionOptions;
using testing::XrefStyle;

using testing::byte_span;

std::string resolved_text(const PdfDocument& doc, std::uint32_t num, std::uint16_t gen = 0) {
  auto r = doc.resolve(PdfObject::ref(num, gen));
  return r ? debug_string(*r) : "error: " + r.error().message();
}

TEST(PdfLoad, StaleOffsetsAreRepaired) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog >>").raw("junk line\n");
  w.object(2, "(two)").raw("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
  w.object(3, "(three)").raw("x 4 0 obj (mid-line) endobj\n");
  w.object(5, "(five)");
  RevisionOptions o(XrefStyle::Table, "/Root 1 0 R");
  o.offset_delta = {{1, 5}, {2, -5}, {3, 50}, {5, 50}};
  w.end_revision(o);
  std::string text = w.text();
  // Object 5's header no longer starts a line: the scan cannot find it.
  const auto five = text.find("5 0 obj");
  text.insert(five, " ");
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  EXPECT_EQ(resolved_text(doc, 1), "Dict([([84, 121, 112, 101], Name([67, 97, 116, 97, 108, 111, 103]))])");
  EXPECT_EQ(resolved_text(doc, 2), "String([116, 119, 111])");
  EXPECT_EQ(resolved_text(doc, 3), "String([116, 104, 114, 101, 101])");
  EXPECT_EQ(resolved_text(doc, 5), "error: object 5 0 R not found by scan");
  EXPECT_EQ(resolved_text(doc, 9), "error: object 9 0 R not in xref");
}

TEST(PdfLoad, WrongObjectAtOffsetAndFreeEntries) {
  PdfWriter w;
  w.object(1, "<< >>").object(12, "(twelve)").object(13, "(thirteen)").object(7, "(seven)");
  RevisionOptions o(XrefStyle::Table, "/Root 1 0 R");
  o.offset_delta = {{12, static_cast<std::int64_t>(w.offset_of(13)) - static_cast<std::int64_t>(w.offset_of(12))}};
  w.end_revision(o);
  std::string text = w.text();
  // Mark 7 free in the table; its object still stands at a line start.
  const std::string line = std::to_string(w.offset_of(7));
  const auto at = text.find(std::string(10 - line.size(), '0') + line + " 00000 n");
  text[at + 17] = 'f';
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  EXPECT_EQ(resolved_text(doc, 12), "String([116, 119, 101, 108, 118, 101])");
  EXPECT_EQ(resolved_text(doc, 7), "String([115, 101, 118, 101, 110])");
  // A free entry with nothing in the file behind it is null.
  XrefTable table;
  table.insert_if_empty(8, XrefFree{0, 0});
  auto missing = load_object(byte_span(text), table, 8, 0, nullptr);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->is_null());
}

TEST(PdfLoad, ObjectStreams) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  w.compressed(10, 2, "(in stream)").compressed(10, 3, "[1 2 3]");
  w.end_revision(RevisionOptions(XrefStyle::Stream, "/Root 1 0 R"));
  const PdfDocument doc = PdfDocument::open(byte_span(w.text()));
  EXPECT_EQ(resolved_text(doc, 2), "String([105, 110, 32, 115, 116, 114, 101, 97, 109])");
  EXPECT_EQ(resolved_text(doc, 3), "Array([Int(1), Int(2), Int(3)])");
  EXPECT_EQ(resolved_text(doc, 3), "Array([Int(1), Int(2), Int(3)])");  // served from the cache

  // Hand-made object streams for the error texts.
  struct Case {
    std::string dict;
    std::string body;
    std::uint32_t index;
    std::string expected;
  };
  const Case cases[] = {
      {"/Type /ObjStm /N 3 /First 12", "1 0 2 2 3 4 5 6 7", 3, "error: object stream index 3 >= N 3"},
      {"/Type /ObjStm /N 2 /First 8", "1 0 2 -1 5 6", 1, "error: invalid object stream header"},
      {"/Type /ObjStm /N 2 /First 8", "1 0 2 -1 5 6", 0, "error: invalid object stream header"},
      {"/Type /ObjStm /N 1 /First 4", "1 0 7", 0, "Int(7)"},
      {"/Type /ObjStm /N 1 /First 40", "1 0 7", 0, "error: object stream offset out of range"},
      {"/Type /ObjStm /N 1 /First 4 /Filter /LZWDecode", "1 0 7", 0,
       "error: object stream filter: Name([76, 90, 87, 68, 101, 99, 111, 100, 101])"},
      {"/Type /XRef /N 1 /First 4", "1 0 7", 0, "error: expected /Type /ObjStm"},
      {"/Type /ObjStm /First 4", "1 0 7", 0, "error: object stream missing /N"},
      {"/Type /ObjStm /N 1", "1 0 7", 0, "error: object stream missing /First"},
  };
  for (const auto& c : cases) {
    PdfWriter s;
    s.stream(4, c.dict, c.body);
    const auto bytes = s.bytes();
    XrefTable table;
    table.insert_if_empty(4, XrefInUse{s.offset_of(4), 0});
    table.insert_if_empty(20, XrefCompressed{4, c.index});
    table.insert_if_empty(21, XrefCompressed{9, 0});
    table.insert_if_empty(22, XrefCompressed{20, 0});
    auto r = load_object(bytes, table, 20, 0, nullptr);
    EXPECT_EQ(r ? debug_string(*r) : "error: " + r.error().message(), c.expected) << c.dict;
    EXPECT_EQ(load_object(bytes, table, 21, 0, nullptr).error().message(), "object stream 9 not in xref");
    EXPECT_EQ(load_object(bytes, table, 22, 0, nullptr).error().message(), "object stream 20 is not uncompressed");
  }
  // [/FlateDecode] is accepted for object streams.
  PdfWriter f;
  f.stream(4, "/Type /ObjStm /N 1 /First 4 /Filter [/FlateDecode]", testing::flate_encode("1 0 7"));
  XrefTable table;
  table.insert_if_empty(4, XrefInUse{f.offset_of(4), 0});
  table.insert_if_empty(20, XrefCompressed{4, 0});
  EXPECT_EQ(*load_object(f.bytes(), table, 20, 0, nullptr)->as_int(), 7);
}

TEST(PdfLoad, Recovery) {
  const std::string text =
      "1 0 obj (first) endobj\n2 0 obj (two) endobj\n1 0 obj (second) endobj\n12  0 obj 1 endobj\n"
      "13 0 obj2\n0012 0 obj (twelve) endobj\ntrailer << /Root 1 0 R >>";
  auto r = recover_xref(byte_span(text));
  EXPECT_EQ(*r.table.find(1), XrefEntry(XrefInUse{0, 0}));
  EXPECT_NE(r.table.find(2), nullptr);
  EXPECT_EQ(r.table.find(13), nullptr);
  EXPECT_EQ(*r.table.find(12), XrefEntry(XrefInUse{text.find("0012"), 0}));
  EXPECT_NE(PdfDict::get(r.trailer, "Root"), nullptr);
  EXPECT_TRUE(recover_xref(byte_span("1 0 obj 5 endobj")).trailer.is_null());
  auto empty = recover_xref({});
  EXPECT_EQ(empty.table.entry_count(), 0u);
  EXPECT_TRUE(empty.trailer.is_null());
}

TEST(PdfDocument, OpenFallsBackStepByStep) {
  // startxref 6 bytes into the table, /Root loads: the lenient chain.
  PdfWriter lenient;
  lenient.object(1, "<< /Type /Catalog >>");
  lenient.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R").startxref_by(6));
  auto doc = PdfDocument::open(byte_span(lenient.text()));
  EXPECT_NE(doc.xref.find(0), nullptr);  // a chain's table; recovery finds no object 0
  EXPECT_NE(doc.xref.find(1), nullptr);
  EXPECT_NE(PdfDict::get(doc.trailer, "Root"), nullptr);

  // Lenient chain reads but its /Root cannot load: recovery, whose trailer differs.
  PdfWriter broken;
  broken.object(1, "<< /Type /Catalog >>").raw("trailer << /Root 1 0 R /Recovered true >>\n");
  broken.end_revision(RevisionOptions(XrefStyle::Table, "/Root 7 0 R").startxref_by(6));
  auto rec = PdfDocument::open(byte_span(broken.text()));
  EXPECT_EQ(rec.xref.find(0), nullptr);
  EXPECT_NE(rec.xref.find(1), nullptr);
  // Strict chain reads: taken even though /Root does not load.
  PdfWriter strict;
  strict.object(1, "<< >>");
  strict.end_revision(RevisionOptions(XrefStyle::Table, "/Root 7 0 R"));
  auto s = PdfDocument::open(byte_span(strict.text()));
  EXPECT_EQ(s.xref.entry_count(), 2u);

  for (std::string_view junk : {"", "hello, this is text"}) {
    auto empty = PdfDocument::open(byte_span(junk));
    EXPECT_EQ(empty.xref.entry_count(), 0u);
    EXPECT_TRUE(empty.trailer.is_null());
  }
}

TEST(PdfDocument, ResolveFollowsOneReference) {
  PdfWriter w;
  w.object(1, "<< >>").object(7, "8 0 R").object(8, "(x)");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  auto doc = PdfDocument::open(byte_span(w.text()));
  EXPECT_EQ(debug_string(*doc.resolve(PdfObject::integer(5))), "Int(5)");
  EXPECT_EQ(resolved_text(doc, 7), "Ref { num: 8, generation: 0 }");
  EXPECT_FALSE(doc.resolve_or_none(PdfObject::ref(99, 0)).has_value());
}

TEST(PdfDocument, Linearized) {
  PdfWriter w;
  w.object(3, "<< /Linearized 1 /L 0000000000 >>").object(1, "<< >>");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  std::string text = w.text();
  char size[11];
  std::snprintf(size, sizeof size, "%010zu", text.size());
  text.replace(text.find("0000000000 >>"), 10, size);
  EXPECT_TRUE(PdfDocument::open(byte_span(text)).is_linearized());
  EXPECT_FALSE(PdfDocument::open(byte_span(text + "\n")).is_linearized());

  PdfWriter r;
  r.object(3, "<< /Linearized 1 /L 5 0 R >>").object(1, "<< >>");
  r.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_TRUE(PdfDocument::open(byte_span(r.text())).is_linearized());
  PdfWriter none;
  none.object(1, "<< >>");
  none.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_FALSE(PdfDocument::open(byte_span(none.text())).is_linearized());
}

}  // namespace
}  // namespace quillet::ostler::pdf

namespace quillet::ostler::pdf {
namespace {

// The per-document header index finds exactly what a fresh scan finds.
TEST(PdfLoad, IndexedScanMatchesFreshScan) {
  const std::string text =
      "7 0 obj (first) endobj\n 8 0 obj (not at a line start) endobj\r08 0 obj (leading zero) endobj\n"
      "7 0 obj (second) endobj\r\n9 1 obj (gen one) endobj\n10 0 obj<<>>stream\nno end\n10 0 obj (later) endobj\n"
      "11 0 obj";
  const Bytes data = testing::byte_span(text);
  LoadCache cache;
  for (std::uint32_t num = 6; num <= 12; ++num)
    for (std::uint16_t gen = 0; gen <= 1; ++gen) {
      auto fresh = scan_for_object(data, num, gen, nullptr);
      auto indexed = scan_for_object(data, num, gen, &cache);
      ASSERT_EQ(fresh.has_value(), indexed.has_value()) << num << " " << gen;
      if (fresh)
        EXPECT_EQ(*fresh, *indexed) << num;
      else
        EXPECT_EQ(fresh.error(), indexed.error()) << num;
    }
  EXPECT_EQ(debug_string(*scan_for_object(data, 7, 0, &cache)), "String([102, 105, 114, 115, 116])");
  EXPECT_EQ(debug_string(*scan_for_object(data, 10, 0, &cache)), "String([108, 97, 116, 101, 114])");
}

}  // namespace
}  // namespace quillet::ostler::pdf
