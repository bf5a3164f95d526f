#include "ostler/pdf/document.hpp"

#include <limits>

namespace quillet::ostler::pdf {

namespace {

// The lenient chain counts only when its /Root loads.
bool root_loads(Bytes data, const XrefChain& chain) {
  const PdfObject* root = PdfDict::get(chain.trailer, "Root");
  if (root == nullptr || root->as_ref() == nullptr) return false;
  return load_object(data, chain.table, root->as_ref()->num, root->as_ref()->generation, nullptr).has_value();
}

}  // namespace

PdfDocument PdfDocument::open(Bytes data) {
  PdfDocument doc;
  doc.data = data;
  DecodeBudget* budget = &doc.cache_->budget;
  XrefChain chain;
  if (auto strict = load_xref_chain(data, false, budget)) {
    chain = std::move(*strict);
  } else if (auto lenient = load_xref_chain(data, true, budget); lenient && root_loads(data, *lenient)) {
    chain = std::move(*lenient);
  } else {
    chain = recover_xref(data);
  }
  doc.xref = std::move(chain.table);
  doc.trailer = std::move(chain.trailer);

  const PdfObject* encrypt = PdfDict::get(doc.trailer, "Encrypt");
  if (encrypt == nullptr) return doc;
  PdfObject dict;
  if (const PdfRef* ref = encrypt->as_ref()) {
    doc.encrypt_ref = ref->num;
    auto loaded = load_object(data, doc.xref, ref->num, ref->generation, nullptr);
    if (!loaded) return doc;
    dict = std::move(*loaded);
  } else {
    dict = *encrypt;
  }
  auto decryptor = PdfDecryptor::create(dict, doc.trailer);
  if (!decryptor) return doc;
  if (!decryptor->authenticate_user({})) decryptor->authenticate_owner({});
  doc.decryptor = std::move(*decryptor);
  return doc;
}

PdfObject decrypt_object(const PdfDecryptor& decryptor, const PdfObject& object, std::uint32_t num,
                         std::uint16_t generation) {
  PdfObject out = object;
  // The parser bounds nesting, so this recursion is bounded too.
  struct Walk {
    const PdfDecryptor& d;
    std::uint32_t num;
    std::uint16_t gen;
    void bytes(std::string& s) const {
      auto plain = d.decrypt(num, gen, Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
      if (plain) s.assign(plain->begin(), plain->end());
    }
    void dict(PdfDict& dict) const {
      for (auto& e : dict.entries) (*this)(e.value);
    }
    void operator()(PdfObject& o) const {
      switch (o.kind()) {
        case PdfKind::String: bytes(std::get<PdfString>(o.value).bytes); break;
        case PdfKind::Array:
          for (auto& item : *o.as_array()) (*this)(item);
          break;
        case PdfKind::Dict: dict(*o.as_dict()); break;
        case PdfKind::Stream: {
          PdfStream& s = *o.as_stream();
          if (auto plain = d.decrypt(num, gen, s.data)) s.data = std::move(*plain);
          dict(s.dict);
          break;
        }
        default: break;
      }
    }
  };
  Walk{decryptor, num, generation}(out);
  return out;
}

MetadataResult<PdfObject> PdfDocument::resolve(const PdfObject& object) const {
  const PdfRef* ref = object.as_ref();
  if (ref == nullptr) return object;
  const PdfDecryptor* keyed = decryptor_keyed() ? &*decryptor : nullptr;
  auto loaded = load_object(data, xref, ref->num, ref->generation, keyed, cache_.get());
  if (!loaded) return loaded;
  if (keyed == nullptr || (encrypt_ref && *encrypt_ref == ref->num)) return loaded;
  const XrefEntry* entry = xref.find(ref->num);
  if (entry != nullptr && std::holds_alternative<XrefCompressed>(*entry)) return loaded;
  return decrypt_object(*keyed, *loaded, ref->num, ref->generation);
}

std::optional<PdfObject> PdfDocument::resolve_or_none(const PdfObject& object) const {
  auto r = resolve(object);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool PdfDocument::is_linearized() const {
  std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
  for (const auto& [num, entry] : xref.entries()) {
    if (num == 0) continue;
    const auto* in_use = std::get_if<XrefInUse>(&entry);
    if (in_use == nullptr) continue;
    const std::pair<std::uint64_t, std::uint32_t> key{in_use->offset, num};
    if (!best || key < *best) best = key;
  }
  if (!best) return false;
  auto obj = resolve(PdfObject::ref(best->second, 0));
  if (!obj) return false;
  if (PdfDict::get(*obj, "Linearized") == nullptr) return false;
  const PdfObject* l = PdfDict::get(*obj, "L");
  if (l == nullptr || l->as_int() == nullptr) return true;
  return *l->as_int() >= 0 && static_cast<std::uint64_t>(*l->as_int()) == data.size();
}

MetadataResult<ByteVec> PdfDocument::decode_stream(const PdfObject& stream) const {
  const PdfStream* s = stream.as_stream();
  if (s == nullptr) return ByteVec{};
  return decode_pdf_stream(stream, s->data, &cache_->budget);
}

MetadataResult<ByteVec> PdfDocument::decode_stream_except_last(const PdfObject& stream) const {
  const PdfStream* s = stream.as_stream();
  if (s == nullptr) return ByteVec{};
  return decode_pdf_stream_except_last(stream, s->data, &cache_->budget);
}

}  // namespace quillet::ostler::pdf
