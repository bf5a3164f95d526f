#include "ostler/pdf/tokenizer.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"
#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

namespace {

MetadataError fail(std::string message) { return MetadataError::format(std::move(message)); }

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

const char* keyword_name(PdfKeyword k) {
  switch (k) {
    case PdfKeyword::Obj: return "Obj";
    case PdfKeyword::EndObj: return "EndObj";
    case PdfKeyword::Stream: return "Stream";
    case PdfKeyword::EndStream: return "EndStream";
    case PdfKeyword::Xref: return "Xref";
    case PdfKeyword::Trailer: return "Trailer";
    case PdfKeyword::StartXref: return "StartXref";
    case PdfKeyword::R: return "R";
    case PdfKeyword::Null: return "Null";
  }
  return "";
}

}  // namespace

bool bytes_at(Bytes data, std::uint64_t at, std::string_view word) noexcept {
  return at <= data.size() && data.size() - at >= word.size() &&
         std::memcmp(data.data() + at, word.data(), word.size()) == 0;
}

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

bool is_pdf_whitespace(std::uint8_t b) noexcept { return b == 0 || b == 9 || b == 10 || b == 12 || b == 13 || b == 32; }

bool is_pdf_delimiter(std::uint8_t b) noexcept {
  switch (b) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return is_pdf_whitespace(b);
  }
}

std::string debug_string(const PdfToken& token) {
  switch (token.kind()) {
    case PdfTokenKind::Bool: return std::get<0>(token.value) ? "Bool(true)" : "Bool(false)";
    case PdfTokenKind::Int: return "Int(" + std::to_string(std::get<1>(token.value)) + ")";
    case PdfTokenKind::Real: return "Real(" + debug_real(std::get<2>(token.value)) + ")";
    case PdfTokenKind::Name: return "Name(" + debug_bytes(std::get<3>(token.value).bytes) + ")";
    case PdfTokenKind::LiteralString: return "LiteralString(" + debug_bytes(std::get<4>(token.value).bytes) + ")";
    case PdfTokenKind::HexString: return "HexString(" + debug_bytes(std::get<5>(token.value).bytes) + ")";
    case PdfTokenKind::Keyword: return std::string("Keyword(") + keyword_name(std::get<6>(token.value)) + ")";
    case PdfTokenKind::ArrayStart: return "ArrayStart";
    case PdfTokenKind::ArrayEnd: return "ArrayEnd";
    case PdfTokenKind::DictStart: return "DictStart";
    case PdfTokenKind::DictEnd: return "DictEnd";
  }
  return "";
}

std::uint64_t PdfTokenizer::skip_whitespace() noexcept {
  const std::uint64_t start = pos;
  const std::uint64_t n = data_.size();
  while (pos < n) {
    const std::uint8_t b = data_[pos];
    if (is_pdf_whitespace(b)) {
      ++pos;
    } else if (b == '%') {
      while (pos < n && data_[pos] != '\n' && data_[pos] != '\r') ++pos;
      if (pos < n) {
        if (data_[pos] == '\r' && pos + 1 < n && data_[pos + 1] == '\n') ++pos;
        ++pos;
      }
    } else {
      break;
    }
  }
  return pos - start;
}

