#include "jinja/jinja.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jinja/json.hpp"

namespace quillet::jinja {
namespace {

std::expected<std::string, Error> render(std::string_view src, const Context& ctx = {}, Limits limits = {}) {
  auto t = Template::compile(src, limits);
  if (!t) return std::unexpected(t.error());
  Environment env;
  env.limits = limits;
  return t->render(env, ctx);
}

// Hostile templates end with an error, never a crash or a hang.
TEST(JinjaLimits, HostileTemplatesStopWithAnError) {
  Limits small;
  small.max_steps = 200'000;
  small.max_output = 1 << 20;
  struct Case {
    const char* src;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", Error::Kind::Limit},
      {"{% for i in range(100000) %}{% for j in range(100000) %}x{% endfor %}{% endfor %}", Error::Kind::Limit},
      {"{{ 'x' * 100000000 }}", Error::Kind::Limit},
      {"{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", Error::Kind::Limit},
      {"{{ range(100000000000) }}", Error::Kind::Render},
      {"{{ 2 ** 100 }}", Error::Kind::Render},
      {"{% set l = [] %}{{ l.append(l) }}", Error::Kind::Render},
      {"{% set a = [] %}{% set b = [a] %}{{ a.append(b) }}", Error::Kind::Render},
      {"{% set ns = namespace() %}{% set ns.me = ns %}", Error::Kind::Render},
      {"{% set d = {} %}{% set _ = d.update(x=[d]) %}", Error::Kind::Render},
      // copying a large string again and again costs work by its length
      {"{% set big = 'x' * 500000 %}{% for i in range(1000) %}{% set s = big ~ 'y' %}{% endfor %}", Error::Kind::Limit},
      {"{% set big = 'x' * 500000 %}{% for i in range(1000) %}{% set s = [big, 'y']|join %}{% endfor %}", Error::Kind::Limit},
      // lookups in a large mapping cost steps by its size
      {"{% set ns = namespace(d={}) %}{% for i in range(20000) %}{% set _ = ns.d.update({i: i}) %}{% endfor %}", Error::Kind::Limit},
      // so do scans of large strings and lists by `in` and by methods
      {"{% set l = range(100000)|list %}{% for i in range(1000) %}{% if -1 in l %}{% endif %}{% endfor %}", Error::Kind::Limit},
      {"{% set s = 'a' * 500000 %}{% for i in range(1000) %}{{ s.count('b') }}{% endfor %}", Error::Kind::Limit},
      // deep nesting built in a loop: the cycle checks count as steps
      {"{% set ns = namespace(x=[]) %}{% for i in range(3000) %}{% set ns.x = [ns.x] %}{% endfor %}", Error::Kind::Limit},
  };
  for (const auto& c : cases) {
    auto r = render(c.src, {}, small);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().kind, c.kind) << c.src << ": " << r.error().to_string();
  }
  // Deep nesting in the source is refused by the parser, not by the stack.
  std::string deep(100000, '(');
  auto r = render("{{ " + deep + " }}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Syntax);
  std::string blocks;
  for (int i = 0; i < 5000; ++i) blocks += "{% if true %}";
  EXPECT_FALSE(render(blocks).has_value());
  // Sharing without a cycle is fine.
  EXPECT_EQ(*render("{% set a = [1] %}{% set b = [a, a] %}{{ b.append(a) }}{{ b }}"), "None[[1], [1], [1]]");
}

// Long left-leaning chains build trees as deep as they are long: the parser
// refuses them before anything recurses along them.
TEST(JinjaLimits, LongOperatorAndFilterChainsAreRefusedAtCompile) {
  struct Chain {
    const char* head;
    const char* link;
  };
  const Chain chains[] = {
      {"'x'", " | upper"}, {"1", " + 1"},       {"'a'", " ~ 'b'"},  {"true", " and true"},
      {"false", " or false"}, {"d", ".a"},      {"l", "[0]"},       {"x", " is defined"},
      {"f", "()"},          {"2", " ** 1"},     {"'x'", " if true"}, {"[]", " * 1"},
  };
  for (const auto& c : chains) {
    for (int links : {10'000, 100'000}) {
      std::string src = std::string("{{ ") + c.head;
      for (int i = 0; i < links; ++i) src += c.link;
      src += " }}";
      auto t = Template::compile(src);
      ASSERT_FALSE(t.has_value()) << c.link << " x" << links;
      EXPECT_EQ(t.error().kind, Error::Kind::Syntax);
      EXPECT_EQ(t.error().message, "template nesting too deep");
    }
  }
  // A chain inside the limit still renders.
  std::string ok = "{{ 'x'";
  for (int i = 0; i < 150; ++i) ok += " ~ 'x'";
  EXPECT_EQ(render(ok + " }}")->size(), 151u);
}

// Whatever mix of macro recursion, block nesting and expression height a
// template uses, evaluation stops while the thread has stack left.
TEST(JinjaLimits, DeepEvaluationStopsBeforeTheStackRunsOut) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += "{% if true %}";
  std::string expr = "f(n + 1)";
  for (int i = 0; i < 40; ++i) expr = expr + " ~ ''";
  body += "{{ " + expr + " }}";
  for (int i = 0; i < 100; ++i) body += "{% endif %}";
  Limits limits;
  limits.max_call_depth = 100'000;
  auto r = render("{% macro f(n) %}" + body + "{% endmacro %}{{ f(0) }}", {}, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Limit);
  EXPECT_EQ(r.error().message, "template recursion too deep");
}

// Slices and ranges at the edges of 64-bit integers: Python's answers, no
// overflow, no runaway allocation.
TEST(JinjaValues, SlicesAndRangesAtIntegerLimits) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{ 'abc'[1::9223372036854775807] }}", "b"},
      {"{{ 'abcdef'[::-9223372036854775807 - 1] }}", "f"},
      {"{{ 'abcdef'[-9223372036854775807 - 1:9223372036854775807] }}", "abcdef"},
      {"{{ [1, 2, 3][::9223372036854775807] }}", "[1]"},
      {"{{ [1, 2, 3][9223372036854775807::-9223372036854775807] }}", "[3]"},
      {"{{ 'héllo'[1:4] }}{{ 'héllo'[::-2] }}{{ 'héllo'[1] }}{{ 'héllo'[-1] }}", "éllolhéo"},
      {"{{ range(9223372036854775806, 9223372036854775807, 5) | list }}", "[9223372036854775806]"},
      {"{{ range(0, -10, -9223372036854775807 - 1) | list }}", "[0]"},
      {"{{ range(9223372036854775807, 9223372036854775800, -3) | list }}",
       "[9223372036854775807, 9223372036854775804, 9223372036854775801]"},
      {"{{ range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807) | list }}",
       "[-9223372036854775808, -1, 9223372036854775806]"},
      {"{{ '' * 9223372036854775807 }}|{{ [] * 9223372036854775807 }}", "|[]"},
  };
  for (const auto& [src, want] : cases) {
    auto r = render(src);
    ASSERT_TRUE(r.has_value()) << src << ": " << r.error().to_string();
    EXPECT_EQ(*r, want) << src;
  }
  auto huge = render("{{ range(-9223372036854775807 - 1, 9223372036854775807) | length }}");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "range too large");
}

