// The database's tables and indexes, and bringing a file of any earlier
// version up to the current one.
#include <string>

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

// What the company list, the month and type menus and the unfiltered
// counts read, kept by triggers in the transaction that changes the
// messages, so that none of them reads the messages themselves: an office's
// archive holds a million. Rows are keyed by the message's own text (the
// empty company, type and month included); a row leaves when its count
// reaches zero.
//
// A company's last_sync and last_upload only grow while messages arrive; a
// change that lowers the greatest value (a row deleted or rewritten) finds
// it again among the company's messages. Removing a company deletes its row
// first, so deleting its messages touches no company row.
constexpr const char* kSummaryTables = R"sql(
CREATE TABLE IF NOT EXISTS message_companies (
  cif TEXT PRIMARY KEY,
  n INTEGER NOT NULL,
  last_sync TEXT NOT NULL,
  last_upload TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_types (type TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_months (month TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
)sql";

// A message (`new`) joins its company's, type's and month's rows.
constexpr const char* kJoinSummaries = R"sql(
  INSERT INTO message_companies (cif, n, last_sync, last_upload)
    VALUES (new.cif, 1, new.created_at_iso, max(new.uploaded_at, new.zarn_synced_at))
    ON CONFLICT (cif) DO UPDATE SET n = n + 1, last_sync = max(last_sync, excluded.last_sync),
      last_upload = max(last_upload, excluded.last_upload);
  INSERT INTO message_types (type, n) VALUES (new.type, 1) ON CONFLICT (type) DO UPDATE SET n = n + 1;
  INSERT INTO message_months (month, n) VALUES (substr(new.created_at_iso, 1, 7), 1)
    ON CONFLICT (month) DO UPDATE SET n = n + 1;
)sql";

// A message (`old`) leaves them.
constexpr const char* kLeaveSummaries = R"sql(
  UPDATE message_companies SET n = n - 1,
    last_sync = CASE WHEN old.created_at_iso < last_sync THEN last_sync
      ELSE (SELECT coalesce(max(created_at_iso), '') FROM messages WHERE cif = old.cif) END,
    last_upload = CASE WHEN max(old.uploaded_at, old.zarn_synced_at) < last_upload
        OR max(old.uploaded_at, old.zarn_synced_at) = '' THEN last_upload
      ELSE (SELECT coalesce(max(max(uploaded_at, zarn_synced_at)), '') FROM messages WHERE cif = old.cif) END
    WHERE cif = old.cif;
  DELETE FROM message_companies WHERE cif = old.cif AND n <= 0;
  UPDATE message_types SET n = n - 1 WHERE type = old.type;
  DELETE FROM message_types WHERE type = old.type AND n <= 0;
  UPDATE message_months SET n = n - 1 WHERE month = substr(old.created_at_iso, 1, 7);
  DELETE FROM message_months WHERE month = substr(old.created_at_iso, 1, 7) AND n <= 0;
)sql";

// A forwarding or a sync recorded (or rewritten) in place; and the
// summaries filled from the messages a file already holds.
constexpr const char* kUploadTriggerAndFill = R"sql(
CREATE TRIGGER IF NOT EXISTS messages_summary_upload AFTER UPDATE OF uploaded_at, zarn_synced_at ON messages
WHEN old.cif IS new.cif BEGIN
  UPDATE message_companies SET last_upload =
    CASE WHEN max(new.uploaded_at, new.zarn_synced_at) >= max(old.uploaded_at, old.zarn_synced_at)
        THEN max(last_upload, new.uploaded_at, new.zarn_synced_at)
      WHEN max(old.uploaded_at, old.zarn_synced_at) < last_upload THEN last_upload
      ELSE (SELECT coalesce(max(max(uploaded_at, zarn_synced_at)), '') FROM messages WHERE cif = new.cif) END
    WHERE cif = new.cif;
END;

DELETE FROM message_companies;
INSERT INTO message_companies (cif, n, last_sync, last_upload)
  SELECT cif, count(*), coalesce(max(created_at_iso), ''), coalesce(max(max(uploaded_at, zarn_synced_at)), '')
  FROM messages GROUP BY cif;
DELETE FROM message_types;
INSERT INTO message_types (type, n) SELECT type, count(*) FROM messages GROUP BY type;
DELETE FROM message_months;
INSERT INTO message_months (month, n) SELECT substr(created_at_iso, 1, 7), count(*) FROM messages GROUP BY 1;
)sql";

std::string summariesSQL() {
  return std::string(kSummaryTables) +
         "CREATE TRIGGER IF NOT EXISTS messages_summary_insert AFTER INSERT ON messages BEGIN" + kJoinSummaries +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS messages_summary_delete AFTER DELETE ON messages BEGIN" +
         kLeaveSummaries +
         "END;\n"
         // A message that moves to another company, type or month leaves its
         // old rows and joins its new ones.
         "CREATE TRIGGER IF NOT EXISTS messages_summary_move AFTER UPDATE OF cif, type, created_at_iso ON messages "
         "WHEN old.cif IS NOT new.cif OR old.type IS NOT new.type OR old.created_at_iso IS NOT new.created_at_iso "
         "BEGIN" +
         kLeaveSummaries + kJoinSummaries + "END;\n" + kUploadTriggerAndFill;
}

// A page of one company's or one type's messages is read newest first
// straight from these, in the list's order (the time, then the intake).
// The company summary above replaces the covering index the company list
// was read from.
constexpr const char* kPageIndexes = R"sql(
DROP INDEX IF EXISTS idx_messages_cif_activity;
CREATE INDEX IF NOT EXISTS idx_messages_cif_created ON messages(cif, created_at_iso DESC);
CREATE INDEX IF NOT EXISTS idx_messages_type_created ON messages(type, created_at_iso DESC);
)sql";

// The schema's number, kept in the file (PRAGMA user_version): 1 is the
// tables with both added columns and the company index; 2 adds the text
// index; 3 the summaries and the page indexes. 0 is a file from before the
// numbering (or a new one).
constexpr int64_t kSchemaVersion = 3;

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
  if (have < 3) {
    RETURN_IF_ERROR(c.exec(summariesSQL().c_str()));
    RETURN_IF_ERROR(c.exec(kPageIndexes));
  }
  RETURN_IF_ERROR(c.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()));
  return tx->commit();
}

}  // namespace norvane::db
