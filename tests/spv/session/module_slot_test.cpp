// Module and slot resolution: the DUK file, the precedence of environment,
// settings, DUK file, vendor paths, cache and detection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "spv/module_slot.h"
#include "spv/pkcs11_module.h"
#include "spv/token_session.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv;
using norvane::spv::testing::ScopedEnv;
using norvane::spv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are created first because ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of the statement and callers can read the file
// straight away.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Each case rewrites one config file and parses it. A case with an error text must fail with
// exactly that text; the others must give the library path and slot.
TEST(ParseDUKConfig, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string library;  // relative to the file's folder when not absolute
    std::optional<int64_t> slot;
    std::string error;  // expected error text, or empty
  };
  // 71680 characters, above the 65536 of the line limit. The case using it has a valid library
  // line first, so only the long line can make it fail.
  std::string longLine(70 * 1024, 'x');
  std::vector<Case> cases = {
      {"absolute library and slot", "library=/opt/safenet/libeTPkcs11.so\nslot=3\n", "/opt/safenet/libeTPkcs11.so", 3,
       ""},
      {"relative library resolved against the file", "library = sub/../lib/mod.so\n", "lib/mod.so", std::nullopt, ""},
      {"path cleaned", "library=/a//b/./c/../mod.so", "/a/b/mod.so", std::nullopt, ""},
      {"later slot line wins, keys in any case", "Library=/m.so\nSlotListIndex=2\nSLOT=1\n", "/m.so", 1, ""},
      {"empty slot ignored", "library=/m.so\nslot=4\nslot=\n", "/m.so", 4, ""},
      {"signed slot", "library=/m.so\nslot=+7\n", "/m.so", 7, ""},
      {"comments, blank lines and lines without = skipped",
       "# comment\n; other\n\n   \nnot a pair\nlibrary=/m.so\n#slot=9\n", "/m.so", std::nullopt, ""},
      {"other keys ignored, value keeps later =", "name=x=y\nlibrary=/m.so\n", "/m.so", std::nullopt, ""},
      {"later library overrides", "library=/first.so\nlibrary=/second.so\n", "/second.so", std::nullopt, ""},
      {"CRLF lines", "library=/m.so\r\nslot=5\r\n", "/m.so", 5, ""},
      {"slot not a number", "library=/m.so\nslot=abc\n", "", std::nullopt, "parsing \"abc\": invalid syntax"},
      {"slot out of range", "library=/m.so\nslot=99999999999999999999\n", "", std::nullopt,
       "parsing \"99999999999999999999\": value out of range"},
      {"no library", "slot=1\n", "", std::nullopt, "config file missing 'library' entry"},
      {"empty file", "", "", std::nullopt, "config file missing 'library' entry"},
      {"line over 64 KiB", "library=/m.so\n" + longLine + "\n", "", std::nullopt, "line too long"},
  };
  TempDir tmp;
  // The file sits one folder below the temporary root, so a relative library shows which folder it
  // was resolved against: "sub/../lib/mod.so" must come back as <tmp>/duk/lib/mod.so.
  fs::path cfg = tmp.path / "duk" / "etoken.conf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening truncates, so no text from the previous case is left behind.
    writeFile(cfg, c.text);
    auto r = ParseDUKConfig(cfg.string());
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test function, so the cases after it do not run. Here it
      // also guards the call to error() below.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Joining paths with / does not remove ".." or "//", so the table has to hold the cleaned form
    // for this comparison to match.
    std::string want = fs::path(c.library).is_absolute() ? c.library : (cfg.parent_path() / c.library).string();
    EXPECT_EQ(r->LibraryPath, want);
    // Both sides are compared as optionals: a file with no slot must give nullopt, which is not
    // equal to slot 0.
    EXPECT_EQ(r->Slot, c.slot);
  }
}

// Both the config path and the library are relative here. The result must be absolute and lie
// beside the config file in conf, not in the working directory.
TEST(ParseDUKConfig, RelativeLibraryIgnoresWorkingDirectory) {
  TempDir tmp;
  writeFile(tmp.path / "conf" / "duk.cfg", "library=mod.so\n");
  auto old = fs::current_path();
  fs::current_path(tmp.path);
  auto r = ParseDUKConfig("conf/duk.cfg");
  // The working directory belongs to the whole process and points into the temporary folder. It is
  // put back before the assertions, since a failed ASSERT would return with it still changed.
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->LibraryPath, (tmp.path / "conf" / "mod.so").string());
}

