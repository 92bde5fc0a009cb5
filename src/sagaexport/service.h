#pragma once
// The object behind the e-Factura export screen: scans, summaries, SAGA
// files, receipts and PDFs, written next to what was scanned.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_context.h"
#include "core/log.h"
#include "pdfexport/renderer.h"
#include "sagaexport/rules.h"
#include "sagaexport/scanner.h"
#include "sagaexport/summary.h"

namespace norvane::sagaexport {

struct ScanResult {
  std::string Folder;
  bool IsFile = false;
  std::vector<InvoiceSummary> Invoices;
  ScanWarnings Warnings;
};
void to_json(nlohmann::json& j, const ScanResult& r);

struct GenerateResult {
  std::string CaleSaga;
  std::string CaleIncasari;
  int NrIncasari = 0;
  int NrFaraCont = 0;
  bool CuIncasari = false;
  std::string EroareIncasari;
};
void to_json(nlohmann::json& j, const GenerateResult& r);

struct PDFResult {
  std::string OutputPath;
  int Written = 0;
  std::vector<std::string> Failures;
  bool Combined = false;
};
void to_json(nlohmann::json& j, const PDFResult& r);

// Where the outputs of a scan of `target` go: the directory part of the
// target, so "/a/b" gives "/a" and "/a/b/" the folder itself.
std::string outputBaseOf(const std::string& target);

struct ScanState {
  std::string target;
  bool isFile = false;
  std::vector<ParsedInvoice> invoices;
  std::string outputBase() const { return outputBaseOf(target); }
};

class Service {
 public:
  // `rules` may be null (no configuration store).
  Service(core::Logger& logger, std::shared_ptr<pdfexport::Renderer> renderer, RulesStore* rules);

  void SetContext(const core::AppContext& ctx);
  // Shows a file in the file manager; set by the application's wiring.
  void SetRevealer(std::function<core::Status(const std::string&)> reveal);

  core::Result<ScanResult> ScanPath(const std::string& path);
  core::Result<ScanResult> ScanFolder(const std::string& path) { return ScanPath(path); }
  core::Result<std::vector<InvoiceSummary>> RefreshSummaries();
  core::Result<GenerateResult> Generate(const std::vector<std::string>& keys, bool withReceipts);
  // Scans `path` and writes every invoice found into one SAGA file (with
  // receipts when asked), holding only the rendered text of each: the same
  // files as ScanPath, a selection of everything and Generate. `warnings`
  // gets the scan's whenever the scan ran.
  core::Result<GenerateResult> ConvertAllToSaga(const std::string& path, bool withReceipts, ScanWarnings& warnings);
  core::Result<PDFResult> GeneratePDF(const std::vector<std::string>& keys, bool combined);
  core::Result<std::string> PickFolder();
  core::Status RevealFile(const std::string& path);
  void PrepareRenderer();
  IncasariConfig IncasariSettings();
  core::Status SaveIncasariSettings(const IncasariConfig& cfg);
  core::Status SetGenereazaIncasari(bool on);
  void Shutdown();

  // The request stamp ("20060102_150405" form) of a local time; exposed for
  // the command line, which names its outputs the same way.
  static std::string stamp(core::SysTime t);

 private:
  // The scan's invoices under `keys`; `scan` keeps them alive.
  core::Result<Selection> selectInvoices(const std::vector<std::string>& keys, std::shared_ptr<const ScanState>& scan);
  // Writes the SAGA file `text` of `count` invoices into `base`, then, when
  // asked, the receipts `receipts` makes (no text: none to write) beside it.
  core::Result<GenerateResult> writeSaga(const std::string& base, size_t count, std::span<const std::string_view> text,
                                         bool withReceipts,
                                         const std::function<core::Result<std::string>(GenerateResult&)>& receipts);
  void emit(const std::string& name, int done, int total);
  std::optional<core::AppContext> context();

  core::Logger& logger_;
  std::shared_ptr<pdfexport::Renderer> renderer_;
  RulesStore* rules_;
  std::mutex ctxMu_;
  std::optional<core::AppContext> ctx_;
  std::function<core::Status(const std::string&)> reveal_;
  std::mutex mu_;  // guards lastScan_ only
  std::shared_ptr<const ScanState> lastScan_;
};

// Writes `data` to `path` through a ".saga-*.tmp" file in the same folder.
// Temporary files of the outputs, renamed to their final names when whole.
inline constexpr std::string_view kTempPattern = ".saga-*.tmp";
core::Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace norvane::sagaexport
