#include "ostler/pdf/parser.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace quillet::ostler::pdf {

namespace {

MetadataError fail(std::string message) { return MetadataError::format(std::move(message)); }

}  // namespace

namespace {

constexpr std::string_view kEndstream = "endstream";

// The first "endstream" at or after `start` and before `limit` (the keyword must fit before `limit`).
std::optional<std::uint64_t> search_endstream(Bytes data, std::uint64_t start, std::uint64_t limit) {
  limit = std::min<std::uint64_t>(limit, data.size());
  if (start >= limit) return std::nullopt;
  const auto* hit = static_cast<const std::uint8_t*>(
      memmem(data.data() + start, limit - start, kEndstream.data(), kEndstream.size()));
  if (hit == nullptr) return std::nullopt;
  return static_cast<std::uint64_t>(hit - data.data());
}

// The body's end: the keyword less one end of line before it, never before `start`.
StreamEnd stream_end(Bytes data, std::uint64_t start, std::uint64_t keyword) {
  std::uint64_t body_end = keyword;
  if (body_end > start && data[body_end - 1] == '\n') {
    --body_end;
    if (body_end > start && data[body_end - 1] == '\r') --body_end;
  } else if (body_end > start && data[body_end - 1] == '\r') {
    --body_end;
  }
  return StreamEnd{body_end, keyword + kEndstream.size()};
}

}  // namespace

MetadataResult<StreamEnd> find_endstream(Bytes data, std::uint64_t start) {
  const auto k = search_endstream(data, start, data.size());
  if (!k) return std::unexpected(fail("endstream not found"));
  return stream_end(data, start, *k);
}

MetadataResult<StreamEnd> EndstreamMemo::find(Bytes data, std::uint64_t start) {
  std::lock_guard lock(mutex_);
  if (known_ && start >= from_ && start <= keyword_) return stream_end(data, start, keyword_);
  if (start >= none_from_) return std::unexpected(fail("endstream not found"));
  // Nothing starts at or after none_from_, so a keyword must end before none_from_ + its length.
  const std::uint64_t limit = none_from_ == UINT64_MAX ? data.size() : none_from_ + kEndstream.size() - 1;
  const auto k = search_endstream(data, start, limit);
  if (!k) {
    none_from_ = start;
    return std::unexpected(fail("endstream not found"));
  }
  from_ = start;
  keyword_ = *k;
  known_ = true;
  return stream_end(data, start, *k);
}

MetadataResult<PdfObject> PdfParser::parse_object(std::uint32_t depth) {
  if (depth > max_depth) return std::unexpected(fail("PDF object nesting too deep"));
  const std::uint64_t p0 = tokenizer.pos;
  auto tok = tokenizer.next_token();
  if (!tok) return std::unexpected(std::move(tok.error()));
  if (!tok->has_value()) return std::unexpected(fail("unexpected end of PDF data"));
  PdfToken& t = **tok;
  switch (t.kind()) {
    case PdfTokenKind::Bool: return PdfObject::boolean(std::get<0>(t.value));
    case PdfTokenKind::Real: return PdfObject::real(std::get<2>(t.value));
    case PdfTokenKind::Name: return PdfObject::name(std::move(std::get<3>(t.value).bytes));
    case PdfTokenKind::LiteralString: return PdfObject::string(std::move(std::get<4>(t.value).bytes));
    case PdfTokenKind::HexString: return PdfObject::string(std::move(std::get<5>(t.value).bytes));
    case PdfTokenKind::Int: {
      const std::int64_t n = std::get<1>(t.value);
      const std::uint64_t p1 = tokenizer.pos;
      auto g = tokenizer.next_token();
      if (g && g->has_value() && (*g)->as_int() != nullptr) {
        const std::int64_t gen = *(*g)->as_int();
        auto r = tokenizer.next_token();
        if (r && r->has_value() && (*r)->is_keyword(PdfKeyword::R) && n >= 0 && gen >= 0 && gen <= 65535)
          return PdfObject::ref(static_cast<std::uint32_t>(n), static_cast<std::uint16_t>(gen));
      }
      tokenizer.pos = p1;
      return PdfObject::integer(n);
    }
    case PdfTokenKind::ArrayStart: return parse_array(depth);
    case PdfTokenKind::DictStart: return parse_dict(depth);
    case PdfTokenKind::Keyword:
      if (t.is_keyword(PdfKeyword::Null)) return PdfObject::null();
      [[fallthrough]];
    default:
      tokenizer.pos = p0;
      return std::unexpected(fail("unexpected token: " + debug_string(t)));
  }
}

