#include "manager/records/elections.hpp"

#include <gtest/gtest.h>

namespace quillet::manager::records {
namespace {

TEST(Elections, ReadsAndWritesTheFile) {
  ManagedFile f;
  f.runner.push_back({"qwen", std::nullopt, 11541, "/d/servers/11541.toml", std::nullopt, false});
  f.runner.push_back({"gemma", "q8", 11540, "/d/servers/11540.toml", "0.1.2", true});
  save_election(f, {"qwen2", std::nullopt, 11541, "/d/servers/11541.toml", std::nullopt, false});
  ASSERT_EQ(f.runner.size(), 2u);
  EXPECT_EQ(f.runner[0].port, 11540);
  EXPECT_EQ(f.runner[1].model, "qwen2");
  auto text = write_managed_file(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# managed.toml \xE2\x80\x94 written by quillet-manager (doc 11.2). Desired state:\n"
            "# each [[runner]] is respawned on manager boot if its port is not serving.\n"
            "# Hand-edits are honored on the next boot but rewritten by the next\n"
            "# spawn/stop through the manager.\n"
            "version = 3\n"
            "\n[[runner]]\nmodel = \"gemma\"\nartifact = \"q8\"\nport = 11540\nconfig = \"/d/servers/11540.toml\"\n"
            "runner_version = \"0.1.2\"\npinned = true\n"
            "\n[[runner]]\nmodel = \"qwen2\"\nport = 11541\nconfig = \"/d/servers/11541.toml\"\n");
  auto back = read_managed_file(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->runner.size(), 2u);
  EXPECT_EQ(back->runner[0].runner_version, "0.1.2");
  EXPECT_TRUE(back->runner[0].pinned);
  EXPECT_FALSE(back->runner[1].pinned);
  EXPECT_EQ(back->runner[1].config, "/d/servers/11541.toml");
}

TEST(Elections, ReaderRules) {
  EXPECT_TRUE(read_managed_file("version = 3\n")->runner.empty());
  struct Case {
    const char* text;
    const char* error;  // prefix; nullptr reads
  };
  const Case cases[] = {
      {"[[runner]]\nmodel = \"m\"\nport = 1\nconfig = \"c\"\n", "missing field `version`"},
      {"version = 2\n[[runner]]\nmodel = \"m\"\nport = 1\nconfig = \"c\"\nmax_ctx = 4096\n", nullptr},
      {"version = 3\n[[runner]]\nmodel = \"m\"\nport = 70000\nconfig = \"c\"\n", "runner[0]: port: invalid value"},
      {"version = 3\n[[runner]]\nmodel = \"m\"\nport = -1\nconfig = \"c\"\n", "runner[0]: port: invalid value"},
      {"version = 3\n[[runner]]\nmodel = \"m\"\nport = 0\nconfig = \"c\"\n", nullptr},
      {"version = 3\n[[runner]]\nmodel = \"m\"\nport = 1\nconfig = 5\n",
       "runner[0]: config: invalid type: integer, expected path string"},
      {"version = 3\n[[runner]]\nport = 1\n", "runner[0]: missing field `model`"},
      {"version = 3\n[[runner]]\nmodel = \"m\"\n", "runner[0]: missing field `port`"},
      {"version = 3\nversion = 3\n", ""},
  };
  for (const auto& c : cases) {
    auto r = read_managed_file(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  ManagedFile bad;
  bad.runner.push_back({"m", {}, 1, std::string("/x\xff"), {}, false});
  EXPECT_EQ(write_managed_file(bad).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quillet::manager::records

namespace quillet::manager::records {
namespace {
TEST(Elections, TextsNeedingEscapesRoundTrip) {
  ManagedFile f;
  f.runner.push_back({"we\"ird\\name\n\x01", std::nullopt, 1, "C:\\data\\servers\\1.toml", std::nullopt, false});
  auto text = write_managed_file(f);
  ASSERT_TRUE(text);
  auto back = read_managed_file(*text);
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(back->runner[0].model, f.runner[0].model);
  EXPECT_EQ(back->runner[0].config, f.runner[0].config);
}
}  // namespace
}  // namespace quillet::manager::records
