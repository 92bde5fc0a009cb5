// The PIN key in a real Secret Service (a private session bus with GNOME
// Keyring), and the fallback to the key file when the bus is missing or
// never answers.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/unix_socket.h"
#include "core/files.h"
#include "db/store.h"
#include "storage/password_store.h"

namespace norvane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool onPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The store as the application builds it, with its data folder in `home`.
void roundTrip(const fs::path& home, const std::string& pin) {
  auto s = db::Store::NewStore(home / "cfg");
  ASSERT_TRUE(s) << s.error().text();
  auto pins = NewSQLitePasswordStore(**s, home);
  ASSERT_TRUE(pins->Store("dev", pin));
  auto again = NewSQLitePasswordStore(**s, home);
  auto got = again->Get("dev");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pin);
}

TEST(SecretService, MissingBusFallsBackToKeyFile) {
  testutil::TempDir tmp;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  unsetenv("DISPLAY");
  auto r = NewLibsecretBackend(std::chrono::seconds(3))->lookup();
  EXPECT_EQ(r.kind, SecretBackend::Kind::Unavailable);
  roundTrip(tmp.path(), "1234");
  EXPECT_TRUE(fs::exists(tmp.path() / "norvane" / "pin.key"));
}

TEST(SecretService, SilentBusIsGivenUpAfterTheTimeLimit) {
  testutil::TempDir tmp;
  // A socket that accepts connections and never says a word.
  std::string path = (tmp.path() / "bus").string();
  int fd = testutil::bindUnixSocket(path, 8);
  ASSERT_GE(fd, 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  unsetenv("DISPLAY");

  auto r = NewLibsecretBackend(std::chrono::milliseconds(300))->lookup();
  EXPECT_EQ(r.kind, SecretBackend::Kind::Unavailable);
  roundTrip(tmp.path(), "5678");
  EXPECT_TRUE(fs::exists(tmp.path() / "norvane" / "pin.key"));
  ::close(fd);
}

TEST(SecretService, KeyringSession) {
  // tools/deps.sh installs both: a missing one is a broken machine, not a
  // reason to count the round trip as passed.
  ASSERT_TRUE(onPath("dbus-run-session") && onPath("gnome-keyring-daemon"))
      << "dbus-run-session or gnome-keyring-daemon is missing (install dbus-daemon and gnome-keyring)";
  testutil::TempDir tmp;
  std::string probe = NORVANE_KEYRING_PROBE;
  fs::path script = tmp.path() / "session.sh";
  ASSERT_TRUE(core::writeFileAtomic(
      script,
      "printf 'keyring password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3\n"
      "exec \"$1\" \"$2\"\n"));
  std::string t = tmp.path().string();
  std::string cmd = "env -u DISPLAY HOME='" + t + "' XDG_DATA_HOME='" + t + "' XDG_RUNTIME_DIR='" + t +
                    "' dbus-run-session -- sh '" + script.string() + "' '" + probe + "' '" + t + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_THAT(out, HasSubstr("keyring probe: ok")) << out;
}

}  // namespace
}  // namespace norvane::storage
