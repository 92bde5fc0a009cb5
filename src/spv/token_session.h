#pragma once
// Mutual-TLS sessions to SPV through a USB token: log in with the PIN, offer
// every token certificate that has a private key, sign handshakes on the token.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "spv/module_slot.h"
#include "spv/session.h"

namespace norvane::spv {

// The fixed wrong-PIN error; returned itself, never wrapped.
extern const core::Error ErrPINIncorrect;  // "pkcs11 pin incorrect"

// True for a module error carrying CKR_PIN_INCORRECT, or any error whose text
// mentions it.
bool isPINIncorrect(const core::Error& err);

// The connection parameters of one token, filled by the caller for each run.
struct Client {
  std::string ModulePath;
  int64_t Slot = 0;
  std::string PIN;
  // Where the session's calls go and the extra CA they trust (empty: the
  // build's settings).
  std::string BaseURL;
  std::string ExtraCAFile;

  // Logs in and builds the session; the token stays logged in until the
  // session is closed.
  core::Result<Session> OpenSession() const;
};

}  // namespace norvane::spv
