/*
 * Runs readEnvironment over the wide environment, then overwrites the folders it took from
 * variables with the user's known folders. The overwriting has to come second, or the variables
 * would win.
 */
#include "app/environment.h"

#include <cstdlib>

#include "core/windows.h"

// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

namespace norvane::app {

namespace {

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  // Starts null so that the free below is harmless if the call fails; the result is then an empty
  // path.
  wchar_t* p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &p))) out = p;
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace

Environment readProcessEnvironment() {
  // The wide environment: the narrow one is in the ANSI code page.
  Environment e = readEnvironment([](const char* name) -> std::optional<std::string> {
    const wchar_t* v = ::_wgetenv(core::widen(name).c_str());
    return v ? std::optional<std::string>(core::narrow(v)) : std::nullopt;
  });
  e.dirs.home = knownFolder(FOLDERID_Profile);
  e.dirs.config = knownFolder(FOLDERID_RoamingAppData);
  e.dirs.data = knownFolder(FOLDERID_LocalAppData);
  // Drops whatever XDG_RUNTIME_DIR supplied.
  e.runtimeDir.clear();
  return e;
}

// The first call changes the block that child processes inherit, the second the C runtime's own
// copy, which _wgetenv reads.
void unsetProcessVariable(const char* name) {
  ::SetEnvironmentVariableW(core::widen(name).c_str(), nullptr);
  ::_wputenv_s(core::widen(name).c_str(), L"");
}

}  // namespace norvane::app
