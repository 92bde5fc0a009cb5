/*
 * Checks PIN storage and folder creation on Windows against the real system calls and a real
 * database in a temporary folder. The PIN tests write through the password store, then look
 * beneath it: they read the raw row, strip its marker, decode the base64 and open the blob with
 * DPAPI directly. Bad or plain rows are planted the other way round, straight into the database,
 * and read back through the password store. The remaining tests cover nested, long and non-ASCII
 * folder paths and need no database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "../support/temp_dir.h"
#include "core/paths.h"
#include "core/windows.h"
#include "db/store.h"
#include "storage/download_paths.h"
#include "storage/password_store.h"
// After windows.h, which it needs.
#include <dpapi.h>

namespace norvane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Calls the system directly, as another program (or another account, when
// `entropy` differs from the store's) would.
std::optional<std::string> systemProtect(const std::string& plain, const std::string& entropy = "") {
  // DATA_BLOB has only a non-const pointer; the const_cast is sound because the call just reads
  // its input.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB ent{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{};
  // Forbidding UI makes the call fail where it would otherwise prompt, so an unattended run cannot
  // hang on a dialog.
  if (!::CryptProtectData(&in, L"t", entropy.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return std::nullopt;
  // The system allocates the output and the caller must release it with LocalFree, so the bytes
  // are copied out first.
  std::string r(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return r;
}

// Passes no entropy, so it opens only blobs that were protected without any.
std::optional<std::string> systemUnprotect(const std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string r(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return r;
}

// Runs `afterRead` right after the row is read: another task storing a PIN
// between the read and the conditional change.
class RacingBackend : public db::PasswordBackend {
 public:
  explicit RacingBackend(db::Store& s) : s_(s) {}
  std::function<void()> afterRead;
  core::Result<std::string> GetDevicePassword(const std::string& id) override {
    auto r = s_.GetDevicePassword(id);
    // The exchange empties the hook before running it, so it fires once and later reads pass
    // straight through. `r` already holds the old row by then.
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

class UserScopePinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::Store::NewStore(tmp.path() / "cfg");
    ASSERT_TRUE(s) << s.error().text();
    dbStore = std::move(*s);
    pins = NewSQLitePasswordStore(*dbStore, tmp.path());
  }
  // The text exactly as the database holds it. A failed read comes back in angle brackets, so the
  // reason shows in the failing matcher's message.
  std::string row(const std::string& id) {
    auto r = dbStore->GetDevicePassword(id);
    return r ? *r : "<" + r.error().text() + ">";
  }
  // `row` must start with the marker and go on with valid base64: the decoded result is
  // dereferenced unchecked.
  static std::string blobOf(const std::string& row) {
    return *base64Decode(std::string_view(row).substr(std::string_view(kProtectedMarker).size()));
  }

  // Members are destroyed in reverse order: the password store goes before the database it refers
  // to, and both before the folder that holds the files.
  testutil::TempDir tmp;
  std::unique_ptr<db::Store> dbStore;
  std::unique_ptr<devices::PasswordStore> pins;
};

TEST_F(UserScopePinTest, RoundTripKeepsTheSystemsBlobAndNeverThePin) {
  const std::vector<std::string> cases = {
      "1234", " 12 34 ", "pârolă șțăâî €", "\xF0\x9F\x94\x91", "nvpin1:abc", std::string(4000, '9')};
  for (const auto& pin : cases) {
    SCOPED_TRACE(pin.substr(0, 20));
    ASSERT_TRUE(pins->Store("dev", pin));
    auto got = pins->Get("dev");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pin);
    std::string stored = row("dev");
    EXPECT_THAT(stored, StartsWith(kProtectedMarker));
    // For a PIN over six bytes only the part from byte 6 on is searched for: "nvpin1:abc" is
    // checked as ":abc", "1234" whole.
    EXPECT_THAT(stored, Not(HasSubstr(pin.substr(pin.size() > 6 ? 6 : 0))));
    // What is kept is the system's own protected blob of the PIN's bytes,
    // which the same user opens with nothing of ours.
    EXPECT_EQ(systemUnprotect(blobOf(stored)), pin);
  }
  // Another start of the program reads it too.
  EXPECT_EQ(*NewSQLitePasswordStore(*dbStore, tmp.path())->Get("dev"), std::string(4000, '9'));
}

TEST_F(UserScopePinTest, NoPinAndDeleteOfNone) {
  auto r = pins->Get("dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPasswordNotFound));
  EXPECT_EQ(r.error().text(), "password not found");
  EXPECT_FALSE(*pins->Has("dev"));
  // Deleting an absent PIN counts as success.
  EXPECT_TRUE(pins->Delete("dev"));
}

TEST_F(UserScopePinTest, ARowThatCannotBeOpenedIsDroppedAndReadsAsNoPin) {
  const std::string m = kProtectedMarker;
  // A well-formed blob that cannot be opened without the same entropy, which imitates one from
  // another account.
  auto foreign = systemProtect("1234", "another account's key");
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(pins->Store("x", "1234"));
  const std::string sound = blobOf(row("x"));
  // The blob ends with its signature over the rest.
  std::string damaged = sound;
  // XOR with a nonzero value always changes the byte, and the length stays the same.
  damaged.back() ^= 0x5a;
  const std::pair<const char*, std::string> cases[] = {
      {"protected under another key", m + base64Encode(*foreign)},
      {"damaged blob", m + base64Encode(damaged)},
      {"cut short", m + base64Encode(sound.substr(0, sound.size() - 10))},
      {"not a blob at all", m + base64Encode("\x01\x02 garbage that is long enough to look like something")},
      {"sealed by the Linux build", m + base64Encode(std::string("\x01\x02", 2) + std::string(40, 'k'))},
      {"not base64", m + "@@@"},
      {"empty", m},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(dbStore->SetDevicePassword("dev", text));
    auto r = pins->Get("dev");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrPasswordNotFound));
    // Has must come after Get here: it shows that the failed read removed the row.
    EXPECT_FALSE(*pins->Has("dev"));
  }
}

TEST_F(UserScopePinTest, AnUnreadableRowIsKeptWhenANewPinWasStoredMeanwhile) {
  RacingBackend racing(*dbStore);
  auto store = NewSQLitePasswordStore(racing, tmp.path());
  ASSERT_TRUE(dbStore->SetDevicePassword("dev", std::string(kProtectedMarker) + base64Encode("garbage-blob")));
  // Writes through `pins`, which bypasses `racing`, after the garbage was read but before the
  // store acts on it. The row then no longer matches what was read, so "5678" must survive
  // although this Get still reports no PIN.
  racing.afterRead = [&] { ASSERT_TRUE(pins->Store("dev", "5678")); };
  auto r = store->Get("dev");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPasswordNotFound));
  EXPECT_EQ(*pins->Get("dev"), "5678");
}

TEST_F(UserScopePinTest, APlainPinIsReturnedAndProtectedInPlace) {
  ASSERT_TRUE(dbStore->SetDevicePassword("dev", "0000 ș"));
  EXPECT_EQ(*pins->Get("dev"), "0000 ș");
  EXPECT_THAT(row("dev"), StartsWith(kProtectedMarker));
  EXPECT_EQ(systemUnprotect(blobOf(row("dev"))), "0000 ș");
  // The first Get rewrote the row, so this one takes the protected path.
  EXPECT_EQ(*pins->Get("dev"), "0000 ș");
}

TEST(OwnerDirs, MakesEveryMissingFolderForAnyName) {
  testutil::TempDir tmp;
  // Converted explicitly because a narrow string given to a path is read in the active code page
  // on Windows.
  const fs::path base = tmp.path() / core::pathFromUtf8("Societatea Ștefan & Fiii");
  const fs::path cases[] = {
      base / "a",
      base / core::pathFromUtf8("țări ăâî") / "2024-03-05",
      // Past the 260 characters of a classic path.
      base / std::string(120, 'x') / std::string(120, 'y') / std::string(60, 'z'),
  };
  for (const auto& dir : cases) {
    SCOPED_TRACE(core::pathToUtf8(dir));
    auto st = makeOwnerDirs(dir);
    ASSERT_TRUE(st) << st.error().text();
    // The `\\?\` prefix lifts the length limit for this check; the third case has 300 characters
    // in its last three names alone, each name within the limit for a single one.
    std::wstring verbatim = L"\\\\?\\" + dir.native();
    DWORD a = ::GetFileAttributesW(verbatim.c_str());
    ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(makeOwnerDirs(dir)) << "again, all there";
  }
  // A file where a folder must go.
  ASSERT_TRUE(::CloseHandle(::CreateFileW((base / "file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
  auto st = makeOwnerDirs(base / "file" / "x");
  ASSERT_FALSE(st);
  // The error names the component that blocks the way, not the folder asked for.
  EXPECT_THAT(st.error().text(), StartsWith("mkdir " + core::pathToUtf8(base / "file")));
}

TEST(EnsureDownloadPath, RomanianNamesAreTheFoldersUtf8Path) {
  testutil::TempDir tmp;
  std::string downloads = core::pathToUtf8(tmp.path() / core::pathFromUtf8("Descărcări ș"));
  auto p = EnsureDownloadPath(downloads, "dev1", "Token firmă", "RASPUNS SOLICITARE",
                              core::SysTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)), "123");
  ASSERT_TRUE(p) << p.error().text();
  // The space becomes an underscore and the final "ă" is dropped, while the given downloads folder
  // keeps its letters.
  EXPECT_EQ(*p, downloads + "\\Token_firm\\2024-03-05\\RASPUNS_SOLICITARE_123.pdf");
  EXPECT_TRUE(fs::is_directory(core::pathFromUtf8(*p).parent_path()));
}

}  // namespace
}  // namespace norvane::storage
