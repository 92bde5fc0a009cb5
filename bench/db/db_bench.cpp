// The message database at full size: 100,000 messages over 50 companies and
// 3 sources. Measures the UI's searches (whole and a page at a time), the
// company list and menus, and a poll's upsert; each beside the obvious
// alternative run in the same process (a bare SQLite scan or count of the
// same rows; one transaction per message).
//
//   build-*/bench/db/db_bench            (medians of 10 repetitions)
//   NORVANE_BENCH_MESSAGES=1000000 NORVANE_BENCH_COMPANIES=300 NORVANE_BENCH_DIR=/tmp/office build-*/bench/db/db_bench
//                                        (an accounting office's archive)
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
#include "page_searches.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

using namespace norvane::bench;

// Members are destroyed in reverse order: the database closes before its folder goes.
struct Fixture {
  BenchDir dir;
  ArchiveShape shape = shapeFromEnvironment();
  std::unique_ptr<db::Store> store;
  std::vector<db::Message> listing;  // the last 490 messages of source 0, plus 10 new each time
  long long nextNew = 0;

  Fixture() {
    bool filled = dir.filled();
    store = std::move(*db::Store::NewStore(dir.path()));
    for (int i = shape.messages - 1; i >= 0 && listing.size() < 490; --i)
      if (i % shape.sources == 0) listing.push_back(makeMessage(i, shape));
    // NORVANE_BENCH_WALK: a text search's walk before the text index (see
    // setTextWalkBudgetForTesting), to weigh the two ways against each other.
    if (const char* w = std::getenv("NORVANE_BENCH_WALK"); w && *w) store->setTextWalkBudgetForTesting(std::atoll(w));
    nextNew = static_cast<long long>(core::unixMillis(core::now()));  // fresh identifiers on every run
    if (filled) return;
    fillArchive(*store, shape);
    labelCompanies(*store, shape);
  }
  std::vector<db::Message> nextListing() {
    auto out = listing;
    for (int k = 0; k < 10; ++k) {
      auto m = makeMessage(static_cast<int>(nextNew % shape.messages), shape);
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

// The first page of the message screen (100 rows and the count), as the
// screen asks for it: unfiltered, with a text, one company, one type, one
// month.
void page(benchmark::State& state, const PageSearch& s) {
  auto& f = fixture();
  size_t rows = 0;
  int64_t total = 0;
  FaultCounter faults{state};
  for (auto _ : state) {
    auto r = f.store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, "", 100);
    check(r.has_value(), state, "page failed");
    rows = r ? r->rows.size() : 0;
    total = r ? r->total : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["total"] = static_cast<double>(total);
}

// The page a view jumps to, 50,000 rows down the unfiltered list.
void BM_PageJump50000(benchmark::State& state) {
  auto& f = fixture();
  size_t rows = 0;
  for (auto _ : state) {
    auto r = f.store->SearchMessagesPage("", "", "", "", "", "@50000", 200);
    check(r.has_value(), state, "page failed");
    rows = r ? r->rows.size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The count a text search's page leaves to a second call, beside SQLite
// counting the same rows through the same index on its own.
const char* const kCountText = "50000123";
void BM_SearchCount(benchmark::State& state) {
  auto& f = fixture();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = f.store->SearchMessagesCount(kCountText, "", "", "", "");
    check(r.has_value(), state, "count failed");
    n = r ? *r : 0;
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_GetUniqueMonths(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) check(f.store->GetUniqueMonths().has_value(), state, "list failed");
}

void BM_GetUniqueTypes(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) check(f.store->GetUniqueTypes().has_value(), state, "list failed");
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

// The text search's count as SQLite alone makes it: the same conditions, the
// same text index, no store around it.
void BM_Alt_BareCount(benchmark::State& state) {
  sqlite3* db = rawConnection();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM messages m WHERE (instr(lower(m.type), ?1) OR instr(lower(m.cif), ?1) "
                       "OR instr(lower(m.details), ?1)) AND m.rowid IN (SELECT rowid FROM messages_text "
                       "WHERE messages_text MATCH ?2)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, kCountText, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "\"500\" AND \"000\" AND \"001\" AND \"012\" AND \"123\"", -1, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  state.counters["count"] = static_cast<double>(n);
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
const bool kPagesRegistered = registerPages(page, kReps);
BENCHMARK(BM_SearchNoFilter)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchText)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTextWithWildcard)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCompanyMonth)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageJump50000)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchCount)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Alt_BareCount)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetUniqueMonths)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetUniqueTypes)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetCIFsWithLabels)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_UpsertListing)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Alt_BareScanAll)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Alt_UpsertOneTransactionEach)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kReps)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
