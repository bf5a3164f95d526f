#include "ostler/pdf/xref.hpp"

#include <gtest/gtest.h>

#include "ostler/pdf/load.hpp"
#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::PdfWriter;
using testing::RevisionOptions;
using testing::XrefStyle;

using testing::byte_span;

std::string error_of(const MetadataResult<XrefChain>& r) { return r ? "" : r.error().message(); }

TEST(PdfXref, Startxref) {
  EXPECT_EQ(find_startxref(byte_span("123456789")).error().message(), "startxref not found");
  EXPECT_EQ(*find_startxref(byte_span("startxref 5\nstartxref\n17\n%%EOF")), 17u);
  EXPECT_EQ(find_startxref(byte_span("xx startxref -5\n")).error().message(), "invalid startxref offset");
  EXPECT_EQ(find_startxref(byte_span("xx startxref abc\n")).error().message(), "unknown token: abc");
  EXPECT_EQ(find_startxref(byte_span("xx startxref /abc\n")).error().message(), "invalid startxref offset");
}

TEST(PdfXref, ClassicTables) {
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"xref\n0 3\n0000000000 65535 f \n0000000010 00000 n \ntrailer\n<< >>", "expected xref entry offset"},
      {"xref\n0 1\n0000000000 65535 x \ntrailer\n<< >>", "expected 'f' or 'n' in xref entry, got 0x78"},
      {"xref\n0 1\n0000000000 65535", "truncated xref entry"},
      {"xref\n0 -1\n", "expected xref subsection count"},
      {"xref\n/A", "expected subsection start or 'trailer'"},
      {"xrefs", "unknown token: xrefs"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_xref_table(byte_span(text), 0);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  auto dup = parse_xref_table(byte_span("xref\n5 2\n0000000010 00000 n\r\n0000000020 00001 f\r\n5 1\n0000000030 00000 n\ntrailer 7"), 0);
  ASSERT_TRUE(dup.has_value()) << dup.error().to_string();
  ASSERT_EQ(dup->entries.size(), 3u);
  EXPECT_EQ(dup->entries[1].second, XrefEntry(XrefFree{20, 1}));
  EXPECT_EQ(*dup->trailer.as_int(), 7);
  XrefTable table;
  for (const auto& [num, e] : dup->entries) table.insert_if_empty(num, e);
  EXPECT_EQ(*table.find(5), XrefEntry(XrefInUse{10, 0}));  // the first line wins
  EXPECT_EQ(table.length(), 7u);
}

// A stream section body with W [1 2 1] rows, no filter.
std::string xref_stream(std::string_view dict, std::string_view rows) {
  return "9 0 obj\n<< /Type /XRef " + std::string(dict) + " /Length " + std::to_string(rows.size()) + " >>\nstream\n" +
         std::string(rows) + "\nendstream\nendobj\n";
}

TEST(PdfXref, StreamSections) {
  {
    const std::string rows("\x01\x00\x10\x00\x01\x00\x20\x00\x01\x00", 10);  // two rows and a half
    auto s = parse_xref_section(byte_span(xref_stream("/W [1 2 1] /Size 3", rows)), 0);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_EQ(s->entries.size(), 2u);
    EXPECT_EQ(s->entries[1], (std::pair<std::uint32_t, XrefEntry>{1, XrefInUse{0x20, 0}}));
    EXPECT_NE(PdfDict::get(s->trailer, "W"), nullptr);
  }
  {
    const std::string rows("\x00\x10\x00\x20", 4);
    auto s = parse_xref_section(byte_span(xref_stream("/W [0 2 0] /Size 2", rows)), 0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->entries[1].second, XrefEntry(XrefInUse{0x20, 0}));
  }
  {
    const std::string rows("\x01\x00\x10\x00\x07\x00\x00\x00\x02\x00\x05\x01", 12);
    auto s = parse_xref_section(byte_span(xref_stream("/W [1 2 1] /Size 13 /Index [10 3]", rows)), 0);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->entries.size(), 2u);
    EXPECT_EQ(s->entries[0].first, 10u);
    EXPECT_EQ(s->entries[1], (std::pair<std::uint32_t, XrefEntry>{12, XrefCompressed{5, 1}}));
  }
  const std::pair<std::string, std::string_view> errors[] = {
      {xref_stream("/W [1 2 1] /Size 1 /Filter [/FlateDecode]", ""),
       "xref stream filter: Array([Name([70, 108, 97, 116, 101, 68, 101, 99, 111, 100, 101])])"},
      {xref_stream("/W [1 2] /Size 1", ""), "xref stream /W must have 3 elements"},
      {xref_stream("/Size 1", ""), "xref stream missing /W array"},
      {xref_stream("/W [1 2 1]", ""), "xref stream missing /Size"},
      {xref_stream("/W [1 2 1] /Size 1 /Index 3", ""), "xref stream /Index is not an array"},
      {xref_stream("/W [1 2 1] /Size 1 /Index [1]", ""), "xref stream /Index must have even length"},
      {"9 0 obj << /Type /XRef /W [1 2 1] /Size 1 >> endobj", "xref stream has no stream data"},
      {"9 0 obj << /Type /Foo >> endobj", "xref stream /Type is not /XRef"},
      {"9 0 obj 5 endobj", "xref stream is not a stream"},
      {"/Foo", "expected 'xref' or xref stream at offset 0"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_xref_section(byte_span(text), 0);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  EXPECT_EQ(parse_xref_section(byte_span("xref"), 4).error().message(), "xref offset 4 beyond EOF");
}

// /Index near 2^32 with rows that take no bytes: the section stops at the entry cap.
TEST(PdfXref, HugeIndexStopsAtTheEntryCap) {
  auto s = parse_xref_section(byte_span(xref_stream("/W [0 0 0] /Size 1 /Index [0 4294967295 4294967295 4294967295]", "")), 0);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->entries.size(), kMaxXrefEntries);
  XrefTable table;
  for (const auto& [num, e] : s->entries) table.insert_if_empty(num, e);
  EXPECT_EQ(table.entry_count(), kMaxXrefEntries);
  EXPECT_FALSE(table.insert_if_empty(kMaxXrefEntries + 5, XrefInUse{1, 0}));
}

