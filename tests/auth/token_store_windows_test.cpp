#include <gtest/gtest.h>

#include <random>

#include "../support/temp_dir.h"
#include "auth/token_store.h"
#include "core/files.h"
#include "core/windows.h"
// After windows.h, which it needs.
#include <wincred.h>

namespace norvane::auth {
namespace {

namespace fs = std::filesystem;

// What the credential manager holds under `target`, read directly.
struct Stored {
  std::string user, secret;
  DWORD persist = 0;
};
std::optional<Stored> readCredential(const std::string& target) {
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(core::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  Stored s{c->UserName ? core::narrow(c->UserName) : "",
           std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), c->Persist};
  ::CredFree(c);
  return s;
}

// The entry of a service name of the test's own, removed afterwards; tokens
// larger than the credential manager takes go to the sealed file.
struct CredentialFixture {
  testutil::TempDir dir;
  std::string service = "org.norvane.Test" + std::to_string(std::random_device()());
  std::string target = service + ":tokens";
  fs::path sealed = dir.path() / "norvane" / "tokens.sealed";
  std::shared_ptr<TokenStore> store = NewTokenStore(
      {NewSystemCredentialItem(service, "tokens", std::chrono::seconds(3)), storage::NewUserDataProtector({}), sealed});
  ~CredentialFixture() { ::CredDeleteW(core::widen(target).c_str(), CRED_TYPE_GENERIC, 0); }
};

std::string tokens(size_t size) {
  std::string s = R"({"access_token":"at-ș-ț-ă-)";
  s.resize(size - 2, 'x');
  return s + "\"}";
}

TEST(CredentialManager, TokensAreAGenericCredentialOfThisComputer) {
  CredentialFixture f;
  const std::string secret = R"({"access_token":"at-ș","refresh_token":"rt-ț","expires_at":1700000000})";
  ASSERT_TRUE(f.store->Save(secret));
  auto c = readCredential(f.target);
  ASSERT_TRUE(c) << "no credential " << f.target;
  EXPECT_EQ(c->user, "tokens");
  EXPECT_EQ(c->secret, secret);
  EXPECT_EQ(c->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_FALSE(fs::exists(f.sealed));
  auto got = f.store->Load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, secret);
  // A new start of the program finds them.
  auto again = NewTokenStore({NewSystemCredentialItem(f.service, "tokens", {}), nullptr, {}})->Load();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, secret);

  ASSERT_TRUE(f.store->Delete());
  EXPECT_FALSE(readCredential(f.target));
}

TEST(CredentialManager, AMissingCredentialIsNoTokensAndDeletingItIsAnError) {
  CredentialFixture f;
  auto item = NewSystemCredentialItem(f.service, "tokens", {});
  EXPECT_EQ(item->lookup().kind, KeyringItem::Kind::Missing);
  EXPECT_EQ(item->clear().kind, KeyringItem::Kind::Missing);
  auto none = f.store->Load();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto del = f.store->Delete();
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "secret not found in keyring");
}

// The credential manager holds at most 2560 bytes; larger tokens (long
// identity-provider tokens) go to the sealed file, and the older credential
// goes so that it never hides them.
TEST(CredentialManager, TokensTooLargeForTheCredentialGoToTheSealedFile) {
  CredentialFixture f;
  struct Step {
    size_t size;
    bool inCredential;
  } steps[] = {{200, true}, {2560, true}, {2561, false}, {9000, false}, {300, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.size);
    const std::string secret = tokens(s.size);
    ASSERT_TRUE(f.store->Save(secret));
    auto c = readCredential(f.target);
    EXPECT_EQ(c.has_value(), s.inCredential);
    EXPECT_EQ(fs::exists(f.sealed), !s.inCredential);
    if (!s.inCredential) {
      auto bytes = core::readFile(f.sealed);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->find("at-"), std::string::npos);
    }
    auto got = f.store->Load();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, secret);
  }
  ASSERT_TRUE(f.store->Save(tokens(5000)));
  ASSERT_TRUE(f.store->Delete());
  EXPECT_FALSE(fs::exists(f.sealed));
  EXPECT_FALSE(readCredential(f.target));
  EXPECT_FALSE(*f.store->Load());
}

}  // namespace
}  // namespace norvane::auth