MetadataResult<std::optional<PdfToken>> PdfTokenizer::next_token() {
  skip_whitespace();
  const std::uint64_t n = data_.size();
  if (pos >= n) {
    pos = n;
    return std::nullopt;
  }
  const std::uint8_t b = data_[pos];
  switch (b) {
    case '(': {
      ++pos;
      std::string out;
      int depth = 1;
      for (;;) {
        if (pos >= n) return std::unexpected(fail("unterminated literal string"));
        const std::uint8_t c = data_[pos++];
        if (c == '(') {
          ++depth;
          out.push_back('(');
        } else if (c == ')') {
          if (--depth == 0) break;
          out.push_back(')');
        } else if (c == '\\') {
          if (pos >= n) return std::unexpected(fail("unterminated escape in string"));
          const std::uint8_t e = data_[pos++];
          switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case '\n': break;
            case '\r':
              if (pos < n && data_[pos] == '\n') ++pos;
              break;
            default:
              if (e >= '0' && e <= '7') {
                unsigned v = e - '0';
                for (int k = 0; k < 2 && pos < n && data_[pos] >= '0' && data_[pos] <= '7'; ++k) v = v * 8 + (data_[pos++] - '0');
                out.push_back(static_cast<char>(v & 0xFF));
              } else {
                out.push_back(static_cast<char>(e));
              }
          }
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      return PdfToken{TokLiteralString{std::move(out)}};
    }
    case '/': {
      ++pos;
      std::string name;
      while (pos < n && !is_pdf_delimiter(data_[pos])) {
        const std::uint8_t c = data_[pos];
        if (c == '#') {
          if (n - pos < 3) {
            pos = n;
            return std::unexpected(fail("truncated name hex escape"));
          }
          const std::uint8_t h = data_[pos + 1], l = data_[pos + 2];
          pos += 3;
          if (hex_value(h) < 0) return std::unexpected(fail("invalid hex digit: 0x" + hex_byte(h)));
          if (hex_value(l) < 0) return std::unexpected(fail("invalid hex digit: 0x" + hex_byte(l)));
          name.push_back(static_cast<char>(hex_value(h) << 4 | hex_value(l)));
        } else {
          name.push_back(static_cast<char>(c));
          ++pos;
        }
      }
      return PdfToken{TokName{std::move(name)}};
    }
    case '<': {
      if (pos + 1 < n && data_[pos + 1] == '<') {
        pos += 2;
        return PdfToken{TokDictStart{}};
      }
      ++pos;
      std::string out;
      int high = -1;
      for (;;) {
        if (pos >= n) return std::unexpected(fail("unterminated hex string"));
        const std::uint8_t c = data_[pos++];
        if (is_pdf_whitespace(c)) continue;
        if (c == '>') break;
        const int v = hex_value(c);
        if (v < 0) return std::unexpected(fail("invalid hex digit: 0x" + hex_byte(c)));
        if (high < 0) {
          high = v;
        } else {
          out.push_back(static_cast<char>(high << 4 | v));
          high = -1;
        }
      }
      if (high >= 0) out.push_back(static_cast<char>(high << 4));
      return PdfToken{TokHexString{std::move(out)}};
    }
    case '>':
      if (pos + 1 < n && data_[pos + 1] == '>') {
        pos += 2;
        return PdfToken{TokDictEnd{}};
      }
      return std::unexpected(fail("unexpected '>'"));
    case '[': ++pos; return PdfToken{TokArrayStart{}};
    case ']': ++pos; return PdfToken{TokArrayEnd{}};
    default: break;
  }
  if (b == '+' || b == '-' || b == '.' || (b >= '0' && b <= '9')) {
    const std::uint64_t start = pos;
    if (b == '+' || b == '-') ++pos;
    bool dot = false;
    while (pos < n) {
      const std::uint8_t c = data_[pos];
      if (c >= '0' && c <= '9') {
        ++pos;
      } else if (c == '.' && !dot) {
        dot = true;
        ++pos;
      } else {
        break;
      }
    }
    const std::string_view text(reinterpret_cast<const char*>(data_.data() + start), pos - start);
    if (dot) {
      // strtod wants a terminated buffer and accepts "5." and ".5"; it must have a digit.
      bool has_digit = text.find_first_of("0123456789") != std::string_view::npos;
      if (!has_digit) return std::unexpected(fail("invalid real number: " + std::string(text)));
      std::string_view body = text;
      if (body[0] == '+') body.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
      if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(body).c_str(), nullptr);
      return PdfToken{d};
    }
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || (digits[0] == '-' && text[0] == '+'))
      return std::unexpected(fail("invalid integer: " + std::string(text)));
    return PdfToken{v};
  }
  // Bare word.
  const std::uint64_t start = pos;
  while (pos < n && !is_pdf_delimiter(data_[pos])) ++pos;
  if (pos == start) return std::unexpected(fail("unexpected byte 0x" + hex_byte(b) + " at offset " + std::to_string(start)));
  const std::string_view word(reinterpret_cast<const char*>(data_.data() + start), pos - start);
  if (word == "true") return PdfToken{true};
  if (word == "false") return PdfToken{false};
  static constexpr std::pair<std::string_view, PdfKeyword> kWords[] = {
      {"obj", PdfKeyword::Obj},     {"endobj", PdfKeyword::EndObj},   {"stream", PdfKeyword::Stream},
      {"endstream", PdfKeyword::EndStream}, {"xref", PdfKeyword::Xref}, {"trailer", PdfKeyword::Trailer},
      {"startxref", PdfKeyword::StartXref}, {"R", PdfKeyword::R},      {"null", PdfKeyword::Null}};
  for (const auto& [w, k] : kWords)
    if (word == w) return PdfToken{k};
  return std::unexpected(fail("unknown token: " + common::utf8_lossy(word)));
}

}  // namespace quillet::ostler::pdf
