#include "ostler/pdf/load.hpp"

#include <algorithm>
#include <cstring>

#include "ostler/pdf/parser.hpp"

namespace quillet::ostler::pdf {

struct DecodedObjectStream {
  std::optional<MetadataError> error;  // a failure of the checks or of decoding, replayed on every load
  ByteVec data;
  std::uint32_t n = 0;
  std::int64_t first = 0;
  std::optional<MetadataError> header_error;
  std::vector<std::int64_t> offsets;
};

namespace {

MetadataError fail(std::string message) { return MetadataError::format(std::move(message)); }

std::string header_text(std::uint32_t num, std::uint16_t generation) {
  return std::to_string(num) + " " + std::to_string(generation) + " obj";
}

bool well_ended(Bytes data, std::uint64_t at) {
  if (at >= data.size()) return true;
  const std::uint8_t b = data[at];
  return is_pdf_whitespace(b) || b == '(' || b == '/' || b == '<' || b == '[';
}

// A decimal run at `at`: value (when it fits in `max`), digit count and whether it has a leading zero.
struct Digits {
  std::uint64_t value = 0;
  std::uint64_t count = 0;
  bool fits = true;
};
Digits read_digits(Bytes data, std::uint64_t at, std::uint64_t max) {
  Digits d;
  while (at + d.count < data.size() && data[at + d.count] >= '0' && data[at + d.count] <= '9') {
    const std::uint64_t digit = data[at + d.count] - '0';
    if (d.fits) {
      if (d.value > (max - digit) / 10)
        d.fits = false;
      else
        d.value = d.value * 10 + digit;
    }
    ++d.count;
  }
  return d;
}

// "n g obj" at `at` with exactly one space between the parts and a well-ended
// keyword. `canonical` rejects leading zeros (the text a header search writes).
struct HeaderLine {
  std::uint32_t num;
  std::uint16_t generation;
  std::uint64_t length;
};
std::optional<HeaderLine> header_line_at(Bytes data, std::uint64_t at, bool canonical) {
  const Digits num = read_digits(data, at, UINT32_MAX);
  if (num.count == 0 || !num.fits) return std::nullopt;
  if (canonical && num.count > 1 && data[at] == '0') return std::nullopt;
  std::uint64_t p = at + num.count;
  if (p >= data.size() || data[p] != ' ') return std::nullopt;
  ++p;
  const Digits gen = read_digits(data, p, UINT16_MAX);
  if (gen.count == 0 || !gen.fits) return std::nullopt;
  if (canonical && gen.count > 1 && data[p] == '0') return std::nullopt;
  p += gen.count;
  if (p >= data.size() || data[p] != ' ') return std::nullopt;
  ++p;
  if (!bytes_at(data, p, "obj") || !well_ended(data, p + 3)) return std::nullopt;
  return HeaderLine{static_cast<std::uint32_t>(num.value), static_cast<std::uint16_t>(gen.value), p + 3 - at};
}

bool line_start(Bytes data, std::uint64_t i) { return i == 0 || data[i - 1] == '\n' || data[i - 1] == '\r'; }

std::vector<std::pair<std::uint64_t, std::uint64_t>> index_headers(Bytes data) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> index;
  for (std::uint64_t i = 0; i < data.size(); ++i) {
    if (!line_start(data, i) || data[i] < '0' || data[i] > '9') continue;
    auto h = header_line_at(data, i, true);
    // A header that ends exactly at the end of the data is not found.
    if (h && i + h->length < data.size())
      index.emplace_back(std::uint64_t{h->num} << 16 | h->generation, i);
  }
  std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return index;
}

MetadataResult<PdfObject> parse_at(Bytes data, std::uint64_t at, std::optional<std::uint32_t> want,
                                   LoadCache* cache) {
  PdfParser parser(data, at);
  if (cache != nullptr) parser.endstream_memo = &cache->endstreams;
  auto obj = parser.parse_indirect_object();
  if (!obj) return std::unexpected(std::move(obj.error()));
  if (want && obj->num != *want) return std::unexpected(fail("object number mismatch"));
  return std::move(obj->object);
}

std::shared_ptr<const DecodedObjectStream> decode_object_stream(Bytes data, const XrefEntry& entry,
                                                                std::uint32_t s, const PdfDecryptor* decryptor,
                                                                LoadCache* cache) {
  DecodeBudget* budget = cache != nullptr ? &cache->budget : nullptr;
  auto out = std::make_shared<DecodedObjectStream>();
  const auto& in_use = std::get<XrefInUse>(entry);
  PdfParser parser(data, in_use.offset);
  if (cache != nullptr) parser.endstream_memo = &cache->endstreams;
  auto indirect = parser.parse_indirect_object();
  if (!indirect) {
    out->error = std::move(indirect.error());
    return out;
  }
  const PdfObject& obj = indirect->object;
  const PdfDict* dict = obj.dict_of();
  if (dict != nullptr) {
    if (const PdfObject* type = dict->find("Type"); type != nullptr && !type->is_name("ObjStm")) {
      out->error = fail("expected /Type /ObjStm");
      return out;
    }
  }
  const PdfObject* n = dict != nullptr ? dict->find("N") : nullptr;
  if (n == nullptr || n->as_int() == nullptr) {
    out->error = fail("object stream missing /N");
    return out;
  }
  out->n = static_cast<std::uint32_t>(*n->as_int());
  const PdfObject* first = dict->find("First");
  if (first == nullptr || first->as_int() == nullptr) {
    out->error = fail("object stream missing /First");
    return out;
  }
  out->first = *first->as_int();
  const PdfStream* stream = obj.as_stream();
  if (stream == nullptr) {
    out->error = fail("object stream has no data");
    return out;
  }
  ByteVec body = stream->data;
  if (decryptor != nullptr && decryptor->is_keyed()) {
    if (auto plain = decryptor->decrypt(s, 0, body)) body = std::move(*plain);
  }
  auto decoded = decode_object_stream_data(*dict, body, budget);
  if (!decoded) {
    out->error = std::move(decoded.error());
    return out;
  }
  out->data = std::move(*decoded);
  // Header: N pairs of (object number, offset). Reading stops at the first bad pair.
  PdfTokenizer t(out->data);
  for (std::uint32_t i = 0; i < out->n; ++i) {
    auto num = t.next_token();
    if (!num) {
      out->header_error = std::move(num.error());
      break;
    }
    if (!num->has_value() || (*num)->as_int() == nullptr) {
      out->header_error = fail("invalid object stream header");
      break;
    }
    auto off = t.next_token();
    if (!off) {
      out->header_error = std::move(off.error());
      break;
    }
    if (!off->has_value() || (*off)->as_int() == nullptr || *(*off)->as_int() < 0) {
      out->header_error = fail("invalid object stream header");
      break;
    }
    out->offsets.push_back(*(*off)->as_int());
  }
  return out;
}

}  // namespace

