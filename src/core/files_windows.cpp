#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/files.h"
#include "core/files_detail.h"
#include "core/paths.h"
#include "core/windows.h"

namespace norvane::core {

namespace {

Error fileError(std::string_view what, const fs::path& p, DWORD code) {
  return windowsError(fmt::format("{} {}", what, pathToUtf8(p)), code);
}

// Every write loops: WriteFile takes at most 4 GiB - 1 at a time.
bool writeAll(HANDLE h, std::span<const std::string_view> pieces) {
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(p.size(), 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(h, p.data(), chunk, &wrote, nullptr)) return false;
      p.remove_prefix(wrote);
    }
  }
  return true;
}

// Renames the open file `h` to `target`. The file is opened without
// FILE_SHARE_DELETE, so nobody else can delete or rename it meanwhile.
DWORD renameOpen(HANDLE h, const std::wstring& target, bool replace) {
  std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::string buf(bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes))) return ERROR_SUCCESS;
  return ::GetLastError();
}

// The names Windows keeps for devices in every folder ("CON", "nul.xml",
// "COM1.txt"): opening one opens the device.
bool reservedDeviceName(const fs::path& path) {
  std::wstring stem = path.filename().wstring();
  stem = stem.substr(0, stem.find(L'.'));
  while (!stem.empty() && (stem.back() == L' ')) stem.pop_back();
  auto is = [&](const wchar_t* name) { return ::CompareStringOrdinal(stem.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL; };
  for (const wchar_t* name : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
    if (is(name)) return true;
  if (stem.size() == 4 &&
      (is(std::wstring(L"COM").append(1, stem[3]).c_str()) || is(std::wstring(L"LPT").append(1, stem[3]).c_str())))
    return stem[3] >= L'1' && stem[3] <= L'9';
  return false;
}

// Opens for reading what is a plain file; a folder or a device (CON, NUL, a
// pipe) is refused without reading.
Result<UniqueHandle> openRegular(const fs::path& path) {
  std::wstring wide = path.wstring();
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if ((attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) || reservedDeviceName(path))
    return fail(Error(fmt::format("{} nu este un fișier obișnuit", pathToUtf8(path))));
  UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(fileError("open", path, ::GetLastError()));
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return fail(Error(fmt::format("{} nu este un fișier obișnuit", pathToUtf8(path))));
  return h;
}

// Reads to the end, failing once more than maxBytes have come.
Result<std::string> readAll(HANDLE h, const fs::path& path, std::size_t maxBytes, std::size_t sizeHint) {
  std::string out;
  out.reserve(std::min(sizeHint, maxBytes) + 1);
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) return fail(fileError("read", path, ::GetLastError()));
    if (got == 0) break;
    out.append(buf, got);
    if (out.size() > maxBytes) return fail(Error(fmt::format("fișierul depășește {} MiB", maxBytes >> 20)));
  }
  return out;
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  fs::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw)) && raw) out = fs::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

std::wstring envWide(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

}  // namespace

// The temporary file is created new beside the target, written and flushed
// through one handle that shares no delete access, renamed into place
// through that same handle, and only then closed: removeStaleTemps cannot
// take it for a leftover while it is being written.
Result<bool> detail::writeThroughTemp(const fs::path& path, std::span<const std::string_view> data, fs::perms,
                                      std::string_view tempPattern, bool noReplace) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TempName tn = splitTempPattern(tempPattern);
  fs::path temp;
  UniqueHandle h;
  for (int attempt = 0;; ++attempt) {
    temp = dir / pathFromUtf8(tn.prefix + randomTempChars() + tn.suffix);
    h.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) break;
    DWORD err = ::GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt > 100)
      return fail(fileError("create temp file in", dir, err));
  }
  auto cleanup = [&](Error e) {
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
    h.reset();
    return fail(std::move(e));
  };
  if (!writeAll(h.get(), data)) return cleanup(fileError("write", temp, ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return cleanup(fileError("sync", temp, ::GetLastError()));
  DWORD err = renameOpen(h.get(), fs::absolute(path).wstring(), !noReplace);
  if (err != ERROR_SUCCESS) {
    if (noReplace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) {
      cleanup(Error(""));
      return false;
    }
    return cleanup(fileError("rename", path, err));
  }
  h.reset();
  return true;
}

void removeStaleTemps(const fs::path& dir, std::string_view tempPattern) {
  detail::TempName tn = detail::splitTempPattern(tempPattern);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathToUtf8(it->path().filename());
    if (name.size() != tn.prefix.size() + 6 + tn.suffix.size() || !name.starts_with(tn.prefix) ||
        !name.ends_with(tn.suffix))
      continue;
    // A writer's handle shares no delete access: its file refuses this.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ::DeleteFileW(it->path().c_str());
  }
}

Result<std::string> readRegularFile(const fs::path& path, std::size_t maxBytes) {
  ASSIGN_OR_RETURN(UniqueHandle h, openRegular(path));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return fail(fileError("stat", path, ::GetLastError()));
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes)
    return fail(Error(fmt::format("fișierul depășește {} MiB", maxBytes >> 20)));
  return readAll(h.get(), path, maxBytes, static_cast<std::size_t>(size.QuadPart));
}

Result<std::string> readFile(const fs::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(fileError("open", path, ::GetLastError()));
  return readAll(h.get(), path, SIZE_MAX - 1, 0);
}

// Windows has no XDG folders: a value given (tests, a user's override) is
// used as on Linux; otherwise config is the roaming application-data folder
// and data the local one.
UserDirs userDirs(std::string_view home, std::string_view xdgConfig, std::string_view xdgData) {
  UserDirs d;
  if (!home.empty()) {
    d.home = pathFromUtf8(home);
  } else if (auto profile = knownFolder(FOLDERID_Profile); !profile.empty()) {
    d.home = profile;
  } else {
    d.home = fs::path(envWide(L"USERPROFILE"));
  }
  auto absoluteOr = [](std::string_view x, fs::path fallback) {
    return !x.empty() && pathFromUtf8(x).is_absolute() ? pathFromUtf8(x) : std::move(fallback);
  };
  fs::path roaming = knownFolder(FOLDERID_RoamingAppData);
  fs::path local = knownFolder(FOLDERID_LocalAppData);
  d.config = absoluteOr(xdgConfig, roaming.empty() ? d.home / "AppData" / "Roaming" : roaming);
  d.data = absoluteOr(xdgData, local.empty() ? d.home / "AppData" / "Local" : local);
  return d;
}

fs::path executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace norvane::core
