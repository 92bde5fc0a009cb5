#include "db/store.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace norvane::db {

const core::Error ErrMessageNotFound = core::Error::sentinel("message not found");
const core::Error ErrPasswordNotFound = core::Error::sentinel("password not found");
const core::Error ErrClosed = core::Error::sentinel("database is closed");

using core::fail;
using core::Result;
using core::Status;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

void to_json(nlohmann::json& j, const CIFInfo& c) {
  j = nlohmann::json{{"cif", c.CIF},
                     {"label", c.Label},
                     {"message_count", c.MessageCount},
                     {"last_sync", c.LastSync},
                     {"last_upload", c.LastUpload}};
}

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  friendly_name TEXT NOT NULL DEFAULT '',
  hardware_name TEXT NOT NULL DEFAULT '',
  last_seen TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT '',
  cif TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  created_at_iso TEXT NOT NULL DEFAULT '',
  download_path TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id, device_id),
  FOREIGN KEY (device_id) REFERENCES devices(id)
);
CREATE INDEX IF NOT EXISTS idx_messages_device ON messages(device_id);
CREATE INDEX IF NOT EXISTS idx_messages_cif ON messages(cif);
CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at_iso DESC);
CREATE INDEX IF NOT EXISTS idx_messages_type ON messages(type);
CREATE TABLE IF NOT EXISTS cif_labels (
  cif TEXT PRIMARY KEY,
  label TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS device_passwords (
  device_id TEXT PRIMARY KEY,
  password TEXT NOT NULL
);
)sql";

// Columns added after the first release, in the order they were added. A
// database from before the schema was numbered may have any of them.
struct AddedColumn {
  const char* name;
  const char* sql;
};
constexpr AddedColumn kAddedColumns[] = {
    {"uploaded_at", "ALTER TABLE messages ADD COLUMN uploaded_at TEXT NOT NULL DEFAULT ''"},
    {"zarn_synced_at", "ALTER TABLE messages ADD COLUMN zarn_synced_at TEXT NOT NULL DEFAULT ''"},
};

// The company list reads only these columns of every message; with them in
// one index it never touches the table.
constexpr const char* kCompanySummaryIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_cif_activity "
    "ON messages(cif, created_at_iso, uploaded_at, zarn_synced_at)";

// The text search looks for a piece of text anywhere in three columns; an
// index of every three-character sequence narrows 100,000 rows to the few
// that can hold it, which are then checked exactly. It holds no copy of the
// texts (they are read from messages by rowid) and no positions. Nothing in
// the program runs VACUUM, which could renumber the rowids it keys on; one
// that does must rebuild it ('rebuild') afterwards.
constexpr const char* kTextIndex = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_text USING fts5(
  type, cif, details, content='messages', content_rowid='rowid',
  tokenize='trigram case_sensitive 0', detail=none);
CREATE TRIGGER IF NOT EXISTS messages_text_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_text(rowid, type, cif, details) VALUES (new.rowid, new.type, new.cif, new.details);
END;
CREATE TRIGGER IF NOT EXISTS messages_text_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_text(messages_text, rowid, type, cif, details)
    VALUES ('delete', old.rowid, old.type, old.cif, old.details);
END;
CREATE TRIGGER IF NOT EXISTS messages_text_update AFTER UPDATE OF type, cif, details ON messages BEGIN
  INSERT INTO messages_text(messages_text, rowid, type, cif, details)
    VALUES ('delete', old.rowid, old.type, old.cif, old.details);
  INSERT INTO messages_text(rowid, type, cif, details) VALUES (new.rowid, new.type, new.cif, new.details);
END;
INSERT INTO messages_text(messages_text) VALUES ('rebuild');
)sql";

// The schema's number, kept in the file (PRAGMA user_version): 1 is the
// tables with both added columns and the company index; 2 adds the text
// index. 0 is a file from before the numbering (or a new one).
constexpr int64_t kSchemaVersion = 2;

