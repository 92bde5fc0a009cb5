/*
 * Renders invoices to PDF bytes, running one Typst process per compile. Prepare finds Typst and
 * creates the work folder once; compileJSON copies that state under the lock and passes it to
 * compileIn, which writes source and input to a job folder and runs the process with the lock
 * released. RenderOne and RenderCombined turn invoices into JSON records for it, the latter in
 * chunks that are merged at the end. After Close, compileJSON refuses to run.
 */
#include "pdfexport/renderer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/strings.h"
#include "pdfexport/embedded.h"
#include "pdfexport/pdf_pages.h"
#include "pdfexport/typst_command.h"
#include "pdfexport/typst_errors.h"
#include "pdfexport/typst_release.h"
#include "pdfexport/work_folder.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

std::string recordJSON(const nlohmann::ordered_json& j) {
  // Invoice texts that are not valid UTF-8 must not fail the export.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The template's entry points, appended after it for each layout, with the
// footer's page numbers written for the Typst release that runs.
std::string driver(Renderer::Layout layout, TypstRelease release) {
  std::string d(pageNumbersSource(release));
  switch (layout) {
    case Renderer::Layout::One:
      return d + "#render-invoice(json(\"input.json\"), page-numbers: page-numbers)\n";
    case Renderer::Layout::Combined:
      return d +
             "#let docs = json(\"input.json\").docs\n"
             "#for (i, doc) in docs.enumerate() {\n"
             "  if i > 0 { pagebreak(weak: false) }\n"
             "  render-invoice(doc, index: i, page-numbers: page-numbers)\n"
             "}\n";
    // The zero-based i passed here is the place splitBatch expects after the prefix in the
    // bookmark titles, so both sides must count alike.
    case Renderer::Layout::Batch:
      return d +
             "#let docs = json(\"input.json\").docs\n"
             "#for (i, doc) in docs.enumerate() {\n"
             "  if i > 0 { pagebreak(weak: false) }\n"
             "  render-invoice(doc, local-pages: i, page-numbers: page-numbers)\n"
             "}\n";
  }
  return {};
}

std::vector<std::string> commandLine(const TypstCommand& typst) {
  std::vector<std::string> argv;
  argv.reserve(typst.argv.size());
  for (const auto& a : typst.argv) argv.push_back(core::pathToUtf8(a));
  return argv;
}

// The release of `typst`, which must be one the template is written for.
core::Result<TypstRelease> checkTypstVersion(const TypstCommand& typst, const fs::path& cwd, std::string& version) {
  core::ProcessOptions o;
  o.argv = commandLine(typst);
  o.argv.push_back("--version");
  o.env = std::vector<std::string>{};
  o.cwd = cwd;
  // Standard output is sent to the error stream, which is why the version text is read from
  // out->err below.
  o.stdoutMode = core::ProcessOptions::Stream::ToStderr;
  auto out = core::runProcess(core::Context::background(), o);
  if (out) version = std::string(core::trimSpace(out->err));
  // Version text counts only if the process also exited with 0.
  auto release = out && out->exitCode == 0 ? typstRelease(version) : std::nullopt;
  if (!release) {
    // The reason is the start error if the process did not run, a summary of its error output if
    // the trimmed text is empty, and otherwise that text in quotes.
    std::string why = !out ? out.error().text() : (version.empty() ? summariseStderr(out->err) : core::quote(version));
    return core::failf("{} is not typst 0.10 or 0.14 ({})", core::pathToUtf8(typst.typst), why);
  }
  return *release;
}

// One Typst compile in `jobDir` of the private folder `dir`: the template with
// its driver and the input in "src", the PDF beside it. The folder goes with
// the compile.
core::Result<std::string> compileIn(const core::Context& ctx, const TypstCommand& typst, TypstRelease release,
                                    const fs::path& dir, const fs::path& jobDir, const nlohmann::ordered_json& input,
                                    Renderer::Layout layout, std::uint64_t memoryLimit) {
  fs::path root = jobDir / "src";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return core::failf("create {}: {}", core::pathToUtf8(root), ec.message());
  ScopedFolder cleanup(jobDir);

  std::string source(embeddedTemplate());
  source += driver(layout, release);
  RETURN_IF_ERROR(writePrivateFile(root / "main.typ", source, fs::perms(0600)));
  RETURN_IF_ERROR(writePrivateFile(root / "input.json", recordJSON(input), fs::perms(0600)));

  fs::path out = jobDir / "out.pdf";
  core::ProcessOptions o;
  o.argv = commandLine(typst);
  // main.typ is relative to the working directory, which is also the root, so the template's
  // json("input.json") resolves there. The PDF goes one level up, outside the sources.
  o.argv.insert(o.argv.end(),
                {"compile", "--root", core::pathToUtf8(root), "--font-path", core::pathToUtf8(dir / "fonts"),
                 "--diagnostic-format", "short", "main.typ", core::pathToUtf8(out)});
  o.env = typstEnvironment(dir);
  o.cwd = root;
  o.memoryLimit = memoryLimit;
  ASSIGN_OR_RETURN(auto run, core::runProcess(ctx, o));
  // The outcome is checked first, so a failed run reports its own error and not a missing out.pdf.
  RETURN_IF_ERROR(compileOutcome(run));
  return core::readFile(out);
}

}  // namespace

