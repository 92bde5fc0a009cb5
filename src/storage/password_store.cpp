#include "storage/password_store.h"

namespace norvane::storage {

namespace {

class SqlitePasswordStore final : public PasswordStore {
 public:
  SqlitePasswordStore(SQLitePasswordBackend& backend, std::shared_ptr<DataProtector> protector)
      : backend(backend), protector_(std::move(protector)) {}

  core::Result<std::string> Get(const std::string& deviceID) override {
    auto stored = backend.GetDevicePassword(deviceID);
    if (!stored) {
      if (stored.error().text().find("not found") != std::string::npos) return core::fail(ErrPasswordNotFound);
      return core::fail(stored.error());
    }
    std::string_view text = *stored;
    std::string_view marker = kProtectedMarker;
    if (text.starts_with(marker)) {
      auto blob = base64Decode(text.substr(marker.size()));
      core::Result<std::string> pin = blob ? protector_->Unprotect(*blob) : core::fail(blob.error());
      if (pin) return pin;
      // A key that cannot be reached now (a locked keyring) may come back:
      // keep the row and say so.
      if (pin.error().is(ErrKeyUnavailable)) return core::fail(core::Error::wrap("unprotect pin", pin.error()));
      // Sealed for another user or damaged: it can never be read, so drop it
      // (unless a new PIN was stored meanwhile) and let the user be asked again.
      (void)backend.ReplaceDevicePasswordIf(deviceID, *stored, std::nullopt);
      return core::fail(ErrPasswordNotFound);
    }
    // A PIN from before protection existed: seal it now, unless the row was
    // changed meanwhile. Failing that is harmless; the PIN is still good.
    if (auto sealed = seal(*stored)) (void)backend.ReplaceDevicePasswordIf(deviceID, *stored, *sealed);
    return std::move(*stored);
  }

  core::Status Set(const std::string& deviceID, const std::string& pin) override {
    auto sealed = seal(pin);
    if (!sealed) return core::fail(sealed.error());
    return backend.SetDevicePassword(deviceID, *sealed);
  }

  core::Result<bool> Has(const std::string& deviceID) override { return backend.HasDevicePassword(deviceID); }

  core::Status Delete(const std::string& deviceID) override { return backend.DeleteDevicePassword(deviceID); }

 private:
  core::Result<std::string> seal(const std::string& pin) {
    auto blob = protector_->Protect(pin);
    if (!blob) return core::fail(core::Error::wrap("protect pin", blob.error()));
    return kProtectedMarker + base64Encode(*blob);
  }

  SQLitePasswordBackend& backend;
  std::shared_ptr<DataProtector> protector_;
};

}  // namespace

std::unique_ptr<PasswordStore> NewSQLitePasswordStore(SQLitePasswordBackend& backend) {
  return NewSQLitePasswordStore(backend, NewUserDataProtector(defaultProtectorOptions()));
}

std::unique_ptr<PasswordStore> NewSQLitePasswordStore(SQLitePasswordBackend& backend,
                                                      std::shared_ptr<DataProtector> protector) {
  return std::make_unique<SqlitePasswordStore>(backend, std::move(protector));
}

}  // namespace norvane::storage