// Memory-mapped reads: list queries walk most of the file, and reading it
// through the page cache directly saves a copy per page.
constexpr const char* kConnectionSetup = "PRAGMA mmap_size = 268435456";

// Every message query. The source's name is filled in from devices
// afterwards (see deviceNames): a join would look the source up once per row.
constexpr std::string_view kSelectMessages =
    "SELECT m.id, m.device_id, m.type, m.cif, m.details, "
    "m.created_at, m.created_at_iso, m.download_path, m.uploaded_at, m.zarn_synced_at "
    "FROM messages m";

// A listing that arrives again never forgets a download, a forwarding or a sync.
constexpr std::string_view kUpsertMessage =
    "INSERT INTO messages (id, device_id, type, cif, details, created_at, created_at_iso, download_path, "
    "uploaded_at, zarn_synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(id, device_id) DO UPDATE SET "
    "type = excluded.type, cif = excluded.cif, details = excluded.details, "
    "created_at = excluded.created_at, created_at_iso = excluded.created_at_iso, "
    "download_path = CASE WHEN excluded.download_path <> '' THEN excluded.download_path ELSE messages.download_path "
    "END, "
    "uploaded_at = CASE WHEN excluded.uploaded_at <> '' THEN excluded.uploaded_at ELSE messages.uploaded_at END, "
    "zarn_synced_at = CASE WHEN excluded.zarn_synced_at <> '' THEN excluded.zarn_synced_at "
    "ELSE messages.zarn_synced_at END "
    // A message listed again unchanged (the usual case) is not rewritten.
    "WHERE messages.type <> excluded.type OR messages.cif <> excluded.cif OR messages.details <> excluded.details "
    "OR messages.created_at <> excluded.created_at OR messages.created_at_iso <> excluded.created_at_iso "
    "OR (excluded.download_path <> '' AND excluded.download_path <> messages.download_path) "
    "OR (excluded.uploaded_at <> '' AND excluded.uploaded_at <> messages.uploaded_at) "
    "OR (excluded.zarn_synced_at <> '' AND excluded.zarn_synced_at <> messages.zarn_synced_at)";

// Source identifier to friendly name, for the few sources there are.
using DeviceNames = std::unordered_map<std::string, std::string>;

Result<DeviceNames> deviceNames(Connection& c) {
  auto st = c.prepare("SELECT id, friendly_name FROM devices");
  if (!st) return fail(st.error());
  DeviceNames names;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    names.emplace(st->text(0), st->text(1));
  }
  return names;
}

// Reads every row; a message's source name is the friendly name of its
// devices row, or its source identifier when it has none.
// The same rows into one compact list, for the long lists.
Result<MessageList> readMessageList(Connection& c, Statement& st, size_t expected) {
  auto names = deviceNames(c);
  if (!names) return fail(names.error());
  MessageList out;
  out.reserve(expected);
  std::string lastID;
  uint32_t lastName = 0;
  bool haveLast = false;
  std::string_view texts[10];
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (int i = 0; i < 10; ++i) texts[i] = st.view(i);
    if (!haveLast || lastID != texts[1]) {
      lastID.assign(texts[1]);
      auto it = names->find(lastID);
      lastName = out.addName(it == names->end() ? std::string_view(lastID) : std::string_view(it->second));
      haveLast = true;
    }
    out.add(texts, lastName);
  }
  return out;
}

