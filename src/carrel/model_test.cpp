#include <gtest/gtest.h>

#include "carrel/blocks.hpp"
#include "carrel/containers.hpp"
#include "carrel/markers.hpp"
#include "carrel/paragraph_props.hpp"
#include "carrel/read.hpp"
#include "carrel/tables.hpp"

namespace quillet::carrel {
namespace {

std::string text_of(const Doc& doc, ContainerId map, std::string_view key) {
  const Value* v = doc.map_get(map, key);
  return v && v->as_text() ? *v->as_text() : "<none>";
}

// A document configured for the usual keys and markers 0..9.
void configure(Doc& doc) {
  const std::vector<std::uint64_t> ids = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
  configure_text_styles(doc, ids, ids, ids, ids, ids, ids);
}

RunValue run(std::string text) {
  RunValue r;
  r.text = std::move(text);
  return r;
}

TEST(SideTables, ImagesRoundTripAndKeysReadLeniently) {
  Doc doc;
  ImageRecord first{.media = "media/a.png", .w = 100, .h = 50, .is_float = true, .wrap = "square"};
  ASSERT_TRUE(store_image(doc, 5, first));
  ImageRecord second{.media = "media/b.png", .w = 7};
  ASSERT_TRUE(store_image(doc, 5, second));
  ContainerId images = doc.root(kImagesRoot, ContainerKind::map);
  ContainerId child = *doc.map_get(images, "5")->as_container();
  EXPECT_EQ(doc.map_entries(child).size(), 16u);
  EXPECT_EQ(text_of(doc, child, "hfrom"), "");
  // Odd keys: +5 and 005 read as 5; -1, "+", 1a and an overflow are skipped; plain values too.
  for (const char* key : {"-1", "+", "1a", "99999999999999999999"}) {
    auto c = doc.insert_child(images, key, ContainerKind::map);
    ASSERT_TRUE(c);
  }
  ASSERT_TRUE(doc.set_text_entry(images, "8", "not a map"));
  auto read = read_images(doc);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at(5), second);
  auto plus = doc.insert_child(images, "+7", ContainerKind::map);
  ASSERT_TRUE(plus);
  ASSERT_TRUE(doc.set_int_entry(*plus, "w", 3));
  ASSERT_TRUE(doc.map_set(*plus, "h", Value(2.5)));  // a float where an integer belongs reads as 0
  auto again = read_images(doc);
  EXPECT_EQ(again.at(7).w, 3);
  EXPECT_EQ(again.at(7).h, 0);
}

TEST(SideTables, CommentsAsCompactJsonSortedById) {
  Doc doc;
  for (std::uint64_t id : {10u, 2u, 7u}) {
    CommentRecord c{.id = id, .author = "A \"q\"", .text = "line\nnext"};
    if (id == 7) c.parent = 2;
    ASSERT_TRUE(store_comment(doc, c));
  }
  ContainerId comments = doc.root(kCommentsRoot, ContainerKind::map);
  EXPECT_EQ(text_of(doc, comments, "2"),
            R"({"author":"A \"q\"","date":"","id":2,"initials":"","parent":null,"resolved":false,"text":"line\nnext"})");
  for (const char* bad : {R"({"author":"x"})", R"({"id":-1})", R"({"id":1.5})", R"({"id":"3"})", "not json", "[1]"}) {
    ASSERT_TRUE(doc.set_text_entry(comments, std::string("x") + bad, bad));
  }
  auto read = read_comments(doc);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].id, 2u);
  EXPECT_EQ(read[1].id, 7u);
  EXPECT_EQ(read[1].parent, 2u);
  EXPECT_EQ(read[2].id, 10u);
  EXPECT_FALSE(read[0].parent);
  EXPECT_EQ(read[0].text, "line\nnext");
}

