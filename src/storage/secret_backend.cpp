// The PIN key in the Secret Service (GNOME Keyring, KWallet…) through
// libsecret. Every call is bounded in time: without a session bus, or with a
// keyring that never answers, the caller falls back to the key file instead
// of hanging.
#include <libsecret/secret.h>

#include <memory>

#include "storage/keyring_call.h"
#include "storage/protect.h"

namespace norvane::storage {

namespace {

// The two attributes are what an item is found by, so lookup and store must pass the same pair, or
// a stored key would not be found again. Static storage keeps the returned pointer valid after the
// return, and the entry with a null name ends the list.
const SecretSchema* pinKeySchema() {
  static const SecretSchema schema = {"org.norvane.PinKey",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

class LibsecretBackend final : public SecretBackend {
 public:
  explicit LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Lookup lookup() override {
    return boundedKeyringCall(timeout_, [](GCancellable* c) -> Lookup {
      GError* err = nullptr;
      gchar* value =
          secret_password_lookup_sync(pinKeySchema(), c, &err, "application", "norvane", "purpose", "pin-key", nullptr);
      // A failed call and an absent item both give a null value, so the error is tested first:
      // only Missing lets currentKey make and store a new key.
      if (err) return {Kind::Unavailable, "", takeKeyringError(err)};
      if (!value) return {Kind::Missing, "", ""};
      // Copied into the answer before libsecret wipes and frees its own string.
      Lookup r{Kind::Found, value, ""};
      secret_password_free(value);
      return r;
    });
  }

  core::Status store(const std::string& value) override {
    // `value` is captured by copy, so the lambda does not depend on the caller's string.
    auto r = boundedKeyringCall(timeout_, [value](GCancellable* c) -> Lookup {
      GError* err = nullptr;
      // Storing under attributes already in use updates that item, so a caller must first learn
      // that none is there, as currentKey does.
      gboolean ok =
          secret_password_store_sync(pinKeySchema(), SECRET_COLLECTION_DEFAULT, "Norvane token PIN key", value.c_str(),
                                     c, &err, "application", "norvane", "purpose", "pin-key", nullptr);
      if (!ok || err) return {Kind::Unavailable, "", takeKeyringError(err)};
      // Found here means only that the store succeeded.
      return {Kind::Found, "", ""};
    });
    if (r.kind != Kind::Found) return core::failf("keyring: {}", r.error);
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SecretBackend> NewLibsecretBackend(std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretBackend>(timeout);
}

}  // namespace norvane::storage
