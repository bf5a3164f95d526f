#include "carrel/import_body.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "carrel/attr_numbers.hpp"
#include "carrel/blocks.hpp"
#include "carrel/change_attrs.hpp"
#include "carrel/containers.hpp"
#include "carrel/numbers.hpp"
#include "carrel/paragraph_props.hpp"
#include "carrel/passthrough.hpp"
#include "carrel/drawings.hpp"
#include "carrel/read.hpp"
#include "carrel/styles.hpp"
#include "carrel/tables.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

using xml::Event;
using xml::EventKind;

enum class Tag : std::uint8_t {
  other, p, r, t, delText, rPr, pPr, b, i, u, strike, sz, color, rFonts, highlight, vertAlign, lang, rStyle, shd,
  tab, br, rPrChange, pStyle, jc, ind, spacing, tabs, pBdr, top, left, bottom, right, insideH, insideV, numId, ilvl,
  keepNext, pageBreakBefore, contextualSpacing, framePr, sectPr, type, pPrChange, sectPrChange, fldSimple, instrText,
  delInstrText, fldChar, hyperlink, bookmarkStart, bookmarkEnd, commentRangeStart, commentRangeEnd, tbl, tr, tc,
  trPr, tblGrid, gridCol, tblCellMar, tcMar, tblBorders, tcBorders, tblPrChange, trPrChange, tcPrChange, tblStyle,
  tblLook, tcW, gridSpan, vMerge, trHeight, cantSplit, cellIns, cellDel, ins, del, moveFrom, moveTo,
  moveFromRangeStart, moveFromRangeEnd, moveToRangeStart, moveToRangeEnd, txbxContent,
};

Tag tag_of(std::string_view name) {
  static const std::unordered_map<std::string_view, Tag> tags = {
      {"w:p", Tag::p}, {"w:r", Tag::r}, {"w:t", Tag::t}, {"w:delText", Tag::delText}, {"w:rPr", Tag::rPr},
      {"w:pPr", Tag::pPr}, {"w:b", Tag::b}, {"w:i", Tag::i}, {"w:u", Tag::u}, {"w:strike", Tag::strike},
      {"w:sz", Tag::sz}, {"w:color", Tag::color}, {"w:rFonts", Tag::rFonts}, {"w:highlight", Tag::highlight},
      {"w:vertAlign", Tag::vertAlign}, {"w:lang", Tag::lang}, {"w:rStyle", Tag::rStyle}, {"w:shd", Tag::shd},
      {"w:tab", Tag::tab}, {"w:br", Tag::br}, {"w:rPrChange", Tag::rPrChange}, {"w:pStyle", Tag::pStyle},
      {"w:jc", Tag::jc}, {"w:ind", Tag::ind}, {"w:spacing", Tag::spacing}, {"w:tabs", Tag::tabs},
      {"w:pBdr", Tag::pBdr}, {"w:top", Tag::top}, {"w:left", Tag::left}, {"w:bottom", Tag::bottom},
      {"w:right", Tag::right}, {"w:insideH", Tag::insideH}, {"w:insideV", Tag::insideV}, {"w:numId", Tag::numId},
      {"w:ilvl", Tag::ilvl}, {"w:keepNext", Tag::keepNext}, {"w:pageBreakBefore", Tag::pageBreakBefore},
      {"w:contextualSpacing", Tag::contextualSpacing}, {"w:framePr", Tag::framePr}, {"w:sectPr", Tag::sectPr},
      {"w:type", Tag::type}, {"w:pPrChange", Tag::pPrChange}, {"w:sectPrChange", Tag::sectPrChange},
      {"w:fldSimple", Tag::fldSimple}, {"w:instrText", Tag::instrText}, {"w:delInstrText", Tag::delInstrText},
      {"w:fldChar", Tag::fldChar}, {"w:hyperlink", Tag::hyperlink}, {"w:bookmarkStart", Tag::bookmarkStart},
      {"w:bookmarkEnd", Tag::bookmarkEnd}, {"w:commentRangeStart", Tag::commentRangeStart},
      {"w:commentRangeEnd", Tag::commentRangeEnd}, {"w:tbl", Tag::tbl}, {"w:tr", Tag::tr}, {"w:tc", Tag::tc},
      {"w:trPr", Tag::trPr}, {"w:tblGrid", Tag::tblGrid}, {"w:gridCol", Tag::gridCol},
      {"w:tblCellMar", Tag::tblCellMar}, {"w:tcMar", Tag::tcMar}, {"w:tblBorders", Tag::tblBorders},
      {"w:tcBorders", Tag::tcBorders}, {"w:tblPrChange", Tag::tblPrChange}, {"w:trPrChange", Tag::trPrChange},
      {"w:tcPrChange", Tag::tcPrChange}, {"w:tblStyle", Tag::tblStyle}, {"w:tblLook", Tag::tblLook},
      {"w:tcW", Tag::tcW}, {"w:gridSpan", Tag::gridSpan}, {"w:vMerge", Tag::vMerge}, {"w:trHeight", Tag::trHeight},
      {"w:cantSplit", Tag::cantSplit}, {"w:cellIns", Tag::cellIns}, {"w:cellDel", Tag::cellDel}, {"w:ins", Tag::ins},
      {"w:del", Tag::del}, {"w:moveFrom", Tag::moveFrom}, {"w:moveTo", Tag::moveTo},
      {"w:moveFromRangeStart", Tag::moveFromRangeStart}, {"w:moveFromRangeEnd", Tag::moveFromRangeEnd},
      {"w:moveToRangeStart", Tag::moveToRangeStart}, {"w:moveToRangeEnd", Tag::moveToRangeEnd},
      {"w:txbxContent", Tag::txbxContent},
  };
  auto it = tags.find(name);
  return it == tags.end() ? Tag::other : it->second;
}

