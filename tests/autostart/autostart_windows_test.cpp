/*
 * Exercises the current user's start-at-login entry against the real registry. The fixture works
 * on a scratch key that already holds another program's value; tests change the entry through
 * SetEnabledAt, then check it twice, raw with readValue and through IsEnabledAt. Those two calls
 * take the key path, which keeps the fixture's tests off the session's own key. The last test goes
 * through SetEnabled and IsEnabled on kRunKey itself, so it keeps the earlier value and writes it
 * back at the end.
 */
#include "autostart/autostart_windows.h"

#include <gtest/gtest.h>

#include "../support/registry.h"
#include "core/paths.h"

namespace norvane::autostart {
namespace {

using testutil::readValue;
using testutil::wideBytes;
using testutil::writeValue;

class RunKeyTest : public ::testing::Test {
 protected:
  testutil::TestKey root{"autostart"};
  // Has to follow root: members are built in declaration order and this one reads root.path().
  std::string run = root.path() + "\\Run";
  // The neighbour makes the key exist before each test, and later shows that switching on or off
  // touches only the Norvane value.
  void SetUp() override { ASSERT_TRUE(writeValue(run, "Other", REG_SZ, wideBytes("C:\\other.exe"))); }
};

TEST_F(RunKeyTest, NeverSetReadsFalse) {
  // The key is there but holds no Norvane value, which is a plain false; a missing key is an error
  // instead.
  auto on = IsEnabledAt(run);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_FALSE(*on);
}

TEST_F(RunKeyTest, OnStoresTheFullPathAsTextQuotedWhenItHoldsASpace) {
  // The directory comes to 256 characters and the whole path to 268, past the classic
  // 260-character Windows limit, and the space before z calls for quotes. The stored text must be
  // neither cut short nor left bare.
  const std::string longDir = "C:\\Users\\Ana\\" + std::string(120, 'x') + "\\" + std::string(120, 'y') + " z";
  struct Case {
    std::string exe, stored;
  } cases[] = {
      {"C:\\Norvane\\norvane.exe", "C:\\Norvane\\norvane.exe"},
      {"C:\\Program Files\\Norvane\\norvane.exe", "\"C:\\Program Files\\Norvane\\norvane.exe\""},
      {"C:/Users/Ana/AppData/Local/Programs/Norvane/norvane.exe",
       "C:\\Users\\Ana\\AppData\\Local\\Programs\\Norvane\\norvane.exe"},
      {"C:\\Users\\ștefan\\norvane.exe", "C:\\Users\\ștefan\\norvane.exe"},
      {"C:\\Users\\Ștefan Țăran\\Programe\\norvane.exe", "\"C:\\Users\\Ștefan Țăran\\Programe\\norvane.exe\""},
      {longDir + "\\norvane.exe", "\"" + longDir + "\\norvane.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Converted from UTF-8 explicitly, because on Windows a path built from a plain std::string is
    // read in the system code page and letters such as ș could change.
    ASSERT_TRUE(SetEnabledAt(run, true, core::pathFromUtf8(c.exe)));
    auto v = readValue(run, "Norvane");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(v->text(), c.stored);
    EXPECT_TRUE(IsEnabledAt(run).value_or(false));
  }
  // Other programs' values are left alone.
  EXPECT_EQ(readValue(run, "Other")->text(), "C:\\other.exe");
}

TEST_F(RunKeyTest, OffRemovesTheValueAndTwiceIsNoError) {
  ASSERT_TRUE(SetEnabledAt(run, true, "C:\\n.exe"));
  ASSERT_TRUE(SetEnabledAt(run, false, "C:\\n.exe"));
  EXPECT_FALSE(readValue(run, "Norvane"));
  EXPECT_FALSE(IsEnabledAt(run).value_or(true));
  // Nothing is left to delete by now, and that still counts as success.
  ASSERT_TRUE(SetEnabledAt(run, false, "C:\\n.exe"));
  EXPECT_TRUE(readValue(run, "Other"));
}

TEST_F(RunKeyTest, AValueThatIsNotTextIsAnErrorAndStaysUntilReplaced) {
  struct Case {
    DWORD type;
    std::string bytes;
    const char* shown;  // in the error; empty when the value counts as set
  } cases[] = {
      {REG_DWORD, std::string("\x01\x00\x00\x00", 4), "REG_DWORD"},
      {REG_BINARY, "\"C:\\n.exe\"", "REG_BINARY"},
      {REG_MULTI_SZ, wideBytes("C:\\n.exe") + std::string(2, '\0'), "REG_MULTI_SZ"},
      {REG_EXPAND_SZ, wideBytes("%LOCALAPPDATA%\\Programs\\Norvane\\norvane.exe"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_TRUE(writeValue(run, "Norvane", c.type, c.bytes));
    auto on = IsEnabledAt(run);
    // The REG_EXPAND_SZ row alone has an empty shown: text with unexpanded variables counts as
    // switched on, while the other types fail and are named in the error.
    if (*c.shown == '\0') {
      ASSERT_TRUE(on) << on.error().text();
      EXPECT_TRUE(*on);
    } else {
      ASSERT_FALSE(on);
      EXPECT_EQ(on.error().text(), std::string("read value Norvane: ") + c.shown + " instead of text");
    }
    // Reading changed nothing.
    auto v = readValue(run, "Norvane");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->bytes, c.bytes);
    // Switching on writes the text value over it.
    ASSERT_TRUE(SetEnabledAt(run, true, "C:\\Program Files\\Norvane\\norvane.exe"));
    EXPECT_EQ(readValue(run, "Norvane")->type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(IsEnabledAt(run).value_or(false));
  }
  // Switching off removes one whatever its type.
  ASSERT_TRUE(writeValue(run, "Norvane", REG_DWORD, std::string(4, '\0')));
  // Switching off needs no executable, so an empty path is accepted here although switching on
  // refuses it.
  ASSERT_TRUE(SetEnabledAt(run, false, {}));
  EXPECT_FALSE(readValue(run, "Norvane"));
}

TEST_F(RunKeyTest, AMissingKeyOrExecutableIsAnError) {
  std::string missing = root.path() + "\\Missing";
  auto on = IsEnabledAt(missing);
  ASSERT_FALSE(on);
  // With position 0, rfind is a starts-with check; whatever follows the colon is left open.
  EXPECT_EQ(on.error().text().rfind("open HKCU\\" + missing + ": ", 0), 0u) << on.error().text();
  EXPECT_FALSE(SetEnabledAt(missing, true, "C:\\n.exe"));
  EXPECT_FALSE(testutil::keyExists(missing)) << "never made";
  auto st = SetEnabledAt(run, true, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "executable path unknown");
  EXPECT_FALSE(readValue(run, "Norvane"));
}

// The session's own key, as the settings screen uses it; a path that does
// not exist, so a session start meanwhile runs nothing.
TEST(AutoStart, UsesTheCurrentUsersRunKey) {
  const std::string key(kRunKey);
  // Must be read before the first SetEnabled, which overwrites it.
  auto before = readValue(key, "Norvane");
  ASSERT_TRUE(testutil::writeValue(key, "NorvaneTestProbe", REG_SZ, wideBytes("x")));  // the key exists
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, core::widen(key).c_str(), L"NorvaneTestProbe");

  ASSERT_TRUE(SetEnabled({}, true, "C:\\Nu Exista\\norvane.exe"));
  EXPECT_EQ(readValue(key, "Norvane")->text(), "\"C:\\Nu Exista\\norvane.exe\"");
  EXPECT_TRUE(IsEnabled({}).value_or(false));
  ASSERT_TRUE(SetEnabled({}, false, {}));
  EXPECT_FALSE(readValue(key, "Norvane"));
  EXPECT_FALSE(IsEnabled({}).value_or(true));

  // With no earlier value, the removal above has already left the key as it was.
  if (before) writeValue(key, "Norvane", before->type, before->bytes);
}

}  // namespace
}  // namespace norvane::autostart
