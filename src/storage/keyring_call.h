#pragma once
// One call to the Secret Service (GNOME Keyring, KWallet…) through libsecret,
// bounded in time: without a session bus, or with a keyring that never
// answers, the caller hears "unavailable" and falls back instead of hanging.
// The PIN key and the account's tokens both go through it.
#include <chrono>
#include <functional>
#include <string>

// As GLib declares them (its own reserved names); the header stays free of
// GLib for its includers.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace norvane::storage {

enum class KeyringKind { Found, Missing, Unavailable };

// What a keyring call gave: a value when Found, a reason when Unavailable.
struct KeyringAnswer {
  KeyringKind kind = KeyringKind::Unavailable;
  std::string value;
  std::string error;
};

// Runs `fn` on a thread of its own with a cancellable it must pass to
// libsecret; after `timeout` the call is cancelled and, if it still does not
// return within a second, left to finish on its own ("keyring did not answer").
KeyringAnswer boundedKeyringCall(std::chrono::milliseconds timeout, std::function<KeyringAnswer(GCancellable*)> fn);

// The message of a libsecret error (which it frees), or "keyring error".
std::string takeKeyringError(GError* err);

}  // namespace norvane::storage
