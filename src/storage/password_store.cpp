#include "storage/password_store.h"

namespace norvane::storage {

namespace {

class SqlitePasswordStore final : public devices::PasswordStore {
 public:
  SqlitePasswordStore(db::PasswordBackend& backend, std::shared_ptr<DataProtector> protector)
      : backend_(backend), protector_(std::move(protector)) {}

  core::Result<std::string> Get(const std::string& deviceID) override {
    // A missing row comes back as ErrPasswordNotFound itself.
    ASSIGN_OR_RETURN(std::string stored, backend_.GetDevicePassword(deviceID));
    std::string_view text = stored;
    std::string_view marker = kProtectedMarker;
    if (text.starts_with(marker)) return unseal(deviceID, stored, text.substr(marker.size()));
    // A PIN from before protection existed: seal it now, unless the row was
    // changed meanwhile. Failing that is harmless; the PIN is still good.
    if (auto sealed = seal(stored)) (void)backend_.ReplaceDevicePasswordIf(deviceID, stored, *sealed);
    return stored;
  }

  core::Status Store(const std::string& deviceID, const std::string& pin) override {
    ASSIGN_OR_RETURN(std::string sealed, seal(pin));
    return backend_.SetDevicePassword(deviceID, sealed);
  }

  core::Result<bool> Has(const std::string& deviceID) override { return backend_.HasDevicePassword(deviceID); }

  core::Status Delete(const std::string& deviceID) override { return backend_.DeleteDevicePassword(deviceID); }

 private:
  core::Result<std::string> seal(const std::string& pin) {
    ASSIGN_OR_RETURN(std::string blob, protector_->Protect(pin), "protect pin");
    return kProtectedMarker + base64Encode(blob);
  }

  // `stored` is the whole row, `encoded` its text after the marker.
  core::Result<std::string> unseal(const std::string& deviceID, const std::string& stored, std::string_view encoded) {
    auto blob = base64Decode(encoded);
    core::Result<std::string> pin = blob ? protector_->Unprotect(*blob) : core::fail(blob.error());
    if (pin) return pin;
    // A key that cannot be reached now (a locked keyring) may come back:
    // keep the row and say so.
    if (pin.error().is(ErrKeyUnavailable)) return core::fail(core::Error::wrap("unprotect pin", pin.error()));
    // Sealed for another user or damaged: it can never be read, so drop it
    // (unless a new PIN was stored meanwhile) and let the user be asked
    // again. A failed drop only means the same answer next time.
    (void)backend_.ReplaceDevicePasswordIf(deviceID, stored, std::nullopt);
    return core::fail(ErrPasswordNotFound);
  }

  db::PasswordBackend& backend_;
  std::shared_ptr<DataProtector> protector_;
};

}  // namespace

std::unique_ptr<devices::PasswordStore> NewSQLitePasswordStore(db::PasswordBackend& backend,
                                                               const std::filesystem::path& userDataDir) {
  return NewSQLitePasswordStore(backend, NewUserDataProtector(defaultProtectorOptions(userDataDir)));
}

std::unique_ptr<devices::PasswordStore> NewSQLitePasswordStore(db::PasswordBackend& backend,
                                                               std::shared_ptr<DataProtector> protector) {
  return std::make_unique<SqlitePasswordStore>(backend, std::move(protector));
}

}  // namespace norvane::storage
