#include "ostler/xmp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

constexpr const char* kDc = "http://purl.org/dc/elements/1.1/";

std::string wrap(const std::string& body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Test Toolkit 1.0\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         body + "</rdf:RDF></x:xmpmeta>";
}

const XmpProperty* find(const std::vector<XmpProperty>& props, const std::string& name) {
  for (const auto& p : props) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string simple(const XmpProperty* p) {
  if (!p) return "<missing>";
  const auto* s = std::get_if<XmpSimple>(&p->value);
  return s ? s->text : "<not simple>";
}

TEST(Xmp, AttributesAboutAndToolkit) {
  const auto props = parse_xmp_packet(
      wrap("<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/jpeg\"/>"));
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0], (XmpProperty{XmpSimple{"Test Toolkit 1.0"}, "adobe:ns:meta/", "XMPToolkit"}));
  EXPECT_EQ(props[1], (XmpProperty{XmpSimple{"image/jpeg"}, kDc, "format"}));

  const auto about = parse_xmp_packet(wrap("<rdf:Description rdf:about=\" uuid:1 \" xmlns:tiff=\"t\" tiff:Make='A &amp; B'/>"));
  ASSERT_EQ(about.size(), 3u);
  EXPECT_EQ(about[1], (XmpProperty{XmpSimple{"A & B"}, "t", "Make"}));
  EXPECT_EQ(about[2], (XmpProperty{XmpSimple{"uuid:1"}, std::string(kRdfNamespace), "About"}));
}

TEST(Xmp, Containers) {
  const auto props = parse_xmp_packet(wrap(
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Hello</rdf:li><rdf:li xml:lang='de'>Hallo</rdf:li>"
      "<rdf:li>Plain</rdf:li></rdf:Alt></dc:title>"
      "<dc:subject><rdf:Bag><rdf:li>a &lt; b</rdf:li><rdf:li>two</rdf:li><rdf:li> three </rdf:li></rdf:Bag></dc:subject>"
      "<dc:creator><rdf:Seq><rdf:li>Me</rdf:li></rdf:Seq></dc:creator>"
      "<dc:rights>  </dc:rights><dc:empty/><dc:source></dc:source>"
      "<undeclared:thing>x &amp;lt; &#65;</undeclared:thing>"
      "</rdf:Description>"));
  const auto* title = find(props, "title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->value, XmpValue(XmpLangAlt{{{"x-default", "Hello"}, {"de", "Hallo"}, {"x-default", "Plain"}}}));
  EXPECT_EQ(find(props, "subject")->value, XmpValue(XmpBag{{"a < b", "two", "three"}}));
  EXPECT_EQ(find(props, "creator")->value, XmpValue(XmpSeq{{"Me"}}));
  EXPECT_EQ(simple(find(props, "rights")), "");
  EXPECT_EQ(find(props, "empty"), nullptr);
  EXPECT_EQ(find(props, "source"), nullptr);
  const auto* thing = find(props, "thing");
  ASSERT_TRUE(thing);
  EXPECT_EQ(thing->namespace_uri, "undeclared");
  EXPECT_EQ(simple(thing), "x &lt; &#65;");
}

TEST(Xmp, Structures) {
  const auto props = parse_xmp_packet(wrap(
      "<rdf:Description rdf:about='' xmlns:xmpMM='mm' xmlns:stEvt='ev' xmlns:exif='ex' xmlns:Iptc4xmpCore='ip'>"
      "<xmpMM:History><rdf:Seq>"
      "<rdf:li stEvt:action='created' stEvt:when='2024-01-01'/>"
      "<rdf:li><rdf:Description><stEvt:action>saved</stEvt:action><stEvt:when>2024-01-02</stEvt:when>"
      "</rdf:Description></rdf:li>"
      "</rdf:Seq></xmpMM:History>"
      "<exif:Flash exif:Fired='False' exif:Mode='2'/>"
      "<Iptc4xmpCore:CreatorContactInfo><rdf:Description Iptc4xmpCore:CiAdrCity='X'/></Iptc4xmpCore:CreatorContactInfo>"
      "<exif:Res rdf:parseType='Resource'><exif:W>10</exif:W><exif:Link rdf:resource='http://a'/></exif:Res>"
      "<exif:Ref rdf:resource='urn:x'/>"
      "</rdf:Description>"));
  EXPECT_EQ(find(props, "History"), nullptr);
  const auto* action = find(props, "HistoryAction");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->namespace_uri, "ev");
  EXPECT_EQ(simple(action), "created, saved");
  EXPECT_EQ(simple(find(props, "HistoryWhen")), "2024-01-01, 2024-01-02");
  EXPECT_EQ(simple(find(props, "FlashFired")), "False");
  EXPECT_EQ(simple(find(props, "FlashMode")), "2");
  const auto* city = find(props, "CreatorContactInfoCiAdrCity");
  ASSERT_TRUE(city);
  EXPECT_EQ(simple(city), "X");
  const auto* info = find(props, "CreatorContactInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value, XmpValue(XmpStruct{{{"Iptc4xmpCore:CiAdrCity", "X"}}}));
  EXPECT_LT(city, info);  // flattened fields come first
  EXPECT_EQ(simple(find(props, "ResW")), "10");
  EXPECT_EQ(simple(find(props, "ResLink")), "http://a");
  EXPECT_EQ(find(props, "Res"), nullptr);
  EXPECT_EQ(simple(find(props, "Ref")), "urn:x");
}

TEST(Xmp, DamagedPackets) {
  const std::string whole = wrap("<rdf:Description xmlns:dc='d'><dc:a>1</dc:a><dc:b>2</dc:b></rdf:Description>");
  const auto props = parse_xmp_packet(whole);
  EXPECT_EQ(simple(find(props, "a")), "1");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) (void)parse_xmp_packet(whole.substr(0, cut));  // never fails
  const auto cut = parse_xmp_packet("<rdf:Description xmlns:dc='d'><dc:a>1</dc:a><dc:b attr='x");
  EXPECT_TRUE(cut.empty());  // the description never ends
  EXPECT_TRUE(parse_xmp_packet("").empty());
  // Nested elements of the same name.
  const auto nested = parse_xmp_packet("<rdf:Description xmlns:d='n'><d:x><d:x>in</d:x></d:x></rdf:Description>");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(simple(&nested[0]), "<d:x>in</d:x>");
  // Escaped characters in local names.
  const auto escaped = parse_xmp_packet("<rdf:Description xmlns:d='n' d:a\xE2\x86\x82" "0041b='v'/>");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].name, "aAb");
}

