// Companies: the codes the messages name, with their labels and activity,
// and a company removed with all its messages.
#include <nlohmann/json.hpp>

#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

using internal::change;
using internal::queryTexts;

// nlohmann finds this by argument-dependent lookup, so it has to stay in the namespace of CIFInfo.
void to_json(nlohmann::json& j, const CIFInfo& c) {
  j = nlohmann::json{{"cif", c.CIF},
                     {"label", c.Label},
                     {"message_count", c.MessageCount},
                     {"last_sync", c.LastSync},
                     {"last_upload", c.LastUpload}};
}

// One id per source, the one with the latest message first. If A has messages of 2024-01-05 and
// 2024-03-01 and B one of 2024-02-10, MAX puts A before B; equal dates fall back to the id.
Result<std::vector<std::string>> Store::DeviceIDsForCIF(const std::string& cif) {
  return read([&](Connection& c) {
    return queryTexts(c,
                      "SELECT device_id FROM messages WHERE cif = ?1 AND device_id <> '' "
                      "GROUP BY device_id ORDER BY MAX(created_at_iso) DESC, device_id ASC",
                      {cif});
  });
}

// The LEFT JOIN keeps companies without a label row, and COALESCE gives them an empty label. Each
// is sorted by its label, or by its code without one: code 100 labelled "Beta" sorts as "Beta", an
// unlabelled 200 as "200".
Result<std::vector<CIFInfo>> Store::GetCIFsWithLabels() {
  return read([&](Connection& c) -> Result<std::vector<CIFInfo>> {
    // From the company summary: one row per company, whatever the archive's size.
    auto st = c.prepare(
        "SELECT s.cif, COALESCE(l.label, ''), s.n, s.last_sync, s.last_upload FROM message_companies s "
        "LEFT JOIN cif_labels l ON l.cif = s.cif WHERE s.cif <> '' "
        "ORDER BY CASE WHEN COALESCE(l.label, '') <> '' THEN l.label ELSE s.cif END ASC, s.cif ASC");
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

// A company counts as unlabelled both when it has no label row and when SetCIFLabel stored an
// empty text for it.
Result<std::vector<std::string>> Store::GetCIFsWithoutLabels() {
  return read([&](Connection& c) {
    return queryTexts(c,
                      "SELECT s.cif FROM message_companies s LEFT JOIN cif_labels l ON l.cif = s.cif "
                      "WHERE s.cif <> '' AND (l.cif IS NULL OR l.label = '')");
  });
}

// An empty label does not delete the row but is stored as it is; the queries above treat it as no
// label.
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

// A missing row and a stored empty label both give an empty string.
Result<std::string> Store::GetCIFLabel(const std::string& cif) {
  return read([&](Connection& c) -> Result<std::string> {
    // A failing read is the same as no label.
    auto rows = queryTexts(c, "SELECT label FROM cif_labels WHERE cif = ?1", {cif});
    if (!rows || rows->empty()) return std::string();
    return std::move(rows->front());
  });
}

// Removes the company's summary, messages and label in one transaction and returns the distinct
// non-empty download paths its messages had. An early return destroys tx, which rolls everything
// back.
Result<std::vector<std::string>> Store::RemoveCIF(const std::string& cif) {
  return write([&](Connection& c) -> Result<std::vector<std::string>> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail(tx.error());
    // Must run before the deletes, as the paths are stored only in the rows about to go.
    auto paths =
        queryTexts(c, "SELECT DISTINCT download_path FROM messages WHERE cif = ?1 AND download_path <> ''", {cif});
    if (!paths) return fail(paths.error());
    // The summary row first: the messages' delete trigger then finds no
    // company row to keep up to date, row after row.
    RETURN_IF_ERROR(change(c, "DELETE FROM message_companies WHERE cif = ?1", {cif}));
    RETURN_IF_ERROR(change(c, "DELETE FROM messages WHERE cif = ?1", {cif}));
    RETURN_IF_ERROR(change(c, "DELETE FROM cif_labels WHERE cif = ?1", {cif}));
    // The paths are handed out only once the commit has succeeded, so a caller never gets them for
    // rows that a rollback kept.
    RETURN_IF_ERROR(tx->commit());
    return paths;
  });
}

}  // namespace norvane::db
