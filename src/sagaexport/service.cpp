#include "sagaexport/service.h"

#include <chrono>
#include <filesystem>
#include <set>

#include "core/files.h"
#include "core/strings.h"
#include "sagaexport/incasari.h"
#include "sagaexport/saga_file.h"

namespace norvane::sagaexport {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const ScanResult& r) {
  j = nlohmann::json{{"folder", r.Folder},
                     {"isFile", r.IsFile},
                     {"invoices", r.Invoices.empty() ? nlohmann::json::array() : nlohmann::json(r.Invoices)},
                     {"warnings", r.Warnings}};
}

void to_json(nlohmann::json& j, const GenerateResult& r) {
  j = nlohmann::json{{"caleSaga", r.CaleSaga},     {"caleIncasari", r.CaleIncasari}, {"nrIncasari", r.NrIncasari},
                     {"nrFaraCont", r.NrFaraCont}, {"cuIncasari", r.CuIncasari},     {"eroareIncasari", r.EroareIncasari}};
}

void to_json(nlohmann::json& j, const PDFResult& r) {
  j = nlohmann::json{{"outputPath", r.OutputPath},
                     {"written", r.Written},
                     {"failures", r.Failures.empty() ? nlohmann::json::array() : nlohmann::json(r.Failures)},
                     {"combined", r.Combined}};
}

std::string scanState::outputBase() const {
  // The directory part of the target: for "/a/b" it is "/a"; for "/a/b/" the
  // folder itself.
  auto slash = target.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fs::path(target.substr(0, slash)).lexically_normal().string();
}

core::Status writeFileAtomic(const std::string& path, std::string_view data) {
  return core::writeFileAtomic(path, data, fs::perms(0644), ".saga-*.tmp");
}

Service::Service(core::Logger& logger, std::shared_ptr<pdfexport::Renderer> renderer, RulesStore* rules)
    : logger_(logger), renderer_(std::move(renderer)), rules_(rules) {}

void Service::SetContext(const core::AppContext& ctx) {
  std::lock_guard lk(ctxMu_);
  ctx_ = ctx;
}

void Service::SetRevealer(std::function<core::Status(const std::string&)> reveal) { reveal_ = std::move(reveal); }

