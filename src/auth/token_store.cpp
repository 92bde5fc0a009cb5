#include "auth/token_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/files.h"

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

struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Answer result;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

// A keyring that never answers (no session bus, a stuck daemon) must not
// hang sign-in: the call is cancelled after the limit and left to finish.
template <class Fn>
Answer bounded(std::chrono::milliseconds timeout, Fn fn) {
  auto call = std::make_shared<Call>();
  std::thread([call, fn] {
    auto r = fn(call->cancellable);
    std::lock_guard l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  std::unique_lock l(call->mu);
  if (!call->cv.wait_for(l, timeout, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    if (!call->cv.wait_for(l, std::chrono::seconds(1), [&] { return call->done; }))
      return {Kind::Unavailable, "", "keyring did not answer"};
  }
  return call->result;
}

std::string takeError(GError* err) {
  std::string text = err && err->message ? err->message : "keyring error";
  if (err) g_error_free(err);
  return text;
}

class SecretServiceItem final : public KeyringItem {
 public:
  SecretServiceItem(std::string service, std::string account, std::chrono::milliseconds timeout)
      : service_(std::move(service)), account_(std::move(account)), timeout_(timeout) {}

  Answer lookup() override {
    return bounded(timeout_, [s = service_, a = account_](GCancellable* c) -> Answer {
      GError* err = nullptr;
      gchar* v =
          secret_password_lookup_sync(tokenSchema(), c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (err) return {Kind::Unavailable, "", takeError(err)};
      if (!v) return {Kind::Missing, "", ""};
      Answer r{Kind::Found, v, ""};
      secret_password_free(v);
      return r;
    });
  }

  Answer store(const std::string& value) override {
    return bounded(timeout_, [s = service_, a = account_, value](GCancellable* c) -> Answer {
      GError* err = nullptr;
      std::string label = s + " tokens";
      gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (!ok || err) return {Kind::Unavailable, "", takeError(err)};
      return {Kind::Found, "", ""};
    });
  }

  Answer clear() override {
    return bounded(timeout_, [s = service_, a = account_](GCancellable* c) -> Answer {
      GError* err = nullptr;
      gboolean removed =
          secret_password_clear_sync(tokenSchema(), c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      if (err) return {Kind::Unavailable, "", takeError(err)};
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
    if (!o_.protector || o_.sealedFile.empty()) return core::fail("keyring: " + keyringError);
    auto sealed = o_.protector->Protect(secret);
    if (!sealed) return core::fail(core::Error::wrap("seal tokens", sealed.error()));
    if (auto st = core::makeDirs(o_.sealedFile.parent_path(), fs::perms(0700)); !st) return st;
    return core::writeFileAtomic(o_.sealedFile, *sealed, fs::perms(0600));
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
    if (!keyringError.empty()) return core::fail("keyring: " + keyringError);
    return core::fail(std::string("secret not found in keyring"));
  }

 private:
  core::Result<std::optional<std::string>> loadFile() {
    if (o_.sealedFile.empty() || !o_.protector) return std::optional<std::string>();
    std::error_code ec;
    if (!fs::exists(o_.sealedFile, ec)) return std::optional<std::string>();
    auto blob = core::readFile(o_.sealedFile);
    if (!blob) return std::unexpected(blob.error());
    auto plain = o_.protector->Unprotect(*blob);
    if (!plain) return core::fail(core::Error::wrap("open sealed tokens", plain.error()));
    return std::optional<std::string>(std::move(*plain));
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