// Bytes of built strings and lists count against one budget per render.
TEST(JinjaLimits, BuiltBytesCountAgainstTheMemoryBudget) {
  Limits limits;
  limits.max_memory = 8 << 20;
  const char* over[] = {
      // each copy is new memory even though the old one is freed
      "{% set s = 'x' * 1000000 %}{% for i in range(100) %}{% set t = s ~ 'y' %}{% endfor %}",
      // one character per list slot
      "{{ ('x' * 10000000) | list | length }}",
      "{% set l = [] %}{% for i in range(1000) %}{% for j in range(400) %}{% set _ = l.append(j) %}{% endfor %}{% endfor %}",
  };
  for (const char* src : over) {
    auto r = render(src, {}, limits);
    ASSERT_FALSE(r.has_value()) << src;
    EXPECT_EQ(r.error().kind, Error::Kind::Limit) << src;
    EXPECT_EQ(r.error().message, "template exceeded its memory limit") << src << " " << r.error().to_string();
  }
  // Repeating a list shares its strings, as in Python: no copy of the text.
  EXPECT_EQ(*render("{{ (['x' * 60000000] * 100) | length }}"), "100");
  // Printing it would build the whole text: the size limit stops that early.
  auto printed = render("{{ ['x' * 60000000] * 100 }}");
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().kind, Error::Kind::Limit);
}

