#pragma once
// An opened PDF file. open() never fails: it reads the cross-reference
// chain, falls back to a lenient reading and then to recovery, and keys the
// standard security handler with the empty passwords. resolve() parses an
// object again from the file bytes (borrowed for the document's lifetime)
// and decrypts it. After open() the document is read-only for its callers;
// its LoadCache (decoded object streams, header index, decode budget) is
// internally locked, so one document may serve several threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/pdf/decode.hpp"
#include "ostler/pdf/load.hpp"
#include "ostler/pdf/object.hpp"
#include "ostler/pdf/security.hpp"
#include "ostler/pdf/xref.hpp"

namespace quillet::ostler::pdf {

struct PdfPage;
struct PdfMetadata;
struct PdfAnnotation;
struct PdfAcroForm;

class PdfDocument {
 public:
  static PdfDocument open(Bytes data);
  // The document borrows its bytes: a temporary buffer would die under it.
  static PdfDocument open(std::vector<std::uint8_t>&&) = delete;

  MetadataResult<PdfObject> resolve(const PdfObject& object) const;
  std::optional<PdfObject> resolve_or_none(const PdfObject& object) const;
  bool is_linearized() const;
  // A stream's decoded body, charged to this document's decode budget.
  MetadataResult<ByteVec> decode_stream(const PdfObject& stream) const;
  // Every filter but the last, likewise.
  MetadataResult<ByteVec> decode_stream_except_last(const PdfObject& stream) const;
  [[nodiscard]] bool decryptor_keyed() const noexcept { return decryptor && decryptor->is_keyed(); }

  // Page tree (page_tree.cpp).
  MetadataResult<std::uint32_t> page_count() const;
  MetadataResult<std::vector<PdfPage>> pages() const;
  MetadataResult<PdfPage> page(std::uint32_t index) const;
  // JavaScript anywhere a viewer runs it (javascript.cpp).
  MetadataResult<bool> has_javascript() const;
  // Object ids of the optional content groups off by default (optional_content.cpp).
  std::set<ObjectId> hidden_ocgs() const;
  // Annotations of one page, and of every page (annotations.cpp).
  MetadataResult<std::vector<PdfAnnotation>> page_annotations(std::uint64_t page_index) const;
  MetadataResult<std::vector<PdfAnnotation>> annotations() const;
  // The form field tree; none without /AcroForm (forms.cpp).
  MetadataResult<std::optional<PdfAcroForm>> acro_form() const;
  // The document report (metadata.cpp).
  MetadataResult<PdfMetadata> metadata() const;

  XrefTable xref;
  PdfObject trailer;
  std::optional<PdfDecryptor> decryptor;
  std::optional<std::uint32_t> encrypt_ref;
  Bytes data;

  [[nodiscard]] LoadCache& cache() const noexcept { return *cache_; }

 private:
  std::unique_ptr<LoadCache> cache_ = std::make_unique<LoadCache>();
};

PdfObject decrypt_object(const PdfDecryptor& decryptor, const PdfObject& object, std::uint32_t num,
                         std::uint16_t generation);

}  // namespace quillet::ostler::pdf
