/*
 * Checks the adapter that gives the devices code its pins out of a password store. An in-memory
 * map plays the wrapped store, and the test looks straight into it to see that a pin arrived under
 * the same id. Values and errors have to come back through the adapter unchanged.
 */
#include "devices/storage_pins.h"

#include <map>

#include <gtest/gtest.h>

using namespace norvane;

namespace {

class MapStore : public storage::PasswordStore {
 public:
  core::Result<std::string> Get(const std::string& id) override {
    auto it = pins.find(id);
    if (it == pins.end()) return core::fail(storage::ErrPasswordNotFound);
    return it->second;
  }
  core::Status Set(const std::string& id, const std::string& pin) override {
    // Refuses before touching the map, so a failed write leaves an earlier pin as it was.
    if (failSet) return core::fail(core::Error("database is closed"));
    pins[id] = pin;
    return {};
  }
  core::Result<bool> Has(const std::string& id) override { return pins.contains(id); }
  core::Status Delete(const std::string& id) override {
    pins.erase(id);
    return {};
  }
  std::map<std::string, std::string> pins;
  bool failSet = false;
};

TEST(StoragePasswordStore, PassesEveryCallThrough) {
  MapStore real;
  devices::StoragePasswordStore pins(real);
  ASSERT_TRUE(pins.Store("dev", "1234"));
  EXPECT_EQ(real.pins["dev"], "1234");
  EXPECT_EQ(*pins.Get("dev"), "1234");
  EXPECT_TRUE(*pins.Has("dev"));
  ASSERT_TRUE(pins.Delete("dev"));
  EXPECT_FALSE(*pins.Has("dev"));
  auto missing = pins.Get("dev");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(storage::ErrPasswordNotFound));
  real.failSet = true;
  auto st = pins.Store("dev", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "database is closed");
}

}  // namespace
