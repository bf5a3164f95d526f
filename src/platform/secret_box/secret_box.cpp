#include "platform/secret_box/secret_box.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quillet::platform::secret_box {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::strerror(e); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;


std::expected<std::array<std::uint8_t, 32>, std::string> read_key(const std::filesystem::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected("cannot open secret key file " + p.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected("cannot read secret key file " + p.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("secret key file " + p.string() + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return std::unexpected("secret key file " + p.string() + " belongs to another user; remove it or fix its owner");
  if ((st.st_mode & 077) != 0)
    return std::unexpected("secret key file " + p.string() +
                           " can be read or written by other users; make it owner-only (chmod 600)");
  std::array<std::uint8_t, 32> key{};
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  if (got != key.size() || ::read(f.fd, &extra, 1) != 0)
    return std::unexpected("secret key file " + p.string() + " is not 32 bytes long");
  return key;
}

// Writes a fresh key under a private temporary name and links it into place,
// so a concurrent opener never sees a half-written key.
std::expected<void, std::string> create_key(const std::filesystem::path& p) {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return std::unexpected("no random bytes for a new secret key");
  // A random temporary name: one named after the process id could be left
  // by a crash and block every later start of a process with that id.
  std::string tmp = p.string() + ".new-XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};  // created 0600 and exclusively
  if (f.fd < 0) return std::unexpected("cannot create secret key file " + tmp + ": " + errno_text(errno));
  bool ok = ::write(f.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(f.fd) == 0;
  int link_rc = ok ? ::link(tmp.c_str(), p.c_str()) : -1;
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (!ok) return std::unexpected("cannot write secret key file " + p.string());
  if (link_rc != 0 && link_errno != EEXIST)
    return std::unexpected("cannot create secret key file " + p.string() + ": " + errno_text(link_errno));
  return {};
}

}  // namespace

std::expected<SecretBox, std::string> SecretBox::open_or_create(const std::filesystem::path& key_file) {
  struct stat st {};
  if (::lstat(key_file.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected("cannot inspect secret key file " + key_file.string() + ": " + errno_text(errno));
    if (auto c = create_key(key_file); !c) return std::unexpected(c.error());
  }
  auto key = read_key(key_file);
  if (!key) return std::unexpected(key.error());
  return SecretBox(*key);
}

std::expected<std::string, std::string> SecretBox::seal(std::string_view plain, std::string_view context) const {
  std::vector<std::uint8_t> buf(kNonce + plain.size() + kTag);
  if (RAND_bytes(buf.data(), static_cast<int>(kNonce)) != 1) return std::unexpected("no random bytes for a nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), buf.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), buf.data() + kNonce, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, buf.data() + kNonce + plain.size()) == 1;
  if (!ok) return std::unexpected("sealing a secret failed");
  return std::string(kSealedPrefix) +
         base64_encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::expected<std::string, std::string> SecretBox::open(std::string_view stored, std::string_view context) const {
  if (!is_sealed(stored)) return std::string(stored);
  const std::string damaged = "the stored secret of " + std::string(context) +
                              " cannot be opened: it was sealed with another key or is damaged";
  auto raw = base64_decode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonce + kTag) return std::unexpected(damaged);
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t n = raw->size() - kNonce - kTag;
  std::string out(n, '\0');
  std::array<unsigned char, kTag> tag{};
  std::memcpy(tag.data(), p + kNonce + n, kTag);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), p) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, p + kNonce,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  if (!ok) return std::unexpected(damaged);
  return out;
}

}  // namespace quillet::platform::secret_box
