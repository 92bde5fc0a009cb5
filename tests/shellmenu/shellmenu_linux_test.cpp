/*
 * Checks the menu entries that RegisterAt writes for file managers: desktop entries, KDE service
 * menus and Nautilus scripts. The fixture puts a small script in place of the executable, and the
 * tests run the entries for real, through GIO or directly, then compare the arguments the script
 * recorded with the path that was selected. Awkward names for both the executable and the targets
 * show whether the quoting holds at each stage. Other tests cover a moved executable, a folder
 * that cannot be made and the registration of the running program.
 */
#include "shellmenu/shellmenu_linux.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/process.h"
#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "core/files.h"

namespace norvane::shellmenu {
namespace {

namespace fs = std::filesystem;

// A stand-in for the executable that writes its arguments (NUL after each)
// to $NV_RECORD.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    data = dir / "data";
    // The executable's own path holds spaces, both kinds of quotes, a dollar sign and a backslash,
    // so each launch also tests how that path was escaped in the entry.
    exe = makeExe(dir / "apps with 'quotes' and $(dollar) \\ back" / "norvane \"x\"");
    record = dir / "argv";
    ::setenv("NV_RECORD", record.c_str(), 1);
  }

  fs::path makeExe(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // An argument cannot contain a NUL, so this separator keeps arguments with spaces or line
    // breaks apart. The stream is a temporary: it is closed at the end of the statement, before
    // anything runs the script.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$NV_RECORD\"\n";
    fs::permissions(p, fs::perms(0755));
    return p;
  }

  std::vector<std::string> recorded() { return testutil::readNulSeparated(record); }

  // Launches a desktop entry's main command for `target` the way file
  // managers do (through GIO), and waits for it.
  void launchEntry(const fs::path& entry, const fs::path& target) {
    // Removes the last recording, so that a launch that writes nothing is not taken for a success
    // with old arguments.
    fs::remove(record);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << entry;
    GFile* f = g_file_new_for_path(target.c_str());
    // The URI escapes special characters (a space becomes %20), and GIO has to turn it back into
    // the path for the command.
    char* uri = g_file_get_uri(f);
    GList* uris = g_list_append(nullptr, uri);
    GPid pid = 0;
    GError* err = nullptr;
    // DO_NOT_REAP_CHILD leaves the child to the waitpid below; otherwise GLib would not leave it
    // for this process to wait on. The callback stores the child's pid through the pointer passed
    // as its data.
    gboolean ok = g_desktop_app_info_launch_uris_as_manager(
        info, uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        +[](GDesktopAppInfo*, GPid p, gpointer d) { *static_cast<GPid*>(d) = p; }, &pid, &err);
    // Frees only the list's nodes, so the string in it is freed on its own. All of this is done
    // before the ASSERT, which returns from the function when it fails.
    g_list_free(uris);
    g_free(uri);
    g_object_unref(f);
    g_object_unref(info);
    ASSERT_TRUE(ok) << (err ? err->message : "");
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  }

