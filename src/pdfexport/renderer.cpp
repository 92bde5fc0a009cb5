#define POINTERHOLDER_TRANSITION 4  // qpdf: use std::shared_ptr, no deprecation warning
#include "pdfexport/renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "pdfexport/embedded.h"

namespace norvane::pdfexport {

namespace fs = std::filesystem;
using core::Error;
using core::fail;

namespace {

constexpr std::string_view kNoInvoices = "nu a fost selectată nicio factură";
constexpr std::string_view kMarkPrefix = "norvane-invoice-";
// Largest stderr kept from one Typst run.
constexpr std::size_t kMaxStderr = 64 * 1024;
// Invoices per Typst run when rendering separate files.
constexpr std::size_t kDefaultBatch = 20;

// ---- drivers appended to the template --------------------------------------

std::string driver(Renderer::Layout layout) {
  switch (layout) {
    case Renderer::Layout::One:
      return "\n#render-invoice(json(\"input.json\"))\n";
    case Renderer::Layout::Combined:
      return "\n#let docs = json(\"input.json\").docs\n"
             "#for (i, doc) in docs.enumerate() {\n"
             "  if i > 0 { pagebreak(weak: false) }\n"
             "  render-invoice(doc, index: i)\n"
             "}\n";
    case Renderer::Layout::Batch:
      return "\n#let docs = json(\"input.json\").docs\n"
             "#for (i, doc) in docs.enumerate() {\n"
             "  if i > 0 { pagebreak(weak: false) }\n"
             "  render-invoice(doc, local-pages: i)\n"
             "}\n";
  }
  return {};
}

std::string recordJSON(const nlohmann::ordered_json& j) {
  // Invoice texts that are not valid UTF-8 must not fail the export.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json record(const Invoice& inv, core::SysTime t) {
  nlohmann::ordered_json j;
  to_json(j, buildDocument(inv, t));
  return j;
}

// ---- the child process ------------------------------------------------------

std::uint64_t defaultMemoryLimit() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t phys = (pages > 0 && size > 0) ? std::uint64_t(pages) * std::uint64_t(size) : 0;
  std::uint64_t limit = phys / 4 * 3;
  return std::max<std::uint64_t>(limit, 2ull << 30);
}

struct ChildOutcome {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  std::string err;    // what it wrote on stderr (bounded)
};

// Runs `argv` in `cwd` with exactly `env`, stderr captured (stdout too when
// `keepStdout`, else discarded), under an address-space limit. A done context
// kills the child.
core::Result<ChildOutcome> runChild(const core::Context& ctx, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const fs::path& cwd, std::uint64_t memoryLimit,
                                    bool keepStdout = false) {
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  std::string cwdStr = cwd.string();

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return core::failf("pipe: {}", std::strerror(errno));
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return core::failf("open /dev/null: {}", std::strerror(errno));
  }

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    close(devnull);
    return core::failf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(devnull, 0);
    dup2(keepStdout ? errPipe[1] : devnull, 1);
    dup2(errPipe[1], 2);
    if (memoryLimit > 0) {
      struct rlimit rl{rlim_t(memoryLimit), rlim_t(memoryLimit)};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (chdir(cwdStr.c_str()) != 0) _exit(126);
    execve(av[0], av.data(), ev.data());
    static const char msg[] = "exec failed\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
  }
  close(errPipe[1]);
  close(devnull);

  ChildOutcome out;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (!killed && ctx.done()) {
      kill(pid, SIGKILL);
      killed = true;
    }
    struct pollfd p{errPipe[0], POLLIN, 0};
    int r = poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      ssize_t n = read(errPipe[0], buf, sizeof buf);
      if (n > 0) {
        if (out.err.size() < kMaxStderr) out.err.append(buf, std::min<std::size_t>(n, kMaxStderr - out.err.size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of stream: the child is gone (or closed stderr)
    }
  }
  close(errPipe[0]);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return core::failf("waitpid: {}", std::strerror(errno));
    if (w == 0) {
      if (!killed && ctx.done()) {
        kill(pid, SIGKILL);
        killed = true;
      }
      if (!killed) {
        // stderr closed early; wait in short steps so cancellation still works
        ctx.waitFor(std::chrono::milliseconds(50));
      }
    }
  }
  if (killed) {
    auto e = ctx.err();
    return fail(e ? Error("context canceled") : e.error());
  }
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// The diagnostics worth showing: Typst's error lines, without the source
// excerpts that follow them.
std::string summariseStderr(const std::string& err) {
  std::vector<std::string> keep;
  for (auto& line : core::split(err, '\n')) {
    auto t = core::trimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("error") || t.find("error:") != std::string_view::npos ||
        t.find("memory") != std::string_view::npos || t.find("unreachable") != std::string_view::npos ||
        t.find("panicked") != std::string_view::npos || t.starts_with("exec failed")) {
      keep.emplace_back(t);
    }
    if (keep.size() >= 5) break;
  }
  if (keep.empty()) {
    auto t = std::string(core::trimSpace(err));
    if (t.size() > 300) t = t.substr(0, 300);
    return t;
  }
  std::string s;
  for (auto& k : keep) {
    if (!s.empty()) s += "; ";
    s += k;
  }
  return s;
}

