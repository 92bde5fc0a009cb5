/*
 * Does the private folder's process, folder and file work through the Windows API; UniqueHandle
 * closes the handles on every return path.
 */
#include <windows.h>

#include "core/paths.h"
#include "core/windows.h"
#include "pdfexport/work_folder_platform.h"

namespace norvane::pdfexport::platform {

namespace fs = std::filesystem;

long currentProcessId() {
  return static_cast<long>(::GetCurrentProcessId());
}

bool processGone(long pid) {
  core::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Any other failure, such as access denied, counts as a living process, so its folder is kept.
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  // An exited process can still be opened while somebody holds a handle to it. Its object is
  // signalled by then, and the zero timeout only polls.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

// The temporary folder is the user's own (under the profile); a link or a
// junction is never followed.
bool ownFolder(const fs::path& dir) {
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

core::Result<bool> createFolderNew(const fs::path& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return true;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return core::fail(core::lastError("mkdir " + core::pathToUtf8(dir)));
}

// The permissions go unused: with no security attributes, the file inherits its access rights from
// the folder.
core::Status writePrivateFile(const fs::path& p, std::string_view data, fs::perms) {
  core::UniqueHandle h(
      ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return core::fail(core::lastError("write " + core::pathToUtf8(p)));
  while (!data.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit length, so 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h.get(), data.data(), chunk, &wrote, nullptr))
      return core::fail(core::lastError("write " + core::pathToUtf8(p)));
    data.remove_prefix(wrote);
  }
  return {};
}

}  // namespace norvane::pdfexport::platform
