// The database's tables and indexes, and bringing a file of any earlier
// version up to the current one.
#include <fmt/format.h>

#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

namespace {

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

}  // namespace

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

}  // namespace norvane::db
