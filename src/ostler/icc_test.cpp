#include "ostler/icc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

void put(Buf& b, std::size_t at, const std::string& s) {
  if (b.size() < at + s.size()) b.resize(at + s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_be(Buf& b, std::size_t at, std::uint64_t v, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

Buf be(std::uint64_t v, int width) {
  Buf b;
  put_be(b, 0, v, width);
  return b;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf mluc(const std::u16string& s) {
  Buf units;
  for (char16_t c : s) {
    units.push_back(static_cast<std::uint8_t>(c >> 8));
    units.push_back(static_cast<std::uint8_t>(c));
  }
  return cat({text("mluc"), be(0, 4), be(1, 4), be(12, 4), text("enUS"), be(units.size(), 4), be(28, 4), units});
}

// A header plus the given tags, laid out after the table.
Buf profile(const std::vector<std::pair<std::string, Buf>>& tags) {
  Buf p(128, 0);
  put(p, 12, "mntr");
  put(p, 16, "RGB ");
  put(p, 20, "XYZ ");
  put(p, 36, "acsp");
  put_be(p, 128, tags.size(), 4);
  std::size_t data_at = 132 + 12 * tags.size();
  Buf data;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    put(p, 132 + 12 * i, tags[i].first);
    put_be(p, 136 + 12 * i, data_at + data.size(), 4);
    put_be(p, 140 + 12 * i, tags[i].second.size(), 4);
    data.insert(data.end(), tags[i].second.begin(), tags[i].second.end());
  }
  p.insert(p.end(), data.begin(), data.end());
  put_be(p, 0, p.size(), 4);
  return p;
}

TEST(Icc, Header) {
  Buf p = profile({});
  put(p, 4, "lcms");
  p[8] = 0x04;
  p[9] = 0x30;
  put_be(p, 24, 2024, 2);
  put_be(p, 26, 13, 2);  // stored as is, not validated
  put_be(p, 64, 7, 4);
  put_be(p, 68, 0x0000F6D6, 4);
  put_be(p, 72, 0x00010000, 4);
  put_be(p, 76, 0xFFFF0000, 4);  // -1.0
  auto r = parse_icc(p);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->version_major, 4);
  EXPECT_EQ(r->version_minor, 3);
  EXPECT_EQ(r->version_revision, 0);
  EXPECT_EQ(r->device_class.kind, IccDeviceClassKind::Mntr);
  EXPECT_EQ(r->color_space.kind, IccColorSpaceKind::Rgb);
  EXPECT_EQ(r->connection_space.kind, IccColorSpaceKind::Xyz);
  EXPECT_EQ(r->created.year, 2024);
  EXPECT_EQ(r->created.month, 13);
  EXPECT_EQ(r->rendering_intent, 7u);
  EXPECT_EQ(r->rendering_intent_kind, 4);
  EXPECT_DOUBLE_EQ(r->illuminant[0], 0xF6D6 / 65536.0);
  EXPECT_DOUBLE_EQ(r->illuminant[1], 1.0);
  EXPECT_DOUBLE_EQ(r->illuminant[2], -1.0);
  EXPECT_TRUE(r->tags.empty());

  EXPECT_EQ(parse_icc(Buf(127, 0)).error().to_string(), "truncated: need 128 bytes, only 127 available");
  put(p, 36, "abcd");
  EXPECT_EQ(parse_icc(p).error().to_string(), "format error: ICC: missing 'acsp' signature");
  EXPECT_EQ(icc_color_space({'r', 'g', 'b', ' '}).kind, IccColorSpaceKind::Other);
  EXPECT_EQ(icc_color_space({'R', 'G', 'B', 'X'}).signature, (Signature{'R', 'G', 'B', 'X'}));
  EXPECT_EQ(icc_device_class({'n', 'm', 'c', 'l'}).kind, IccDeviceClassKind::Nmcl);
}

TEST(Icc, TagsAndTexts) {
  const Buf desc = mluc(u"sRGB built-in");
  const Buf cprt = cat({text("text"), be(0, 4), text(std::string("No copyright\0junk", 17))});
  Buf p = profile({{"desc", desc}, {"cprt", cprt}, {"rTRC", cat({text("curv"), be(0, 4), be(1, 4), be(0x0233, 2)})}});
  auto r = parse_icc(p);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->tags.size(), 3u);
  EXPECT_EQ(r->description, "sRGB built-in");
  EXPECT_EQ(r->copyright, "No copyright");
  EXPECT_EQ(icc_curve_text(r->tags[2].data), "Gamma 2.2");

  // A count far above the three entries present; a tag offset past the end.
  Buf three = profile({{"desc", {}}, {"cprt", {}}, {"wtpt", {}}});
  put_be(three, 128, 5000, 4);
  put_be(three, 136, 100000, 4);
  auto big = parse_icc(three);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->tags.size(), 3u);
  EXPECT_EQ(big->tags[0].offset, 100000u);
  EXPECT_TRUE(big->tags[0].data.empty());
  EXPECT_FALSE(big->description.has_value());

  Buf header_only = profile({});
  header_only.resize(131);
  EXPECT_TRUE(parse_icc(header_only)->tags.empty());
}

