#include "ostler/pdf/security.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quillet::ostler::pdf {

namespace {

using Buf = std::vector<std::uint8_t>;

constexpr std::uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                       0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                       0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Digest over several pieces.
Buf digest(const EVP_MD* md, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Buf out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  out.resize(len);
  return out;
}

Buf md5(std::initializer_list<Bytes> parts) { return digest(EVP_md5(), parts); }

// AES-CBC without padding over whole blocks (a trailing partial block is dropped).
Buf aes_cbc(bool encrypt, Bytes key, Bytes iv, Bytes data) {
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::size_t n = data.size() / 16 * 16;
  Buf out(n + 16);
  int len = 0;
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (n > 0) EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(n));
  out.resize(n);
  return out;
}

Bytes view(const Buf& b) { return Bytes(b.data(), b.size()); }

Buf string_bytes(const PdfObject* o) {
  if (o == nullptr || o->as_string() == nullptr) return {};
  const auto& s = o->as_string()->bytes;
  return Buf(s.begin(), s.end());
}

std::optional<Buf> optional_string_bytes(const PdfObject* o) {
  if (o == nullptr || o->as_string() == nullptr) return std::nullopt;
  return string_bytes(o);
}

Buf pad_password(Bytes password) {
  Buf p(password.begin(), password.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(password.size(), 32)));
  p.insert(p.end(), kPadding, kPadding + (32 - p.size()));
  return p;
}

Buf xor_key(const Buf& key, std::uint8_t x) {
  Buf k = key;
  for (auto& b : k) b ^= x;
  return k;
}

}  // namespace

std::vector<std::uint8_t> rc4(Bytes key, Bytes data) {
  Buf out(data.begin(), data.end());
  if (key.empty()) return out;
  std::array<std::uint8_t, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + key[static_cast<std::size_t>(i) % key.size()]);
    std::swap(s[i], s[j]);
  }
  std::uint8_t i = 0;
  j = 0;
  for (auto& b : out) {
    ++i;
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    b ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
  }
  return out;
}

std::vector<std::uint8_t> pdf_object_key(Bytes file_key, std::size_t key_len, std::uint32_t num,
                                         std::uint16_t generation, bool aes) {
  const std::uint8_t tail[5] = {static_cast<std::uint8_t>(num), static_cast<std::uint8_t>(num >> 8),
                                static_cast<std::uint8_t>(num >> 16), static_cast<std::uint8_t>(generation),
                                static_cast<std::uint8_t>(generation >> 8)};
  static constexpr std::uint8_t kSalt[4] = {'s', 'A', 'l', 'T'};
  Buf d = aes ? md5({file_key, Bytes(tail, 5), Bytes(kSalt, 4)}) : md5({file_key, Bytes(tail, 5)});
  d.resize(std::min<std::size_t>(key_len + 5, 16));
  return d;
}

std::vector<std::uint8_t> pdf_password_hash(std::uint32_t revision, Bytes password, Bytes salt, Bytes extra) {
  Buf k = digest(EVP_sha256(), {password, salt, extra});
  if (revision < 6) return k;
  Buf e;
  for (std::uint32_t round = 0;; ++round) {
    Buf k1;
    k1.reserve((password.size() + k.size() + extra.size()) * 64);
    for (int r = 0; r < 64; ++r) {
      k1.insert(k1.end(), password.begin(), password.end());
      k1.insert(k1.end(), k.begin(), k.end());
      k1.insert(k1.end(), extra.begin(), extra.end());
    }
    e = aes_cbc(true, Bytes(k.data(), 16), Bytes(k.data() + 16, 16), view(k1));
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += e[static_cast<std::size_t>(i)];
    const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
    k = digest(md, {view(e)});
    const std::uint32_t done = round + 1;
    if (done >= 64 && e.back() <= done - 32) break;
  }
  k.resize(32);
  return k;
}

