// SearchMessages as the UI calls it: through the bridge, from the JSON
// arguments to the JSON text of the answer, over 100,000 messages (50
// companies, 3 sources). Beside it, the same search from the database alone
// and the answer's conversion alone, in the same run.
//
//   build/bench/app/app_search_bench      (NORVANE_BENCH_DIR keeps the database)
//   NORVANE_BENCH_MESSAGES=1000000 NORVANE_BENCH_COMPANIES=300 …   (an accounting office's archive)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "archive.h"
#include "page_searches.h"
#include "shell/bridge.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

using namespace norvane::bench;

// Members are destroyed in reverse order: the services and the database close before their folder goes.
struct Fixture {
  BenchDir dir;
  core::Logger logger{[](std::string_view) {}};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> store;
  std::unique_ptr<app::SpvService> spv;
  shell::Bridge bridge;
  shell::EventHub hub;

  Fixture() {
    bool filled = dir.filled();
    cfg = std::move(*config::Store::NewStoreAt(dir.path(), logger));
    store = std::move(*db::Store::NewStore(dir.path()));
    if (!filled) fillArchive(*store, shapeFromEnvironment());
    spv = std::make_unique<app::SpvService>(cfg.get(), store.get(), nullptr, logger);
    app::BindObjects(bridge, *spv, nullptr, hub, false);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void call(benchmark::State& state, const char* method, const nlohmann::json& args) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.bridge.Invoke("SpvService", method, args);
    if (!r) state.SkipWithError(r.error().text().c_str());
    std::string text = r->dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void search(benchmark::State& state, const nlohmann::json& args) {
  call(state, "SearchMessages", args);
}

// The first page of 100 rows, as the messages screen asks for it.
void page(benchmark::State& state, const PageSearch& s) {
  call(state, "SearchMessagesPage", {s.query, s.cif, s.type, s.from, s.to, "", 100});
}
void BM_BridgeCompanies(benchmark::State& state) {
  call(state, "GetCIFsWithLabels", nlohmann::json::array());
}
void BM_BridgeMonths(benchmark::State& state) {
  call(state, "GetUniqueMonths", nlohmann::json::array());
}
void BM_BridgeTypes(benchmark::State& state) {
  call(state, "GetUniqueTypes", nlohmann::json::array());
}

// Every message, as the message screen first asks for them.
void BM_BridgeSearchAll(benchmark::State& state) {
  search(state, {"", "", "", "", ""});
}
// One company's month.
void BM_BridgeSearchCompanyMonth(benchmark::State& state) {
  search(state, {"", cifOf(17), "", "2025-03-01", "2025-03-31"});
}
// A number typed into the search box.
void BM_BridgeSearchText(benchmark::State& state) {
  search(state, {"50000123", "", "", "", ""});
}

// A word of one message type typed into the search box: an eighth of the
// archive, as the messages screen's benchmark types it.
void BM_BridgeSearchTypeWord(benchmark::State& state) {
  search(state, {"primita", "", "", "", ""});
}

// The parts: the database's list alone, and its conversion to JSON text alone.
void BM_Part_DatabaseOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.store->SearchMessages("", "", "", "", "");
    benchmark::DoNotOptimize(r->size());
  }
}
// The text written straight from the rows, as the browser (UTF-8) and the
// window (ASCII only) get it; and, beside it, the same text made through a
// tree of JSON values.
void jsonOnly(benchmark::State& state, bool asciiOnly, bool tree) {
  auto& f = fixture();
  auto rows = f.store->SearchMessages("", "", "", "", "");
  app::MessageInfoList list{std::move(*rows)};
  for (auto _ : state) {
    std::string text;
    if (tree)
      text = shell::dumpJSON(nlohmann::json(list), asciiOnly);
    else
      writeJSON(text, list, asciiOnly);
    benchmark::DoNotOptimize(text.data());
  }
}
void BM_Part_JSONOnly(benchmark::State& state) {
  jsonOnly(state, false, false);
}
void BM_Part_JSONOnlyASCII(benchmark::State& state) {
  jsonOnly(state, true, false);
}
void BM_Part_JSONThroughTree(benchmark::State& state) {
  jsonOnly(state, false, true);
}

constexpr int kReps = 5;
const bool kPagesRegistered = registerPages(page, kReps);
BENCHMARK(BM_BridgeSearchAll)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeSearchCompanyMonth)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeSearchText)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeSearchTypeWord)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeCompanies)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeMonths)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeTypes)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_DatabaseOnly)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_JSONOnly)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_JSONOnlyASCII)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_JSONThroughTree)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