TEST(Icc, TextDecoders) {
  const Buf desc_type = cat({text("desc"), be(0, 4), be(6, 4), text(std::string("Hello\0", 6))});
  EXPECT_EQ(icc_desc_text(desc_type), "Hello");
  Buf too_long = desc_type;
  too_long[11] = 7;
  EXPECT_EQ(icc_desc_text(too_long), std::nullopt);
  Buf zero = desc_type;
  zero[11] = 0;
  EXPECT_EQ(icc_desc_text(zero), std::nullopt);
  EXPECT_EQ(icc_desc_text(cat({text("text"), be(0, 4), text("abcd")})), std::nullopt);
  EXPECT_EQ(icc_tag_text(cat({text("text"), be(0, 4), text("abcd")})), "abcd");
  EXPECT_EQ(icc_tag_text(cat({text("text"), be(0, 4), Buf{0xFF}})), std::nullopt);
  EXPECT_EQ(icc_tag_text(text("text")), std::nullopt);

  EXPECT_EQ(icc_mluc_text(mluc(u"\U0001F600")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(icc_mluc_text(mluc(std::u16string(1, u'\xD800'))), std::nullopt);
  EXPECT_EQ(icc_mluc_text(mluc(u"ab\0cd")), "ab");
  Buf offset_out = mluc(u"abc");
  put_be(offset_out, 24, 40, 4);
  EXPECT_EQ(icc_mluc_text(offset_out), std::nullopt);
  EXPECT_EQ(icc_mluc_text(Buf(27, 0)), std::nullopt);
}

TEST(Icc, CurvesAndMatrices) {
  struct Case {
    Buf data;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {cat({text("curv"), be(0, 4), be(0, 4)}), "Linear"},
      {cat({text("curv"), be(0, 4), be(1, 4), be(0x0233, 2)}), "Gamma 2.2"},
      {cat({text("curv"), be(0, 4), be(1, 4)}), "(Binary data 2 bytes, use -b option to extract)"},
      {cat({text("curv"), be(0, 4), be(256, 4)}), "(Binary data 512 bytes, use -b option to extract)"},
      {cat({text("para"), be(0, 4), be(3, 2), be(0, 2)}), "Parametric type 3"},
      {cat({text("para"), be(0, 4), be(0, 2), be(0, 2), be(0x00026666, 4)}), "Parametric type 0 gamma 2.4000"},
      {cat({text("XYZ "), be(0, 4), be(0, 4)}), std::nullopt},
      {cat({text("curv"), be(0, 4)}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icc_curve_text(c.data), c.text);

  EXPECT_EQ(icc_s15fixed16_list(Buf(11, 0)), std::nullopt);
  const auto m = icc_s15fixed16_list(cat({text("sf32"), be(0, 4), be(0x00010000, 4), be(0xFFFF8000, 4), Buf{1, 2}}));
  EXPECT_EQ(m, (std::vector<double>{1.0, -0.5}));
}

}  // namespace
}  // namespace quillet::ostler

namespace quillet::ostler {
namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::vector<std::uint8_t> out;
  if (FILE* f = std::fopen(path, "rb")) {
    std::uint8_t buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

const IccTag* tag(const IccProfile& p, const char (&sig)[5]) {
  for (const auto& t : p.tags) {
    if (std::equal(t.signature.begin(), t.signature.end(), sig)) return &t;
  }
  return nullptr;
}

// Profiles shipped by Debian's icc-profiles-free (scripts/packages/ostler.txt).
TEST(Icc, ProfilesFromIccProfilesFree) {
  const auto srgb_bytes = read_file("/usr/share/color/icc/sRGB.icc");
  ASSERT_EQ(srgb_bytes.size(), 6922u) << "install icc-profiles-free (scripts/bootstrap.sh)";
  const auto srgb = parse_icc(srgb_bytes);
  ASSERT_TRUE(srgb);
  EXPECT_EQ(srgb->profile_size, 6922u);
  EXPECT_EQ(srgb->version_major, 2);
  EXPECT_EQ(srgb->version_minor, 3);
  EXPECT_EQ(srgb->device_class.kind, IccDeviceClassKind::Mntr);
  EXPECT_EQ(srgb->color_space.kind, IccColorSpaceKind::Rgb);
  EXPECT_EQ(srgb->connection_space.kind, IccColorSpaceKind::Xyz);
  ASSERT_EQ(srgb->tags.size(), 12u);
  EXPECT_EQ(icc_desc_text(tag(*srgb, "desc")->data), "sRGB");
  EXPECT_EQ(icc_tag_text(tag(*srgb, "cprt")->data), "no copyright, use freely");
  ASSERT_TRUE(tag(*srgb, "rTRC"));
  EXPECT_TRUE(icc_curve_text(tag(*srgb, "rTRC")->data));
  const auto white = icc_s15fixed16_list(tag(*srgb, "wtpt")->data);
  ASSERT_TRUE(white);
  ASSERT_EQ(white->size(), 3u);
  EXPECT_NEAR((*white)[1], 1.0, 0.01);  // D50 white: Y = 1

  const auto gray_bytes = read_file("/usr/share/color/icc/Gray.icc");
  const auto gray = parse_icc(gray_bytes);
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->color_space.kind, IccColorSpaceKind::Gray);
  EXPECT_EQ(icc_desc_text(tag(*gray, "desc")->data), "Gray");
}

}  // namespace
}  // namespace quillet::ostler
