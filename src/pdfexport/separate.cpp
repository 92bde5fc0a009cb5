// Separate PDF files: invoices compiled in batches on the renderer's worker
// pool, each batch cut into one file per invoice.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/thread_pool.h"
#include "pdfexport/file_names.h"
#include "pdfexport/renderer.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

// Invoices per Typst run when rendering separate files.
constexpr std::size_t kDefaultBatch = 20;

// Invoices go to Typst in small batches: one process start serves several
// invoices. Without a configured size every worker gets a share, at most
// kDefaultBatch at a time.
std::size_t batchSize(std::size_t count, int workers, std::size_t configured) {
  if (configured != 0) return configured;
  std::size_t perWorker = (count + std::size_t(workers) - 1) / std::size_t(workers);
  return std::clamp<std::size_t>(perWorker, 1, kDefaultBatch);
}

// The files written and the failures told, in the order invoices finish.
// Serialised: progress, counters, failures and the file write.
class SeparateWriter {
 public:
  SeparateWriter(const std::vector<Invoice>& invoices, const fs::path& dir, const Progress& progress)
      : invoices_(invoices), names_(uniqueNames(invoices)), dir_(dir), progress_(progress) {
    result_.OutputPath = core::pathToUtf8(dir);
  }

  void finish(std::size_t i, const core::Result<std::string>& pdf) {
    std::lock_guard lk(mu_);
    ++done_;
    if (progress_) progress_(done_, int(invoices_.size()));
    const std::string& id = invoices_[i].UBL.ID;
    if (!pdf) {
      result_.Failures.push_back(fmt::format("{}: {}", id, pdf.error().text()));
      return;
    }
    // Whole or not at all under its name, whenever the process is stopped.
    auto st = core::writeFileAtomic(dir_ / core::pathFromUtf8(names_[i]), *pdf, fs::perms(0644), kPartialPattern);
    if (!st) {
      result_.Failures.push_back(fmt::format("{}: {}", id, st.error().text()));
      if (!firstWriteErr_) firstWriteErr_ = st.error();
      return;
    }
    ++result_.Written;
  }

  // Only a run that wrote nothing because writing failed fails.
  core::Result<SeparateResult> result() {
    std::lock_guard lk(mu_);
    if (result_.Written == 0 && firstWriteErr_) {
      return fail(core::wrapf(*firstWriteErr_, "nu s-a putut scrie niciun PDF"));
    }
    return result_;
  }

 private:
  const std::vector<Invoice>& invoices_;
  std::vector<std::string> names_;
  fs::path dir_;
  const Progress& progress_;
  std::mutex mu_;
  int done_ = 0;
  SeparateResult result_;
  std::optional<Error> firstWriteErr_;
};

// Renders invoices [b, e) as one batch, cut into files; when the batch fails
// as a whole, its invoices one by one, so that each failure is told against
// its own invoice.
void renderBatch(Renderer& r, const core::Context& ctx, const std::vector<Invoice>& invoices, std::size_t b,
                 std::size_t e, core::SysTime t, SeparateWriter& out) {
  if (e - b > 1) {
    nlohmann::ordered_json input;
    auto& docs = input["docs"] = nlohmann::ordered_json::array();
    for (std::size_t i = b; i < e; ++i) docs.push_back(documentRecord(invoices[i], t));
    auto pdf = r.compileJSON(ctx, input, Renderer::Layout::Batch);
    if (pdf) {
      if (auto files = Renderer::splitBatch(*pdf, e - b)) {
        for (std::size_t i = b; i < e; ++i) out.finish(i, std::move((*files)[i - b]));
        return;
      }
    }
  }
  for (std::size_t i = b; i < e; ++i) {
    if (ctx.done()) {
      out.finish(i, fail(ctx.err().error()));
      continue;
    }
    out.finish(i, r.compileJSON(ctx, documentRecord(invoices[i], t), Renderer::Layout::One));
  }
}

}  // namespace

int renderConcurrency(unsigned logicalProcessors) {
  int n = int(logicalProcessors / 2);
  return std::clamp(n, 1, 4);
}

int renderConcurrency() {
  return renderConcurrency(std::thread::hardware_concurrency());
}

core::ThreadPool& Renderer::pool() {
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = std::make_unique<core::ThreadPool>(unsigned(std::max(1, opts_.concurrency)));
  return *pool_;
}

core::Result<SeparateResult> Renderer::RenderSeparate(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                      const fs::path& outputDir, core::SysTime t,
                                                      const Progress& progress) {
  if (invoices.empty()) return core::failf("{}", kNoInvoices);
  RETURN_IF_ERROR(Prepare(ctx));
  RETURN_IF_ERROR(core::makeDirs(outputDir, fs::perms(0755)), "nu s-a putut crea folderul");

  SeparateWriter out(invoices, outputDir, progress);
  std::size_t batch = batchSize(invoices.size(), std::max(1, opts_.concurrency), opts_.separateBatch);
  std::atomic<bool> stopped = false;
  {
    core::TaskGroup group(pool());
    for (std::size_t b = 0; b < invoices.size(); b += batch) {
      std::size_t e = std::min(invoices.size(), b + batch);
      group.async([&, b, e] {
        // Look, without waiting, whether the work was called off.
        if (stopped || ctx.done()) {
          stopped = true;
          return;
        }
        renderBatch(*this, ctx, invoices, b, e, t, out);
      });
    }
    group.wait();
  }
  if (stopped || ctx.done()) RETURN_IF_ERROR(ctx.err());
  return out.result();
}

}  // namespace norvane::pdfexport
