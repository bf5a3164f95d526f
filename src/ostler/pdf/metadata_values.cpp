#include "ostler/pdf/metadata_values.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"

namespace quillet::ostler::pdf {

namespace {

// PDFDocEncoding where it differs from Latin-1 (ISO 32000-1 Annex D); 0xFFFD for the undefined codes.
constexpr char32_t kDocEncoding18to1F[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char32_t kDocEncoding7FtoA0[34] = {
    0xFFFD, 0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152,
    0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};

char32_t doc_encoding(std::uint8_t b) {
  if (b >= 0x18 && b <= 0x1F) return kDocEncoding18to1F[b - 0x18];
  if (b >= 0x7F && b <= 0xA0) return kDocEncoding7FtoA0[b - 0x7F];
  if (b == 0xAD) return 0xFFFD;
  return b;
}

double version_number(const std::string& text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

std::string decode_pdf_text_string(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0xFE && static_cast<std::uint8_t>(bytes[1]) == 0xFF) {
    std::vector<std::uint16_t> units((bytes.size() - 2) / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 + 2 * i]) << 8 |
                                            static_cast<std::uint8_t>(bytes[3 + 2 * i]));
    return common::utf16_lossy(units);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return common::utf8_lossy(bytes.substr(3));
  for (const char c : bytes) common::append_utf8(out, doc_encoding(static_cast<std::uint8_t>(c)));
  return out;
}

std::optional<std::string> dict_text_string(const PdfObject& object, std::string_view key) {
  const PdfObject* v = PdfDict::get(object, key);
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  const std::string text = decode_pdf_text_string(v->as_string()->bytes);
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> higher_pdf_version(const std::optional<std::string>& first,
                                              const std::optional<std::string>& second) {
  if (!first) return second;
  if (!second) return first;
  return version_number(*second) > version_number(*first) ? second : first;
}

std::optional<std::string> xmp_property_value(std::string_view xmp, std::string_view key) {
  const std::string attr = std::string(key) + "=\"";
  if (auto at = xmp.find(attr); at != std::string_view::npos) {
    const std::size_t start = at + attr.size();
    if (auto end = xmp.find('"', start); end != std::string_view::npos) return std::string(xmp.substr(start, end - start));
  }
  const std::string open = "<" + std::string(key) + ">";
  const std::string close = "</" + std::string(key) + ">";
  const auto o = xmp.find(open);
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t start = o + open.size();
  const auto c = xmp.find(close, start);
  if (c == std::string_view::npos) return std::nullopt;
  return std::string(common::trim_white_space(xmp.substr(start, c - start)));
}

std::string header_pdf_version(std::string_view after) {
  std::size_t i = 0;
  while (i < after.size() && after[i] >= '0' && after[i] <= '9') ++i;
  if (i == 0) return "0.0";
  const std::string major(after.substr(0, i));
  if (i == after.size() || after[i] != '.') return major + ".0";
  std::size_t j = i + 1;
  while (j < after.size() && after[j] >= '0' && after[j] <= '9') ++j;
  if (j == i + 1) return "0.0";
  std::uint32_t minor = 0;
  const auto digits = after.substr(i + 1, j - i - 1);
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
  if (r.ec != std::errc()) minor = 0;
  return major + "." + std::to_string(minor);
}

}  // namespace quillet::ostler::pdf
