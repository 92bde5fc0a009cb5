/*
 * Carries one convert command from its arguments to an exit code. RunConvert checks the arguments,
 * opens the settings and passes the work to a Service, which gets a renderer only for PDFs.
 * Progress events reach ProgressPrinter through the context and go to the error stream, while the
 * result goes to the output stream as JSON. The code is 0 for success or help, 1 for a failed
 * setup, scan or conversion, and 2 for wrong arguments.
 */
#include "sagaexport/cli.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "config/config.h"
#include "core/json.h"
#include "core/strings.h"
#include "sagaexport/service.h"

namespace norvane::sagaexport {

namespace {

constexpr const char* kUsage =
    "usage: norvane convert saga PATH [--receipts]\n"
    "       norvane convert pdf PATH [--combined]\n"
    "Scans PATH (a folder, an XML file or a ZIP archive) and writes the SAGA import file\n"
    "(with payment receipts by the rules in your settings) or the PDFs next to it.\n";

// Progress as one updating line on a terminal, plain lines otherwise.
class ProgressPrinter : public core::Emitter {
 public:
  explicit ProgressPrinter(std::FILE* err) : err_(err), tty_(::isatty(::fileno(err)) != 0) {}
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    // Events without a "done" count are not progress and print nothing.
    if (!payload.is_object() || !payload.contains("done")) return;
    const char* what = name == "sagaexport:progress" ? "citire fișiere" : "generare PDF";
    int done = payload.value("done", 0), total = payload.value("total", 0);
    // Held until the flush, so that events from several threads neither mix their output nor race
    // on last_.
    std::lock_guard lk(mu_);
    // At most ten updates a second, plus the first and the last of each stage.
    auto now = std::chrono::steady_clock::now();
    if (done != 0 && done != total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    if (tty_) {
      // Returns to the line's start and erases it, so a shorter text leaves no tail of the longer
      // one before it.
      std::fprintf(err_, "\r\033[K%s: %d/%d", what, done, total);
      if (done == total) std::fputc('\n', err_);
    } else {
      std::fprintf(err_, "%s: %d/%d\n", what, done, total);
    }
    std::fflush(err_);
  }

 private:
  std::FILE* err_;
  bool tty_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int RunConvert(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const ConvertOptions& opts) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for is normal output with code 0; a call without arguments is a usage
    // error with code 2.
    std::fputs(kUsage, args.empty() ? err : out);
    return args.empty() ? 2 : 0;
  }
  const std::string& action = args[0];
  if (action != "saga" && action != "pdf") {
    std::fprintf(err, "norvane convert: unknown action %s\n%s", core::quote(action).c_str(), kUsage);
    return 2;
  }
  std::string path;
  bool receipts = false, combined = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option belongs to one action: "pdf PATH --receipts" falls through to the unknown option
    // error.
    if (action == "saga" && a == "--receipts") {
      receipts = true;
    } else if (action == "pdf" && a == "--combined") {
      combined = true;
    } else if (a == "--") {
      // The argument after "--" is the path even when it starts with dashes, as in "saga --
      // --old.xml". Whatever is left after it, or follows "--" once a path is set, is too many.
      if (i + 1 < args.size() && path.empty()) path = args[++i];
      if (i + 1 < args.size()) {
        std::fprintf(err, "norvane convert: too many arguments\n%s", kUsage);
        return 2;
      }
    } else if (a.starts_with("--")) {
      std::fprintf(err, "norvane convert: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (path.empty()) {
      // A single dash does not make an option here: "-x" is taken as the path.
      path = a;
    } else {
      std::fprintf(err, "norvane convert: too many arguments\n%s", kUsage);
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(err, "norvane convert: missing PATH\n%s", kUsage);
    return 2;
  }
  // A path handed over by another launch may hold a NUL byte, which no file
  // name can: it would name a different file.
  if (path.find('\0') != std::string::npos) {
    std::fprintf(err, "norvane convert: PATH conține un octet NUL\n");
    return 2;
  }

  // Only the result record goes to standard output.
  core::Logger quiet([](std::string_view) {});
  auto cfg = config::Store::NewStoreAt(opts.configDir, quiet);
  if (!cfg) {
    std::fprintf(err, "failed to init config: %s\n", cfg.error().text().c_str());
    return 1;
  }
  std::shared_ptr<pdfexport::Renderer> renderer;
  if (action == "pdf") {
    pdfexport::Renderer::Options ro;
    ro.logger = &quiet;
    ro.typstPath = opts.typstPath;
    renderer = std::make_shared<pdfexport::Renderer>(ro);
  }
  Service svc(quiet, renderer, cfg->get());
  core::AppContext ctx;
  ctx.emitter = std::make_shared<ProgressPrinter>(err);
  svc.SetContext(ctx);

  // Why nothing could be converted is often in the skipped files.
  auto failedAfterScan = [&](const core::Error& e, const ScanWarnings& warnings) {
    std::fprintf(err, "%s\n", e.text().c_str());
    for (const auto& why : warnings.SkippedFiles) std::fprintf(err, "  %s\n", why.c_str());
    return 1;
  };
  nlohmann::json result;
  if (action == "saga") {
    // Everything goes into one file: nothing is kept of an invoice but its
    // text.
    ScanWarnings warnings;
    // The warnings are filled through a reference, so the skipped files can be listed even when
    // the call returns an error.
    auto r = svc.ConvertAllToSaga(path, receipts, warnings);
    if (!r) return failedAfterScan(r.error(), warnings);
    result = *r;
    result["warnings"] = warnings;
  } else {
    auto scan = svc.ScanPath(path);
    if (!scan) {
      std::fprintf(err, "%s\n", scan.error().text().c_str());
      return 1;
    }
    std::vector<std::string> keys;
    // The scan's keys choose what GeneratePDF renders, so both calls go to the same Service, scan
    // first.
    for (const auto& row : scan->Invoices) keys.push_back(row.Key);
    auto r = svc.GeneratePDF(keys, combined);
    // Placed before the result is checked, so that it runs after a failed generation too.
    svc.Shutdown();
    if (!r) return failedAfterScan(r.error(), scan->Warnings);
    result = *r;
    result["warnings"] = scan->Warnings;
  }
  std::string text = core::jsonText(result) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace norvane::sagaexport
