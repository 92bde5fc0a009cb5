#include "auth/token_store.h"

#include "core/windows.h"
// After windows.h, which it needs.
#include <wincred.h>

namespace norvane::auth {

namespace {

using Answer = KeyringItem::Answer;
using Kind = KeyringItem::Kind;

// The credential manager's limit for a secret. MinGW's wincred.h still says
// 512, the limit of Windows XP; since Windows 7 it is five times that.
constexpr size_t kMaxSecretBytes = 5 * 512;

Answer unavailable(std::string_view what, DWORD code) {
  return {Kind::Unavailable, "", core::windowsError(what, code).text()};
}

// A generic credential of the signed-in user, kept on this computer (never
// roaming with the profile: the tokens belong to this installation). The
// secret is stored as its bytes, as given.
class CredentialManagerItem final : public KeyringItem {
 public:
  CredentialManagerItem(const std::string& service, const std::string& account)
      : target_(core::widen(service + ":" + account)), user_(core::widen(account)) {}

  Answer lookup() override {
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return {Kind::Missing, "", ""};
      return unavailable("read credential", err);
    }
    Answer a{Kind::Found, std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize),
             ""};
    ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    ::CredFree(cred);
    return a;
  }

  Answer store(const std::string& value) override {
    if (value.size() > kMaxSecretBytes) {
      // Whatever the entry held is older than this value.
      (void)clear();
      return {Kind::Unavailable, "",
              fmt::format("tokens too large for the credential manager ({} bytes, at most {})", value.size(),
                          kMaxSecretBytes)};
    }
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_.data();
    cred.UserName = user_.data();
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    cred.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&cred, 0)) return unavailable("write credential", ::GetLastError());
    return {Kind::Found, "", ""};
  }

  Answer clear() override {
    if (::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return {Kind::Found, "", ""};
    DWORD err = ::GetLastError();
    if (err == ERROR_NOT_FOUND) return {Kind::Missing, "", ""};
    return unavailable("delete credential", err);
  }

 private:
  std::wstring target_, user_;
};

}  // namespace

std::shared_ptr<KeyringItem> NewSystemCredentialItem(std::string service, std::string account,
                                                     std::chrono::milliseconds) {
  return std::make_shared<CredentialManagerItem>(service, account);
}

}  // namespace norvane::auth
