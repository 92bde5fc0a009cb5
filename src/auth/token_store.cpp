/*
 * Stores one secret in the keyring when it accepts it and otherwise in a sealed file. Load asks
 * the keyring first and then the file, so Save removes the file after a successful keyring write,
 * and Delete clears both places. A mutex held for the whole of each operation keeps these steps
 * from interleaving within one store.
 */
#include "auth/token_store.h"

#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/paths.h"

namespace norvane::auth {

namespace {

namespace fs = std::filesystem;

using Kind = KeyringItem::Kind;

class CombinedTokenStore final : public TokenStore {
 public:
  explicit CombinedTokenStore(TokenStoreOptions o) : o_(std::move(o)) {}

  // Both a missing item and an unavailable keyring lead on to the sealed file, which may hold what
  // an earlier Save could not put in the keyring.
  core::Result<std::optional<std::string>> Load() override {
    std::lock_guard lk(mu_);
    if (o_.keyring) {
      auto a = o_.keyring->lookup();
      if (a.kind == Kind::Found) return std::optional<std::string>(a.value);
    }
    return loadFile();
  }

  core::Status Save(const std::string& secret) override {
    std::lock_guard lk(mu_);
    std::string keyringError = "no keyring";
    if (o_.keyring) {
      auto a = o_.keyring->store(secret);
      if (a.kind == Kind::Found) {
        // A copy left from a run without the keyring would come back later.
        std::error_code ec;
        fs::remove(o_.sealedFile, ec);
        return {};
      }
      keyringError = a.error;
    }
    // Without a fallback the keyring's own reason is what the caller sees, or "no keyring" when
    // none was configured.
    if (!o_.protector || o_.sealedFile.empty()) return core::failf("keyring: {}", keyringError);
    ASSIGN_OR_RETURN(std::string sealed, o_.protector->Protect(secret), "seal tokens");
    // Only the owner may enter the folder or read the file, even though its content is sealed.
    RETURN_IF_ERROR(core::makeDirs(o_.sealedFile.parent_path(), fs::perms(0700)));
    return core::writeFileAtomic(o_.sealedFile, sealed, fs::perms(0600));
  }

  core::Status Delete() override {
    std::lock_guard lk(mu_);
    bool removed = false;
    std::string keyringError;
    if (o_.keyring) {
      auto a = o_.keyring->clear();
      if (a.kind == Kind::Found) removed = true;
      if (a.kind == Kind::Unavailable) keyringError = a.error;
    }
    std::error_code ec;
    // Removing a file that does not exist returns false and leaves ec clear, so only a real
    // failure reaches the next line.
    if (!o_.sealedFile.empty() && fs::remove(o_.sealedFile, ec)) removed = true;
    // Reported even when the keyring item is already gone, because a sealed copy may remain and
    // Load would find it.
    if (ec) return core::failf("remove {}: {}", core::pathToUtf8(o_.sealedFile), ec.message());
    if (removed) return {};
    if (!keyringError.empty()) return core::failf("keyring: {}", keyringError);
    return core::failf("secret not found in keyring");
  }

 private:
  core::Result<std::optional<std::string>> loadFile() {
    // Without a protector the file could not be opened, so this counts as nothing stored rather
    // than as an error.
    if (o_.sealedFile.empty() || !o_.protector) return std::optional<std::string>();
    std::error_code ec;
    if (!fs::exists(o_.sealedFile, ec)) return std::optional<std::string>();
    ASSIGN_OR_RETURN(std::string blob, core::readFile(o_.sealedFile));
    ASSIGN_OR_RETURN(std::string plain, o_.protector->Unprotect(blob), "open sealed tokens");
    return std::optional<std::string>(std::move(plain));
  }

  std::mutex mu_;
  TokenStoreOptions o_;
};

}  // namespace

std::shared_ptr<TokenStore> NewTokenStore(TokenStoreOptions opts) {
  return std::make_shared<CombinedTokenStore>(std::move(opts));
}

}  // namespace norvane::auth
