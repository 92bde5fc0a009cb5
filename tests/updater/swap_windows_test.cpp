// The Windows swap of a running executable under Wine: moved aside, the new
// one moved in, moved back when that fails, and the old one removed at the
// next start once its process has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/windows.h"
#include "updater/platform.h"
#include "updater/updater.h"

namespace norvane::updater {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

// Run in a copy of this program: stays until the file named by the
// environment appears, as the old version runs on after an update.
TEST(SwapHelper, DISABLED_RunUntilTold) {
  const char* stop = std::getenv("NV_SWAP_STOP");
  if (!stop) GTEST_SKIP();
  for (int i = 0; i < 600 && !fs::exists(stop); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv-swap-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Norvane Ștefan");
    exe_ = dir_ / "Norvane Ștefan" / "norvane.exe";
    fs::copy_file(selfPath(), exe_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, exe_;
};

TEST_F(Swap, RunningExecutableIsReplacedAndTheOldOneRemovedAfterItEnds) {
  fs::path stop = dir_ / "stop";
  ::SetEnvironmentVariableW(L"NV_SWAP_STOP", stop.c_str());
  std::wstring cmd = L"\"" + exe_.wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=SwapHelper.*";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  core::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  std::string old = slurp(exe_);

  auto fresh = createFileBeside(exe_.parent_path());
  ASSERT_TRUE(fresh) << fresh.error().text();
  std::ofstream(*fresh, std::ios::binary) << "new executable";
  auto st = swapExecutable(*fresh, exe_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(slurp(exe_), "new executable");
  fs::path aside = exe_;
  aside += ".old";
  EXPECT_EQ(slurp(aside), old);
  EXPECT_FALSE(fs::exists(*fresh));

  // The new process's start: wait for the old one, then clear what it left.
  std::ofstream(stop) << "";
  waitForProcessExit(static_cast<int>(pi.dwProcessId), 60);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);
  removeReplacedExecutable(exe_);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(slurp(exe_), "new executable");
}

TEST_F(Swap, AFailedMoveInPutsTheOldExecutableBack) {
  std::string old = slurp(exe_);
  auto st = swapExecutable(exe_.parent_path() / "missing-download", exe_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("update failed (rolled back): ")) << st.error().text();
  EXPECT_EQ(slurp(exe_), old);
  int left = 0;
  for (const auto& e : fs::directory_iterator(exe_.parent_path())) left += e.path() != exe_;
  EXPECT_EQ(left, 0) << "only the executable stays";
}

TEST(Platform, WindowsEntryAndRestartEnvironment) {
  EXPECT_EQ(manifestEntry(), "windows");
  ::SetEnvironmentVariableW(L"NV_SWAP_ȘTEST", L"ăîș");
  bool seen = false;
  for (const auto& e : environmentEntries()) {
    EXPECT_NE(e.front(), '=') << e;
    seen = seen || e == "NV_SWAP_ȘTEST=ăîș";
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(currentProcessId(), static_cast<int>(::GetCurrentProcessId()));
  waitForProcessExit(0x7ffffff0, 5);  // no such process: returns at once
}

}  // namespace
}  // namespace norvane::updater