// failures starts as an empty array, so a run without failures gives [] and not null.
void to_json(nlohmann::json& j, const SeparateResult& r) {
  j = nlohmann::json{{"outputPath", r.OutputPath}, {"written", r.Written}, {"failures", nlohmann::json::array()}};
  for (const auto& f : r.Failures) j["failures"].push_back(f);
}

Renderer::Renderer() : Renderer(Options{}) {}
Renderer::Renderer(Options opts) : opts_(std::move(opts)) {
  // Zero stands for a default in these three options. chunkSize must not stay 0, because
  // RenderCombined divides by it.
  if (opts_.chunkSize == 0) opts_.chunkSize = 1000;
  if (opts_.memoryLimit == 0) opts_.memoryLimit = defaultTypstMemoryLimit();
  if (opts_.concurrency <= 0) opts_.concurrency = renderConcurrency();
}

Renderer::~Renderer() {
  (void)Close(core::Context::background());  // nothing to tell a destructor's caller
}

fs::path Renderer::typstPath() const {
  std::lock_guard lk(mu_);
  return typst_.typst;
}

core::Status Renderer::Prepare(const core::Context&) {
  // Concurrent first callers wait here until init has finished. initErr_ is written only inside
  // this call, so it can be read afterwards without the lock.
  std::call_once(once_, [this] { initErr_ = init(); });
  return initErr_;
}

core::Status Renderer::init() {
  if (embeddedTemplate().empty()) return fail(core::wrapf(Error("embedded asset is empty"), "read template"));
  auto fonts = embeddedFonts();
  // An empty font list also satisfies all_of and ends here; one font with data is enough to go on.
  if (std::ranges::all_of(fonts, [](const EmbeddedFile& f) { return f.data.empty(); })) {
    return core::failf("no fonts embedded");
  }

  ASSIGN_OR_RETURN(TypstCommand typst, findTypst(opts_.typstPath), "init typst compiler");
  ASSIGN_OR_RETURN(fs::path dir, createWorkFolder(), "init typst compiler");
  // Until release() below, a failed version check removes the new folder again. After it, the
  // folder belongs to the renderer and Close removes it.
  ScopedFolder owned(dir);
  std::string version;
  ASSIGN_OR_RETURN(TypstRelease release, checkTypstVersion(typst, dir / "home", version), "init typst compiler");
  owned.release();
  {
    std::lock_guard lk(mu_);
    dir_ = dir;
    typst_ = typst;
    release_ = release;
  }
  NV_LOGF(opts_.logger ? *opts_.logger : core::Logger::standard(), "pdfexport: using {} ({})",
          core::pathToUtf8(typst.typst), version);
  return {};
}

// Sets closed_ even if Prepare never ran. It does not wait for running compiles, which use the
// folder without holding the lock, so they must be over before the call.
core::Status Renderer::Close(const core::Context&) {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // The path is kept for the message while dir_ is emptied, so a second Close, such as the
    // destructor's, finds nothing to do.
    auto dir = std::move(dir_);
    dir_.clear();
    if (ec) return core::failf("remove {}: {}", core::pathToUtf8(dir), ec.message());
  }
  return {};
}

