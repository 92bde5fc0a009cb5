// Run inside a private session bus with an unlocked GNOME Keyring: stores and
// reads a PIN the way the application does and checks that the key went to
// the keyring, not to a file. Exit code 0 when all holds.
#include <cstdio>
#include <filesystem>

#include "db/store.h"
#include "storage/password_store.h"

using namespace norvane;

static int failWith(const std::string& why) {
  std::fprintf(stderr, "keyring probe: %s\n", why.c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return failWith("usage: keyring_probe HOME");
  std::filesystem::path home = argv[1];
  auto backend = storage::NewLibsecretBackend(std::chrono::seconds(10));
  auto before = backend->lookup();
  if (before.kind != storage::SecretBackend::Kind::Missing)
    return failWith("keyring not empty or not answering: " + before.error);

  auto store = db::Store::NewStore(home / "cfg");
  if (!store) return failWith(store.error().text());
  const std::string pin = "pârolă 1234";
  if (auto st = storage::NewSQLitePasswordStore(**store, home)->Store("dev", pin); !st)
    return failWith(st.error().text());
  auto got = storage::NewSQLitePasswordStore(**store, home)->Get("dev");
  if (!got) return failWith(got.error().text());
  if (*got != pin) return failWith("PIN read back differs");

  auto after = backend->lookup();
  if (after.kind != storage::SecretBackend::Kind::Found) return failWith("no key in the keyring: " + after.error);
  if (storage::base64Decode(after.value).value_or("").size() != 32) return failWith("keyring key is not 32 bytes");
  if (std::filesystem::exists(home / "norvane" / "pin.key")) return failWith("a key file was made as well");
  std::printf("keyring probe: ok\n");
  return 0;
}