Result<std::vector<Message>> readMessages(Connection& c, Statement& st, size_t expected = 0) {
  auto names = deviceNames(c);
  if (!names) return fail(names.error());
  std::vector<Message> out;
  out.reserve(expected);
  const std::string* lastID = nullptr;  // rows of one source tend to come together
  const std::string* lastName = nullptr;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Message& m = out.emplace_back();
    m.ID = st.view(0);
    m.DeviceID = st.view(1);
    m.Type = st.view(2);
    m.CIF = st.view(3);
    m.Details = st.view(4);
    m.CreatedAt = st.view(5);
    m.CreatedAtISO = st.view(6);
    m.DownloadPath = st.view(7);
    m.UploadedAt = st.view(8);
    m.ZarnSyncedAt = st.view(9);
    if (!lastID || *lastID != m.DeviceID) {
      auto it = names->find(m.DeviceID);
      lastID = it == names->end() ? nullptr : &it->first;
      lastName = it == names->end() ? nullptr : &it->second;
    }
    m.DeviceName = lastName ? *lastName : m.DeviceID;
  }
  return out;
}

Result<std::vector<Message>> queryMessages(Connection& c, std::string_view where,
                                           std::initializer_list<std::string_view> args) {
  std::string sql(kSelectMessages);
  sql.append(" ").append(where);
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  for (auto a : args) st->bind(i++, a);
  return readMessages(c, *st);
}

Result<std::optional<Message>> queryOne(Connection& c, std::string_view where,
                                        std::initializer_list<std::string_view> args) {
  auto rows = queryMessages(c, where, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Message>();
  return std::optional<Message>(std::move(rows->front()));
}

Result<std::vector<std::string>> queryTexts(Connection& c, std::string_view sql,
                                            std::initializer_list<std::string_view> args = {}) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  for (auto a : args) st->bind(i++, a);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.emplace_back(st->view(0));
  }
  return out;
}

// Runs one change; the number of rows it changed.
Result<int64_t> change(Connection& c, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  for (auto a : args) st->bind(i++, a);
  RETURN_IF_ERROR(st->exec());
  return c.changes();
}

