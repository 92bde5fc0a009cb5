// The message database at full size: 100,000 messages over 50 companies and
// 3 sources. Measures the UI's searches, the company list and a poll's
// upsert; each beside the obvious alternative run in the same process
// (a bare SQLite scan of the same rows; one transaction per message).
//
//   build-*/bench/db/db_bench            (medians of 10 repetitions)
//
// "faults" counts the page faults of one call: on a virtual machine each
// costs microseconds, so a list that touches fresh memory page by page pays
// for it. NORVANE_BENCH_DIR keeps the database between runs, and the upsert
// benchmark adds to it: use a new folder for the figures at 100,000.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "archive.h"
#include "db/store.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

using namespace norvane::bench;

// Members are destroyed in reverse order: the database closes before its folder goes.
struct Fixture {
  BenchDir dir;
  std::unique_ptr<db::Store> store;
  std::vector<db::Message> listing;  // the last 490 messages of source 0, plus 10 new each time
  long long nextNew = 0;

  Fixture() {
    bool filled = dir.filled();
    store = std::move(*db::Store::NewStore(dir.path()));
    for (int i = kMessages - 1; i >= 0 && listing.size() < 490; --i)
      if (i % kSources == 0) listing.push_back(makeMessage(i));
    nextNew = static_cast<long long>(core::unixMillis(core::now()));  // fresh identifiers on every run
    if (filled) return;
    fillArchive(*store);
    labelCompanies(*store);
  }
  std::vector<db::Message> nextListing() {
    auto out = listing;
    for (int k = 0; k < 10; ++k) {
      auto m = makeMessage(static_cast<int>(nextNew % kMessages));
      m.ID = fmt::format("n{}", nextNew++);
      m.DownloadPath.clear();
      out.push_back(std::move(m));
    }
    return out;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Page faults per iteration: on a busy virtual machine they cost more than
// the query itself, and unlike time they do not vary with the load.
struct FaultCounter {
  benchmark::State& state;
  long start = minorFaults();
  ~FaultCounter() {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minorFaults() - start), benchmark::Counter::kAvgIterations);
  }
};

void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void BM_SearchNoFilter(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->SearchMessages("", "", "", "", "");
    check(r.has_value(), state, "search failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A number from the details, as a user would type it.
void BM_SearchText(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->SearchMessages("50000123", "", "", "", "");
    check(r.has_value(), state, "search failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// "_" makes the text a LIKE pattern, matched by SQLite's LIKE.
void BM_SearchTextWithWildcard(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->SearchMessages("id_incarcare=50000123", "", "", "", "");
    check(r.has_value(), state, "search failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchCompanyMonth(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->SearchMessages("", cifOf(17), "", "2025-03-01", "2025-03-31");
    check(r.has_value(), state, "search failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_GetCIFsWithLabels(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->GetCIFsWithLabels();
    check(r.has_value(), state, "list failed");
    rows = r ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_UpsertListing(benchmark::State& state) {
  auto& f = fixture();
  size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto listing = f.nextListing();
    state.ResumeTiming();
    auto r = f.store->UpsertMessages(sourceOf(0), std::move(listing));
    check(r.has_value(), state, "upsert failed");
    added = r ? r->size() : 0;
  }
  state.counters["new"] = static_cast<double>(added);
}

// Alternatives, on a connection of their own to the same file.
sqlite3* rawConnection() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open((fixture().dir.path() / "norvane.db").c_str(), &d);
    sqlite3_busy_timeout(d, 5000);
    return d;
  }();
  return db;
}

// Stepping through every row of the unfiltered search without copying it:
// the floor for a search that returns every row.
void BM_Alt_BareScanAll(benchmark::State& state) {
  sqlite3* db = rawConnection();
  FaultCounter faults{state};
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT m.id, m.device_id, m.type, m.cif, m.details, m.created_at, m.created_at_iso, "
                       "m.download_path, m.uploaded_at, m.zarn_synced_at FROM messages m "
                       "ORDER BY m.created_at_iso DESC",
                       -1, &st, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(st, 4));
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(st);
  }
}

// The same 500 upserts, each committed on its own.
void BM_Alt_UpsertOneTransactionEach(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = rawConnection();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, device_id, type, cif, details, created_at, created_at_iso, "
                     "download_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id, device_id) DO UPDATE SET "
                     "type = excluded.type, cif = excluded.cif, details = excluded.details",
                     -1, &st, nullptr);
  std::string dev = sourceOf(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto listing = f.nextListing();
    state.ResumeTiming();
    for (auto& m : listing) {
      sqlite3_bind_text(st, 1, m.ID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, dev.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, m.Type.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, m.CIF.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, m.Details.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, m.CreatedAt.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 7, m.CreatedAtISO.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 8, m.DownloadPath.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
}

constexpr int kReps = 10;
BENCHMARK(BM_SearchNoFilter)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchText)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTextWithWildcard)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCompanyMonth)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetCIFsWithLabels)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertListing)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Alt_BareScanAll)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Alt_UpsertOneTransactionEach)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kReps)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
