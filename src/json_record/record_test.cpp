#include "json_record/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_record/writer.hpp"

namespace quillet::json_record {
namespace {

struct Item {
  std::string name;
  std::optional<std::uint8_t> level;
  static const Record<Item>& record() {
    static const Record<Item> r{"Item", Unknown::Refuse, {field<&Item::name>("name"), field<&Item::level>("level")}};
    return r;
  }
};

struct Sample {
  std::string model;
  std::optional<float> temperature;
  float presence_penalty = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::vector<std::string>> tags;
  std::optional<nlohmann::json> extra;
  std::vector<Item> items;
  static const Record<Sample>& record() {
    static const Record<Sample> r{"Sample",
                                  Unknown::Refuse,
                                  {field<&Sample::model>("model"), field<&Sample::temperature>("temperature"),
                                   defaulted<&Sample::presence_penalty>("presence_penalty"),
                                   field<&Sample::seed>("seed"), field<&Sample::tags>("tags"),
                                   field<&Sample::extra>("extra"), defaulted<&Sample::items>("items")}};
    return r;
  }
};

struct Lenient {
  std::optional<std::uint64_t> timeout_ms;
  static const Record<Lenient>& record() {
    static const Record<Lenient> r{"Lenient", Unknown::Skip, {field<&Lenient::timeout_ms>("timeout_ms")}};
    return r;
  }
};

TEST(TextReader, ReadsAllKindsAndKeepsDefaults) {
  auto r = read_text<Sample>(
      R"({"model":"m","temperature":1,"seed":7,"tags":["a","b"],"extra":{"b":[1,-2,1.5,null,true],"a":"x"},)"
      R"("items":[{"name":"i","level":255}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_EQ(r->presence_penalty, 0.0f);
  EXPECT_EQ(r->seed, 7u);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_json_text(*r->extra), R"({"a":"x","b":[1,-2,1.5,null,true]})");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].level, 255);

  auto nulls = read_text<Sample>(R"({"model":"m","temperature":null,"extra":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->temperature);
  EXPECT_FALSE(nulls->extra);
}

// Texts and positions as the common strict readers give them.
TEST(TextReader, ErrorTexts) {
  const std::string deep_ok = R"({"model":"m","extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep_bad = R"({"model":"m","extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `model` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"model": 5})", "model: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"model":"m","temperature":"hot"})",
       "temperature: invalid type: string \"hot\", expected f32 at line 1 column 32"},
      {R"({"model":"m","bogus":1})",
       "bogus: unknown field `bogus`, expected one of `model`, `temperature`, `presence_penalty`, `seed`, "
       "`tags`, `extra`, `items` at line 1 column 20"},
      {R"({"model":"m","model":"n"})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"m"} x)", "trailing characters at line 1 column 15"},
      {R"({"model":"m",})", "trailing comma at line 1 column 14"},
      {R"({"model" "m"})", "expected `:` at line 1 column 10"},
      {R"({"model":"m" "seed":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"model":"m",5:1})", "key must be a string at line 1 column 14"},
      {R"({"model":"m")", "EOF while parsing an object at line 1 column 12"},
      {R"({"model":"m)", "model: EOF while parsing a string at line 1 column 11"},
      {R"({"seed": -1, "model":"m"})", "seed: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"seed": 1.5})", "seed: invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"seed": 18446744073709551616})",
       "seed: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"seed": 01})", "seed: invalid number at line 1 column 11"},
      {R"({"seed": 1.})", "seed: invalid number at line 1 column 12"},
      {R"({"seed": 1e})", "seed: invalid number at line 1 column 12"},
      {R"({"seed": 1e999})", "seed: number out of range at line 1 column 14"},
      {R"({"seed": -})", "seed: invalid number at line 1 column 11"},
      {R"({"seed": tru})", "seed: expected ident at line 1 column 13"},
      {R"({"seed": x})", "seed: expected value at line 1 column 10"},
      {R"({"presence_penalty":null})", "presence_penalty: invalid type: null, expected f32 at line 1 column 24"},
      {R"({"tags":"a"})", "tags: invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"tags":["a",1]})", "tags[1]: invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"tags":["a",]})", "tags: trailing comma at line 1 column 14"},
      {R"({"tags":["a" "b"]})", "tags: expected `,` or `]` at line 1 column 14"},
      {R"({"tags":["a")", "tags: EOF while parsing a list at line 1 column 12"},
      {R"({"model":"m","items":[{"name":"a"},{"name":3}]})",
       "items[1].name: invalid type: integer `3`, expected a string at line 1 column 44"},
      {R"({"model":"m","items":[{"name":"a","level":300}]})",
       "items[0].level: invalid value: integer `300`, expected u8 at line 1 column 45"},
      {R"({"model":"m","items":[{"name":"a","x":1}]})",
       "items[0].x: unknown field `x`, expected `name` or `level` at line 1 column 37"},
      {R"({"model":"m","items":[{}]})", "items[0]: missing field `name` at line 1 column 24"},
      {R"({"model":"m","extra":{"a":[1,{"b":tru}]}})", "extra.a[1].b: expected ident at line 1 column 38"},
      {"{\"model\":\"\xff\"}", "model: invalid unicode code point at line 1 column 12"},
      {"{\"model\":\"a\nb\"}", "model: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"model":"\x"})", "model: invalid escape at line 1 column 12"},
      {R"({"model":"\u12G4"})", "model: invalid escape at line 1 column 16"},
      {R"({"model":"\uDC00"})", "model: lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"model":"\uD800x"})", "model: unexpected end of hex escape at line 1 column 17"},
      {R"({"model":"\uD800\u0041"})", "model: lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"model":"\u12)", "model: EOF while parsing a string at line 1 column 14"},
      {"{\n  \"model\": 1\n}", "model: invalid type: integer `1`, expected a string at line 2 column 12"},
      {R"(["m"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {R"(["m",null,0,null,null,null,[],1])", "trailing characters at line 1 column 31"},
      {R"(["m",null,0,null,null,null,[],])", "trailing comma at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sample>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string(), c.text) << c.body;
  }
  EXPECT_TRUE(read_text<Sample>(deep_ok)) << read_text<Sample>(deep_ok).error().to_string();
  // 127 levels read, the 128th is refused where its bracket stands.
  auto deep = read_text<Sample>(deep_bad);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().without_path(), "recursion limit exceeded at line 1 column 148");
  EXPECT_TRUE(deep.error().path().starts_with("extra[0][0]"));
}

