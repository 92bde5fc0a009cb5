// Where each message's document lies on disk: looked up, set, marked as
// forwarded by its path, and every path moved with the downloads folder.
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

using internal::change;
using internal::queryOne;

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

Result<std::vector<std::string>> Store::UpdateDownloadPaths(const std::string& deviceID,
                                                            std::span<const DownloadPath> paths) {
  return write([&](Connection& c) -> Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(c));
    ASSIGN_OR_RETURN(auto st, c.prepare("UPDATE messages SET download_path = ?3 WHERE device_id = ?1 AND id = ?2"));
    st.bind(1, deviceID);
    std::vector<std::string> missing;
    for (const auto& p : paths) {
      st.bind(2, p.messageID).bind(3, p.path);
      RETURN_IF_ERROR(st.exec());
      if (c.changes() == 0) missing.push_back(p.messageID);
    }
    RETURN_IF_ERROR(tx.commit());
    return missing;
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

}  // namespace norvane::db
