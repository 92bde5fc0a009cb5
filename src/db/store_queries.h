#pragma once
// What the parts of db::Store (store_*.cpp) share: the statement helpers,
// the message query and the way each operation borrows a connection. Only
// the db package includes this.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "db/store.h"

namespace norvane::db {

// The names every part of the store uses.
using core::fail;
using core::Result;
using core::Status;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace internal {

// Every message query. The source's name is filled in from devices
// afterwards (see deviceNames): a join would look the source up once per row.
inline constexpr std::string_view kSelectMessages =
    "SELECT m.id, m.device_id, m.type, m.cif, m.details, "
    "m.created_at, m.created_at_iso, m.download_path, m.uploaded_at, m.zarn_synced_at "
    "FROM messages m";

// Source identifier to friendly name, for the few sources there are.
using DeviceNames = std::unordered_map<std::string, std::string>;
core::Result<DeviceNames> deviceNames(sqlite::Connection& c);

// Adds statement rows whose first ten columns are the stored texts (in
// kSelectMessages' order) to one MessageList, each with its source's name:
// the friendly name of its devices row, or its identifier when it has none.
class ListFiller {
 public:
  explicit ListFiller(DeviceNames names) : names_(std::move(names)) {}
  void add(MessageList& out, sqlite::Statement& st);

 private:
  DeviceNames names_;
  std::string lastID_;
  uint32_t lastName_ = 0;
  bool haveLast_ = false;
};

// Reads every row; a message's source name is the friendly name of its
// devices row, or its source identifier when it has none.
core::Result<std::vector<Message>> readMessages(sqlite::Connection& c, sqlite::Statement& st, size_t expected = 0);
// kSelectMessages followed by `where`, with `args` bound to ?1, ?2, …
core::Result<std::vector<Message>> queryMessages(sqlite::Connection& c, std::string_view where,
                                                 std::initializer_list<std::string_view> args);
core::Result<std::optional<Message>> queryOne(sqlite::Connection& c, std::string_view where,
                                              std::initializer_list<std::string_view> args);

// The first column of every row.
core::Result<std::vector<std::string>> queryTexts(sqlite::Connection& c, std::string_view sql,
                                                  std::initializer_list<std::string_view> args = {});
// Runs one change; the number of rows it changed.
core::Result<int64_t> change(sqlite::Connection& c, std::string_view sql, std::initializer_list<std::string_view> args);

// The five conditions of the message screen's search.
struct SearchFilter {
  std::string query, cif, type, from, to;
};
// How a text condition is met: with the text index naming the rows that can
// hold the text, or by testing rows one by one as a walk finds them.
enum class TextPlan { index, scan };
struct SearchConditions {
  std::string where;              // " WHERE …" or empty
  std::vector<std::string> args;  // bound to ?1, ?2, … in order
  bool indexable = false;         // the text index can name the rows for this text
  bool narrowed = false;          // … and the conditions use it
};
SearchConditions searchConditions(const SearchFilter& f, TextPlan plan);
void bindAll(sqlite::Statement& st, const std::vector<std::string>& args);

// Registers the SQL functions the text search uses on a new connection.
core::Status addSearchFunctions(sqlite::Connection& c);

}  // namespace internal

template <class Lock, class Fn>
auto Store::borrow(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
  Lock lock(mu_);
  if (closed_) return core::fail(ErrClosed);
  auto c = acquire();
  if (!c) return core::fail(c.error());
  auto result = fn(**c);
  release(std::move(*c));
  return result;
}

template <class Fn>
auto Store::read(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
  return borrow<std::shared_lock<RWLock>>(std::forward<Fn>(fn));
}

template <class Fn>
auto Store::write(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
  return borrow<std::unique_lock<RWLock>>(std::forward<Fn>(fn));
}

}  // namespace norvane::db
