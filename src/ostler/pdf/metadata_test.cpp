#include "ostler/pdf/metadata.hpp"

#include <gtest/gtest.h>

#include "ostler/pdf/font_widths.hpp"
#include "ostler/pdf/metadata_values.hpp"
#include "ostler/pdf/to_unicode.hpp"
#include "testing/pdf_writer.hpp"

namespace quillet::ostler::pdf {
namespace {

using testing::PdfWriter;
using testing::RevisionOptions;
using testing::XrefStyle;

using testing::byte_span;

std::string pdf(const std::string& catalog, const std::string& trailer,
                const std::vector<std::pair<std::uint32_t, std::string>>& objects = {},
                const std::string& header = "%PDF-1.4\n") {
  PdfWriter w(header);
  w.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /MediaBox [0 0 100 200] /TrimBox [10 10 5 5] /BleedBox 9 0 R >>");
  for (const auto& [num, body] : objects) {
    if (body.rfind("stream:", 0) == 0) {
      const auto bar = body.find('|');
      w.stream(num, body.substr(7, bar - 7), body.substr(bar + 1));
    } else {
      w.object(num, body);
    }
  }
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R " + trailer));
  return w.text();
}

TEST(PdfMetadataReport, InfoVersionsAndFlags) {
  const std::string title = "<FEFF00C9007400E9>";  // Été
  const std::string text =
      pdf("/Version /1.7 /MarkInfo << /Marked true >> /Metadata 8 0 R", "/Info 7 0 R",
          {{7, "<< /Title " + title + " /Author ( ) /Subject 12 0 R /Keywords 40 0 R /Trapped /True /Creator (\x80x) >>"},
           {12, "(from a reference)"},
           {8, "stream:/Type /Metadata /Subtype /XML /Filter /FlateDecode|" +
                   testing::flate_encode("<x:xmpmeta><pdfaid:part>2</pdfaid:part></x:xmpmeta>")}});
  const PdfDocument doc = PdfDocument::open(byte_span(text));
  auto m = doc.metadata();
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->title, std::optional<std::string>("\xC3\x89t\xC3\xA9"));
  EXPECT_FALSE(m->author.has_value());
  EXPECT_EQ(m->subject, std::optional<std::string>("from a reference"));
  EXPECT_FALSE(m->keywords.has_value());
  EXPECT_EQ(m->creator, std::optional<std::string>("\xE2\x80\xA2x"));
  EXPECT_EQ(m->trapped, std::optional<std::string>("True"));
  EXPECT_EQ(m->header_version, std::optional<std::string>("1.4"));
  EXPECT_EQ(m->catalog_version, std::optional<std::string>("1.7"));
  EXPECT_EQ(m->version, std::optional<std::string>("1.7"));
  ASSERT_TRUE(m->conformance.has_value());
  EXPECT_EQ(std::get<PdfA>(*m->conformance), (PdfA{2, "B"}));
  EXPECT_TRUE(m->tagged);
  EXPECT_FALSE(m->javascript);
  EXPECT_FALSE(m->linearized);
  EXPECT_EQ(m->page_count, 1u);
  ASSERT_EQ(m->pages.size(), 1u);
  EXPECT_EQ(m->pages[0].trim_box, (PdfRect{5, 5, 10, 10}));
  EXPECT_FALSE(m->pages[0].bleed_box.has_value());
  EXPECT_EQ(m->pages[0].media_box, (PdfRect{0, 0, 100, 200}));
  EXPECT_FALSE(m->encryption.has_value());
}

TEST(PdfMetadataReport, XmpAndHeaderEdges) {
  // An unsupported metadata filter keeps the stored body; invalid UTF-8 gives no conformance.
  const std::string raw = pdf("/Metadata 8 0 R", "", {{8, "stream:/Filter /Foo|<pdfaid:part>1</pdfaid:part>\xFF"}},
                              "%PDF-1.7\n");
  auto m = PdfDocument::open(byte_span(raw)).metadata();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::string(m->xmp->begin(), m->xmp->end()), "<pdfaid:part>1</pdfaid:part>\xFF");
  EXPECT_FALSE(m->conformance.has_value());

  for (const auto& [offset, expected] : {std::pair<std::size_t, std::string>{1019, "1.5"}, {1020, "0.0"}}) {
    std::string file(2000, ' ');
    file.replace(offset, 8, "%PDF-1.5");
    auto doc = PdfDocument::open(byte_span(file));
    // No trailer: the report fails at /Root, so read the header step alone through a trailer-bearing file.
    std::string with_trailer = std::string(offset, ' ') + pdf("", "", {}, "%PDF-1.5\n");
    auto mm = PdfDocument::open(byte_span(with_trailer)).metadata();
    ASSERT_TRUE(mm.has_value()) << mm.error().to_string();
    EXPECT_EQ(mm->header_version, std::optional<std::string>(expected)) << offset;
    EXPECT_EQ(doc.metadata().error().message(), "trailer missing /Root");
  }
}

