#pragma once
// A small archive for the sync tests: messages of a few companies, each with
// its downloaded document, in a real database and configuration.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "db/store.h"

namespace norvane::testutil {

// Writes `perCIF` messages for each CIF (ids "<cif>-<n>", device "dev1"),
// oldest first, with a document of `docSize` bytes under `downloads`; the
// CIFs in `chosen` are switched on for sync.
inline std::vector<db::Message> writeArchive(db::Store& store, config::Store& cfg,
                                             const std::filesystem::path& downloads,
                                             const std::vector<std::string>& cifs, int perCIF, size_t docSize,
                                             const std::vector<std::pair<std::string, bool>>& chosen) {
  std::vector<db::Message> all;
  std::string doc = "%PDF-1.4\n" + std::string(docSize > 16 ? docSize - 16 : 0, 'x') + "\n%%EOF\n";
  for (const auto& cif : cifs) {
    std::vector<db::Message> batch;
    for (int i = 0; i < perCIF; ++i) {
      db::Message m;
      m.ID = fmt::format("{}-{:04}", cif, i);
      m.DeviceID = "dev1";
      m.Type = "FACTURA PRIMITA";
      m.CIF = cif;
      m.Details = fmt::format("Factura {} pentru {}", i, cif);
      m.CreatedAt = fmt::format("{:02}.11.2026 10:00:00", 1 + i % 28);
      m.CreatedAtISO = fmt::format("2026-11-{:02}T08:{:02}:{:02}Z", 1 + i / 3600 % 28, i / 60 % 60, i % 60);
      auto path = downloads / cif / (m.ID + ".pdf");
      (void)core::makeDirs(path.parent_path());
      (void)core::writeFileAtomic(path, doc);
      m.DownloadPath = path.string();
      batch.push_back(m);
    }
    (void)store.UpsertMessages("dev1", batch);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  for (const auto& [cif, on] : chosen) (void)cfg.SetZarnUploadCIF(cif, on);
  return all;
}

}  // namespace norvane::testutil