TEST(Xmp, Entities) {
  EXPECT_EQ(decode_xml_entities("&amp;lt;"), "&lt;");
  EXPECT_EQ(decode_xml_entities("&lt;&gt;&quot;&apos;&amp;&#65;&x"), "<>\"'&&#65;&x");
  EXPECT_EQ(to_lang_alt_pair(" xml:lang=de", "t"), (std::pair<std::string, std::string>{"x-default", "t"}));
}

TEST(Xmp, FindText) {
  const std::vector<XmpProperty> props = {
      {XmpStruct{{{"a:b", "c"}}}, "ex", "GPSLatitude"},
      {XmpSimple{"52"}, "ex", "GPSLatitude"},
      {XmpLangAlt{{{"de", "A"}, {"x-default", "B"}}}, "dc", "title"},
      {XmpLangAlt{{{"de", "A"}, {"fr", "C"}}}, "dc", "description"},
      {XmpBag{{"one", "two"}}, "dc", "subject"},
      {XmpSeq{}, "dc", "creator"},
  };
  EXPECT_EQ(find_xmp_text(props, "ex", "GPSLatitude"), std::nullopt);
  EXPECT_EQ(find_xmp_text(props, "dc", "title"), "B");
  EXPECT_EQ(find_xmp_text(props, "dc", "description"), "A");
  EXPECT_EQ(find_xmp_text(props, "dc", "subject"), "one");
  EXPECT_EQ(find_xmp_text(props, "dc", "creator"), std::nullopt);
  EXPECT_EQ(find_xmp_text(props, "DC", "title"), std::nullopt);
}

std::string chunk(const std::string& guid, std::uint32_t offset, const std::string& data, bool signature = true) {
  std::string out = signature ? std::string("http://ns.adobe.com/xmp/extension/\0", 35) : "";
  out += guid;
  for (std::uint32_t v : {std::uint32_t{1000}, offset}) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  }
  return out + data;
}

TEST(Xmp, ExtendedChunks) {
  const std::string g(32, 'A');
  const std::string first = chunk(g, 100, "world");
  const std::string second = chunk(g, 0, "hello ", false);
  EXPECT_EQ(assemble_extended_xmp({first, second}), "hello world");
  const std::string short_chunk = chunk(g, 0, "").substr(0, 74);  // 39 bytes after the signature
  EXPECT_EQ(assemble_extended_xmp({short_chunk}), std::nullopt);
  EXPECT_EQ(assemble_extended_xmp({short_chunk, first}), "world");
  EXPECT_EQ(assemble_extended_xmp({first, chunk(std::string(32, 'B'), 0, "x")}), std::nullopt);
  EXPECT_EQ(assemble_extended_xmp({chunk(g, 0, "\xC3"), chunk(g, 1, "(")}), std::nullopt);
  EXPECT_EQ(assemble_extended_xmp({chunk(g, 0, "\xC3"), chunk(g, 1, "\xA9")}), "\xC3\xA9");
  EXPECT_EQ(assemble_extended_xmp({}), std::nullopt);
  // Equal offsets keep their input order.
  EXPECT_EQ(assemble_extended_xmp({chunk(g, 5, "a"), chunk(g, 5, "b")}), "ab");
}

}  // namespace
}  // namespace quillet::ostler

namespace quillet::ostler {
namespace {

TEST(Xmp, ArrayItemLists) {
  std::vector<XmpArrayItem> items = {
      {R"( xml:lang="de-DE")", "Stra&amp;e"},
      {R"(xml:lang= 'fr')", "a &lt; b"},
      {R"(xml:lang=en)", "unquoted"},
      {R"(xml:lang="open)", "no closing quote"},
      {"", "plain"},
  };
  const auto alt = xmp_lang_alt_items(items);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"de-DE", "Stra&e"}, {"fr", "a < b"}, {"x-default", "unquoted"}, {"x-default", "no closing quote"},
      {"x-default", "plain"}};
  EXPECT_EQ(alt, want);
  EXPECT_EQ(xmp_array_items(items),
            (std::vector<std::string>{"Stra&e", "a < b", "unquoted", "no closing quote", "plain"}));
  EXPECT_TRUE(xmp_lang_alt_items({}).empty());
  EXPECT_TRUE(xmp_array_items({}).empty());
}

TEST(Xmp, ManyUnclosedDescriptionsStayLinear) {
  std::string body;
  body.reserve(200000 * 23 + 200);
  for (int i = 0; i < 200000; ++i) body += "<rdf:Description a=\"1\">";
  body += R"(<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:format>image/png</dc:format></rdf:Description>)";
  const auto props = parse_xmp_packet(wrap(body));
  EXPECT_EQ(simple(find(props, "format")), "image/png");
}

}  // namespace
}  // namespace quillet::ostler
