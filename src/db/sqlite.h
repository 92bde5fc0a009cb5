#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements
// with bound parameters, and transactions that roll back unless committed.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvane::db::sqlite {

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bindNull(int index);

  // Runs one step: true when a row is ready, false when done.
  core::Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  core::Status exec();
  // Ready to run again with new parameters (bindings are kept until rebound).
  void reset();

  std::string text(int column) const;
  // The text without a copy; valid until the next step or reset.
  std::string_view view(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  core::Error error() const;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the database file.
  static core::Result<Connection> open(const std::string& path);

  Connection() = default;
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool isOpen() const { return db_ != nullptr; }
  core::Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  core::Status exec(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  void setBusyTimeout(int ms);
  // Closes now; an error leaves the handle closed anyway.
  core::Status close();

  // The last error of this connection as an Error.
  core::Error lastError() const;
  // For registering SQL functions.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static core::Result<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  core::Status commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace norvane::db::sqlite
