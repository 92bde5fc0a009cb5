// The PIN key in the Secret Service (GNOME Keyring, KWallet…) through
// libsecret. Every call runs on its own thread and is cancelled after a time
// limit: without a session bus, or with a keyring that never answers, the
// caller falls back to the key file instead of hanging.
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/protect.h"

namespace norvane::storage {

namespace {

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

struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  SecretBackend::Lookup result;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

// Runs `fn` on a worker thread; after `timeout` the call is cancelled and,
// if it still does not return, left to finish on its own.
template <class Fn>
SecretBackend::Lookup bounded(std::chrono::milliseconds timeout, Fn fn) {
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
      return {SecretBackend::Kind::Unavailable, "", "keyring did not answer"};
  }
  return call->result;
}

std::string takeError(GError* err) {
  std::string text = err && err->message ? err->message : "keyring error";
  if (err) g_error_free(err);
  return text;
}

class LibsecretBackend final : public SecretBackend {
 public:
  explicit LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Lookup lookup() override {
    return bounded(timeout_, [](GCancellable* c) -> Lookup {
      GError* err = nullptr;
      gchar* value =
          secret_password_lookup_sync(pinKeySchema(), c, &err, "application", "norvane", "purpose", "pin-key", nullptr);
      if (err) return {Kind::Unavailable, "", takeError(err)};
      if (!value) return {Kind::Missing, "", ""};
      Lookup r{Kind::Found, value, ""};
      secret_password_free(value);
      return r;
    });
  }

  core::Status store(const std::string& value) override {
    auto r = bounded(timeout_, [value](GCancellable* c) -> Lookup {
      GError* err = nullptr;
      gboolean ok =
          secret_password_store_sync(pinKeySchema(), SECRET_COLLECTION_DEFAULT, "Norvane token PIN key", value.c_str(),
                                     c, &err, "application", "norvane", "purpose", "pin-key", nullptr);
      if (!ok || err) return {Kind::Unavailable, "", takeError(err)};
      return {Kind::Found, "", ""};
    });
    if (r.kind != Kind::Found) return core::fail("keyring: " + r.error);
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
