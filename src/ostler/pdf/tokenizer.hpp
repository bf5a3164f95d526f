#pragma once
// Splits PDF object syntax into tokens. Callers read and set `pos` freely to
// look ahead or push a token back; nothing is buffered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"

namespace quillet::ostler::pdf {

enum class PdfKeyword : std::uint8_t { Obj, EndObj, Stream, EndStream, Xref, Trailer, StartXref, R, Null };

struct TokName {
  std::string bytes;
};
struct TokLiteralString {
  std::string bytes;
};
struct TokHexString {
  std::string bytes;
};
struct TokArrayStart {};
struct TokArrayEnd {};
struct TokDictStart {};
struct TokDictEnd {};

enum class PdfTokenKind : std::uint8_t {
  Bool, Int, Real, Name, LiteralString, HexString, Keyword, ArrayStart, ArrayEnd, DictStart, DictEnd
};

struct PdfToken {
  std::variant<bool, std::int64_t, double, TokName, TokLiteralString, TokHexString, PdfKeyword, TokArrayStart,
               TokArrayEnd, TokDictStart, TokDictEnd>
      value;

  [[nodiscard]] PdfTokenKind kind() const noexcept { return static_cast<PdfTokenKind>(value.index()); }
  [[nodiscard]] const std::int64_t* as_int() const noexcept { return std::get_if<1>(&value); }
  [[nodiscard]] bool is_keyword(PdfKeyword k) const noexcept {
    const auto* kw = std::get_if<6>(&value);
    return kw != nullptr && *kw == k;
  }
};

// The debug form quoted by error messages: Int(5), Keyword(EndObj), DictEnd.
std::string debug_string(const PdfToken& token);

bool is_pdf_whitespace(std::uint8_t b) noexcept;
// True when `word` stands in `data` at `at` (and fits before the end).
bool bytes_at(Bytes data, std::uint64_t at, std::string_view word) noexcept;
// A byte as two upper-case hexadecimal digits, as error messages quote it.
std::string hex_byte(std::uint8_t b);
bool is_pdf_delimiter(std::uint8_t b) noexcept;

class PdfTokenizer {
 public:
  explicit PdfTokenizer(Bytes data, std::uint64_t pos = 0) noexcept : data_(data), pos(pos) {}

  [[nodiscard]] Bytes data() const noexcept { return data_; }
  // The next token; none at the end of the data.
  MetadataResult<std::optional<PdfToken>> next_token();
  // Skips whitespace and comments; returns how many bytes.
  std::uint64_t skip_whitespace() noexcept;

 private:
  Bytes data_;

 public:
  std::uint64_t pos = 0;
};

}  // namespace quillet::ostler::pdf