// Work on large strings and lists costs steps by its size, so that a
// template repeating such work stops at the step limit (in about a second
// with the default limits) instead of running on for minutes.
TEST(JinjaLimits, ByteHeavyWorkCountsAgainstTheStepLimit) {
  Limits limits;  // a hundredth of the defaults, with a hundredth of the data
  limits.max_steps = 200'000;
  limits.max_memory = 5 << 20;
  const char* ops[] = {
      "s.upper()", "s | title", "s.split(' ')", "s.replace('x', 'y')", "s | wordcount", "s | length",
      "s | reverse", "s | tojson", "s | indent", "s.splitlines()", "s | trim", "s[1:]", "s[-1]",
      "s is lower", "s.swapcase()", "s.count('x')", "s | int", "s | list", "s | unique | list",
      "s | sort", "s | max", "s | join(',')", "[s] | string", "l | sum", "l | string", "l | sort",
      "l | select('odd') | list", "l | join(',')", "s == u", "s < u",
  };
  for (const char* op : ops) {
    std::string src = "{% set s = 'x \\n' * 200000 %}{% set u = 'x \\n' * 200000 %}"
                      "{% set l = range(50000) | list %}"
                      "{% for i in range(100000) %}{% set t = " + std::string(op) + " %}{% endfor %}";
    auto r = render(src, {}, limits);
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().kind, Error::Kind::Limit) << op << ": " << r.error().to_string();
  }
}