// nv_contains(text, needle): whether `text` holds `needle`, ASCII letters
// compared without case and every other byte exactly. This is what
// LIKE '%needle%' does for a needle without "%" or "_", without LIKE's
// per-character pattern walk (the text search reads every row).
void containsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* hay = reinterpret_cast<const unsigned char*>(sqlite3_value_text(argv[0]));
  int hayLen = sqlite3_value_bytes(argv[0]);
  auto* needle = reinterpret_cast<const unsigned char*>(sqlite3_value_text(argv[1]));
  int needleLen = sqlite3_value_bytes(argv[1]);
  if (!hay || !needle) {
    sqlite3_result_null(ctx);
    return;
  }
  auto fold = [](unsigned char c) -> unsigned char { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  bool found = needleLen == 0;
  if (!found && needleLen <= hayLen) {
    unsigned char first = fold(needle[0]);
    for (int i = 0; i + needleLen <= hayLen && !found; ++i) {
      if (fold(hay[i]) != first) continue;
      int k = 1;
      while (k < needleLen && fold(hay[i + k]) == fold(needle[k])) ++k;
      found = k == needleLen;
    }
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

// The text index's query for a piece of text: every three-character
// sequence of it must be in the row (the index keeps no positions, so this
// names a few rows too many at times, never one too few). None when the
// index cannot answer: under three characters or not valid UTF-8.
std::optional<std::string> textIndexQuery(std::string_view text) {
  if (!core::validUTF8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> starts;  // where each character begins
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 3) return std::nullopt;
  starts.push_back(text.size());
  std::vector<std::string_view> seen;
  std::string query;
  for (size_t k = 0; k + 3 < starts.size(); ++k) {
    std::string_view tri = text.substr(starts[k], starts[k + 3] - starts[k]);
    if (std::find(seen.begin(), seen.end(), tri) != seen.end()) continue;
    seen.push_back(tri);
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char ch : tri) query += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    query += '"';
  }
  return query;
}

Status setUpConnection(Connection& c) {
  c.setBusyTimeout(kBusyTimeoutMs);
  RETURN_IF_ERROR(c.exec(kConnectionSetup));
  if (sqlite3_create_function_v2(c.handle(), "nv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, containsFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(c.lastError());
  return {};
}

// RFC 3339 to the second, in UTC.
std::string formatSeconds(core::SysTime t) {
  return core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// A connection borrowed from the pool for one operation.
template <class Fn>
auto Store::read(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrClosed);
  auto c = acquire();
  if (!c) return fail(c.error());
  auto result = fn(**c);
  release(std::move(*c));
  return result;
}

template <class Fn>
auto Store::write(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(ErrClosed);
  auto c = acquire();
  if (!c) return fail(c.error());
  auto result = fn(**c);
  release(std::move(*c));
  return result;
}

Result<std::unique_ptr<Connection>> Store::acquire() {
  {
    std::lock_guard l(poolMu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = Connection::open(path_);
  if (!c) return fail(c.error());
  RETURN_IF_ERROR(setUpConnection(*c));
  return std::make_unique<Connection>(std::move(*c));
}

void Store::release(std::unique_ptr<Connection> c) {
  std::lock_guard l(poolMu_);
  idle_.push_back(std::move(c));
}

Result<std::unique_ptr<Store>> Store::NewStore(const std::filesystem::path& folder) {
  if (auto st = core::makeDirs(folder, std::filesystem::perms::owner_all); !st)
    return fail(core::Error::wrap("create config dir", st.error()));
  std::string path = (folder / kFileName).string();
  auto conn = Connection::open(path);
  if (!conn) return fail(core::Error::wrap("open database", conn.error()));
  if (auto st = setUpConnection(*conn); !st) return fail(core::Error::wrap("open database", st.error()));
  // The journal mode is kept in the file; this also reads the header, so a
  // file that is not a database is refused here, untouched.
  auto wal = conn->prepare("PRAGMA journal_mode=WAL");
  if (!wal) return fail(core::Error::wrap("open database", wal.error()));
  if (auto r = wal->exec(); !r) return fail(core::Error::wrap("open database", r.error()));
  wal = Statement();

  std::unique_ptr<Store> store(new Store(path));
  if (auto st = store->migrate(*conn); !st) {
    (void)conn->close();
    return fail(core::Error::wrap("migrate", st.error()));
  }
  store->idle_.push_back(std::make_unique<Connection>(std::move(*conn)));
  return store;
}

Status Store::migrate(Connection& c) {
  // One transaction: a file that cannot be brought up to date is left as it
  // was, with no table of ours added beside a foreign one.
  auto tx = Transaction::begin(c);
  if (!tx) return fail(tx.error());
  auto version = c.prepare("PRAGMA user_version");
  if (!version) return fail(version.error());
  auto row = version->step();
  if (!row) return fail(row.error());
  int64_t have = *row ? version->integer(0) : 0;
  version = Statement();
  if (have >= kSchemaVersion) return tx->commit();

  if (have < 1) {
    RETURN_IF_ERROR(c.exec(kSchema));
    for (const auto& col : kAddedColumns) {
      auto has = c.prepare("SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1");
      if (!has) return fail(has.error());
      has->bind(1, col.name);
      auto found = has->step();
      if (!found) return fail(found.error());
      if (*found) continue;
      has = Statement();
      RETURN_IF_ERROR(c.exec(col.sql));
    }
    RETURN_IF_ERROR(c.exec(kCompanySummaryIndex));
  }
  if (have < 2) {
    RETURN_IF_ERROR(c.exec(kTextIndex));
  }
  RETURN_IF_ERROR(c.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()));
  return tx->commit();
}

Store::~Store() {
  (void)Close();
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard l(poolMu_);
    conns.swap(idle_);
  }
  Status result;
  for (auto& c : conns) {
    auto st = c->close();
    if (!st && result) result = st;
  }
  return result;
}

Status Store::UpsertDevice(const Device& d) {
  return write([&](Connection& c) -> Status {
    auto n = change(c,
                    "INSERT INTO devices (id, friendly_name, hardware_name, last_seen) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(id) DO UPDATE SET "
                    "friendly_name = CASE WHEN excluded.friendly_name <> '' THEN excluded.friendly_name "
                    "ELSE devices.friendly_name END, "
                    "hardware_name = CASE WHEN excluded.hardware_name <> '' THEN excluded.hardware_name "
                    "ELSE devices.hardware_name END, "
                    "last_seen = excluded.last_seen",
                    {d.ID, d.FriendlyName, d.HardwareName, formatSeconds(d.LastSeen)});
    if (!n) return fail(n.error());
    return {};
  });
}

Result<std::vector<Message>> Store::UpsertMessages(const std::string& deviceID, std::vector<Message> messages) {
  return write([&](Connection& c) -> Result<std::vector<Message>> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail(tx.error());

    // Which messages the source had before this batch (a duplicate within
    // the batch therefore counts as new each time, like the first).
    std::vector<char> known(messages.size(), 0);
    {
      auto exists = c.prepare("SELECT 1 FROM messages WHERE id = ?1 AND device_id = ?2");
      if (!exists) return fail(exists.error());
      exists->bind(2, deviceID);
      for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].ID.empty()) continue;
        exists->bind(1, messages[i].ID);
        auto row = exists->step();
        if (!row) return fail(row.error());
        known[i] = *row ? 1 : 0;
        exists->reset();
      }
    }

    auto up = c.prepare(kUpsertMessage);
    if (!up) return fail(up.error());
    std::vector<Message> added;
    for (size_t i = 0; i < messages.size(); ++i) {
      Message& m = messages[i];
      if (m.ID.empty()) continue;
      m.DeviceID = deviceID;
      up->bind(1, m.ID)
          .bind(2, m.DeviceID)
          .bind(3, m.Type)
          .bind(4, m.CIF)
          .bind(5, m.Details)
          .bind(6, m.CreatedAt)
          .bind(7, m.CreatedAtISO)
          .bind(8, m.DownloadPath)
          .bind(9, m.UploadedAt)
          .bind(10, m.ZarnSyncedAt);
      RETURN_IF_ERROR(up->exec());
      if (!known[i]) added.push_back(m);
    }
    up = Statement();
    RETURN_IF_ERROR(tx->commit());
    return added;
  });
}