// The part after the path is the system's own text for ENOENT, so the reason for the failure has
// to survive into the message.
TEST(ParseDUKConfig, MissingFile) {
  auto r = ParseDUKConfig("/nonexistent/duk.cfg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open /nonexistent/duk.cfg: No such file or directory");
}

// Candidates are tried in list order: the missing path and the folder are passed over, b.so is
// taken, and c.so is not reached. With only the folder left the answer is an empty string, not an
// error.
TEST(DetectModulePath, FirstRegularFile) {
  TempDir tmp;
  // A folder with a library's name exists on disk, so a plain existence test would wrongly accept
  // it.
  fs::create_directories(tmp.path / "dir.so");
  writeFile(tmp.path / "b.so", "x");
  writeFile(tmp.path / "c.so", "x");
  setModuleCandidatesForTesting(std::vector<std::string>{(tmp.path / "missing.so").string(),
                                                         (tmp.path / "dir.so").string(), (tmp.path / "b.so").string(),
                                                         (tmp.path / "c.so").string()});
  EXPECT_EQ(DetectModulePath(), (tmp.path / "b.so").string());
  setModuleCandidatesForTesting(std::vector<std::string>{(tmp.path / "dir.so").string()});
  EXPECT_EQ(DetectModulePath(), "");
  setModuleCandidatesForTesting(std::nullopt);
}

// Every case gives a slot, so neither detection nor the cache is involved.
TEST(DetermineModuleAndSlot, PrecedenceTable) {
  TempDir tmp;
  fs::path duk = tmp.path / "duk.cfg";
  fs::path dukNoSlot = tmp.path / "duk-noslot.cfg";
  fs::path dukBadSlot = tmp.path / "duk-bad.cfg";
  fs::path dukNoLib = tmp.path / "duk-nolib.cfg";
  // The four files differ in one respect each: complete, without slot, with a slot that is not a
  // number, and without library.
  writeFile(duk, "library=/duk/lib.so\nslot=4\n");
  writeFile(dukNoSlot, "library=/duk/lib.so\n");
  writeFile(dukBadSlot, "library=/duk/lib.so\nslot=four\n");
  writeFile(dukNoLib, "slot=4\n");
  // The only candidate does not exist, so a vendor module installed on the machine cannot be
  // picked up and the "nothing anywhere" case gives the same result on any machine.
  setModuleCandidatesForTesting(std::vector<std::string>{(tmp.path / "none.so").string()});

  struct Case {
    const char* name;
    config::PKCS11Settings settings;
    std::string envModule;  // empty: unset
    std::string envConfig;
    std::string envSlot;
    std::string module;
    int64_t slot;
    std::string error;
  };
  auto S = [](std::string module, std::string cfg, std::optional<int> slot) {
    config::PKCS11Settings s;
    s.ModulePath = std::move(module);
    s.ConfigPath = std::move(cfg);
    s.Slot = slot;
    return s;
  };
  // Take "environment config replaces settings config": the settings name the file without a
  // library, which alone would be an error, but the override names duk.cfg. The module is then
  // /duk/lib.so from that file, while the slot is 3 from the settings, ahead of the file's 4.
  std::vector<Case> cases = {
      {"environment wins over settings", S("/set/lib.so", "", 2), "/env/lib.so", "", "9", "/env/lib.so", 9, ""},
      {"settings alone", S("  /set/lib.so  ", "", 2), "", "", "", "/set/lib.so", 2, ""},
      {"environment trimmed", S("", "", std::nullopt), "  /env/lib.so\t", "", " 5 ", "/env/lib.so", 5, ""},
      {"slot that is not a number is ignored", S("/set/lib.so", "", 7), "", "", "x1", "/set/lib.so", 7, ""},
      {"bad slot falls back to the DUK slot", S("", duk.string(), std::nullopt), "", "", "abc", "/duk/lib.so", 4, ""},
      {"DUK fills module and slot", S("", duk.string(), std::nullopt), "", "", "", "/duk/lib.so", 4, ""},
      {"settings module kept, DUK slot used", S("/set/lib.so", duk.string(), std::nullopt), "", "", "", "/set/lib.so",
       4, ""},
      {"settings slot kept over DUK slot", S("", duk.string(), 1), "", "", "", "/duk/lib.so", 1, ""},
      {"environment config replaces settings config", S("", dukNoLib.string(), 3), "", duk.string(), "", "/duk/lib.so",
       3, ""},
      {"DUK without slot, settings slot", S("", dukNoSlot.string(), 6), "", "", "", "/duk/lib.so", 6, ""},
      {"bad DUK slot fails even with environment set", S("", dukBadSlot.string(), std::nullopt), "/env/lib.so", "", "3",
       "", 0, "parse config " + dukBadSlot.string() + ": parsing \"four\": invalid syntax"},
      {"DUK must be valid even when unused", S("/set/lib.so", dukNoLib.string(), 1), "", "", "", "", 0,
       "parse config " + dukNoLib.string() + ": config file missing 'library' entry"},
      {"unreadable DUK", S("/set/lib.so", (tmp.path / "missing.cfg").string(), 1), "", "", "", "", 0,
       "parse config " + (tmp.path / "missing.cfg").string() + ": open " + (tmp.path / "missing.cfg").string() +
           ": No such file or directory"},
      {"nothing anywhere", S("", "", 1), "", "", "", "", 0,
       "unable to determine PKCS#11 module path; set SPV_PKCS11_MODULE or configure the client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment columns are handed over as a ModuleOverrides value, so the table changes no
    // variable of the process.
    ModuleOverrides forced{.modulePath = c.envModule, .slot = c.envSlot, .configPath = c.envConfig};
    int before = detectSlotCountForTesting();
    auto r = DetermineModuleAndSlot(c.settings, forced);
    // Checked before the branch on the expected error, so failing cases are also held to running
    // no detection.
    EXPECT_EQ(detectSlotCountForTesting(), before);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->modulePath, c.module);
    EXPECT_EQ(r->slot, c.slot);
  }
  setModuleCandidatesForTesting(std::nullopt);
}

