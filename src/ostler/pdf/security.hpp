#pragma once
// The standard security handler: checks a user or owner password against an
// /Encrypt dictionary, keeps the file key, and decrypts strings and stream
// bodies of single objects. RC4 and AES-128 per object key (revisions 2-4),
// AES-256 with the file key itself (revisions 5 and 6).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostler/byte_reader.hpp"
#include "ostler/error.hpp"
#include "ostler/pdf/object.hpp"

namespace quillet::ostler::pdf {

enum class PdfCipher : std::uint8_t { Rc4Key40, Rc4, Aes128, Aes256 };

class PdfDecryptor {
 public:
  // Fails with Unsupported for a /V other than 1, 2, 4 and 5.
  static MetadataResult<PdfDecryptor> create(const PdfObject& encrypt, const PdfObject& trailer);

  bool authenticate_user(Bytes password);
  bool authenticate_owner(Bytes password);
  [[nodiscard]] bool is_keyed() const noexcept { return file_key.has_value(); }
  [[nodiscard]] MetadataResult<std::vector<std::uint8_t>> decrypt(std::uint32_t num, std::uint16_t generation,
                                                                  Bytes data) const;

  std::vector<std::uint8_t> o;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> id0;
  std::optional<std::vector<std::uint8_t>> oe;
  std::optional<std::vector<std::uint8_t>> ue;
  std::optional<std::vector<std::uint8_t>> perms;
  std::optional<std::vector<std::uint8_t>> file_key;
  std::size_t key_len = 5;
  std::uint32_t revision = 0;
  std::int32_t permissions = 0;
  bool encrypt_metadata = true;
  PdfCipher cipher = PdfCipher::Rc4;
};

std::vector<std::uint8_t> pdf_object_key(Bytes file_key, std::size_t key_len, std::uint32_t num,
                                         std::uint16_t generation, bool aes);
std::vector<std::uint8_t> pdf_password_hash(std::uint32_t revision, Bytes password, Bytes salt, Bytes extra);
std::vector<std::uint8_t> unwrap_file_key(Bytes key, Bytes wrapped);
std::vector<std::uint8_t> rc4(Bytes key, Bytes data);

}  // namespace quillet::ostler::pdf
