#pragma once
// The application's protected PIN store seen through the manager's
// PasswordStore. Header-only, so that the devices library itself does not
// need the database.
#include "devices/password_store.h"
#include "storage/password_store.h"

namespace norvane::devices {

class StoragePasswordStore final : public PasswordStore {
 public:
  // `store` must outlive this adapter.
  explicit StoragePasswordStore(storage::PasswordStore& store) : store_(store) {}
  core::Status Store(const std::string& id, const std::string& pin) override { return store_.Set(id, pin); }
  core::Result<std::string> Get(const std::string& id) override { return store_.Get(id); }
  core::Result<bool> Has(const std::string& id) override { return store_.Has(id); }
  core::Status Delete(const std::string& id) override { return store_.Delete(id); }

 private:
  storage::PasswordStore& store_;
};

}  // namespace norvane::devices