// With no module path and no config file in the settings, the path comes from the candidate list.
TEST(DetermineModuleAndSlot, VendorPathUsedWhenNothingConfigured) {
  TempDir tmp;
  writeFile(tmp.path / "libeTPkcs11.so", "x");
  setModuleCandidatesForTesting(std::vector<std::string>{(tmp.path / "libeTPkcs11.so").string()});
  config::PKCS11Settings s;
  // Slot 0 is a given value, not the same as an unset optional. It has to be given, as the file
  // holds just "x" and could not be loaded to ask for its slots.
  s.Slot = 0;
  auto r = DetermineModuleAndSlot(s);
  // Reset before the assertions, because a failed ASSERT returns at once and would leave this list
  // in force for later tests.
  setModuleCandidatesForTesting(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->modulePath, (tmp.path / "libeTPkcs11.so").string());
  EXPECT_EQ(r->slot, 0);
}

// The slot cache is process-wide, so the detection story is one test.
TEST(DetermineModuleAndSlot, DetectionOncePerModule) {
  TempDir tmp;
  std::string first = FAKE_PKCS11_PATH;
  // The same library under a second path. The cache has to treat it as a different module, because
  // it goes by the path and not by the contents.
  std::string second = (tmp.path / "other-module.so").string();
  fs::copy_file(first, second);
  // The fake module reports slots in the order given, so the expected 9 shows that the first slot
  // listed is taken and not the lowest.
  ScopedEnv slots("FAKE_PKCS11_SLOTS", "9,4");

  config::PKCS11Settings s;
  s.ModulePath = first;
  // Both counters run on through the whole process, so the checks below compare differences from
  // these starting values.
  int detections = detectSlotCountForTesting();
  int loads = Pkcs11Module::loadCountForTesting();
  // The first pass detects and fills the cache; the other two must give the same slot without
  // loading the module again.
  for (int i = 0; i < 3; ++i) {
    auto r = DetermineModuleAndSlot(s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->modulePath, first);
    EXPECT_EQ(r->slot, 9);
  }
  EXPECT_EQ(detectSlotCountForTesting(), detections + 1);
  EXPECT_EQ(Pkcs11Module::loadCountForTesting(), loads + 1);

  // A DUK file whose slot line is empty leaves the slot to the cache.
  writeFile(tmp.path / "duk.cfg", "library=" + first + "\nslot=\n");
  config::PKCS11Settings viaDuk;
  viaDuk.ConfigPath = (tmp.path / "duk.cfg").string();
  auto r = DetermineModuleAndSlot(viaDuk);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->slot, 9);
  EXPECT_EQ(detectSlotCountForTesting(), detections + 1);

  // Another module replaces the entry; going back detects again.
  ScopedEnv slots2("FAKE_PKCS11_SLOTS", "12");
  // The fake reads the variable only in C_Initialize, so the new value shows up only when a
  // detection really runs. A result of 12 therefore rules out a cached 9.
  s.ModulePath = second;
  r = DetermineModuleAndSlot(s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->slot, 12);
  EXPECT_EQ(detectSlotCountForTesting(), detections + 2);
  s.ModulePath = first;
  r = DetermineModuleAndSlot(s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->slot, 12);  // the module now reports slot 12 first
  EXPECT_EQ(detectSlotCountForTesting(), detections + 3);

  // A failed detection is not cached.
  ScopedEnv none("FAKE_PKCS11_SLOTS", "");
  // The cache holds the first module at this point, so the second has to be detected again. It
  // loads and initialises normally, but an empty variable gives it no slots.
  s.ModulePath = second;
  r = DetermineModuleAndSlot(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no active slots found in module " + second);
  r = DetermineModuleAndSlot(s);
  ASSERT_FALSE(r.has_value());
  // Both failing calls ran a detection, which takes the count from 3 to 5. Had the failure been
  // remembered, it would have stopped at 4.
  EXPECT_EQ(detectSlotCountForTesting(), detections + 5);
}

