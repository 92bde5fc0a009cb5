/*
 * Keeps one secret in the Secret Service through libsecret, identified by a service and an account
 * attribute. Each operation wraps a synchronous libsecret call in a lambda and gives it to
 * boundedKeyringCall with the item's time limit. The outcome is folded into an Answer: Found for
 * success, Missing for no matching item, Unavailable with a message for an error.
 */
#include "auth/token_store.h"

#include <libsecret/secret.h>

#include "storage/keyring_call.h"

namespace norvane::auth {

namespace {

// The flag makes libsecret match items by their attributes and not by the schema name. The
// attribute list ends at the null name, and the schema is static, so the returned pointer stays
// valid for the life of the process.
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
    // The strings are captured by copy, here and in the other two calls, so the lambda holds no
    // reference to this item.
    return storage::boundedKeyringCall(timeout_, [s = service_, a = account_](GCancellable* c) -> Answer {
      GError* err = nullptr;
      gchar* v =
          secret_password_lookup_sync(tokenSchema(), c, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
      // The error is checked first, because a null password means a missing item only when no
      // error was set.
      if (err) return {Kind::Unavailable, "", storage::takeKeyringError(err)};
      if (!v) return {Kind::Missing, "", ""};
      // The value is copied into the answer before libsecret's buffer is wiped and released.
      Answer r{Kind::Found, v, ""};
      secret_password_free(v);
      return r;
    });
  }

  Answer store(const std::string& value) override {
    return storage::boundedKeyringCall(timeout_, [s = service_, a = account_, value](GCancellable* c) -> Answer {
      GError* err = nullptr;
      // The label is what keyring managers display; it plays no part in finding the item.
      std::string label = s + " tokens";
      // An item with the same attributes in the collection is replaced, so a repeated save does
      // not pile up copies.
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
      // False without an error means that nothing matched.
      return {removed ? Kind::Found : Kind::Missing, "", ""};
    });
  }

 private:
  std::string service_, account_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<KeyringItem> NewSystemCredentialItem(std::string service, std::string account,
                                                     std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceItem>(std::move(service), std::move(account), timeout);
}

}  // namespace norvane::auth