  // The Exec value of a section of a desktop file.
  static std::string execOf(const fs::path& file, const std::string& section) {
    std::ifstream in(file);
    std::string line, cur;
    while (std::getline(in, line)) {
      if (!line.empty() && line.front() == '[') cur = line;
      if (cur == section && line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
  }

  testutil::TempDir tmp;
  fs::path dir, data, exe, record;
};

// Each name holds something that a shell or an Exec line could read as more than text: blanks,
// quotes, command substitution, variables, field codes such as %f, backslashes or letters outside
// ASCII. The commands in them would create files that the tests look for.
const char* const kTrickyNames[] = {
    "plain",
    "folder with spaces",
    "quotes \"double\" and 'single'",
    "$(touch pwned) `touch pwned2` $HOME",
    "percent %f %% and back\\slash",
    "ăîșțâ — facturi",
};

TEST_F(MenuTest, WritesEveryEntryForTheExecutable) {
  auto files = RegisterAt(data, exe);
  ASSERT_TRUE(files) << files.error().text();
  const std::vector<fs::path> want = {
      data / "applications/norvane-efactura-convert.desktop",
      data / "applications/norvane-efactura-pdf.desktop",
      data / "kio/servicemenus/norvane-efactura-folders.desktop",
      data / "kio/servicemenus/norvane-efactura-files.desktop",
      data / "nautilus/scripts/zarn/eFactura convert",
      data / "nautilus/scripts/zarn/Generează PDF",
  };
  // Compares the order too, because the checks below and the test of the moved executable pick
  // files by their index.
  EXPECT_EQ(files->paths, want);
  for (const auto& p : want) EXPECT_TRUE(fs::exists(p)) << p;

  auto convert = core::readFile(want[0]);
  ASSERT_TRUE(convert);
  EXPECT_NE(convert->find("Name=zarn: eFactura convert\n"), std::string::npos);
  EXPECT_NE(convert->find("MimeType=inode/directory;\n"), std::string::npos);
  auto pdf = core::readFile(want[1]);
  EXPECT_NE(pdf->find("Name=zarn: Generează PDF\n"), std::string::npos);
  EXPECT_NE(pdf->find("MimeType=inode/directory;application/xml;text/xml;application/zip;\n"), std::string::npos);

  auto folders = core::readFile(want[2]);
  EXPECT_NE(folders->find("X-KDE-Submenu=zarn\n"), std::string::npos);
  EXPECT_NE(folders->find("Actions=efactura_convert;efactura_pdf;\n"), std::string::npos);
  auto fileMenu = core::readFile(want[3]);
  EXPECT_NE(fileMenu->find("Actions=efactura_pdf;\n"), std::string::npos);
  // Converting is offered for folders only, matching the MIME type of its desktop entry, so the
  // menu for files must not list it.
  EXPECT_EQ(fileMenu->find("efactura_convert"), std::string::npos);

  // Dolphin and Nautilus run only executable entries of a user's folder.
  for (std::size_t i = 2; i < want.size(); ++i)
    EXPECT_EQ(fs::status(want[i]).permissions() & fs::perms::all, fs::perms(0755)) << want[i];
}

TEST_F(MenuTest, OpenWithEntriesPassTheSelectedPathUnchanged) {
  ASSERT_TRUE(RegisterAt(data, exe));
  for (const char* name : kTrickyNames) {
    fs::path target = dir / "targets" / name;
    fs::create_directories(target);
    launchEntry(data / "applications/norvane-efactura-pdf.desktop", target);
    // Exactly two arguments: a path with spaces that got split, or a %f inside a name that got
    // expanded, would change the list.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--efactura-pdf", target.string()})) << name;
    launchEntry(data / "applications/norvane-efactura-convert.desktop", target);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--efactura-convert", target.string()})) << name;
  }
  // Had a shell run the substitutions in the names, touch would have left these files next to the
  // targets or in the test's working folder.
  EXPECT_FALSE(fs::exists(dir / "targets" / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(MenuTest, ServiceMenuCommandsPassTheSelectedPathUnchanged) {
  ASSERT_TRUE(RegisterAt(data, exe));
  // Dolphin expands Exec by the same rules as any desktop entry: run each
  // action's line through GIO as an application entry.
  struct Action {
    const char* file;
    const char* section;
    const char* flag;
  };
  const Action actions[] = {
      {"norvane-efactura-folders.desktop", "[Desktop Action efactura_convert]", "--efactura-convert"},
      {"norvane-efactura-folders.desktop", "[Desktop Action efactura_pdf]", "--efactura-pdf"},
      {"norvane-efactura-files.desktop", "[Desktop Action efactura_pdf]", "--efactura-pdf"},
  };
  for (const auto& a : actions) {
    // The Exec value is copied as it stands into an ordinary application entry, so GIO expands the
    // same text that the service menu holds.
    std::string exec = execOf(data / "kio/servicemenus" / a.file, a.section);
    ASSERT_FALSE(exec.empty()) << a.file << a.section;
    fs::path probe = dir / "probe.desktop";
    std::ofstream(probe) << "[Desktop Entry]\nType=Application\nName=probe\nExec=" << exec << "\n";
    for (const char* name : kTrickyNames) {
      // Files this time, unlike the folders of the test before; the suffix matches the kind of
      // file the menu is meant for.
      fs::path target = dir / "targets" / (std::string(name) + ".xml");
      fs::create_directories(target.parent_path());
      std::ofstream(target) << "<x/>";
      launchEntry(probe, target);
      EXPECT_EQ(recorded(), (std::vector<std::string>{a.flag, target.string()})) << a.section << name;
    }
  }
}

// Runs the script directly, with the open folder as its working folder and no shell in between
// that could alter the arguments.
int runScript(const fs::path& script, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::runIn(argv, cwd);
}

TEST_F(MenuTest, NautilusScriptsPassTheSelectionOrTheOpenFolder) {
  ASSERT_TRUE(RegisterAt(data, exe));
  fs::path script = data / "nautilus/scripts/zarn/Generează PDF";
  fs::path folder = dir / "open folder $(x)";
  fs::create_directories(folder);
  for (const char* name : kTrickyNames) {
    // This test does not go through launchEntry, so it has to clear the old recording itself.
    fs::remove(record);
    // Nautilus passes names relative to the open folder, its working folder.
    ASSERT_EQ(runScript(script, {name}, folder), 0);
    // The name reaches the executable as it was given, still relative; it makes sense only
    // together with the working folder.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"--efactura-pdf", name})) << name;
  }
  fs::remove(record);
  // With nothing selected, the script falls back to the open folder, which it passes as a full
  // path.
  ASSERT_EQ(runScript(data / "nautilus/scripts/zarn/eFactura convert", {}, folder), 0);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--efactura-convert", folder.string()}));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST_F(MenuTest, MovingTheExecutableRewritesEveryPath) {
  ASSERT_TRUE(RegisterAt(data, exe));
  fs::path moved = makeExe(dir / "moved" / "norvane");
  auto files = RegisterAt(data, moved);
  ASSERT_TRUE(files);
  for (const auto& p : files->paths) {
    auto text = core::readFile(p);
    ASSERT_TRUE(text);
    // This piece of the old path holds no character that needs escaping, so it would be found
    // however the path was quoted.
    EXPECT_EQ(text->find("apps with"), std::string::npos) << p;
    EXPECT_NE(text->find((dir / "moved").string()), std::string::npos) << p;
  }
  fs::path target = dir / "t";
  fs::create_directories(target);
  launchEntry(data / "applications/norvane-efactura-pdf.desktop", target);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--efactura-pdf", target.string()}));

  // A second start with the same executable leaves the files as they are.
  auto before = fs::last_write_time(files->paths[0]);
  // The files already hold this path, so they must not be written again; an unchanged time of the
  // first one shows it.
  ASSERT_TRUE(RegisterAt(data, moved));
  EXPECT_EQ(fs::last_write_time(files->paths[0]), before);
}

TEST_F(MenuTest, FailureNamesTheFolder) {
  // A file where a folder must go.
  fs::create_directories(data);
  std::ofstream(data / "applications") << "not a folder";
  auto r = RegisterAt(data, exe);
  ASSERT_FALSE(r);
  // rfind at position 0 returns 0 only when the text starts with this. The reason after the colon
  // comes from the system and is left out of the comparison.
  EXPECT_EQ(r.error().text().rfind("create menu folder " + (data / "applications").string() + ": ", 0), 0u)
      << r.error().text();
}

TEST(Register, UsesTheRunningExecutableAndTheUserDataFolder) {
  testutil::TempDir tmp;
  const fs::path& d = tmp.path();
  // Only the data folder is given; Register finds the executable itself, which here is the test
  // program, as the link in /proc confirms below.
  auto st = Register(d);
  ASSERT_TRUE(st) << st.error().text();
  auto text = core::readFile(d / "applications/norvane-efactura-pdf.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fs::read_symlink("/proc/self/exe").string()), std::string::npos);
}

}  // namespace
}  // namespace norvane::shellmenu
