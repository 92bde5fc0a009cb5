/*
 * Checks the desktop entry that starts the program at login, written under a temporary directory.
 * The setting has no other record in these tests: SetEnabled writes or removes the entry, and
 * IsEnabled reports it.
 */
#include "autostart/autostart_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/temp_dir.h"
#include "core/files.h"

namespace norvane::autostart {
namespace {

TEST(AutoStart, NeverSetReadsFalse) {
  testutil::TempDir dir;
  auto on = IsEnabled(dir.path());
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_FALSE(*on);
}

TEST(AutoStart, OnWritesAQuotedEntryOffRemovesItTwiceWithoutError) {
  testutil::TempDir dir;
  fs::path exe = "/opt/Norvane App/bin/norvane";
  ASSERT_TRUE(SetEnabled(dir.path(), true, exe));
  // A failed read counts as false here and as true in the check after removal, so an error fails
  // either test.
  EXPECT_TRUE(IsEnabled(dir.path()).value_or(false));
  auto text = core::readFile(EntryPath(dir.path()));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/Norvane App/bin/norvane\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  struct stat st = {};
  ASSERT_EQ(::stat(EntryPath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Replaced, not appended to; no temporary file left beside it.
  ASSERT_TRUE(SetEnabled(dir.path(), true, "/usr/bin/norvane"));
  int files = 0;
  for (auto& e : fs::directory_iterator(EntryPath(dir.path()).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_NE(core::readFile(EntryPath(dir.path()))->find("Exec=\"/usr/bin/norvane\"\n"), std::string::npos);

  // The entry now names another program than exe, and is removed all the same.
  ASSERT_TRUE(SetEnabled(dir.path(), false, exe));
  EXPECT_FALSE(IsEnabled(dir.path()).value_or(true));
  ASSERT_TRUE(SetEnabled(dir.path(), false, exe));
}

// Two escapings stack up. Quoting puts a backslash before a quote, dollar, backtick or backslash,
// then the file format doubles each backslash: one backslash ends as four. A percent sign is
// doubled, and a newline becomes a backslash and n.
TEST(AutoStart, ExecQuotingFollowsDesktopEntryRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/norvane", R"("/usr/bin/norvane")"},
      {"/home/a b/norvane", R"("/home/a b/norvane")"},
      {"/x/\"q\"/n", R"("/x/\\"q\\"/n")"},
      {"/x/$HOME/`id`/n", R"("/x/\\$HOME/\\`id\\`/n")"},
      {"/x/100%/n", R"("/x/100%%/n")"},
      {"/x\\y/n", R"("/x\\\\y/n")"},
      {"/x\ny", R"("/x\ny")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteExecArg(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::autostart
