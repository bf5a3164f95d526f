#include "carrel/comments_part.hpp"

#include <utf8proc.h>

#include <optional>
#include <unordered_map>

#include "carrel/numbers.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

using xml::EventKind;

// Upper case of one character with the full mappings that change length
// (utf8proc maps one character to one).
void append_upper(std::string& out, char32_t c) {
  switch (c) {
    case U'\u00DF': out += "SS"; return;
    case U'\uFB00': out += "FF"; return;
    case U'\uFB01': out += "FI"; return;
    case U'\uFB02': out += "FL"; return;
    case U'\uFB03': out += "FFI"; return;
    case U'\uFB04': out += "FFL"; return;
    case U'\uFB05':
    case U'\uFB06': out += "ST"; return;
    case U'\u0149': out += "\xCA\xBCN"; return;
    default: break;
  }
  common::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace

std::string initials_from_author(std::string_view author) {
  std::u32string chars;
  decode_utf8(author, chars);
  std::string out;
  int words = 0;
  bool in_word = false;
  for (char32_t c : chars) {
    if (common::is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      if (words++ < 2) append_upper(out, c);
    }
  }
  return out;
}

std::vector<ImportedComment> read_comments_part(std::string_view xml) {
  std::vector<ImportedComment> out;
  std::optional<ImportedComment> open;
  std::vector<std::string> paragraphs;
  std::string para, run;
  bool in_para = false, in_run = false;
  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) break;
    switch (ev->kind) {
      case EventKind::start: {
        const auto name = ev->name();
        if (name == "w:comment") {
          open = ImportedComment{};
          CommentRecord& c = open->record;
          if (auto id = xml::xml_attr(*ev, "w:id")) c.id = parse_unsigned(*id).value_or(0);
          c.author = xml::xml_attr(*ev, "w:author").value_or("");
          c.initials = xml::xml_attr(*ev, "w:initials").value_or("");
          c.date = xml::xml_attr(*ev, "w:date").value_or("");
          paragraphs.clear();
          in_para = in_run = false;
        } else if (name == "w:p" && open) {
          para.clear();
          if (auto pid = xml::xml_attr(*ev, "w14:paraId")) open->paragraph_ids.push_back(std::move(*pid));
          in_para = true;
        } else if (name == "w:t" && in_para) {
          run.clear();
          in_run = true;
        }
        break;
      }
      case EventKind::text:
        if (in_run && common::valid_utf8(ev->content)) run += ev->content;
        break;
      case EventKind::general_ref:
        if (in_run) {
          if (auto r = xml::resolve_entity(ev->content)) run += *r;
        }
        break;
      case EventKind::end: {
        const auto name = ev->name();
        if (name == "w:t" && in_run) {
          para += run;
          in_run = false;
        } else if (name == "w:p" && in_para) {
          paragraphs.push_back(para);
          in_para = false;
        } else if (name == "w:comment" && open) {
          CommentRecord& c = open->record;
          for (std::size_t i = 0; i < paragraphs.size(); ++i) {
            if (i > 0) c.text += '\n';
            c.text += paragraphs[i];
          }
          if (c.initials.empty()) c.initials = initials_from_author(c.author);
          out.push_back(std::move(*open));
          open.reset();
          in_para = in_run = false;
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

void apply_extended_comments(std::string_view xml, std::span<ImportedComment> comments) {
  std::unordered_map<std::string, std::uint64_t> by_paragraph;
  for (const ImportedComment& c : comments) {
    for (const std::string& pid : c.paragraph_ids) by_paragraph.insert_or_assign(pid, c.record.id);
  }
  xml::PullReader reader(xml);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) return;
    if ((ev->kind != EventKind::start && ev->kind != EventKind::empty) || ev->name() != "w15:commentEx") continue;
    auto pid = xml::xml_attr(*ev, "w15:paraId");
    auto done = xml::xml_attr(*ev, "w15:done");
    if (!pid) continue;
    auto it = by_paragraph.find(*pid);
    if (it == by_paragraph.end()) continue;
    for (ImportedComment& c : comments) {
      if (c.record.id != it->second) continue;
      c.record.resolved = done == "1" || done == "true";
      c.record.parent.reset();
      if (auto parent = xml::xml_attr(*ev, "w15:paraIdParent")) {
        if (auto p = by_paragraph.find(*parent); p != by_paragraph.end()) c.record.parent = p->second;
      }
      break;
    }
  }
}

}  // namespace quillet::carrel