std::optional<core::AppContext> Service::context() {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

void Service::emit(const std::string& name, int done, int total) {
  if (auto c = context()) c->Emit(name, nlohmann::json{{"done", done}, {"total", total}});
}

std::string Service::stamp(core::SysTime t) {
  auto l = core::toLocal(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

core::Result<ScanResult> Service::ScanPath(const std::string& rawPath) {
  std::string path(core::trimSpace(rawPath));
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st))
    return core::fail(core::Error::wrap(
        "calea nu poate fi accesată",
        core::Error(fmt::format("stat {}: {}", path, ec ? ec.message() : "no such file or directory"))));
  Scanner scanner([this](int done, int total) { emit("sagaexport:progress", done, total); });
  auto out = scanner.ScanPath(path);
  if (!out) return core::fail(out.error());
  auto state = std::make_shared<scanState>();
  state->target = path;
  state->isFile = !fs::is_directory(st);
  state->invoices = std::move(out->invoices);
  {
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

core::Result<std::vector<InvoiceSummary>> Service::RefreshSummaries() {
  std::shared_ptr<const scanState> scan;
  {
    std::lock_guard lk(mu_);
    scan = lastScan_;
  }
  if (!scan) return std::vector<InvoiceSummary>{};
  return Summarize(scan->invoices, rules_ ? rules_->SagaIncasari() : IncasariConfig{});
}

core::Result<std::vector<ParsedInvoice>> Service::selectInvoices(const std::vector<std::string>& keys,
                                                                 std::shared_ptr<const scanState>& scan) {
  {
    std::lock_guard lk(mu_);
    scan = lastScan_;
  }
  if (!scan) return core::fail("nu există un folder scanat");
  std::set<std::string> wanted(keys.begin(), keys.end());
  std::vector<ParsedInvoice> out;
  for (const auto& p : scan->invoices)
    if (wanted.contains(p.Key)) out.push_back(p);
  if (out.empty()) return core::fail("nu a fost selectată nicio factură");
  return out;
}

core::Result<GenerateResult> Service::Generate(const std::vector<std::string>& keys, bool withReceipts) {
  std::shared_ptr<const scanState> scan;
  auto sel = selectInvoices(keys, scan);
  if (!sel) return core::fail(sel.error());
  auto text = MarshalSaga(*sel);
  if (!text) return core::fail(text.error());
  std::string st = stamp(core::now());
  std::string base = scan->outputBase();
  std::string sagaPath = (fs::path(base) / fmt::format("F_{}.xml", st)).string();
  if (auto w = writeFileAtomic(sagaPath, *text); !w)
    return core::fail(core::Error::wrap("nu s-a putut scrie fișierul", w.error()));
  NV_LOGF(logger_, "sagaexport: wrote {} invoices to {}", sel->size(), sagaPath);

  GenerateResult r;
  r.CaleSaga = sagaPath;
  if (!withReceipts) return r;
  r.CuIncasari = true;
  auto built = BuildIncasari(*sel, rules_ ? rules_->SagaIncasari() : IncasariConfig{});
  r.NrIncasari = static_cast<int>(built.doc.Linii.size());
  r.NrFaraCont = built.faraCont;
  if (built.doc.Linii.empty()) return r;
  auto inc = MarshalIncasari(built.doc);
  if (!inc) {
    NV_LOGF(logger_, "sagaexport: marshal incasari after writing {}: {}", sagaPath, inc.error().text());
    r.EroareIncasari = fmt::format("facturile au fost scrise, dar încasările nu: {}", inc.error().text());
    return r;
  }
  std::string incPath = (fs::path(base) / fmt::format("I_{}.xml", st)).string();
  if (auto w = writeFileAtomic(incPath, *inc); !w) {
    NV_LOGF(logger_, "sagaexport: write incasari {}: {}", incPath, w.error().text());
    r.EroareIncasari = fmt::format("facturile au fost scrise, dar încasările nu: {}", w.error().text());
    return r;
  }
  NV_LOGF(logger_, "sagaexport: wrote {} receipts to {}", r.NrIncasari, incPath);
  r.CaleIncasari = incPath;
  return r;
}

core::Result<PDFResult> Service::GeneratePDF(const std::vector<std::string>& keys, bool combined) {
  NV_LOGF(logger_, "pdfexport: request for {} invoices (combined={})", keys.size(), combined);
  std::shared_ptr<const scanState> scan;
  auto sel = selectInvoices(keys, scan);
  if (!sel) return core::fail(sel.error());
  auto failed = [&](const core::Error& e) {
    NV_LOGF(logger_, "pdfexport: failed: {}", e.text());
    return core::fail(e);
  };
  if (!renderer_) return failed(core::Error("motorul PDF nu este disponibil"));
  std::vector<pdfexport::Invoice> docs;
  docs.reserve(sel->size());
  for (auto& p : *sel) docs.push_back(pdfexport::Invoice{std::move(p.Invoice), p.SPVIndex, p.CreditNote});
  core::SysTime when = core::now();
  std::string st = stamp(when);
  std::string base = scan->outputBase();
  core::Context never = core::Context::background();

  PDFResult r;
  if (combined) {
    emit("pdfexport:progress", 0, 1);
    auto pdf = renderer_->RenderCombined(never, docs, when,
                                         [this](int done, int total) { emit("pdfexport:progress", done, total); });
    if (!pdf) return failed(pdf.error());
    std::string out = (fs::path(base) / fmt::format("Facturi_{}.pdf", st)).string();
    if (auto w = writeFileAtomic(out, *pdf); !w)
      return failed(core::Error::wrap("nu s-a putut scrie fișierul", w.error()));
    emit("pdfexport:progress", 1, 1);
    NV_LOGF(logger_, "pdfexport: wrote combined pdf with {} invoices to {}", docs.size(), out);
    r.OutputPath = out;
    r.Written = static_cast<int>(docs.size());
    r.Combined = true;
    return r;
  }
  std::string dir = (fs::path(base) / fmt::format("PDF_{}", st)).string();
  auto res = renderer_->RenderSeparate(never, docs, dir, when,
                                       [this](int done, int total) { emit("pdfexport:progress", done, total); });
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
  if (!c->dialogs) return core::fail(core::Error::wrap("dialog error", core::Error("no window to show a dialog in")));
  core::DirectoryDialogOptions opts;
  opts.title = "Alege folderul cu e-Facturi";
  return c->dialogs->ChooseDirectory(opts);
}

core::Status Service::RevealFile(const std::string& path) {
  if (path.empty()) return core::fail("cale invalidă");
  std::string clean = fs::path(path).lexically_normal().string();
  core::Status st = reveal_ ? reveal_(clean) : core::fail("no file manager available");
  if (!st) {
    NV_LOGF(logger_, "sagaexport: reveal {} failed: {}", path, st.error().text());
    return core::fail(core::Error::wrap("nu s-a putut deschide folderul", st.error()));
  }
  return {};
}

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

IncasariConfig Service::IncasariSettings() { return rules_ ? rules_->SagaIncasari() : IncasariConfig{}; }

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
  if (!renderer_ || !c) return;
  if (auto r = renderer_->Close(c->ctx); !r) NV_LOGF(logger_, "sagaexport: renderer close: {}", r.error().text());
}

}  // namespace norvane::sagaexport
