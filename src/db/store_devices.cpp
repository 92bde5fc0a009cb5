// The message sources (tokens and certificates) and their friendly names.
#include <chrono>

#include "core/time.h"
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

namespace {

// RFC 3339 to the second, in UTC.
std::string formatSeconds(core::SysTime t) {
  // floor drops the fraction and rounds towards the past, also before 1970: 12:00:05.900 becomes
  // 12:00:05.
  return core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

namespace internal {

// Loads the names once per query, so readMessages can look each row's source up in memory instead
// of joining. An id missing from the map is shown there as the id itself.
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

}  // namespace internal

// An empty name never erases a stored one, while last_seen is overwritten each time, even by an
// earlier time. With "Office" stored, an update with an empty friendly name and hardware name
// "Token X" keeps "Office" and sets only the hardware name.
Status Store::UpsertDevice(const Device& d) {
  return write([&](Connection& c) -> Status {
    auto n =
        internal::change(c,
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

}  // namespace norvane::db
