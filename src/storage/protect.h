#pragma once
// Per-user data protection for secrets kept at rest (token PINs, a copy of
// the account's tokens). On Linux: AES-256-GCM under a key that lives in the
// user's Secret Service keyring, or, when no keyring answers, in an
// owner-only key file. On Windows: the system's data protection in user
// scope, which binds the data to the signed-in account; there is no key of
// ours to keep.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/keyring_call.h"

namespace norvane::storage {

// The key that sealed a blob cannot be reached right now (keyring locked or
// gone, key file unreadable); the blob itself may still be fine.
extern const core::Error ErrKeyUnavailable;

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual core::Result<std::string> Protect(std::string_view plain) = 0;
  // Any error other than ErrKeyUnavailable means this user can never read
  // the blob (another user's key, a lost key, damaged bytes).
  virtual core::Result<std::string> Unprotect(std::string_view blob) = 0;
};

// Where the key is kept in the keyring; the default talks to the Secret
// Service over the session bus.
class SecretBackend {
 public:
  using Kind = KeyringKind;
  using Lookup = KeyringAnswer;
  virtual ~SecretBackend() = default;
  virtual Lookup lookup() = 0;
  virtual core::Status store(const std::string& value) = 0;
};

// libsecret, each call bounded by `timeout` so that a missing or stuck bus
// cannot hang the caller (Linux only).
std::shared_ptr<SecretBackend> NewLibsecretBackend(std::chrono::milliseconds timeout);

// Where the Linux protector keeps its key; Windows needs neither.
struct ProtectorOptions {
  // Null: no keyring, the key file only.
  std::shared_ptr<SecretBackend> secrets;
  // Where the key lives without a keyring (the program's is
  // <user data folder>/norvane/pin.key).
  std::filesystem::path keyFile;
};

// The program's: the Secret Service with a 3-second limit per call, and the
// key file in `userDataDir` (the per-user data folder). Empty on Windows.
ProtectorOptions defaultProtectorOptions(const std::filesystem::path& userDataDir);

std::shared_ptr<DataProtector> NewUserDataProtector(ProtectorOptions options);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
core::Result<std::string> base64Decode(std::string_view text);

}  // namespace norvane::storage