core::Result<std::string> Renderer::compileJSON(const core::Context& ctx, const nlohmann::ordered_json& input,
                                                Layout layout) {
  RETURN_IF_ERROR(Prepare(ctx));
  RETURN_IF_ERROR(ctx.err());
  fs::path dir;
  TypstCommand typst;
  TypstRelease release;
  std::uint64_t job;
  {
    // The lock covers only the copies and the job number, so compiles can run side by side; unique
    // numbers (job-1, job-2) keep their folders apart.
    std::lock_guard lk(mu_);
    if (closed_ || dir_.empty()) return core::failf("compile pdf: renderer closed");
    dir = dir_;
    typst = typst_;
    release = release_;
    job = ++jobCounter_;
  }
  auto pdf = compileIn(ctx, typst, release, dir, dir / fmt::format("job-{}", job), input, layout, opts_.memoryLimit);
  if (!pdf) {
    RETURN_IF_ERROR(ctx.err());  // called off, not failed
    return fail(core::wrapf(pdf.error(), "compile pdf"));
  }
  return pdf;
}

core::Result<std::string> Renderer::RenderOne(const core::Context& ctx, const Invoice& inv, core::SysTime t) {
  // Checked before the record is built, so a failed setup costs no work; the second call inside
  // compileJSON just returns the kept outcome.
  RETURN_IF_ERROR(Prepare(ctx));
  return compileJSON(ctx, documentRecord(inv, t), Layout::One);
}

core::Result<std::string> Renderer::compileChunk(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                 std::size_t begin, std::size_t end, core::SysTime t) {
  nlohmann::ordered_json input;
  auto& docs = input["docs"] = nlohmann::ordered_json::array();
  // The range is half-open: end itself is not included.
  for (std::size_t i = begin; i < end; ++i) docs.push_back(documentRecord(invoices[i], t));
  auto pdf = compileJSON(ctx, input, Layout::Combined);
  // Running out of memory gets a message that gives the number of invoices and suggests separate
  // PDFs; the original error stays attached as its cause.
  if (!pdf && isResourceTrap(pdf.error())) {
    return fail(Error::withCause(
        fmt::format("motorul PDF a rămas fără memorie la {} facturi; încearcă „PDF separate\"", end - begin),
        pdf.error()));
  }
  return pdf;
}

core::Result<std::string> Renderer::RenderCombined(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                   core::SysTime t, const Progress& progress) {
  RETURN_IF_ERROR(Prepare(ctx));
  if (invoices.empty()) return core::failf("{}", kNoInvoices);
  std::size_t chunk = opts_.chunkSize;
  // Rounds up: 2500 invoices in chunks of 1000 give (2500 + 999) / 1000 = 3 parts, the last
  // holding 500.
  std::size_t n = (invoices.size() + chunk - 1) / chunk;
  if (n == 1) return compileChunk(ctx, invoices, 0, invoices.size(), t);

  std::vector<std::string> parts;
  parts.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t b = k * chunk, e = std::min(invoices.size(), b + chunk);
    auto pdf = compileChunk(ctx, invoices, b, e, t);
    if (!pdf) {
      // A cancelled or expired context is passed on unchanged, without a part number, so callers
      // can still recognise it. Other errors name the part, counted from 1.
      if (pdf.error().is(core::ErrCanceled) || pdf.error().is(core::ErrDeadlineExceeded)) return pdf;
      return fail(core::wrapf(pdf.error(), "partea {} din {}", k + 1, n));
    }
    parts.push_back(std::move(*pdf));
    // Reported once the part is compiled, so the last call, such as (3, 3), comes before the
    // merge.
    if (progress) progress(int(k + 1), int(n));
  }
  return mergePDFs(parts);
}

core::Result<std::string> Renderer::mergePDFs(const std::vector<std::string>& pdfs) {
  // The namespace is needed: a bare mergePDFs would find this member and call itself without end.
  // The same holds for splitBatch below.
  return pdfexport::mergePDFs(pdfs);
}

core::Result<std::vector<std::string>> Renderer::splitBatch(const std::string& pdf, std::size_t count) {
  return pdfexport::splitBatch(pdf, count);
}

}  // namespace norvane::pdfexport