TEST(SideTables, NumberedTextsSkipOtherKinds) {
  Doc doc;
  ASSERT_TRUE(store_field(doc, 1, "PAGE"));
  ASSERT_TRUE(doc.set_int_entry(doc.root(kFieldsRoot, ContainerKind::map), "2", 5));
  ASSERT_TRUE(store_raw_xml(doc, 3, "<w:r/>"));
  EXPECT_EQ(read_numbered_texts(doc, kFieldsRoot), (std::unordered_map<std::uint64_t, std::string>{{1, "PAGE"}}));
  EXPECT_EQ(read_raw_xml(doc).at(3), "<w:r/>");
}

TEST(ParagraphProps, MapFormTable) {
  struct Case {
    std::string tabs;
    std::vector<std::uint32_t> positions;
    std::vector<std::uint8_t> kinds;
  };
  const std::vector<Case> cases = {
      {"720,1440", {720, 1440}, {0, 0}},
      {"-5,10", {10}, {0, 0}},
      {"100:2,,200:x,300", {100, 200, 300}, {2, 0, 0}},
      {"+7:+3:9", {7}, {3}},
      {"4294967296:1", {}, {1}},
      {"5:256", {5}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> p;
    std::vector<std::uint8_t> k;
    read_tabs(c.tabs, p, k);
    EXPECT_EQ(p, c.positions) << c.tabs;
    EXPECT_EQ(k, c.kinds) << c.tabs;
  }
  Doc doc;
  ContainerId m = doc.root("p", ContainerKind::map);
  ParagraphProps props;
  props.tab_positions = {720, 1440};
  props.tab_kinds = {1, 0};
  props.keep_next = false;
  props.indent_left = -240;
  props.line_rule = LineRule::Exact;
  ASSERT_TRUE(write_paragraph_props(doc, m, props));
  EXPECT_EQ(text_of(doc, m, "tabs"), "720,1440");
  EXPECT_EQ(doc.map_get(m, "pgBrkBef"), nullptr);
  auto back = read_paragraph_props(doc, m);
  EXPECT_EQ(back.tab_kinds, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(back.keep_next, false);
  EXPECT_EQ(back.indent_left, -240);
  EXPECT_EQ(back.line_rule, LineRule::Exact);
  // Kinds and texts that do not fit read as absent.
  ASSERT_TRUE(doc.set_text_entry(m, "lineRule", "exactly"));
  ASSERT_TRUE(doc.map_set(m, "lineSpacing", Value(2.0)));
  ASSERT_TRUE(doc.set_text_entry(m, "align", "Left"));
  ASSERT_TRUE(doc.set_text_entry(m, "sectEnd", "true"));
  back = read_paragraph_props(doc, m);
  EXPECT_EQ(back.line_rule, LineRule::Exact);
  EXPECT_FALSE(back.line_spacing);
  EXPECT_FALSE(back.alignment);
  EXPECT_FALSE(back.section_end);
  ASSERT_TRUE(doc.set_text_entry(m, "lineRule", "multiple"));
  EXPECT_FALSE(read_paragraph_props(doc, m).line_rule);
  EXPECT_EQ(read_paragraph_props(doc, doc.root("empty", ContainerKind::map)), ParagraphProps{});
}

TEST(ParagraphProps, ChangeEntries) {
  Doc doc;
  ContainerId m = doc.root("p", ContainerKind::map);
  TrackedChange del{ChangeKind::Delete, "Ann", "", 5};
  ASSERT_TRUE(mark_paragraph_mark_change(doc, m, del));
  EXPECT_EQ(text_of(doc, m, "pmark"), R"({"author":"Ann","date":"","id":5,"kind":"del"})");
  auto fmt = mark_paragraph_mark_change(doc, m, TrackedChange{ChangeKind::Format, "", "", 1});
  ASSERT_FALSE(fmt);
  EXPECT_EQ(fmt.error().message(), "a paragraph mark cannot be a format change");
  EXPECT_EQ(text_of(doc, m, "pmark"), R"({"author":"Ann","date":"","id":5,"kind":"del"})");

  PropChange pc{.author = "B", .date = "d", .id = 3, .style = "Heading1"};
  pc.old.indent_left = -240;
  pc.old.tab_positions = {100};
  pc.old.tab_kinds = {2};
  pc.old.page_break_before = true;
  ASSERT_TRUE(mark_paragraph_prop_change(doc, m, pc));
  EXPECT_EQ(text_of(doc, m, "ppc"),
            R"({"author":"B","date":"d","id":3,"old":{"il":-240,"pbb":true,"tabKinds":[2],"tabs":[100]},"style":"Heading1"})");
  auto read = read_paragraph(doc, m);
  ASSERT_TRUE(read.prop_change);
  EXPECT_EQ(*read.prop_change, pc);
  EXPECT_EQ(read.mark_change, del);
  // A negative tab in a compact "old" is dropped; a JSON array gives an empty change.
  ASSERT_TRUE(doc.set_text_entry(m, "ppc", R"({"old":{"il":-240,"tabs":[-1,5]}})"));
  read = read_paragraph(doc, m);
  EXPECT_EQ(read.prop_change->old.indent_left, -240);
  EXPECT_EQ(read.prop_change->old.tab_positions, (std::vector<std::uint32_t>{5}));
  ASSERT_TRUE(doc.set_text_entry(m, "ppc", "[1]"));
  EXPECT_EQ(read_paragraph(doc, m).prop_change, PropChange{});
  ASSERT_TRUE(doc.set_text_entry(m, "pmark", R"({"kind":"rfmt"})"));
  EXPECT_FALSE(read_paragraph(doc, m).mark_change);
}

TEST(ParagraphWriting, RunsAndMarks) {
  Doc doc;
  configure(doc);
  RunValue bold = run("ab");
  bold.bold = true;
  RunValue empty = run("");
  empty.italic = true;
  empty.comments = {4};
  std::vector<RunValue> runs = {bold, empty, run("c")};
  auto node = append_paragraph_block(doc, runs, std::nullopt);
  ASSERT_TRUE(node);
  ContainerId map = *open_block_map(doc, *node);
  EXPECT_EQ(text_of(doc, map, "type"), "p");
  EXPECT_EQ(doc.map_get(map, "style"), nullptr);
  ContainerId text = *doc.map_get(map, "text")->as_container();
  auto delta = doc.text_delta(text);
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(delta[0].insert, "ab");
  EXPECT_EQ(delta[0].attributes->size(), 1u);
  EXPECT_TRUE(delta[1].attributes->empty());
  // Growth: bold grows at its end, comment markers never do.
  ASSERT_TRUE(doc.insert_text(text, 2, "X"));
  ASSERT_TRUE(doc.insert_text(text, 0, "Y"));
  auto para = read_paragraph(doc, map);
  ASSERT_EQ(para.runs.size(), 3u);
  EXPECT_EQ(para.runs[0].text, "Y");
  EXPECT_FALSE(para.runs[0].bold);
  EXPECT_EQ(para.runs[1].text, "abX");
  EXPECT_TRUE(para.runs[1].bold);

  ASSERT_TRUE(doc.mark_range(text, 0, 2, "cmt~7", Value(true)));
  ASSERT_TRUE(doc.insert_text(text, 2, "Z"));
  para = read_paragraph(doc, map);
  ASSERT_EQ(para.runs.size(), 4u);
  EXPECT_EQ(para.runs[0].comments, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(para.runs[1].text, "a");
  EXPECT_EQ(para.runs[1].comments, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(para.runs[2].text, "ZbX");  // bold grew over Z; the comment did not
  EXPECT_TRUE(para.runs[2].comments.empty());
}

TEST(ParagraphWriting, ChangeMarkTextsAndRoundTrip) {
  Doc doc;
  configure(doc);
  RunValue r = run("h\xC3\xA9llo");
  r.size = 24;
  r.change = TrackedChange{ChangeKind::Insert, "", "", 7};
  r.format_change = FormatChange{"F", "2024", 2, OldRunMarks{.italic = true}};
  r.color = "";
  r.comments = {1, 3};
  r.image = 9;
  ParagraphValue p;
  p.runs = {r, run("x")};
  p.style = "Normal";
  p.props.indent_left = 0;
  ContainerId map = doc.root("cellpara", ContainerKind::map);
  ASSERT_TRUE(write_paragraph(doc, map, p));
  ContainerId text = *doc.map_get(map, "text")->as_container();
  auto delta = doc.text_delta(text);
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(*find_if(delta[0].attributes->begin(), delta[0].attributes->end(),
                     [](auto& e) { return e.first == "ins"; })->second.as_text(),
            R"({"author":"","date":"","id":7})");
  EXPECT_EQ(*find_if(delta[0].attributes->begin(), delta[0].attributes->end(),
                     [](auto& e) { return e.first == "rfmt"; })->second.as_text(),
            R"({"author":"F","date":"2024","id":2,"old":{"b":false,"i":true,"strike":false,"u":false}})");
  EXPECT_EQ(paragraph_char_lengths(std::vector<ParagraphValue>{p}), (std::vector<std::uint64_t>{6}));
  EXPECT_NE(doc.map_get(map, "indL"), nullptr);  // a property present with 0 counts
  auto back = read_paragraph(doc, map);
  EXPECT_EQ(back, p);

  ParagraphValue bare;
  ContainerId map2 = doc.root("bare", ContainerKind::map);
  ASSERT_TRUE(write_paragraph(doc, map2, bare));
  EXPECT_EQ(doc.map_entries(map2).size(), 1u);
}

TEST(ParagraphWriting, MarkerReadingTable) {
  ValueMap marks = {{"cmt~", Value(true)},   {"cmt~+7", Value(true)}, {"cmt~12", Value(true)},
                    {"cmt~3", Value(true)},  {"cmt~5", Value(false)}, {"cmt~x", Value(true)},
                    {"cmt~7", Value(true)},  {"img~4", Value(true)},  {"img~9", Value(true)},
                    {"raw~2", Value()}};
  std::sort(marks.begin(), marks.end(), [](auto& a, auto& b) { return a.first < b.first; });
  EXPECT_EQ(marker_ids(marks, "cmt~"), (std::vector<std::uint64_t>{3, 7, 7, 12}));
  EXPECT_EQ(first_marker_id(marks, "img~"), 4u);
  EXPECT_FALSE(first_marker_id(marks, "raw~"));
}

TEST(Tables, LayoutOfWrittenTable) {
  Doc doc;
  configure(doc);
  ASSERT_TRUE(append_paragraph_block(doc, std::vector<RunValue>{run("before")}, std::nullopt));
  auto node = append_table_block(doc);
  ASSERT_TRUE(node);
  auto table = open_table_block(doc, *node);
  ASSERT_TRUE(table);
  TableRecord t;
  t.grid = {100, 200, 300};
  t.look = "04A0";
  CellRecord wide{.block_count = 1, .grid_span = 2};
  wide.nested = {{"<w:tbl/>", 0}, {"<w:tbl>x</w:tbl>", 3}};
  wide.borders.bottom = Border{"", 0};
  CellRecord last{.block_count = 2, .grid_span = 0, .vmerge = VMerge::cont};
  RowRecord r0{.cells = {wide, last}};
  r0.height = {{400, true}};
  RowRecord r1{.cells = {CellRecord{.block_count = 5, .grid_span = 5}}};
  t.rows = {r0, r1};
  std::vector<ParagraphValue> paras(4);
  for (std::size_t i = 0; i < paras.size(); ++i) paras[i].runs = {run("p" + std::to_string(i))};
  ASSERT_TRUE(write_table(doc, *table, t, paras));

  EXPECT_EQ(read_column_order(doc, *table), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
  EXPECT_EQ(read_row_order(doc, *table), (std::vector<std::string>{"r0", "r1"}));
  ContainerId grid = *doc.map_get(*table, "grid")->as_container();
  EXPECT_EQ(doc.map_entries(grid).size(), 3u);
  EXPECT_FALSE(find_cell(doc, *table, "r0", "c1"));
  auto c0 = find_cell(doc, *table, "r0", "c0");
  ASSERT_TRUE(c0);
  EXPECT_EQ(*doc.map_get(*c0, "grid_span")->as_int(), 2);
  EXPECT_EQ(text_of(doc, *c0, "nested"), R"([{"after":0,"xml":"<w:tbl/>"},{"after":3,"xml":"<w:tbl>x</w:tbl>"}])");
  ContainerId borders = *doc.map_get(*c0, "borders")->as_container();
  EXPECT_EQ(doc.map_entries(borders).size(), 1u);
  auto c2 = find_cell(doc, *table, "r0", "c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(doc.map_get(*c2, "grid_span"), nullptr);
  EXPECT_EQ(text_of(doc, *c2, "vmerge"), "continue");
  EXPECT_EQ(doc.map_get(*table, "jc"), nullptr);
  EXPECT_EQ(doc.map_get(*table, "tbl_borders"), nullptr);
  // Paragraph slices: 1, then 2, then what is left (1 of 5).
  EXPECT_EQ(cell_block_count(doc, *table, "r0", "c0"), 1u);
  EXPECT_EQ(cell_block_count(doc, *table, "r0", "c2"), 2u);
  EXPECT_EQ(cell_block_count(doc, *table, "r1", "c0"), 1u);
  ContainerId row_props = *doc.map_get(*table, "row_props")->as_container();
  EXPECT_EQ(doc.map_entries(row_props).size(), 1u);

  // Read-back: body paragraph, then the cells row by row, column by column.
  auto blocks = list_top_blocks(doc);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].is_table);
  EXPECT_TRUE(blocks[1].is_table);
  std::vector<std::string> texts;
  for (const auto& p : read_blocks(doc)) texts.push_back(p.runs.empty() ? "" : p.runs[0].text);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "p0", "p1", "p2", "p3"}));
  auto pos = list_block_positions(doc);
  ASSERT_EQ(pos.size(), 5u);
  EXPECT_EQ(pos[2].cell, (CellPos{"r0", "c2", 0}));
  EXPECT_FALSE(block_position_at(doc, 5));

  // Rewriting a cell empties its list first.
  ASSERT_TRUE(write_table(doc, *table, TableRecord{.rows = {RowRecord{.cells = {CellRecord{.block_count = 1}}}}},
                          std::vector<ParagraphValue>{paras[3]}));
  EXPECT_EQ(cell_block_count(doc, *table, "r0", "c0"), 1u);
}

TEST(Tables, HostileSpansAddBoundedColumns) {
  Doc doc;
  auto node = append_table_block(doc);
  auto table = open_table_block(doc, *node);
  ASSERT_TRUE(table);
  TableRecord t;
  t.rows = {RowRecord{.cells = {CellRecord{.block_count = 0, .grid_span = UINT64_MAX}, CellRecord{.grid_span = 3}}}};
  ASSERT_TRUE(write_table(doc, *table, t, {}));
  EXPECT_EQ(read_column_order(doc, *table).size(), 66u);  // two cells and the slack
  EXPECT_TRUE(find_cell(doc, *table, "r0", "c0"));
  EXPECT_TRUE(find_cell(doc, *table, "r0", "c18446744073709551615"));  // keyed where it starts, saturated
}

TEST(Tables, PropertyMaps) {
  Doc doc;
  ContainerId m = doc.root("t", ContainerKind::map);
  BorderSet top;
  top.top = Border{"FF0000", 4};
  ASSERT_TRUE(write_border_set(doc, m, "b", top));
  BorderSet bottom;
  bottom.bottom = Border{"", 0};
  ASSERT_TRUE(write_border_set(doc, m, "b", bottom));
  ContainerId b = *doc.map_get(m, "b")->as_container();
  ASSERT_EQ(doc.map_entries(b).size(), 1u);
  EXPECT_EQ(doc.map_entries(b)[0].first, "bottom");
  ASSERT_TRUE(write_border_set(doc, m, "b", BorderSet{}));
  EXPECT_EQ(doc.map_get(m, "b"), nullptr);

  ASSERT_TRUE(write_table_change(doc, m, TableChange{"a", "d", 4, false}));
  ContainerId change = *doc.map_get(m, "change")->as_container();
  EXPECT_EQ(text_of(doc, change, "kind"), "del");

  ASSERT_TRUE(write_table_prop_change(doc, m, "pc", TablePropChange{"a", "d", 1, OldCellProps{.grid_span = 1}}));
  ContainerId old = *doc.map_get(*doc.map_get(m, "pc")->as_container(), "old")->as_container();
  EXPECT_EQ(text_of(doc, old, "vmerge"), "none");
  EXPECT_EQ(*doc.map_get(old, "grid_span")->as_int(), 1);
  EXPECT_EQ(doc.map_get(old, "w"), nullptr);
  ASSERT_TRUE(write_table_prop_change(doc, m, "row", TablePropChange{"a", "d", 1, OldRowProps{}}));
  ContainerId old_row = *doc.map_get(*doc.map_get(m, "row")->as_container(), "old")->as_container();
  EXPECT_EQ(doc.map_get(old_row, "h"), nullptr);
  EXPECT_EQ(*doc.map_get(old_row, "exact")->as_bool(), false);
  // A plain value where a child map belongs fails the writer.
  ASSERT_TRUE(doc.set_text_entry(m, "plain", "x"));
  EXPECT_FALSE(write_margins(doc, m, "plain", CellMargins{.left = 1}));
}

TEST(Blocks, QueriesAndSectionProperties) {
  EXPECT_EQ(page_field_char("  PAGE  \\* MERGEFORMAT "), kPageChar);
  EXPECT_EQ(page_field_char("NUMPAGES"), kNumPagesChar);
  EXPECT_EQ(page_field_char("\xC2\xA0PAGE"), kPageChar);
  for (const char* none : {"page", "PAGEREF x", "SECTIONPAGES", "", "   "}) EXPECT_FALSE(page_field_char(none)) << none;

  const std::string body =
      "\xEF\xBB\xBF<w:document><w:body>"
      "<w:p><w:pPr><w:sectPr><w:pgSz/><w:sectPrChange><w:sectPr/></w:sectPrChange></w:sectPr></w:pPr></w:p>"
      "<w:p><w:pPr><w:pPrChange><w:pPr><w:sectPr>old</w:sectPr></w:pPr></w:pPrChange><w:sectPr/></w:pPr></w:p>"
      "<w:sectPr w:x=\"1\"><w:cols/></w:sectPr></w:body></w:document>";
  auto sections = section_properties_xml(body);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0], "<w:sectPr><w:pgSz/><w:sectPrChange><w:sectPr/></w:sectPrChange></w:sectPr>");
  EXPECT_EQ(sections[1], "<w:sectPr/>");
  EXPECT_EQ(sections[2], "<w:sectPr w:x=\"1\"><w:cols/></w:sectPr>");

  // Pairing: two section ends for three elements; a table with sectEnd never counts.
  Doc doc;
  configure(doc);
  std::vector<TreeId> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(*append_paragraph_block(doc, std::vector<RunValue>{run("x")}, std::nullopt));
  auto table = append_table_block(doc);
  ASSERT_TRUE(doc.set_bool_entry(*open_block_map(doc, *table), "sectEnd", true));
  ASSERT_TRUE(doc.set_bool_entry(*open_block_map(doc, nodes[0]), "sectEnd", true));
  ASSERT_TRUE(doc.set_bool_entry(*open_block_map(doc, nodes[2]), "sectEnd", false));
  ASSERT_TRUE(doc.set_bool_entry(*open_block_map(doc, nodes[2]), "contSect", true));
  ASSERT_TRUE(store_section_properties(doc, body));
  EXPECT_EQ(text_of(doc, doc.root(kSectPrRoot, ContainerKind::map), "final"), sections[2]);
  EXPECT_EQ(text_of(doc, *open_block_map(doc, nodes[0]), "sectPr"), sections[0]);
  EXPECT_EQ(text_of(doc, *open_block_map(doc, nodes[2]), "sectPr"), sections[1]);

  // Counts that disagree: only "final".
  Doc one;
  configure(one);
  auto n = append_paragraph_block(one, std::vector<RunValue>{run("x")}, std::nullopt);
  ASSERT_TRUE(one.set_bool_entry(*open_block_map(one, *n), "sectEnd", true));
  ASSERT_TRUE(store_section_properties(one, "<w:body><w:sectPr/></w:body>"));
  EXPECT_EQ(one.map_get(*open_block_map(one, *n), "sectPr"), nullptr);
  EXPECT_EQ(text_of(one, one.root(kSectPrRoot, ContainerKind::map), "final"), "<w:sectPr/>");

  auto missing = text_container_of_block(one, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no block at index 1");
  EXPECT_EQ(non_auto_color("auto"), std::nullopt);
  EXPECT_EQ(non_auto_color("Auto"), "Auto");
}

