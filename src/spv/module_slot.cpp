/*
 * Settles on a module path and a slot by filling gaps from one source after another.
 * DetermineModuleAndSlot starts from the settings, lets overrides replace them, takes what is
 * still missing from the DUK file, and only then looks on disk and inside the module. A slot that
 * is already known means the module is not loaded here. A detected slot is kept in a process-wide
 * cache with its own mutex.
 */
#include "spv/module_slot.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/paths.h"
#include "core/strings.h"
#include "spv/module_paths.h"
#include "spv/pkcs11_module.h"

namespace norvane::spv {

namespace fs = std::filesystem;

namespace {

std::mutex candidatesMu;
// Guarded by candidatesMu. No value means the vendor paths are used; an empty list is a real
// override under which nothing is found.
std::optional<std::vector<std::string>> candidatesOverride;

// Remembers one module only: detecting a slot for another path replaces the entry. The valid flag
// is needed because 0 is a possible slot.
struct SlotCache {
  std::mutex mu;
  std::string modulePath;
  int64_t slot = 0;
  bool valid = false;
};
SlotCache& slotCache() {
  static SlotCache c;
  return c;
}

std::atomic<int> detectCount{0};

// Lexical clean without a trailing separator ("/a/b/" is "/a/b").
std::string cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // A normalised path ending in a separator has an empty filename, so parent_path drops just the
  // separator. A bare root has no relative part and stays as it is.
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  std::string s = core::pathToUtf8(n);
  return s.empty() ? "." : s;
}

constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

// The sign is taken off by hand because from_chars accepts no '+'. The digits are read as
// unsigned, so a second sign, as in "+-3", is a syntax error.
core::Result<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return core::failf("parsing {}: invalid syntax", core::quote(s));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return core::failf("parsing {}: value out of range", core::quote(s));
  // Parsing must use up all the digits: "12a" stops at the 'a' and is refused.
  if (ec != std::errc() || p != digits.data() + digits.size())
    return core::failf("parsing {}: invalid syntax", core::quote(s));
  // The negative range reaches one further. For "-9223372036854775808" v is 2^63, which passes
  // only with the minus sign; 0 - v wraps to the same bits, and the cast gives INT64_MIN.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0))
    return core::failf("parsing {}: value out of range", core::quote(s));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

core::Result<PKCS11Config> ParseDUKConfig(const std::string& path) {
  const fs::path file = core::pathFromUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::failf("open {}: {}", path, std::strerror(errno ? errno : ENOENT));
  std::error_code ec;
  // On POSIX systems opening a directory for reading can succeed, so a good stream does not prove
  // that this is a file.
  if (fs::is_directory(file, ec)) return core::failf("read {}: is a directory", path);
  // Relative library entries count from the config file's folder, not the working directory:
  // "lib/x.so" in /etc/duk/a.cfg becomes /etc/duk/lib/x.so.
  fs::path base = fs::absolute(file, ec).parent_path();

  PKCS11Config cfg;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) return core::failf("line too long");
    std::string_view l = core::trimSpace(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = core::toLowerASCII(core::trimSpace(l.substr(0, eq)));
    std::string_view value = core::trimSpace(l.substr(eq + 1));
    if (key == "library") {
      fs::path lib = core::pathFromUtf8(value);
      if (!lib.is_absolute()) lib = base / lib;
      cfg.LibraryPath = cleanPath(lib);
    } else if (key == "slot" || key == "slotlistindex") {
      // A blank slot is the same as none and keeps a value read earlier. Otherwise the later line
      // wins, whichever of the two keys it uses.
      if (value.empty()) continue;
      ASSIGN_OR_RETURN(auto n, parseDecimal(value));
      cfg.Slot = n;
    }
  }
  // The loop also ends on a read error, which must not pass for the end of the file.
  if (in.bad()) return core::failf("read {}: {}", path, std::strerror(errno));
  if (cfg.LibraryPath.empty()) return core::failf("config file missing 'library' entry");
  return cfg;
}

std::string DetectModulePath() {
  std::vector<std::string> candidates;
  {
    std::lock_guard l(candidatesMu);
    // The list is copied so that the lock is not held while the disk is probed.
    candidates = candidatesOverride ? *candidatesOverride : vendorModulePaths();
  }
  for (const auto& p : candidates) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined is skipped instead of throwing.
    if (fs::is_regular_file(core::pathFromUtf8(p), ec)) return p;
  }
  return "";
}

core::Result<int64_t> DetectSlot(const std::string& modulePath) {
  // Counted before loading, so failed attempts are included.
  detectCount.fetch_add(1);
  ASSIGN_OR_RETURN(auto mod, Pkcs11Module::acquire(modulePath));
  // The module is finalised and unloaded when `mod` goes, on every path.
  ASSIGN_OR_RETURN(auto slots, mod->slotsWithToken());
  if (slots.empty()) return core::failf("no active slots found in module {}", modulePath);
  return static_cast<int64_t>(slots.front());
}

core::Result<ModuleAndSlot> DetermineModuleAndSlot(const config::PKCS11Settings& settings,
                                                   const ModuleOverrides& forced) {
  std::string modulePath(core::trimSpace(settings.ModulePath));
  std::string configPath(core::trimSpace(settings.ConfigPath));
  std::optional<int64_t> slot;
  if (settings.Slot) slot = *settings.Slot;

  // Blank overrides are ignored, so they cannot erase a setting.
  if (auto v = core::trimSpace(forced.configPath); !v.empty()) configPath = v;
  if (auto v = core::trimSpace(forced.modulePath); !v.empty()) modulePath = v;
  if (auto v = core::trimSpace(forced.slot); !v.empty()) {
    if (auto n = parseDecimal(v)) slot = *n;  // a value that does not parse is ignored
  }

  // The file is parsed whenever a path is given, even if module and slot are both known, so an
  // unreadable file or one without a library entry fails the call. Its values only fill gaps.
  if (!configPath.empty()) {
    auto cfg = ParseDUKConfig(configPath);
    if (!cfg) return core::fail(core::wrapf(cfg.error(), "parse config {}", configPath));
    if (modulePath.empty()) modulePath = cfg->LibraryPath;
    if (!slot && cfg->Slot) slot = cfg->Slot;
  }

  if (modulePath.empty()) modulePath = DetectModulePath();
  if (modulePath.empty())
    return core::failf("unable to determine PKCS#11 module path; set SPV_PKCS11_MODULE or configure the client");

  if (slot) return ModuleAndSlot{modulePath, *slot};

  // Held across detection so that a second caller waits for the first's result.
  auto& cache = slotCache();
  std::lock_guard l(cache.mu);
  // Paths are compared as text, so two spellings of one file are detected separately.
  if (cache.valid && cache.modulePath == modulePath) return ModuleAndSlot{modulePath, cache.slot};
  ASSIGN_OR_RETURN(auto detected, DetectSlot(modulePath));
  // Reached only after a successful detection; a failure leaves the cache alone and the next call
  // tries again.
  cache.modulePath = modulePath;
  cache.slot = detected;
  cache.valid = true;
  return ModuleAndSlot{modulePath, detected};
}

// No value restores the vendor paths. The slot cache is not cleared, so a module detected earlier
// keeps its slot.
void setModuleCandidatesForTesting(std::optional<std::vector<std::string>> paths) {
  std::lock_guard l(candidatesMu);
  candidatesOverride = std::move(paths);
}

int detectSlotCountForTesting() {
  return detectCount.load();
}

}  // namespace norvane::spv
