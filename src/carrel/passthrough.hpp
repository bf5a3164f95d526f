#pragma once
// Raw run passthrough: runs of a story whose content the model does not hold
// (objects, controls, charts and shapes, symbols, plain line breaks, ...) are
// kept whole as their exact XML and stand in the text as an anchor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carrel/records.hpp"
#include "xml/pull_reader.hpp"

namespace quillet::carrel {

struct RawRun {
  std::string xml;                      // from "<w:r" to "</w:r>", as written
  std::optional<TrackedChange> change;  // the w:ins / w:del it ends in
  std::uint64_t paragraph = 0;          // paragraph index, as the body import counts
  std::uint64_t offset = 0;             // characters of the paragraph before the run
  bool operator==(const RawRun&) const = default;
};

// The runs to keep, in the order they end. The body import finds them while
// it reads the story, so paragraph indexes and offsets are exactly its own;
// this runs it over a scratch document.
std::vector<RawRun> collect_raw_runs(std::string_view xml);

// A block-level content control or custom XML element around whole
// paragraphs and tables: its opening text (start tag up to the first block
// inside it) and the first and last top-level block it wraps.
struct BlockWrapper {
  std::string opening;
  std::uint64_t ordinal = 0;
  std::uint64_t first_block = 0;
  std::uint64_t last_block = 0;
  bool operator==(const BlockWrapper&) const = default;
};

// In the order the wrappers end (inner before outer). Blocks are numbered as
// the body import appends them: top-level paragraphs (a self-closing one
// too) and tables.
std::vector<BlockWrapper> collect_block_wrappers(std::string_view xml);

// The tag's attributes as XML attribute text (` name="value"` each, values
// unescaped and escaped again); none when no attribute is readable.
std::optional<std::string> attributes_xml(const xml::Event& element);

// Tracks one run's children: `depth` counts open "w:rPr"; content the model
// does not hold sets `unmodelled`.
void classify_run_child(std::string_view name, const xml::Event& element, std::uint32_t& depth, bool& unmodelled);

}  // namespace quillet::carrel
