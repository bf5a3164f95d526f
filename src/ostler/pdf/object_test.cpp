#include "ostler/pdf/object.hpp"

#include <gtest/gtest.h>

namespace quillet::ostler::pdf {
namespace {

TEST(PdfObject, DictLookupTakesTheFirstExactKey) {
  PdfDict d;
  d.add("Type", PdfObject::name("A"));
  d.add("Type", PdfObject::name("B"));
  d.add("Length", PdfObject::integer(3));
  const PdfObject dict = PdfObject::dict(d);
  EXPECT_TRUE(PdfDict::get(dict, "Type")->is_name("A"));
  EXPECT_EQ(PdfDict::get(dict, "length"), nullptr);
  const PdfObject stream = PdfObject::stream(d, {1, 2});
  EXPECT_EQ(*PdfDict::get(stream, "Length")->as_int(), 3);
  for (const PdfObject& other : {PdfObject::array({dict}), PdfObject::integer(1), PdfObject::null()})
    EXPECT_EQ(PdfDict::get(other, "Type"), nullptr);
}

TEST(PdfObject, NameText) {
  EXPECT_FALSE(PdfObject::string("abc").as_name_text());
  EXPECT_FALSE(PdfObject::name("\xFF").as_name_text());
  EXPECT_EQ(PdfObject::name("").as_name_text(), std::optional<std::string_view>(""));
  EXPECT_EQ(PdfObject::name("Page").as_name_text(), std::optional<std::string_view>("Page"));
}

TEST(PdfObject, CopiesAreDeep) {
  const PdfObject source = PdfObject::stream({}, {1, 2, 3});
  PdfObject copy = pdf_object_clone(source);
  copy.as_stream()->data[0] = 9;
  EXPECT_EQ(source.as_stream()->data[0], 1);
}

TEST(PdfObject, DebugRendering) {
  PdfDict n;
  n.add("N", PdfObject::integer(1));
  const std::pair<PdfObject, std::string> cases[] = {
      {PdfObject::null(), "Null"},
      {PdfObject::integer(5), "Int(5)"},
      {PdfObject::boolean(true), "Bool(true)"},
      {PdfObject::name("Flate"), "Name([70, 108, 97, 116, 101])"},
      {PdfObject::real(1.0), "Real(1.0)"},
      {PdfObject::real(1e16), "Real(1e16)"},
      {PdfObject::real(1.5e-5), "Real(1.5e-5)"},
      {PdfObject::real(0.25), "Real(0.25)"},
      {PdfObject::array({PdfObject::integer(1), PdfObject::null()}), "Array([Int(1), Null])"},
      {PdfObject::dict(n), "Dict([([78], Int(1))])"},
      {PdfObject::stream(n, {7}), "Stream { dict: [([78], Int(1))], data: [7] }"},
      {PdfObject::ref(12, 0), "Ref { num: 12, generation: 0 }"},
  };
  for (const auto& [object, text] : cases) EXPECT_EQ(debug_string(object), text);
}

}  // namespace
}  // namespace quillet::ostler::pdf
