#pragma once
// Where the account's tokens are kept between runs: an entry of the system's
// credential store (service = the application's credential id, account
// "tokens"), or, when the store cannot take them, a file sealed with the
// per-user data protection. The credential store is the Secret Service on
// Linux and the credential manager on Windows.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "storage/protect.h"

namespace norvane::auth {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // nullopt when nothing is stored.
  virtual core::Result<std::optional<std::string>> Load() = 0;
  virtual core::Status Save(const std::string& secret) = 0;
  // Fails when there was nothing to delete, or it could not be deleted.
  virtual core::Status Delete() = 0;
};

// One entry of the credential store.
class KeyringItem {
 public:
  using Kind = storage::KeyringKind;
  using Answer = storage::KeyringAnswer;
  virtual ~KeyringItem() = default;
  virtual Answer lookup() = 0;
  virtual Answer store(const std::string& value) = 0;
  // Found when an item was removed, Missing when there was none.
  virtual Answer clear() = 0;
};

// The system's entry for `service` and `account`.
// Linux: a Secret Service item with those attributes, each call bounded by
// `timeout` (a missing or stuck bus must not hang sign-in).
// Windows: the generic credential named "<service>:<account>" (user name
// `account`), kept on this computer for this user; the calls are local and
// `timeout` is not used. A value larger than the credential manager holds
// (2560 bytes) is refused as Unavailable, and an older value is removed so
// that it never shadows the sealed copy written instead.
std::shared_ptr<KeyringItem> NewSystemCredentialItem(std::string service, std::string account,
                                                     std::chrono::milliseconds timeout);

struct TokenStoreOptions {
  std::shared_ptr<KeyringItem> keyring;               // null: the sealed file only
  std::shared_ptr<storage::DataProtector> protector;  // seals the fallback file
  std::filesystem::path sealedFile;                   // e.g. <data>/norvane/tokens.sealed
};

std::shared_ptr<TokenStore> NewTokenStore(TokenStoreOptions opts);

}  // namespace norvane::auth
