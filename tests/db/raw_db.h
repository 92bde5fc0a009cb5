/*
 * Gives tests their own SQLite connection to a database file, apart from the one the store uses.
 * One object owns one connection for its lifetime; SQL without results goes through one method,
 * queries through another that returns rows as text.
 */
#pragma once
// Direct access to a database file, for what the store does not show.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"

namespace norvane::db {

class Raw {
 public:
  explicit Raw(const std::filesystem::path& file) {
    // sqlite3_open takes its file name in UTF-8 on Windows too.
    EXPECT_EQ(sqlite3_open(core::pathToUtf8(file).c_str(), &db_), SQLITE_OK);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Each row's columns joined by "|".
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        if (i) row += '|';
        // A NULL column adds nothing, so it reads the same as an empty text.
        row += t ? reinterpret_cast<const char*>(t) : "";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace norvane::db