TEST(Markers, AnchorsPointsAndWraps) {
  Doc doc;
  configure(doc);
  ASSERT_TRUE(append_paragraph_block(doc, std::vector<RunValue>{run("abc")}, std::nullopt));
  ASSERT_TRUE(append_paragraph_block(doc, std::vector<RunValue>{run("wxyz")}, std::nullopt));
  EXPECT_TRUE(mark_field_range(doc, 1, 99, 5, 5));  // empty range: block not even looked up
  EXPECT_FALSE(mark_field_range(doc, 1, 99, 0, 1));
  ASSERT_TRUE(mark_comment_range(doc, 3, 0, 1, 3));
  ASSERT_TRUE(insert_raw_anchor(doc, 2, 0, 10));
  ASSERT_TRUE(insert_image_anchor(doc, 4, 0));
  ASSERT_TRUE(insert_image_anchor_with_change(doc, 5, 0, TrackedChange{ChangeKind::Delete, "a", "", 1}));
  EXPECT_EQ(*mark_bookmark_point(doc, 6, 1, 0, 4), true);
  EXPECT_EQ(*mark_bookmark_point(doc, 7, 1, 9, 4), true);
  EXPECT_EQ(*mark_bookmark_point(doc, 8, 1, 0, 0), false);
  auto paras = read_blocks(doc);
  ASSERT_EQ(paras.size(), 2u);
  const auto& runs = paras[0].runs;
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].text, "a");
  EXPECT_EQ(runs[1].comments, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(runs[2].text, std::string(kAnchorChar));
  EXPECT_EQ(runs[2].raw, 2u);
  EXPECT_EQ(runs[3].image, 4u);
  EXPECT_EQ(runs[4].image, 5u);
  EXPECT_EQ(runs[4].change->kind, ChangeKind::Delete);
  EXPECT_EQ(paras[1].runs.front().bookmarks_before, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(paras[1].runs.back().bookmarks_after, (std::vector<std::uint64_t>{7}));

  ContainerId map = *open_block_map(doc, top_block_nodes(doc)[0]);
  const std::vector<std::uint64_t> opened = {3, 7};
  ASSERT_TRUE(set_wrap_markers(doc, map, opened, {}));
  EXPECT_EQ(text_of(doc, map, "wrapopen"), "3,7");
  EXPECT_EQ(doc.map_get(map, "wrapclose"), nullptr);
}

}  // namespace
}  // namespace quillet::carrel