// Where this engine used to differ from Jinja2 (outputs checked with Jinja2 3.1).
TEST(JinjaCompat, MatchesJinja2) {
  const std::pair<const char*, const char*> cases[] = {
      // only \r\n and \r are line breaks besides \n; one trailing \n dropped
      {"a\fb\vc\x1c\x1d\x1e\xc2\x85" "d\xe2\x80\xa8" "e\xe2\x80\xa9" "f",
       "a\fb\vc\x1c\x1d\x1e\xc2\x85" "d\xe2\x80\xa8" "e\xe2\x80\xa9" "f"},
      {"a\r\nb\rc\n", "a\nb\nc"},
      {"x\n\n", "x\n"},
      // set inside a filter block or a set block stays inside
      {"{% set x = 1 %}{% filter upper %}{% set x = 2 %}{{ x }}{% endfilter %}{{ x }}", "21"},
      {"{% set x = 1 %}{% set y %}{% set x = 2 %}{{ x }}{% endset %}{{ x }}{{ y }}", "12"},
      {"{% set x = 1 %}{% set y %}{% set x = x + 1 %}{{ x }}{% endset %}{{ y }}{{ x }}", "21"},
      {"{% set ns = namespace(a=1) %}{% filter upper %}{% set ns.a = 2 %}{% endfilter %}{{ ns.a }}", "2"},
      // float floor division and modulo as CPython computes them
      {"{{ 2.5 // 0.1 }} {{ -7.5 // 2 }} {{ 7.5 % -2 }} {{ 0.0 // -1 }}", "24.0 -4.0 -0.5 -0.0"},
      // round: negative precision on ints, ties to even on the exact value
      {"{{ 1234 | round(-2) }} {{ 1250 | round(-2) }} {{ 1350 | round(-2) }} {{ -1250 | round(-2) }}",
       "1200 1200 1400 -1200"},
      {"{{ 2.675 | round(2) }} {{ 1234.5 | round(-2) }} {{ 150.0 | round(-2) }} {{ 0.5 | round }}",
       "2.67 1200.0 200.0 0.0"},
      {"{{ 1234 | round(-2, 'floor') }} {{ 1234 | round(2) }} {{ 123.456 | round(-1) }}",
       "1200.0 1234 120.0"},
  };
  for (const auto& [src, want] : cases) {
    auto r = render(src);
    ASSERT_TRUE(r.has_value()) << src << ": " << r.error().to_string();
    EXPECT_EQ(*r, want) << src;
  }
  // Line numbers follow the same line breaks.
  auto r = render("a\fb\xe2\x80\xa8" "c\n{{ nope.x }}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 2);
}

TEST(JinjaErrors, CarryTheTemplateLine) {
  struct Case {
    const char* src;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"line one\n{% if x %}\n{{ 1 + }}\n{% endif %}", 3, "unexpected 'end of print statement'"},
      {"a\nb\n{% for x in y %}\nno end", 4,
       "Unexpected end of template. Jinja was looking for the following tags: 'endfor' or 'else'."},
      {"{% frobnicate %}", 1, "Encountered unknown tag 'frobnicate'."},
      {"\n\n{{ missing.attr }}", 3, "'missing' is undefined"},
      {"x\n{{ 1 + 'a' }}", 2, "unsupported operand type(s) for +: 'int' and 'str'"},
      {"{{ [1,2]|nosuchfilter }}", 1, "No filter named 'nosuchfilter'."},
      {"\n{{ x is nosuchtest }}", 2, "No test named 'nosuchtest'."},
      {"{# never closed", 1, "Missing end of comment tag"},
  };
  for (const auto& c : cases) {
    auto r = render(c.src);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().line, c.line) << c.src;
    EXPECT_EQ(r.error().message, c.message) << c.src;
  }
  EXPECT_EQ((Error{Error::Kind::Render, "boom", 7}).to_string(), "boom (template line 7)");
}

TEST(JinjaValues, JsonContextKeepsOrderAndTypes) {
  auto j = nlohmann::ordered_json::parse(R"({"z": 1, "a": [1.0, 2, "x", null, true, {"k": "é"}], "big": 18446744073709551615})");
  Context ctx{{"doc", *from_json(j)}};
  EXPECT_EQ(*render("{{ doc|tojson }}", ctx),
            R"({"z": 1, "a": [1.0, 2, "x", null, true, {"k": "é"}], "big": 1.8446744073709552e+19})");
  EXPECT_EQ(*render("{% for k in doc %}{{ k }},{% endfor %}{{ doc.a[5].k }}", ctx), "z,a,big,é");
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto too_deep = from_json(nlohmann::ordered_json::parse(deep));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "JSON value nested deeper than 256 levels");
  EXPECT_EQ(*render("{{ doc.a[0] is float }}{{ doc.a[1] is integer }}", ctx), "TrueTrue");
}

TEST(JinjaMethods, HookHandlesCallsBeforeTheBuiltIns) {
  auto t = Template::compile("{{ 'abc'.shout() }}|{{ 'abc'.upper() }}|{{ [1].shout() }}");
  ASSERT_TRUE(t);
  Environment env;
  env.method_hook = [](const Value& recv, std::string_view m,
                       const CallArgs&) -> std::optional<std::expected<Value, std::string>> {
    if (m == "shout" && recv.is_string()) return Value(recv.as_string() + "!");
    return std::nullopt;
  };
  auto r = t->render(env, {});
  ASSERT_FALSE(r.has_value());  // lists have no shout()
  EXPECT_EQ(r.error().message, "'list object' has no attribute 'shout'");
  auto ok = Template::compile("{{ 'abc'.shout() }}|{{ 'abc'.upper() }}")->render(env, {});
  EXPECT_EQ(*ok, "abc!|ABC");
}

}  // namespace
}  // namespace quillet::jinja