std::optional<std::string> attr(const Event& ev, std::string_view name) { return xml::xml_attr(ev, name); }

bool read_underline(const Event& ev) {
  auto v = attr(ev, "w:val");
  return !v || !(*v == "0" || *v == "none" || *v == "false");
}

std::optional<std::string> drop_auto_none(std::optional<std::string> v) {
  if (v && (*v == "auto" || *v == "none")) return std::nullopt;
  return v;
}

std::optional<std::string> keep_script_align(std::optional<std::string> v) {
  if (v && (*v == "superscript" || *v == "subscript")) return v;
  return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<Border>* border_side(BorderSet& set, Tag tag) {
  switch (tag) {
    case Tag::top: return &set.top;
    case Tag::left: return &set.left;
    case Tag::bottom: return &set.bottom;
    case Tag::right: return &set.right;
    case Tag::insideH: return &set.inside_h;
    case Tag::insideV: return &set.inside_v;
    default: return nullptr;
  }
}

std::optional<std::uint32_t>* margin_side(CellMargins& m, Tag tag) {
  switch (tag) {
    case Tag::top: return &m.top;
    case Tag::left: return &m.left;
    case Tag::bottom: return &m.bottom;
    case Tag::right: return &m.right;
    default: return nullptr;
  }
}

struct RunProps {
  bool bold = false, italic = false, underline = false, strike = false;
  std::optional<std::uint16_t> size;
  std::optional<std::string> color, font, highlight, vert_align, lang, run_style, shading;
};

using Status = std::expected<void, CarrelError>;

class BodyWalker {
 public:
  BodyWalker(Doc& doc, std::string_view xml, std::vector<RawRun>* raw_runs)
      : doc_(doc), reader_(xml), raw_runs_(raw_runs) {}

  std::expected<BodyImportResult, CarrelError> run() {
    for (;;) {
      auto ev = reader_.next();
      if (!ev) return std::unexpected(CarrelError(ev.error().to_string()));
      Status st;
      switch (ev->kind) {
        case EventKind::start: st = on_start(*ev); break;
        case EventKind::end: st = on_end(*ev); break;
        case EventKind::empty: st = on_empty(*ev); break;
        case EventKind::text: on_text(ev->content); break;
        case EventKind::general_ref: st = on_reference(ev->content); break;
        case EventKind::eof: return finish();
        default: break;
      }
      if (!st) return std::unexpected(st.error());
    }
  }

 private:
  // --- positions --------------------------------------------------------
  TextPos position() const { return {para_counter_, run_chars_}; }
  TextPos bookmark_pos() const {
    return {!in_para_ && para_counter_ > 0 ? para_counter_ - 1 : para_counter_, run_chars_};
  }
  bool paragraph_may_open() const { return tbl_depth_ == 0 || (tbl_depth_ == 1 && cell_.has_value()); }
  bool in_ppr() const { return in_para_ && !in_run_; }

  // --- runs ---------------------------------------------------------------
  void add_run(std::string text, std::optional<TrackedChange> change) {
    RunValue r;
    r.bold = rp_.bold;
    r.italic = rp_.italic;
    r.underline = rp_.underline;
    r.strike = rp_.strike;
    r.size = rp_.size;
    r.color = rp_.color;
    r.font = rp_.font;
    r.highlight = rp_.highlight;
    r.vert_align = rp_.vert_align;
    r.lang = rp_.lang;
    r.run_style = rp_.run_style;
    r.run_shading = rp_.shading;
    r.change = std::move(change);
    r.format_change = run_prop_change_;
    run_chars_ += char_count(text);
    r.text = std::move(text);
    runs_.push_back(std::move(r));
  }

  void flush_text() {
    if (!text_buf_.empty()) {
      std::optional<TrackedChange> change = change_;
      if (!change && deleted_text_) change = TrackedChange{ChangeKind::Delete, "", "", 0};
      if (in_field_ && armed_ && subst_) {
        if (subst_count_ == 0) {
          std::string ch;
          common::append_utf8(ch, *subst_);
          add_run(std::move(ch), std::move(change));
        }
        ++subst_count_;
      } else {
        add_run(std::move(text_buf_), std::move(change));
      }
    }
    text_buf_.clear();
    in_text_ = false;
  }

  // --- paragraphs ------------------------------------------------------
  void begin_paragraph() {
    pstyle_.reset();
    props_ = ParagraphProps{};
    runs_.clear();
    run_chars_ = 0;
    prop_change_.reset();
    mark_change_.reset();
    holds_sectpr_ = false;
    in_para_ = true;
  }

  ParagraphValue take_cell_paragraph() {
    ParagraphValue p;
    p.props = props_;
    p.runs = runs_;
    p.style = pstyle_;
    p.prop_change = prop_change_;
    p.mark_change = mark_change_;
    return p;
  }

  Status end_paragraph() {
    if (!in_para_) return {};
    if (tbl_depth_ > 0) {
      if (cell_) {
        cell_paragraphs_.push_back(take_cell_paragraph());
        ++cell_->block_count;
        ++cell_paras_;
        ++para_counter_;
      }
    } else {
      auto node = append_paragraph_block(doc_, runs_, pstyle_);
      if (!node) return std::unexpected(node.error());
      auto map = open_block_map(doc_, *node);
      if (!map) return std::unexpected(map.error());
      if (!(props_ == ParagraphProps{})) {
        if (auto r = write_paragraph_props(doc_, *map, props_); !r) return r;
      }
      if (prop_change_) {
        if (auto r = mark_paragraph_prop_change(doc_, *map, *prop_change_); !r) return r;
      }
      if (mark_change_) {
        if (auto r = mark_paragraph_mark_change(doc_, *map, *mark_change_); !r) return r;
      }
      if (holds_sectpr_) {
        section_end_block_ = *node;
        pending_section_end_ = true;
      }
      ++top_paras_;
      ++para_counter_;
    }
    in_para_ = false;
    holds_sectpr_ = false;
    return {};
  }

  Status empty_paragraph() {
    if (tbl_depth_ == 0) {
      auto node = append_paragraph_block(doc_, {}, std::nullopt);
      if (!node) return std::unexpected(node.error());
      ++top_paras_;
      ++para_counter_;
    } else if (tbl_depth_ == 1 && cell_) {
      cell_paragraphs_.emplace_back();
      ++cell_->block_count;
      ++cell_paras_;
      ++para_counter_;
    } else {
      return {};
    }
    // Its (empty) text is what a bookmark after it measures.
    runs_.clear();
    run_chars_ = 0;
    return {};
  }

  // --- sections ---------------------------------------------------------
  Status end_section_properties() {
    in_sectpr_ = false;
    if (!pending_section_end_) return {};
    auto map = open_block_map(doc_, section_end_block_);
    if (!map) return std::unexpected(map.error());
    if (section_type_ == "continuous" || section_type_ == "nextColumn") return doc_.set_bool_entry(*map, "contSect", true);
    if (auto r = doc_.set_bool_entry(*map, "pgBrkAft", true); !r) return r;
    return doc_.set_bool_entry(*map, "sectEnd", true);
  }

  // --- tables -----------------------------------------------------------
  Status end_table(const Event& ev) {
    if (tbl_depth_ == 0) return {};
    if (tbl_depth_ == 2) {
      if (cell_ && nested_) {
        std::string_view text = reader_.text().substr(nested_begin_, ev.end - nested_begin_);
        if (common::valid_utf8(text)) cell_->nested.push_back({std::string(text), cell_->block_count});
      }
      nested_ = false;
    }
    if (tbl_depth_ == 1 && table_) {
      auto node = append_table_block(doc_);
      if (!node) return std::unexpected(node.error());
      auto map = open_table_block(doc_, *node);
      if (!map) return std::unexpected(map.error());
      if (auto r = write_table(doc_, *map, *table_, cell_paragraphs_); !r) return r;
      cell_paragraphs_.clear();
      table_.reset();
    }
    --tbl_depth_;
    return {};
  }

  // --- dispatch -----------------------------------------------------------
  Status on_start(const Event& ev) {
    const Tag tag = tag_of(ev.name());
    if (in_run_ && raw_runs_ != nullptr) run_child(ev, false);
    switch (tag) {
      case Tag::p:
        if (paragraph_may_open()) begin_paragraph();
        break;
      case Tag::r:
        if (in_para_) {
          rp_ = RunProps{};
          run_prop_change_.reset();
          in_run_ = true;
          raw_ = RawState{ev.begin, run_chars_};
        }
        break;
      case Tag::t:
      case Tag::delText:
        if (in_run_) {
          in_text_ = true;
          deleted_text_ = tag == Tag::delText;
        }
        break;
      case Tag::rPr:
        if (in_run_) in_rpr_ = true;
        else if (in_para_) in_mark_rpr_ = true;
        break;
      case Tag::b:
      case Tag::i:
      case Tag::u:
      case Tag::strike:
      case Tag::rFonts:
        run_property(tag, ev);
        break;
      case Tag::rPrChange:
        if (in_rpr_) {
          saved_run_ = SavedRun{rp_, attr(ev, "w:author").value_or(""), attr(ev, "w:date").value_or(""),
                                unsigned_attr<std::uint64_t>(ev, "w:id").value_or(0)};
          rp_ = RunProps{};
        }
        break;
      case Tag::pBdr:
        if (in_ppr()) {
          pbdr_items_.clear();
          in_pbdr_ = true;
        }
        break;
      case Tag::tabs:
        if (in_ppr()) in_tabs_ = true;
        break;
      case Tag::sectPr:
        if (prop_change_depth_ == 0) {
          section_type_.reset();
          in_sectpr_ = true;
          if (in_para_) holds_sectpr_ = true;
        }
        break;
      case Tag::sectPrChange:
        ++prop_change_depth_;
        break;
      case Tag::pPrChange:
        ++prop_change_depth_;
        if (in_ppr()) {
          saved_para_ = SavedPara{props_, pstyle_, attr(ev, "w:author").value_or(""), attr(ev, "w:date").value_or(""),
                                  unsigned_attr<std::uint64_t>(ev, "w:id").value_or(0)};
          pstyle_.reset();
          props_ = ParagraphProps{};
        }
        break;
      case Tag::fldSimple:
        if (in_para_) {
          auto instr = attr(ev, "w:instr");
          subst_ = instr ? page_field_char(*instr) : std::nullopt;
          armed_ = true;
          subst_count_ = 0;
          in_field_ = true;
        }
        break;
      case Tag::instrText:
      case Tag::delInstrText:
        if (in_run_) in_instr_ = true;
        break;
      case Tag::hyperlink: {
        std::optional<std::string> target;
        if (auto anchor = attr(ev, "w:anchor")) target = "#" + *anchor;
        else if (auto id = attr(ev, "r:id")) target = "rid:" + *id;
        if (target) {
          open_link_ = SpanRecord{std::move(*target), link_counter_++, position(), {}};
        }
        break;
      }
      case Tag::tbl:
        if (tbl_depth_ == 0) {
          table_ = TableRecord{};
          cell_paragraphs_.clear();
          tbl_depth_ = 1;
        } else {
          ++tbl_depth_;
          if (tbl_depth_ == 2) {
            nested_ = true;
            nested_begin_ = ev.begin;
          }
        }
        break;
      case Tag::tr:
        if (tbl_depth_ == 1) {
          row_ = RowRecord{};
        }
        break;
      case Tag::tc:
        if (tbl_depth_ == 1) {
          cell_ = CellRecord{};
          cell_->grid_span = 1;
        }
        break;
      case Tag::trPr:
        if (tbl_depth_ == 1 && !in_para_ && row_) in_trpr_ = true;
        break;
      case Tag::tblGrid:
        if (tbl_depth_ == 1 && table_) in_grid_ = true;
        break;
      case Tag::tblBorders:
        if (tbl_depth_ == 1 && table_) in_tbl_borders_ = true;
        break;
      case Tag::tcBorders:
        if (tbl_depth_ == 1 && cell_) in_tc_borders_ = true;
        break;
      case Tag::tblCellMar:
        if (tbl_depth_ == 1 && table_) in_tbl_mar_ = true;
        break;
      case Tag::tcMar:
        if (tbl_depth_ == 1 && cell_) in_tc_mar_ = true;
        break;
      case Tag::tblPrChange:
        if (tbl_depth_ == 1 && table_ && !row_) {
          saved_table_ = SavedTable{OldTableProps{table_->style, table_->borders, table_->cell_margins},
                                    change_head(ev)};
          table_->style.reset();
          table_->borders = BorderSet{};
          table_->cell_margins.reset();
        }
        break;
      case Tag::trPrChange:
        if (tbl_depth_ == 1 && row_ && !cell_) {
          saved_row_ = SavedRow{row_->height, change_head(ev)};
          row_->height.reset();
        }
        break;
      case Tag::tcPrChange:
        if (tbl_depth_ == 1 && cell_) {
          saved_cell_ = SavedCell{OldCellProps{cell_->width, cell_->grid_span, cell_->vmerge, cell_->borders,
                                               cell_->margins, cell_->shading},
                                  change_head(ev)};
          cell_->width.reset();
          cell_->grid_span = 1;
          cell_->vmerge = VMerge::none;
          cell_->borders = BorderSet{};
          cell_->margins.reset();
          cell_->shading.reset();
        }
        break;
      case Tag::ins:
      case Tag::del:
      case Tag::moveFrom:
      case Tag::moveTo:
        if (in_para_) {
          change_ = read_change_attrs(ev, change_kind(tag));
          if (tag == Tag::moveFrom && in_move_from_) change_->id = move_from_id_;
          if (tag == Tag::moveTo && in_move_to_) change_->id = move_to_id_;
        }
        break;
      case Tag::txbxContent:
        if (auto end = reader_.read_to_end(); !end) return std::unexpected(CarrelError(end.error().to_string()));
        break;
      default:
        break;
    }
    return {};
  }

  Status on_end(const Event& ev) {
    const Tag tag = tag_of(ev.name());
    switch (tag) {
      case Tag::p:
        return end_paragraph();
      case Tag::r:
        if (in_run_ && raw_runs_ != nullptr) end_raw_run(ev);
        in_run_ = false;
        break;
      case Tag::t:
      case Tag::delText:
        if (in_text_) flush_text();
        break;
      case Tag::rPr:
        in_rpr_ = false;
        in_mark_rpr_ = false;
        if (in_run_ && raw_.rpr_depth > 0) --raw_.rpr_depth;
        break;
      case Tag::rPrChange:
        if (saved_run_) {
          FormatChange f;
          f.author = std::move(saved_run_->author);
          f.date = std::move(saved_run_->date);
          f.id = saved_run_->id;
          f.old = OldRunMarks{rp_.bold, rp_.italic, rp_.underline, rp_.strike, rp_.size, rp_.color,
                              rp_.font, rp_.highlight, rp_.vert_align, rp_.lang};
          run_prop_change_ = std::move(f);
          rp_ = std::move(saved_run_->props);
          saved_run_.reset();
        }
        break;
      case Tag::pBdr:
        if (in_pbdr_ && !pbdr_items_.empty()) {
          std::string joined;
          for (std::size_t k = 0; k < pbdr_items_.size(); ++k) {
            if (k > 0) joined += '|';
            joined += pbdr_items_[k];
          }
          props_.borders = std::move(joined);
        }
        in_pbdr_ = false;
        break;
      case Tag::tabs:
        in_tabs_ = false;
        break;
      case Tag::sectPr:
        if (prop_change_depth_ == 0) return end_section_properties();
        break;
      case Tag::sectPrChange:
        if (prop_change_depth_ > 0) --prop_change_depth_;
        break;
      case Tag::pPrChange:
        if (prop_change_depth_ > 0) --prop_change_depth_;
        if (saved_para_) {
          PropChange c;
          c.author = std::move(saved_para_->author);
          c.date = std::move(saved_para_->date);
          c.id = saved_para_->id;
          c.style = pstyle_;
          c.old = props_;
          prop_change_ = std::move(c);
          props_ = std::move(saved_para_->props);
          pstyle_ = std::move(saved_para_->style);
          saved_para_.reset();
        }
        break;
      case Tag::fldSimple:
        subst_.reset();
        armed_ = false;
        in_field_ = false;
        break;
      case Tag::instrText:
      case Tag::delInstrText:
        in_instr_ = false;
        break;
      case Tag::hyperlink:
        if (open_link_) {
          open_link_->end = position();
          hyperlinks_.push_back(std::move(*open_link_));
          open_link_.reset();
        }
        break;
      case Tag::tbl:
        return end_table(ev);
      case Tag::tr:
        if (tbl_depth_ == 1 && row_) {
          if (table_) table_->rows.push_back(std::move(*row_));
          row_.reset();
        }
        break;
      case Tag::tc:
        if (tbl_depth_ == 1 && cell_) {
          if (row_) row_->cells.push_back(std::move(*cell_));
          cell_.reset();
        }
        break;
      case Tag::trPr:
        in_trpr_ = false;
        break;
      case Tag::tblGrid:
        in_grid_ = false;
        break;
      case Tag::tblBorders:
        in_tbl_borders_ = false;
        break;
      case Tag::tcBorders:
        in_tc_borders_ = false;
        break;
      case Tag::tblCellMar:
        in_tbl_mar_ = false;
        break;
      case Tag::tcMar:
        in_tc_mar_ = false;
        break;
      case Tag::tblPrChange:
        if (saved_table_ && table_) {
          TablePropChange c = saved_table_->head;
          c.old = OldTableProps{table_->style, table_->borders, table_->cell_margins};
          table_->prop_change = std::move(c);
          table_->style = std::move(saved_table_->props.style);
          table_->borders = std::move(saved_table_->props.borders);
          table_->cell_margins = std::move(saved_table_->props.margins);
        }
        saved_table_.reset();
        break;
      case Tag::trPrChange:
        if (saved_row_ && row_) {
          TablePropChange c = saved_row_->head;
          OldRowProps old;
          if (row_->height) {
            old.height = row_->height->first;
            old.exact = row_->height->second;
          }
          c.old = old;
          row_->prop_change = std::move(c);
          row_->height = saved_row_->height;
        }
        saved_row_.reset();
        break;
      case Tag::tcPrChange:
        if (saved_cell_ && cell_) {
          TablePropChange c = saved_cell_->head;
          c.old = OldCellProps{cell_->width, cell_->grid_span, cell_->vmerge, cell_->borders, cell_->margins,
                               cell_->shading};
          cell_->prop_change = std::move(c);
          const OldCellProps& s = saved_cell_->props;
          cell_->width = s.width;
          cell_->grid_span = s.grid_span;
          cell_->vmerge = s.vmerge;
          cell_->borders = s.borders;
          cell_->margins = s.margins;
          cell_->shading = s.shading;
        }
        saved_cell_.reset();
        break;
      case Tag::ins:
      case Tag::del:
      case Tag::moveFrom:
      case Tag::moveTo:
        change_.reset();
        break;
      default:
        break;
    }
    return {};
  }

  Status on_empty(const Event& ev) {
    const Tag tag = tag_of(ev.name());
    if (in_run_ && raw_runs_ != nullptr) run_child(ev, true);
    switch (tag) {
      case Tag::p:
        return empty_paragraph();
      case Tag::b:
      case Tag::i:
      case Tag::u:
      case Tag::strike:
      case Tag::rFonts:
      case Tag::color:
      case Tag::highlight:
      case Tag::vertAlign:
      case Tag::lang:
      case Tag::rStyle:
        run_property(tag, ev);
        break;
      case Tag::sz:
        if (in_rpr_) rp_.size = unsigned_attr<std::uint16_t>(ev, "w:val");
        else if (in_mark_rpr_) props_.mark_size = unsigned_attr<std::uint32_t>(ev, "w:val");
        break;
      case Tag::shd:
        if (in_rpr_) rp_.shading = drop_auto_none(attr(ev, "w:fill"));
        else if (in_ppr()) props_.shading = drop_auto_none(attr(ev, "w:fill"));
        else if (tbl_depth_ == 1 && cell_ && !in_para_) cell_->shading = drop_auto_none(attr(ev, "w:fill"));
        break;
      case Tag::tab:
        if (in_tabs_) {
          tab_stop(ev);
        } else if (in_run_) {
          add_run("\t", change_);
        }
        break;
      case Tag::br:
        if (in_run_) {
          auto type = attr(ev, "w:type");
          if (type == "page") props_.page_break_after = true;
          else if (type == "column") props_.column_break_after = true;
        }
        break;
      case Tag::pStyle:
        if (in_ppr()) pstyle_ = attr(ev, "w:val");
        break;
      case Tag::jc:
        if (in_ppr()) {
          auto v = attr(ev, "w:val");
          props_.alignment.reset();
          if (v == "left" || v == "start") props_.alignment = Alignment::Left;
          else if (v == "center") props_.alignment = Alignment::Center;
          else if (v == "right" || v == "end") props_.alignment = Alignment::Right;
          else if (v == "both" || v == "justify" || v == "distribute") props_.alignment = Alignment::Justify;
        } else if (tbl_depth_ == 1 && in_trpr_ && row_) {
          row_->jc = attr(ev, "w:val");
        } else if (tbl_depth_ == 1 && table_ && !row_ && !in_para_) {
          table_->jc = attr(ev, "w:val");
        }
        break;
      case Tag::ind:
        if (in_ppr()) {
          props_.indent_left = i32_attr(ev, "w:left");
          props_.indent_right = i32_attr(ev, "w:right");
          if (auto first = i32_attr(ev, "w:firstLine")) {
            props_.indent_first = first;
          } else if (auto hanging = i32_attr(ev, "w:hanging")) {
            props_.indent_first = static_cast<std::int32_t>(-static_cast<std::int64_t>(*hanging));
          }
        }
        break;
      case Tag::spacing:
        if (in_ppr()) {
          props_.line_spacing = unsigned_attr<std::uint16_t>(ev, "w:line");
          auto rule = attr(ev, "w:lineRule");
          props_.line_rule.reset();
          if (rule == "atLeast") props_.line_rule = LineRule::AtLeast;
          else if (rule == "exact" || rule == "exactly") props_.line_rule = LineRule::Exact;
          props_.space_before = unsigned_attr<std::uint32_t>(ev, "w:before");
          props_.space_after = unsigned_attr<std::uint32_t>(ev, "w:after");
        }
        break;
      case Tag::numId:
        if (in_ppr()) props_.num_id = i32_attr(ev, "w:val");
        break;
      case Tag::ilvl:
        if (in_ppr()) props_.ilvl = i32_attr(ev, "w:val");
        break;
      case Tag::keepNext:
        if (in_ppr()) props_.keep_next = xml::val_toggle(ev);
        break;
      case Tag::pageBreakBefore:
        if (in_ppr()) props_.page_break_before = xml::val_toggle(ev);
        break;
      case Tag::contextualSpacing:
        if (in_ppr()) props_.contextual_spacing = xml::val_toggle(ev);
        break;
      case Tag::framePr:
        if (in_ppr()) {
          if (auto s = attributes_xml(ev)) props_.frame = s->substr(1);
        }
        break;
      case Tag::type:
        if (in_sectpr_) section_type_ = attr(ev, "w:val");
        break;
      case Tag::sectPr:
        // An empty one still ends its section.
        if (prop_change_depth_ == 0) {
          section_type_.reset();
          if (in_para_) holds_sectpr_ = true;
          return end_section_properties();
        }
        break;
      case Tag::top:
      case Tag::left:
      case Tag::bottom:
      case Tag::right:
      case Tag::insideH:
      case Tag::insideV:
        side(tag, ev);
        break;
      case Tag::fldChar:
        if (in_run_) field_char(ev);
        break;
      case Tag::bookmarkStart: {
        auto name = attr(ev, "w:name").value_or("");
        if (name == "_GoBack") break;
        auto id = unsigned_attr<std::uint64_t>(ev, "w:id");
        if (id) bookmark_starts_.push_back({std::move(name), *id, bookmark_pos(), {}});
        break;
      }
      case Tag::bookmarkEnd:
        if (auto id = unsigned_attr<std::uint64_t>(ev, "w:id")) bookmark_ends_.push_back({*id, bookmark_pos()});
        break;
      case Tag::commentRangeStart:
        if (in_para_) {
          if (auto id = unsigned_attr<std::uint64_t>(ev, "w:id")) comment_starts_.push_back({*id, position()});
        }
        break;
      case Tag::commentRangeEnd:
        if (in_para_) {
          if (auto id = unsigned_attr<std::uint64_t>(ev, "w:id")) comment_ends_.push_back({*id, position()});
        }
        break;
      case Tag::tblStyle:
        if (tbl_depth_ == 1 && table_) table_->style = attr(ev, "w:val");
        break;
      case Tag::tblLook:
        if (tbl_depth_ == 1 && table_) table_->look = attributes_xml(ev);
        break;
      case Tag::gridCol:
        if (tbl_depth_ == 1 && table_ && in_grid_) {
          if (auto w = unsigned_attr<std::uint32_t>(ev, "w:w")) table_->grid.push_back(*w);
        }
        break;
      case Tag::tcW:
        if (tbl_depth_ == 1 && cell_) cell_->width = unsigned_attr<std::uint32_t>(ev, "w:w");
        break;
      case Tag::gridSpan:
        if (tbl_depth_ == 1 && cell_) {
          auto span = unsigned_attr<std::uint64_t>(ev, "w:val").value_or(1);
          cell_->grid_span = span == 0 ? 1 : span;
        }
        break;
      case Tag::vMerge:
        if (tbl_depth_ == 1 && cell_) cell_->vmerge = attr(ev, "w:val") == "restart" ? VMerge::restart : VMerge::cont;
        break;
      case Tag::trHeight:
        if (tbl_depth_ == 1 && row_) {
          auto h = unsigned_attr<std::uint32_t>(ev, "w:val");
          if (h) row_->height = std::make_pair(*h, attr(ev, "w:hRule") == "exact");
          else row_->height.reset();
        }
        break;
      case Tag::cantSplit:
        if (tbl_depth_ == 1 && row_) {
          auto v = attr(ev, "w:val");
          row_->cant_split = !v || !(*v == "0" || *v == "false");
        }
        break;
      case Tag::cellIns:
      case Tag::cellDel:
        if (tbl_depth_ == 1 && cell_) {
          auto c = read_change_attrs(ev, tag == Tag::cellIns ? ChangeKind::Insert : ChangeKind::Delete);
          cell_->change = TableChange{c.author, c.date, c.id, tag == Tag::cellIns};
        }
        break;
      case Tag::ins:
      case Tag::del:
      case Tag::moveFrom:
      case Tag::moveTo:
        if (in_mark_rpr_) {
          mark_change_ = read_change_attrs(ev, change_kind(tag));
        } else if (in_trpr_ && row_ && (tag == Tag::ins || tag == Tag::del)) {
          auto c = read_change_attrs(ev, change_kind(tag));
          row_->change = TableChange{c.author, c.date, c.id, tag == Tag::ins};
        }
        break;
      case Tag::moveFromRangeStart:
      case Tag::moveToRangeStart: {
        auto name = attr(ev, "w:name").value_or("");
        auto id = unsigned_attr<std::uint64_t>(ev, "w:id").value_or(0);
        auto [it, fresh] = move_names_.emplace(std::move(name), id);
        (void)fresh;
        if (tag == Tag::moveFromRangeStart) {
          move_from_id_ = it->second;
          in_move_from_ = true;
        } else {
          move_to_id_ = it->second;
          in_move_to_ = true;
        }
        break;
      }
      case Tag::moveFromRangeEnd:
        in_move_from_ = false;
        break;
      case Tag::moveToRangeEnd:
        in_move_to_ = false;
        break;
      default:
        break;
    }
    return {};
  }

  void on_text(std::string_view text) {
    if (in_instr_) instr_buf_ += text;
    else if (in_text_ && in_para_) text_buf_ += text;
  }

  Status on_reference(std::string_view name) {
    if (in_instr_ || !(in_text_ && in_para_)) return {};
    auto r = xml::resolve_entity(name);
    if (!r) return std::unexpected(CarrelError(r.error().to_string()));
    text_buf_ += *r;
    return {};
  }

  // --- raw runs ---------------------------------------------------------
  void run_child(const Event& ev, bool empty) {
    const std::string_view name = ev.name();
    if (name == "w:pict" || name == "w:drawing" || name == "mc:AlternateContent") {
      raw_.graphic = true;
    } else if (name == "w:object" || name == "w:control") {
      raw_.object = true;
    } else if (empty) {
      std::uint32_t depth = raw_.rpr_depth;  // an empty "w:rPr" opens nothing
      classify_run_child(name, ev, depth, raw_.unmodelled);
    } else {
      classify_run_child(name, ev, raw_.rpr_depth, raw_.unmodelled);
    }
  }

  void end_raw_run(const Event& ev) {
    const std::string_view span = reader_.text().substr(raw_.begin, ev.end - raw_.begin);
    bool capture;
    if (raw_.object) {
      capture = true;
    } else if (raw_.graphic) {
      capture = true;
      for (const DrawingRecord& d : scan_drawings(span)) capture = capture && d.in_text_box;
    } else {
      capture = raw_.unmodelled && run_chars_ == raw_.offset;
    }
    if (!capture || !common::valid_utf8(span)) return;
    std::optional<TrackedChange> change;
    if (change_ && (change_->kind == ChangeKind::Insert || change_->kind == ChangeKind::Delete)) change = change_;
    raw_runs_->push_back(RawRun{std::string(span), std::move(change), para_counter_, raw_.offset});
  }

  // --- element effects -------------------------------------------------
  static ChangeKind change_kind(Tag tag) {
    switch (tag) {
      case Tag::del: return ChangeKind::Delete;
      case Tag::moveFrom: return ChangeKind::MoveFrom;
      case Tag::moveTo: return ChangeKind::MoveTo;
      default: return ChangeKind::Insert;
    }
  }

  void run_property(Tag tag, const Event& ev) {
    if (!in_rpr_) return;
    switch (tag) {
      case Tag::b: rp_.bold = xml::val_toggle(ev); break;
      case Tag::i: rp_.italic = xml::val_toggle(ev); break;
      case Tag::u: rp_.underline = read_underline(ev); break;
      case Tag::strike: rp_.strike = xml::val_toggle(ev); break;
      case Tag::rFonts:
        if (auto f = attr(ev, "w:ascii")) rp_.font = std::move(f);
        break;
      case Tag::color: rp_.color = non_empty(attr(ev, "w:val")); break;
      case Tag::highlight: rp_.highlight = non_empty(attr(ev, "w:val")); break;
      case Tag::vertAlign: rp_.vert_align = keep_script_align(attr(ev, "w:val")); break;
      case Tag::lang: rp_.lang = non_empty(attr(ev, "w:val")); break;
      case Tag::rStyle: rp_.run_style = attr(ev, "w:val"); break;
      default: break;
    }
  }

  void tab_stop(const Event& ev) {
    auto val = attr(ev, "w:val");
    if (val == "clear" || val == "bar") return;
    auto pos = unsigned_attr<std::uint32_t>(ev, "w:pos");
    if (!pos) return;
    std::uint8_t kind = 0;
    if (val == "end" || val == "right") kind = 2;
    else if (val == "center") kind = 1;
    else if (val == "decimal") kind = 3;
    props_.tab_positions.push_back(*pos);
    props_.tab_kinds.push_back(kind);
  }

  void side(Tag tag, const Event& ev) {
    if (in_pbdr_ && tag != Tag::insideH && tag != Tag::insideV) {
      auto val = attr(ev, "w:val");
      if (!val || val->empty() || *val == "none" || *val == "nil") return;
      const char letter = tag == Tag::top ? 't' : tag == Tag::left ? 'l' : tag == Tag::bottom ? 'b' : 'r';
      std::string item(1, letter);
      item += '=' + *val + ',' + attr(ev, "w:sz").value_or("4") + ',' + attr(ev, "w:space").value_or("0") + ',' +
              attr(ev, "w:color").value_or("auto");
      pbdr_items_.push_back(std::move(item));
      return;
    }
    if (tbl_depth_ != 1) return;
    if ((in_tc_borders_ && cell_) || (in_tbl_borders_ && table_)) {
      BorderSet& set = in_tc_borders_ && cell_ ? cell_->borders : table_->borders;
      if (auto* s = border_side(set, tag)) *s = read_border(ev);
      return;
    }
    if ((in_tc_mar_ && cell_) || (in_tbl_mar_ && table_)) {
      std::optional<CellMargins>& m = in_tc_mar_ && cell_ ? cell_->margins : table_->cell_margins;
      if (!m) m = CellMargins{};
      if (auto* s = margin_side(*m, tag)) *s = unsigned_attr<std::uint32_t>(ev, "w:w").value_or(0);
    }
  }

  void field_char(const Event& ev) {
    auto type = attr(ev, "w:fldCharType");
    if (type == "begin") {
      if (field_depth_ > 0) {
        ++field_depth_;
        return;
      }
      instr_buf_.clear();
      in_field_ = true;
      field_depth_ = 1;
      subst_.reset();
      armed_ = false;
      subst_count_ = 0;
    } else if (type == "separate") {
      if (field_depth_ != 1) return;
      if (auto ch = page_field_char(instr_buf_)) {
        subst_ = ch;
        armed_ = true;
      } else {
        open_field_ = SpanRecord{instr_buf_, field_counter_++, position(), {}};
      }
    } else if (type == "end") {
      if (field_depth_ == 1) {
        subst_.reset();
        if (open_field_) {
          open_field_->end = position();
          fields_.push_back(std::move(*open_field_));
          open_field_.reset();
        }
        in_field_ = false;
        armed_ = false;
      }
      if (field_depth_ > 0) --field_depth_;
    }
  }

  TablePropChange change_head(const Event& ev) {
    TablePropChange c;
    c.author = attr(ev, "w:author").value_or("");
    c.date = attr(ev, "w:date").value_or("");
    c.id = unsigned_attr<std::uint64_t>(ev, "w:id").value_or(0);
    return c;
  }

  std::expected<BodyImportResult, CarrelError> finish() {
    BodyImportResult out;
    out.top_paragraphs = top_paras_;
    out.cell_paragraphs = cell_paras_;
    for (const auto& s : comment_starts_) {
      auto e = std::find_if(comment_ends_.begin(), comment_ends_.end(), [&](const auto& x) { return x.id == s.id; });
      if (e != comment_ends_.end()) out.comments.push_back({s.id, s.pos, e->pos});
    }
    for (auto& b : bookmark_starts_) {
      auto e = std::find_if(bookmark_ends_.begin(), bookmark_ends_.end(), [&](const auto& x) { return x.id == b.id; });
      if (e != bookmark_ends_.end()) {
        b.end = e->pos;
        out.bookmarks.push_back(std::move(b));
      }
    }
    out.fields = std::move(fields_);
    out.hyperlinks = std::move(hyperlinks_);
    return out;
  }

  struct SavedRun {
    RunProps props;
    std::string author, date;
    std::uint64_t id = 0;
  };
  struct SavedPara {
    ParagraphProps props;
    std::optional<std::string> style;
    std::string author, date;
    std::uint64_t id = 0;
  };
  struct SavedTable {
    OldTableProps props;
    TablePropChange head;
  };
  struct SavedRow {
    std::optional<std::pair<std::uint32_t, bool>> height;
    TablePropChange head;
  };
  struct SavedCell {
    OldCellProps props;
    TablePropChange head;
  };
  struct IdPos {
    std::uint64_t id;
    TextPos pos;
  };

  struct RawState {
    std::size_t begin = 0;
    std::uint64_t offset = 0;
    std::uint32_t rpr_depth = 0;
    bool unmodelled = false, graphic = false, object = false;
  };

  Doc& doc_;
  xml::PullReader reader_;
  std::vector<RawRun>* raw_runs_;
  RawState raw_;

  bool in_para_ = false, in_run_ = false, in_rpr_ = false, in_mark_rpr_ = false, in_text_ = false,
       deleted_text_ = false, in_instr_ = false, in_sectpr_ = false, in_tabs_ = false, in_pbdr_ = false;
  std::size_t prop_change_depth_ = 0;

  ParagraphProps props_;
  std::optional<std::string> pstyle_;
  std::vector<RunValue> runs_;
  std::uint64_t run_chars_ = 0;
  std::optional<PropChange> prop_change_;
  std::optional<TrackedChange> mark_change_;
  bool holds_sectpr_ = false;
  std::optional<SavedPara> saved_para_;
  std::vector<std::string> pbdr_items_;

  RunProps rp_;
  std::optional<FormatChange> run_prop_change_;
  std::optional<SavedRun> saved_run_;
  std::optional<TrackedChange> change_;

  std::string text_buf_, instr_buf_;
  std::uint64_t para_counter_ = 0, top_paras_ = 0, cell_paras_ = 0, field_counter_ = 0, link_counter_ = 0;

  bool pending_section_end_ = false;
  TreeId section_end_block_;
  std::optional<std::string> section_type_;

  std::uint64_t field_depth_ = 0;
  bool in_field_ = false, armed_ = false;
  std::optional<char32_t> subst_;
  std::uint64_t subst_count_ = 0;
  std::optional<SpanRecord> open_field_, open_link_;
  std::vector<SpanRecord> fields_, hyperlinks_;
  std::vector<BookmarkRange> bookmark_starts_;
  std::vector<IdPos> bookmark_ends_, comment_starts_, comment_ends_;

  std::unordered_map<std::string, std::uint64_t> move_names_;
  bool in_move_from_ = false, in_move_to_ = false;
  std::uint64_t move_from_id_ = 0, move_to_id_ = 0;

  std::uint64_t tbl_depth_ = 0;
  std::optional<TableRecord> table_;
  std::optional<RowRecord> row_;
  std::optional<CellRecord> cell_;
  std::vector<ParagraphValue> cell_paragraphs_;
  bool nested_ = false;
  std::size_t nested_begin_ = 0;
  bool in_trpr_ = false, in_grid_ = false, in_tbl_borders_ = false, in_tc_borders_ = false, in_tbl_mar_ = false,
       in_tc_mar_ = false;
  std::optional<SavedTable> saved_table_;
  std::optional<SavedRow> saved_row_;
  std::optional<SavedCell> saved_cell_;
};

}  // namespace

std::expected<BodyImportResult, CarrelError> import_body(Doc& doc, std::string_view xml,
                                                         std::vector<RawRun>* raw_runs) {
  BodyWalker walker(doc, xml, raw_runs);
  return walker.run();
}

}  // namespace quillet::carrel
