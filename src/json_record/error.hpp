#pragma once
// The error of the strict record readers, shared by both programs.
//
// A reading error is a message, the key path of the value that failed and,
// when the input was text, the 1-based line and column where reading
// stopped. Its text is "<path>: <message> at line <l> column <c>"; the path
// and its ": " are left out for failures of the record itself (a missing or
// duplicate field, a body of the wrong kind), the position for inputs that
// are not text (a parsed JSON value, a query string).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::json_record {

// How a failure is answered: malformed text (Syntax) and text that ends too
// early (Eof) are parse errors; Data is a well-formed value that does not
// read into the record.
enum class Category { Syntax, Eof, Data };

struct Position {
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // bytes since the line's start; 0 before its first byte
};

// Where in the input a value sits: object keys and array positions.
// Written as keys joined by "." with positions as "[i]": "messages[2].content".
class Path {
 public:
  void push_key(std::string_view key) { segments_.emplace_back(std::string(key)); }
  void push_index(std::uint64_t index) { segments_.emplace_back(index); }
  void pop() { segments_.pop_back(); }
  bool empty() const { return segments_.empty(); }
  std::size_t depth() const { return segments_.size(); }
  void truncate(std::size_t depth) { segments_.resize(depth); }
  std::string to_string() const;

 private:
  std::vector<std::variant<std::string, std::uint64_t>> segments_;
};

class ReadError {
 public:
  ReadError() = default;
  ReadError(Category category, std::string message, std::string path = {},
            std::optional<Position> position = std::nullopt)
      : category_(category), message_(std::move(message)), path_(std::move(path)), position_(position) {}

  Category category() const { return category_; }
  bool is_syntax() const { return category_ != Category::Data; }
  // The reader's message alone: "missing field `model`".
  const std::string& message() const { return message_; }
  // The key path ("" for the record itself).
  const std::string& path() const { return path_; }
  const std::optional<Position>& position() const { return position_; }
  // Set for an unknown key of a strict record: the key as sent.
  const std::optional<std::string>& unknown_field() const { return unknown_field_; }
  void set_unknown_field(std::string key) { unknown_field_ = std::move(key); }

  // "<message> at line <l> column <c>" (no position: the message alone).
  std::string without_path() const;
  // "<path>: " in front of without_path() when there is a path.
  std::string to_string() const;

 private:
  Category category_ = Category::Data;
  std::string message_;
  std::string path_;
  std::optional<Position> position_;
  std::optional<std::string> unknown_field_;
};

}  // namespace quillet::json_record
