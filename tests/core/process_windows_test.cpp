/*
 * Covers on Windows what the shell scripts cover elsewhere, using a helper program whose first
 * argument names what it does. child() builds the options and each test changes the fields it is
 * about. A failed result means the program did not start or was killed because its context ended;
 * an exit code other than 0 comes back inside a successful result. Captured text is compared as
 * bytes, so line ends matter.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/paths.h"
#include "core/process.h"

namespace norvane::core {
namespace {

using Stream = ProcessOptions::Stream;

// NORVANE_PROCESS_CHILD is the helper's path, set by the build. The given arguments follow it, so
// args[0] is the helper's command.
ProcessOptions child(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {NORVANE_PROCESS_CHILD};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdoutMode = Stream::Capture;
  return o;
}

TEST(ProcessWindows, ExitStatusAndCapturedStreams) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  };
  // The helper returns 64 for a command it doesn't know, which proves that a code chosen by the
  // program comes through unchanged.
  const Case cases[] = {
      {{"streams"}, 0, "out\n", "err\n"},
      {{"exit", "3"}, 3, "", ""},
      {{"unknown"}, 64, "", ""},
  };
  for (const auto& c : cases) {
    auto r = runProcess(Context::background(), child(c.args));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, c.exitCode) << c.args[0];
    // The C runtime writes text mode: "\n" arrives as "\r\n".
    auto unix = [](std::string s) {
      std::erase(s, '\r');
      return s;
    };
    EXPECT_EQ(unix(r->out), c.out) << c.args[0];
    EXPECT_EQ(unix(r->err), c.err) << c.args[0];
    EXPECT_EQ(r->succeeded(), c.exitCode == 0);
  }
}

// Every argument arrives as it was given: spaces, quotes, backslashes before
// quotes and at the end, shell characters, Romanian letters, an empty one.
TEST(ProcessWindows, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {
      "a b; $(rm -rf x) & del *", "'q'", R"(say "hi")", R"(C:\dir with space\)", R"(a\\"b)", "", "Ștefan ț ă", "%PATH%",
  };
  // "args" is the helper's command. It prints everything after it, each argument closed by a bar,
  // so the empty one shows as two bars in a row and a split or merged argument changes the text.
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(Context::background(), child(argv));
  ASSERT_TRUE(r) << r.error().text();
  std::string want;
  for (const auto& a : args) want += a + "|";
  EXPECT_EQ(r->out, want);
}

TEST(ProcessWindows, TheGivenEnvironmentAndWorkingFolder) {
  auto o = child({"env", "V"});
  o.env = std::vector<std::string>{"V=only"};
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "only");

  // The given environment replaces the inherited one and is not merged with it, so even PATH is
  // gone in the child.
  auto unset = child({"env", "PATH"});
  unset.env = std::vector<std::string>{"V=only"};
  r = runProcess(Context::background(), unset);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "<unset>");

  auto dir = std::filesystem::temp_directory_path() / pathFromUtf8("nv proc Ștefan");
  std::filesystem::create_directories(dir);
  auto cwd = child({"cwd"});
  cwd.cwd = dir;
  r = runProcess(Context::background(), cwd);
  ASSERT_TRUE(r) << r.error().text();
  // Only the tail is compared, because the path of the temporary folder differs from machine to
  // machine. The space and the Romanian letter must survive.
  EXPECT_TRUE(r->out.ends_with("\\nv proc Ștefan")) << r->out;
  std::filesystem::remove_all(dir);
}

TEST(ProcessWindows, StdoutIntoStderrAndCaptureIsBounded) {
  auto o = child({"both", "100000"});
  o.stdoutMode = Stream::ToStderr;
  // In text mode each line is 5 bytes with its "\r\n", so the two lines take 10 and 8 zero bytes
  // fit below the cap of 18. The helper flushes after each line, which keeps their order.
  o.maxCapture = 18;
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->err, std::string("one\r\ntwo\r\n") + std::string(8, '\0'));
  EXPECT_TRUE(r->out.empty());
}

TEST(ProcessWindows, StartFailuresAreErrorsWithTheReasonAsCause) {
  ProcessOptions o;
  o.argv = {"C:\\nonexistent\\program.exe"};
  auto r = runProcess(Context::background(), o);
  ASSERT_FALSE(r);
  // Only the beginning is fixed; the reason after the colon is left open, but it must also be
  // there as a cause.
  EXPECT_TRUE(r.error().text().starts_with("start C:\\nonexistent\\program.exe: ")) << r.error().text();
  ASSERT_NE(r.error().cause(), nullptr);

  o.argv = {"norvane-no-such-program"};
  // A bare name is looked up in PATH, and a failed lookup has its own fixed wording.
  o.searchPath = true;
  auto s = runProcess(Context::background(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "start norvane-no-such-program: not found in PATH");

  auto bad = child({"exit", "0"});
  bad.cwd = "C:\\nonexistent\\folder";
  auto c = runProcess(Context::background(), bad);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("chdir C:\\nonexistent\\folder"), std::string::npos) << c.error().text();

  // Empty options have no program to start, which must be an error and not a crash.
  EXPECT_FALSE(runProcess(Context::background(), ProcessOptions{}));
}

TEST(ProcessWindows, AnEndedContextKillsOrLeavesTheProgram) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, child({"sleep", "60000"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  // The helper would sleep for 60 seconds, so returning within 30 shows that it was killed and not
  // waited for. The wide margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // This child outlives the call, so its sleep is kept short.
  auto o = child({"sleep", "500"});
  o.killOnDone = false;
  auto left = runProcess(ctx, o);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->running);
  EXPECT_FALSE(left->succeeded());
}

TEST(ProcessWindows, StartProcessReturnsAtOnce) {
  auto o = child({"sleep", "200"});
  // The helper is still asleep or just starting here; success says nothing about how it ends.
  EXPECT_TRUE(startProcess(o));
  o.argv = {"C:\\nonexistent\\program.exe"};
  EXPECT_FALSE(startProcess(o));
}

}  // namespace
}  // namespace norvane::core
