/*
 * Checks where TokenStore keeps the tokens, with a keyring the test can switch off. Save prefers
 * the keyring and falls back to a sealed file when it is unavailable; Load also turns to the file
 * when the keyring has no entry. Load tells an empty store from a failure, while Delete treats an
 * empty store as an error.
 */
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "auth/token_store.h"
#include "core/files.h"

namespace norvane::auth {
namespace {

// A keyring whose answers the test chooses.
class FakeKeyring : public KeyringItem {
 public:
  // Switching this off leaves value untouched, as a keyring out of reach keeps its contents.
  bool available = true;
  std::optional<std::string> value;
  Answer lookup() override {
    if (!available) return {Kind::Unavailable, "", "no session bus"};
    return value ? Answer{Kind::Found, *value, ""} : Answer{Kind::Missing, "", ""};
  }
  Answer store(const std::string& v) override {
    if (!available) return {Kind::Unavailable, "", "no session bus"};
    value = v;
    return {Kind::Found, "", ""};
  }
  Answer clear() override {
    if (!available) return {Kind::Unavailable, "", "no session bus"};
    // Noted before the reset, because the answer must tell whether there was anything to remove.
    bool had = value.has_value();
    value.reset();
    return {had ? Kind::Found : Kind::Missing, "", ""};
  }
};

// Built inside each test. The keyring is shared with the store, so a test can change its answers
// between two calls.
struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  std::shared_ptr<TokenStore> store;
  std::filesystem::path sealed;
  Fixture() {
    storage::ProtectorOptions po;
    po.keyFile = dir.path() / "key";
    // The norvane directory is not made here; saving to the file has to create it.
    sealed = dir.path() / "norvane" / "tokens.sealed";
    store = NewTokenStore({keyring, storage::NewUserDataProtector(po), sealed});
  }
};

TEST(TokenStore, KeyringHoldsTheTokensWhenItAnswers) {
  Fixture f;
  ASSERT_TRUE(f.store->Save(R"({"access_token":"a"})"));
  EXPECT_EQ(f.keyring->value, R"({"access_token":"a"})");
  EXPECT_FALSE(std::filesystem::exists(f.sealed));
  auto got = f.store->Load();
  // Two questions: whether the load succeeded, and whether it found tokens.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, R"({"access_token":"a"})");
  EXPECT_TRUE(f.store->Delete());
  EXPECT_FALSE(f.keyring->value);
  auto again = f.store->Delete();
  ASSERT_FALSE(again) << "deleting nothing is an error";
}

TEST(TokenStore, WithoutKeyringASealedOwnerOnlyFileNeverHoldsTheSecretInTheClear) {
  Fixture f;
  f.keyring->available = false;
  const std::string secret = R"({"access_token":"at-very-secret","refresh_token":"rt-very-secret","expires_at":1})";
  ASSERT_TRUE(f.store->Save(secret));
  auto bytes = core::readFile(f.sealed);
  ASSERT_TRUE(bytes);
  // Both tokens contain this fragment, so one search covers them.
  EXPECT_EQ(bytes->find("very-secret"), std::string::npos);
#ifndef _WIN32
  // Windows has no mode bits; the file lives in the user's own profile.
  EXPECT_EQ(std::filesystem::status(f.sealed).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
#endif
  auto got = f.store->Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, secret);
  ASSERT_TRUE(f.store->Delete());
  EXPECT_FALSE(std::filesystem::exists(f.sealed));
  auto none = f.store->Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(f.store->Delete());
}

TEST(TokenStore, ASealedCopyIsReadWhenTheKeyringHasNoneAndRemovedOnceTheKeyringTakesOver) {
  Fixture f;
  f.keyring->available = false;
  ASSERT_TRUE(f.store->Save("old"));
  f.keyring->available = true;
  auto got = f.store->Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "old");
  ASSERT_TRUE(f.store->Save("new"));
  // A copy left here would bring back the old tokens once the keyring had none.
  EXPECT_FALSE(std::filesystem::exists(f.sealed));
  EXPECT_EQ(**f.store->Load(), "new");
}

TEST(TokenStore, ADamagedSealedFileIsAnErrorNotTokens) {
  Fixture f;
  f.keyring->available = false;
  ASSERT_TRUE(f.store->Save("x"));
  // Same permissions as a real sealed file, so only the contents can be the reason for the error.
  ASSERT_TRUE(core::writeFileAtomic(f.sealed, "garbage-garbage-garbage-garbage-garbage", std::filesystem::perms(0600)));
  EXPECT_FALSE(f.store->Load());
}

}  // namespace
}  // namespace norvane::auth
