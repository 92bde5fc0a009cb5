#pragma once
// Invoices to PDF files with Typst. Typst runs as a child process on the
// embedded template and fonts, which are written once into a private
// temporary folder per renderer; every compile gets a folder of its own
// holding only the template with its driver and the JSON input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "core/time.h"
#include "pdfexport/document.h"
#include "pdfexport/file_names.h"
#include "pdfexport/typst_command.h"
#include "pdfexport/typst_errors.h"
#include "pdfexport/typst_release.h"

namespace norvane::pdfexport {

// The refusal of a render request without invoices, as the user sees it.
inline constexpr std::string_view kNoInvoices = "nu a fost selectată nicio factură";

// The outcome of separate rendering.
struct SeparateResult {
  std::string OutputPath;
  int Written = 0;
  // "ID: error" with the invoice's cbc:ID, in the order the
  // invoices finished.
  std::vector<std::string> Failures;
};
void to_json(nlohmann::json& j, const SeparateResult& r);

// Temporary names of separate PDFs until each is whole.
inline constexpr std::string_view kPartialPattern = ".pdf-*.tmp";

// (done, total): chunks for combined rendering, invoices for separate files.
using Progress = std::function<void(int done, int total)>;

// How many compiles separate rendering runs at once: half the logical
// processors, at least 1 and at most 4.
int renderConcurrency();
int renderConcurrency(unsigned logicalProcessors);

class Renderer {
 public:
  struct Options {
    // Invoices per compile of a combined document; larger documents are
    // compiled in parts and merged.
    std::size_t chunkSize = 1000;
    // Invoices per compile when rendering separate files: several invoices
    // share one Typst run (each keeps its own page numbers) and the result is
    // cut into one file per invoice. 0 chooses by the list's length.
    std::size_t separateBatch = 0;
    // Address-space limit of each Typst process in bytes; 0 chooses from the
    // machine's memory.
    std::uint64_t memoryLimit = 0;
    // The Typst executable (on Windows also a driver.js run by the node.exe
    // one folder up); empty means Typst beside the running program, then the
    // build's copy (typst_command.h).
    std::filesystem::path typstPath;
    // Compiles at once for separate files; 0 means renderConcurrency().
    int concurrency = 0;
    // Where the renderer's own lines go; null means the process log.
    core::Logger* logger = nullptr;
  };

  Renderer();
  explicit Renderer(Options opts);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Initialises once (template, fonts, Typst); later calls return the kept
  // outcome, so a failure is not retried.
  core::Status Prepare(const core::Context& ctx);

  core::Result<std::string> RenderOne(const core::Context& ctx, const Invoice& inv, core::SysTime renderTime);

  // One PDF with every invoice, each starting on a new page; page numbers run
  // through the whole document. `progress` gets (chunks done, chunk count)
  // only when there is more than one chunk.
  core::Result<std::string> RenderCombined(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                           core::SysTime renderTime, const Progress& progress = {});

  // One PDF per invoice in `outputDir`. Render failures are collected in the
  // result; only a batch that wrote nothing because writing failed fails.
  core::Result<SeparateResult> RenderSeparate(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                              const std::filesystem::path& outputDir, core::SysTime renderTime,
                                              const Progress& progress = {});

  // Removes the private folder. The renderer is not used afterwards.
  core::Status Close(const core::Context& ctx);

  // Lower level, for tests and benchmarks: compiles records of the document
  // model's JSON shape.
  enum class Layout {
    One,       // one record, the input is the record itself
    Combined,  // {"docs": [...]}, page numbers through the document
    Batch,     // {"docs": [...]}, page numbers per invoice, marked for cutting
  };
  core::Result<std::string> compileJSON(const core::Context& ctx, const nlohmann::ordered_json& input, Layout layout);
  // Cuts a PDF compiled with Layout::Batch into one PDF per invoice.
  static core::Result<std::vector<std::string>> splitBatch(const std::string& pdf, std::size_t count);
  // Joins PDFs in order.
  static core::Result<std::string> mergePDFs(const std::vector<std::string>& pdfs);

  // The Typst executable (or driver.js) in use, after Prepare.
  std::filesystem::path typstPath() const;

 private:
  core::Status init();
  core::Result<std::string> compileChunk(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                         std::size_t begin, std::size_t end, core::SysTime renderTime);
  // The workers of separate rendering, started on first use.
  core::ThreadPool& pool();

  Options opts_;
  std::once_flag once_;
  core::Status initErr_;
  mutable std::mutex mu_;  // guards dir_, typst_, release_, jobCounter_ and pool_
  std::filesystem::path dir_;
  TypstCommand typst_;
  TypstRelease release_ = TypstRelease::V0_10;
  std::uint64_t jobCounter_ = 0;
  bool closed_ = false;
  std::unique_ptr<core::ThreadPool> pool_;
};

}  // namespace norvane::pdfexport