MetadataResult<ByteVec> decode_object_stream_data(const PdfDict& dict, Bytes body, DecodeBudget* budget) {
  const PdfObject* filter = dict.find("Filter");
  if (filter == nullptr) return ByteVec(body.begin(), body.end());
  const PdfObject* single = filter;
  if (const auto* a = filter->as_array(); a != nullptr && a->size() == 1) single = &a->front();
  if (!single->is_name("FlateDecode"))
    return std::unexpected(MetadataError::unsupported("object stream filter: " + debug_string(*single)));
  return inflate_zlib(body, budget);
}

MetadataResult<PdfObject> scan_for_object(Bytes data, std::uint32_t num, std::uint16_t generation, LoadCache* cache) {
  const std::uint64_t key = std::uint64_t{num} << 16 | generation;
  std::vector<std::uint64_t> offsets;
  if (cache != nullptr) {
    std::lock_guard lock(cache->mutex_);
    if (!cache->headers_) cache->headers_ = index_headers(data);
    auto range = std::equal_range(cache->headers_->begin(), cache->headers_->end(), std::pair{key, std::uint64_t{0}},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) offsets.push_back(it->second);
  } else {
    const std::string text = header_text(num, generation);
    for (std::uint64_t i = 0; i + text.size() < data.size(); ++i)
      if (line_start(data, i) && bytes_at(data, i, text) && well_ended(data, i + text.size())) offsets.push_back(i);
  }
  for (const std::uint64_t at : offsets)
    if (auto obj = parse_at(data, at, num, cache)) return obj;
  return std::unexpected(fail("object " + std::to_string(num) + " " + std::to_string(generation) + " R not found by scan"));
}

