#pragma once
// A PKCS#11 module loaded from its full path. Cryptoki is initialised once per
// process and module, so every user of one module path shares one loaded,
// initialised instance; the last user to let go finalises and unloads it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "core/error.h"
#include "spv/shared_library.h"

namespace norvane::spv {

// The text of a Cryptoki return value ("CKR_PIN_INCORRECT"), or its number.
std::string ckrName(CK_RV rv);

// An error from the module: "pkcs11: 0xA0: CKR_PIN_INCORRECT" with the return
// value as its code, recognisable through pkcs11ReturnValue.
core::Error pkcs11Error(CK_RV rv);
// "C_Login: pkcs11: ...", same code.
core::Error pkcs11Error(std::string_view op, CK_RV rv);
// The module return value carried by `err` (0 when it is not a module error).
CK_RV pkcs11ReturnValue(const core::Error& err);

class Pkcs11Module {
 public:
  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  // Loads (or shares) the module at `path` and initialises it. A module that
  // cannot be loaded gives "failed to load pkcs11 module PATH"; a failing
  // C_Initialize gives the module's error.
  static core::Result<std::shared_ptr<Pkcs11Module>> acquire(const std::string& path);

  CK_FUNCTION_LIST* fn() const { return fn_; }
  const std::string& path() const { return path_; }

  // Slots with a token present, in the module's order.
  core::Result<std::vector<CK_SLOT_ID>> slotsWithToken() const;

  // Tests: how many times a module file was actually loaded.
  static int loadCountForTesting();

 private:
  Pkcs11Module() = default;
  std::string path_;
  SharedLibrary library_;
  CK_FUNCTION_LIST* fn_ = nullptr;
  bool ownsInit_ = false;  // another part of the process may have initialised it first
};

// Reads the attribute of an object into bytes (empty when absent).
core::Result<std::string> getAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                       CK_ATTRIBUTE_TYPE type);
// All objects matching the template.
core::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s,
                                                        std::vector<CK_ATTRIBUTE> tmpl);

}  // namespace norvane::spv
