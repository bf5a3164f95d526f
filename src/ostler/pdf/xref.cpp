#include "ostler/pdf/xref.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "ostler/pdf/parser.hpp"

namespace quillet::ostler::pdf {

namespace {

MetadataError fail(std::string message) { return MetadataError::format(std::move(message)); }

// Reads a token, turning "no token" into nullopt and passing lexical errors on.
MetadataResult<std::optional<PdfToken>> token(PdfTokenizer& t) { return t.next_token(); }

}  // namespace

const XrefEntry* XrefTable::find(std::uint32_t num) const noexcept {
  auto it = entries_.find(num);
  return it == entries_.end() ? nullptr : &it->second;
}

bool XrefTable::insert_if_empty(std::uint32_t num, const XrefEntry& entry) {
  length_ = std::max<std::uint64_t>(length_, std::uint64_t{num} + 1);
  if (entries_.size() >= kMaxXrefEntries) return false;
  return entries_.try_emplace(num, entry).second;
}

MetadataResult<std::uint64_t> find_startxref(Bytes data) {
  const std::uint64_t window = std::min<std::uint64_t>(data.size(), 1024);
  if (window <= 9) return std::unexpected(fail("startxref not found"));
  const std::uint64_t start = data.size() - window;
  std::optional<std::uint64_t> found;
  for (std::uint64_t p = start; p + 10 <= data.size(); ++p)
    if (bytes_at(data, p, "startxref")) found = p;
  if (!found) return std::unexpected(fail("startxref not found"));
  PdfTokenizer t(data, *found + 9);
  auto tok = token(t);
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (!tok->has_value() || (*tok)->as_int() == nullptr || *(*tok)->as_int() < 0)
    return std::unexpected(fail("invalid startxref offset"));
  return static_cast<std::uint64_t>(*(*tok)->as_int());
}

MetadataResult<XrefSection> parse_xref_table(Bytes data, std::uint64_t offset) {
  PdfTokenizer t(data, offset);
  auto first = token(t);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!first->has_value() || !(*first)->is_keyword(PdfKeyword::Xref)) return std::unexpected(fail("expected 'xref' keyword"));
  XrefSection section;
  for (;;) {
    t.skip_whitespace();
    const std::uint64_t p = t.pos;
    auto tok = token(t);
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (tok->has_value() && (*tok)->as_int() != nullptr) {
      const auto s = static_cast<std::uint32_t>(*(*tok)->as_int());
      auto count = token(t);
      if (!count) return std::unexpected(std::move(count.error()));
      if (!count->has_value() || (*count)->as_int() == nullptr || *(*count)->as_int() < 0)
        return std::unexpected(fail("expected xref subsection count"));
      const auto c = static_cast<std::uint32_t>(*(*count)->as_int());
      for (std::uint32_t i = 0; i < c; ++i) {
        t.skip_whitespace();
        auto off = token(t);
        if (!off) return std::unexpected(std::move(off.error()));
        if (!off->has_value() || (*off)->as_int() == nullptr || *(*off)->as_int() < 0)
          return std::unexpected(fail("expected xref entry offset"));
        auto gen = token(t);
        if (!gen) return std::unexpected(std::move(gen.error()));
        if (!gen->has_value() || (*gen)->as_int() == nullptr || *(*gen)->as_int() < 0 || *(*gen)->as_int() > 65535)
          return std::unexpected(fail("expected xref entry generation"));
        t.skip_whitespace();
        if (t.pos >= data.size()) return std::unexpected(fail("truncated xref entry"));
        const std::uint8_t kind = data[t.pos++];
        const auto o = static_cast<std::uint64_t>(*(*off)->as_int());
        const auto g = static_cast<std::uint16_t>(*(*gen)->as_int());
        if (kind == 'f') {
          section.entries.emplace_back(s + i, XrefFree{static_cast<std::uint32_t>(o), g});
        } else if (kind == 'n') {
          section.entries.emplace_back(s + i, XrefInUse{o, g});
        } else {
          return std::unexpected(fail("expected 'f' or 'n' in xref entry, got 0x" + hex_byte(kind)));
        }
      }
      continue;
    }
    if (tok->has_value() && (*tok)->is_keyword(PdfKeyword::Trailer)) {
      PdfParser parser(data, t.pos);
      auto trailer = parser.parse_object(0);
      if (!trailer) return std::unexpected(std::move(trailer.error()));
      section.trailer = std::move(*trailer);
      return section;
    }
    t.pos = p;
    return std::unexpected(fail("expected subsection start or 'trailer'"));
  }
}

