/*
 * Checks the Explorer menu from both ends: the registry keys that registering writes, and the
 * arguments the program gets once a menu command has run. Most tests register below a scratch key
 * owned by the fixture and compare the result with one table of expected keys. The command test
 * needs no registry values: it builds the command text, puts a path in, splits the line with the
 * Windows splitter and hands the result to the argument parser. The last test works on the current
 * user's real classes key and deletes the menus it has checked.
 */
#include "shellmenu/shellmenu_windows.h"

#include <gtest/gtest.h>

#include "../support/registry.h"
#include "core/paths.h"
// After windows.h, which they need.
#include <sddl.h>
#include <shellapi.h>

namespace norvane::shellmenu {
namespace {

namespace fs = std::filesystem;
using testutil::readValue;

// The keys Explorer reads, spelled out rather than taken from the code.
struct Expected {
  // Relative to the classes key, so the same table serves the scratch key and the real one.
  std::string key;
  std::vector<std::string> verbs, absent;
};
// Folders and folder backgrounds offer both verbs; single .xml and .zip files offer the PDF verb
// and must not have the other.
const Expected kMenus[] = {
    {"Directory\\shell\\zarn", {"efactura_convert", "efactura_pdf"}, {}},
    {"Directory\\Background\\shell\\zarn", {"efactura_convert", "efactura_pdf"}, {}},
    {"SystemFileAssociations\\.xml\\shell\\zarn", {"efactura_pdf"}, {"efactura_convert"}},
    {"SystemFileAssociations\\.zip\\shell\\zarn", {"efactura_pdf"}, {"efactura_convert"}},
};

// A missing value and one of another type come back as distinct markers, so neither can pass for
// an empty text value.
std::string text(const std::string& key, const std::string& name) {
  auto v = readValue(key, name);
  if (!v) return "<missing>";
  if (v->type != REG_SZ) return "<type " + std::to_string(v->type) + ">";
  return v->text();
}

class ExplorerMenuTest : public ::testing::Test {
 protected:
  // Must stay above classes, whose initializer calls root.path(); members are initialized in the
  // order they are declared.
  testutil::TestKey root{"shellmenu"};
  std::string classes = root.path() + "\\Classes";

