/*
 * Finds, installs and starts a newer build of the running program. A check downloads the JSON
 * manifest and keeps it; applying then copies it, downloads the named file beside the executable,
 * compares its SHA-256 with the manifest's and swaps it in. Restarting is a separate step that
 * launches the executable again and asks this process to quit. A check must succeed before an
 * update can be applied. The mutex guards the kept manifest and the application context, and is
 * not held during transfers.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <charconv>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/strings.h"
#include "updater/platform.h"

namespace norvane::updater {

// Returned unwrapped by ApplyUpdate in a development build; CheckForUpdates reports "nothing
// newer" there instead.
const core::Error ErrUpdateDisabled = core::Error::sentinel("updates are disabled in a development build");

namespace {

// Caps an answer collected in memory at 1,048,576 bytes; a body going to a file is not counted.
constexpr size_t kManifestLimit = 1 << 20;

// Parsing stops at the first non-digit, so "3-beta" gives 3. Text without leading digits, signed
// text and numbers too large for int give 0.
int leadingNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)p;
  return ec == std::errc() && !s.empty() && s[0] != '-' && s[0] != '+' ? v : 0;
}

core::Result<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2) return core::failf("odd length hex string");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // The end pointer must reach the end of the pair: "4g" parses as 4 but stops one character
    // early.
    if (ec != std::errc() || p != s.data() + i + 2) return core::failf("invalid byte: {}", core::quote(s.substr(i, 2)));
    out += static_cast<char>(v);
  }
  return out;
}

// Gives the raw 32 digest bytes, not hex, to match what decodeHex returns.
core::Result<std::string> sha256File(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::failf("open {}: cannot read", core::pathToUtf8(file));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count, so they are hashed before the loop tests the stream again.
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail but not bad, which is left to mean a real read error.
  if (in.bad()) return core::failf("read {}: failed", core::pathToUtf8(file));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Tells the curl callback where the body goes, and carries back why it stopped. A non-null file
// takes precedence over the text.
struct Sink {
  std::string* text = nullptr;
  std::ofstream* file = nullptr;
  bool overflow = false;
  bool failed = false;
};

// Returning less than the length offered makes curl abort the transfer; the flag set beforehand
// keeps the actual reason for get.
size_t write(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t len = size * n;
  if (s->file) {
    if (!s->file->write(data, static_cast<std::streamsize>(len))) {
      s->failed = true;
      return 0;
    }
    return len;
  }
  // Tested before appending, so the text stays within the limit; exactly the limit is still
  // accepted.
  if (s->text->size() + len > kManifestLimit) {
    s->overflow = true;
    return 0;
  }
  s->text->append(data, len);
  return len;
}

// A manifest file name is one plain name under /desktop/norvane/.
bool plainFileName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 can be in a plain char. Slashes, "%" and "?" fail the test, so a name cannot add a path
  // level or a query.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+')) return false;
  return true;
}

// A missing or wrongly typed entry yields empty strings rather than an error, so one platform's
// bad entry does not spoil the manifest for the others.
PlatformInfo readPlatform(const nlohmann::json& j, const char* key) {
  PlatformInfo p;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return p;
  if (auto f = it->find("filename"); f != it->end() && f->is_string()) p.filename = f->get<std::string>();
  if (auto c = it->find("checksum"); c != it->end() && c->is_string()) p.checksum = c->get<std::string>();
  return p;
}

}  // namespace

// Compares three parts as numbers, so "1.10.0" is above "1.9.3". Missing parts count as 0, making
// "v1.2" equal to "1.2.0", and suffixes are ignored: "1.2.3-rc1" equals "1.2.3".
int compareVersions(std::string_view a, std::string_view b) {
  if (!a.empty() && a[0] == 'v') a.remove_prefix(1);
  if (!b.empty() && b[0] == 'v') b.remove_prefix(1);
  auto pa = core::split(a, '.'), pb = core::split(b, '.');
  for (size_t i = 0; i < 3; ++i) {
    int x = i < pa.size() ? leadingNumber(pa[i]) : 0;
    int y = i < pb.size() ? leadingNumber(pb[i]) : 0;
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

core::Result<VersionManifest> parseManifest(std::string_view text) {
  // The false argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return core::failf("not valid JSON");
  if (!j.is_object()) return core::failf("expected an object, got {}", j.type_name());
  VersionManifest m;
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return core::failf("no version");
  m.version = v->get<std::string>();
  m.darwin = readPlatform(j, "darwin");
  m.windows = readPlatform(j, "windows");
  m.linux_ = readPlatform(j, "linux");
  return m;
}

// The JSON library finds this function by argument-dependent lookup, so it must stay in the
// namespace of UpdateInfo.
void to_json(nlohmann::json& j, const UpdateInfo& i) {
  j = nlohmann::json{{"available", i.available},
                     {"current_version", i.current_version},
                     {"latest_version", i.latest_version},
                     {"package_managed", i.package_managed}};
}

UpdateService::UpdateService(Options opts) : opts_(std::move(opts)) {
  // Taken now: once replaced, the running file's link reads "... (deleted)".
  if (opts_.executable.empty()) opts_.executable = core::executablePath();
  while (!opts_.hostURL.empty() && opts_.hostURL.back() == '/') opts_.hostURL.pop_back();
  // An explicit option wins; otherwise a file this user cannot replace is taken as packaged. An
  // unknown path counts as not packaged, and ApplyUpdate refuses it later.
  packageManaged_ = opts_.packageManaged.value_or(!opts_.executable.empty() && !userCanReplace(opts_.executable));
}

// Keeps the context for RestartApp, which without it starts the new process but does not ask this
// one to quit.
void UpdateService::Startup(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

std::string UpdateService::GetCurrentVersion() {
  return opts_.version;
}

fs::path UpdateService::executable() const {
  return opts_.executable;
}

// Returns the body, or an empty string when it went to a file. An HTTP error such as 404 is still
// a success here, so callers must check the status, which is set only on success. Redirects are
// not followed, curl's default, and also arrive as a status.
core::Result<std::string> UpdateService::get(const std::string& url, const fs::path* toFile, long* status) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::failf("curl init");
  std::string text;
  Sink sink{&text, nullptr, false, false};
  std::ofstream file;
  if (toFile) {
    file.open(*toFile, std::ios::binary | std::ios::trunc);
    if (!file) return core::failf("open {}: cannot write", core::pathToUtf8(*toFile));
    sink.file = &file;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, opts_.allowPlainHTTP ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled host ends the attempt instead of holding the update gate.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of one byte per second, this ends a transfer that stalls for 60
  // seconds, while a slow but moving download may take as long as it needs.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (toFile) {
    file.close();
    // Closing writes out what the stream still buffers, so a full disk may show only now. It has
    // to come before flushToDisk, which can sync only what has left the stream.
    if (!file && rc == CURLE_OK) sink.failed = true;
    if (!sink.failed && rc == CURLE_OK) {
      if (auto st = flushToDisk(*toFile); !st) return core::fail(st.error());
    }
  }
  // The sink's flags are checked before curl's code, because an aborted callback also makes curl
  // fail, with a vaguer message.
  if (sink.overflow) return core::failf("answer too large");
  if (sink.failed) return core::failf("write {}: failed", core::pathToUtf8(*toFile));
  if (rc != CURLE_OK) return core::failf("{}", curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  return text;
}

core::Result<bool> UpdateService::CheckForUpdates() {
  if (opts_.devBuild) return false;
  long status = 0;
  auto body = get(opts_.hostURL + "/desktop/norvane/version.json", nullptr, &status);
  if (!body) return core::fail(core::Error::wrap("failed to check for updates", body.error()));
  if (status != 200) return core::failf("update server returned {}", status);
  auto m = parseManifest(*body);
  if (!m) return core::fail(core::Error::wrap("failed to parse version manifest", m.error()));
  // Computed before the manifest is moved away. The manifest is kept even when it is not newer,
  // and a failed check leaves the previous one in place.
  bool newer = compareVersions(m->version, opts_.version) > 0;
  std::lock_guard lk(mu_);
  manifest_ = std::move(*m);
  return newer;
}

std::string UpdateService::GetLatestVersion() {
  std::lock_guard lk(mu_);
  return manifest_ ? manifest_->version : std::string();
}

UpdateInfo UpdateService::GetUpdateInfo() {
  std::lock_guard lk(mu_);
  UpdateInfo i;
  i.current_version = opts_.version;
  i.package_managed = packageManaged_;
  if (manifest_) {
    i.latest_version = manifest_->version;
    i.available = compareVersions(manifest_->version, opts_.version) > 0;
  }
  return i;
}

core::Status UpdateService::ApplyUpdate() {
  if (opts_.devBuild) return core::fail(ErrUpdateDisabled);
  // Replacing a packaged file would leave the package manager's records wrong.
  if (packageManaged_) return core::failf("updates come from the package manager");
  // Works on a copy, so the lock is free during the download and a check running meanwhile cannot
  // change the entry in use.
  std::optional<VersionManifest> m;
  {
    std::lock_guard lk(mu_);
    m = manifest_;
  }
  if (!m) return core::failf("no update checked yet, call CheckForUpdates first");
  if (compareVersions(m->version, opts_.version) <= 0) return core::failf("no newer version available");
  const std::string_view platform = manifestEntry();
  const PlatformInfo& p = platform == "windows" ? m->windows : m->linux_;
  if (p.filename.empty()) return core::failf("no update available for {}", platform);
  if (p.checksum.empty()) return core::failf("no checksum for {} in manifest; update refused", platform);
  auto want = decodeHex(p.checksum);
  if (!want) return core::fail(core::Error::wrap("invalid checksum in manifest", want.error()));
  // A SHA-256 digest is 32 bytes, or 64 hex digits; another length could not match, so it is
  // refused before anything is downloaded.
  if (want->size() != 32)
    return core::fail(
        core::Error::wrap("invalid checksum in manifest", core::Error(fmt::format("{} bytes, not 32", want->size()))));
  // The name becomes part of a URL and nothing else.
  if (!plainFileName(p.filename)) return core::failf("no update available for {}: bad file name", platform);

  fs::path exe = executable();
  if (exe.empty())
    return core::fail(core::Error::wrap("update failed (rolled back)", core::Error("executable path unknown")));
  // Beside the executable, so the final rename stays on one file system.
  auto created = createFileBeside(exe.parent_path());
  if (!created) return core::fail(core::Error::wrap("update failed (rolled back)", created.error()));
  fs::path tmp = *created;
  // Every failure after the file is created goes through here so that no partial download stays
  // behind. A failed removal is ignored, keeping the original error.
  auto dropTmp = [&](core::Error e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return core::fail(std::move(e));
  };

  long status = 0;
  auto got = get(opts_.hostURL + "/desktop/norvane/" + p.filename, &tmp, &status);
  if (!got) return dropTmp(core::Error::wrap("failed to download update", got.error()));
  if (status != 200) return dropTmp(core::Error(fmt::format("download returned {}", status)));

  auto digest = sha256File(tmp);
  if (!digest) return dropTmp(core::Error::wrap("update failed (rolled back)", digest.error()));
  // Must precede the swap: until the digests agree, the installed executable is untouched.
  if (*digest != *want)
    return dropTmp(core::Error::wrap("update failed (rolled back)",
                                     core::Error(fmt::format("checksum mismatch: got {}, want {}",
                                                             core::hexLower(*digest), core::hexLower(*want)))));
  if (auto st = swapExecutable(tmp, exe); !st) return dropTmp(st.error());
  return {};
}

core::Status UpdateService::RestartApp() {
  fs::path exe = executable();
  if (exe.empty()) return core::fail(core::Error::wrap("failed to get executable path", core::Error("not found")));
  core::ProcessOptions run;
  run.argv = {core::pathToUtf8(exe)};
  run.argv.insert(run.argv.end(), opts_.restartArgs.begin(), opts_.restartArgs.end());
  // This process's environment goes on, with one addition: the new process
  // takes over the single-instance lock once this one ends.
  std::string key = std::string(kRestartAfterPidEnv) + "=";
  // Entries are copied except one already under this key, which a process that was itself
  // restarted may have inherited; the new process then sees one process id, not two. The "=" in
  // the key spares longer names with the same beginning.
  run.env.emplace();
  for (auto& e : environmentEntries())
    if (!e.starts_with(key)) run.env->push_back(std::move(e));
  run.env->push_back(key + std::to_string(currentProcessId()));
  // It writes where this one does, and outlives it.
  run.stdoutMode = core::ProcessOptions::Stream::Inherit;
  run.stderrMode = core::ProcessOptions::Stream::Inherit;
  if (auto st = core::startProcess(run); !st) {
    // Uses the inner cause when there is one, so the message does not stack two wrappers.
    const core::Error* reason = st.error().cause();
    return core::fail(core::Error::wrap("failed to start new process", reason ? *reason : st.error()));
  }
  std::optional<core::AppContext> ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  // Reached only once the new process has started, so a failed start leaves this one running. The
  // context was copied out so that Quit runs without the lock.
  if (ctx && ctx->dialogs) ctx->dialogs->Quit();
  return {};
}

}  // namespace norvane::updater