MetadataResult<ByteVec> decode_xref_stream_data(const PdfDict& dict, Bytes body, DecodeBudget* budget) {
  ByteVec data;
  if (const PdfObject* filter = dict.find("Filter")) {
    if (!filter->is_name("FlateDecode"))
      return std::unexpected(MetadataError::unsupported("xref stream filter: " + debug_string(*filter)));
    auto inflated = inflate_zlib(body, budget);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    data = std::move(*inflated);
  } else {
    data.assign(body.begin(), body.end());
  }
  const PdfObject* parms = dict.find("DecodeParms");
  const PdfDict* pd = parms != nullptr ? parms->dict_of() : nullptr;
  if (pd != nullptr) {
    const PdfObject* predictor = pd->find("Predictor");
    if (predictor != nullptr && predictor->as_int() != nullptr && *predictor->as_int() >= 10) {
      const PdfObject* columns = pd->find("Columns");
      return png_predictor_decode(data, columns != nullptr && columns->as_int() != nullptr ? *columns->as_int() : 1);
    }
  }
  return data;
}

PdfObject xref_stream_trailer(const PdfDict& dict) { return PdfObject::dict(dict); }

namespace {

MetadataResult<XrefSection> parse_xref_stream(Bytes data, std::uint64_t offset, DecodeBudget* budget,
                                              std::uint64_t max_rows) {
  PdfParser parser(data, offset);
  auto indirect = parser.parse_indirect_object();
  if (!indirect) return std::unexpected(std::move(indirect.error()));
  const PdfObject& obj = indirect->object;
  const PdfDict* dict = obj.dict_of();
  if (dict == nullptr) return std::unexpected(fail("xref stream is not a stream"));
  if (const PdfObject* type = dict->find("Type"); type != nullptr && !type->is_name("XRef"))
    return std::unexpected(fail("xref stream /Type is not /XRef"));
  const PdfObject* w = dict->find("W");
  if (w == nullptr || w->as_array() == nullptr) return std::unexpected(fail("xref stream missing /W array"));
  if (w->as_array()->size() != 3) return std::unexpected(fail("xref stream /W must have 3 elements"));
  std::uint64_t widths[3];
  for (int i = 0; i < 3; ++i) {
    const PdfObject& e = (*w->as_array())[i];
    // A negative width reads nothing, like a missing one.
    widths[i] = e.as_int() != nullptr && *e.as_int() > 0 ? static_cast<std::uint64_t>(*e.as_int()) : 0;
  }
  const PdfObject* size = dict->find("Size");
  if (size == nullptr || size->as_int() == nullptr) return std::unexpected(fail("xref stream missing /Size"));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  if (const PdfObject* index = dict->find("Index")) {
    if (index->as_array() == nullptr) return std::unexpected(fail("xref stream /Index is not an array"));
    const PdfArray& a = *index->as_array();
    if (a.size() % 2 != 0) return std::unexpected(fail("xref stream /Index must have even length"));
    auto low32 = [](const PdfObject& o) { return o.as_int() != nullptr ? static_cast<std::uint32_t>(*o.as_int()) : 0u; };
    for (std::size_t i = 0; i < a.size(); i += 2) pairs.emplace_back(low32(a[i]), low32(a[i + 1]));
  } else {
    pairs.emplace_back(0, static_cast<std::uint32_t>(*size->as_int()));
  }
  const PdfStream* stream = obj.as_stream();
  if (stream == nullptr) return std::unexpected(fail("xref stream has no stream data"));
  auto rows = decode_xref_stream_data(*dict, stream->data, budget);
  if (!rows) return std::unexpected(std::move(rows.error()));

  XrefSection section;
  // Widths are bounded by the data in practice; cap them so the sum cannot wrap.
  const std::uint64_t row_len = std::min<std::uint64_t>(widths[0], 1u << 30) + std::min<std::uint64_t>(widths[1], 1u << 30) +
                                std::min<std::uint64_t>(widths[2], 1u << 30);
  auto field = [&](std::uint64_t at, std::uint64_t width) {
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < width; ++i) v = (v << 8) | (*rows)[at + i];  // wider fields keep their last 8 bytes
    return v;
  };
  std::uint64_t k = 0;
  for (const auto& [s, n] : pairs) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (section.entries.size() >= std::min<std::uint64_t>(max_rows, kMaxXrefEntries)) break;
      if (row_len > rows->size() - std::min<std::uint64_t>(k, rows->size())) break;
      const std::uint64_t type = widths[0] == 0 ? 1 : field(k, widths[0]);
      const std::uint64_t f2 = field(k + widths[0], widths[1]);
      const std::uint64_t f3 = field(k + widths[0] + widths[1], widths[2]);
      k += row_len;
      const std::uint32_t num = s + i;
      if (type == 0)
        section.entries.emplace_back(num, XrefFree{static_cast<std::uint32_t>(f2), static_cast<std::uint16_t>(f3)});
      else if (type == 1)
        section.entries.emplace_back(num, XrefInUse{f2, static_cast<std::uint16_t>(f3)});
      else if (type == 2)
        section.entries.emplace_back(num, XrefCompressed{static_cast<std::uint32_t>(f2), static_cast<std::uint32_t>(f3)});
    }
  }
  section.trailer = xref_stream_trailer(*dict);
  return section;
}

}  // namespace

