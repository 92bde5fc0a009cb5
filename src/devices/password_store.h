#pragma once
// What the device manager needs of the PIN store, keyed by device
// identifier. The application's protected store implements it.
#include <string>

#include "core/error.h"

namespace norvane::devices {

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  virtual core::Status Store(const std::string& deviceID, const std::string& pin) = 0;
  virtual core::Result<std::string> Get(const std::string& deviceID) = 0;
  virtual core::Result<bool> Has(const std::string& deviceID) = 0;
  virtual core::Status Delete(const std::string& deviceID) = 0;
};

}  // namespace norvane::devices