Result<std::vector<Message>> Store::GetPendingMessages(const std::string& deviceID) {
  return read([&](Connection& c) {
    return queryMessages(c, "WHERE m.device_id = ?1 AND m.download_path = '' ORDER BY m.created_at_iso DESC",
                         {deviceID});
  });
}

Result<std::vector<Message>> Store::GetMessagesByDevice(const std::string& deviceID, int limit) {
  return read([&](Connection& c) -> Result<std::vector<Message>> {
    std::string sql(kSelectMessages);
    sql += " WHERE m.device_id = ?1 ORDER BY m.created_at_iso DESC LIMIT ?2";
    auto st = c.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, deviceID).bind(2, static_cast<int64_t>(limit > 0 ? limit : -1));
    return readMessages(c, *st);
  });
}

Result<std::vector<Message>> Store::GetAllMessages() {
  return read([&](Connection& c) { return queryMessages(c, "ORDER BY m.created_at_iso DESC", {}); });
}

Result<std::optional<Message>> Store::GetMessage(const std::string& deviceID, const std::string& messageID) {
  constexpr const char* kWhere = "WHERE m.device_id = ?1 AND m.id = ?2";
  return read([&](Connection& c) { return queryOne(c, kWhere, {deviceID, messageID}); });
}

Result<std::optional<Message>> Store::GetMessageByDownloadPath(const std::string& path) {
  return read([&](Connection& c) -> Result<std::optional<Message>> {
    // An empty path names no document (it would match every message not
    // yet downloaded).
    if (path.empty()) return std::optional<Message>();
    return queryOne(c, "WHERE m.download_path = ?1 LIMIT 1", {path});
  });
}

