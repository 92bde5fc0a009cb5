#include <filesystem>

#include "core/paths.h"
#include "core/windows.h"
#include "spv/shared_library.h"

namespace norvane::spv {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

core::Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  // "C:\..." or "\\server\share\...": a name, "C:name" or "\name" would be
  // looked up against the current folder or drive.
  std::filesystem::path p = core::pathFromUtf8(path);
  if (!p.is_absolute()) return core::failf("{}: not an absolute path", path);
  // The module's own folder (for the DLLs it brings along) and System32;
  // never the application folder, the working folder or PATH. These flags
  // want backslashes.
  p.make_preferred();
  HMODULE h = ::LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) return core::fail(core::lastError(path));
  SharedLibrary lib;
  lib.handle_ = reinterpret_cast<void*>(h);
  return lib;
}

void* SharedLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void SharedLibrary::close() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace norvane::spv