MetadataResult<PdfObject> load_object(Bytes data, const XrefTable& xref, std::uint32_t num, std::uint16_t generation,
                                      const PdfDecryptor* decryptor, LoadCache* cache) {
  const XrefEntry* entry = xref.find(num);
  if (entry == nullptr)
    return std::unexpected(fail("object " + std::to_string(num) + " " + std::to_string(generation) + " R not in xref"));
  if (std::holds_alternative<XrefFree>(*entry)) {
    auto found = scan_for_object(data, num, generation, cache);
    return found ? std::move(found) : PdfObject::null();
  }
  if (const auto* in_use = std::get_if<XrefInUse>(entry)) {
    if (auto obj = parse_at(data, in_use->offset, num, cache)) return obj;
    const std::string text = header_text(num, generation);
    const std::uint64_t o = in_use->offset;
    const std::uint64_t lo = o >= 10 ? o - 10 : 0;
    const std::uint64_t hi = std::min<std::uint64_t>(data.size(), o > UINT64_MAX - 10 ? UINT64_MAX : o + 10);
    for (std::uint64_t i = lo; i < hi; ++i) {
      if (!bytes_at(data, i, text) || !well_ended(data, i + text.size())) continue;
      if (auto obj = parse_at(data, i, std::nullopt, cache)) return obj;
    }
    return scan_for_object(data, num, generation, cache);
  }
  const auto& compressed = std::get<XrefCompressed>(*entry);
  const std::uint32_t s = compressed.stream;
  const XrefEntry* stream_entry = xref.find(s);
  if (stream_entry == nullptr) return std::unexpected(fail("object stream " + std::to_string(s) + " not in xref"));
  if (!std::holds_alternative<XrefInUse>(*stream_entry))
    return std::unexpected(fail("object stream " + std::to_string(s) + " is not uncompressed"));

  std::shared_ptr<const DecodedObjectStream> decoded;
  if (cache != nullptr) {
    std::lock_guard lock(cache->mutex_);
    auto& slot = cache->object_streams_[s];
    if (!slot) slot = decode_object_stream(data, *stream_entry, s, decryptor, cache);
    decoded = slot;
  } else {
    decoded = decode_object_stream(data, *stream_entry, s, decryptor, nullptr);
  }
  if (decoded->error) return std::unexpected(*decoded->error);
  const std::uint32_t k = compressed.index;
  if (k >= decoded->n)
    return std::unexpected(fail("object stream index " + std::to_string(k) + " >= N " + std::to_string(decoded->n)));
  if (decoded->header_error) return std::unexpected(*decoded->header_error);
  const std::int64_t off = decoded->offsets[k];
  std::int64_t start = 0;
  if (__builtin_add_overflow(decoded->first, off, &start) || start < 0 ||
      static_cast<std::uint64_t>(start) >= decoded->data.size())
    return std::unexpected(fail("object stream offset out of range"));
  const Bytes body(decoded->data);
  PdfParser parser(body.subspan(static_cast<std::size_t>(start)));
  return parser.parse_object(0);
}

XrefChain recover_xref(Bytes data) {
  XrefChain out;
  for (std::uint64_t i = 0; i < data.size(); ++i) {
    if (!line_start(data, i) || data[i] < '0' || data[i] > '9') continue;
    if (auto h = header_line_at(data, i, false)) {
      out.table.insert_if_empty(h->num, XrefInUse{i, h->generation});
      i += h->length - 1;
    }
  }
  if (data.size() >= 8) {
    static constexpr std::string_view kTrailer = "trailer";
    std::optional<std::uint64_t> last;
    for (std::uint64_t p = 0; p + kTrailer.size() < data.size(); ++p)
      if (bytes_at(data, p, kTrailer)) last = p;
    if (last) {
      PdfParser parser(data, *last + kTrailer.size());
      if (auto t = parser.parse_object(0)) out.trailer = std::move(*t);
    }
  }
  return out;
}

}  // namespace quillet::ostler::pdf