Status Store::UpdateDownloadPath(const std::string& deviceID, const std::string& messageID, const std::string& path) {
  return write([&](Connection& c) -> Status {
    auto n = change(c, "UPDATE messages SET download_path = ?3 WHERE device_id = ?1 AND id = ?2",
                    {deviceID, messageID, path});
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrMessageNotFound);
    return {};
  });
}

Status Store::UpdateUploadedAtByPath(const std::string& path, const std::string& time) {
  return write([&](Connection& c) -> Status {
    // An empty path would mark every message not yet downloaded.
    if (path.empty()) return fail(ErrMessageNotFound);
    auto n = change(c, "UPDATE messages SET uploaded_at = ?2 WHERE download_path = ?1", {path, time});
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrMessageNotFound);
    return {};
  });
}

Status Store::UpdateZarnSyncedAt(const std::string& deviceID, const std::string& messageID, const std::string& time) {
  return write([&](Connection& c) -> Status {
    auto n = change(c, "UPDATE messages SET zarn_synced_at = ?3 WHERE device_id = ?1 AND id = ?2",
                    {deviceID, messageID, time});
    if (!n) return fail(n.error());
    return {};
  });
}

Result<std::vector<Message>> Store::GetUnsyncedMessages(const std::string& cif) {
  return read([&](Connection& c) {
    return queryMessages(c,
                         "WHERE m.cif = ?1 AND m.download_path <> '' AND m.zarn_synced_at = '' "
                         "ORDER BY m.created_at_iso ASC",
                         {cif});
  });
}

