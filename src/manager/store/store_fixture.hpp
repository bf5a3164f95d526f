#pragma once
// Test-only: a fresh store in a temporary folder, with raw SQL access.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "manager/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace quillet::manager::store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store(dir_ / "quillet.db");
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = *s;
  }

 public:
  // One integer from a query on a side connection.
  std::int64_t count(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "quillet.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "quillet.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "quillet.db").c_str(), &db);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace quillet::manager::store