std::vector<std::uint8_t> unwrap_file_key(Bytes key, Bytes wrapped) {
  static constexpr std::uint8_t kZeroIv[16] = {};
  return aes_cbc(false, key, Bytes(kZeroIv, 16), wrapped.first(std::min<std::size_t>(wrapped.size(), 32)));
}

MetadataResult<PdfDecryptor> PdfDecryptor::create(const PdfObject& encrypt, const PdfObject& trailer) {
  auto low32 = [&](std::string_view key) -> std::uint32_t {
    const PdfObject* v = PdfDict::get(encrypt, key);
    return v != nullptr && v->as_int() != nullptr ? static_cast<std::uint32_t>(*v->as_int()) : 0u;
  };
  PdfDecryptor d;
  const std::uint32_t v = low32("V");
  d.revision = low32("R");
  d.permissions = static_cast<std::int32_t>(low32("P"));
  std::size_t n = 5;
  if (const PdfObject* len = PdfDict::get(encrypt, "Length"); len != nullptr && len->as_int() != nullptr) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(*len->as_int()) / 8;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes >= 6 ? bytes : 5, 16));
  }
  switch (v) {
    case 1: d.cipher = PdfCipher::Rc4Key40; d.key_len = 5; break;
    case 2: d.cipher = PdfCipher::Rc4; d.key_len = n; break;
    case 4: d.cipher = PdfCipher::Aes128; d.key_len = n; break;
    case 5: d.cipher = PdfCipher::Aes256; d.key_len = 32; break;
    default:
      return std::unexpected(MetadataError::unsupported("encryption V=" + std::to_string(v) +
                                                        " R=" + std::to_string(d.revision)));
  }
  d.o = string_bytes(PdfDict::get(encrypt, "O"));
  d.u = string_bytes(PdfDict::get(encrypt, "U"));
  d.oe = optional_string_bytes(PdfDict::get(encrypt, "OE"));
  d.ue = optional_string_bytes(PdfDict::get(encrypt, "UE"));
  d.perms = optional_string_bytes(PdfDict::get(encrypt, "Perms"));
  if (const PdfObject* em = PdfDict::get(encrypt, "EncryptMetadata"); em != nullptr && em->as_bool() != nullptr)
    d.encrypt_metadata = *em->as_bool();
  if (const PdfObject* id = PdfDict::get(trailer, "ID"); id != nullptr && id->as_array() != nullptr &&
                                                          !id->as_array()->empty())
    d.id0 = string_bytes(&id->as_array()->front());
  return d;
}

bool PdfDecryptor::authenticate_user(Bytes password) {
  if (revision >= 5) {
    if (u.size() < 48) return false;
    const Bytes pw = password.first(std::min<std::size_t>(password.size(), 127));
    const Buf check = pdf_password_hash(revision, pw, Bytes(u.data() + 32, 8), {});
    if (!std::equal(check.begin(), check.end(), u.begin())) return false;
    if (!ue || ue->size() < 32) return false;
    const Buf key = pdf_password_hash(revision, pw, Bytes(u.data() + 40, 8), {});
    file_key = unwrap_file_key(view(key), Bytes(ue->data(), 32));
    return true;
  }
  // A /V 5 dictionary with an old revision asks for 32 key bytes, more than
  // MD5 gives: no password can match it.
  if (key_len > 16) return false;
  const std::size_t n = key_len;
  const Buf padded = pad_password(password);
  const std::uint8_t p[4] = {static_cast<std::uint8_t>(permissions), static_cast<std::uint8_t>(permissions >> 8),
                             static_cast<std::uint8_t>(permissions >> 16), static_cast<std::uint8_t>(permissions >> 24)};
  static constexpr std::uint8_t kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  Buf d = revision == 4 && !encrypt_metadata ? md5({view(padded), view(o), Bytes(p, 4), view(id0), Bytes(kNoMetadata, 4)})
                                             : md5({view(padded), view(o), Bytes(p, 4), view(id0)});
  if (revision >= 3)
    for (int i = 0; i < 50; ++i) d = md5({Bytes(d.data(), n)});
  Buf key(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  if (revision == 2) {
    if (u.size() != 32) return false;
    const Buf check = rc4(view(key), Bytes(kPadding, 32));
    if (check != u) return false;
  } else {
    Buf x = rc4(view(key), view(md5({Bytes(kPadding, 32), view(id0)})));
    for (std::uint8_t i = 1; i <= 19; ++i) x = rc4(view(xor_key(key, i)), view(x));
    x.resize(32, 0);
    const std::size_t cmp = std::min<std::size_t>(16, u.size());
    if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(cmp), u.begin())) return false;
  }
  file_key = std::move(key);
  return true;
}

