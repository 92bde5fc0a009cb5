#include "core/windows.h"
// After windows.h, which they need.
#include <sddl.h>

#include <memory>

#include "core/paths.h"
#include "storage/download_paths.h"

namespace norvane::storage {

namespace fs = std::filesystem;

namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// A descriptor whose list is not inherited from the parent and grants
// everything to the signed-in user and to the system, nobody else: a
// downloads folder chosen on a shared drive must not let other accounts in.
core::Result<std::unique_ptr<void, LocalFreer>> ownerOnlyDescriptor() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return core::fail(core::lastError("open token"));
  core::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return core::fail(core::lastError("read token user"));
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
    return core::fail(core::lastError("user sid"));
  std::unique_ptr<void, LocalFreer> sidOwner(sid);
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return core::fail(core::lastError("owner-only descriptor"));
  return std::unique_ptr<void, LocalFreer>(sd);
}

// Past MAX_PATH the calls need the path in its verbatim form.
std::wstring callPath(const fs::path& p) {
  std::wstring w = p.lexically_normal().make_preferred().native();
  if (w.size() < MAX_PATH - 12 || !p.is_absolute() || w.starts_with(L"\\\\?\\")) return w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

bool isDir(const fs::path& p) {
  DWORD a = ::GetFileAttributesW(callPath(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

core::Status makeOwnerDirs(const fs::path& dir) {
  std::unique_ptr<void, LocalFreer> sd;
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // Drives, shares and folders that exist are taken as they are.
    if (isDir(cur)) continue;
    if (!sd) {
      auto made = ownerOnlyDescriptor();
      if (!made) return core::fail(core::wrapf(made.error(), "mkdir {}", core::pathToUtf8(cur)));
      sd = std::move(*made);
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd.get(), FALSE};
    if (::CreateDirectoryW(callPath(cur).c_str(), &sa)) continue;
    DWORD err = ::GetLastError();
    // Made meanwhile by another task.
    if (err == ERROR_ALREADY_EXISTS && isDir(cur)) continue;
    return core::fail(core::windowsError("mkdir " + core::pathToUtf8(cur), err));
  }
  return {};
}

}  // namespace norvane::storage
