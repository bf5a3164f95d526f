#include "carrel/properties.hpp"

#include "carrel/opc.hpp"
#include "common/utf8.hpp"
#include "xml/helpers.hpp"

namespace quillet::carrel {
namespace {

using xml::EventKind;

// Walks a part as tags and text pieces: a piece is the character data
// between two markup items with its references resolved, decoded (empty
// when not UTF-8) and trimmed. Stops at the end or at a reader error.
template <typename OnStart, typename OnEnd, typename OnPiece>
void walk(std::span<const std::uint8_t> part, xml::Decoding decoding, OnStart&& on_start, OnEnd&& on_end,
          OnPiece&& on_piece) {
  xml::PullReader reader(part, decoding);
  std::string piece;
  bool has_piece = false;
  auto flush = [&] {
    if (!has_piece) return;
    std::string_view trimmed;
    if (common::valid_utf8(piece)) trimmed = common::trim_white_space(piece);
    on_piece(trimmed);
    piece.clear();
    has_piece = false;
  };
  for (;;) {
    auto ev = reader.next();
    if (!ev) return;  // what was read before the error stays
    switch (ev->kind) {
      case EventKind::text:
        piece += ev->content;
        has_piece = true;
        continue;
      case EventKind::general_ref: {
        if (auto r = xml::resolve_entity(ev->content)) piece += *r;  // a malformed one stands for nothing
        has_piece = true;
        continue;
      }
      default:
        break;
    }
    flush();
    if (ev->kind == EventKind::eof) return;
    if (ev->kind == EventKind::start) on_start(*ev);
    else if (ev->kind == EventKind::end) on_end(*ev);
  }
}

void replace_if_not_empty(std::optional<std::string>* field, std::string_view piece) {
  if (field != nullptr && !piece.empty()) *field = std::string(piece);
}

std::span<const std::uint8_t> part_bytes(const OpcPackage& pkg, std::string_view name) {
  const OpcPart* p = pkg.find(name);
  return p == nullptr ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(p->data);
}

}  // namespace

CoreProperties read_core_properties(std::span<const std::uint8_t> part, xml::Decoding decoding) {
  CoreProperties out;
  std::optional<std::string>* current = nullptr;
  walk(
      part, decoding,
      [&](const xml::Event& ev) {
        const std::string_view name = xml::local_name(ev.name());
        current = name == "title"            ? &out.title
                  : name == "subject"        ? &out.subject
                  : name == "creator"        ? &out.creator
                  : name == "keywords"       ? &out.keywords
                  : name == "lastModifiedBy" ? &out.last_modified_by
                  : name == "created"        ? &out.created
                  : name == "modified"       ? &out.modified
                                             : nullptr;
      },
      [&](const xml::Event&) { current = nullptr; },
      [&](std::string_view piece) { replace_if_not_empty(current, piece); });
  return out;
}

void read_app_properties(std::span<const std::uint8_t> part, xml::Decoding decoding, AppCustomProperties& out) {
  std::size_t depth = 0;
  std::optional<std::string>* current = nullptr;
  walk(
      part, decoding,
      [&](const xml::Event& ev) {
        current = nullptr;
        if (depth == 1) {
          const std::string_view name = xml::local_name(ev.name());
          current = name == "Pages"     ? &out.pages
                    : name == "Words"   ? &out.words
                    : name == "Company" ? &out.company
                    : name == "Manager" ? &out.manager
                                        : nullptr;
        }
        ++depth;
      },
      [&](const xml::Event&) {
        if (depth > 0) --depth;
        current = nullptr;
      },
      [&](std::string_view piece) { replace_if_not_empty(current, piece); });
}

void read_custom_properties(std::span<const std::uint8_t> part, xml::Decoding decoding, AppCustomProperties& out) {
  std::optional<std::string> pending;
  std::string value;
  walk(
      part, decoding,
      [&](const xml::Event& ev) {
        if (xml::local_name(ev.name()) != "property") return;
        pending.reset();
        value.clear();
        auto attrs = ev.attributes();
        std::expected<xml::Attribute, xml::XmlError> a = std::unexpected(xml::XmlError(xml::ErrorKind::syntax, 0, ""));
        while (attrs.next(a)) {
          if (!a || xml::local_name(a->name) != "name") continue;
          auto v = a->normalized_value();
          if (!v || !common::valid_utf8(*v)) continue;
          std::string_view trimmed = common::trim_white_space(*v);
          if (trimmed.empty()) continue;
          pending = std::string(trimmed);
          break;
        }
      },
      [&](const xml::Event& ev) {
        if (xml::local_name(ev.name()) != "property" || !pending) return;
        if (!value.empty()) out.custom.push_back({std::move(*pending), std::move(value)});
        value.clear();
        pending.reset();
      },
      [&](std::string_view piece) {
        if (pending) value += piece;
      });
}

CoreProperties docx_core_properties(std::span<const std::uint8_t> file, xml::Decoding decoding) {
  auto pkg = open_opc_package(file);
  if (!pkg) return {};
  return read_core_properties(part_bytes(*pkg, "docProps/core.xml"), decoding);
}

AppCustomProperties docx_app_custom_properties(std::span<const std::uint8_t> file, xml::Decoding decoding) {
  AppCustomProperties out;
  auto pkg = open_opc_package(file);
  if (!pkg) return out;
  read_app_properties(part_bytes(*pkg, "docProps/app.xml"), decoding, out);
  read_custom_properties(part_bytes(*pkg, "docProps/custom.xml"), decoding, out);
  return out;
}

}  // namespace quillet::carrel
