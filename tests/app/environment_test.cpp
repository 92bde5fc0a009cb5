// The program's variables become its settings in one place.
#include "app/environment.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace norvane::app {
namespace {

namespace fs = std::filesystem;

// Reads the settings from a map instead of the process environment, so the tests cannot disturb
// each other. A missing name gives nullopt and a present but empty one an empty string, a
// difference the devtools switch depends on.
Environment from(const std::map<std::string, std::string>& vars) {
  return readEnvironment([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(Environment, FoldersFollowHomeAndTheXDGVariables) {
  // With only HOME given, the configuration, data and certificate database folders are derived
  // from it. The runtime folder is taken from its own variable.
  auto e = from({{"HOME", "/home/ana"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  EXPECT_EQ(e.dirs.home, fs::path("/home/ana"));
  EXPECT_EQ(e.dirs.config, fs::path("/home/ana/.config"));
  EXPECT_EQ(e.dirs.data, fs::path("/home/ana/.local/share"));
  EXPECT_EQ(e.runtimeDir, fs::path("/run/user/1000"));
  EXPECT_EQ(e.spv.nssDir, "/home/ana/.pki/nssdb");

  // An absolute XDG folder replaces the one derived from HOME and is used as it is, with nothing
  // added.
  e = from({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}});
  EXPECT_EQ(e.dirs.config, fs::path("/cfg"));
  EXPECT_EQ(e.dirs.data, fs::path("/data"));

  // Relative folders are not valid XDG values and are ignored.
  e = from({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}});
  // Both the relative "cfg" and the empty string count as unset, so the folders fall back to those
  // below HOME.
  EXPECT_EQ(e.dirs.config, fs::path("/home/ana/.config"));
  EXPECT_EQ(e.dirs.data, fs::path("/home/ana/.local/share"));

  // Without HOME the password database names the home folder.
  EXPECT_FALSE(from({}).dirs.home.empty());
}

TEST(Environment, OutsideAddressesAndTheTokenModuleAreTrimmed) {
  // Spaces and line breaks are put around some of the values, as they easily slip in from a shell
  // or a settings file.
  auto e = from({{"NORVANE_SPV_URL", " https://127.0.0.1:8443/ "},
                 {"NORVANE_REGISTRY_URL", "https://127.0.0.1:9443\n"},
                 {"NORVANE_CA_FILE", " /tmp/ca.pem "},
                 {"NSS_DB_DIR", " /tmp/nss "},
                 {"SPV_PKCS11_MODULE", " /usr/lib/m.so "},
                 {"SPV_PKCS11_SLOT", " 3 "},
                 {"SPV_PKCS11_CONFIG", "/etc/duk.cfg"},
                 {"NORVANE_ZARN_AUTH_URL", " https://auth.test "},
                 {"NORVANE_ZARN_API_URL", "https://api.test"},
                 {"NORVANE_UPDATE_URL", " https://upd.test "}});
  // Only the white space goes; the slash at the end of the address is kept.
  EXPECT_EQ(e.spv.spvURL, "https://127.0.0.1:8443/");
  EXPECT_EQ(e.spv.registryURL, "https://127.0.0.1:9443");
  EXPECT_EQ(e.spv.extraCAFile, "/tmp/ca.pem");
  EXPECT_EQ(e.spv.nssDir, "/tmp/nss");
  EXPECT_EQ(e.spv.pkcs11.modulePath, "/usr/lib/m.so");
  // The slot stays text and is not turned into a number here.
  EXPECT_EQ(e.spv.pkcs11.slot, "3");
  EXPECT_EQ(e.spv.pkcs11.configPath, "/etc/duk.cfg");
  EXPECT_EQ(e.zarnAuthURL, "https://auth.test");
  EXPECT_EQ(e.zarnApiURL, "https://api.test");
  EXPECT_EQ(e.updateURL, "https://upd.test");

  // Unset or blank: the build's settings.
  e = from({{"NORVANE_ZARN_AUTH_URL", "  "}});
  // A value of spaces alone is treated like a missing one. The two account addresses then take the
  // defaults set at build time, while the addresses below have none here and stay empty.
  EXPECT_EQ(e.zarnAuthURL, NORVANE_ZARN_AUTH_URL_DEFAULT);
  EXPECT_EQ(e.zarnApiURL, NORVANE_ZARN_API_URL_DEFAULT);
  EXPECT_TRUE(e.spv.spvURL.empty());
  EXPECT_TRUE(e.updateURL.empty());
}

TEST(Environment, SwitchesAndNumbers) {
  // One row: the variables and the four settings expected from them. nullopt means that the
  // setting stays absent, which is not the same as false or zero.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<bool> devBuild;
    std::optional<long long> uploadMs;
    bool devtools;
    std::optional<int> restartAfter;
  };
  // " 0 " is trimmed and means false, while "yes" is neither 0 nor 1 and leaves the setting
  // absent. An upload interval of zero is dropped just like text that is no number. For devtools
  // it is enough that the variable exists, even empty.
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt, std::nullopt, false, std::nullopt},
      {"dev build on", {{"NORVANE_DEV_BUILD", "1"}}, true, std::nullopt, false, std::nullopt},
      {"dev build off", {{"NORVANE_DEV_BUILD", " 0 "}}, false, std::nullopt, false, std::nullopt},
      {"dev build other", {{"NORVANE_DEV_BUILD", "yes"}}, std::nullopt, std::nullopt, false, std::nullopt},
      {"upload interval", {{"NORVANE_UPLOAD_INTERVAL_MS", "250"}}, std::nullopt, 250, false, std::nullopt},
      {"upload interval zero", {{"NORVANE_UPLOAD_INTERVAL_MS", "0"}}, std::nullopt, std::nullopt, false, std::nullopt},
      {"upload interval junk", {{"NORVANE_UPLOAD_INTERVAL_MS", "x"}}, std::nullopt, std::nullopt, false, std::nullopt},
      {"devtools set empty", {{"NORVANE_DEVTOOLS", ""}}, std::nullopt, std::nullopt, true, std::nullopt},
      {"restart after", {{"NORVANE_RESTART_AFTER_PID", "4242"}}, std::nullopt, std::nullopt, false, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = from(c.vars);
    EXPECT_EQ(e.devBuild, c.devBuild);
    // Turned into a plain count of milliseconds so that it can be compared with the table, keeping
    // the absent case.
    EXPECT_EQ(e.uploadInterval ? std::optional<long long>(e.uploadInterval->count()) : std::nullopt, c.uploadMs);
    EXPECT_EQ(e.devtools, c.devtools);
    EXPECT_EQ(e.restartAfterPid, c.restartAfter);
  }
}

TEST(Environment, TestSettingsOnlyWithTheTestHooks) {
  // The same two values are read twice, first without the switch and then with it, so the switch
  // alone makes the difference.
  std::map<std::string, std::string> vars = {{"NORVANE_TEST_LOGIN_WAIT_MS", "1500"},
                                             {"NORVANE_TEST_ZARN_SYNC_PAUSE_MS", "0"}};
  auto off = from(vars);
  EXPECT_FALSE(off.testHooks);
  EXPECT_FALSE(off.loginWait);
  EXPECT_FALSE(off.syncPause);

  vars["NORVANE_TEST_HOOKS"] = "1";
  auto on = from(vars);
  EXPECT_TRUE(on.testHooks);
  EXPECT_EQ(on.loginWait, std::chrono::milliseconds(1500));
  // Zero is a valid pause here, unlike the upload interval, where it counts as not set.
  EXPECT_EQ(on.syncPause, std::chrono::milliseconds(0));

  // A negative wait is dropped even with the hooks on.
  vars["NORVANE_TEST_LOGIN_WAIT_MS"] = "-1";
  EXPECT_FALSE(from(vars).loginWait);
}

}  // namespace
}  // namespace norvane::app
