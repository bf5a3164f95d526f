#include "common/dir_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quillet::common {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "quillet-dirsize-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void file(const fs::path& rel, std::size_t bytes) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST(DirSize, SumsFilesAndSubfoldersButNotLinkTargets) {
  Tree t;
  t.file("a.bin", 100);
  t.file("sub/b.bin", 250);
  t.file("sub/deeper/c.bin", 7);
  t.file("big/huge.bin", 100000);
  EXPECT_EQ(dir_size_bytes(t.root / "sub"), 257u);

  // A link to the big folder adds only its own size: the length of the
  // target text.
  const fs::path target = t.root / "big";
  fs::create_directory_symlink(target, t.root / "sub" / "link");
  EXPECT_EQ(dir_size_bytes(t.root / "sub"), 257u + target.string().size());
  EXPECT_EQ(dir_size_bytes(t.root), 100u + 257u + target.string().size() + 100000u);
}

TEST(DirSize, MissingOrEmptyFolderIsZero) {
  Tree t;
  EXPECT_EQ(dir_size_bytes(t.root), 0u);
  EXPECT_EQ(dir_size_bytes(t.root / "absent"), 0u);
  t.file("plain.bin", 5);
  EXPECT_EQ(dir_size_bytes(t.root / "plain.bin"), 0u);  // not a folder
}

}  // namespace
}  // namespace quillet::common
