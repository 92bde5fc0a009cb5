// The file-system steps of a relocation on Windows, through the W calls.
// Names compare without regard to letter case, as the file system does;
// reparse points (links, junctions) are never followed: moved as they are
// on one volume, refused across volumes.
#include "core/windows.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/relocate.h"
#include "app/relocate_fs.h"
#include "core/paths.h"
#include "storage/download_paths.h"

namespace norvane::app {

namespace {

// Past MAX_PATH the calls need the path in its verbatim form, which takes
// no '/' and no "." or ".." elements: cleaned first.
std::wstring callPath(const fs::path& p) {
  std::wstring w = fs::path(p).make_preferred().lexically_normal().native();
  if (w.size() < MAX_PATH - 12 || !p.is_absolute() || w.starts_with(L"\\\\?\\")) return w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

core::Error winError(std::string_view what, const fs::path& p, DWORD code) {
  return core::windowsError(fmt::format("{} {}", what, core::pathToUtf8(p)), code);
}

bool notThere(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

struct FindCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

struct Entry {
  std::string name;     // UTF-8, for order and suffix
  std::wstring native;  // exactly as the system spells it
  DWORD attributes = 0;
};

// The entries of `dir` but "." and "..", in the system's order.
core::Result<std::vector<Entry>> entriesOf(const fs::path& dir) {
  std::wstring pattern = callPath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd = {};
  HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  std::vector<Entry> out;
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    // A drive's top folder has no "." entry, so an empty one finds nothing.
    if (err == ERROR_FILE_NOT_FOUND) return out;
    return core::fail(winError("open folder", dir, err));
  }
  std::unique_ptr<void, FindCloser> find(raw);
  for (;;) {
    std::wstring_view n(fd.cFileName);
    if (n != L"." && n != L"..") out.push_back({core::narrow(n), std::wstring(n), fd.dwFileAttributes});
    if (!::FindNextFileW(raw, &fd)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return core::fail(winError("read folder", dir, err));
    }
  }
  return out;
}

// Removes a file even when it is marked read-only (moving it would not care).
BOOL deleteFile(const fs::path& p) {
  std::wstring w = callPath(p);
  if (::DeleteFileW(w.c_str())) return TRUE;
  DWORD err = ::GetLastError();
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(w.c_str())) return TRUE;
    err = ::GetLastError();
    ::SetFileAttributesW(w.c_str(), a);
  }
  ::SetLastError(err);
  return FALSE;
}

core::Status copyBytes(HANDLE in, HANDLE out, const fs::path& src, const fs::path& dst) {
  static thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return core::fail(core::lastError("read " + core::pathToUtf8(src)));
    if (n == 0) return {};
    for (DWORD off = 0; off < n;) {
      DWORD w = 0;
      if (!::WriteFile(out, buf.data() + off, n - off, &w, nullptr))
        return core::fail(core::lastError("write " + core::pathToUtf8(dst)));
      off += w;
    }
  }
}

