#include "carrel/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>

namespace quillet::carrel {
namespace {

TEST(Store, MapEntriesAndChildKinds) {
  Doc doc;
  ContainerId m = doc.root("m", ContainerKind::map);
  EXPECT_EQ(doc.root("m", ContainerKind::map), m);
  EXPECT_NE(doc.root("m", ContainerKind::list), m);  // name and kind address a root
  ASSERT_TRUE(doc.set_int_entry(m, "k", 5));
  ASSERT_TRUE(doc.set_text_entry(m, "k", "now text"));
  EXPECT_EQ(*doc.map_get(m, "k")->as_text(), "now text");

  // get_or_create: null and missing make a child, the same kind is reused, anything else fails.
  ASSERT_TRUE(doc.map_set(m, "n", Value()));
  auto a = doc.get_or_create_child(m, "n", ContainerKind::text);
  ASSERT_TRUE(a);
  EXPECT_EQ(*doc.get_or_create_child(m, "n", ContainerKind::text), *a);
  struct Case {
    Value held;
    ContainerKind want;
    std::string error;
  };
  ContainerId list = *doc.insert_child(m, "tmp", ContainerKind::list);
  const std::vector<Case> cases = {
      {Value(std::int64_t{3}), ContainerKind::map, "Expected value type Map but found 3"},
      {Value("x"), ContainerKind::text, "Expected value type Text but found \"x\""},
      {Value(true), ContainerKind::tree, "Expected value type Tree but found true"},
      {Value(list), ContainerKind::map, "Expected value type Map but found List container"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(doc.map_set(m, "bad", c.held));
    auto r = doc.get_or_create_child(m, "bad", c.want);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // insert_child replaces whatever the key held.
  auto fresh = doc.insert_child(m, "n", ContainerKind::text);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *a);
  // A mergeable child and a plain one do not stand in for each other.
  auto merged = doc.get_or_create_mergeable_child(m, "cell", ContainerKind::map);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*doc.get_or_create_mergeable_child(m, "cell", ContainerKind::map), *merged);
  EXPECT_FALSE(doc.get_or_create_child(m, "cell", ContainerKind::map));
}

TEST(Store, ListsRefuseIndexesPastTheEnd) {
  Doc doc;
  ContainerId l = doc.root("l", ContainerKind::movable_list);
  ASSERT_TRUE(doc.list_insert(l, 0, Value("b")));
  ASSERT_TRUE(doc.list_insert(l, 0, Value("a")));
  ASSERT_TRUE(doc.list_push(l, Value("c")));
  EXPECT_FALSE(doc.list_insert(l, 4, Value("x")));
  EXPECT_FALSE(doc.insert_list_child(l, 4, ContainerKind::map));
  ASSERT_TRUE(doc.list_delete(l, 1, 2));
  ASSERT_EQ(doc.list_len(l), 1u);
  EXPECT_EQ(*doc.list_get(l, 0)->as_text(), "a");
  EXPECT_FALSE(doc.list_delete(l, 0, 2));
}

TEST(Store, MarkRangeChecks) {
  Doc doc;
  ContainerId t = doc.root("t", ContainerKind::text);
  ASSERT_TRUE(doc.insert_text(t, 0, "héllo"));
  EXPECT_EQ(doc.text_len(t), 5u);
  EXPECT_FALSE(doc.insert_text(t, 6, "x"));
  EXPECT_FALSE(doc.mark_range(t, 0, 2, "b", Value(true)));  // key not configured
  doc.configure_text_styles({{"b", Expand::after}, {"c", Expand::none}});
  auto same = doc.mark_range(t, 2, 2, "b", Value(true));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "Start must be less than end");
  EXPECT_FALSE(doc.mark_range(t, 3, 6, "b", Value(true)));
  ASSERT_TRUE(doc.mark_range(t, 0, 2, "b", Value(true)));
  auto delta = doc.text_delta(t);
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(delta[0].insert, "hé");
  EXPECT_EQ(delta[1].insert, "llo");
  EXPECT_TRUE(delta[1].attributes->empty());
}

TEST(Store, TreeNodesInSiblingOrder) {
  Doc doc(42);
  ContainerId tree = doc.root("blocks", ContainerKind::tree);
  auto a = doc.tree_create(tree, std::nullopt, 0);
  auto b = doc.tree_create(tree, std::nullopt, 0);
  auto c = doc.tree_create(tree, *a, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->peer, 42u);
  EXPECT_EQ(doc.tree_children(tree, std::nullopt), (std::vector<TreeId>{*b, *a}));
  EXPECT_EQ(doc.tree_children(tree, *a), (std::vector<TreeId>{*c}));
  EXPECT_FALSE(doc.tree_create(tree, std::nullopt, 3));
  EXPECT_FALSE(doc.tree_meta(tree, TreeId{7, 99}));
  auto meta = doc.tree_meta(tree, *a);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*doc.tree_meta(tree, *a), *meta);
}