  void expectMenuFor(const std::string& exe) {
    for (const auto& m : kMenus) {
      SCOPED_TRACE(m.key);
      std::string key = classes + "\\" + m.key;
      EXPECT_EQ(text(key, "MUIVerb"), "zarn");
      EXPECT_EQ(text(key, "Icon"), exe);
      EXPECT_EQ(text(key, "SubCommands"), "");
      for (const auto& verb : m.verbs) {
        std::string v = key + "\\shell\\" + verb;
        bool pdf = verb == "efactura_pdf";
        EXPECT_EQ(text(v, "MUIVerb"), pdf ? "Generează PDF" : "eFactura convert");
        EXPECT_EQ(text(v, "Icon"), exe);
        // The empty name reads the key's default value, where Explorer looks for the command line.
        // The quotes around both paths keep a path with spaces as one argument.
        EXPECT_EQ(text(v + "\\command", ""),
                  "\"" + exe + "\" " + (pdf ? "--efactura-pdf" : "--efactura-convert") + " \"%V\"");
      }
      for (const auto& verb : m.absent) EXPECT_FALSE(testutil::keyExists(key + "\\shell\\" + verb));
    }
  }
};

TEST_F(ExplorerMenuTest, WritesEveryKeyForTheExecutable) {
  // Letters outside ASCII and a space show that the path survives the way from UTF-8 to the
  // registry and back.
  const std::string exe = "C:\\Users\\Ștefan Țăran\\AppData\\Local\\Programs\\Norvane\\norvane.exe";
  auto st = RegisterUnder(classes, core::pathFromUtf8(exe));
  ASSERT_TRUE(st) << st.error().text();
  expectMenuFor(exe);
}

TEST_F(ExplorerMenuTest, MovingTheExecutableRewritesEveryPath) {
  ASSERT_TRUE(RegisterUnder(classes, "C:\\Program Files\\Norvane\\norvane.exe"));
  // About 318 characters, beyond the classic Windows limit of 260, and longer than the path it
  // replaces.
  const std::string moved = "D:\\" + std::string(200, 'a') + "\\" + std::string(100, 'b') + " ă\\norvane.exe";
  ASSERT_TRUE(RegisterUnder(classes, core::pathFromUtf8(moved)));
  expectMenuFor(moved);
}

TEST_F(ExplorerMenuTest, ValuesOfAnotherTypeAreReplacedWithText) {
  std::string menu = classes + "\\Directory\\shell\\zarn";
  // Each write plants a type other than REG_SZ. Registering again has to replace the type along
  // with the data, otherwise text() would return its type marker.
  ASSERT_TRUE(testutil::writeValue(menu, "Icon", REG_DWORD, std::string(4, '\0')));
  ASSERT_TRUE(testutil::writeValue(menu, "SubCommands", REG_MULTI_SZ, std::string(4, '\0')));
  ASSERT_TRUE(testutil::writeValue(menu + "\\shell\\efactura_pdf\\command", "", REG_BINARY, "xyz"));
  ASSERT_TRUE(RegisterUnder(classes, "C:\\Norvane\\norvane.exe"));
  expectMenuFor("C:\\Norvane\\norvane.exe");
}

// What the program receives when Explorer runs a verb for a clicked path:
// %V replaced, then the command line split as every C runtime splits it.
TEST_F(ExplorerMenuTest, TheCommandGivesTheProgramTheFlagAndThePathUnchanged) {
  const std::string exe = "C:\\Program Files\\Norvane ș\\norvane.exe";
  const std::string targets[] = {
      "C:\\Facturi",
      "C:\\Users\\Ana\\Documente\\Facturi ianuarie",
      "D:\\Societatea Ștefan & Fiii SRL\\țări ăâî",
      "C:\\100% corect\\%V %1",
      "\\\\server\\share\\facturi",
      "E:\\",
      "C:\\" + std::string(150, 'x') + "\\" + std::string(150, 'y') + ".xml",
  };
  for (const char* flag : {"--efactura-convert", "--efactura-pdf"}) {
    std::string cmd = commandText(core::pathFromUtf8(exe), flag);
    for (const auto& target : targets) {
      SCOPED_TRACE(target);
      std::string line = cmd;
      // Replaces the first %V and does not look again, so a target that itself contains "%V %1"
      // has to arrive with those characters intact.
      line.replace(line.find("%V"), 2, target);
      int argc = 0;
      // The array and its strings are one allocation, so the strings are copied out before the
      // single LocalFree.
      LPWSTR* argv = ::CommandLineToArgvW(core::widen(line).c_str(), &argc);
      ASSERT_NE(argv, nullptr);
      std::vector<std::string> args;
      for (int i = 0; i < argc; ++i) args.push_back(core::narrow(argv[i]));
      ::LocalFree(argv);
      // A drive's root loses its backslash to the closing quote on the way.
      std::string received = target.ends_with("\\") ? target.substr(0, target.size() - 1) + "\"" : target;
      ASSERT_EQ(args, (std::vector<std::string>{exe, flag, received}));
      // The first argument is the program itself and is left out, as the parser expects just what
      // follows it.
      auto req = convertRequestFromArgs({args.begin() + 1, args.end()});
      ASSERT_TRUE(req);
      EXPECT_EQ(req->Target, target);
      EXPECT_EQ(req->Action, std::string(flag) == "--efactura-pdf" ? "pdf" : "saga");
    }
  }
}

TEST_F(ExplorerMenuTest, AFailureNamesTheKeyAndStopsThere) {
  // A key that lets the user read but not add keys below it.
  std::string dir = classes + "\\Directory";
  // Writing a value creates the key, which must exist before its access list can be changed.
  ASSERT_TRUE(testutil::writeValue(dir, "x", REG_SZ, testutil::wideBytes("x")));
  HKEY h = nullptr;
  // Windows checks rights when a key is opened, so this handle can still change the access list
  // after the key has become read-only.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, core::widen(dir).c_str(), 0, WRITE_DAC, &h), ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_EQ(::RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
  ::LocalFree(sd);

  auto st = RegisterUnder(classes, "C:\\Norvane\\norvane.exe");

  // Everything again, so that the key can be removed.
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  ::RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd);
  ::LocalFree(sd);
  ::RegCloseKey(h);

  // The result is checked after access has been restored, so a failed assertion cannot leave a key
  // that the fixture is unable to remove.
  ASSERT_FALSE(st);
  std::string want = "create menu key " + classes + "\\Directory\\shell\\zarn: ";
  EXPECT_EQ(st.error().text().rfind(want, 0), 0u) << st.error().text();
  EXPECT_FALSE(testutil::keyExists(classes + "\\Directory\\Background"));
}

// At start: the user's own classes key, with this program's path.
TEST(ExplorerMenu, RegisterUsesTheRunningExecutable) {
  // Room for the longest path Windows accepts, 32767 characters, and its terminator.
  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  ASSERT_GT(n, 0u);
  std::string exe = core::narrow(std::wstring_view(self, n));
  auto st = Register({});
  ASSERT_TRUE(st) << st.error().text();
  for (const auto& m : kMenus) {
    std::string key = "Software\\Classes\\" + m.key;
    EXPECT_EQ(text(key, "Icon"), exe) << m.key;
    EXPECT_EQ(text(key + "\\shell\\efactura_pdf\\command", ""), "\"" + exe + "\" --efactura-pdf \"%V\"");
    // This is the user's own key and not the fixture's scratch key, so nothing else would clean it
    // up.
    testutil::deleteTree(key);
  }
}

}  // namespace
}  // namespace norvane::shellmenu
