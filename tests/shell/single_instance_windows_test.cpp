// The single-instance lock on Windows: a named mutex and a named pipe of
// this user's alone; later launches are real processes (the helper).
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/user_sid_windows.h"
#include "windows_support.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace norvane::shell {
namespace {

namespace fs = std::filesystem;

// The helper and the test meet by name alone here: the folder argument is left empty by the tests
// and filled with a dummy word for the helper, while the id is the same on both sides.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // A name of this run's own, so that runs side by side do not meet.
  std::string id = "test-instance-" + std::to_string(::GetCurrentProcessId());

  int secondLaunch(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{testutil::programPath(SI_HELPER), "unused", id};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::runIn(argv, cwd);
  }

  testutil::WinTempDir tmp;
};

// Gathers the requests that the Listen handler delivers, under a mutex because the handler and the
// test may run on different threads. waitFor asks for at least n, so it returns at once when they
// came before the wait began, and false if they are not there within 30 seconds.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> got;

  void add(LaunchRequest l) {
    std::lock_guard lk(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverItsArgumentsAndFolder) {
  auto first = SingleInstance::AcquireIn({}, id, {{"--serve"}, "C:\\"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  Received r;
  (*first)->Listen([&](LaunchRequest l) { r.add(std::move(l)); });

  // The folder's name is turned into a wide path for the new process and comes back as UTF-8 in
  // cwd, so the comparison below covers both conversions.
  fs::path work = tmp.path() / core::pathFromUtf8("Facturi Țară și ă");
  fs::create_directories(work);
  // Quotes, trailing backslashes, shell characters and Romanian letters all
  // arrive as they were typed.
  const std::vector<std::string> args{"--efactura-pdf",       "\"my invoices\"", "C:\\a b\\",
                                      "x & y | %PATH% ^ <z>", "ă ș Ț",           ""};
  EXPECT_EQ(secondLaunch(args, work), 0);
  EXPECT_EQ(secondLaunch({}, tmp.path()), 0);

  ASSERT_TRUE(r.waitFor(2));
  EXPECT_EQ(r.got[0].args, args);
  EXPECT_EQ(core::pathFromUtf8(r.got[0].cwd), work);
  EXPECT_TRUE(r.got[1].args.empty());
  EXPECT_EQ(core::pathFromUtf8(r.got[1].cwd), tmp.path());
}

TEST_F(SingleInstanceTest, FirstLaunchBecomesTheInstanceAndCloseFreesTheLock) {
  // Nobody holds it: the helper becomes the instance (and ends).
  EXPECT_EQ(secondLaunch({"x"}, tmp.path()), 3);
  {
    auto first = SingleInstance::AcquireIn({}, id, {{}, "C:\\"});
    ASSERT_TRUE(first && *first);
    (*first)->Listen([](LaunchRequest) {});
    // A second acquisition in the same process hands over too.
    auto second = SingleInstance::AcquireIn({}, id, {{"y"}, "C:\\"});
    // Success with a null instance means the request was handed over, as for the helper's status
    // 0.
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(*second);
  }
  // Status 3 shows that the end of the block freed the lock. The helper's own hold ends with its
  // process, so the next line can take the name again.
  EXPECT_EQ(secondLaunch({"x"}, tmp.path()), 3);
  auto again = SingleInstance::AcquireIn({}, id, {{}, "C:\\"});
  ASSERT_TRUE(again && *again);
}

TEST_F(SingleInstanceTest, LaunchesQueuedWhileTheHandlerRunsAllArrive) {
  auto first = SingleInstance::AcquireIn({}, id, {{}, "C:\\"});
  ASSERT_TRUE(first && *first);
  Received r;
  (*first)->Listen([&](LaunchRequest l) { r.add(std::move(l)); });
  std::vector<std::thread> launches;
  // Four processes start at about the same time, so some may find the instance busy with another
  // launch; each must still succeed and exit 0.
  for (int i = 0; i < 4; ++i)
    launches.emplace_back([&, i] { EXPECT_EQ(secondLaunch({std::to_string(i)}, tmp.path()), 0); });
  for (auto& t : launches) t.join();
  ASSERT_TRUE(r.waitFor(4));
  std::vector<std::string> seen;
  for (const auto& l : r.got) seen.push_back(l.args.at(0));
  // The launches race, so their order of arrival is not fixed; sorting leaves only the question of
  // whether each came exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The DACL of a kernel object: one entry, granting this user.
void expectOwnerOnly(HANDLE h, const std::wstring& sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The DACL returned here points into the security descriptor, so only the descriptor is freed at
  // the end.
  ASSERT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // An object with a null DACL is open to everyone, which is the opposite of an empty one, so this
  // is checked before the entries are counted.
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* text = nullptr;
  // SidStart is the first word of a SID stored inside the entry itself, so its address serves as
  // the pointer to the SID.
  ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, &text));
  EXPECT_EQ(std::wstring(text), sid);
  ::LocalFree(text);
  ::LocalFree(sd);
}

TEST_F(SingleInstanceTest, MutexAndPipeAdmitThisUserOnly) {
  auto first = SingleInstance::AcquireIn({}, id, {{}, "C:\\"});
  ASSERT_TRUE(first && *first);
  auto sid = currentUserSid();
  ASSERT_TRUE(sid);
  // The names carry the user's SID.
  EXPECT_NE((*first)->SocketPath().wstring().find(*sid), std::wstring::npos);

  // READ_CONTROL is the right to read the security descriptor, and all this handle needs. The name
  // must match the one AcquireIn builds: the global namespace, the id, a dash and the user's SID.
  core::UniqueHandle mutex(::OpenMutexW(READ_CONTROL, FALSE, (L"Global\\" + core::widen(id) + L"-" + *sid).c_str()));
  ASSERT_TRUE(mutex) << ::GetLastError();
  expectOwnerOnly(mutex.get(), *sid);

  // Opening the pipe's path makes this test a client of the pipe; the handle then gives access to
  // the same kernel object's DACL.
  core::UniqueHandle pipe(::CreateFileW((*first)->SocketPath().c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(pipe) << ::GetLastError();
  expectOwnerOnly(pipe.get(), *sid);
}

TEST(SingleInstanceNames, RefusesANameThatReachesIntoAnotherNamespace) {
  // A backslash separates the namespace from the name of a kernel object, so a name that holds one
  // could land elsewhere. The empty name and the forward slash are refused as well.
  for (std::string bad : {"", "a\\b", "Global\\x", "a/b"}) EXPECT_FALSE(SingleInstance::AcquireIn({}, bad, {})) << bad;
}

}  // namespace
}  // namespace norvane::shell
