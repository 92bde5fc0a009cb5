// How the renderer reports a Typst that fails, and what a killed run leaves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/temp_dir.h"
#include "core/files.h"
#include "pdfexport/renderer.h"

namespace norvane::pdfexport {
namespace {

namespace fs = std::filesystem;
using norvane::testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A stand-in for Typst that answers the version probe and then ends a
// compile the way `compile` says.
fs::path fakeTypst(const fs::path& dir, const std::string& compile) {
  fs::path p = dir / "typst";
  std::ofstream o(p);
  // The version probe must succeed, so that a failure in a test comes from the compile step and
  // not from the check before it.
  o << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'typst 0.10.0 (fake)'; exit 0; fi\n" << compile << "\n";
  // Writes out the whole script and gives up the write handle before the renderer can start it.
  o.close();
  // A newly created file is not executable, so the renderer could not run it without this.
  fs::permissions(p, fs::perms(0755));
  return p;
}

Invoice make(std::string supplier, std::string id) {
  Invoice inv;
  inv.UBL.AccountingSupplierParty.LegalEntity.RegistrationName = std::move(supplier);
  inv.UBL.ID = std::move(id);
  return inv;
}

// In each script $$ is the shell's own process id, so the renderer sees its child die of that
// signal. SIGKILL alone counts as out of memory, while SIGABRT counts only when stderr reports a
// failed allocation.
TEST(RenderFaults, OnlyAMemoryKillIsOutOfMemory) {
  TempDir d;
  struct Case {
    std::string script;
    bool memory;
  } cases[] = {
      {"kill -SEGV $$", false},
      {"kill -TERM $$", false},
      {"echo 'something else went wrong' >&2; kill -ABRT $$", false},
      {"kill -KILL $$", true},  // what the kernel's OOM killer sends
      {"echo 'memory allocation of 4096 bytes failed' >&2; kill -ABRT $$", true},
  };
  for (const auto& c : cases) {
    Renderer::Options o;
    o.typstPath = fakeTypst(d.path(), c.script);
    Renderer r(o);
    auto pdf = r.RenderOne(core::Context::background(), make("A", "1"), core::now());
    ASSERT_FALSE(pdf) << c.script;
    if (c.memory) {
      EXPECT_THAT(pdf.error().text(), HasSubstr("(out of memory)")) << c.script;
      EXPECT_TRUE(isResourceTrap(pdf.error())) << c.script;
    } else {
      EXPECT_THAT(pdf.error().text(), HasSubstr("typst ended by signal")) << c.script;
      EXPECT_THAT(pdf.error().text(), Not(HasSubstr("memory"))) << c.script;
      EXPECT_FALSE(isResourceTrap(pdf.error())) << c.script;
    }
  }
}

// The second X.pdf becomes "X (2).pdf", which the third input already holds and the fourth matches
// apart from case. Names are compared in lower case because some file systems ignore case.
TEST(RenderFaults, GeneratedNamesNeverMeetTakenOnes) {
  std::vector<std::string> in = {"X.pdf", "X.pdf", "X (2).pdf", "x (2).pdf", "X.pdf"};
  auto out = uniqueNames(in);
  ASSERT_EQ(out.size(), in.size());
  std::set<std::string> lower;
  for (auto n : out) {
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.insert(n);
  }
  EXPECT_EQ(lower.size(), in.size()) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "X.pdf");
  EXPECT_EQ(out[1], "X (2).pdf");
}

TEST(RenderFaults, WorkFoldersOfGoneProcessesAreRemoved) {
  TempDir tmp;
  ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  // A process that is certainly gone: a child that has exited and been reaped.
  pid_t gone = fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  // Until it is reaped, an exited child still holds its process id and could pass for a living
  // process.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  fs::path dead = fs::path(tmp.path()) / ("norvane-typst-" + std::to_string(gone) + "-AbCdEf");
  // The parent of this test process serves as an owner that is still running.
  fs::path alive = fs::path(tmp.path()) / ("norvane-typst-" + std::to_string(getppid()) + "-GhIjKl");
  // There is no process id in this name, so no owner can be looked up and the folder has to stay.
  fs::path other = fs::path(tmp.path()) / "norvane-typst-XyZ123";
  for (const auto& p : {dead, alive, other}) fs::create_directories(p / "job-1");
  ASSERT_TRUE(core::writeFileAtomic(dead / "job-1" / "input.json", "{}"));

  Renderer::Options o;
  o.typstPath = fakeTypst(tmp.path(), "exit 1");
  Renderer r(o);
  ASSERT_TRUE(r.Prepare(core::Context::background()));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
  ASSERT_TRUE(r.Close(core::Context::background()));
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // folder.
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace norvane::pdfexport
