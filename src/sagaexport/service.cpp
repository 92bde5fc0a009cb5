/*
 * Scans invoices, converts them to SAGA XML with an optional receipts file, renders them as PDFs,
 * and reports progress through the application context. ScanPath publishes its records as a shared
 * snapshot under mu_; RefreshSummaries, Generate and GeneratePDF take that pointer and work from
 * it, so the last two fail until a scan has succeeded. ConvertAllToSaga scans and renders in one
 * pass and leaves the snapshot alone. Both conversions end in writeSaga, which writes the invoices
 * first and the receipts second. Output names join a time stamp to a counter, so a request takes
 * new names instead of overwriting.
 */
#include "sagaexport/service.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "sagaexport/convert_all.h"
#include "sagaexport/incasari.h"
#include "sagaexport/saga_file.h"

namespace norvane::sagaexport {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const ScanResult& r) {
  // An empty list goes out as [] rather than null, so the receiver can iterate without a check.
  j = nlohmann::json{{"folder", r.Folder},
                     {"isFile", r.IsFile},
                     {"invoices", r.Invoices.empty() ? nlohmann::json::array() : nlohmann::json(r.Invoices)},
                     {"warnings", r.Warnings}};
}

void to_json(nlohmann::json& j, const GenerateResult& r) {
  j = nlohmann::json{{"caleSaga", r.CaleSaga},     {"caleIncasari", r.CaleIncasari},
                     {"nrIncasari", r.NrIncasari}, {"nrFaraCont", r.NrFaraCont},
                     {"cuIncasari", r.CuIncasari}, {"eroareIncasari", r.EroareIncasari}};
}

void to_json(nlohmann::json& j, const PDFResult& r) {
  j = nlohmann::json{{"outputPath", r.OutputPath},
                     {"written", r.Written},
                     {"failures", r.Failures.empty() ? nlohmann::json::array() : nlohmann::json(r.Failures)},
                     {"combined", r.Combined}};
}

// The folder that holds the target: "/data/in/a.zip" gives "/data/in", and a bare "a.zip" has no
// parent and gives ".". Normalizing is purely lexical and does not touch the disk.
std::string outputBaseOf(const std::string& target) {
  fs::path parent = core::pathFromUtf8(target).parent_path();
  if (parent.empty()) return ".";
  return core::pathToUtf8(parent.lexically_normal());
}

core::Status writeFileAtomic(const std::string& path, std::string_view data) {
  return core::writeFileAtomic(core::pathFromUtf8(path), data, fs::perms(0644), kTempPattern);
}

