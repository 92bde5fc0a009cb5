#pragma once
// A code module (a vendor's PKCS#11 library) loaded from a full path and
// unloaded with its owner. Never through the system's search order: a bare
// name or relative path is refused, so that no file in the working folder or
// on PATH can stand in for the vendor's module.
//
//   ASSIGN_OR_RETURN(auto lib, SharedLibrary::open("/usr/lib/libeTPkcs11.so"));
//   auto fn = reinterpret_cast<CK_C_GetFunctionList>(lib.symbol("C_GetFunctionList"));
#include <string>

#include "core/error.h"

namespace norvane::spv {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { close(); }

  // `path` is UTF-8 and absolute. The error says why the system refused it.
  static core::Result<SharedLibrary> open(const std::string& path);
  // The exported function of that name, or null.
  void* symbol(const char* name) const;
  explicit operator bool() const { return handle_ != nullptr; }
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace norvane::spv
