// Message rows: a source's listing stored, the rows read back, and the
// marks a message gathers (downloaded, forwarded, synced).
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

namespace internal {

Result<std::vector<Message>> readMessages(Connection& c, Statement& st, size_t expected) {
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

}  // namespace internal

namespace {

// A listing is staged in a table of the connection's own, then merged in one
// statement: the text index then takes the new rows in one pass instead of
// one flush per row.
constexpr const char* kStageTable =
    "CREATE TEMP TABLE IF NOT EXISTS incoming_messages (seq INTEGER PRIMARY KEY, id TEXT, device_id TEXT, "
    "type TEXT, cif TEXT, details TEXT, created_at TEXT, created_at_iso TEXT, download_path TEXT, "
    "uploaded_at TEXT, zarn_synced_at TEXT)";
constexpr std::string_view kStageMessage =
    "INSERT INTO temp.incoming_messages (id, device_id, type, cif, details, created_at, created_at_iso, "
    "download_path, uploaded_at, zarn_synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Rows are merged in listing order, so a message listed twice ends as its
// last copy. A listing that arrives again never forgets a download, a
// forwarding or a sync.
constexpr const char* kMergeStaged =
    "INSERT INTO messages (id, device_id, type, cif, details, created_at, created_at_iso, download_path, "
    "uploaded_at, zarn_synced_at) SELECT id, device_id, type, cif, details, created_at, created_at_iso, "
    "download_path, uploaded_at, zarn_synced_at FROM temp.incoming_messages WHERE true ORDER BY seq "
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

}  // namespace

using internal::change;
using internal::kSelectMessages;
using internal::queryMessages;
using internal::queryOne;
using internal::readMessages;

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

    // The staging table is empty here: it is emptied before the commit, and
    // a call that fails rolls its rows back with the transaction.
    RETURN_IF_ERROR(c.exec(kStageTable));
    ASSIGN_OR_RETURN(auto stage, c.prepare(kStageMessage));
    std::vector<Message> added;
    for (size_t i = 0; i < messages.size(); ++i) {
      Message& m = messages[i];
      if (m.ID.empty()) continue;
      m.DeviceID = deviceID;
      stage.bind(1, m.ID)
          .bind(2, m.DeviceID)
          .bind(3, m.Type)
          .bind(4, m.CIF)
          .bind(5, m.Details)
          .bind(6, m.CreatedAt)
          .bind(7, m.CreatedAtISO)
          .bind(8, m.DownloadPath)
          .bind(9, m.UploadedAt)
          .bind(10, m.ZarnSyncedAt);
      RETURN_IF_ERROR(stage.exec());
      if (!known[i]) added.push_back(m);
    }
    RETURN_IF_ERROR(c.exec(kMergeStaged));
    RETURN_IF_ERROR(c.exec("DELETE FROM temp.incoming_messages"));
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

}  // namespace norvane::db
