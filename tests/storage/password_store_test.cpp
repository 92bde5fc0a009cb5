/*
 * Checks that PINs reach the database only in sealed form and that a row is dropped only when it
 * can never be opened again. The tests store and read through the password store, then look at the
 * raw row in the real database beneath it. Two helpers stand in for what is hard to arrange: a
 * keyring whose answers are set by the test, and a backend that lets another write slip in between
 * a read and the change that follows. Building a new store with a new protector plays the part of
 * a later run of the program.
 */
#include "storage/password_store.h"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "db/store.h"

namespace norvane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A keyring that answers as told.
class FakeKeyring : public SecretBackend {
 public:
  Kind mode = Kind::Missing;  // what an empty keyring says
  // Survives a change of mode: Unavailable hides the key but does not erase it.
  std::optional<std::string> value;
  int stores = 0;
  // A stored value wins over the mode Missing, so a key written during a test is found without
  // touching the mode.
  Lookup lookup() override {
    if (mode == Kind::Unavailable) return {Kind::Unavailable, "", "no bus"};
    if (value) return {Kind::Found, *value, ""};
    return {Kind::Missing, "", ""};
  }
  core::Status store(const std::string& v) override {
    // Counted before the availability check, so a count of 0 means that no attempt was made, not
    // even a failed one.
    ++stores;
    if (mode == Kind::Unavailable) return core::fail("no bus");
    value = v;
    return {};
  }
};

// Runs `afterRead` right after the row is read: another task storing a PIN
// between the read and the conditional change.
class RacingBackend : public db::PasswordBackend {
 public:
  explicit RacingBackend(db::Store& s) : s_(s) {}
  std::function<void()> afterRead;
  core::Result<std::string> GetDevicePassword(const std::string& id) override {
    auto r = s_.GetDevicePassword(id);
    // The result is already taken, so the caller still sees the old row. The exchange empties the
    // hook before running it, so it fires once and a read made from inside it cannot start it
    // again.
    if (afterRead) std::exchange(afterRead, nullptr)();
    return r;
  }
  core::Status SetDevicePassword(const std::string& id, const std::string& t) override {
    return s_.SetDevicePassword(id, t);
  }
  core::Status DeleteDevicePassword(const std::string& id) override { return s_.DeleteDevicePassword(id); }
  core::Result<bool> HasDevicePassword(const std::string& id) override { return s_.HasDevicePassword(id); }
  core::Status ReplaceDevicePasswordIf(const std::string& id, const std::string& e,
                                       const std::optional<std::string>& n) override {
    return s_.ReplaceDevicePasswordIf(id, e, n);
  }

 private:
  db::Store& s_;
};

class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so tests can use dbStore and pins
    // unchecked.
    auto s = db::Store::NewStore(tmp.path() / "cfg");
    ASSERT_TRUE(s) << s.error().text();
    dbStore = std::move(*s);
    pins = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile()));
  }
  // The fixture does not create these folders; the protector has to make them itself.
  fs::path keyFile() const { return tmp.path() / "data" / "norvane" / "pin.key"; }
  static std::shared_ptr<DataProtector> fileProtector(fs::path file, std::shared_ptr<SecretBackend> keyring = nullptr) {
    ProtectorOptions o;
    o.keyFile = std::move(file);
    o.secrets = std::move(keyring);
    return NewUserDataProtector(std::move(o));
  }
  // Reads beneath the password store, so it shows the text as saved. An error comes back in angle
  // brackets and cannot pass for a sealed row.
  std::string row(const std::string& id) {
    auto r = dbStore->GetDevicePassword(id);
    return r ? *r : "<" + r.error().text() + ">";
  }

  // The order matters: pins refers to dbStore, whose files lie in tmp, and destruction runs from
  // the last member to the first.
  testutil::TempDir tmp;
  std::unique_ptr<db::Store> dbStore;
  std::unique_ptr<devices::PasswordStore> pins;
};

TEST_F(PinStoreTest, NoPinStored) {
  auto r = pins->Get("dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPasswordNotFound));
  EXPECT_EQ(r.error().text(), "password not found");
  EXPECT_FALSE(*pins->Has("dev"));
  // Deleting a PIN that is not there counts as success.
  EXPECT_TRUE(pins->Delete("dev"));
}

TEST_F(PinStoreTest, RoundTripNeverStoresThePin) {
  const std::vector<std::string> cases = {"1234",       " 12 34 ",           "pârolă ș€", "\xF0\x9F\x94\x91",
                                          "nvpin1:abc", std::string(64, '9')};
  for (auto& pin : cases) {
    SCOPED_TRACE(pin);
    ASSERT_TRUE(pins->Store("dev", pin));
    EXPECT_TRUE(*pins->Has("dev"));
    auto got = pins->Get("dev");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pin);
    std::string stored = row("dev");
    EXPECT_THAT(stored, StartsWith(kProtectedMarker));
    // A PIN of more than 6 bytes is looked for by its tail, so a partly readable one is noticed
    // too: for "nvpin1:abc" the search is for ":abc".
    EXPECT_THAT(stored, Not(HasSubstr(pin.substr(pin.size() > 6 ? 6 : 0))));
    EXPECT_TRUE(base64Decode(stored.substr(std::string_view(kProtectedMarker).size())));
  }
  // A fresh process with the same key reads it too.
  auto again = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile()));
  EXPECT_EQ(*again->Get("dev"), std::string(64, '9'));
  ASSERT_TRUE(pins->Delete("dev"));
  EXPECT_FALSE(*pins->Has("dev"));
}