TEST(PdfXref, ChainRowsStopAtTheChainCap) {
  // Two /W [0 0 0] sections, the newer one /Prev-linked to the older: with room
  // for 10 rows the newer gives 8 and the older only 2 (its trailer still read).
  auto section = [](std::uint32_t first, std::string_view extra) {
    return "9 0 obj\n<< /Type /XRef /W [0 0 0] /Size 1 /Index [" + std::to_string(first) + " 8] " + std::string(extra) +
           " /Length 0 >>\nstream\n\nendstream\nendobj\n";
  };
  std::string text = section(0, "/Old true");
  const std::size_t newer = text.size();
  text += section(100, "/Prev 0") + "startxref\n" + std::to_string(newer) + "\n%%EOF\n";
  auto chain = load_xref_chain(byte_span(text), false, nullptr, 10);
  ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
  EXPECT_EQ(chain->table.entry_count(), 10u);
  EXPECT_NE(chain->table.find(107), nullptr);
  EXPECT_NE(chain->table.find(1), nullptr);
  EXPECT_EQ(chain->table.find(2), nullptr);
  EXPECT_EQ(load_xref_chain(byte_span(text), false)->table.entry_count(), 16u);
}

TEST(PdfXref, ChainsMergeNewestFirst) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog >>").object(2, "(old)");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  w.object(2, "(new)").object(3, "(three)");
  w.end_revision(RevisionOptions(XrefStyle::Stream, "/Root 1 0 R"));
  const auto bytes = w.bytes();
  auto chain = load_xref_chain(bytes, false);
  ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
  EXPECT_EQ(*chain->table.find(2), XrefEntry(XrefInUse{w.offset_of(2), 0}));
  EXPECT_NE(chain->table.find(1), nullptr);
  EXPECT_NE(PdfDict::get(chain->trailer, "Prev"), nullptr);  // the newest trailer
}

TEST(PdfXref, PrevLoopEndsQuietly) {
  PdfWriter w;
  w.object(1, "<< >>");
  // The first section's /Prev names its own offset.
  RevisionOptions o(XrefStyle::Table, "/Root 1 0 R /Prev " + std::to_string(w.text().size()));
  w.end_revision(o);
  auto chain = load_xref_chain(w.bytes(), false);
  ASSERT_TRUE(chain.has_value()) << chain.error().to_string();
  EXPECT_NE(chain->table.find(1), nullptr);
}

TEST(PdfXref, LenientChainLooksNearTheOffset) {
  for (const std::int64_t delta : {3, 6}) {
    PdfWriter w;
    w.object(1, "<< >>");
    w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R").startxref_by(delta));
    const auto bytes = w.bytes();
    auto strict = load_xref_chain(bytes, false);
    EXPECT_FALSE(strict.has_value()) << delta;
    auto lenient = load_xref_chain(bytes, true);
    ASSERT_TRUE(lenient.has_value()) << delta << ": " << lenient.error().to_string();
    EXPECT_NE(lenient->table.find(1), nullptr);
  }
  // startxref at a comment line before the keyword: both readings work.
  PdfWriter c;
  c.object(1, "<< >>").raw("% note\n");
  c.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R").startxref_by(-7));
  EXPECT_TRUE(load_xref_chain(c.bytes(), false).has_value());
  EXPECT_EQ(error_of(load_xref_chain(c.bytes(), true)), "");
}

}  // namespace
}  // namespace quillet::ostler::pdf
