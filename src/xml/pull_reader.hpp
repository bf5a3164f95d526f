#pragma once
// A pull reader for XML from outside (document packages are hostile input).
//
// It hands out one markup item per `next()`: start, end and empty-element
// tags, text, CDATA, comments, the XML declaration, processing instructions,
// the document type and general references ("&name;", "&#65;"), then
// end-of-input. Every event carries the exact byte span of its markup in
// `text()`, so callers can cut raw XML out of a part without re-serialising.
//
// What it checks and what it lets through:
// - end tags must match the open start tag; an end tag with nothing open is
//   an error. Elements still open at the end of input are not an error.
// - text and further elements after the root are read like any other.
// - a reference is reported as written and never expanded; a "&" that does
//   not begin a well-formed reference stays in the text. The DOCTYPE is
//   skipped whole (its internal subset too): no entity is ever defined, so an
//   entity bomb is just text.
// - attributes are parsed only when asked for (`Event::attributes`), with
//   duplicate, missing-value and quoting checks reported per attribute.
//
// Encoding: UTF-8 by default (a leading byte-order mark is skipped, offsets
// still count it). UTF-16 (by byte-order mark, or by "<?" in UTF-16 without
// one) is converted to UTF-8 once at construction; offsets then count bytes
// of the converted text. Bytes are not validated as UTF-8: callers decode the
// pieces they keep.
//
// Zero-copy over UTF-8 input: the input must outlive the reader and its
// events. Events stay valid as long as the reader. Nothing recurses; memory
// beyond the input is 8 bytes per open element. Inputs of 4 GiB or more are
// refused. One thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::xml {

enum class ErrorKind {
  input_too_large,
  unexpected_eof,
  syntax,
  mismatched_end_tag,
  unmatched_end_tag,
  duplicate_attribute,
  attribute_without_value,
  unquoted_attribute_value,
  unclosed_attribute_value,
  invalid_reference,
};

class XmlError {
 public:
  XmlError(ErrorKind kind, std::size_t position, std::string message)
      : kind_(kind), position_(position), message_(std::move(message)) {}
  ErrorKind kind() const { return kind_; }
  // Byte offset in the reader's text where the fault was found.
  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }
  // "<message> at byte <position>"
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::size_t position_;
  std::string message_;
};

enum class EventKind { start, end, empty, text, cdata, comment, decl, pi, doctype, general_ref, eof };

struct Attribute {
  std::string_view name;       // qualified name as written ("w:val")
  std::string_view raw_value;  // between the quotes, references unresolved
  std::size_t begin = 0;       // offset of the name's first byte

  // XML 1.0 attribute-value normalization: character references and the five
  // predefined entities resolved, each tab, line feed, carriage return and
  // CR LF pair becomes one space. Any other reference, or a "&" without its
  // ";", fails.
  std::expected<std::string, XmlError> normalized_value() const;
};

// Walks the attributes of a start or empty-element tag in written order.
// Each step gives an attribute or the error of a malformed one; the walk goes
// on after an error where it can (an unclosed quote ends it).
class AttributeIter {
 public:
  AttributeIter(std::string_view tag_body, std::size_t body_offset, bool checks)
      : s_(tag_body), base_(body_offset), checks_(checks) {}
  // False at the end of the list.
  bool next(std::expected<Attribute, XmlError>& out);

 private:
  std::string_view s_;  // the tag's text after its name, up to "/>" or ">"
  std::size_t base_;
  std::size_t pos_ = 0;
  bool checks_;
  // Names seen so far, for the duplicate check: inline for the usual few,
  // so a tag's walk allocates nothing.
  std::array<std::string_view, 12> seen_inline_;
  std::size_t seen_count_ = 0;
  std::vector<std::string_view> seen_more_;
};

struct Event {
  EventKind kind = EventKind::eof;
  std::size_t begin = 0;  // offset of the first byte of the markup ("<", "&", first text byte)
  std::size_t end = 0;    // offset just past its last byte
  // start/empty: name and attributes ("w:p w:rsidR=\"00\""); end: the name;
  // text: the text as written; cdata/comment/pi/doctype: what lies between
  // the delimiters; decl: "xml version=..."; general_ref: the name between
  // "&" and ";" ("amp", "#x41").
  std::string_view content;

  // Qualified name of a start, end or empty-element tag, or a PI's target.
  std::string_view name() const;
  // Attribute walk of a start or empty-element tag; `checks` turns on the
  // duplicate-name check.
  AttributeIter attributes(bool checks = true) const;
};

// `detect` converts UTF-16 found by byte-order mark or by a UTF-16 "<?";
// `utf8_only` takes the bytes as UTF-8 whatever they declare (a UTF-16
// document then reads as bytes that are not UTF-8).
enum class Decoding { detect, utf8_only };

class PullReader {
 public:
  explicit PullReader(std::span<const std::uint8_t> bytes, Decoding decoding = Decoding::detect);
  explicit PullReader(std::string_view text, Decoding decoding = Decoding::detect);
  PullReader(const PullReader&) = delete;
  PullReader& operator=(const PullReader&) = delete;

  // The next event; after end-of-input every call gives end-of-input again.
  // After an error the reader is stuck on that error.
  std::expected<Event, XmlError> next();

  // After a start event: consumes everything up to and including its
  // matching end tag and returns that end tag's event.
  std::expected<Event, XmlError> read_to_end();

  // The text the offsets refer to (the input, or its UTF-8 conversion).
  std::string_view text() const { return text_; }
  // Offset just past the last event read (where the next one begins).
  std::size_t position() const { return pos_; }
  // Number of elements open.
  std::size_t depth() const { return open_.size(); }
  // True when the input was UTF-16 and converted.
  bool converted() const { return converted_; }

 private:
  struct Open {
    std::uint32_t offset;
    std::uint32_t size;
  };

  void init(std::string_view input, Decoding decoding);
  std::expected<Event, XmlError> fail(XmlError e);
  std::expected<Event, XmlError> read_markup();
  std::expected<Event, XmlError> read_text();

  std::string owned_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::optional<XmlError> error_;
  bool converted_ = false;
};

// The text a character reference ("#65", "#x41") or one of the five
// predefined entities ("amp", "lt", "gt", "quot", "apos") stands for; any
// other name, or a malformed or out-of-range character reference, fails.
std::expected<std::string, XmlError> resolve_reference(std::string_view name);

}  // namespace quillet::xml