// Across volumes: the copy goes to a side name, reaches the disk, is renamed
// into place, and only then does the source go.
core::Status copyThenRemove(const fs::path& source, const fs::path& destination) {
  DWORD attributes = ::GetFileAttributesW(callPath(source).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return core::fail(core::lastError("stat " + core::pathToUtf8(source)));
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return core::failf("{}: a link is not copied to another drive", core::pathToUtf8(source));
  fs::path partial = destination;
  partial += std::string(kPartialSuffix);

  // Others may read the source meanwhile, nobody may change it.
  core::UniqueHandle in(::CreateFileW(callPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!in) return core::fail(core::lastError("open " + core::pathToUtf8(source)));
  core::UniqueHandle out(::CreateFileW(callPath(partial).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return core::fail(core::lastError("create " + core::pathToUtf8(destination)));
  auto drop = [&](core::Error e) {
    out.reset();
    ::DeleteFileW(callPath(partial).c_str());
    return core::fail(std::move(e));
  };
  if (auto c = copyBytes(in.get(), out.get(), source, destination); !c) return drop(c.error());
  LARGE_INTEGER a = {}, b = {};
  if (!::GetFileSizeEx(in.get(), &a)) return drop(core::lastError("stat " + core::pathToUtf8(source)));
  if (!::GetFileSizeEx(out.get(), &b)) return drop(core::lastError("stat " + core::pathToUtf8(destination)));
  if (a.QuadPart != b.QuadPart)
    return drop(core::Error(fmt::format("copy {}: {} of {} bytes written", core::pathToUtf8(destination),
                                        static_cast<long long>(b.QuadPart), static_cast<long long>(a.QuadPart))));
  // On disk before the source goes, so a power cut loses nothing either.
  if (!::FlushFileBuffers(out.get())) return drop(core::lastError("sync " + core::pathToUtf8(destination)));
  if (!::CloseHandle(out.release())) return drop(core::lastError("close " + core::pathToUtf8(destination)));
  if (!::MoveFileExW(callPath(partial).c_str(), callPath(destination).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(callPath(partial).c_str());
    return core::fail(winError("rename", destination, err));
  }
  in.reset();
  if (!deleteFile(source)) return core::fail(core::lastError("remove " + core::pathToUtf8(source)));
  return {};
}

core::Result<int64_t> countBelow(const fs::path& dir, std::map<fs::path, int64_t>* perChild) {
  ASSIGN_OR_RETURN(std::vector<Entry> entries, entriesOf(dir));
  int64_t n = 0;
  for (const auto& e : entries) {
    if (isFolder(e.attributes)) {
      ASSIGN_OR_RETURN(int64_t below, countBelow(dir / e.native, nullptr));
      if (perChild) (*perChild)[fs::path(e.native)] = below;
      n += below;
    } else if (endsWith(e.name, kPartialSuffix)) {
      ::DeleteFileW(callPath(dir / e.native).c_str());
    } else {
      ++n;
    }
  }
  return n;
}

// The elements of a cleaned path: "C:", "\", "Users", ...
std::vector<std::wstring> elements(const fs::path& p) {
  std::vector<std::wstring> out;
  for (const auto& e : cleanPath(p)) out.push_back(e.native());
  return out;
}

}  // namespace

namespace detail {

core::Status listFiles(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  fs::path dir = rel.empty() ? root : root / rel;
  ASSIGN_OR_RETURN(std::vector<Entry> entries, entriesOf(dir));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    fs::path r = rel.empty() ? fs::path(e.native) : rel / e.native;
    if (isFolder(e.attributes)) {
      RETURN_IF_ERROR(listFiles(root, r, out));
    } else if (endsWith(e.name, kPartialSuffix)) {
      ::DeleteFileW(callPath(root / r).c_str());
    } else {
      out.push_back(std::move(r));
    }
  }
  return {};
}

core::Result<int64_t> countFiles(const fs::path& dir, std::map<fs::path, int64_t>* perChild) {
  return countBelow(dir, perChild);
}

core::Result<std::vector<fs::path>> listSubfolders(const fs::path& dir) {
  ASSIGN_OR_RETURN(std::vector<Entry> entries, entriesOf(dir));
  std::vector<fs::path> out;
  for (const auto& e : entries)
    if (isFolder(e.attributes)) out.emplace_back(e.native);
  return out;
}

bool moveFolderWhole(const fs::path& from, const fs::path& to) {
  if (::GetFileAttributesW(callPath(to).c_str()) != INVALID_FILE_ATTRIBUTES || !notThere(::GetLastError()))
    return false;
  // Without MOVEFILE_COPY_ALLOWED a folder on another volume stays where it is.
  // It keeps its owner-only access list, made when it was created.
  return ::MoveFileExW(callPath(from).c_str(), callPath(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool exists(const fs::path& p) {
  return ::GetFileAttributesW(callPath(p).c_str()) != INVALID_FILE_ATTRIBUTES || !notThere(::GetLastError());
}

void removeQuietly(const fs::path& p) {
  ::DeleteFileW(callPath(p).c_str());
}

core::Status rename(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(callPath(from).c_str(), callPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return core::fail(core::lastError("rename " + core::pathToUtf8(from)));
  return {};
}

}  // namespace detail

fs::path cleanPath(const fs::path& p) {
  fs::path n = fs::path(p).make_preferred().lexically_normal();
  std::wstring s = n.native();
  // "C:\" keeps its separator: "C:" alone names the drive's working folder.
  while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/') && fs::path(s) != fs::path(s).root_path())
    s.pop_back();
  return fs::path(s);
}

bool isSubPath(const fs::path& path, const fs::path& folder) {
  if (path.is_absolute() != folder.is_absolute()) return false;
  std::vector<std::wstring> p = elements(path), f = elements(folder);
  if (p.size() <= f.size()) return false;
  for (size_t i = 0; i < f.size(); ++i)
    if (!sameName(p[i], f[i])) return false;
  return true;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  std::vector<std::wstring> x = elements(a), y = elements(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (!sameName(x[i], y[i])) return false;
  return true;
}

core::Status ensureEmptyDir(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(callPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (!notThere(err)) return core::fail(winError("stat", path, err));
    return storage::makeOwnerDirs(path);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return core::failf("calea aleasă nu este un folder");
  ASSIGN_OR_RETURN(std::vector<Entry> entries, entriesOf(path));
  if (!entries.empty()) return core::failf("folderul ales nu este gol");
  // Found now rather than after the configuration names a folder nothing
  // can be saved in (a read-only share, another user's folder).
  fs::path probe = path / fmt::format(".norvane-write-check-{}", ::GetCurrentProcessId());
  core::UniqueHandle h(::CreateFileW(callPath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return core::fail(core::Error::wrap("folderul ales nu poate fi scris", core::lastError("create")));
  return {};
}

core::Status moveFile(const fs::path& source, const fs::path& destination) {
  if (::MoveFileExW(callPath(source).c_str(), callPath(destination).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // A side copy an interrupted move left for this file is now stale.
    fs::path partial = destination;
    partial += std::string(kPartialSuffix);
    ::DeleteFileW(callPath(partial).c_str());
    return {};
  }
  DWORD err = ::GetLastError();
  if (err != ERROR_NOT_SAME_DEVICE) return core::fail(winError("rename", source, err));
  return copyThenRemove(source, destination);
}

core::Status removeEmptyDirs(const fs::path& folder) {
  DWORD attributes = ::GetFileAttributesW(callPath(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return core::fail(core::lastError("stat " + core::pathToUtf8(folder)));
  // A junction is an entry like any file: what it points at is not ours.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return {};
  ASSIGN_OR_RETURN(std::vector<Entry> entries, entriesOf(folder));
  for (const auto& e : entries)
    if (isFolder(e.attributes)) (void)removeEmptyDirs(folder / e.native);
  ASSIGN_OR_RETURN(entries, entriesOf(folder));
  if (!entries.empty()) return {};
  if (!::RemoveDirectoryW(callPath(folder).c_str()))
    return core::fail(core::lastError("remove " + core::pathToUtf8(folder)));
  return {};
}

}  // namespace norvane::app
