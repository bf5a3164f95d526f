#include "ostler/pdf/security.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ostler/pdf/annotations.hpp"
#include "ostler/pdf/document.hpp"
#include "ostler/pdf/metadata.hpp"
#include "testing/source_dir.hpp"

namespace quillet::ostler::pdf {
namespace {

std::vector<std::uint8_t> read_testdata(const std::string& name) {
  std::ifstream in(testing::source_dir() / "testdata" / "pdf" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PdfObject encrypt_dict(std::int64_t v, std::optional<std::int64_t> length, std::int64_t r = 3) {
  PdfDict d;
  d.add("V", PdfObject::integer(v));
  d.add("R", PdfObject::integer(r));
  if (length) d.add("Length", PdfObject::integer(*length));
  return PdfObject::dict(d);
}

TEST(PdfSecurity, HandlerChoiceAndKeyLength) {
  struct Case {
    std::int64_t v;
    std::optional<std::int64_t> length;
    PdfCipher cipher;
    std::size_t key_len;
  };
  const Case cases[] = {
      {1, 128, PdfCipher::Rc4Key40, 5}, {2, 40, PdfCipher::Rc4, 5},      {2, std::nullopt, PdfCipher::Rc4, 5},
      {2, 128, PdfCipher::Rc4, 16},     {2, 256, PdfCipher::Rc4, 16},    {4, 128, PdfCipher::Aes128, 16},
      {5, 256, PdfCipher::Aes256, 32},  {2, -8, PdfCipher::Rc4, 16},
  };
  for (const auto& c : cases) {
    auto d = PdfDecryptor::create(encrypt_dict(c.v, c.length), PdfObject::null());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->cipher, c.cipher);
    EXPECT_EQ(d->key_len, c.key_len) << c.v << " " << c.length.value_or(0);
    EXPECT_FALSE(d->is_keyed());
  }
  auto v3 = PdfDecryptor::create(encrypt_dict(3, 128, 3), PdfObject::null());
  ASSERT_FALSE(v3.has_value());
  EXPECT_EQ(v3.error().to_string(), "unsupported: encryption V=3 R=3");
  EXPECT_EQ(PdfDecryptor::create(encrypt_dict(-1, 128, 2), PdfObject::null()).error().message(),
            "encryption V=4294967295 R=2");
}

TEST(PdfSecurity, Rc4KnownAnswer) {
  // The classic "Key" / "Plaintext" vector.
  const std::string key = "Key", plain = "Plaintext";
  auto out = rc4(Bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                 Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}));
  EXPECT_EQ(rc4({}, Bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())).size(), 9u);
}

TEST(PdfSecurity, AesDataEdges) {
  PdfDecryptor d = *PdfDecryptor::create(encrypt_dict(4, 128, 4), PdfObject::null());
  EXPECT_EQ(d.decrypt(1, 0, std::vector<std::uint8_t>(40)).error().message(), "not authenticated");
  d.file_key = std::vector<std::uint8_t>(16, 7);
  EXPECT_EQ(d.decrypt(1, 0, std::vector<std::uint8_t>(15)).error().message(), "AES-128 data too short for IV");
  EXPECT_TRUE(d.decrypt(1, 0, std::vector<std::uint8_t>(31))->empty());
  EXPECT_EQ(d.decrypt(1, 0, std::vector<std::uint8_t>(40))->size(), 16u);  // one block; the tail is ignored
  PdfDecryptor short_key = *PdfDecryptor::create(encrypt_dict(4, 40, 4), PdfObject::null());
  short_key.file_key = std::vector<std::uint8_t>(5, 1);
  EXPECT_TRUE(short_key.decrypt(1, 0, std::vector<std::uint8_t>(20))->empty());
  EXPECT_EQ(short_key.decrypt(1, 0, std::vector<std::uint8_t>(32)).error().message(), "invalid AES-128 key length");
  PdfDecryptor aes256 = *PdfDecryptor::create(encrypt_dict(5, 256, 6), PdfObject::null());
  aes256.file_key = std::vector<std::uint8_t>(16, 1);
  EXPECT_EQ(aes256.decrypt(1, 0, std::vector<std::uint8_t>(10)).error().message(), "AES-256 data too short for IV");
  EXPECT_EQ(aes256.decrypt(1, 0, std::vector<std::uint8_t>(48)).error().message(), "invalid AES-256 key length");
}

