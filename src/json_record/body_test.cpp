#include "json_record/body.hpp"

#include <gtest/gtest.h>

namespace quillet::json_record {
namespace {

struct Inner {
  bool enabled = false;
  static const Record<Inner>& record() {
    static const Record<Inner> r{"Inner", Unknown::Skip, {defaulted<&Inner::enabled>("enabled")}};
    return r;
  }
};

struct Body {
  std::string model;
  std::optional<Inner> forensics;
  static const Record<Body>& record() {
    static const Record<Body> r{"Body", Unknown::Skip,
                                {field<&Body::model>("model"), field<&Body::forensics>("forensics")}};
    return r;
  }
};

struct Query {
  std::optional<std::uint64_t> limit;
  static const Record<Query>& record() {
    static const Record<Query> r{"Query", Unknown::Skip, {field<&Query::limit>("limit")}};
    return r;
  }
};

TEST(JsonBody, ContentTypes) {
  for (const char* ok : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json",
                         " application/json ; x=y"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (const char* bad : {"text/json", "application/jsonx", "application/+json", "json", "", "text/plain"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
}

TEST(JsonBody, RefusalsCarryTheirStatusAndText) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string_view body;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nullopt, R"({"model":"m"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"model":"m"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", std::string_view(R"({"model":"mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"})"), 413,
       "Failed to buffer the request body"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"model":"m"} x)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"model":"m","forensics":{"enabled":1}})", 422,
       "Failed to deserialize the JSON body into the target type: forensics.enabled: invalid type: integer `1`, "
       "expected a boolean at line 1 column 37"},
      {"application/json", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_json_body<Body>(c.content_type, c.body, 64);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  auto ok = read_json_body<Body>("application/json", R"({"model":"m"})", 32);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->model, "m");
}

TEST(JsonBody, QueryStrings) {
  auto ok = read_query_string<Query>("limit=%2B5&x=1");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->limit, 5u);
  auto bad = read_query_string<Query>("limit=-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to deserialize query string: ")) << bad.error().message;
}

}  // namespace
}  // namespace quillet::json_record
