/*
 * Checks on Unix that one process holds a named instance and that later launches pass their
 * arguments and folder to it over a socket. The later launches are real processes: the fixture
 * runs the helper program with the same folder and name, and its exit status tells which side it
 * became. Requests arrive in the handler given to Listen, so the tests collect them under a mutex
 * and wait on a condition variable. The last test covers the folder chosen when XDG_RUNTIME_DIR is
 * not set.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "../support/process.h"
#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "../support/unix_socket.h"

namespace norvane::shell {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.path(); }

  // Runs the helper in `cwd` and returns its exit status.
  int secondLaunch(const std::vector<std::string>& args, const fs::path& cwd) {
    // The helper must get the same folder and name that the tests pass to AcquireIn, or the two
    // would not meet. It exits with 0 after handing over, 3 when it became the instance and 1 on
    // an error.
    std::vector<std::string> argv{SI_HELPER, dir.string(), "test-instance"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runIn(argv, cwd);
  }

  testutil::TempDir tmp;
  fs::path dir;
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverItsArgumentsAndFolder) {
  auto first = SingleInstance::AcquireIn(dir, "test-instance", {{"--serve"}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  // The result has two levels: the outer one is false on an error, the inner one is null when the
  // launch was handed to a running instance.
  ASSERT_TRUE(*first);
  struct stat st = {};
  ASSERT_EQ(::stat((*first)->SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the bits of group and others: 0600 leaves 0, while 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket must be the owner's only";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> got;
  (*first)->Listen([&](LaunchRequest l) {
    std::lock_guard lk(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  });

  fs::path work = dir / "a folder with spaces";
  fs::create_directories(work);
  // If a shell ever read these, the third would create the file that is looked for at the end of
  // the test.
  const std::vector<std::string> args{"--efactura-pdf", "\"my invoices\"", "$(touch /tmp/nv-pwned)", "ă ș"};
  EXPECT_EQ(secondLaunch(args, work), 0);
  EXPECT_EQ(secondLaunch({}, dir), 0);

  std::unique_lock lk(mu);
  // The helper's exit does not show that the handler has run, so the test waits for the handler's
  // own count.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() == 2; }));
  EXPECT_EQ(got[0].args, args);
  EXPECT_EQ(fs::path(got[0].cwd), work);
  EXPECT_TRUE(got[1].args.empty());
  EXPECT_FALSE(fs::exists("/tmp/nv-pwned"));
}

TEST_F(SingleInstanceTest, StaleSocketFromACrashedRunIsReplaced) {
  // A socket file nobody listens on, as a killed process leaves it.
  fs::path sock = dir / "test-instance";
  ASSERT_TRUE(testutil::leaveStaleSocket(sock));
  ASSERT_TRUE(fs::exists(sock));

  // A launch now is the first one: the helper says so.
  EXPECT_EQ(secondLaunch({"x"}, dir), 3);
  // And in this process too, after the helper ended.
  auto first = SingleInstance::AcquireIn(dir, "test-instance", {{}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  (*first)->Listen([&](LaunchRequest) {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  });
  EXPECT_EQ(secondLaunch({"y"}, dir), 0);
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return n == 1; }));
}

TEST_F(SingleInstanceTest, CloseRemovesTheSocketAndFreesTheLock) {
  {
    auto first = SingleInstance::AcquireIn(dir, "test-instance", {{}, "/"});
    ASSERT_TRUE(first && *first);
    (*first)->Listen([](LaunchRequest) {});
  }
  // The end of the block destroyed the instance; no explicit close is needed to remove the socket
  // or to let the name be taken again.
  EXPECT_FALSE(fs::exists(dir / "test-instance"));
  auto again = SingleInstance::AcquireIn(dir, "test-instance", {{}, "/"});
  ASSERT_TRUE(again && *again);
}

TEST(SingleInstanceDir, RefusesAFolderOthersCanWrite) {
  // Without XDG_RUNTIME_DIR the folder in /tmp must be ours and private.
  testutil::ScopedEnv noRuntimeDir("XDG_RUNTIME_DIR", nullptr);
  auto d = SingleInstance::RuntimeDir();
  ASSERT_TRUE(d) << d.error().text();
  struct stat st = {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::chmod(d->c_str(), 0777);
  auto bad = SingleInstance::RuntimeDir();
  // EXPECT and not ASSERT, so that the mode is put back below even when this fails: the folder is
  // the user's real one and outlives the test. Mode 0777 leaves 077 under the mask, so it must be
  // refused.
  EXPECT_FALSE(bad);
  ::chmod(d->c_str(), 0700);
}

}  // namespace
}  // namespace norvane::shell
