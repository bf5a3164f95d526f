#include "platform/secret_box/secret_box.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "testing/temp_dir.hpp"

namespace quillet::platform::secret_box {
namespace {

TEST(SecretBox, SealsAndOpensWithTheSameContext) {
  testing::TempDir dir;
  auto box = SecretBox::open_or_create(dir / "secret.key");
  ASSERT_TRUE(box) << box.error();
  for (std::string plain : std::vector<std::string>{"", "k", "sk-live-0123456789", std::string(1000, 'x'), std::string("a\0b", 3)}) {
    auto sealed = box->seal(plain, "cloud_endpoints.api_key");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("v1:"));
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = box->open(*sealed, "cloud_endpoints.api_key");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(*box->seal("same", "c"), *box->seal("same", "c"));
}

TEST(SecretBox, RefusesOtherContextTamperingAndForeignKeys) {
  testing::TempDir dir;
  auto box = SecretBox::open_or_create(dir / "a.key");
  auto other = SecretBox::open_or_create(dir / "b.key");
  ASSERT_TRUE(box && other);
  std::string sealed = *box->seal("token", "connectors.oauth");
  EXPECT_FALSE(box->open(sealed, "connectors.headers"));
  EXPECT_FALSE(other->open(sealed, "connectors.oauth"));
  std::string tampered = sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  auto r = box->open(tampered, "connectors.oauth");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "the stored secret of connectors.oauth cannot be opened: it was sealed with another key or is damaged");
  EXPECT_FALSE(box->open("v1:", "connectors.oauth"));
  EXPECT_FALSE(box->open("v1:!!!!", "connectors.oauth"));
}

TEST(SecretBox, PlainOlderValuesReadUnchanged) {
  SecretBox box(std::array<std::uint8_t, 32>{});
  for (std::string_view s : {"", "sk-plain", "{\"access_token\":\"t\"}", "V1:upper"}) {
    auto r = box.open(s, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);
  }
}

TEST(SecretBox, KeyFileIsOwnerOnlyAndReused) {
  testing::TempDir dir;
  auto path = dir / "secret.key";
  auto first = SecretBox::open_or_create(path);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto second = SecretBox::open_or_create(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->open(*first->seal("x", "c"), "c"), "x");
  // Creating leaves no temporary file, and one left by a crashed process of
  // the same id does not block creating the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  auto other = dir / "other.key";
  dir.write("other.key.new-" + std::to_string(::getpid()), "left by a crash");
  EXPECT_TRUE(SecretBox::open_or_create(other));
}

TEST(SecretBox, RefusesKeyFilesOthersCanReachOrOfTheWrongSize) {
  testing::TempDir dir;
  auto path = dir / "secret.key";
  ASSERT_TRUE(SecretBox::open_or_create(path));
  for (mode_t mode : {0644u, 0604u, 0660u, 0620u}) {
    ::chmod(path.c_str(), mode);
    auto r = SecretBox::open_or_create(path);
    ASSERT_FALSE(r) << mode;
    EXPECT_NE(r.error().find("owner-only"), std::string::npos);
  }
  ::chmod(path.c_str(), 0600);
  auto short_key = dir.write("short.key", "abc");
  ::chmod(short_key.c_str(), 0600);
  auto r = SecretBox::open_or_create(short_key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not 32 bytes"), std::string::npos);
  // A symbolic link is not followed.
  std::filesystem::create_symlink(path, dir / "link.key");
  EXPECT_FALSE(SecretBox::open_or_create(dir / "link.key"));
}

TEST(Base64, RoundTripsAndRefusesBadText) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_FALSE(base64_decode("abc"));
  EXPECT_FALSE(base64_decode("ab$="));
}

}  // namespace
}  // namespace quillet::platform::secret_box
