// The update service against the update-host stand-in: version rules, every
// refusal of a bad manifest or download with the old executable untouched,
// and a good update put in place by rename.
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/strings.h"
#include "standin.h"

namespace norvane::updater {
namespace {

using json = nlohmann::json;

// Parts are compared as numbers, so 0.3.10 beats 0.3.6 because 10 > 6, where text order would put
// it lower. One leading "v" is dropped but not two, missing or unreadable parts count as 0, and a
// fourth part or a "-beta" suffix changes nothing.
TEST(Versions, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.3.10", "0.3.6", 1}, {"v0.4", "0.3.6", 1},     {"0.3.6.1", "0.3.6", 0}, {"0.3.6-beta", "0.3.6", 0},
      {"0.3.6", "0.3.6", 0},  {"0.3.5", "0.3.6", -1},   {"1", "0.9.9", 1},       {"", "0.0.0", 0},
      {"x.y", "0.0.0", 0},    {"v1.0.0", "v1.0.1", -1}, {"vv1", "0.0.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// An empty object for a platform does not spoil the manifest; the gap only matters when an update
// for that platform is applied. The version is required and must be a string, so a number, an
// array or a bare JSON string is refused.
TEST(Manifest, Parse) {
  auto m = parseManifest(R"({"version":"v9.9.9","linux":{"filename":"n","checksum":"ab"},"windows":{}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "v9.9.9");
  EXPECT_EQ(m->linux_.filename, "n");
  EXPECT_EQ(m->linux_.checksum, "ab");
  for (const char* bad : {"", "not json", "[]", "{}", R"({"version":9})", "\"x\""})
    EXPECT_FALSE(parseManifest(bad)) << bad;
}

// Gives 64 lower-case hex digits for the 32-byte digest, the form in which publish() writes a
// checksum to the manifest.
std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return core::hexLower(std::string_view(reinterpret_cast<char*>(d), 32));
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host());
    fs::create_directories(bin());
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // mode is set. The other one-line writes in these tests rely on the same thing.
    std::ofstream(exe()) << "old executable";
    fs::permissions(exe(), fs::perms(0755));
    std::ofstream(bin() / "typst") << "typst";
    fs::permissions(bin() / "typst", fs::perms(0755));
    standin = std::make_unique<spv::testpki::StandIn>(
        "updates/server.js",
        std::vector<std::string>{"--dir", host().string(), "--log", (tmp.path() / "log.jsonl").string()});
  }
  fs::path host() { return tmp.path() / "host"; }
  // The space in the name makes every update here work on a path that contains one.
  fs::path bin() { return tmp.path() / "Norvane app"; }
  fs::path exe() { return bin() / "norvane"; }

  Options options(bool dev = false) {
    Options o;
    o.hostURL = "http://127.0.0.1:" + std::to_string(standin->port()) + "/";
    o.version = "0.3.6";
    o.devBuild = dev;
    o.allowPlainHTTP = true;
    o.executable = exe();
    return o;
  }
  // An empty checksum means the right one, computed from the content. Any other value goes into
  // the manifest as given, which is how a test gets a mismatch.
  void publish(const std::string& version, const std::string& content, std::string checksum = "") {
    std::ofstream(host() / "norvane-next", std::ios::binary) << content;
    if (checksum.empty()) checksum = sha256Hex(content);
    writeManifest({{"version", version}, {"linux", {{"filename", "norvane-next"}, {"checksum", checksum}}}});
  }
  void writeManifest(const json& j) { std::ofstream(host() / "version.json") << j.dump(); }
  void expectOldInPlace() {
    // A missing or unreadable executable becomes "" and so fails the comparison too.
    EXPECT_EQ(core::readFile(exe()).value_or(""), "old executable");
    int entries = 0;
    for (auto& e : fs::directory_iterator(bin())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 2);  // the executable and typst; no leftovers
  }
  // Counts what reached the host since the test began, so a test can prove that something was not
  // fetched.
  size_t requests() { return spv::testpki::readLog(tmp.path() / "log.jsonl").size(); }

  testutil::TempDir tmp;
  std::unique_ptr<spv::testpki::StandIn> standin;
};

TEST_F(Update, GoodUpdateReplacesTheExecutableAndKeepsTypst) {
  publish("0.4.0", "new executable");
  UpdateService u(options());
  // Nothing is known about the host until the first check.
  EXPECT_EQ(u.GetUpdateInfo().latest_version, "");
  auto c = u.CheckForUpdates();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(*c);
  auto info = u.GetUpdateInfo();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.current_version, "0.3.6");
  EXPECT_EQ(info.latest_version, "0.4.0");
  EXPECT_EQ(u.GetLatestVersion(), "0.4.0");
  auto st = u.ApplyUpdate();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(core::readFile(exe()).value_or(""), "new executable");
  struct stat s = {};
  ASSERT_EQ(::stat(exe().c_str(), &s), 0);
  // The mask drops the file type bits. A replacement that kept a temporary file's tighter mode
  // could not be started by other users.
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  EXPECT_EQ(core::readFile(bin() / "typst").value_or(""), "typst");
  int entries = 0;
  for (auto& e : fs::directory_iterator(bin())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

// 9.0.0 is far above 0.3.6, so only the devBuild flag can explain the "no update" answer. That
// answer counts as success, while applying is an error.
TEST_F(Update, DevelopmentBuildNeverAsksNorApplies) {
  publish("9.0.0", "new executable");
  UpdateService u(options(true));
  auto c = u.CheckForUpdates();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_EQ(requests(), 0u);
  auto st = u.ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrUpdateDisabled)) << st.error().text();
  expectOldInPlace();
}

TEST_F(Update, PackageInstallReportsButNeverReplaces) {
  publish("0.4.0", "new executable");
  Options o = options();
  o.packageManaged = true;
  UpdateService u(o);
  auto c = u.CheckForUpdates();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(*c);
  auto info = u.GetUpdateInfo();
  EXPECT_TRUE(info.available);
  EXPECT_TRUE(info.package_managed);
  EXPECT_EQ(json(info)["package_managed"], true);
  auto st = u.ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "updates come from the package manager");
  EXPECT_EQ(requests(), 1u);  // the manifest only; the new executable was never fetched
  expectOldInPlace();
  // With the flag left at its default, the same install is not reported as package managed.
  EXPECT_FALSE(UpdateService(options()).GetUpdateInfo().package_managed);
}

