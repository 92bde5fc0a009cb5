#pragma once
// What the device manager needs of the PIN store, keyed by device
// identifier. The application's protected store (storage) implements it.
#include <string>

#include "core/error.h"

namespace norvane::devices {

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  virtual core::Status Store(const std::string& deviceID, const std::string& pin) = 0;
  // The PIN; an error when none is stored (the store names its identity).
  virtual core::Result<std::string> Get(const std::string& deviceID) = 0;
  virtual core::Result<bool> Has(const std::string& deviceID) = 0;
  // A device without a PIN is not an error.
  virtual core::Status Delete(const std::string& deviceID) = 0;
};

}  // namespace norvane::devices
