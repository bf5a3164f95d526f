#include "carrel/blocks.hpp"

#include <fmt/format.h>

#include "carrel/containers.hpp"
#include "common/utf8.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {

std::vector<TreeId> section_end_blocks(Doc& doc, std::span<const BlockEntry> blocks) {
  std::vector<TreeId> out;
  for (const BlockEntry& e : blocks) {
    if (e.is_table) continue;
    auto map = open_block_map(doc, e.node);
    if (!map) continue;
    auto is_true = [&](std::string_view key) {
      const Value* v = doc.map_get(*map, key);
      return v != nullptr && v->as_bool() != nullptr && *v->as_bool();
    };
    if (is_true("sectEnd") || is_true("contSect")) out.push_back(e.node);
  }
  return out;
}

std::expected<ContainerId, CarrelError> text_container_of_block(Doc& doc, std::size_t n) {
  auto pos = block_position_at(doc, n);
  if (!pos) return std::unexpected(CarrelError(fmt::format("no block at index {}", n)));
  auto text = block_text_container(doc, *pos);
  if (!text) return std::unexpected(CarrelError(fmt::format("block {} has no text container", n)));
  return *text;
}

std::optional<char32_t> page_field_char(std::string_view instruction) {
  std::u32string chars;
  decode_utf8(instruction, chars);
  std::size_t i = 0;
  while (i < chars.size() && common::is_white_space(chars[i])) ++i;
  std::size_t j = i;
  while (j < chars.size() && !common::is_white_space(chars[j])) ++j;
  std::u32string_view word(chars.data() + i, j - i);
  if (word == U"PAGE") return kPageChar;
  if (word == U"NUMPAGES") return kNumPagesChar;
  return std::nullopt;
}

std::vector<std::string> section_properties_xml(std::string_view main_part) {
  if (main_part.starts_with("\xEF\xBB\xBF")) main_part.remove_prefix(3);
  std::vector<std::string> out;
  xml::PullReader reader(main_part);
  std::size_t inside_change = 0;
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == xml::EventKind::eof) break;
    const auto name = ev->name();
    if (ev->kind == xml::EventKind::start) {
      if (name == "w:sectPrChange" || name == "w:pPrChange") {
        ++inside_change;
      } else if (name == "w:sectPr") {
        const std::size_t begin = ev->begin;
        auto end = reader.read_to_end();
        if (!end) break;
        if (inside_change == 0) out.emplace_back(reader.text().substr(begin, end->end - begin));
      }
    } else if (ev->kind == xml::EventKind::end) {
      if ((name == "w:sectPrChange" || name == "w:pPrChange") && inside_change > 0) --inside_change;
    } else if (ev->kind == xml::EventKind::empty && name == "w:sectPr" && inside_change == 0) {
      out.emplace_back(reader.text().substr(ev->begin, ev->end - ev->begin));
    }
  }
  return out;
}

std::expected<void, CarrelError> store_section_properties(Doc& doc, std::string_view main_part) {
  const auto sections = section_properties_xml(main_part);
  if (sections.empty()) return {};
  if (auto r = doc.set_text_entry(doc.root(kSectPrRoot, ContainerKind::map), "final", sections.back()); !r) return r;
  const auto blocks = list_top_blocks(doc);
  const auto ends = section_end_blocks(doc, blocks);
  if (ends.size() != sections.size() - 1) return {};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    auto map = open_block_map(doc, ends[i]);
    if (!map) return std::unexpected(map.error());
    if (auto r = doc.set_text_entry(*map, "sectPr", sections[i]); !r) return r;
  }
  return {};
}

std::optional<std::string> non_auto_color(std::optional<std::string> color) {
  if (color && *color == "auto") return std::nullopt;
  return color;
}

}  // namespace quillet::carrel
