// The Windows desktop helpers: command lines that give every argument back
// as it was, files opened through the shell's own association (a file type
// of the test's, whose program records what it received), and the window
// as a browser on the served page (a stand-in browser).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "shell/desktop.h"
#include "shell/desktop_windows.h"
#include "shell/shell.h"
#include "windows_support.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace norvane::shell {
namespace {

namespace fs = std::filesystem;

// Uses the system's own parser, so the expectations rest on the usual Windows splitting rules and
// not on a copy of them. The array and its strings are one allocation, released only after the
// strings have been copied.
std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  ::LocalFree(argv);
  return out;
}

// The first entry is a program path because the parser reads the first word by simpler rules,
// without backslash escapes. The others cover what quoting can lose: an empty argument disappears
// without quotes, and backslashes matter only in front of a quote.
TEST(CommandLine, EveryArgumentComesBackWhole) {
  const std::vector<std::wstring> args{L"C:\\Program Files\\x.exe",
                                       L"plain",
                                       L"",
                                       L"two words",
                                       L"trailing\\",
                                       L"C:\\a b\\",
                                       L"say \"hi\"",
                                       L"back\\\\\"slash",
                                       L"tab\there",
                                       L"Ștefan & Fiii | %PATH% ^ <x>",
                                       L"\\\\server\\share\\"};
  std::wstring line = joinCommandLine(args);
  EXPECT_EQ(splitCommandLine(line), args) << core::narrow(line);
  EXPECT_EQ(quoteArgument(L"plain"), L"plain");
  // The closing backslash is doubled, since a single one would escape the closing quote and run on
  // into the next argument.
  EXPECT_EQ(quoteArgument(L"a b\\"), L"\"a b\\\\\"");
}

TEST(CommandLine, RevealSelectsThePathAsOneWord) {
  for (std::string p : {"C:\\Facturi\\a.pdf", "C:\\Facturi Ștefan\\factură 1.pdf", "C:\\x;y,z\\a&b.pdf"}) {
    // The switch and the path have to form a single word even when the path holds spaces, commas
    // or semicolons, so two words are expected in total.
    auto words = splitCommandLine(revealCommandLine(core::pathFromUtf8(p)));
    ASSERT_EQ(words.size(), 2u) << p;
    EXPECT_EQ(words[0], L"explorer.exe");
    EXPECT_EQ(words[1], L"/select," + core::widen(p)) << p;
  }
}

TEST(Desktop, ProgramsAndScriptsAreNeverOpened) {
  // The upper-case "b.BAT" shows that the extension is compared without regard to case.
  for (std::string name : {"a.exe", "b.BAT", "c.cmd", "d.lnk", "e.ps1", "f.vbs", "g.js", "h.msi", "i.url"})
    EXPECT_TRUE(runsAsProgram(core::pathFromUtf8(name))) << name;
  for (std::string name : {"a.pdf", "b.xml", "c.zip", "d.txt", "factură.PDF", "noext"})
    EXPECT_FALSE(runsAsProgram(core::pathFromUtf8(name))) << name;

  testutil::WinTempDir tmp;
  fs::path exe = tmp.path() / "run.bat";
  std::ofstream(exe) << "echo x";
  // This file exists, so it is refused for its type; the next one has a harmless type and is
  // refused because it is missing.
  EXPECT_FALSE(OpenWithDefaultApp(core::pathToUtf8(exe)));
  EXPECT_FALSE(OpenWithDefaultApp(core::pathToUtf8(tmp.path() / "missing.pdf")));
}

// A file type of this test's own, opened by the recorder.
class Association {
 public:
  // Two keys make the association: the extension points to the program id, and that id holds the
  // open command. The shell puts the file's path in place of %1, and the quotes around it keep a
  // path with spaces in one piece.
  Association(const std::wstring& ext, const fs::path& recorder, const fs::path& record)
      : ext_(ext), progId_(L"Norvane.Test" + ext) {
    std::wstring command = quoteArgument(recorder.wstring()) + L" " + quoteArgument(record.wstring()) + L" \"%1\"";
    set(ext_, progId_);
    set(progId_ + L"\\shell\\open\\command", command);
  }
  // Removes both keys, so the object has to outlive every open that depends on the association.
  ~Association() {
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, ext_.c_str());
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, progId_.c_str());
  }

 private:
  // The null value name writes the key's default value. The size is in bytes and includes the
  // terminating null, hence the added 1 and the multiplication.
  static void set(const std::wstring& key, const std::wstring& value) {
    // Through the merged view, as an installer writes it (a user's own
    // keys land in HKCU\\Software\\Classes).
    ::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring ext_, progId_;
};