// One service goes through both refusals: first nothing has been checked, then a check has found
// nothing newer. The two states give different errors.
TEST_F(Update, OrderAndVersionRules) {
  UpdateService u(options());
  auto st = u.ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no update checked yet, call CheckForUpdates first");
  // "v0.3.6" equals the running 0.3.6 once the "v" is dropped, so the check succeeds with false.
  publish("v0.3.6", "same");
  auto c = u.CheckForUpdates();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  st = u.ApplyUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no newer version available");
  expectOldInPlace();
}

TEST_F(Update, BadManifestsAreRefused) {
  // A manifest that cannot be parsed fails at the check; one that parses but has no usable Linux
  // entry fails only when applied. "abcd" is valid hex but 2 bytes instead of 32, and "zz" is not
  // hex at all. The path with "../" carries a checksum of full length, so the file name alone
  // causes its refusal.
  struct Case {
    std::string manifest;  // raw text
    std::string check;     // error of CheckForUpdates, empty when it succeeds
    std::string apply;     // error of ApplyUpdate (prefix)
  } cases[] = {
      {"<html>not json</html>", "failed to parse version manifest: ", ""},
      {R"({"linux":{}})", "failed to parse version manifest: ", ""},
      {R"({"version":"1.0.0","windows":{"filename":"w.exe","checksum":"00"}})", "", "no update available for linux"},
      {R"({"version":"1.0.0","linux":{"filename":"norvane-next"}})", "", "no checksum for linux in manifest"},
      {R"({"version":"1.0.0","linux":{"filename":"norvane-next","checksum":"abcd"}})", "",
       "invalid checksum in manifest: "},
      {R"({"version":"1.0.0","linux":{"filename":"norvane-next","checksum":"zz"}})", "",
       "invalid checksum in manifest: "},
      {R"({"version":"1.0.0","linux":{"filename":"../../etc/passwd","checksum":")" + std::string(64, 'a') + "\"}}", "",
       "no update available for linux"},
  };
  // The download exists on the host, so a refusal cannot come from a missing file.
  std::ofstream(host() / "norvane-next") << "new";
  for (const auto& c : cases) {
    std::ofstream(host() / "version.json", std::ios::trunc) << c.manifest;
    // A fresh service for each case, so no earlier check result carries over.
    UpdateService u(options());
    auto r = u.CheckForUpdates();
    if (!c.check.empty()) {
      ASSERT_FALSE(r) << c.manifest;
      EXPECT_TRUE(r.error().text().starts_with(c.check)) << r.error().text();
      // These cases end at the check; their apply column is empty and there is nothing to apply.
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    auto st = u.ApplyUpdate();
    ASSERT_FALSE(st) << c.manifest;
    EXPECT_TRUE(st.error().text().starts_with(c.apply)) << st.error().text();
    expectOldInPlace();
  }
}