Error writeError(const fs::path& p, std::error_code ec) {
  return Error(fmt::format("write {}: {}", p.string(), ec.message()));
}

core::Status writeFile(const fs::path& p, std::string_view data, fs::perms perms) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perms));
  if (fd < 0) return fail(writeError(p, std::error_code(errno, std::generic_category())));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return fail(writeError(p, std::error_code(e, std::generic_category())));
    }
    off += std::size_t(n);
  }
  if (close(fd) != 0) return fail(writeError(p, std::error_code(errno, std::generic_category())));
  return {};
}

// ---- work folders -------------------------------------------------------------

// "<prefix><pid>-XXXXXX": the renderer's private folder names its process,
// so that the folders of killed processes can be told apart and removed.
constexpr std::string_view kWorkPrefix = "norvane-typst-";

void removeAbandonedWorkFolders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kWorkPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kWorkPrefix.size());
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
    long pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 100000000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Only when its process is gone: a living one is still using it.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

// ---- file names -------------------------------------------------------------

// Lower case for the letters file names mostly hold (Latin, Romanian,
// Greek and Cyrillic basics); other characters are kept.
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x218 && c <= 0x21B) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string lowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = core::decodeRune(s, i);
    if (r < 0) {
      out += s[i];  // keep a stray byte as it is
    } else {
      core::appendRune(out, lowerRune(static_cast<char32_t>(r)));
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

// ---- public helpers -----------------------------------------------------------

void to_json(nlohmann::json& j, const SeparateResult& r) {
  j = nlohmann::json{{"outputPath", r.OutputPath}, {"written", r.Written}, {"failures", nlohmann::json::array()}};
  for (auto& f : r.Failures) j["failures"].push_back(f);
}

int renderConcurrency(unsigned logicalProcessors) {
  int n = int(logicalProcessors / 2);
  return std::clamp(n, 1, 4);
}

int renderConcurrency() {
  return renderConcurrency(std::thread::hardware_concurrency());
}

bool isResourceTrap(const Error& e) {
  const auto& t = e.text();
  return t.find("unreachable") != std::string::npos || t.find("out of memory") != std::string::npos ||
         t.find("memory size") != std::string::npos;
}

std::string invoiceFileName(const Invoice& inv) {
  std::string raw = inv.UBL.AccountingSupplierParty.LegalEntity.RegistrationName + " " + inv.UBL.ID;
  raw = std::string(core::trimUnicodeSpace(raw));

  // Characters no file system takes become "-", white space runs one space.
  std::string cleaned;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < raw.size();) {
    auto [r, n] = core::decodeRune(raw, i);
    char32_t c = r < 0 ? char32_t(0xFFFD) : static_cast<char32_t>(r);
    std::string_view bytes(raw.data() + i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == ':' || c == '/' || c == '\\' || c == '|' || c == '?' ||
        c == '*') {
      if (pendingSpace && !cleaned.empty()) cleaned += ' ';
      pendingSpace = false;
      cleaned += '-';
      continue;
    }
    if (core::isUnicodeSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !cleaned.empty()) cleaned += ' ';
    pendingSpace = false;
    cleaned += bytes;
  }
  // Spaces and dots at either end make names Windows cannot open.
  std::size_t b = 0, e = cleaned.size();
  while (b < e && (cleaned[b] == ' ' || cleaned[b] == '.')) ++b;
  while (e > b && (cleaned[e - 1] == ' ' || cleaned[e - 1] == '.')) --e;
  cleaned = cleaned.substr(b, e - b);

  if (cleaned.size() > 120) {
    // Cut at a character boundary so the name stays valid UTF-8.
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    cleaned = std::string(core::trimUnicodeSpace(std::string_view(cleaned).substr(0, cut)));
  }
  if (cleaned.empty()) cleaned = "factura";
  return cleaned + ".pdf";
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // Every name handed out, in lower case: a generated "X (2)" must not be
  // one that a later invoice is named literally, nor the other way round.
  std::set<std::string> taken;
  std::map<std::string, int> nextOf;  // per name: the next k to try
  for (auto& name : names) {
    if (taken.insert(lowerUTF8(name)).second) {
      out.push_back(name);
      continue;
    }
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    int& k = nextOf.try_emplace(lowerUTF8(name), 2).first->second;
    for (;; ++k) {
      std::string candidate = fmt::format("{} ({}){}", stem, k, ext);
      if (taken.insert(lowerUTF8(candidate)).second) {
        out.push_back(std::move(candidate));
        ++k;
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> uniqueNames(const std::vector<Invoice>& invoices) {
  std::vector<std::string> names;
  names.reserve(invoices.size());
  for (auto& inv : invoices) names.push_back(invoiceFileName(inv));
  return uniqueNames(names);
}

// ---- Renderer -------------------------------------------------------------------

Renderer::Renderer() : Renderer(Options{}) {}
Renderer::Renderer(Options opts) : opts_(std::move(opts)) {
  if (opts_.chunkSize == 0) opts_.chunkSize = 1000;
  if (opts_.memoryLimit == 0) opts_.memoryLimit = defaultMemoryLimit();
  if (opts_.concurrency <= 0) opts_.concurrency = renderConcurrency();
}

Renderer::~Renderer() {
  (void)Close(core::Context::background());
}

fs::path Renderer::typstPath() const {
  return typst_;
}

core::Status Renderer::Prepare(const core::Context&) {
  std::call_once(once_, [this] { initErr_ = init(); });
  return initErr_;
}

core::Status Renderer::init() {
  auto tmpl = embeddedTemplate();
  if (tmpl.empty()) return fail(core::wrapf(Error("embedded asset is empty"), "read template"));
  auto fonts = embeddedFonts();
  std::size_t usable = 0;
  for (auto& f : fonts) usable += f.data.empty() ? 0 : 1;
  if (usable == 0) return fail(Error("no fonts embedded"));

  auto initFail = [](const Error& e) { return fail(core::wrapf(e, "init typst compiler")); };

  // Which Typst: the override, the one beside the program, the build's copy.
  fs::path typst = opts_.typstPath;
  if (typst.empty()) {
    if (const char* env = std::getenv("NORVANE_TYPST"); env && *env) {
      typst = env;
    } else {
      // Never a relative path: that would run whatever "typst" sits in the
      // current folder.
      auto exe = core::executablePath();
      auto beside = exe.is_absolute() ? exe.parent_path() / "typst" : fs::path();
      std::error_code ec;
      typst = !beside.empty() && fs::is_regular_file(beside, ec) ? beside : fs::path(NORVANE_TYPST_DEFAULT);
    }
  }
  if (access(typst.c_str(), X_OK) != 0) {
    return initFail(Error(fmt::format("typst not found at {} (install it or set NORVANE_TYPST)", typst.string())));
  }

  // The private folder: fonts, an empty font configuration, compile folders.
  std::error_code tec;
  fs::path base = fs::temp_directory_path(tec);
  if (tec) base = "/tmp";
  removeAbandonedWorkFolders(base);
  std::string pattern = (base / fmt::format("{}{}-XXXXXX", kWorkPrefix, ::getpid())).string();
  if (!mkdtemp(pattern.data())) {
    return initFail(Error(fmt::format("create temporary folder: {}", std::strerror(errno))));
  }
  fs::path dir = pattern;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  std::error_code ec;
  fs::create_directory(dir / "fonts", ec);
  if (!ec) fs::create_directory(dir / "fontconfig", ec);
  if (!ec) fs::create_directory(dir / "home", ec);
  if (ec) {
    cleanup();
    return initFail(Error(fmt::format("create temporary folder: {}", ec.message())));
  }
  for (auto& f : fonts) {
    if (f.data.empty()) continue;
    if (auto st = writeFile(dir / "fonts" / std::string(f.name), f.data, fs::perms(0600)); !st) {
      cleanup();
      return fail(core::wrapf(st.error(), "read font {}", f.name));
    }
  }
  // Typst adds the system's fonts to ours; a font configuration that names
  // only a folder without fonts keeps the output the same on every machine.
  std::string conf =
      fmt::format("<?xml version=\"1.0\"?>\n<fontconfig><dir>{}</dir></fontconfig>\n", (dir / "fontconfig").string());
  if (auto st = writeFile(dir / "fontconfig" / "fonts.conf", conf, fs::perms(0600)); !st) {
    cleanup();
    return initFail(st.error());
  }
  {
    std::lock_guard lk(mu_);
    dir_ = dir;
    typst_ = typst;
  }

  // The binary must be the Typst the template is written for.
  fs::path probe = dir / "home";
  auto out = runChild(core::Context::background(), {typst.string(), "--version"}, {}, probe, 0,
                      /*keepStdout=*/true);
  std::string version;
  if (out) version = std::string(core::trimSpace(out->err));
  if (!out || out->exitCode != 0 || !version.starts_with("typst 0.10.")) {
    std::string why = !out ? out.error().text() : (version.empty() ? summariseStderr(out->err) : core::quote(version));
    std::lock_guard lk(mu_);
    dir_.clear();
    cleanup();
    return initFail(Error(fmt::format("{} is not typst 0.10 ({})", typst.string(), why)));
  }
  NV_LOGF(opts_.logger ? *opts_.logger : core::Logger::standard(), "pdfexport: using {} ({})", typst.string(), version);
  return {};
}

core::Status Renderer::Close(const core::Context&) {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto dir = std::move(dir_);
    dir_.clear();
    if (ec) return core::failf("remove {}: {}", dir.string(), ec.message());
  }
  return {};
}

core::Result<std::string> Renderer::compileJSON(const core::Context& ctx, const nlohmann::ordered_json& input,
                                                Layout layout) {
  if (auto st = Prepare(ctx); !st) return fail(st.error());
  if (auto st = ctx.err(); !st) return fail(st.error());
  fs::path dir, typst;
  std::uint64_t job;
  {
    std::lock_guard lk(mu_);
    if (closed_ || dir_.empty()) return fail(Error("compile pdf: renderer closed"));
    dir = dir_;
    typst = typst_;
    job = ++jobCounter_;
  }
  auto compileFail = [](const Error& e) { return fail(core::wrapf(e, "compile pdf")); };

  // The compile folder holds the template with its driver and the input;
  // the PDF goes beside it.
  fs::path jobDir = dir / fmt::format("job-{}", job);
  fs::path root = jobDir / "src";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return compileFail(Error(fmt::format("create {}: {}", root.string(), ec.message())));
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{jobDir};

  std::string source(embeddedTemplate());
  source += driver(layout);
  if (auto st = writeFile(root / "main.typ", source, fs::perms(0600)); !st) return compileFail(st.error());
  if (auto st = writeFile(root / "input.json", recordJSON(input), fs::perms(0600)); !st) {
    return compileFail(st.error());
  }

  fs::path out = jobDir / "out.pdf";
  std::vector<std::string> argv = {
      typst.string(),        "compile", "--root",   root.string(), "--font-path", (dir / "fonts").string(),
      "--diagnostic-format", "short",   "main.typ", out.string()};
  std::vector<std::string> env = {
      "FONTCONFIG_FILE=" + (dir / "fontconfig" / "fonts.conf").string(),
      "HOME=" + (dir / "home").string(),
      "XDG_CACHE_HOME=" + (dir / "home").string(),
      "XDG_DATA_HOME=" + (dir / "home").string(),
      "LANG=C.UTF-8",
  };
  auto res = runChild(ctx, argv, env, root, opts_.memoryLimit);
  if (!res) {
    if (auto st = ctx.err(); !st) return fail(st.error());
    return compileFail(res.error());
  }
  if (res->signal != 0) {
    // Out of memory only when memory ended it: a failed allocation under the
    // address-space limit aborts with a message, and the kernel's OOM killer
    // sends SIGKILL. Any other signal is a crash of its own.
    std::string why = summariseStderr(res->err);
    bool memory = res->signal == SIGKILL || why.find("memory allocation") != std::string::npos;
    return compileFail(
        Error(fmt::format("typst ended by signal {}{}: {}", res->signal, memory ? " (out of memory)" : "", why)));
  }
  if (res->exitCode != 0) {
    std::string msg = summariseStderr(res->err);
    if (msg.find("memory allocation") != std::string::npos) msg += " (out of memory)";
    if (msg.empty()) msg = fmt::format("typst exited with status {}", res->exitCode);
    return compileFail(Error(msg));
  }
  auto pdf = core::readFile(out);
  if (!pdf) return compileFail(pdf.error());
  return std::move(*pdf);
}

core::Result<std::string> Renderer::RenderOne(const core::Context& ctx, const Invoice& inv, core::SysTime t) {
  if (auto st = Prepare(ctx); !st) return fail(st.error());
  return compileJSON(ctx, record(inv, t), Layout::One);
}

core::Result<std::string> Renderer::compileChunk(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                 std::size_t begin, std::size_t end, core::SysTime t) {
  nlohmann::ordered_json input;
  auto& docs = input["docs"] = nlohmann::ordered_json::array();
  for (std::size_t i = begin; i < end; ++i) docs.push_back(record(invoices[i], t));
  auto pdf = compileJSON(ctx, input, Layout::Combined);
  if (!pdf && isResourceTrap(pdf.error())) {
    return fail(Error::withCause(
        fmt::format("motorul PDF a rămas fără memorie la {} facturi; încearcă „PDF separate\"", end - begin),
        pdf.error()));
  }
  return pdf;
}

core::Result<std::string> Renderer::RenderCombined(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                   core::SysTime t, const Progress& progress) {
  if (auto st = Prepare(ctx); !st) return fail(st.error());
  if (invoices.empty()) return fail(Error(std::string(kNoInvoices)));
  std::size_t chunk = opts_.chunkSize;
  std::size_t n = (invoices.size() + chunk - 1) / chunk;
  if (n == 1) return compileChunk(ctx, invoices, 0, invoices.size(), t);

  std::vector<std::string> parts;
  parts.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t b = k * chunk, e = std::min(invoices.size(), b + chunk);
    auto pdf = compileChunk(ctx, invoices, b, e, t);
    if (!pdf) {
      if (pdf.error().is(core::ErrCanceled) || pdf.error().is(core::ErrDeadlineExceeded)) return pdf;
      return fail(core::wrapf(pdf.error(), "partea {} din {}", k + 1, n));
    }
    parts.push_back(std::move(*pdf));
    if (progress) progress(int(k + 1), int(n));
  }
  return mergePDFs(parts);
}

core::Result<SeparateResult> Renderer::RenderSeparate(const core::Context& ctx, const std::vector<Invoice>& invoices,
                                                      const fs::path& outputDir, core::SysTime t,
                                                      const Progress& progress) {
  if (invoices.empty()) return fail(Error(std::string(kNoInvoices)));
  if (auto st = Prepare(ctx); !st) return fail(st.error());
  if (auto st = core::makeDirs(outputDir, fs::perms(0755)); !st) {
    return fail(core::wrapf(st.error(), "nu s-a putut crea folderul"));
  }
  auto names = uniqueNames(invoices);
  const int total = int(invoices.size());

  // Invoices go to Typst in small batches: one process start serves several
  // invoices, each batch is cut into per-invoice files afterwards.
  int workers = std::max(1, opts_.concurrency);
  std::size_t batch = opts_.separateBatch;
  if (batch == 0) {
    std::size_t perWorker = (invoices.size() + std::size_t(workers) - 1) / std::size_t(workers);
    batch = std::clamp<std::size_t>(perWorker, 1, kDefaultBatch);
  }

  SeparateResult result;
  result.OutputPath = outputDir.string();
  std::mutex resMu;
  int done = 0;
  std::optional<Error> firstWriteErr;

  // Serialised under resMu: progress, counters, failures and the file write.
  auto finish = [&](std::size_t i, const core::Result<std::string>& pdf) {
    std::lock_guard lk(resMu);
    ++done;
    if (progress) progress(done, total);
    const std::string& id = invoices[i].UBL.ID;
    if (!pdf) {
      result.Failures.push_back(fmt::format("{}: {}", id, pdf.error().text()));
      return;
    }
    // Whole or not at all under its name, whenever the process is stopped.
    auto st = core::writeFileAtomic(outputDir / names[i], *pdf, fs::perms(0644), kPartialPattern);
    if (!st) {
      result.Failures.push_back(fmt::format("{}: {}", id, st.error().text()));
      if (!firstWriteErr) firstWriteErr = st.error();
      return;
    }
    ++result.Written;
  };

  auto renderBatch = [&](std::size_t b, std::size_t e) {
    if (e - b > 1) {
      nlohmann::ordered_json input;
      auto& docs = input["docs"] = nlohmann::ordered_json::array();
      for (std::size_t i = b; i < e; ++i) docs.push_back(record(invoices[i], t));
      auto pdf = compileJSON(ctx, input, Layout::Batch);
      if (pdf) {
        auto files = splitBatch(*pdf, e - b);
        if (files) {
          for (std::size_t i = b; i < e; ++i) finish(i, std::move((*files)[i - b]));
          return;
        }
      }
      // The batch failed as a whole: render its invoices one by one so that
      // each failure is told against its own invoice.
    }
    for (std::size_t i = b; i < e; ++i) {
      if (ctx.done()) {
        finish(i, fail(ctx.err().error()));
        continue;
      }
      finish(i, compileJSON(ctx, record(invoices[i], t), Layout::One));
    }
  };

  std::mutex qMu;
  std::size_t next = 0;
  bool stopped = false;
  auto worker = [&] {
    for (;;) {
      std::size_t b, e;
      {
        std::lock_guard lk(qMu);
        if (stopped || next >= invoices.size()) return;
        // Look, without waiting, whether the work was called off.
        if (ctx.done()) {
          stopped = true;
          return;
        }
        b = next;
        e = std::min(invoices.size(), b + batch);
        next = e;
      }
      renderBatch(b, e);
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers; ++w) pool.emplace_back(worker);
  }
  if (stopped || ctx.done()) {
    if (auto st = ctx.err(); !st) return fail(st.error());
  }
  if (result.Written == 0 && firstWriteErr) {
    return fail(core::wrapf(*firstWriteErr, "nu s-a putut scrie niciun PDF"));
  }
  return result;
}

// ---- qpdf -----------------------------------------------------------------------

core::Result<std::string> Renderer::mergePDFs(const std::vector<std::string>& pdfs) {
  try {
    QPDF out;
    out.emptyPDF();
    QPDFPageDocumentHelper dst(out);
    // The sources must live until the output is written.
    std::vector<std::unique_ptr<QPDF>> sources;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      auto src = std::make_unique<QPDF>();
      src->processMemoryFile(fmt::format("part-{}.pdf", i + 1).c_str(), pdfs[i].data(), pdfs[i].size());
      for (auto& page : QPDFPageDocumentHelper(*src).getAllPages()) dst.addPage(page, false);
      sources.push_back(std::move(src));
    }
    QPDFWriter w(out);
    w.setOutputMemory();
    w.write();
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  } catch (const std::exception& e) {
    return fail(core::wrapf(Error(e.what()), "nu s-au putut uni fișierele PDF"));
  }
}

core::Result<std::vector<std::string>> Renderer::splitBatch(const std::string& pdf, std::size_t count) {
  try {
    QPDF in;
    in.processMemoryFile("batch.pdf", pdf.data(), pdf.size());
    auto pages = QPDFPageDocumentHelper(in).getAllPages();
    std::map<QPDFObjGen, std::size_t> pageIndex;
    for (std::size_t i = 0; i < pages.size(); ++i) pageIndex[pages[i].getObjectHandle().getObjGen()] = i;

    // Every invoice left a bookmark named after its place on its first page.
    std::vector<std::optional<std::size_t>> starts(count);
    QPDFOutlineDocumentHelper outlines(in);
    for (auto& o : outlines.getTopLevelOutlines()) {
      std::string title = o.getTitle();
      if (!title.starts_with(kMarkPrefix)) continue;
      std::size_t idx = std::stoul(title.substr(kMarkPrefix.size()));
      auto page = o.getDestPage();
      if (idx >= count || !page.isDictionary()) continue;
      auto it = pageIndex.find(page.getObjGen());
      if (it != pageIndex.end()) starts[idx] = it->second;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!starts[i] || (i > 0 && *starts[i] <= *starts[i - 1]) || (i == 0 && *starts[i] != 0)) {
        return core::failf("split pdf: no start of invoice {}", i + 1);
      }
    }

    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t b = *starts[i], e = i + 1 < count ? *starts[i + 1] : pages.size();
      QPDF part;
      part.emptyPDF();
      QPDFPageDocumentHelper dst(part);
      for (std::size_t p = b; p < e; ++p) dst.addPage(pages[p], false);
      QPDFWriter w(part);
      w.setOutputMemory();
      w.write();
      auto buf = w.getBufferSharedPointer();
      out.emplace_back(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    }
    return out;
  } catch (const std::exception& e) {
    return fail(core::wrapf(Error(e.what()), "split pdf"));
  }
}

}  // namespace norvane::pdfexport