TEST_F(PinStoreTest, KeyFileIsOwnerOnly) {
  ASSERT_TRUE(pins->Store("dev", "1234"));
  struct stat st = {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(*core::readFile(keyFile()), Not(HasSubstr("1234")));
}

TEST_F(PinStoreTest, PlainTextRowIsResealed) {
  // Written straight to the database, so the row has no marker.
  ASSERT_TRUE(dbStore->SetDevicePassword("dev", "4321 ș"));
  EXPECT_EQ(*pins->Get("dev"), "4321 ș");
  std::string stored = row("dev");
  EXPECT_THAT(stored, StartsWith(kProtectedMarker));
  EXPECT_THAT(stored, Not(HasSubstr("4321")));
  EXPECT_EQ(*pins->Get("dev"), "4321 ș");
  // The second read leaves the row as it was; resealing happens once and not at each Get.
  EXPECT_EQ(row("dev"), stored);
}

TEST_F(PinStoreTest, ResealKeepsAPinStoredMeanwhile) {
  RacingBackend racing(*dbStore);
  auto store = NewSQLitePasswordStore(racing, fileProtector(keyFile()));
  ASSERT_TRUE(dbStore->SetDevicePassword("dev", "old"));
  // Get reads "old", then the hook stores "new". The reseal replaces the row only if it still
  // holds the text that was read, so it leaves "new" alone, and Get returns the PIN it had read.
  racing.afterRead = [&] { ASSERT_TRUE(store->Store("dev", "new")); };
  EXPECT_EQ(*store->Get("dev"), "old");
  EXPECT_EQ(*store->Get("dev"), "new");
}

TEST_F(PinStoreTest, UnreadableRowsAreDroppedAsNotFound) {
  // Sealed under another user's key.
  testutil::TempDir other;
  auto foreign = NewSQLitePasswordStore(*dbStore, fileProtector(other.path() / "pin.key"));
  ASSERT_TRUE(foreign->Store("x", "1111"));
  std::string foreignRow = row("x");

  std::string m = kProtectedMarker;
  // The truncated row loses 8 characters, two whole base64 groups, so it still decodes and has to
  // be refused when it is opened.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"another user's key", foreignRow},
      {"not base64", m + "***"},
      {"garbage blob", m + base64Encode("\x01\x02 garbage that is long enough to pass the size check")},
      {"truncated", foreignRow.substr(0, foreignRow.size() - 8)},
      {"unknown version", m + base64Encode(std::string(40, '\x07'))},
      {"marker only", m},
  };
  for (auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    // Put back in every round, because the Get below removes the row it cannot open.
    ASSERT_TRUE(dbStore->SetDevicePassword("dev", text));
    auto r = pins->Get("dev");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrPasswordNotFound)) << r.error().text();
    EXPECT_FALSE(*pins->Has("dev"));
  }
}

TEST_F(PinStoreTest, UnreadableRowReplacedMeanwhileIsKept) {
  RacingBackend racing(*dbStore);
  auto store = NewSQLitePasswordStore(racing, fileProtector(keyFile()));
  ASSERT_TRUE(dbStore->SetDevicePassword("dev", std::string(kProtectedMarker) + "***"));
  // The same race on the path that drops a row: the removal must apply to the unreadable text and
  // not to the PIN that has replaced it.
  racing.afterRead = [&] { ASSERT_TRUE(store->Store("dev", "fresh")); };
  EXPECT_TRUE(store->Get("dev").error().is(ErrPasswordNotFound));
  EXPECT_EQ(*store->Get("dev"), "fresh");
}

TEST_F(PinStoreTest, KeyThatCannotBeReadNowKeepsTheRow) {
  ASSERT_TRUE(pins->Store("dev", "1234"));
  std::string stored = row("dev");
  // The key file turns unreadable (here: a folder stands in its place).
  fs::rename(keyFile(), tmp.path() / "saved.key");
  fs::create_directory(keyFile());
  // A new protector has to load the key from disk and so meets the folder.
  auto blocked = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile()));
  auto r = blocked->Get("dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKeyUnavailable)) << r.error().text();
  // The distinction protects the PIN: a row reported as not found is deleted, while one whose key
  // is out of reach has to stay.
  EXPECT_FALSE(r.error().is(ErrPasswordNotFound));
  EXPECT_EQ(row("dev"), stored);
  // Storing now fails and writes nothing.
  auto st = blocked->Store("other", "5678");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("protect pin: "));
  EXPECT_FALSE(*dbStore->HasDevicePassword("other"));
  // With the key back, the PIN is there.
  fs::remove(keyFile());
  fs::rename(tmp.path() / "saved.key", keyFile());
  EXPECT_EQ(*NewSQLitePasswordStore(*dbStore, fileProtector(keyFile()))->Get("dev"), "1234");
}

