#include <fmt/format.h>
#include <fmt/xchar.h>

#include <atomic>
#include <chrono>

#include "core/paths.h"
#include "core/windows.h"
#include "updater/platform.h"
#include "updater/updater.h"

namespace norvane::updater {

namespace {

// "norvane.exe" is moved aside as "norvane.exe.old" (or "norvane.exe.old-N"
// while an older one is still held by a process that has not ended yet).
fs::path asideName(const fs::path& exe, unsigned n) {
  fs::path p = exe;
  p += n == 0 ? L".old" : fmt::format(L".old-{}", n);
  return p;
}

bool isAsideOf(const fs::path& candidate, const fs::path& exe) {
  std::wstring name = candidate.filename().wstring();
  std::wstring base = exe.filename().wstring() + L".old";
  return name.size() >= base.size() && ::CompareStringOrdinal(name.data(), static_cast<int>(base.size()), base.data(),
                                                              static_cast<int>(base.size()), TRUE) == CSTR_EQUAL;
}

core::Status move(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return core::fail(core::lastError(fmt::format("rename {} to {}", core::pathToUtf8(from), core::pathToUtf8(to))));
  return {};
}

}  // namespace

std::string_view manifestEntry() {
  return "windows";
}

core::Result<fs::path> createFileBeside(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path p = dir / fmt::format(L".norvane-update-{}-{}-{}", ::GetCurrentProcessId(), stamp, counter++);
    core::UniqueHandle h(
        ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return p;
    if (::GetLastError() != ERROR_FILE_EXISTS) return core::fail(core::lastError("create " + core::pathToUtf8(p)));
  }
  return core::failf("create a file in {}: every name taken", core::pathToUtf8(dir));
}

core::Status flushToDisk(const fs::path& file) {
  core::UniqueHandle h(
      ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return core::fail(core::lastError("open " + core::pathToUtf8(file)));
  if (!::FlushFileBuffers(h.get())) return core::fail(core::lastError("write"));
  return {};
}

core::Status swapExecutable(const fs::path& fresh, const fs::path& exe) {
  // A name for the running file: the usual one once the last update's copy
  // could be removed, another while it is still in use.
  fs::path aside;
  for (unsigned n = 0; n < 100 && aside.empty(); ++n) {
    fs::path candidate = asideName(exe, n);
    if (::DeleteFileW(candidate.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) aside = candidate;
  }
  if (aside.empty())
    return core::fail(
        core::Error::wrap("update failed (rolled back)", core::Error("no free name for the old executable")));
  if (auto st = move(exe, aside); !st) return core::fail(core::Error::wrap("update failed (rolled back)", st.error()));
  if (auto st = move(fresh, exe); !st) {
    if (auto back = move(aside, exe); !back)
      return core::failf("update failed and rollback also failed: {}", back.error().text());
    return core::fail(core::Error::wrap("update failed (rolled back)", st.error()));
  }
  return {};
}

void removeReplacedExecutable(const fs::path& exe) {
  std::error_code ec;
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (isAsideOf(it->path(), exe)) ::DeleteFileW(it->path().c_str());  // one still in use waits for the next start
  }
}

bool userCanReplace(const fs::path& exe) {
  // The running executable itself cannot be opened for writing; what counts
  // is whether this user may create and rename files in its folder.
  DWORD attrs = ::GetFileAttributesW(exe.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY)) return false;
  auto probe = createFileBeside(exe.parent_path());
  if (!probe) return false;
  ::DeleteFileW(probe->c_str());
  return true;
}

void waitForProcessExit(int pid, int maxSeconds) {
  if (pid <= 0) return;
  core::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return;  // already gone (or not ours to see)
  ::WaitForSingleObject(h.get(), static_cast<DWORD>(maxSeconds) * 1000);
}

int currentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    if (*e == L'=') continue;  // the per-drive folders ("=C:=C:\..."), not variables
    out.push_back(core::narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace norvane::updater
