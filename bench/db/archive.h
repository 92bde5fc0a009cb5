#pragma once
// The archive the database and app benchmarks measure: 100,000 messages over
// 50 companies and 3 sources (or another size, ArchiveShape), spread over
// about two years, newest last. The same rows every run, so figures compare
// across runs and benchmarks.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/store.h"

namespace norvane::bench {

inline constexpr int kMessages = 100000, kCompanies = 50, kSources = 3;
inline const char* const kTypes[] = {"FACTURA TRIMISA", "FACTURA PRIMITA",    "ERORI FACTURA", "RECIPISA",
                                     "MESAJ CERERE",    "RASPUNS SOLICITARE", "NOTIFICARE",    "DECIZIE"};

// How large an archive: the default is a company's, an accounting office's
// is a million messages over 300 companies.
struct ArchiveShape {
  int messages = kMessages;
  int companies = kCompanies;
  int sources = kSources;
  // Seconds between two messages: ten minutes at 100,000, closer for more,
  // so that any archive spans about two years.
  long long spacing() const { return 600LL * kMessages / messages; }
};

// NORVANE_BENCH_MESSAGES and NORVANE_BENCH_COMPANIES, when set.
inline ArchiveShape shapeFromEnvironment() {
  ArchiveShape shape;
  if (const char* v = std::getenv("NORVANE_BENCH_MESSAGES"); v && *v) shape.messages = std::atoi(v);
  if (const char* v = std::getenv("NORVANE_BENCH_COMPANIES"); v && *v) shape.companies = std::atoi(v);
  if (shape.messages <= 0 || shape.companies <= 0) {
    std::fprintf(stderr, "NORVANE_BENCH_MESSAGES and NORVANE_BENCH_COMPANIES must be positive\n");
    std::exit(2);
  }
  return shape;
}

inline std::string cifOf(int company) {
  return fmt::format("RO{}", 1000000 + company * 7919);
}
inline std::string sourceOf(int s) {
  return fmt::format("{:040x}", 0xabcdef0123ULL * static_cast<unsigned>(s + 1));
}

// Message i of the archive.
inline db::Message makeMessage(int i, const ArchiveShape& shape = {}) {
  db::Message m;
  int company = (i / shape.sources) % shape.companies;
  m.ID = std::to_string(4000000000LL + i);
  m.Type = kTypes[(i * 7) % 8];
  m.CIF = cifOf(company);
  m.Details = fmt::format("Factura cu id_incarcare={} emisa de cif_emitent={} pentru cif_beneficiar={}",
                          5000000000LL + i, cifOf((company + 3) % shape.companies), m.CIF);
  // Evenly spaced, over 28-day months.
  long long seconds = i * shape.spacing();
  int minutes = static_cast<int>(seconds / 60), second = static_cast<int>(seconds % 60);
  int day = minutes / 1440, month = day / 28, year = 2024 + month / 12;
  m.CreatedAtISO = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year, month % 12 + 1, day % 28 + 1,
                               (minutes / 60) % 24, minutes % 60, second);
  m.CreatedAt = fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", day % 28 + 1, month % 12 + 1, year,
                            (minutes / 60) % 24, minutes % 60, second);
  m.DownloadPath = fmt::format("/home/user/.config/norvane/downloads/Token_{}/{}/FACTURA_{}.pdf", i % shape.sources,
                               m.CreatedAtISO.substr(0, 10), m.ID);
  if (i % 4 == 0) m.UploadedAt = "2026-01-01T00:00:00Z";
  return m;
}

// The benchmark's folder: NORVANE_BENCH_DIR when set, kept between runs so the
// filled database is reused; otherwise a fresh temporary folder removed at
// the end.
class BenchDir {
 public:
  BenchDir() {
    if (const char* d = std::getenv("NORVANE_BENCH_DIR"); d && *d) {
      path_ = d;
      keep_ = true;
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-bench-XXXXXX").string();
      path_ = mkdtemp(tmpl.data());
    }
  }
  ~BenchDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A database from an earlier run is there.
  bool filled() const { return std::filesystem::exists(path_ / "norvane.db"); }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

template <class T>
void reportFill(const core::Result<T>& r) {
  if (!r) std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
}

// Fills an empty database with the archive: the sources, then the messages in
// listings of 2,000 per source.
inline void fillArchive(db::Store& store, const ArchiveShape& shape = {}) {
  for (int s = 0; s < shape.sources; ++s)
    reportFill(store.UpsertDevice({sourceOf(s), fmt::format("Token {}", s), "eToken", core::now()}));
  std::vector<std::vector<db::Message>> bySource(static_cast<size_t>(shape.sources));
  for (int i = 0; i < shape.messages; ++i) {
    auto& mine = bySource[static_cast<size_t>(i % shape.sources)];
    mine.push_back(makeMessage(i, shape));
    if (mine.size() < 2000 && i + shape.sources < shape.messages) continue;
    for (int s = 0; s < shape.sources; ++s) {
      auto& batch = bySource[static_cast<size_t>(s)];
      if (batch.empty()) continue;
      reportFill(store.UpsertMessages(sourceOf(s), std::move(batch)));
      batch.clear();
    }
  }
}

// A label for every other company, as a user names the ones they know.
inline void labelCompanies(db::Store& store, const ArchiveShape& shape = {}) {
  for (int c = 0; c < shape.companies; c += 2) reportFill(store.SetCIFLabel(cifOf(c), fmt::format("Firma {} SRL", c)));
}

}  // namespace norvane::bench
