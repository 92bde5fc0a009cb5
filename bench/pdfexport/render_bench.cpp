// Rendering figures, each against the obvious way measured in the same run:
// one `typst compile` process per invoice, one after another.
//
//   combined: N invoices (default 1000) in one PDF (one chunk)
//   separate: N invoices (default 100) to one file each
//   baseline: RenderOne per invoice, sequentially (default 100 invoices; the
//             rate is what a per-invoice loop would reach)
//
// Wall time is what the user waits; CPU time (ours plus Typst's) shows how
// much of the wall time went to other work on a busy machine.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "pdfexport/renderer.h"
#include "ubl/reader.h"

using namespace norvane;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
  double s = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    s += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class F>
Timing timed(F&& f) {
  auto c0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  f();
  Timing t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = cpuSeconds() - c0;
  return t;
}

// N invoices from the test documents, each with a number of its own and a
// varying share of its lines, so that no two are laid out alike.
std::vector<pdfexport::Invoice> makeInvoices(std::size_t n) {
  std::vector<ubl::Invoice> base;
  fs::path dir = fs::path(NORVANE_TESTDATA_DIR) / "ubl-en16931";
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) {
    auto ext = e.path().extension().string();
    if ((ext == ".xml" || ext == ".XML") && fs::file_size(e.path()) < 100000) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    auto xml = core::readFile(f);
    if (!xml) continue;
    auto inv = ubl::readInvoice(*xml);
    if (inv && !inv->InvoiceLines.empty()) base.push_back(std::move(*inv));
  }
  if (base.empty()) {
    std::fprintf(stderr, "no test invoices in %s\n", dir.c_str());
    std::exit(1);
  }
  std::vector<pdfexport::Invoice> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pdfexport::Invoice inv;
    inv.UBL = base[i % base.size()];
    inv.UBL.ID = fmt::format("{}-{:04}", inv.UBL.ID, i);
    auto& lines = inv.UBL.InvoiceLines;
    std::size_t keep = 1 + (i * 7) % lines.size();
    lines.resize(keep);
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t combined = 1000, separate = 100, baseline = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::size_t v = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--combined"))
      combined = v;
    else if (!std::strcmp(argv[i], "--separate"))
      separate = v;
    else if (!std::strcmp(argv[i], "--baseline"))
      baseline = v;
  }
  auto ctx = core::Context::background();
  auto when = core::now();
  auto invoices = makeInvoices(std::max({combined, separate, baseline}));

  pdfexport::Renderer r;
  auto prep = timed([&] {
    if (auto st = r.Prepare(ctx); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      std::exit(1);
    }
  });
  std::printf("prepare: %.2f s\n", prep.wall);

  // Baseline: one process per invoice, one after another.
  Timing base = timed([&] {
    for (std::size_t i = 0; i < baseline; ++i) {
      if (auto pdf = r.RenderOne(ctx, invoices[i], when); !pdf) {
        std::fprintf(stderr, "baseline: %s\n", pdf.error().text().c_str());
        std::exit(1);
      }
    }
  });
  double baseRate = double(baseline) / base.wall;
  std::printf("baseline  %5zu invoices, one typst per invoice: %7.2f s wall %7.2f s cpu  %6.1f invoices/s\n", baseline,
              base.wall, base.cpu, baseRate);

  // Separate files.
  fs::path out = fs::temp_directory_path() / fmt::format("norvane-bench-{}", getpid());
  std::vector<pdfexport::Invoice> sepList(invoices.begin(), invoices.begin() + long(separate));
  pdfexport::SeparateResult res;
  Timing sep = timed([&] {
    auto x = r.RenderSeparate(ctx, sepList, out, when);
    if (!x) {
      std::fprintf(stderr, "separate: %s\n", x.error().text().c_str());
      std::exit(1);
    }
    res = *x;
  });
  std::error_code ec;
  fs::remove_all(out, ec);
  double sepRate = double(separate) / sep.wall;
  std::printf(
      "separate  %5zu invoices (%d written, %zu failed):  %7.2f s wall %7.2f s cpu  %6.1f invoices/s"
      "  = %.1fx baseline (target >= 15/s)\n",
      separate, res.Written, res.Failures.size(), sep.wall, sep.cpu, sepRate, sepRate / baseRate);

  // Combined, one chunk.
  std::vector<pdfexport::Invoice> combList(invoices.begin(), invoices.begin() + long(combined));
  std::size_t bytes = 0;
  Timing comb = timed([&] {
    auto x = r.RenderCombined(ctx, combList, when);
    if (!x) {
      std::fprintf(stderr, "combined: %s\n", x.error().text().c_str());
      std::exit(1);
    }
    bytes = x->size();
  });
  double baselineCombined = double(combined) / baseRate;
  std::printf(
      "combined  %5zu invoices, %.1f MB:                %7.2f s wall %7.2f s cpu"
      "  vs %.1f s for one typst per invoice = %.1fx (target <= 8 s)\n",
      combined, double(bytes) / 1e6, comb.wall, comb.cpu, baselineCombined, baselineCombined / comb.wall);
  return 0;
}
