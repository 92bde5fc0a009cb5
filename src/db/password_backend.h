#pragma once
// The rows of token PINs as the PIN store needs them. The message database
// implements it; the PIN store (storage) holds it.
#include <optional>
#include <string>

#include "core/error.h"

namespace norvane::db {

// "password not found": no row for the device.
extern const core::Error ErrPasswordNotFound;

class PasswordBackend {
 public:
  virtual ~PasswordBackend() = default;
  // The stored text; ErrPasswordNotFound without a row.
  virtual core::Result<std::string> GetDevicePassword(const std::string& deviceID) = 0;
  // Inserts the row or replaces its text.
  virtual core::Status SetDevicePassword(const std::string& deviceID, const std::string& text) = 0;
  // A missing row is not an error.
  virtual core::Status DeleteDevicePassword(const std::string& deviceID) = 0;
  virtual core::Result<bool> HasDevicePassword(const std::string& deviceID) = 0;
  // Only while the row still holds `expected`: replaces it with `next`, or
  // deletes the row when `next` is empty. Otherwise changes nothing (no error).
  virtual core::Status ReplaceDevicePasswordIf(const std::string& deviceID, const std::string& expected,
                                               const std::optional<std::string>& next) = 0;
};

}  // namespace norvane::db