// /V 5 asks for a 32-byte key; an old revision's MD5 derivation has 16: no password matches.
TEST(PdfSecurity, V5WithOldRevisionFailsThePasswordChecks) {
  PdfDict d;
  d.add("V", PdfObject::integer(5));
  d.add("R", PdfObject::integer(3));
  d.add("O", PdfObject::string(std::string(32, 'o')));
  d.add("U", PdfObject::string(std::string(32, 'u')));
  PdfDecryptor dec = *PdfDecryptor::create(PdfObject::dict(d), PdfObject::null());
  EXPECT_EQ(dec.key_len, 32u);
  EXPECT_FALSE(dec.authenticate_user({}));
  EXPECT_FALSE(dec.authenticate_owner({}));
  EXPECT_FALSE(dec.is_keyed());
}

TEST(PdfSecurity, PasswordHashRevision5IsOneSha256) {
  const std::string pw = "abc";
  const auto h = pdf_password_hash(5, Bytes(reinterpret_cast<const std::uint8_t*>(pw.data()), 3), {}, {});
  // SHA-256("abc")
  EXPECT_EQ(h[0], 0xBA);
  EXPECT_EQ(h[31], 0xAD);
  EXPECT_EQ(pdf_password_hash(6, {}, {}, {}).size(), 32u);
}

// Files encrypted by qpdf with each revision open with the empty user password.
TEST(PdfSecurity, QpdfFilesDecrypt) {
  for (const char* name : {"encrypted-r2.pdf", "encrypted-r3.pdf", "encrypted-r4.pdf", "encrypted-r5.pdf",
                           "encrypted-r6.pdf"}) {
    const auto bytes = read_testdata(name);
    ASSERT_FALSE(bytes.empty()) << name;
    const PdfDocument doc = PdfDocument::open(bytes);
    ASSERT_TRUE(doc.decryptor.has_value()) << name;
    EXPECT_TRUE(doc.decryptor->is_keyed()) << name;
    auto m = doc.metadata();
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().to_string();
    EXPECT_EQ(m->title, std::optional<std::string>("Encrypted title")) << name;
    ASSERT_TRUE(m->encryption.has_value()) << name;
    EXPECT_EQ(m->page_count, 1u);
    auto annots = doc.annotations();
    ASSERT_TRUE(annots.has_value()) << name;
    ASSERT_EQ(annots->size(), 1u);
    EXPECT_EQ((*annots)[0].contents, std::optional<std::string>("note text")) << name;
    auto page = doc.page(0);
    ASSERT_TRUE(page.has_value());
    auto content = doc.resolve(*PdfDict::get(page->page, "Contents"));
    ASSERT_TRUE(content.has_value());
    auto body = doc.decode_stream(*content);
    ASSERT_TRUE(body.has_value()) << name;
    EXPECT_NE(std::string(body->begin(), body->end()).find("(secret text)"), std::string::npos) << name;
    // The /Encrypt dictionary's own strings are never decrypted.
    if (doc.encrypt_ref) {
      auto enc = doc.resolve(PdfObject::ref(*doc.encrypt_ref, 0));
      ASSERT_TRUE(enc.has_value());
      EXPECT_EQ(PdfDict::get(*enc, "O")->as_string()->bytes.size(), doc.decryptor->o.size());
    }
  }
}

TEST(PdfSecurity, LockedFileServesStoredBytes) {
  const auto bytes = read_testdata("encrypted-locked.pdf");
  const PdfDocument doc = PdfDocument::open(bytes);
  ASSERT_TRUE(doc.decryptor.has_value());
  EXPECT_FALSE(doc.decryptor->is_keyed());
  EXPECT_EQ(doc.decryptor->decrypt(1, 0, std::vector<std::uint8_t>(32)).error().message(), "not authenticated");
  auto m = doc.metadata();
  if (m) {
    EXPECT_FALSE(m->encryption.has_value());
    EXPECT_NE(m->title, std::optional<std::string>("Encrypted title"));
  }
}

}  // namespace
}  // namespace quillet::ostler::pdf