Result<MessageList> Store::SearchMessages(const std::string& query, const std::string& cif, const std::string& type,
                                          const std::string& from, const std::string& to) {
  // Only these fixed condition texts enter the statement; every value is bound.
  std::string where;
  std::vector<std::string> args;
  const char* joiner = " WHERE ";
  auto add = [&](const char* cond) {
    where.append(joiner).append(cond);
    joiner = " AND ";
  };
  if (query.find_first_of("%_") != std::string::npos) {
    // "%" and "_" in the query act as wildcards.
    add("(m.type LIKE ?1 OR m.cif LIKE ?1 OR m.details LIKE ?1)");
    args.push_back("%" + query + "%");
  } else if (!query.empty()) {
    add("(nv_contains(m.type, ?1) OR nv_contains(m.cif, ?1) OR nv_contains(m.details, ?1))");
    args.push_back(query);
    if (auto phrase = textIndexQuery(query)) {
      // The index names the rows that can hold the text (it folds more
      // letters than the exact test above, never fewer); only those are read.
      add("m.rowid IN (SELECT rowid FROM messages_text WHERE messages_text MATCH ?2)");
      args.push_back(std::move(*phrase));
    }
  }
  auto addArg = [&](const char* column, const char* op, std::string value) {
    args.push_back(std::move(value));
    where.append(joiner).append(column).append(op).append("?").append(std::to_string(args.size()));
    joiner = " AND ";
  };
  if (!cif.empty()) addArg("m.cif", " = ", cif);
  if (!type.empty()) addArg("m.type", " = ", type);
  if (!from.empty()) addArg("m.created_at_iso", " >= ", from);
  if (!to.empty()) addArg("m.created_at_iso", " <= ", to + "T23:59:59Z");
  std::string sql(kSelectMessages);
  sql += where;
  // With a text condition few rows match, and sorting them beats walking
  // the whole time index to test each row ("+" keeps the index out).
  sql += query.empty() ? " ORDER BY m.created_at_iso DESC" : " ORDER BY +m.created_at_iso DESC";

  return read([&](Connection& c) -> Result<MessageList> {
    // Without a text condition the count comes from an index alone, and
    // knowing it spares the growing list its copies. Without any condition
    // the largest rowid bounds it at the cost of one lookup (room reserved
    // and never used is never touched).
    size_t expected = 0;
    if (query.empty()) {
      auto n = c.prepare(where.empty() ? std::string("SELECT max(rowid) FROM messages")
                                       : "SELECT count(*) FROM messages m" + where);
      if (!n) return fail(n.error());
      for (size_t i = 0; i < args.size(); ++i) n->bind(static_cast<int>(i + 1), args[i]);
      auto row = n->step();
      if (!row) return fail(row.error());
      if (*row) expected = static_cast<size_t>(n->integer(0));
    }
    auto st = c.prepare(sql);
    if (!st) return fail(st.error());
    for (size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
    return readMessageList(c, *st, expected);
  });
}

Result<int64_t> Store::RewriteDownloadPathPrefix(const std::string& oldPrefix, const std::string& newPrefix) {
  if (oldPrefix.empty()) return fail("old prefix required");
  return write([&](Connection& c) -> Result<int64_t> {
    // Compared and cut as bytes: exact, case-sensitive, no wildcards, and
    // the same for any letters the folder names hold.
    auto st = c.prepare(
        "UPDATE messages SET download_path = ?2 || CAST(substr(CAST(download_path AS BLOB), ?3) AS TEXT) "
        "WHERE substr(CAST(download_path AS BLOB), 1, ?4) = CAST(?1 AS BLOB)");
    if (!st) return fail(st.error());
    st->bind(1, oldPrefix)
        .bind(2, newPrefix)
        .bind(3, static_cast<int64_t>(oldPrefix.size() + 1))
        .bind(4, static_cast<int64_t>(oldPrefix.size()));
    RETURN_IF_ERROR(st->exec());
    return c.changes();
  });
}

Result<std::vector<std::string>> Store::GetUniqueCIFs() {
  return read([&](Connection& c) {
    return queryTexts(c, "SELECT DISTINCT cif FROM messages WHERE cif <> '' ORDER BY cif ASC");
  });
}

Result<std::vector<std::string>> Store::GetUniqueMonths() {
  return read([&](Connection& c) {
    return queryTexts(c,
                      "SELECT DISTINCT substr(created_at_iso, 1, 7) AS month FROM messages "
                      "WHERE created_at_iso <> '' ORDER BY month DESC");
  });
}

Result<std::vector<std::string>> Store::GetUniqueTypes() {
  return read([&](Connection& c) {
    return queryTexts(c, "SELECT DISTINCT type FROM messages WHERE type <> '' ORDER BY type ASC");
  });
}

Result<std::vector<std::string>> Store::DeviceIDsForCIF(const std::string& cif) {
  return read([&](Connection& c) {
    return queryTexts(c,
                      "SELECT device_id FROM messages WHERE cif = ?1 AND device_id <> '' "
                      "GROUP BY device_id ORDER BY MAX(created_at_iso) DESC, device_id ASC",
                      {cif});
  });
}

Result<std::vector<CIFInfo>> Store::GetCIFsWithLabels() {
  return read([&](Connection& c) -> Result<std::vector<CIFInfo>> {
    // Grouped first, then labelled: one label lookup per company.
    auto st = c.prepare(
        "SELECT g.cif, COALESCE(l.label, ''), g.n, g.last_sync, g.last_upload FROM ("
        "SELECT cif, COUNT(*) AS n, COALESCE(MAX(created_at_iso), '') AS last_sync, "
        "COALESCE(MAX(CASE WHEN uploaded_at <> '' OR zarn_synced_at <> '' "
        "THEN MAX(uploaded_at, zarn_synced_at) END), '') AS last_upload "
        "FROM messages WHERE cif <> '' GROUP BY cif) g "
        "LEFT JOIN cif_labels l ON l.cif = g.cif "
        "ORDER BY CASE WHEN COALESCE(l.label, '') <> '' THEN l.label ELSE g.cif END ASC, g.cif ASC");
    if (!st) return fail(st.error());
    std::vector<CIFInfo> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.push_back(CIFInfo{st->text(0), st->text(1), st->integer(2), st->text(3), st->text(4)});
    }
    return out;
  });
}

