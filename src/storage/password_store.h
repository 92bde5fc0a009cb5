#pragma once
// Token PINs, one per device, kept protected in the message database.
#include <memory>
#include <string>

#include "core/error.h"
#include "db/password_backend.h"
#include "storage/protect.h"

namespace norvane::storage {

// "password not found": no PIN is stored for the device (or the stored one
// can no longer be read and was dropped).
inline const core::Error& ErrPasswordNotFound = db::ErrPasswordNotFound;

// What the PIN store needs of the database (the message store implements it).
using SQLitePasswordBackend = db::PasswordBackend;

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  virtual core::Result<std::string> Get(const std::string& deviceID) = 0;
  virtual core::Status Set(const std::string& deviceID, const std::string& pin) = 0;
  virtual core::Result<bool> Has(const std::string& deviceID) = 0;
  virtual core::Status Delete(const std::string& deviceID) = 0;
};

// The text a protected row starts with; a row without it holds a PIN kept
// in plain text by an older version.
inline constexpr const char* kProtectedMarker = "nvpin1:";

// Over the backend (which must outlive the store), with the user's data
// protection.
std::unique_ptr<PasswordStore> NewSQLitePasswordStore(SQLitePasswordBackend& backend);
std::unique_ptr<PasswordStore> NewSQLitePasswordStore(SQLitePasswordBackend& backend,
                                                      std::shared_ptr<DataProtector> protector);

}  // namespace norvane::storage