TEST(TextReader, CategoriesAndUnknownField) {
  EXPECT_EQ(read_text<Sample>("{").error().category(), Category::Eof);
  EXPECT_EQ(read_text<Sample>("{]").error().category(), Category::Syntax);
  EXPECT_EQ(read_text<Sample>("{}").error().category(), Category::Data);
  auto unknown = read_text<Sample>(R"({"model":"m","bogus":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().unknown_field(), "bogus");
  EXPECT_EQ(unknown.error().path(), "bogus");
  EXPECT_FALSE(read_text<Sample>("{}").error().unknown_field());
}

TEST(TextReader, PositionalForm) {
  auto r = read_text<Sample>(R"(["m",null,0.5,null,null,null])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->presence_penalty, 0.5f);
  EXPECT_TRUE(r->items.empty());

  EXPECT_EQ(read_text<Lenient>("[]").error().to_string(),
            "invalid length 0, expected struct Lenient with 1 element at line 1 column 2");
  EXPECT_EQ(read_text<Lenient>("[250]")->timeout_ms, 250u);
  EXPECT_EQ(read_text<Lenient>("[null]")->timeout_ms, std::nullopt);
}

TEST(TextReader, LenientRecordSkipsUnknownKeys) {
  auto r = read_text<Lenient>(R"({"timeout_ms": 5000, "reason": {"a":[1,2]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timeout_ms, 5000u);
  EXPECT_FALSE(read_text<Lenient>("{}")->timeout_ms);
  EXPECT_EQ(read_text<Lenient>(R"({"timeout_ms":1,"timeout_ms":2})").error().to_string(),
            "duplicate field `timeout_ms` at line 1 column 28");
  // Skipped values have no depth limit and no recursion.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(read_text<Lenient>(R"({"x":)" + deep + R"(,"timeout_ms":3})"));
  EXPECT_EQ(read_text<Lenient>(R"({"x":{"a":[1,{"b":"\q"}]}})").error().to_string(),
            "x: invalid escape at line 1 column 21");
  EXPECT_EQ(read_text<Lenient>(R"({"x":{"a" 1}})").error().to_string(), "x: expected `:` at line 1 column 11");
  // A skipped value must still be well-formed.
  EXPECT_EQ(read_text<Lenient>(R"({"x":[1,}})").error().to_string(), "x: expected value at line 1 column 9");
}

TEST(ValueReader, SameRulesWithoutPositions) {
  auto v = nlohmann::json::parse(R"({"model":5})");
  EXPECT_EQ(read_value<Sample>(v).error().to_string(), "model: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_value<Sample>(nlohmann::json::object()).error().to_string(), "missing field `model`");
  EXPECT_EQ(read_value<Sample>(nlohmann::json::parse(R"({"model":"m","seed":-3})")).error().to_string(),
            "seed: invalid value: integer `-3`, expected u64");
  EXPECT_EQ(read_value<Lenient>(nlohmann::json::parse("[1,2,3]")).error().to_string(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_value<Sample>(nlohmann::json::parse(R"({"model":"m","items":[{"name":"a","level":-1}]})"))
                .error()
                .to_string(),
            "items[0].level: invalid value: integer `-1`, expected u8");
  auto ok = read_value<Sample>(nlohmann::json::parse(R"({"model":"m","tags":["x"]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tags->at(0), "x");
}

struct Query {
  std::string intent;
  std::optional<std::uint64_t> since;
  std::optional<bool> flag;
  static const Record<Query>& record() {
    static const Record<Query> r{"Query",
                                 Unknown::Skip,
                                 {defaulted<&Query::intent>("intent"), field<&Query::since>("since"),
                                  field<&Query::flag>("flag")}};
    return r;
  }
};

TEST(QueryReader, FormDecodingAndIntegerTexts) {
  auto r = read_query<Query>("intent=a+b%21&since=%2B7&foo=1&flag=true");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->intent, "a b!");
  EXPECT_EQ(r->since, 7u);
  EXPECT_EQ(r->flag, true);
  auto empty = read_query<Query>("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->intent, "");
  EXPECT_FALSE(empty->since);

  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"since=-1", "since: invalid digit found in string"},
      {"since=1.5", "since: invalid digit found in string"},
      {"since=abc", "since: invalid digit found in string"},
      {"since=+", "since: invalid digit found in string"},
      {"since=", "since: cannot parse integer from empty string"},
      {"since=18446744073709551616", "since: number too large to fit in target type"},
      {"intent=a&intent=b", "duplicate field `intent`"},
      {"flag=yes", "flag: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    auto q = read_query<Query>(c.query);
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error().to_string(), c.text) << c.query;
  }
  EXPECT_EQ(read_query<Query>("since=18446744073709551615")->since, UINT64_MAX);
}

TEST(ParseText, ValueTreeWithStrictTexts) {
  auto v = parse_text(R"({"b":1,"a":[true,"\u00e9\ud83d\ude00"],"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), "{\"a\":[true,\"\xc3\xa9\xf0\x9f\x98\x80\"],\"b\":2}");
  EXPECT_EQ(parse_text("[1,2").error().to_string(), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(parse_text("{} {}").error().to_string(), "trailing characters at line 1 column 4");
}

TEST(Writer, ShortestFloatsAndEscapes) {
  struct Case {
    double v;
    const char* text;
  } f64s[] = {{1.0, "1.0"},       {0.1, "0.1"},     {1e20, "1e20"},   {1.5e-7, "1.5e-7"},
              {123456.0, "123456.0"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
              {0.0001, "0.0001"}, {-0.0, "-0.0"},   {0.0, "0.0"},     {-2.5, "-2.5"},
              {18446744073709551616.0, "1.8446744073709552e19"}};
  for (const auto& c : f64s) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(24.0f), "24.0");
  EXPECT_EQ(format_f32(1e13f), "1e13");

  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .member("s", std::string_view("a\"b\\\n\x01\xc3\xa9"))
      .member_f64("nan", std::nan(""))
      .member_f32("x", 1.5f)
      .member_u64("n", 7)
      .key("l")
      .begin_array()
      .i64(-1)
      .null()
      .boolean(true)
      .end_array()
      .end_object();
  EXPECT_EQ(out, "{\"s\":\"a\\\"b\\\\\\n\\u0001\xc3\xa9\",\"nan\":null,\"x\":1.5,\"n\":7,\"l\":[-1,null,true]}");
}

}  // namespace
}  // namespace quillet::json_record
