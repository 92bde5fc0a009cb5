/*
 * Runs a blocking keyring call on a detached thread and waits for its answer for a limited time.
 * Caller and worker share a reference-counted Call, so whichever finishes last frees it.
 */
#include "storage/keyring_call.h"

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace norvane::storage {

namespace {

// Shared with the worker, which may outlive the caller that gave up on it.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  KeyringAnswer result;
  GCancellable* cancellable = g_cancellable_new();
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { g_object_unref(cancellable); }
};

}  // namespace

KeyringAnswer boundedKeyringCall(std::chrono::milliseconds timeout, std::function<KeyringAnswer(GCancellable*)> fn) {
  auto call = std::make_shared<Call>();
  std::thread([call, fn = std::move(fn)] {
    // Runs without the lock, so the caller's timed wait can expire meanwhile.
    auto r = fn(call->cancellable);
    std::lock_guard l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  std::unique_lock l(call->mu);
  if (!call->cv.wait_for(l, timeout, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    // An answer arriving within this extra second is returned as it is, even a value found despite
    // the cancellation.
    if (!call->cv.wait_for(l, std::chrono::seconds(1), [&] { return call->done; }))
      return {KeyringKind::Unavailable, "", "keyring did not answer"};
  }
  return call->result;
}

std::string takeKeyringError(GError* err) {
  // Copied before the error is freed.
  std::string text = err && err->message ? err->message : "keyring error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace norvane::storage