TEST(PdfMetadataReport, Conformance) {
  EXPECT_EQ(std::get<PdfA>(*xmp_conformance("<pdfaid:part>x</pdfaid:part>")), (PdfA{1, "B"}));
  EXPECT_EQ(std::get<PdfA>(*xmp_conformance("pdfaid:part=\"3\" pdfaid:conformance=\"U\" pdfuaid:part=\"1\"")),
            (PdfA{3, "U"}));
  EXPECT_EQ(std::get<PdfUA>(*xmp_conformance("<pdfuaid:part>+2</pdfuaid:part>")), (PdfUA{2}));
  EXPECT_EQ(std::get<PdfX>(*xmp_conformance("pdfx:GTS_PDFXVersion=\"PDF/X-3\"")), (PdfX{"PDF/X-3"}));
  EXPECT_EQ(std::get<PdfE>(*xmp_conformance("<pdfe:ISO_PDFEVersion>PDF/E-1</pdfe:ISO_PDFEVersion>")), (PdfE{"PDF/E-1"}));
  EXPECT_EQ(std::get<PdfVT>(*xmp_conformance("pdfvtid:GTS_PDFVTVersion=\"PDF/VT-1\"")), (PdfVT{"PDF/VT-1"}));
  EXPECT_FALSE(xmp_conformance("nothing").has_value());
}

TEST(PdfMetadataReport, EncryptionDescriptions) {
  EXPECT_EQ(encryption_description("Standard", 2, 128), "Standard V2 (RC4 128-bit)");
  EXPECT_EQ(encryption_description("Standard", 2, 40), "Standard V2 (RC4 40-bit)");
  EXPECT_EQ(encryption_description("Standard", 7, 40), "Standard V7");
  EXPECT_EQ(encryption_description("Standard", -2, 40), "Standard V-2");
  EXPECT_EQ(encryption_description("Standard", 0, 40), "Undocumented");
  EXPECT_EQ(encryption_description("Standard", std::nullopt, 40), "Undocumented");
  EXPECT_EQ(encryption_description("Standard", 5, 256), "Standard V5 (AES-256)");
}

TEST(PdfMetadataReport, BrokenPageTreeFailsTheReport) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>").object(2, "<< /Type /Pages /Count 1 >>");
  w.end_revision(RevisionOptions(XrefStyle::Table, "/Root 1 0 R"));
  EXPECT_EQ(PdfDocument::open(byte_span(w.text())).metadata().error().message(), "/Pages node missing /Kids");
}

