#include "storage/protect.h"

#include "core/windows.h"
// After windows.h, which it needs.
#include <dpapi.h>

namespace norvane::storage {

namespace {

// Shown by tools that list protected data; it is stored in the clear.
constexpr wchar_t kDescription[] = L"Norvane";

DATA_BLOB blobOf(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// A blob the system allocated; the plain text of an unprotect is wiped
// before it is handed back.
struct SystemBlob {
  DATA_BLOB b = {};
  bool secret = false;
  ~SystemBlob() {
    if (!b.pbData) return;
    if (secret) ::SecureZeroMemory(b.pbData, b.cbData);
    ::LocalFree(b.pbData);
  }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData); }
};

// User scope, no prompt: a program that runs at sign-in with nobody at the
// screen must never wait on a dialog.
class UserScopeProtector final : public DataProtector {
 public:
  core::Result<std::string> Protect(std::string_view plain) override {
    if (plain.size() > MAXDWORD) return core::failf("protect data: too large");
    DATA_BLOB in = blobOf(plain);
    SystemBlob out;
    if (!::CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
      return core::fail(core::lastError("protect data"));
    return out.bytes();
  }

  // Every failure is final: the blob belongs to another account or another
  // machine, or is damaged. The system keeps the keys itself, so there is no
  // "key not reachable now" to wait out.
  core::Result<std::string> Unprotect(std::string_view blob) override {
    if (blob.size() > MAXDWORD) return core::failf("unprotect data: too large");
    DATA_BLOB in = blobOf(blob);
    SystemBlob out;
    out.secret = true;
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
      return core::fail(core::lastError("protected data cannot be opened by this user"));
    return out.bytes();
  }
};

}  // namespace

ProtectorOptions defaultProtectorOptions(const std::filesystem::path&) {
  return {};
}

std::shared_ptr<DataProtector> NewUserDataProtector(ProtectorOptions) {
  return std::make_shared<UserScopeProtector>();
}

}  // namespace norvane::storage