MetadataResult<PdfObject> PdfParser::parse_array(std::uint32_t depth) {
  PdfArray items;
  for (;;) {
    const std::uint64_t p = tokenizer.pos;
    auto tok = tokenizer.next_token();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (!tok->has_value()) return std::unexpected(fail("unterminated array"));
    if ((*tok)->kind() == PdfTokenKind::ArrayEnd) break;
    tokenizer.pos = p;
    auto item = parse_object(depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return PdfObject::array(std::move(items));
}

MetadataResult<PdfObject> PdfParser::parse_dict(std::uint32_t depth) {
  PdfDict dict;
  for (;;) {
    auto tok = tokenizer.next_token();
    if (!tok) return std::unexpected(std::move(tok.error()));
    if (!tok->has_value()) return std::unexpected(fail("unterminated dictionary"));
    PdfToken& t = **tok;
    if (t.kind() == PdfTokenKind::DictEnd) break;
    if (t.kind() != PdfTokenKind::Name)
      return std::unexpected(fail("expected name key or >> in dict, got " + debug_string(t)));
    auto value = parse_object(depth + 1);
    if (!value) return std::unexpected(std::move(value.error()));
    dict.add(std::move(std::get<3>(t.value).bytes), std::move(*value));
  }
  // A stream body may follow the dictionary.
  const Bytes data = tokenizer.data();
  const std::uint64_t p = tokenizer.pos;
  tokenizer.skip_whitespace();
  if (!bytes_at(data, tokenizer.pos, "stream")) {
    tokenizer.pos = p;
    return PdfObject::dict(std::move(dict));
  }
  std::uint64_t j = tokenizer.pos + 6;
  if (j < data.size() && data[j] != '\n' && data[j] != '\r') {
    tokenizer.pos = p;
    return PdfObject::dict(std::move(dict));
  }
  if (j < data.size() && data[j] == '\r') ++j;
  if (j < data.size() && data[j] == '\n') ++j;
  const PdfObject* length = dict.find("Length");
  if (length != nullptr && length->as_int() != nullptr && *length->as_int() >= 0) {
    const auto len = static_cast<std::uint64_t>(*length->as_int());
    if (len <= data.size() - j) {
      const std::uint64_t e = j + len;
      std::uint64_t l = e;
      if (l < data.size() && data[l] == '\r') ++l;
      if (l < data.size() && data[l] == '\n') ++l;
      if (bytes_at(data, l, "endstream")) {
        tokenizer.pos = l + 9;
        return PdfObject::stream(std::move(dict), std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(j),
                                                                            data.begin() + static_cast<std::ptrdiff_t>(e)));
      }
    }
  }
  auto end = endstream_memo != nullptr ? endstream_memo->find(data, j) : find_endstream(data, j);
  if (!end) return std::unexpected(std::move(end.error()));
  tokenizer.pos = end->after;
  return PdfObject::stream(std::move(dict), std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(j),
                                                                      data.begin() + static_cast<std::ptrdiff_t>(end->body_end)));
}

MetadataResult<IndirectObject> PdfParser::parse_indirect_object() {
  auto num = tokenizer.next_token();
  if (!num) return std::unexpected(std::move(num.error()));
  if (!num->has_value() || (*num)->as_int() == nullptr || *(*num)->as_int() < 0)
    return std::unexpected(fail("expected object number"));
  auto gen = tokenizer.next_token();
  if (!gen) return std::unexpected(std::move(gen.error()));
  if (!gen->has_value() || (*gen)->as_int() == nullptr || *(*gen)->as_int() < 0 || *(*gen)->as_int() > 65535)
    return std::unexpected(fail("expected generation number"));
  auto obj = tokenizer.next_token();
  if (!obj) return std::unexpected(std::move(obj.error()));
  if (!obj->has_value() || !(*obj)->is_keyword(PdfKeyword::Obj)) return std::unexpected(fail("expected 'obj' keyword"));
  auto value = parse_object(0);
  if (!value) return std::unexpected(std::move(value.error()));
  tokenizer.skip_whitespace();
  const std::uint64_t p = tokenizer.pos;
  auto end = tokenizer.next_token();
  if (!end) return std::unexpected(std::move(end.error()));
  if (!end->has_value() || !(*end)->is_keyword(PdfKeyword::EndObj)) tokenizer.pos = p;
  return IndirectObject{static_cast<std::uint32_t>(*(*num)->as_int()), static_cast<std::uint16_t>(*(*gen)->as_int()),
                        std::move(*value)};
}

}  // namespace quillet::ostler::pdf
