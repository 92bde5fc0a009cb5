/*
 * Wraps SQLite handles so that each is released by its owner and failures come back as core
 * errors. A Connection prepares a Statement, whose parameters are bound, whose rows are stepped
 * through and which is reset before it runs again. A Transaction borrows a Connection by pointer,
 * so that Connection must stay in place and open until the transaction ends. Moves leave the
 * source with a null handle, which its destructor skips.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

namespace norvane::db::sqlite {

namespace {
// sqlite3_errmsg describes the connection's most recent call, so ask before making another call on
// it. Without a handle only the code's general text is available.
core::Error errorOf(sqlite3* db, int rc) {
  if (db) return core::Error(sqlite3_errmsg(db));
  return core::Error(sqlite3_errstr(rc));
}
}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

core::Error Statement::error() const {
  return errorOf(sqlite3_db_handle(stmt_), SQLITE_ERROR);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the caller's buffer need not outlive the binding.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

core::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Taken before the reset, while the connection's message still belongs to the failed step.
  auto err = error();
  sqlite3_reset(stmt_);
  return core::fail(err);
}

core::Status Statement::exec() {
  for (;;) {
    auto r = step();
    if (!r) return core::fail(r.error());
    if (!*r) break;
  }
  // Leaves the statement ready for new parameters, as a loop of inserts needs; on failure step()
  // has already reset it.
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}

std::string Statement::text(int column) const {
  return std::string(view(column));
}

std::string_view Statement::view(int column) const {
  // The text is fetched before its byte count, since fetching may convert the value to UTF-8 and
  // change its length. SQL NULL gives an empty view; isNull tells the two apart.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

core::Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (the store hands them
  // out), so SQLite's own per-connection mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails: it holds the message and must
    // still be closed.
    auto err = errorOf(db, rc);
    sqlite3_close_v2(db);
    return core::fail(err);
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

core::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, nullptr);
  if (rc != SQLITE_OK) {
    auto err = errorOf(db_, rc);
    if (st) sqlite3_finalize(st);
    return core::fail(err);
  }
  return Statement(st);
}

core::Status Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    core::Error err(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return core::fail(err);
  }
  return {};
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

void Connection::setBusyTimeout(int ms) {
  sqlite3_busy_timeout(db_, ms);
}

core::Status Connection::close() {
  if (!db_) return {};
  // Cleared first, so the destructor does not close it again and a second close() succeeds without
  // doing anything.
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return core::fail(core::Error(sqlite3_errstr(rc)));
  return {};
}

core::Error Connection::lastError() const {
  return errorOf(db_, SQLITE_ERROR);
}

// IMMEDIATE takes the write lock here, so waiting for another writer happens before any work is
// done.
core::Result<Transaction> Transaction::begin(Connection& c) {
  RETURN_IF_ERROR(c.exec("BEGIN IMMEDIATE"));
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

core::Status Transaction::commit() {
  // Clearing conn_ disarms the destructor's rollback however COMMIT ends, so commit() may be
  // called only once.
  Connection* c = std::exchange(conn_, nullptr);
  if (auto st = c->exec("COMMIT"); !st) {
    // A failed COMMIT may leave the transaction open; end it.
    (void)c->exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace norvane::db::sqlite
