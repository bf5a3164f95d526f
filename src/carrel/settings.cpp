#include "carrel/settings.hpp"

#include "carrel/attr_numbers.hpp"
#include "xml/helpers.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {
namespace {

using xml::Event;
using xml::EventKind;

}  // namespace

std::optional<std::string> read_background_color(std::string_view main_part) {
  std::optional<std::string> out;
  for_each_open_tag(main_part, [&](const Event& ev) {
    const auto name = ev.name();
    if (name == "w:body") return false;
    if (name != "w:background") return true;
    auto color = xml::xml_attr(ev, "w:color");
    if (color && !color->empty() && *color != "auto") out = std::move(color);
    return false;
  });
  return out;
}

bool read_compat_mode(std::string_view settings) {
  bool found = false;
  for_each_open_tag(settings, [&](const Event& ev) {
    const auto name = ev.name();
    if (name == "w:compatSetting") {
      if (xml::xml_attr(ev, "w:name") == "compatibilityMode") {
        auto v = xml::xml_attr(ev, "w:val");
        auto n = v ? parse_unsigned(*v, 4294967295ull) : std::nullopt;
        if (n && *n < 12) found = true;
      }
    } else if (name == "w:doNotUseHTMLParagraphAutoSpacing") {
      if (xml::val_toggle(ev)) found = true;
    }
    return !found;
  });
  return found;
}

bool read_display_background_shape(std::string_view settings) {
  bool out = false;
  for_each_open_tag(settings, [&](const Event& ev) {
    if (ev.name() != "w:displayBackgroundShape") return true;
    out = xml::val_toggle(ev);
    return false;
  });
  return out;
}

NumberingDefinitions read_numbering(std::string_view part) {
  NumberingDefinitions out;
  std::optional<std::int32_t> abstract, instance, level;
  LevelDefinition reading;
  xml::PullReader reader(part);
  for (;;) {
    auto ev = reader.next();
    if (!ev || ev->kind == EventKind::eof) break;
    const auto name = ev->name();
    if (ev->kind == EventKind::start || ev->kind == EventKind::empty) {
      if (name == "w:abstractNum") {
        abstract = i32_attr(*ev, "w:abstractNumId");
      } else if (name == "w:num") {
        instance = i32_attr(*ev, "w:numId");
      } else if (name == "w:lvl" && abstract && !instance) {
        level = i32_attr(*ev, "w:ilvl");
        reading = LevelDefinition{};
      } else if (level && name == "w:start") {
        reading.start = i32_attr(*ev, "w:val").value_or(1);
      } else if (level && name == "w:numFmt") {
        reading.num_format = xml::xml_attr(*ev, "w:val").value_or("");
      } else if (level && name == "w:lvlText") {
        reading.level_text = xml::xml_attr(*ev, "w:val").value_or("");
      } else if (level && name == "w:ind") {
        reading.indent_left = i32_attr(*ev, "w:left").value_or(0);
        reading.hanging = i32_attr(*ev, "w:hanging").value_or(0);
      } else if (instance && name == "w:abstractNumId") {
        if (auto v = i32_attr(*ev, "w:val")) out.instances[*instance] = *v;
      }
    } else if (ev->kind == EventKind::end) {
      if (name == "w:lvl") {
        if (abstract && level) out.abstracts[*abstract][*level] = reading;
        level.reset();
      } else if (name == "w:num") {
        instance.reset();
      } else if (name == "w:abstractNum") {
        abstract.reset();
      }
    }
  }
  return out;
}

}  // namespace quillet::carrel
