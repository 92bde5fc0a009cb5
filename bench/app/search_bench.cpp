// SearchMessages as the UI calls it: through the bridge, from the JSON
// arguments to the JSON text of the answer, over 100,000 messages (50
// companies, 3 sources). Beside it, the same search from the database alone
// and the answer's conversion alone, in the same run.
//
//   build/bench/app/app_search_bench      (NORVANE_BENCH_DIR keeps the database)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/bridge.h"

namespace {

using namespace norvane;
namespace fs = std::filesystem;

constexpr int kMessages = 100000, kCompanies = 50, kSources = 3;
const char* const kTypes[] = {"FACTURA TRIMISA", "FACTURA PRIMITA",    "ERORI FACTURA", "RECIPISA",
                              "MESAJ CERERE",    "RASPUNS SOLICITARE", "NOTIFICARE",    "DECIZIE"};

std::string cifOf(int company) {
  return fmt::format("RO{}", 1000000 + company * 7919);
}
std::string sourceOf(int s) {
  return fmt::format("{:040x}", 0xabcdef0123ULL * static_cast<unsigned>(s + 1));
}

db::Message makeMessage(int i) {
  db::Message m;
  int company = (i / kSources) % kCompanies;
  m.ID = std::to_string(4000000000LL + i);
  m.Type = kTypes[(i * 7) % 8];
  m.CIF = cifOf(company);
  m.Details = fmt::format("Factura cu id_incarcare={} emisa de cif_emitent={} pentru cif_beneficiar={}",
                          5000000000LL + i, cifOf((company + 3) % kCompanies), m.CIF);
  int minutes = i * 10;
  int day = minutes / 1440, month = day / 28, year = 2024 + month / 12;
  m.CreatedAtISO = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:00Z", year, month % 12 + 1, day % 28 + 1,
                               (minutes / 60) % 24, minutes % 60);
  m.CreatedAt = fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:00", day % 28 + 1, month % 12 + 1, year,
                            (minutes / 60) % 24, minutes % 60);
  m.DownloadPath = fmt::format("/home/user/.config/norvane/downloads/Token_{}/{}/FACTURA_{}.pdf", i % kSources,
                               m.CreatedAtISO.substr(0, 10), m.ID);
  if (i % 4 == 0) m.UploadedAt = "2026-01-01T00:00:00Z";
  return m;
}

struct Fixture {
  fs::path dir;
  bool keep = false;
  core::Logger logger{[](std::string_view) {}};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> store;
  std::unique_ptr<app::SpvService> spv;
  shell::Bridge bridge;
  shell::EventHub hub;

  Fixture() {
    if (const char* d = std::getenv("NORVANE_BENCH_DIR"); d && *d) {
      dir = d;
      keep = true;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "norvane-bench-XXXXXX").string();
      dir = mkdtemp(tmpl.data());
    }
    bool filled = fs::exists(dir / "norvane.db");
    cfg = std::move(*config::Store::NewStoreAt(dir, logger));
    store = std::move(*db::Store::NewStore(dir));
    if (!filled) {
      for (int s = 0; s < kSources; ++s)
        (void)store->UpsertDevice({sourceOf(s), fmt::format("Token {}", s), "eToken", core::now()});
      for (int s = 0; s < kSources; ++s) {
        std::vector<db::Message> batch;
        for (int i = s; i < kMessages; i += kSources) batch.push_back(makeMessage(i));
        if (auto r = store->UpsertMessages(sourceOf(s), std::move(batch)); !r)
          std::fprintf(stderr, "fill: %s\n", r.error().text().c_str());
      }
    }
    spv = std::make_unique<app::SpvService>(cfg.get(), store.get(), nullptr, logger);
    app::BindObjects(bridge, *spv, nullptr, hub, false);
  }
  ~Fixture() {
    spv.reset();
    store.reset();
    if (!keep) fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void search(benchmark::State& state, const nlohmann::json& args) {
  auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.bridge.Call("SpvService", "SearchMessages", args);
    if (!r) state.SkipWithError(r.error().text().c_str());
    std::string text = shell::dumpJSON(*r);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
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

// The parts: the database's list alone, and its conversion to JSON text alone.
void BM_Part_DatabaseOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = f.store->SearchMessages("", "", "", "", "");
    benchmark::DoNotOptimize(r->size());
  }
}
void BM_Part_JSONOnly(benchmark::State& state) {
  auto& f = fixture();
  auto rows = f.store->SearchMessages("", "", "", "", "");
  app::MessageInfoList list{std::move(*rows)};
  for (auto _ : state) {
    std::string text = shell::dumpJSON(nlohmann::json(list));
    benchmark::DoNotOptimize(text.data());
  }
}

constexpr int kReps = 5;
BENCHMARK(BM_BridgeSearchAll)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeSearchCompanyMonth)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_BridgeSearchText)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_DatabaseOnly)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);
BENCHMARK(BM_Part_JSONOnly)->Unit(benchmark::kMillisecond)->Repetitions(kReps)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