MetadataResult<XrefSection> parse_xref_section(Bytes data, std::uint64_t offset, DecodeBudget* budget,
                                               std::uint64_t max_rows) {
  if (offset >= data.size())
    return std::unexpected(fail("xref offset " + std::to_string(offset) + " beyond EOF"));
  PdfTokenizer t(data, offset);
  auto tok = token(t);
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (tok->has_value() && (*tok)->is_keyword(PdfKeyword::Xref)) return parse_xref_table(data, offset);
  if (tok->has_value() && (*tok)->as_int() != nullptr) return parse_xref_stream(data, offset, budget, max_rows);
  return std::unexpected(fail("expected 'xref' or xref stream at offset " + std::to_string(offset)));
}

namespace {

MetadataResult<XrefSection> nearby_xref(Bytes data, std::uint64_t o) {
  const std::uint64_t lo = o >= 10 ? o - 10 : 0;
  const std::uint64_t hi = std::min<std::uint64_t>(data.size(), o > UINT64_MAX - 4 ? UINT64_MAX : o + 4);
  if (hi < lo || hi - lo < 4) return std::unexpected(fail("no nearby xref found"));
  for (std::uint64_t p = hi - 4 + 1; p-- > lo;) {
    if (!bytes_at(data, p, "xref")) continue;
    if (p >= 5 && bytes_at(data, p - 5, "start")) continue;
    return parse_xref_table(data, p);
  }
  return std::unexpected(fail("no nearby xref found at offset " + std::to_string(o)));
}

}  // namespace

MetadataResult<XrefChain> load_xref_chain(Bytes data, bool lenient, DecodeBudget* budget, std::uint64_t max_rows) {
  auto start = find_startxref(data);
  if (!start) return std::unexpected(std::move(start.error()));
  XrefChain chain;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t o = *start;
  bool first = true;
  while (visited.insert(o).second) {
    auto section = parse_xref_section(data, o, budget, max_rows);
    if (!section) {
      if (!lenient) return std::unexpected(std::move(section.error()));
      section = nearby_xref(data, o);
      if (!section) return std::unexpected(std::move(section.error()));
    }
    for (const auto& [num, entry] : section->entries) chain.table.insert_if_empty(num, entry);
    max_rows -= std::min<std::uint64_t>(max_rows, section->entries.size());
    if (first) chain.trailer = section->trailer;
    first = false;
    const PdfObject* prev = PdfDict::get(section->trailer, "Prev");
    if (prev == nullptr || prev->as_int() == nullptr || *prev->as_int() < 0) break;
    o = static_cast<std::uint64_t>(*prev->as_int());
  }
  if (chain.trailer.is_null()) return std::unexpected(fail("no trailer dictionary found"));
  return chain;
}

}  // namespace quillet::ostler::pdf
