#include "carrel/opc.hpp"

#include <gtest/gtest.h>

#include "testing/zip_builder.hpp"

namespace quillet::carrel {
namespace {

using testing::RawZip;
using testing::write_zip;

std::vector<std::string> names(const OpcPackage& p) {
  std::vector<std::string> out;
  for (const auto& part : p.parts) out.push_back(part.name);
  return out;
}

TEST(OpcPackage, ReadsEveryFileEntryInArchiveOrder) {
  auto bytes = write_zip({{"[Content_Types].xml", "<Types/>"},
                          {"docProps/", "", false},
                          {"docProps", "plain", false},
                          {"word/document.xml", std::string(100000, 'x')},
                          {"word\\media\\", ""}});
  auto pkg = open_opc_package(bytes);
  ASSERT_TRUE(pkg) << pkg.error().to_string();
  EXPECT_EQ(names(*pkg), (std::vector<std::string>{"[Content_Types].xml", "docProps", "word/document.xml"}));
  EXPECT_EQ(pkg->find("word/document.xml")->data.size(), 100000u);
  EXPECT_EQ(pkg->find("docProps")->text(), "plain");
  EXPECT_EQ(pkg->find("missing"), nullptr);
}

TEST(OpcPackage, NotAnArchiveFailsWithTheReadersErrorAsCause) {
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {'h', 'e', 'l', 'l', 'o'}, {0x50, 0x4B, 0x03, 0x04, 0, 0, 0}};
  for (const auto& in : inputs) {
    auto pkg = open_opc_package(in);
    ASSERT_FALSE(pkg);
    EXPECT_EQ(pkg.error().message(), "reading the file as a .docx (OPC zip package)");
    ASSERT_NE(pkg.error().cause(), nullptr);
    EXPECT_FALSE(pkg.error().cause()->message().empty());
  }
  // A central directory cut short.
  auto good = write_zip({{"a", "hello"}});
  good.resize(good.size() - 10);
  auto pkg = open_opc_package(good);
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().message(), "reading the file as a .docx (OPC zip package)");
}

TEST(OpcPackage, DirectoriesOnlyGiveAnEmptyPackage) {
  auto pkg = open_opc_package(write_zip({{"word/", ""}, {"docProps/", ""}}));
  ASSERT_TRUE(pkg);
  EXPECT_TRUE(pkg->parts.empty());
}

TEST(OpcPackage, DuplicateAndHostileNamesAreKeptVerbatim) {
  RawZip z;
  z.add(RawZip::stored("word/document.xml", "first"));
  z.add(RawZip::stored("word/document.xml", "second"));
  z.add(RawZip::stored("../../x", "up"));
  z.add(RawZip::stored("/abs", "abs"));
  z.add(RawZip::stored("a\\..\\b", "back"));
  auto pkg = open_opc_package(z.bytes());
  ASSERT_TRUE(pkg) << pkg.error().to_string();
  EXPECT_EQ(names(*pkg),
            (std::vector<std::string>{"word/document.xml", "word/document.xml", "../../x", "/abs", "a\\..\\b"}));
  EXPECT_EQ(pkg->find("word/document.xml")->text(), "first");
  EXPECT_EQ(pkg->parts[1].text(), "second");
}

TEST(OpcPackage, DamagedEntriesFailWithTheReadersError) {
  struct Case {
    const char* what;
    RawZip::Entry entry;
  };
  auto bad_crc = RawZip::stored("a.xml", "hello");
  bad_crc.crc ^= 1;
  auto bad_deflate = RawZip::deflated("b.xml", std::string(1000, 'q'));
  bad_deflate.payload[0] = static_cast<char>(0xFF);
  for (auto& c : std::vector<Case>{{"crc", bad_crc}, {"deflate", bad_deflate}}) {
    RawZip z;
    z.add(c.entry);
    auto pkg = open_opc_package(z.bytes());
    ASSERT_FALSE(pkg) << c.what;
    EXPECT_EQ(pkg.error().cause(), nullptr) << c.what;
    EXPECT_FALSE(pkg.error().message().empty());
  }
}

TEST(OpcPackage, ContentsCountNotTheDeclaredSize) {
  // The checksum holds, so a size that lies low is no fault: the part is
  // what decompresses, within the limit.
  RawZip z;
  auto e = RawZip::deflated("c.xml", std::string(1000, 'q'));
  e.declared_size = 10;
  z.add(e);
  auto pkg = open_opc_package(z.bytes());
  ASSERT_TRUE(pkg) << pkg.error().to_string();
  EXPECT_EQ(pkg->parts.at(0).data.size(), 1000u);
}

TEST(OpcPackage, DeclaredSizeOverTheLimitFailsBeforeReading) {
  RawZip z;
  auto e = RawZip::stored("word/document.xml", "tiny");
  e.declared_size = 268435457;
  z.add(e);
  auto pkg = open_opc_package(z.bytes());
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().to_string(),
            "part 'word/document.xml' declares 268435457 bytes, over the 268435456-byte limit");
}

TEST(OpcPackage, ZipBombStopsOneBytePastThePartLimit) {
  // 300,000,000 zeros declared as 100 bytes: read to the cap, then refused.
  RawZip z;
  RawZip::Entry e{"word/document.xml", testing::deflate_zeros(300000000), 8, 0, 100};
  z.add(std::move(e));
  auto pkg = open_opc_package(z.bytes());
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().to_string(), "part 'word/document.xml' exceeds the 268435456-byte limit");
}

TEST(OpcPackage, LimitsCompareWithGreaterThan) {
  const OpcLimits limits{.max_part = 1000, .max_total = 4000, .initial_buffer = 64};
  auto part = [](int i, std::size_t n) { return testing::ZipEntry{"p" + std::to_string(i), std::string(n, 'a')}; };
  // Exactly at both limits passes.
  auto ok = open_opc_package(write_zip({part(1, 1000), part(2, 1000), part(3, 1000), part(4, 1000)}), limits);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->parts.size(), 4u);
  // The fifth part takes the total over: the count includes the part just read.
  auto over = open_opc_package(
      write_zip({part(1, 1000), part(2, 1000), part(3, 1000), part(4, 1000), part(5, 1)}), limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "package decompresses to over 4000 bytes");
  auto big = open_opc_package(write_zip({part(1, 1001)}), limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "part 'p1' declares 1001 bytes, over the 1000-byte limit");
}

TEST(OpcPackage, OverlappingEntriesStayWithinTheTotalLimit) {
  // Many central records sharing one local entry: each is read in full, and
  // the running total bounds what they can cost.
  const OpcLimits limits{.max_part = 1 << 20, .max_total = 3 << 20, .initial_buffer = 4096};
  RawZip z;
  RawZip::Entry e{"word/document.xml", testing::deflate_zeros(1 << 20), 8, 0, 1 << 20};
  e.crc = testing::crc32_of(std::string(1 << 20, '\0'));
  std::size_t idx = z.add(std::move(e));
  for (int i = 0; i < 50; ++i) z.add_alias(idx);
  auto pkg = open_opc_package(z.bytes(), limits);
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().to_string(), "package decompresses to over 3145728 bytes");
}

}  // namespace
}  // namespace quillet::carrel
