#include "ostler/pdf/decode.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"
#include "ostler/pdf/tokenizer.hpp"

namespace quillet::ostler::pdf {

namespace {

// An Int entry of a parameter dictionary (a Dict, or a Stream's dictionary).
std::optional<std::int64_t> parm_int(const PdfObject* parms, std::string_view key) {
  if (parms == nullptr) return std::nullopt;
  const PdfObject* v = PdfDict::get(*parms, key);
  if (v == nullptr || v->as_int() == nullptr) return std::nullopt;
  return *v->as_int();
}

// Output charged to the budget once a decoder succeeds.
MetadataResult<ByteVec> charge(ByteVec out, DecodeBudget* budget, const char* prefix, std::uint64_t limit) {
  if (budget != nullptr && !budget->take(out.size()))
    return std::unexpected(MetadataError::format(std::string(prefix) + output_limit_text(limit)));
  return out;
}

bool passes_through(std::string_view name) {
  return name == "DCTDecode" || name == "DCT" || name == "CCITTFaxDecode" || name == "CCF" || name == "JPXDecode" ||
         name == "JBIG2Decode" || name == "Crypt";
}

MetadataResult<ByteVec> run_chain(const std::vector<std::string>& names, const std::vector<std::optional<PdfObject>>& parms,
                                  std::size_t count, Bytes data, DecodeBudget* budget) {
  ByteVec bytes(data.begin(), data.end());
  for (std::size_t i = 0; i < count; ++i) {
    // Image and Crypt filters pass the data through: skipping them saves a copy
    // each, which a long /Filter array would otherwise multiply.
    if (passes_through(names[i])) continue;
    const PdfObject* p = i < parms.size() && parms[i].has_value() ? &*parms[i] : nullptr;
    auto next = apply_stream_filter(names[i], bytes, p, budget);
    if (!next) return std::unexpected(std::move(next.error()));
    bytes = std::move(*next);
  }
  return bytes;
}

}  // namespace

std::vector<std::string> stream_filter_names(const PdfObject& stream) {
  std::vector<std::string> names;
  const PdfObject* f = PdfDict::get(stream, "Filter");
  if (f == nullptr) return names;
  if (const auto* n = f->as_name()) {
    names.push_back(n->bytes);
  } else if (const auto* a = f->as_array()) {
    for (const auto& item : *a)
      if (const auto* n2 = item.as_name()) names.push_back(n2->bytes);
  }
  return names;
}

std::vector<std::optional<PdfObject>> stream_decode_parms(const PdfObject& stream, std::size_t filter_count) {
  std::vector<std::optional<PdfObject>> out;
  const PdfObject* p = PdfDict::get(stream, "DecodeParms");
  if (p != nullptr && p->as_array() != nullptr) {
    for (const auto& item : *p->as_array()) {
      if (item.is_null())
        out.emplace_back(std::nullopt);
      else
        out.emplace_back(pdf_object_clone(item));
    }
    return out;
  }
  out.resize(filter_count);
  if (p != nullptr && p->as_dict() != nullptr && filter_count > 0) out[0] = pdf_object_clone(*p);
  return out;
}

MetadataResult<ByteVec> decode_pdf_stream(const PdfObject& stream, Bytes data, DecodeBudget* budget) {
  const auto names = stream_filter_names(stream);
  const auto parms = stream_decode_parms(stream, names.size());
  return run_chain(names, parms, names.size(), data, budget);
}

MetadataResult<ByteVec> decode_pdf_stream_except_last(const PdfObject& stream, Bytes data, DecodeBudget* budget) {
  const auto names = stream_filter_names(stream);
  if (names.size() < 2) return ByteVec(data.begin(), data.end());
  const auto parms = stream_decode_parms(stream, names.size());
  return run_chain(names, parms, names.size() - 1, data, budget);
}

MetadataResult<ByteVec> decode_stream_object(const PdfObject& stream, DecodeBudget* budget) {
  const PdfStream* s = stream.as_stream();
  if (s == nullptr) return ByteVec{};
  return decode_pdf_stream(stream, s->data, budget);
}

MetadataResult<ByteVec> apply_stream_filter(std::string_view name, Bytes data, const PdfObject* parms,
                                            DecodeBudget* budget) {
  if (name == "FlateDecode" || name == "Fl") return flate_decode(data, parms, budget);
  if (name == "LZWDecode" || name == "LZW") return lzw_decode(data, parms, budget);
  if (name == "ASCII85Decode" || name == "A85") return ascii85_decode(data, budget);
  if (name == "ASCIIHexDecode" || name == "AHx") return ascii_hex_decode(data);
  if (name == "RunLengthDecode" || name == "RL") return run_length_decode(data, budget);
  if (passes_through(name)) return ByteVec(data.begin(), data.end());
  return std::unexpected(MetadataError::unsupported("unknown filter: " + common::utf8_lossy(name)));
}

namespace {

// The predictor a Flate or LZW stream's parameters ask for, applied to its output.
MetadataResult<ByteVec> apply_predictor(ByteVec bytes, const PdfObject* parms) {
  const auto predictor = parm_int(parms, "Predictor");
  if (!predictor) return bytes;
  if (*predictor == 2)
    return tiff_predictor_decode(bytes, parm_int(parms, "Columns").value_or(1), parm_int(parms, "Colors").value_or(1));
  if (*predictor >= 10) return png_predictor_decode(bytes, parm_int(parms, "Columns").value_or(1));
  return bytes;
}

}  // namespace

MetadataResult<ByteVec> flate_decode(Bytes data, const PdfObject* parms, DecodeBudget* budget) {
  auto inflated = inflate_zlib(data, budget);
  if (!inflated) return inflated;
  return apply_predictor(std::move(*inflated), parms);
}

MetadataResult<ByteVec> lzw_decode(Bytes data, const PdfObject* parms, DecodeBudget* budget) {
  const std::uint64_t limit = decode_output_limit(budget);
  const bool early_change = parm_int(parms, "EarlyChange").value_or(1) == 1;
  // Codes are 12 bits at most, so the table stops at 4096 entries: later
  // entries could never be addressed. Each entry links to its prefix.
  struct Entry {
    std::int32_t prefix;
    std::uint32_t length;
    std::uint8_t last;
    std::uint8_t first;
  };
  constexpr std::uint32_t kMaxEntries = 4096;
  std::vector<Entry> table(kMaxEntries);
  for (std::uint32_t i = 0; i < 256; ++i) table[i] = Entry{-1, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
  table[256] = table[257] = Entry{-1, 0, 0, 0};
  std::uint32_t length = 258;
  std::uint32_t width = 9;
  std::int32_t previous = -1;
  ByteVec out;
  std::uint64_t bit_pos = 0;
  const std::uint64_t total_bits = std::uint64_t{data.size()} * 8;

  auto emit = [&](std::uint32_t code) {
    const std::uint32_t n = table[code].length;
    const std::size_t at = out.size();
    out.resize(at + n);
    std::int32_t c = static_cast<std::int32_t>(code);
    for (std::size_t i = at + n; i > at; --i) {
      out[i - 1] = table[c].last;
      c = table[c].prefix;
    }
  };

  while (bit_pos + width <= total_bits) {
    std::uint32_t code = 0;
    for (std::uint32_t i = 0; i < width; ++i, ++bit_pos)
      code = (code << 1) | ((data[bit_pos >> 3] >> (7 - (bit_pos & 7))) & 1u);
    if (code == 256) {
      length = 258;
      width = 9;
      previous = -1;
      continue;
    }
    if (code == 257) break;
    std::uint8_t first;
    std::uint64_t add;
    if (code < length) {
      first = table[code].first;
      add = table[code].length;
    } else if (code == length) {
      if (previous < 0) return std::unexpected(MetadataError::format("LZW: code before any output"));
      first = table[previous].first;
      add = std::uint64_t{table[previous].length} + 1;
    } else {
      return std::unexpected(MetadataError::format("LZW: invalid code " + std::to_string(code)));
    }
    if (out.size() + add > limit) return std::unexpected(MetadataError::format("LZW: " + output_limit_text(limit)));
    if (code < length) {
      emit(code);
    } else {
      emit(static_cast<std::uint32_t>(previous));
      out.push_back(first);
    }
    if (previous >= 0) {
      if (length < kMaxEntries) {
        table[length] = Entry{previous, table[previous].length + 1, first, table[previous].first};
        ++length;
      }
      if (width < 12) {
        const std::uint32_t grow_at = (1u << width) - (early_change ? 1u : 0u);
        if (length >= grow_at) ++width;
      }
    }
    previous = static_cast<std::int32_t>(code);
  }
  auto charged = charge(std::move(out), budget, "LZW: ", limit);
  if (!charged) return charged;
  const auto predictor = parm_int(parms, "Predictor");
  if (predictor && *predictor >= 10) return png_predictor_decode(*charged, parm_int(parms, "Columns").value_or(1));
  if (predictor && *predictor == 2)
    return tiff_predictor_decode(*charged, parm_int(parms, "Columns").value_or(1), parm_int(parms, "Colors").value_or(1));
  return charged;
}

MetadataResult<ByteVec> ascii85_decode(Bytes data, DecodeBudget* budget) {
  const std::uint64_t limit = decode_output_limit(budget);
  ByteVec out;
  std::uint64_t value = 0;
  int digits = 0;
  auto too_big = [&] { return MetadataError::format("ASCII85: " + output_limit_text(limit)); };
  for (const std::uint8_t b : data) {
    if (is_pdf_whitespace(b)) continue;
    if (b == '~') break;
    if (b == 'z') {
      if (digits != 0) return std::unexpected(MetadataError::format("ASCII85: 'z' inside group"));
      if (out.size() + 4 > limit) return std::unexpected(too_big());
      out.insert(out.end(), 4, 0);
      continue;
    }
    if (b < '!' || b > 'u') return std::unexpected(MetadataError::format("ASCII85: invalid byte 0x" + hex_byte(b)));
    value = value * 85 + (b - '!');
    if (++digits == 5) {
      if (out.size() + 4 > limit) return std::unexpected(too_big());
      const auto v = static_cast<std::uint32_t>(value);
      out.push_back(static_cast<std::uint8_t>(v >> 24));
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
      value = 0;
      digits = 0;
    }
  }
  if (digits >= 2) {
    for (int i = digits; i < 5; ++i) value = value * 85 + 84;
    const auto v = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    if (out.size() + static_cast<std::size_t>(digits - 1) > limit) return std::unexpected(too_big());
    out.insert(out.end(), bytes, bytes + (digits - 1));
  }
  return charge(std::move(out), budget, "ASCII85: ", limit);
}

MetadataResult<ByteVec> ascii_hex_decode(Bytes data) {
  ByteVec out;
  out.reserve(data.size() / 2 + 1);
  int high = -1;
  for (const std::uint8_t b : data) {
    if (is_pdf_whitespace(b)) continue;
    if (b == '>') break;
    int nibble;
    if (b >= '0' && b <= '9')
      nibble = b - '0';
    else if (b >= 'a' && b <= 'f')
      nibble = b - 'a' + 10;
    else if (b >= 'A' && b <= 'F')
      nibble = b - 'A' + 10;
    else
      return std::unexpected(MetadataError::format("ASCIIHex: invalid digit 0x" + hex_byte(b)));
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<std::uint8_t>(high << 4));
  return out;
}

MetadataResult<ByteVec> run_length_decode(Bytes data, DecodeBudget* budget) {
  const std::uint64_t limit = decode_output_limit(budget);
  ByteVec out;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t len = data[i++];
    if (len == 128) break;
    if (len < 128) {
      const std::size_t n = std::size_t{len} + 1;
      if (data.size() - i < n) break;
      if (out.size() + n > limit) return std::unexpected(MetadataError::format("RunLengthDecode: " + output_limit_text(limit)));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    } else {
      if (i >= data.size()) break;
      const std::size_t n = 257 - std::size_t{len};
      if (out.size() + n > limit) return std::unexpected(MetadataError::format("RunLengthDecode: " + output_limit_text(limit)));
      out.insert(out.end(), n, data[i++]);
    }
  }
  return charge(std::move(out), budget, "RunLengthDecode: ", limit);
}

MetadataResult<ByteVec> png_predictor_decode(Bytes data, std::int64_t columns) {
  const std::uint64_t row_len = static_cast<std::uint64_t>(columns) + 1;
  if (data.empty()) return ByteVec{};
  // A /Columns of -1 wraps the row length to 0: no row fits, which is the length error.
  if (row_len == 0 || data.size() % row_len != 0)
    return std::unexpected(MetadataError::format("PNG predictor: data length " + std::to_string(data.size()) +
                                                 " not divisible by row length " + std::to_string(row_len)));
  const std::size_t width = static_cast<std::size_t>(row_len - 1);
  const std::size_t rows = data.size() / static_cast<std::size_t>(row_len);
  ByteVec out(rows * width);
  // The row before the first is all zeros.
  const ByteVec zeros(width, 0);
  const std::uint8_t* prev = zeros.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* in = data.data() + r * static_cast<std::size_t>(row_len) + 1;
    std::uint8_t* cur = out.data() + r * width;
    // One loop per filter type, so each inner loop is branch-free.
    switch (in[-1]) {
      case 1:
        if (width > 0) cur[0] = in[0];
        for (std::size_t x = 1; x < width; ++x) cur[x] = static_cast<std::uint8_t>(in[x] + cur[x - 1]);
        break;
      case 2:
        for (std::size_t x = 0; x < width; ++x) cur[x] = static_cast<std::uint8_t>(in[x] + prev[x]);
        break;
      case 3:
        if (width > 0) cur[0] = static_cast<std::uint8_t>(in[0] + prev[0] / 2);
        for (std::size_t x = 1; x < width; ++x)
          cur[x] = static_cast<std::uint8_t>(in[x] + (cur[x - 1] + prev[x]) / 2);
        break;
      case 4:
        if (width > 0) cur[0] = static_cast<std::uint8_t>(in[0] + prev[0]);  // Paeth with a = c = 0 picks b
        for (std::size_t x = 1; x < width; ++x) {
          const int a = cur[x - 1], b = prev[x], c = prev[x - 1];
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          cur[x] = static_cast<std::uint8_t>(in[x] + pred);
        }
        break;
      default:  // 0 and unknown types copy the row
        if (width > 0) std::memcpy(cur, in, width);
        break;
    }
    prev = cur;
  }
  return out;
}

ByteVec tiff_predictor_decode(Bytes data, std::int64_t columns, std::int64_t colors) {
  ByteVec out(data.begin(), data.end());
  const auto cols = static_cast<std::uint64_t>(columns);
  const auto colors_u = static_cast<std::uint64_t>(colors);
  const std::uint64_t row = cols * colors_u;  // wraps, as the format's readers do
  if (out.empty() || row == 0 || colors_u >= row) return out;
  const std::uint64_t rows = out.size() / row;
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint8_t* p = out.data() + r * row;
    for (std::uint64_t i = colors_u; i < row; ++i) p[i] = static_cast<std::uint8_t>(p[i] + p[i - colors_u]);
  }
  return out;
}

}  // namespace quillet::ostler::pdf
