#pragma once
// Document properties of a .docx: the core properties (docProps/core.xml)
// and the extended and custom ones (docProps/app.xml, docProps/custom.xml).
// Never fail: a file that is not a package, a missing or damaged part just
// gives fewer values. Values are the stored texts, trimmed of Unicode white
// space; dates and counts are not parsed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "xml/pull_reader.hpp"

namespace quillet::carrel {

struct CoreProperties {
  std::optional<std::string> title{}, subject{}, creator{}, keywords{}, last_modified_by{}, created{}, modified{};
  bool operator==(const CoreProperties&) const = default;
};

struct CustomProperty {
  std::string name;
  std::string value;
  bool operator==(const CustomProperty&) const = default;
};

struct AppCustomProperties {
  std::vector<CustomProperty> custom{};
  std::optional<std::string> pages{}, words{}, company{}, manager{};
  bool operator==(const AppCustomProperties&) const = default;
};

// `decoding` utf8_only is the manager's mode: text is taken as UTF-8
// whatever the document declares.
CoreProperties docx_core_properties(std::span<const std::uint8_t> file,
                                    xml::Decoding decoding = xml::Decoding::detect);
AppCustomProperties docx_app_custom_properties(std::span<const std::uint8_t> file,
                                               xml::Decoding decoding = xml::Decoding::detect);

// The readers over one part's bytes.
CoreProperties read_core_properties(std::span<const std::uint8_t> part, xml::Decoding decoding);
void read_app_properties(std::span<const std::uint8_t> part, xml::Decoding decoding, AppCustomProperties& out);
void read_custom_properties(std::span<const std::uint8_t> part, xml::Decoding decoding, AppCustomProperties& out);

}  // namespace quillet::carrel