namespace {

// "<prefix><stamp><ext>", or with "_<k>" after the stamp from the second
// request of the same second on.
std::string stampedName(std::string_view prefix, const std::string& st, int k, std::string_view ext) {
  // With stamp 20250102_030405 and prefix "F_", k = 1 gives F_20250102_030405.xml and k = 2 gives
  // F_20250102_030405_2.xml.
  return k <= 1 ? fmt::format("{}{}{}", prefix, st, ext) : fmt::format("{}{}_{}{}", prefix, st, k, ext);
}

// Highest number tried, both for files and for the PDF folder, so that neither search can run on
// without end.
constexpr int kMaxCounter = 100000;

// Writes under the first name from counter `k` on that no file has: every
// request gets new names, even two in the same second or in two processes.
core::Result<std::pair<std::string, int>> writeUnderFreeName(const std::string& base, std::string_view prefix,
                                                             const std::string& st, std::string_view ext,
                                                             std::span<const std::string_view> data, int k = 1) {
  // A write has three outcomes: an error ends the search, false means the name is taken and the
  // next number is tried, true returns the path with the number used. The caller needs that number
  // to give a second file a matching name.
  for (; k <= kMaxCounter; ++k) {
    fs::path path = core::pathFromUtf8(base) / stampedName(prefix, st, k, ext);
    auto w = core::writeFileNew(path, data, fs::perms(0644), kTempPattern);
    if (!w) return core::fail(w.error());
    if (*w) return std::pair{core::pathToUtf8(path), k};
  }
  return core::fail("nu s-a găsit un nume liber");
}

// Wraps one buffer as a one-element span. The span points at the local parameter, which is enough
// because the write is over before this returns.
core::Result<std::pair<std::string, int>> writeUnderFreeName(const std::string& base, std::string_view prefix,
                                                             const std::string& st, std::string_view ext,
                                                             std::string_view data, int k = 1) {
  return writeUnderFreeName(base, prefix, st, ext, std::span(&data, 1), k);
}

// Leftovers of a run that was killed while writing into `base`.
void removeStaleOutputs(const std::string& base) {
  core::removeStaleTemps(core::pathFromUtf8(base), kTempPattern);
  std::error_code ec;
  // Looks at direct children only, and descends into directories named "PDF_..." for partial files
  // of separate PDF runs. Cleanup is best effort: a listing error ends the loop quietly, while
  // `dec` keeps a failed check of one entry from ending it.
  for (fs::directory_iterator it(core::pathFromUtf8(base), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (core::pathToUtf8(it->path().filename()).starts_with("PDF_") && it->is_directory(dec))
      core::removeStaleTemps(it->path(), pdfexport::kPartialPattern);
  }
}

}  // namespace

// Both `renderer` and `rules` may be null. Without a renderer PDF requests fail; without rules a
// default IncasariConfig is used and saving settings fails. `rules` is a plain pointer, so its
// owner must keep it alive as long as the service is used.
Service::Service(core::Logger& logger, std::shared_ptr<pdfexport::Renderer> renderer, RulesStore* rules)
    : logger_(logger), renderer_(std::move(renderer)), rules_(rules) {}

void Service::SetContext(const core::AppContext& ctx) {
  std::lock_guard lk(ctxMu_);
  ctx_ = ctx;
}

// No lock guards reveal_, so set it before RevealFile can run on another thread.
void Service::SetRevealer(std::function<core::Status(const std::string&)> reveal) {
  reveal_ = std::move(reveal);
}

// Hands out a copy, so callers emit events or open dialogs without holding ctxMu_.
std::optional<core::AppContext> Service::context() {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

void Service::emit(const std::string& name, int done, int total) {
  if (auto c = context()) c->Emit(name, nlohmann::json{{"done", done}, {"total", total}});
}

// Local time to the second, zero-padded so names sort by time. Requests within one second, or in
// an hour repeated by a clock change, get equal stamps; the counter in the name tells them apart.
std::string Service::stamp(core::SysTime t) {
  auto l = core::toLocal(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

namespace {

core::Result<fs::file_status> statTarget(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(core::pathFromUtf8(path), ec);
  // Both checks are needed: a missing path can be reported as a not-found status without an error
  // code, and then the fixed text stands in for the system message.
  if (ec || !fs::exists(st))
    return core::fail(core::Error::wrap(
        "calea nu poate fi accesată",
        core::Error(fmt::format("stat {}: {}", path, ec ? ec.message() : "no such file or directory"))));
  return st;
}

}  // namespace

core::Result<ScanResult> Service::ScanPath(const std::string& rawPath) {
  std::string path(core::trimSpace(rawPath));
  ASSIGN_OR_RETURN(auto st, statTarget(path));
  Scanner scanner([this](int done, int total) { emit("sagaexport:progress", done, total); });
  auto out = scanner.ScanPath(path);
  // A failed scan returns before anything is published, so the previous snapshot stays in use.
  if (!out) return core::fail(out.error());
  auto state = std::make_shared<ScanState>();
  state->target = path;
  state->isFile = !fs::is_directory(st);
  state->invoices = std::move(out->invoices);
  {
    // The state is complete before it is published, so the lock covers just the pointer
    // assignment. A request still working on the previous scan keeps it alive through its own
    // pointer.
    std::lock_guard lk(mu_);
    lastScan_ = state;
  }
  NV_LOGF(logger_, "sagaexport: scanned {} -> {} invoices ({} duplicates, {} skipped)", path, state->invoices.size(),
          out->warnings.DuplicatesRemoved, out->warnings.SkippedFiles.size());
  ScanResult r;
  r.Folder = path;
  r.IsFile = state->isFile;
  r.Invoices = Summarize(state->invoices, rules_ ? rules_->SagaIncasari() : IncasariConfig{});
  r.Warnings = std::move(out->warnings);
  return r;
}

// Recomputes the summaries with the current receipt rules without reading the files again. Having
// no scan yet gives an empty list here, not an error.
core::Result<std::vector<InvoiceSummary>> Service::RefreshSummaries() {
  std::shared_ptr<const ScanState> scan;
  {
    std::lock_guard lk(mu_);
    scan = lastScan_;
  }
  if (!scan) return std::vector<InvoiceSummary>{};
  return Summarize(scan->invoices, rules_ ? rules_->SagaIncasari() : IncasariConfig{});
}

// The selection holds pointers into `scan->invoices`, so the caller must keep `scan` alive for as
// long as it uses the result.
core::Result<Selection> Service::selectInvoices(const std::vector<std::string>& keys,
                                                std::shared_ptr<const ScanState>& scan) {
  {
    std::lock_guard lk(mu_);
    scan = lastScan_;
  }
  if (!scan) return core::fail("nu există un folder scanat");
  std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  Selection out;
  out.reserve(std::min(keys.size(), scan->invoices.size()));
  // Walking the scan rather than the keys gives scan order and drops repeats: keys B, A, B against
  // a scan of A, B, C select A, B. Unknown keys are ignored; it is an error only when nothing
  // matches.
  for (const auto& p : scan->invoices)
    if (wanted.contains(p.Key)) out.push_back(&p);
  if (out.empty()) return core::fail("nu a fost selectată nicio factură");
  return out;
}

core::Result<GenerateResult> Service::Generate(const std::vector<std::string>& keys, bool withReceipts) {
  std::shared_ptr<const ScanState> scan;
  auto sel = selectInvoices(keys, scan);
  if (!sel) return core::fail(sel.error());
  // The whole text is built before writeSaga touches the disk, so a marshalling error leaves no
  // invoice file behind.
  auto text = MarshalSaga(*sel);
  if (!text) return core::fail(text.error());
  std::string_view whole = *text;
  return writeSaga(scan->outputBase(), sel->size(), {&whole, 1}, withReceipts, [&](GenerateResult& r) {
    auto built = BuildIncasari(*sel, rules_ ? rules_->SagaIncasari() : IncasariConfig{});
    r.NrIncasari = static_cast<int>(built.doc.Linii.size());
    r.NrFaraCont = built.faraCont;
    // Empty text tells writeSaga there is no receipts file to write. The counts are already set,
    // so the caller still learns how many invoices had no account.
    if (built.doc.Linii.empty()) return core::Result<std::string>(std::string());
    return MarshalIncasari(built.doc);
  });
}

core::Result<GenerateResult> Service::ConvertAllToSaga(const std::string& rawPath, bool withReceipts,
                                                       ScanWarnings& warnings) {
  std::string path(core::trimSpace(rawPath));
  RETURN_IF_ERROR(statTarget(path));
  // The rules are read once, before the scan, so a settings change during the run cannot split the
  // output between two configurations. Left empty, they make the render step receive a null
  // pointer, meaning no receipts are wanted.
  std::optional<IncasariConfig> rules;
  if (withReceipts) rules = rules_ ? rules_->SagaIncasari() : IncasariConfig{};
  Scanner scanner([this](int done, int total) { emit("sagaexport:progress", done, total); },
                  [&rules](ParsedInvoice& p) { RenderForSaga(p, rules ? &*rules : nullptr); });
  auto out = scanner.ScanPath(path);
  if (!out) return core::fail(out.error());
  // Handed over before the empty check, so the caller gets the skip messages even when no invoice
  // was usable.
  warnings = std::move(out->warnings);
  NV_LOGF(logger_, "sagaexport: scanned {} -> {} invoices ({} duplicates, {} skipped)", path, out->invoices.size(),
          warnings.DuplicatesRemoved, warnings.SkippedFiles.size());
  if (out->invoices.empty()) return core::fail("nu a fost selectată nicio factură");
  // `pieces` are views, not owned text, so `text` and `out` have to outlive the writeSaga call.
  SagaPieces text = JoinSaga(out->invoices);
  return writeSaga(outputBaseOf(path), out->invoices.size(), text.pieces, withReceipts, [&](GenerateResult& r) {
    JoinedReceipts joined = JoinReceipts(out->invoices);
    r.NrIncasari = joined.count;
    r.NrFaraCont = joined.withoutAccount;
    return core::Result<std::string>(std::move(joined.text));
  });
}

// Fails only when the invoices cannot be written. From then on the result is a success, and a
// receipts problem is reported in EroareIncasari, because the invoice file already exists.
// `receipts` is called only if asked for, and fills in the counts.
core::Result<GenerateResult> Service::writeSaga(
    const std::string& base, size_t count, std::span<const std::string_view> text, bool withReceipts,
    const std::function<core::Result<std::string>(GenerateResult&)>& receipts) {
  std::string st = stamp(core::now());
  removeStaleOutputs(base);
  auto saga = writeUnderFreeName(base, "F_", st, ".xml", text);
  if (!saga) return core::fail(core::Error::wrap("nu s-a putut scrie fișierul", saga.error()));
  // If the invoices landed on F_<stamp>_2.xml, counter is 2 and the receipts try I_<stamp>_2.xml
  // first, then _3.
  const auto& [sagaPath, counter] = *saga;
  NV_LOGF(logger_, "sagaexport: wrote {} invoices to {}", count, sagaPath);

  GenerateResult r;
  r.CaleSaga = sagaPath;
  if (!withReceipts) return r;
  // Records that receipts were requested; it stays true when there were none to write or writing
  // them failed.
  r.CuIncasari = true;
  auto inc = receipts(r);
  if (inc && inc->empty()) return r;
  if (!inc) {
    NV_LOGF(logger_, "sagaexport: marshal incasari after writing {}: {}", sagaPath, inc.error().text());
    r.EroareIncasari = fmt::format("facturile au fost scrise, dar încasările nu: {}", inc.error().text());
    return r;
  }
  // The receipts take the invoices' counter when that name is free.
  auto written = writeUnderFreeName(base, "I_", st, ".xml", std::string_view(*inc), counter);
  if (!written) {
    NV_LOGF(logger_, "sagaexport: write incasari beside {}: {}", sagaPath, written.error().text());
    r.EroareIncasari = fmt::format("facturile au fost scrise, dar încasările nu: {}", written.error().text());
    return r;
  }
  const std::string& incPath = written->first;
  NV_LOGF(logger_, "sagaexport: wrote {} receipts to {}", r.NrIncasari, incPath);
  r.CaleIncasari = incPath;
  return r;
}

core::Result<PDFResult> Service::GeneratePDF(const std::vector<std::string>& keys, bool combined) {
  NV_LOGF(logger_, "pdfexport: request for {} invoices (combined={})", keys.size(), combined);
  std::shared_ptr<const ScanState> scan;
  auto sel = selectInvoices(keys, scan);
  if (!sel) return core::fail(sel.error());
  auto failed = [&](const core::Error& e) {
    NV_LOGF(logger_, "pdfexport: failed: {}", e.text());
    return core::fail(e);
  };
  if (!renderer_) return failed(core::Error("motorul PDF nu este disponibil"));
  std::vector<pdfexport::Invoice> docs;
  docs.reserve(sel->size());
  // These records come from ScanPath, which passes no Prepare step, so each still has its full
  // Invoice to render.
  for (const ParsedInvoice* p : *sel) docs.push_back(pdfexport::Invoice{*p->Invoice, p->SPVIndex, p->CreditNote});
  core::SysTime when = core::now();
  std::string st = stamp(when);
  std::string base = scan->outputBase();
  core::Context never = core::Context::background();
  removeStaleOutputs(base);

  PDFResult r;
  if (combined) {
    emit("pdfexport:progress", 0, 1);
    auto pdf = renderer_->RenderCombined(never, docs, when,
                                         [this](int done, int total) { emit("pdfexport:progress", done, total); });
    if (!pdf) return failed(pdf.error());
    auto w = writeUnderFreeName(base, "Facturi_", st, ".pdf", std::string_view(*pdf));
    if (!w) return failed(core::Error::wrap("nu s-a putut scrie fișierul", w.error()));
    const std::string& out = w->first;
    // Completion is sent after the file is on disk, not when rendering ends.
    emit("pdfexport:progress", 1, 1);
    NV_LOGF(logger_, "pdfexport: wrote combined pdf with {} invoices to {}", docs.size(), out);
    r.OutputPath = out;
    // Counts invoices, not files: three invoices in one combined PDF give 3.
    r.Written = static_cast<int>(docs.size());
    r.Combined = true;
    return r;
  }
  // A folder of its own per request: mkdir never takes an existing one.
  std::string dir;
  for (int k = 1; dir.empty(); ++k) {
    if (k > kMaxCounter) return failed(core::Error("nu s-a putut crea folderul: nu s-a găsit un nume liber"));
    fs::path candidate = core::pathFromUtf8(base) / stampedName("PDF_", st, k, "");
    std::error_code ec;
    // False without an error means the directory already exists, so the next number is tried. An
    // error is final only if nothing has that name.
    if (fs::create_directory(candidate, ec)) {
      dir = core::pathToUtf8(candidate);
    } else if (ec && !fs::exists(candidate)) {  // a file of that name: the next number
      return failed(core::Error(
          fmt::format("nu s-a putut crea folderul: mkdir {}: {}", core::pathToUtf8(candidate), ec.message())));
    }
  }
  auto res = renderer_->RenderSeparate(never, docs, core::pathFromUtf8(dir), when,
                                       [this](int done, int total) { emit("pdfexport:progress", done, total); });
  // An error here fails the whole request; single invoices that could not be rendered come back in
  // Failures beside a successful result.
  if (!res) return failed(res.error());
  NV_LOGF(logger_, "pdfexport: wrote {} pdfs to {} ({} failed)", res->Written, dir, res->Failures.size());
  r.OutputPath = res->OutputPath;
  r.Written = res->Written;
  r.Failures = res->Failures;
  return r;
}

core::Result<std::string> Service::PickFolder() {
  auto c = context();
  if (!c) return core::fail("aplicația nu este inițializată");
  // A context can be set without a dialog provider, so this is checked separately.
  if (!c->dialogs) return core::fail(core::Error::wrap("dialog error", core::Error("no window to show a dialog in")));
  core::DirectoryDialogOptions opts;
  opts.title = "Alege folderul cu e-Facturi";
  return c->dialogs->ChooseDirectory(opts);
}

core::Status Service::RevealFile(const std::string& path) {
  if (path.empty()) return core::fail("cale invalidă");
  std::string clean = core::pathToUtf8(core::pathFromUtf8(path).lexically_normal());
  core::Status st = reveal_ ? reveal_(clean) : core::fail("no file manager available");
  if (!st) {
    NV_LOGF(logger_, "sagaexport: reveal {} failed: {}", path, st.error().text());
    return core::fail(core::Error::wrap("nu s-a putut deschide folderul", st.error()));
  }
  return {};
}

// Warms the renderer up ahead of the first request. Failure is only logged, and later PDF requests
// still go to the renderer.
void Service::PrepareRenderer() {
  if (!renderer_) return;
  auto start = std::chrono::steady_clock::now();
  auto r = renderer_->Prepare(core::Context::background());
  if (!r) {
    NV_LOGF(logger_, "pdfexport: renderer warmup failed: {}", r.error().text());
    return;
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  NV_LOGF(logger_, "pdfexport: renderer ready in {}", core::formatDuration(took));
}

IncasariConfig Service::IncasariSettings() {
  return rules_ ? rules_->SagaIncasari() : IncasariConfig{};
}

// Fails without a rules store, so the caller is not told that settings were saved when there is
// nowhere to keep them.
core::Status Service::SaveIncasariSettings(const IncasariConfig& cfg) {
  if (!rules_) return core::fail("setările nu pot fi salvate");
  return rules_->SetSagaIncasari(cfg);
}

core::Status Service::SetGenereazaIncasari(bool on) {
  if (!rules_) return core::fail("setările nu pot fi salvate");
  return rules_->SetSagaIncasariGenereaza(on);
}

void Service::Shutdown() {
  auto c = context();
  // Close needs the application's context, so nothing is closed if none was set. A close error is
  // logged and does not stop the shutdown.
  if (!renderer_ || !c) return;
  if (auto r = renderer_->Close(c->ctx); !r) NV_LOGF(logger_, "sagaexport: renderer close: {}", r.error().text());
}

}  // namespace norvane::sagaexport
