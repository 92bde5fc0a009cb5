#include "auth/token_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <system_error>

#include "core/files.h"
#include "storage/keyring_call.h"

namespace norvane::auth {

namespace {

namespace fs = std::filesystem;

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

using Answer = KeyringItem::Answer;
using Kind = KeyringItem::Kind;

// A keyring that never answers (no session bus, a stuck daemon) must not
// hang sign-in: every call is bounded by the item's time limit.
class SecretServiceItem final : public KeyringItem {
 public:
  SecretServiceItem(std::string service, std::string account, std::chrono::milliseconds timeout)
      : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

  Answer lookup() override {
    return storage::boundedKeyringCall(timeout_, [s = service_, a = account_](GCancellable* c) -> Answer {
      GError* err = nullptr;
      gchar* v =
          secret_password_lookup_sync(tokenSchema(), c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (err) return {Kind::Unavailable, "", storage::takeKeyringError(err)};
      if (!v) return {Kind::Missing, "", ""};
      Answer r{Kind::Found, v, ""};
      secret_password_free(v);
      return r;
    });
  }

  Answer store(const std::string& value) override {
    return storage::boundedKeyringCall(timeout_, [s = service_, a = account_, value](GCancellable* c) -> Answer {
      GError* err = nullptr;
      std::string label = s + " tokens";
      gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (!ok || err) return {Kind::Unavailable, "", storage::takeKeyringError(err)};
      return {Kind::Found, "", ""};
    });
  }

  Answer clear() override {
    return storage::boundedKeyringCall(timeout_, [s = service_, a = account_](GCancellable* c) -> Answer {
      GError* err = nullptr;
      gboolean removed =
          secret_password_clear_sync(tokenSchema(), c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (err) return {Kind::Unavailable, "", storage::takeKeyringError(err)};
      return {removed ? Kind::Found : Kind::Missing, "", ""};
    });
  }

 private:
  std::string service_, account_;
  std::chrono::milliseconds timeout_;
};

class CombinedTokenStore final : public TokenStore {
 public:
  explicit CombinedTokenStore(TokenStoreOptions o) : o_(std::move(o)) {}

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
    if (!o_.protector || o_.sealedFile.empty()) return core::failf("keyring: {}", keyringError);
    ASSIGN_OR_RETURN(std::string sealed, o_.protector->Protect(secret), "seal tokens");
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
    if (!o_.sealedFile.empty() && fs::remove(o_.sealedFile, ec)) removed = true;
    if (ec) return core::failf("remove {}: {}", o_.sealedFile.string(), ec.message());
    if (removed) return {};
    if (!keyringError.empty()) return core::failf("keyring: {}", keyringError);
    return core::failf("secret not found in keyring");
  }

 private:
  core::Result<std::optional<std::string>> loadFile() {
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

std::shared_ptr<KeyringItem> NewSecretServiceItem(std::string service, std::string account,
                                                  std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceItem>(std::move(service), std::move(account), timeout);
}

std::shared_ptr<TokenStore> NewTokenStore(TokenStoreOptions opts) {
  return std::make_shared<CombinedTokenStore>(std::move(opts));
}

}  // namespace norvane::auth
