#pragma once
// XMP packet reader: a flat list of properties from the RDF/XML shapes that
// XMP writers produce, found by substring searches. Never fails: whatever
// cannot be read is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::ostler {

struct XmpSimple {
  std::string text;
  friend bool operator==(const XmpSimple&, const XmpSimple&) = default;
};
struct XmpLangAlt {
  std::vector<std::pair<std::string, std::string>> items;  // (language, text)
  friend bool operator==(const XmpLangAlt&, const XmpLangAlt&) = default;
};
struct XmpSeq {
  std::vector<std::string> items;
  friend bool operator==(const XmpSeq&, const XmpSeq&) = default;
};
struct XmpBag {
  std::vector<std::string> items;
  friend bool operator==(const XmpBag&, const XmpBag&) = default;
};
struct XmpStruct {
  std::vector<std::pair<std::string, std::string>> fields;  // (qualified name as written, text)
  friend bool operator==(const XmpStruct&, const XmpStruct&) = default;
};

using XmpValue = std::variant<XmpSimple, XmpLangAlt, XmpSeq, XmpBag, XmpStruct>;

struct XmpProperty {
  XmpValue value;
  std::string namespace_uri;  // the bare prefix when the packet does not declare it
  std::string name;
  friend bool operator==(const XmpProperty&, const XmpProperty&) = default;
};

struct NamespaceDecl {
  std::string prefix;
  std::string uri;
};

inline constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

[[nodiscard]] std::vector<XmpProperty> parse_xmp_packet(std::string_view packet);

// The five predefined entity references, in one left-to-right pass.
[[nodiscard]] std::string decode_xml_entities(std::string_view text);

// rdf:li items: (language, text) of an rdf:Alt item, and the text of a Seq or Bag item.
[[nodiscard]] std::pair<std::string, std::string> to_lang_alt_pair(std::string_view attributes, std::string_view content);
[[nodiscard]] std::string to_list_item_text(std::string_view content);

// An rdf:li as handed over: its raw attribute text and raw content.
struct XmpArrayItem {
  std::string attributes;
  std::string content;
};
// The per-item forms above over a whole array, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> xmp_lang_alt_items(std::vector<XmpArrayItem> items);
[[nodiscard]] std::vector<std::string> xmp_array_items(std::vector<XmpArrayItem> items);

// The text of the first property with this namespace and name: a Simple's
// text, the x-default (else first) LangAlt text, or a Seq/Bag's first item.
[[nodiscard]] std::optional<std::string_view> find_xmp_text(const std::vector<XmpProperty>& properties,
                                                            std::string_view namespace_uri, std::string_view name);

// One extended-XMP chunk as a JPEG APP1 segment carries it, signature optional.
struct ExtendedXmpChunk {
  std::string_view guid;
  std::uint32_t full_length = 0;
  std::uint32_t chunk_offset = 0;
  std::string_view data;
};

// The chunks' data joined in offset order; nothing when GUIDs differ, no chunk
// is usable, or the result is not UTF-8.
[[nodiscard]] std::optional<std::string> assemble_extended_xmp(const std::vector<std::string_view>& chunks);

}  // namespace quillet::ostler