TEST_F(PinStoreTest, ProtectionUnavailableStoresNothing) {
  ASSERT_TRUE(core::writeFileAtomic(tmp.path() / "file", "x"));
  // The key's parent is a regular file, so no key can be created there.
  auto broken = NewSQLitePasswordStore(*dbStore, fileProtector(tmp.path() / "file" / "pin.key"));
  auto st = broken->Store("dev", "1234");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("protect pin: "));
  // pins works on the same database, so it would see a row left by the failed Store.
  EXPECT_FALSE(*pins->Has("dev"));
}

TEST_F(PinStoreTest, KeyringKeyPreferredAndFileKeyStillOpensItsRows) {
  auto keyring = std::make_shared<FakeKeyring>();
  keyring->mode = SecretBackend::Kind::Unavailable;
  // No keyring: the key file is made and used.
  ASSERT_TRUE(NewSQLitePasswordStore(*dbStore, fileProtector(keyFile(), keyring))->Store("a", "1111"));
  EXPECT_TRUE(fs::exists(keyFile()));
  EXPECT_EQ(keyring->stores, 0);

  // The keyring answers but holds no key: the existing file key goes on.
  keyring->mode = SecretBackend::Kind::Missing;
  ASSERT_TRUE(NewSQLitePasswordStore(*dbStore, fileProtector(keyFile(), keyring))->Store("b", "2222"));
  EXPECT_EQ(keyring->stores, 0);

  // Without a key file, a new key goes into the keyring and no file is made.
  fs::path otherFile = tmp.path() / "other" / "pin.key";
  // Row "c" is sealed with the keyring's key, while "a" and "b" used the key file. The later store
  // is given both sources and has to open rows of either kind.
  ASSERT_TRUE(NewSQLitePasswordStore(*dbStore, fileProtector(otherFile, keyring))->Store("c", "3333"));
  EXPECT_EQ(keyring->stores, 1);
  EXPECT_FALSE(fs::exists(otherFile));

  // Later runs: rows sealed by the file and by the keyring both open.
  auto later = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile(), keyring));
  EXPECT_EQ(*later->Get("a"), "1111");
  EXPECT_EQ(*later->Get("b"), "2222");
  EXPECT_EQ(*later->Get("c"), "3333");

  // A keyring that does not answer now keeps its rows; one that lost the key
  // can never open them.
  keyring->mode = SecretBackend::Kind::Unavailable;
  auto r = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile(), keyring))->Get("c");
  EXPECT_TRUE(r.error().is(ErrKeyUnavailable));
  EXPECT_TRUE(*dbStore->HasDevicePassword("c"));
  keyring->mode = SecretBackend::Kind::Missing;
  // Now the keyring answers and has no key, which is final, so the row is dropped. While it was
  // unavailable the same row had to stay.
  keyring->value.reset();
  r = NewSQLitePasswordStore(*dbStore, fileProtector(keyFile(), keyring))->Get("c");
  EXPECT_TRUE(r.error().is(ErrPasswordNotFound));
  EXPECT_FALSE(*dbStore->HasDevicePassword("c"));
}

TEST_F(PinStoreTest, DatabaseErrorsPassThrough) {
  // Stored before closing, so a "not found" answer could not be explained by a missing row.
  ASSERT_TRUE(pins->Store("dev", "1234"));
  ASSERT_TRUE(dbStore->Close());
  auto r = pins->Get("dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrClosed));
  EXPECT_FALSE(r.error().is(ErrPasswordNotFound));
  EXPECT_TRUE(pins->Store("dev", "1").error().is(db::ErrClosed));
  EXPECT_TRUE(pins->Has("dev").error().is(db::ErrClosed));
  EXPECT_TRUE(pins->Delete("dev").error().is(db::ErrClosed));
}

TEST(Base64, StandardWithPadding) {
  for (auto [plain, text] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd\xfc", "//79/A=="}}) {
    EXPECT_EQ(base64Encode(plain), text);
    EXPECT_EQ(*base64Decode(text), plain);
  }
  // Decoding is strict. "Zh==" has the right shape, but h is 33, binary 100001, and its low four
  // bits lie outside the single byte and have to be zero, as they are in "Zg==". Missing padding,
  // padding in the middle and whitespace are refused too.
  for (auto bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v=AAA", "Zm 9", "Zm9\n"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace norvane::storage
