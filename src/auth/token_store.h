#pragma once
// Where the account's tokens are kept between runs: a Secret Service item
// (service = the application's credential id, account "tokens"), or, when no
// keyring answers, a file sealed with the per-user data protection.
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

// One keyring item.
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

// libsecret; each call bounded by `timeout`.
std::shared_ptr<KeyringItem> NewSecretServiceItem(std::string service, std::string account,
                                                  std::chrono::milliseconds timeout);

struct TokenStoreOptions {
  std::shared_ptr<KeyringItem> keyring;               // null: the sealed file only
  std::shared_ptr<storage::DataProtector> protector;  // seals the fallback file
  std::filesystem::path sealedFile;                   // e.g. <data>/norvane/tokens.sealed
};

std::shared_ptr<TokenStore> NewTokenStore(TokenStoreOptions opts);

}  // namespace norvane::auth