TEST(PdfMetadataValues, Readers) {
  EXPECT_EQ(decode_pdf_text_string(std::string("\xFE\xFF\x00\x41\x00\x42", 6)), "AB");
  EXPECT_EQ(decode_pdf_text_string(std::string("\xFE\xFF\x00\x41\x00", 5)), "A");
  EXPECT_EQ(decode_pdf_text_string(std::string("\xFE\xFF\xD8\x00", 4)), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_pdf_text_string(std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6)), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_pdf_text_string("\xEF\xBB\xBF\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(decode_pdf_text_string("\x80"), "\xE2\x80\xA2");
  EXPECT_EQ(decode_pdf_text_string("\xA0"), "\xE2\x82\xAC");
  EXPECT_EQ(decode_pdf_text_string("\xAD"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_pdf_text_string("\xE9"), "\xC3\xA9");
  EXPECT_EQ(decode_pdf_text_string(""), "");

  PdfDict d;
  d.add("S", PdfObject::string("   "));
  d.add("N", PdfObject::name("x"));
  d.add("T", PdfObject::string(" Title "));
  const PdfObject dict = PdfObject::dict(d);
  EXPECT_FALSE(dict_text_string(dict, "S").has_value());
  EXPECT_FALSE(dict_text_string(dict, "N").has_value());
  EXPECT_EQ(dict_text_string(dict, "T"), std::optional<std::string>("Title"));

  using V = std::optional<std::string>;
  EXPECT_EQ(higher_pdf_version(V("1.4"), V("1.7")), V("1.7"));
  EXPECT_EQ(higher_pdf_version(V("1.7"), V("1.4")), V("1.7"));
  EXPECT_EQ(higher_pdf_version(V("1.10"), V("1.9")), V("1.9"));
  EXPECT_EQ(higher_pdf_version(std::nullopt, V("2.0")), V("2.0"));
  EXPECT_EQ(higher_pdf_version(std::nullopt, std::nullopt), std::nullopt);

  EXPECT_EQ(xmp_property_value("pdfaid:part=\"1\"", "pdfaid:part"), V("1"));
  EXPECT_EQ(xmp_property_value("<pdfaid:part>\n  3\n</pdfaid:part>", "pdfaid:part"), V("3"));
  // No closing quote: the element form decides.
  EXPECT_EQ(xmp_property_value("pdfaid:part=\"1 <pdfaid:part>4</pdfaid:part>", "pdfaid:part"), V("4"));
  EXPECT_EQ(xmp_property_value("pdfaid:part=\"1", "pdfaid:part"), std::nullopt);

  const std::pair<std::string_view, std::string_view> versions[] = {
      {"1.7\r\n", "1.7"}, {"1.07", "1.7"}, {"2", "2.0"}, {"1.", "0.0"}, {"", "0.0"}, {"x", "0.0"},
      {"1.99999999999", "1.0"}, {"10.2x", "10.2"}};
  for (const auto& [in, out] : versions) EXPECT_EQ(header_pdf_version(in), out) << in;
}

TEST(PdfToUnicode, Lookup) {
  ToUnicodeMap map;
  map.singles = {{0x41, "x"}, {0x41, "y"}, {0x30, "s"}};
  map.ranges = {{0x20, 0x7E, "a"}, {0x100, 0x1FF, "\xED\x9F\xBF"}, {0x200, 0x2FF, ""}, {0x300, 0x3FF, "ab"}};
  EXPECT_EQ(map.lookup(0x41), std::optional<std::string>("y"));
  EXPECT_EQ(map.lookup(0x30), std::optional<std::string>("s"));  // the single wins over the range
  EXPECT_EQ(map.lookup(0x22), std::optional<std::string>("c"));
  EXPECT_EQ(map.lookup(0x20), std::optional<std::string>("a"));
  EXPECT_EQ(map.lookup(0x101), std::optional<std::string>("\xED\x9F\xBF"));  // U+D800 is a surrogate
  EXPECT_EQ(map.lookup(0x205), std::optional<std::string>(""));
  EXPECT_EQ(map.lookup(0x302), std::optional<std::string>("ad"));
  EXPECT_EQ(map.lookup(0x10), std::nullopt);
  EXPECT_EQ(ToUnicodeMap{}.lookup(0x41), std::nullopt);
}

TEST(PdfFontWidths, Tables) {
  const FontWidthTable* helv = standard_font_widths("Helvetica");
  ASSERT_NE(helv, nullptr);
  EXPECT_EQ((*helv)[65], 667);
  EXPECT_EQ((*helv)[32], 278);
  EXPECT_EQ((*helv)[160], 278);
  EXPECT_EQ((*helv)[173], 333);
  for (int c : {127, 129, 141, 143, 144, 157}) EXPECT_EQ((*helv)[c], 350) << c;
  for (int c = 0; c < 32; ++c) EXPECT_EQ((*helv)[c], 0);
  const FontWidthTable* times = standard_font_widths("Times-Roman");
  ASSERT_NE(times, nullptr);
  EXPECT_EQ((*times)[65], 722);
  EXPECT_EQ((*times)[32], 250);
  EXPECT_EQ(standard_font_widths("ABCDEF+Helvetica-BoldOblique"), standard_font_widths("Helvetica-Bold"));
  EXPECT_EQ(standard_font_widths("Helvetica-Oblique"), helv);
  EXPECT_EQ(standard_font_widths("Helvetica-Light"), nullptr);
  EXPECT_EQ(standard_font_widths("Courier"), nullptr);
  EXPECT_EQ(standard_font_widths("+"), nullptr);
  const FontWidthTable* symbol = standard_font_widths("Symbol");
  ASSERT_NE(symbol, nullptr);
  for (int c : {0, 31, 127, 160, 240, 255}) EXPECT_EQ((*symbol)[c], 0) << c;
  EXPECT_EQ((*symbol)[65], 722);  // Alpha
  EXPECT_NE(standard_font_widths("ZapfDingbats"), nullptr);
  EXPECT_TRUE(is_courier_font("Courier"));
  EXPECT_TRUE(is_courier_font("XYZ+Courier-Oblique"));
  EXPECT_FALSE(is_courier_font("CourierNew"));
  EXPECT_FALSE(is_courier_font("+"));
}

}  // namespace
}  // namespace quillet::ostler::pdf
