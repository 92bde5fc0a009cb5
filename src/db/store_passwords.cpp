// The protected PIN text stored per source (the PasswordBackend side of
// the store); what the text holds is the password store's business.
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

// Keeps at most one text per device_id in device_passwords, with lookups run under the shared lock
// of read and changes under the exclusive lock of write. Each operation is a single statement, so
// none opens a transaction. A missing row is an error only for GetDevicePassword; the others treat
// it as an ordinary outcome.
const core::Error ErrPasswordNotFound = core::Error::sentinel("password not found");

using internal::change;
using internal::queryTexts;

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
    // device_id is the table's primary key, so a second call for the same source overwrites its
    // text instead of adding a row.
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
    // Selecting a constant tests for the row itself, so a source whose stored text is empty still
    // counts as having one.
    auto rows = queryTexts(c, "SELECT 1 FROM device_passwords WHERE device_id = ?1", {deviceID});
    if (!rows) return fail(rows.error());
    return !rows->empty();
  });
}

Status Store::ReplaceDevicePasswordIf(const std::string& deviceID, const std::string& expected,
                                      const std::optional<std::string>& next) {
  return write([&](Connection& c) -> Status {
    // The comparison with `expected` and the change are one statement, so no other write can come
    // between them. If the stored text differs or the row is gone, nothing changes and the result
    // is still success.
    auto n =
        next ? change(c, "UPDATE device_passwords SET password = ?3 WHERE device_id = ?1 AND password = ?2",
                      {deviceID, expected, *next})
             : change(c, "DELETE FROM device_passwords WHERE device_id = ?1 AND password = ?2", {deviceID, expected});
    if (!n) return fail(n.error());
    return {};
  });
}

}  // namespace norvane::db
