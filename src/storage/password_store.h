#pragma once
// Token PINs, one per device, kept protected in the message database: the
// device manager's PasswordStore over the database's PIN rows.
#include <memory>
#include <string>

#include "core/error.h"
#include "db/password_backend.h"
#include "devices/password_store.h"
#include "storage/protect.h"

namespace norvane::storage {

// "password not found": no PIN is stored for the device (or the stored one
// can no longer be read and was dropped).
inline const core::Error& ErrPasswordNotFound = db::ErrPasswordNotFound;

// The text a protected row starts with; a row without it holds a PIN kept
// in plain text by an older version.
inline constexpr const char* kProtectedMarker = "nvpin1:";

// Over the rows (which must outlive the store), with the user's data
// protection (its key file in `userDataDir`, see defaultProtectorOptions).
std::unique_ptr<devices::PasswordStore> NewSQLitePasswordStore(db::PasswordBackend& backend,
                                                               const std::filesystem::path& userDataDir);
std::unique_ptr<devices::PasswordStore> NewSQLitePasswordStore(db::PasswordBackend& backend,
                                                               std::shared_ptr<DataProtector> protector);

}  // namespace norvane::storage