// A path that does not exist and a file that is not a shared library give the same message, which
// names the path but not the loader's reason.
TEST(DetectSlot, Errors) {
  auto r = DetectSlot("/nonexistent/libmodule.so");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to load pkcs11 module /nonexistent/libmodule.so");

  TempDir tmp;
  writeFile(tmp.path / "not-a-module.so", "plain text");
  r = DetectSlot((tmp.path / "not-a-module.so").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to load pkcs11 module " + (tmp.path / "not-a-module.so").string());
}

// DetectSlot called directly does not go through the cache, so two calls mean two loads. If the
// library stayed in memory still initialised, the fake would answer the second C_Initialize with
// CKR_CRYPTOKI_ALREADY_INITIALIZED.
TEST(DetectSlot, FinalisesAndUnloadsEachTime) {
  ScopedEnv slots("FAKE_PKCS11_SLOTS", "3");
  int loads = Pkcs11Module::loadCountForTesting();
  for (int i = 0; i < 2; ++i) {
    auto r = DetectSlot(FAKE_PKCS11_PATH);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, 3);
  }
  EXPECT_EQ(Pkcs11Module::loadCountForTesting(), loads + 2);
}

TEST(IsPINIncorrect, Table) {
  struct Case {
    const char* name;
    core::Error err;
    bool want;
  };
  // An error counts either by its code, provided it came from the module, or by the constant's
  // name in its text. So 0xA0, the value of CKR_PIN_INCORRECT, is not enough on an http error, and
  // "pin incorrect" without the constant's spelling does not match.
  std::vector<Case> cases = {
      {"module error", pkcs11Error(CKR_PIN_INCORRECT), true},
      {"module error with context", pkcs11Error("C_Login", CKR_PIN_INCORRECT), true},
      {"wrapped", core::Error::wrap("open", pkcs11Error(CKR_PIN_INCORRECT)), true},
      {"text in any case", core::Error("login failed: ckr_pin_incorrect"), true},
      {"locked PIN", pkcs11Error(CKR_PIN_LOCKED), false},
      {"other text", core::Error("pin incorrect"), false},
      {"same number, not a module error", core::Error("http").withCode(0xA0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPINIncorrect(c.err), c.want);
  }
  EXPECT_EQ(ErrPINIncorrect.text(), "pkcs11 pin incorrect");
}

// A client with no settings must be refused with this message, before there is a path to load.
TEST(ClientOpenSession, ModulePathRequired) {
  Client c;
  auto r = c.OpenSession();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "module path is required");
}
