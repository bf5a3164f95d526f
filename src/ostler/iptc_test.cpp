#include "ostler/iptc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

using Buf = std::vector<std::uint8_t>;

Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf dataset(std::uint8_t record, std::uint8_t number, const Buf& value) {
  const auto n = value.size();
  return cat({{0x1C, record, number, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, value});
}

Buf resource(std::uint16_t id, const std::string& name, const Buf& data) {
  Buf out = cat({text("8BIM"), {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}});
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  if (out.size() % 2 == 1) out.push_back(0);  // name field padded to even
  const auto n = data.size();
  out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  out.insert(out.end(), data.begin(), data.end());
  if (n % 2 == 1) out.push_back(0);
  return out;
}

TEST(Iptc, SplitsDatasetsAndStopsAtDamage) {
  const Buf keywords = cat({dataset(2, 25, text("a")), dataset(2, 25, text("bb")), dataset(2, 25, text("ccc"))});
  struct Case {
    const char* what;
    Buf block;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"four bytes", {0x1C, 2, 25, 0}, {}},
      {"no marker", cat({{0x1D}, keywords}), {}},
      {"repeats kept in order", keywords, {"a", "bb", "ccc"}},
      {"zero length", dataset(2, 5, {}), {""}},
      {"overrunning length dropped", cat({dataset(2, 5, text("x")), {0x1C, 2, 120, 0, 9, 'y'}}), {"x"}},
      {"bad marker ends list", cat({dataset(2, 5, text("x")), {0x00}, dataset(2, 5, text("z"))}), {"x"}},
      {"short tail ignored", cat({dataset(2, 5, text("x")), {0x1C, 2, 5, 0}}), {"x"}},
  };
  for (const auto& c : cases) {
    const IptcData d = parse_iptc(c.block);
    std::vector<std::string> values;
    for (const auto& ds : d.datasets) values.emplace_back(ds.value.begin(), ds.value.end());
    EXPECT_EQ(values, c.values) << c.what;
  }
  const IptcData d = parse_iptc(keywords);
  EXPECT_EQ(d.datasets[1].record, 2);
  EXPECT_EQ(d.datasets[1].dataset, 25);
  EXPECT_EQ(d.charset, IptcCharset::Unspecified);
}

TEST(Iptc, CharsetFromFirstCodedCharacterSet) {
  struct Case {
    Buf block;
    IptcCharset charset;
  };
  const Case cases[] = {
      {dataset(1, 90, {0x1B, 0x25, 0x47}), IptcCharset::Utf8},
      {dataset(1, 90, {0x1B, 0x2E, 0x41}), IptcCharset::NotUtf8},
      {dataset(1, 90, {0x1B, 0x25}), IptcCharset::NotUtf8},
      {cat({dataset(1, 90, {0x1B, 0x2E, 0x41}), dataset(1, 90, {0x1B, 0x25, 0x47})}), IptcCharset::NotUtf8},
      {dataset(2, 90, {0x1B, 0x25, 0x47}), IptcCharset::Unspecified},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iptc(c.block).charset, c.charset);
}

TEST(Iptc, DatasetNames) {
  struct Case {
    std::uint8_t record, dataset;
    std::string_view name;
  };
  const Case cases[] = {{1, 90, "CodedCharacterSet"}, {1, 0, "Unknown"},     {2, 1, "Unknown"},
                        {2, 202, "ObjectPreviewData"}, {2, 80, "By-line"},    {2, 0, "ApplicationRecordVersion"},
                        {2, 95, "Province-State"},     {3, 25, "Unknown"}};
  for (const auto& c : cases) {
    IptcDataset d;
    d.record = c.record;
    d.dataset = c.dataset;
    EXPECT_EQ(iptc_dataset_name(d), c.name) << int(c.record) << ":" << int(c.dataset);
  }
}

TEST(Iptc, PhotoshopResourceWalk) {
  const Buf iim = dataset(2, 5, text("title"));
  const Buf header = cat({text("Photoshop 3.0"), {0}});
  // The odd-sized 0x0403 resource carries a pad byte the walk must skip.
  EXPECT_EQ(photoshop_iptc(cat({header, resource(0x0403, "", text("odd")), resource(0x0404, "abc", iim)})), iim);
  EXPECT_EQ(photoshop_iptc(cat({header, resource(0x0404, "", iim), resource(0x0404, "", text("second"))})), iim);
  // A three-character name takes a four-byte field; an empty one two bytes.
  EXPECT_EQ(resource(0x0404, "abc", {}).size(), 4u + 2 + 4 + 4);
  EXPECT_EQ(resource(0x0404, "", {}).size(), 4u + 2 + 2 + 4);

  const Buf refused[] = {
      cat({text("Photoshop 3.0"), resource(0x0404, "", iim)}),           // no NUL after the header
      cat({header, text("8BIX"), resource(0x0404, "", iim)}),            // bad first signature
      cat({header, resource(0x0403, "", text("x"))}),                     // no IPTC resource
      header,                                                             // nothing after the header
  };
  for (const auto& block : refused) EXPECT_FALSE(photoshop_iptc(block));

  // Size running past the end, and a size field past the end of a long name.
  Buf overrun = cat({header, resource(0x0404, "", iim)});
  overrun.resize(overrun.size() - 1);
  EXPECT_FALSE(photoshop_iptc(overrun));
  Buf long_name = cat({header, text("8BIM"), {0x04, 0x04, 200}, Buf(20, 'n')});
  EXPECT_FALSE(photoshop_iptc(long_name));
  EXPECT_EQ(find_iptc_resource(resource(0x0404, "", iim), 0), iim);
  EXPECT_FALSE(find_iptc_resource(resource(0x0404, "", iim), 1000));
}

}  // namespace
}  // namespace quillet::ostler