// A plain model of a rich text: a character and its marks, one entry each.
struct RefChar {
  char32_t c;
  std::map<std::string, std::int64_t> marks;
};

TEST(Store, RichTextAgreesWithAPlainModel) {
  const std::vector<std::pair<std::string, Expand>> keys = {
      {"b", Expand::after}, {"sz", Expand::after}, {"del", Expand::none}, {"cmt~1", Expand::none}};
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    Doc doc;
    doc.configure_text_styles({keys.begin(), keys.end()});
    ContainerId t = doc.root("t", ContainerKind::text);
    std::vector<RefChar> ref;
    for (int step = 0; step < 200; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        const std::size_t pos = rng() % (ref.size() + 1);
        const std::u32string choices = U"ab€😀";
        const char32_t ch = choices[rng() % choices.size()];
        std::string utf8;
        if (ch < 0x80) utf8 = std::string(1, static_cast<char>(ch));
        else if (ch == U'€') utf8 = "\xE2\x82\xAC";
        else utf8 = "\xF0\x9F\x98\x80";
        ASSERT_TRUE(doc.insert_text(t, pos, utf8));
        // Marks the new character takes: its left neighbour's that grow, or
        // that its right neighbour holds with the same value.
        RefChar rc{ch, {}};
        if (pos > 0) {
          for (const auto& [k, v] : ref[pos - 1].marks) {
            bool inside = pos < ref.size() && ref[pos].marks.count(k) && ref[pos].marks.at(k) == v;
            bool grows = k == "b" || k == "sz";
            if (inside || grows) rc.marks[k] = v;
          }
        }
        ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(pos), rc);
      } else if (op < 7 && !ref.empty()) {
        const std::size_t pos = rng() % ref.size();
        const std::size_t n = 1 + rng() % std::min<std::size_t>(3, ref.size() - pos);
        ASSERT_TRUE(doc.delete_text(t, pos, n));
        ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(pos), ref.begin() + static_cast<std::ptrdiff_t>(pos + n));
      } else if (!ref.empty()) {
        const std::size_t a = rng() % ref.size();
        const std::size_t b = a + 1 + rng() % (ref.size() - a);
        const auto& key = keys[rng() % keys.size()].first;
        const std::int64_t v = static_cast<std::int64_t>(rng() % 3);
        ASSERT_TRUE(doc.mark_range(t, a, b, key, Value(v)));
        for (std::size_t i = a; i < b; ++i) ref[i].marks[key] = v;
      }
      // Read back and compare character by character.
      std::vector<RefChar> got;
      for (const DeltaItem& item : doc.text_delta(t)) {
        std::u32string chars;
        decode_utf8(item.insert, chars);
        std::map<std::string, std::int64_t> marks;
        for (const auto& [k, v] : *item.attributes) marks[k] = *v.as_int();
        for (char32_t c : chars) got.push_back({c, marks});
      }
      ASSERT_EQ(got.size(), ref.size()) << "round " << round << " step " << step;
      for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(got[i].c, ref[i].c);
        ASSERT_EQ(got[i].marks, ref[i].marks) << "round " << round << " step " << step << " char " << i;
      }
      // Adjacent delta items differ in their marks.
      auto delta = doc.text_delta(t);
      for (std::size_t i = 1; i < delta.size(); ++i) ASSERT_NE(*delta[i].attributes, *delta[i - 1].attributes);
    }
  }
}

TEST(Store, CharCountMatchesInsertedLength) {
  for (std::string s : {std::string("abc"), std::string("h\xC3\xA9"), std::string("\xF0\x9F\x98\x80x"),
                        std::string("\xFF\xFE"), std::string("\xE2\x82"), std::string("\xED\xA0\x80")}) {
    Doc doc;
    ContainerId t = doc.root("t", ContainerKind::text);
    ASSERT_TRUE(doc.insert_text(t, 0, s));
    EXPECT_EQ(doc.text_len(t), char_count(s)) << s;
  }
}

// A snapshot of every root the undo tests touch, as text.
std::string snapshot(Doc& doc) {
  ContainerId m = doc.root("m", ContainerKind::map);
  ContainerId l = doc.root("l", ContainerKind::list);
  ContainerId t = doc.root("t", ContainerKind::text);
  ContainerId tr = doc.root("tr", ContainerKind::tree);
  std::string out;
  for (auto [k, v] : doc.map_entries(m)) out += std::string(k) + "=" + render_value(*v) + ";";
  out += "|";
  for (std::size_t i = 0; i < doc.list_len(l); ++i) out += render_value(*doc.list_get(l, i)) + ",";
  out += "|";
  for (const DeltaItem& d : doc.text_delta(t)) {
    out += d.insert + "{";
    for (const auto& [k, v] : *d.attributes) out += k + ":" + render_value(v);
    out += "}";
  }
  out += "|" + std::to_string(doc.tree_child_count(tr, std::nullopt));
  return out;
}