// The 64 zeros are a well-formed checksum, so that case gets past the format check and fails only
// once the content has been hashed. The other two publish the right checksum, which leaves the
// transfer itself as the cause.
TEST_F(Update, BadDownloadsLeaveTheOldExecutable) {
  struct Case {
    json behaviour;
    std::string checksum;  // empty: the right one
    std::string error;
  } cases[] = {
      {json::object(), std::string(64, '0'), "update failed (rolled back): checksum mismatch"},
      {{{"cutShort", {"norvane-next"}}}, "", "failed to download update: "},
      {{{"status", {{"norvane-next", 404}}}}, "", "download returned 404"},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's behaviour; the empty object means the host answers normally.
    std::ofstream(host() / "behaviour.json", std::ios::trunc) << c.behaviour.dump();
    publish("1.0.0", std::string(300000, 'n'), c.checksum);
    UpdateService u(options());
    // The faults are tied to norvane-next, so the manifest still arrives and the failure falls in
    // ApplyUpdate.
    ASSERT_TRUE(u.CheckForUpdates());
    auto st = u.ApplyUpdate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    expectOldInPlace();
  }
}

TEST_F(Update, HostErrorsAndPlainHTTPOutsideTests) {
  std::ofstream(host() / "behaviour.json") << R"({"status":{"version.json":503}})";
  UpdateService u(options());
  auto r = u.CheckForUpdates();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update server returned 503");

  // With the 503 gone the host would answer properly, so the next refusal comes from
  // allowPlainHTTP alone.
  fs::remove(host() / "behaviour.json");
  publish("1.0.0", "x");
  Options o = options();
  o.allowPlainHTTP = false;
  UpdateService strict(o);
  r = strict.CheckForUpdates();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to check for updates: ")) << r.error().text();
  EXPECT_EQ(requests(), 1u);  // only the 503 above reached the host
}

// Root may write anything, so the question is asked from a process of an
// ordinary user (nobody) that owns the temporary tree.
constexpr uid_t kNobody = 65534;
// The child reports through its exit code: 1 for replaceable, 0 for not, 2 when it could not
// change user. It leaves with _exit so that the test program's exit handlers and buffered output
// do not run twice.
bool replaceableByUser(const fs::path& exe) {
  if (::geteuid() != 0) return userCanReplace(exe);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(userCanReplace(exe) ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 2) << "could not become nobody";
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;
}

TEST(Install, OnlyAWritableExecutableInAWritableFolderIsTheUsers) {
  testutil::TempDir tmp;
  fs::path dir = tmp.path() / "lib" / "norvane", exe = dir / "norvane";
  fs::create_directories(dir);
  std::ofstream(exe) << "program";
  bool root = ::geteuid() == 0;
  // Gives the path to nobody or to root; without root it does nothing and the files stay with the
  // user running the test.
  auto own = [&](const fs::path& p, bool user) {
    if (root) ASSERT_EQ(::chown(p.c_str(), user ? kNobody : 0, user ? kNobody : 0), 0);
  };
  // The user must be able to pass through the parent folders to reach the executable, or every
  // case would answer no for the wrong reason.
  for (const fs::path& p : {tmp.path(), tmp.path() / "lib"}) {
    own(p, true);
    fs::permissions(p, fs::perms(0755));
  }
  struct Case {
    const char* name;
    bool userOwnsDir, userOwnsExe;
    unsigned dirMode, exeMode;
    bool want;
  } cases[] = {
      {"the user's own install", true, true, 0755, 0755, true},
      {"read-only executable", true, true, 0755, 0555, false},
      {"read-only folder", true, true, 0555, 0755, false},
      {"a package's files (root's)", false, false, 0755, 0755, false},
      {"the user's file in root's folder", false, true, 0755, 0755, false},
  };
  for (const auto& c : cases) {
    // Without root the ownership cases cannot be made; their modes still say no.
    if (!root && (!c.userOwnsDir || !c.userOwnsExe)) continue;
    own(dir, c.userOwnsDir);
    own(exe, c.userOwnsExe);
    fs::permissions(dir, fs::perms(c.dirMode));
    fs::permissions(exe, fs::perms(c.exeMode));
    EXPECT_EQ(replaceableByUser(exe), c.want) << c.name;
    // A folder left at 0555 would keep an ordinary user from deleting the executable when TempDir
    // cleans up.
    fs::permissions(dir, fs::perms(0755));
  }
  own(dir, false);
  own(exe, false);
}

}  // namespace
}  // namespace norvane::updater
