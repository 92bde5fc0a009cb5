/*
 * Wraps dlopen, dlsym and dlclose in a move-only owner, where a null handle means nothing is
 * loaded.
 */
#include <dlfcn.h>

#include <filesystem>

#include "core/paths.h"
#include "spv/shared_library.h"

namespace norvane::spv {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    // Unloads the module held so far, which would otherwise leak.
    close();
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

core::Result<SharedLibrary> SharedLibrary::open(const std::string& path) {
  // A name without a slash would make dlopen search the library path.
  if (!core::pathFromUtf8(path).is_absolute()) return core::failf("{}: not an absolute path", path);
  SharedLibrary lib;
  // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps the
  // module's symbols from other libraries.
  lib.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle_) {
    const char* why = ::dlerror();
    return core::failf("{}", why ? why : path);
  }
  return lib;
}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

void SharedLibrary::close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace norvane::spv