TEST(Store, UndoRevertsStepsMergesWithinTheIntervalAndKeepsAtMostTheLimit) {
  Doc doc;
  doc.configure_text_styles({{"bold", Expand::after}});
  std::uint64_t now = 1000;
  UndoManager undo(doc, 100, 400, [&] { return now; });
  ContainerId m = doc.root("m", ContainerKind::map);
  ContainerId l = doc.root("l", ContainerKind::list);
  ContainerId t = doc.root("t", ContainerKind::text);
  ContainerId tr = doc.root("tr", ContainerKind::tree);

  // Each commit a second apart is its own step; undo walks them back exactly.
  std::vector<std::string> states{snapshot(doc)};
  const std::vector<std::function<void()>> edits = {
      [&] { ASSERT_TRUE(doc.set_text_entry(m, "a", "one")); ASSERT_TRUE(doc.insert_text(t, 0, "hello")); },
      [&] { ASSERT_TRUE(doc.set_int_entry(m, "a", 2)); ASSERT_TRUE(doc.mark_range(t, 1, 3, "bold", true)); },
      [&] { ASSERT_TRUE(doc.list_push(l, Value("x"))); ASSERT_TRUE(doc.list_push(l, Value("y"))); },
      [&] { ASSERT_TRUE(doc.delete_text(t, 0, 2)); ASSERT_TRUE(doc.list_delete(l, 0, 1)); },
      [&] { ASSERT_TRUE(doc.map_delete(m, "a")); ASSERT_TRUE(doc.get_or_create_child(m, "c", ContainerKind::text)); },
      [&] { ASSERT_TRUE(doc.tree_create(tr, std::nullopt, 0)); ASSERT_TRUE(doc.insert_text(t, 1, "é")); },
  };
  for (const auto& edit : edits) {
    now += 1000;
    edit();
    doc.commit();
    states.push_back(snapshot(doc));
  }
  EXPECT_EQ(undo.step_count(), edits.size());
  for (std::size_t i = edits.size(); i > 0; --i) {
    ASSERT_TRUE(undo.undo());
    EXPECT_EQ(snapshot(doc), states[i - 1]) << "after undoing edit " << i;
  }
  EXPECT_FALSE(undo.undo());
  EXPECT_EQ(undo.step_count(), 0u);

  // Changes within 400 ms of the step's opening join it; at 400 ms a new step opens.
  const std::string before = snapshot(doc);
  ASSERT_TRUE(doc.insert_text(t, 0, "a"));
  doc.commit();
  now += 399;
  ASSERT_TRUE(doc.insert_text(t, 1, "b"));
  doc.commit();
  EXPECT_EQ(undo.step_count(), 1u);
  now += 1;
  ASSERT_TRUE(doc.insert_text(t, 2, "c"));
  doc.commit();
  EXPECT_EQ(undo.step_count(), 2u);
  ASSERT_TRUE(undo.undo());
  EXPECT_EQ(doc.text_string(t), "ab");
  ASSERT_TRUE(undo.undo());
  EXPECT_EQ(snapshot(doc), before);

  // Past 100 steps the oldest goes; clear forgets everything and changes nothing.
  for (int i = 0; i < 105; ++i) {
    now += 1000;
    ASSERT_TRUE(doc.list_push(l, Value(std::int64_t{i})));
    doc.commit();
  }
  EXPECT_EQ(undo.step_count(), 100u);
  while (undo.undo()) {
  }
  EXPECT_EQ(doc.list_len(l), 5u);
  ASSERT_TRUE(doc.list_push(l, Value("z")));
  undo.clear();
  EXPECT_FALSE(undo.can_undo());
  EXPECT_EQ(doc.list_len(l), 6u);
}

TEST(Store, UndoManagerAndDocumentEndInEitherOrder) {
  {
    std::optional<UndoManager> undo;
    {
      Doc doc;
      undo.emplace(doc);
      ASSERT_TRUE(doc.set_int_entry(doc.root("m", ContainerKind::map), "k", 1));
    }
    EXPECT_TRUE(undo->can_undo());
  }  // the manager outlives its document
  Doc doc;
  {
    UndoManager undo(doc);
  }
  ContainerId m = doc.root("m", ContainerKind::map);
  ASSERT_TRUE(doc.set_int_entry(m, "k", 1));  // nothing records any more
  UndoManager again(doc);
  ASSERT_TRUE(doc.set_int_entry(m, "k", 2));
  doc.commit();
  ASSERT_TRUE(again.undo());
  EXPECT_EQ(*doc.map_get(m, "k")->as_int(), 1);
}

}  // namespace
}  // namespace quillet::carrel
