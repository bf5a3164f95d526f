#include "ostler/pdf/metadata.hpp"

#include <charconv>
#include <cstring>

#include "common/utf8.hpp"
#include "ostler/pdf/metadata_values.hpp"

namespace quillet::ostler::pdf {

namespace {

MetadataError no_root() { return MetadataError::format("trailer missing /Root"); }

std::uint32_t part_number(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 1;
  return v;
}

std::int64_t int_or(const PdfObject& dict, std::string_view key, std::int64_t fallback) {
  const PdfObject* v = PdfDict::get(dict, key);
  return v != nullptr && v->as_int() != nullptr ? *v->as_int() : fallback;
}

bool is_short_version(std::string_view v) {
  return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

}  // namespace

std::optional<std::string> info_text_entry(const PdfObject& info, const PdfDocument& doc, std::string_view key) {
  const PdfObject* v = PdfDict::get(info, key);
  if (v == nullptr) return std::nullopt;
  auto resolved = doc.resolve_or_none(*v);
  if (!resolved || resolved->as_string() == nullptr) return std::nullopt;
  const std::string text = decode_pdf_text_string(resolved->as_string()->bytes);
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<PdfPageBoxes> page_boxes(const std::vector<PdfPage>& pages) {
  std::vector<PdfPageBoxes> out;
  out.reserve(pages.size());
  for (const PdfPage& p : pages) {
    PdfPageBoxes b;
    b.bleed_box = rect_from_object(PdfDict::get(p.page, "BleedBox"));
    b.trim_box = rect_from_object(PdfDict::get(p.page, "TrimBox"));
    b.art_box = rect_from_object(PdfDict::get(p.page, "ArtBox"));
    b.media_box = p.media_box;
    b.crop_box = p.crop_box;
    b.rotate = p.rotate;
    out.push_back(b);
  }
  return out;
}

std::optional<PdfConformance> xmp_conformance(std::string_view xmp) {
  if (auto part = xmp_property_value(xmp, "pdfaid:part"))
    return PdfA{part_number(*part), xmp_property_value(xmp, "pdfaid:conformance").value_or("B")};
  if (auto x = xmp_property_value(xmp, "pdfxid:GTS_PDFXVersion")) return PdfX{*x};
  if (auto x = xmp_property_value(xmp, "pdfx:GTS_PDFXVersion")) return PdfX{*x};
  if (auto ua = xmp_property_value(xmp, "pdfuaid:part")) return PdfUA{part_number(*ua)};
  if (auto e = xmp_property_value(xmp, "pdfe:ISO_PDFEVersion")) return PdfE{*e};
  if (auto vt = xmp_property_value(xmp, "pdfvtid:GTS_PDFVTVersion")) return PdfVT{*vt};
  return std::nullopt;
}

std::string encryption_description(const std::string& filter, std::optional<std::int64_t> v, std::int64_t key_length) {
  if (!v || *v == 0) return "Undocumented";
  switch (*v) {
    case 1: return filter + " V1 (RC4 40-bit)";
    case 2: return filter + " V2 (RC4 " + std::to_string(key_length) + "-bit)";
    case 3: return filter + " V3 (unpublished)";
    case 4: return filter + " V4 (AES-128 or RC4)";
    case 5: return filter + " V5 (AES-256)";
    default: return filter + " V" + std::to_string(*v);
  }
}

MetadataResult<PdfMetadata> PdfDocument::metadata() const {
  PdfMetadata m;
  // 1. Information dictionary.
  if (const PdfObject* info_ref = PdfDict::get(trailer, "Info")) {
    auto info = resolve(*info_ref);
    if (!info) return std::unexpected(std::move(info.error()));
    m.title = info_text_entry(*info, *this, "Title");
    m.author = info_text_entry(*info, *this, "Author");
    m.subject = info_text_entry(*info, *this, "Subject");
    m.keywords = info_text_entry(*info, *this, "Keywords");
    m.creator = info_text_entry(*info, *this, "Creator");
    m.producer = info_text_entry(*info, *this, "Producer");
    m.creation_date = info_text_entry(*info, *this, "CreationDate");
    m.mod_date = info_text_entry(*info, *this, "ModDate");
    if (const PdfObject* trapped = PdfDict::get(*info, "Trapped"))
      if (auto t = trapped->as_name_text()) m.trapped = std::string(*t);
  }
  // 2. XMP packet.
  const PdfObject* root = PdfDict::get(trailer, "Root");
  if (root == nullptr) return std::unexpected(no_root());
  auto catalog = resolve(*root);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (const PdfObject* meta = PdfDict::get(*catalog, "Metadata"); meta != nullptr && catalog->dict_of() != nullptr) {
    auto stream = resolve(*meta);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (const PdfStream* s = stream->as_stream()) {
      auto decoded = decode_stream(*stream);
      m.xmp = decoded ? std::move(*decoded) : s->data;
    }
  }
  // 3-5. Versions.
  static constexpr std::string_view kMarker = "%PDF-";
  if (data.size() >= kMarker.size()) {
    const std::size_t last = std::min<std::size_t>(data.size(), 1024) - kMarker.size();
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i <= last; ++i)
      if (std::memcmp(data.data() + i, kMarker.data(), kMarker.size()) == 0) {
        at = i;
        break;
      }
    m.header_version = at ? header_pdf_version(std::string_view(reinterpret_cast<const char*>(data.data()) + *at + 5,
                                                                data.size() - *at - 5))
                          : "0.0";
  } else {
    m.header_version = "0.0";
  }
  if (auto cat = resolve_or_none(*root)) {
    if (const PdfObject* v = PdfDict::get(*cat, "Version"))
      if (auto text = v->as_name_text(); text && is_short_version(*text)) m.catalog_version = std::string(*text);
  }
  m.version = higher_pdf_version(m.header_version, m.catalog_version);
  // 6-7. Pages.
  if (auto count = page_count()) m.page_count = *count;
  auto all = pages();
  if (!all) return std::unexpected(std::move(all.error()));
  m.pages = page_boxes(*all);
  // 8. Conformance.
  if (m.xmp && common::valid_utf8(m.xmp->data(), m.xmp->size()))
    m.conformance = xmp_conformance(std::string_view(reinterpret_cast<const char*>(m.xmp->data()), m.xmp->size()));
  // 9. Encryption, reported only when the empty password opened the file.
  if (const PdfObject* enc = PdfDict::get(trailer, "Encrypt")) {
    auto dict = resolve(*enc);
    if (!dict) return std::unexpected(std::move(dict.error()));
    if (decryptor_keyed()) {
      std::string filter;
      if (const PdfObject* f = PdfDict::get(*dict, "Filter")) {
        if (auto name = f->as_name_text())
          filter = std::string(*name);
        else if (auto text = dict_text_string(*dict, "Filter"))
          filter = *text;
      }
      const PdfObject* v = PdfDict::get(*dict, "V");
      PdfEncryptionInfo info;
      info.key_length = int_or(*dict, "Length", 40);
      info.permissions = int_or(*dict, "P", 0);
      info.revision = int_or(*dict, "R", 0);
      info.description = encryption_description(
          filter, v != nullptr && v->as_int() != nullptr ? std::optional(*v->as_int()) : std::nullopt, info.key_length);
      m.encryption = std::move(info);
    }
  }
  // 10. Tagged.
  auto catalog2 = resolve(*root);
  if (!catalog2) return std::unexpected(std::move(catalog2.error()));
  if (const PdfObject* mark = PdfDict::get(*catalog2, "MarkInfo")) {
    auto info = resolve(*mark);
    if (!info) return std::unexpected(std::move(info.error()));
    if (const PdfObject* marked = PdfDict::get(*info, "Marked"); marked != nullptr && info->dict_of() != nullptr) {
      auto value = resolve_or_none(*marked);
      m.tagged = value && value->as_bool() != nullptr && *value->as_bool();
    }
  }
  // 11-12.
  auto js = has_javascript();
  if (!js) return std::unexpected(std::move(js.error()));
  m.javascript = *js;
  m.linearized = is_linearized();
  return m;
}

}  // namespace quillet::ostler::pdf
