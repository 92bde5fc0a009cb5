/*
 * Runs small shell scripts and checks the two layers of an answer from runProcess. The outer
 * result fails when the program can't be started or when an ended context kills it; the inner one
 * carries exit code, signal and captured text. A program that ends badly is therefore still a
 * successful call. Tests take their options from shell() or build them by hand, then change single
 * fields.
 */
#include "core/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/context.h"

namespace norvane::core {
namespace {

using Stream = ProcessOptions::Stream;

// Asks for capture of stdout only; tests that read err rely on the default for stderr.
ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdoutMode = Stream::Capture;
  return o;
}

TEST(Process, ExitStatusSignalAndCapturedStreams) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string out, err;
  };
  // $$ is the shell's own process id, so the shell itself dies by the signal. The exit code is
  // then -1 and the signal number tells the cause.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
      {"exit 3", 3, 0, "", ""},
      {"kill -SEGV $$", -1, SIGSEGV, "", ""},
      {"kill -KILL $$", -1, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    auto r = runProcess(Context::background(), shell(c.script));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->succeeded(), c.exitCode == 0 && c.signal == 0);
  }
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithTheGivenEnvironment) {
  auto o = shell("printf '%s|' \"$1\" \"$2\" \"$V\"; pwd");
  // After -c and the script, sh takes the next argument as $0, so this filler lets the two real
  // ones land in $1 and $2.
  o.argv.push_back("sh");
  // Would run a command if it were ever pasted into shell text; as a separate argument it is
  // printed literally.
  o.argv.push_back("a b; $(rm -rf x)");
  o.argv.push_back("'q'");
  o.env = std::vector<std::string>{"V=only"};
  o.cwd = "/";
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "a b; $(rm -rf x)|'q'|only|/\n");
}

TEST(Process, StdoutIntoStderrAndCaptureIsBounded) {
  auto o = shell("echo one; echo two >&2; head -c 100000 /dev/zero");
  o.stdoutMode = Stream::ToStderr;
  o.maxCapture = 16;
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  // Both streams share one capture of 16 bytes: the two lines take 8, which leaves room for 8 of
  // the 100000 zero bytes.
  EXPECT_EQ(r->err, std::string("one\ntwo\n") + std::string(8, '\0'));
  EXPECT_TRUE(r->out.empty());
}

TEST(Process, StartFailuresAreErrorsWithTheReasonAsCause) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = runProcess(Context::background(), o);
  ASSERT_FALSE(r);
  // The text joins the step, the program and the reason; the cause holds the reason alone.
  EXPECT_EQ(r.error().text(), "start /nonexistent/program: No such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "No such file or directory");

  o.argv = {"norvane-no-such-program"};
  o.searchPath = true;
  EXPECT_FALSE(runProcess(Context::background(), o));

  auto bad = shell("true");
  // The program exists here, so the error must name the folder change as the failed step.
  bad.cwd = "/nonexistent/folder";
  auto c = runProcess(Context::background(), bad);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("chdir /nonexistent/folder"), std::string::npos);

  EXPECT_FALSE(runProcess(Context::background(), ProcessOptions{}));
}

TEST(Process, AnEndedContextKillsOrLeavesTheProgram) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // The context has ended before the start. exec turns the shell into sleep, so there is a single
  // process to kill.
  auto r = runProcess(ctx, shell("exec sleep 60"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));

  auto o = shell("exec sleep 1");  // left running: short, and reaped in the background
  o.killOnDone = false;
  auto left = runProcess(ctx, o);
  ASSERT_TRUE(left) << left.error().text();
  // With killOnDone off, an ended context is no error: the result says the program is still
  // running, and without an exit status that can't count as success.
  EXPECT_TRUE(left->running);
  EXPECT_FALSE(left->succeeded());
}

TEST(Process, MemoryLimitStopsAGreedyProgram) {
  // 64 MiB of address space is too little for a 256 MiB allocation.
  auto o = shell("");
  // Replaces the shell but keeps its stdout capture. The program starts and then fails by itself,
  // so the call succeeds; empty output shows that print was never reached.
  o.argv = {"/usr/bin/python3", "-c", "b = bytearray(256 << 20); print(len(b))"};
  o.memoryLimit = 64ull << 20;
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->succeeded());
  EXPECT_TRUE(r->out.empty());
}

TEST(Process, StartProcessReturnsAtOnce) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "exit 0"};
  // True means only that the program was started; its exit status is not reported here.
  EXPECT_TRUE(startProcess(o));
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(startProcess(o));
}

}  // namespace
}  // namespace norvane::core
