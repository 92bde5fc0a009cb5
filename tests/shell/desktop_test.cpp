#include "shell/desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "../support/process.h"
#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "core/files.h"

namespace norvane::shell {
namespace {

namespace fs = std::filesystem;

// Puts a fake xdg-open first in PATH that writes its arguments, one per
// line with a NUL after each, to a file.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    fs::create_directories(dir / "bin");
    record = dir / "argv";
    std::ofstream(dir / "bin" / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record.string() << "'\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms(0755));
    path.emplace("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    // No session bus: revealing falls back to opening the folder.
    bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  }
  std::vector<std::string> recorded() { return testutil::readNulSeparated(record); }
  testutil::TempDir tmp;
  fs::path dir, record;
  std::optional<testutil::ScopedEnv> path, bus;
};

TEST_F(DesktopTest, PathReachesTheOpenerAsOneArgument) {
  for (std::string name : {"plain.pdf", "with space.pdf", "quote\"s and 'single'.pdf", "$(touch pwned).pdf", "-rf.pdf",
                           "semi;colon && amp.pdf"}) {
    fs::path p = dir / name;
    std::ofstream(p) << "x";
    fs::remove(record);
    ASSERT_TRUE(OpenWithDefaultApp(p.string())) << name;
    EXPECT_EQ(recorded(), std::vector<std::string>{p.string()}) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DesktopTest, RelativePathIsMadeAbsolute) {
  // A name that starts with "-" must not look like an option.
  auto old = fs::current_path();
  fs::current_path(dir);
  std::ofstream("-x.pdf") << "x";
  auto st = OpenWithDefaultApp("-x.pdf");
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(recorded(), std::vector<std::string>{(dir / "-x.pdf").string()});
}

TEST_F(DesktopTest, RevealWithoutAFileManagerOpensTheFolder) {
  fs::create_directories(dir / "out dir");
  std::ofstream(dir / "out dir" / "a.xml") << "x";
  ASSERT_TRUE(RevealInFileManager((dir / "out dir" / "a.xml").string()));
  EXPECT_EQ(recorded(), std::vector<std::string>{(dir / "out dir").string()});
}

TEST_F(DesktopTest, Failures) {
  auto st = OpenWithDefaultApp((dir / "missing.pdf").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("does not exist"), std::string::npos);
  EXPECT_FALSE(OpenWithDefaultApp(""));

  // The opener refusing (no application for the type) is an error.
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nexit 3\n";
  std::ofstream(dir / "a.pdf") << "x";
  st = OpenWithDefaultApp((dir / "a.pdf").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "xdg-open failed with exit status 3");

  st = spawnDetached({"norvane-no-such-program"});
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace norvane::shell
