#pragma once
// The plain records in which paragraphs travel between the DOCX import, the
// model writers and the read-back, with the key under which the model stores
// each field (mark keys of the paragraph's rich text; map keys of paragraph
// properties). Writers and read-back must hold to the same keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::carrel {

enum class ChangeKind : std::uint8_t { Insert, Delete, Format, MoveFrom, MoveTo };

// Run mark key: "ins", "del", "rfmt", "mvf", "mvt".
std::string_view change_mark_key(ChangeKind kind);

struct TrackedChange {
  ChangeKind kind = ChangeKind::Insert;
  std::string author{};  // empty when not given
  std::string date{};    // as written, empty when not given
  std::uint64_t id = 0;
  bool operator==(const TrackedChange&) const = default;
};

struct OldRunMarks {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::optional<std::uint16_t> size{};
  std::optional<std::string> color{}, font{}, highlight{}, vert_align{}, lang{};
  bool operator==(const OldRunMarks&) const = default;
};

struct FormatChange {
  std::string author{};
  std::string date{};
  std::uint64_t id = 0;
  OldRunMarks old{};
  bool operator==(const FormatChange&) const = default;
};

// One stretch of paragraph text with the same marks. Mark keys: "b", "i",
// "u", "strike", "sz", "color", "font", "hl", "va", "lang", "rstyle", "rshd";
// the change's kind key; "rfmt"; numbered markers "cmt~", "bkm~", "bkp~",
// "bkpe~", "fld~", "lnk~", "img~", "raw~" followed by the decimal number.
struct RunValue {
  std::string text{};
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::optional<std::uint16_t> size{};  // half-points
  std::optional<std::string> color{}, font{}, highlight{}, vert_align{}, lang{}, run_style{}, run_shading{};
  std::optional<TrackedChange> change{};
  std::optional<FormatChange> format_change{};
  std::vector<std::uint64_t> comments{};          // ascending
  std::vector<std::uint64_t> bookmarks{};         // ascending
  std::vector<std::uint64_t> bookmarks_before{};  // ascending
  std::vector<std::uint64_t> bookmarks_after{};   // ascending
  std::optional<std::uint64_t> field{}, link{}, image{}, raw{};
  bool operator==(const RunValue&) const = default;
};

enum class Alignment : std::uint8_t { Left, Center, Right, Justify };
enum class LineRule : std::uint8_t { AtLeast, Exact };

// Every field optional unless a flag (false by default) or a list (empty).
struct ParagraphProps {
  std::optional<Alignment> alignment{};            // "align"
  std::optional<std::uint16_t> line_spacing{};     // "lineSpacing"
  std::optional<LineRule> line_rule{};             // "lineRule"
  std::optional<std::uint32_t> space_before{};     // "spBefore"
  std::optional<std::uint32_t> space_after{};      // "spAfter"
  std::optional<std::int32_t> indent_left{};       // "indL"
  std::optional<std::int32_t> indent_right{};      // "indR"
  std::optional<std::int32_t> indent_first{};      // "indFirst"
  std::optional<std::int32_t> num_id{};            // "numId"
  std::optional<std::int32_t> ilvl{};              // "ilvl"
  std::optional<std::string> shading{};            // "shd"
  std::vector<std::uint32_t> tab_positions{};      // "tabs"
  std::vector<std::uint8_t> tab_kinds{};           // inside "tabs"
  std::optional<bool> keep_next{};                 // "keepNext"
  std::optional<bool> contextual_spacing{};        // "ctxSp"
  bool page_break_before = false;                // "pgBrkBef"
  bool page_break_after = false;                 // "pgBrkAft"
  bool section_end = false;                      // "sectEnd"
  bool continuous_section = false;               // "contSect"
  bool column_break_after = false;               // "colBrkAft"
  std::optional<std::string> frame{};              // "frame"
  std::optional<std::string> borders{};            // "pbdr"
  std::optional<std::uint32_t> mark_size{};        // "markSz"
  std::optional<std::string> section_props{};      // "sectPr"
  bool operator==(const ParagraphProps&) const = default;
};

struct PropChange {
  std::string author{};
  std::string date{};
  std::uint64_t id = 0;
  std::optional<std::string> style{};  // paragraph style before the change
  ParagraphProps old{};
  bool operator==(const PropChange&) const = default;
};

struct ParagraphValue {
  ParagraphProps props{};
  std::vector<RunValue> runs{};
  std::optional<std::string> style{};          // "style"
  std::optional<PropChange> prop_change{};     // "ppc"
  std::optional<TrackedChange> mark_change{};  // "pmark"
  bool operator==(const ParagraphValue&) const = default;
};

}  // namespace quillet::carrel