Result<std::vector<std::string>> Store::GetCIFsWithoutLabels() {
  return read([&](Connection& c) {
    return queryTexts(c,
                      "SELECT DISTINCT m.cif FROM messages m LEFT JOIN cif_labels l ON l.cif = m.cif "
                      "WHERE m.cif <> '' AND (l.cif IS NULL OR l.label = '')");
  });
}

Status Store::SetCIFLabel(const std::string& cif, const std::string& label) {
  return write([&](Connection& c) -> Status {
    auto n = change(c,
                    "INSERT INTO cif_labels (cif, label) VALUES (?1, ?2) "
                    "ON CONFLICT(cif) DO UPDATE SET label = excluded.label",
                    {cif, label});
    if (!n) return fail(n.error());
    return {};
  });
}

Result<std::string> Store::GetCIFLabel(const std::string& cif) {
  return read([&](Connection& c) -> Result<std::string> {
    // A failing read is the same as no label.
    auto rows = queryTexts(c, "SELECT label FROM cif_labels WHERE cif = ?1", {cif});
    if (!rows || rows->empty()) return std::string();
    return std::move(rows->front());
  });
}

Result<std::vector<std::string>> Store::RemoveCIF(const std::string& cif) {
  return write([&](Connection& c) -> Result<std::vector<std::string>> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail(tx.error());
    auto paths =
        queryTexts(c, "SELECT DISTINCT download_path FROM messages WHERE cif = ?1 AND download_path <> ''", {cif});
    if (!paths) return fail(paths.error());
    RETURN_IF_ERROR(change(c, "DELETE FROM messages WHERE cif = ?1", {cif}));
    RETURN_IF_ERROR(change(c, "DELETE FROM cif_labels WHERE cif = ?1", {cif}));
    RETURN_IF_ERROR(tx->commit());
    return paths;
  });
}

Result<std::string> Store::GetDevicePassword(const std::string& deviceID) {
  return read([&](Connection& c) -> Result<std::string> {
    auto rows = queryTexts(c, "SELECT password FROM device_passwords WHERE device_id = ?1", {deviceID});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(ErrPasswordNotFound);
    return std::move(rows->front());
  });
}

Status Store::SetDevicePassword(const std::string& deviceID, const std::string& text) {
  return write([&](Connection& c) -> Status {
    auto n = change(c,
                    "INSERT INTO device_passwords (device_id, password) VALUES (?1, ?2) "
                    "ON CONFLICT(device_id) DO UPDATE SET password = excluded.password",
                    {deviceID, text});
    if (!n) return fail(n.error());
    return {};
  });
}

Status Store::DeleteDevicePassword(const std::string& deviceID) {
  return write([&](Connection& c) -> Status {
    auto n = change(c, "DELETE FROM device_passwords WHERE device_id = ?1", {deviceID});
    if (!n) return fail(n.error());
    return {};
  });
}

Result<bool> Store::HasDevicePassword(const std::string& deviceID) {
  return read([&](Connection& c) -> Result<bool> {
    auto rows = queryTexts(c, "SELECT 1 FROM device_passwords WHERE device_id = ?1", {deviceID});
    if (!rows) return fail(rows.error());
    return !rows->empty();
  });
}

Status Store::ReplaceDevicePasswordIf(const std::string& deviceID, const std::string& expected,
                                      const std::optional<std::string>& next) {
  return write([&](Connection& c) -> Status {
    auto n =
        next ? change(c, "UPDATE device_passwords SET password = ?3 WHERE device_id = ?1 AND password = ?2",
                      {deviceID, expected, *next})
             : change(c, "DELETE FROM device_passwords WHERE device_id = ?1 AND password = ?2", {deviceID, expected});
    if (!n) return fail(n.error());
    return {};
  });
}

}  // namespace norvane::db