// Polls for up to 30 seconds (300 waits of 100 ms), then allows 200 ms more for the writer to
// finish. Each argument ends with a NUL, and text after the last NUL is dropped. If no file
// appears, the result is empty and the caller's size check fails.
std::vector<std::string> waitForRecord(const fs::path& record) {
  for (int i = 0; i < 300 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> out;
  std::string cur;
  for (char c; in.get(c);) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

TEST(Desktop, DefaultProgramGetsThePathAsOneArgument) {
  testutil::WinTempDir tmp;
  // The process id in the extension keeps test processes running at the same time from sharing
  // registry keys.
  std::wstring ext = L".nvt" + std::to_wstring(::GetCurrentProcessId());
  fs::path record = tmp.path() / "record";
  Association assoc(ext, core::pathFromUtf8(testutil::programPath(RECORD_ARGS)), record);
  // (No "%" in these names: Wine expands %VAR% in the file name, Windows
  // does not.)
  for (std::string name : {"plain", "with space & amp", "Ștefan ^x (1)", "-rf"}) {
    fs::path p = tmp.path() / core::pathFromUtf8(name + core::narrow(ext));
    std::ofstream(p) << "x";
    // Without this, the wait below would find the previous name's record and return at once with
    // the wrong path.
    fs::remove(record);
    auto st = OpenWithDefaultApp(core::pathToUtf8(p));
    ASSERT_TRUE(st) << name << ": " << st.error().text();
    auto got = waitForRecord(record);
    ASSERT_EQ(got.size(), 1u) << name;
    // The shell may pass the short form of a long name: compare the files.
    EXPECT_TRUE(fs::equivalent(core::pathFromUtf8(got[0]), p)) << got[0];
  }
}

TEST(Window, BrowserShowsTheServedPageAndItsClosingEndsTheRun) {
  testutil::WinTempDir tmp;
  Assets assets;
  assets.Add("/index.html", "<!doctype html><title>Norvane</title>");
  Bridge bridge;
  bridge.AddObject("main.SpvService");
  bridge.Bind("main.SpvService", "Add", [](int a, int b) { return a + b; });
  EventHub hub;

  RunOptions opts;
  opts.assets = &assets;
  opts.window.browser = testutil::programPath(FAKE_BROWSER);
  // The space and the non-ASCII letter check that the profile path reaches the browser whole.
  opts.window.browserProfile = core::pathToUtf8(tmp.path() / core::pathFromUtf8("profil Ștefan"));
  std::vector<std::string> calls;
  opts.callbacks.OnStartup = [&](const core::AppContext& c) {
    calls.push_back("startup");
    EXPECT_TRUE(c.dialogs);
  };
  opts.callbacks.OnShutdown = [&](const core::AppContext&) { calls.push_back("shutdown"); };

  auto st = RunWindow(opts, bridge, hub, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{"startup", "shutdown"}));

  std::ifstream in(core::pathFromUtf8(opts.window.browserProfile) / "visit.json");
  // With exceptions turned off, a missing or broken file gives a discarded value, which the next
  // line reports as a failure.
  auto seen = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["page"], 200);
  EXPECT_EQ(seen["call"], (nlohmann::json{{"ok", true}, {"result", 5}}));
  auto args = seen["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "--user-data-dir=" + opts.window.browserProfile), args.end());
  bool app = false;
  // A match at position 0 means "starts with". Only the prefix is compared, leaving the port free.
  for (const auto& a : args) app |= a.get<std::string>().rfind("--app=http://127.0.0.1:", 0) == 0;
  EXPECT_TRUE(app) << args.dump();
}

}  // namespace
}  // namespace norvane::shell