bool PdfDecryptor::authenticate_owner(Bytes password) {
  if (revision >= 5) {
    if (o.size() < 48 || u.size() < 48) return false;
    const Bytes pw = password.first(std::min<std::size_t>(password.size(), 127));
    const Bytes u48(u.data(), 48);
    const Buf check = pdf_password_hash(revision, pw, Bytes(o.data() + 32, 8), u48);
    if (!std::equal(check.begin(), check.end(), o.begin())) return false;
    if (!oe || oe->size() < 32) return false;
    const Buf key = pdf_password_hash(revision, pw, Bytes(o.data() + 40, 8), u48);
    file_key = unwrap_file_key(view(key), Bytes(oe->data(), 32));
    return true;
  }
  if (key_len > 16) return false;
  const std::size_t n = key_len;
  Buf d = md5({view(pad_password(password))});
  if (revision >= 3)
    for (int i = 0; i < 50; ++i) d = md5({Bytes(d.data(), n)});
  const Buf key(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  Buf user;
  if (revision == 2) {
    user = rc4(view(key), view(o));
  } else {
    user = o;
    for (int i = 19; i >= 0; --i) user = rc4(view(xor_key(key, static_cast<std::uint8_t>(i))), view(user));
  }
  return authenticate_user(view(user));
}

MetadataResult<std::vector<std::uint8_t>> PdfDecryptor::decrypt(std::uint32_t num, std::uint16_t generation,
                                                                Bytes data) const {
  if (!file_key) return std::unexpected(MetadataError::format("not authenticated"));
  auto unpad = [](Buf plain) {
    if (!plain.empty()) {
      const std::uint8_t p = plain.back();
      if (p >= 1 && p <= 16 && plain.size() >= p &&
          std::all_of(plain.end() - p, plain.end(), [p](std::uint8_t b) { return b == p; }))
        plain.resize(plain.size() - p);
    }
    return plain;
  };
  switch (cipher) {
    case PdfCipher::Rc4Key40:
    case PdfCipher::Rc4:
      return rc4(view(pdf_object_key(view(*file_key), key_len, num, generation, false)), data);
    case PdfCipher::Aes128: {
      const Buf key = pdf_object_key(view(*file_key), key_len, num, generation, true);
      if (data.size() < 16) return std::unexpected(MetadataError::format("AES-128 data too short for IV"));
      if (data.size() < 32) return Buf{};
      if (key.size() < 16) return std::unexpected(MetadataError::format("invalid AES-128 key length"));
      return unpad(aes_cbc(false, view(key), data.first(16), data.subspan(16)));
    }
    case PdfCipher::Aes256: {
      if (data.size() < 16) return std::unexpected(MetadataError::format("AES-256 data too short for IV"));
      if (data.size() < 32) return Buf{};
      if (file_key->size() < 32) return std::unexpected(MetadataError::format("invalid AES-256 key length"));
      return unpad(aes_cbc(false, Bytes(file_key->data(), 32), data.first(16), data.subspan(16)));
    }
  }
  return std::unexpected(MetadataError::format("not authenticated"));
}

}  // namespace quillet::ostler::pdf
