// Killed at any moment, a conversion or a configuration save leaves nothing
// partial under a final name, and the next run succeeds. The program is
// killed with SIGKILL at random moments spread over a whole run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "config/config.h"
#include "core/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kTrials = 50;

const fs::path kData = fs::path(NORVANE_TESTDATA_DIR) / "ubl-en16931";

// Gives each test a home of its own in a temporary folder, and the helpers to start the program,
// kill it and inspect what it left. Conversions work under root/out, where the checks look for
// their files.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root / "config");
    // The child gets these variables and nothing from the test's own environment, so its
    // configuration and temporary files stay below root, where leftovers can be found.
    env = {"XDG_CONFIG_HOME=" + (root / "config").string(), "HOME=" + root.string(), "PATH=/usr/bin:/bin",
           "TMPDIR=" + (root / "tmp").string()};
    fs::create_directories(root / "tmp");
  }

  // Starts the program and returns without waiting. The caller has to pass the process to
  // waitExit, or it stays behind as a zombie.
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{NORVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // These lists hold pointers into the strings of argv and env, so neither may change before
    // posix_spawn returns. Both end with a null pointer, as the call requires.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, NORVANE_BIN, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static int waitExit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A death by signal is reported as the shell does it: SIGKILL is 9, so a killed run gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // One whole run's length, to spread the kills over.
  std::chrono::microseconds timeRun(const std::vector<std::string>& args) {
    auto t0 = std::chrono::steady_clock::now();
    // This run has to succeed, and its outputs stay in place, so the killed runs start over a
    // folder that already holds whole files.
    EXPECT_EQ(waitExit(spawn(args)), 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }

  void killAtRandom(const std::vector<std::string>& args, std::chrono::microseconds span, std::mt19937& rng,
                    int trials = kTrials) {
    // The delay may be anything from zero, a kill right at the start, to the full length of a run.
    // The generator is passed by reference, so a second call goes on with new delays.
    std::uniform_int_distribution<long> at(0, span.count());
    for (int i = 0; i < trials; ++i) {
      pid_t pid = spawn(args);
      timespec ts{0, 0};
      long us = at(rng);
      // Split because nanoseconds must stay below one second: 2345678 µs become 2 s and 345678000
      // ns.
      ts.tv_sec = us / 1000000;
      ts.tv_nsec = (us % 1000000) * 1000;
      ::nanosleep(&ts, nullptr);
      ::kill(pid, SIGKILL);
      // Once the process has been reaped it can write nothing more, so the check sees a settled
      // folder. Its status is ignored, since a run may finish just before the kill.
      waitExit(pid);
      // Checked after each kill, not once at the end, because a later run could replace a broken
      // file with a whole one.
      checkOutputs();
    }
  }

  // Every file under a final name is whole.
  void checkOutputs() {
    // The walk includes the input folder. The copied invoices there do not start with "F_", so
    // they are not compared with the expected output.
    for (auto it = fs::recursive_directory_iterator(root / "out"); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string name = it->path().filename().string();
      if (name.starts_with(".saga-") || name.starts_with(".pdf-")) continue;  // temporary names
      auto data = norvane::core::readFile(it->path());
      ASSERT_TRUE(data);
      // A PDF cut short keeps its header but loses the end marker, so both are looked for, along
      // with a minimum size.
      if (name.ends_with(".pdf")) {
        EXPECT_TRUE(data->starts_with("%PDF-")) << it->path();
        EXPECT_NE(data->rfind("%%EOF"), std::string::npos) << it->path();
        EXPECT_GT(data->size(), 1000u) << it->path();
      } else if (name.ends_with(".xml") && name.starts_with("F_")) {
        EXPECT_EQ(*data, golden) << it->path();
      }
    }
  }

  // Only holds after a run that was left to finish: a killed one may leave temporary names, and
  // the next complete run has to clear them.
  void noTemporaryFilesLeft() {
    for (auto it = fs::recursive_directory_iterator(root / "out"); it != fs::recursive_directory_iterator(); ++it) {
      std::string name = it->path().filename().string();
      EXPECT_FALSE(name.starts_with(".saga-") || name.starts_with(".pdf-")) << it->path();
    }
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root / "tmp", ec))
      EXPECT_FALSE(e.path().filename().string().starts_with("norvane-typst-")) << e.path();
  }

  norvane::testutil::TempDir tmp;
  fs::path root;
  std::vector<std::string> env;
  // The output of an undisturbed Saga run, set only by the Saga test.
  std::string golden;
};

TEST_F(CrashTest, SagaConversionKilledAtRandom) {
  // Enough invoices that a run takes a while: the examples, many times over.
  fs::create_directories(root / "out" / "in");
  int n = 0;
  // The copy number in front, "0-" to "19-", keeps the names apart; copy_file throws when the
  // target already exists.
  for (int copy = 0; copy < 20; ++copy)
    for (auto& e : fs::directory_iterator(kData))
      if (e.path().extension() == ".xml" && e.file_size() < 100000)
        fs::copy_file(e.path(), root / "out" / "in" / (std::to_string(copy) + "-" + e.path().filename().string()));
  (void)n;
  std::vector<std::string> args{"convert", "saga", (root / "out" / "in").string()};
  auto span = timeRun(args);
  // The output lands beside the input folder, directly in out. Every later "F_" XML file is
  // compared with this one byte by byte.
  for (auto& e : fs::directory_iterator(root / "out"))
    if (e.path().filename().string().starts_with("F_")) golden = *norvane::core::readFile(e.path());
  ASSERT_FALSE(golden.empty());
  // A fixed seed repeats the same random sequence, but the delays still follow the measured length
  // of the run.
  std::mt19937 rng(12345);
  killAtRandom(args, span, rng);
  EXPECT_EQ(waitExit(spawn(args)), 0);
  checkOutputs();
  noTemporaryFilesLeft();
}

TEST_F(CrashTest, PdfConversionKilledAtRandom) {
  fs::create_directories(root / "out" / "in");
  for (auto name : {"ubl-tc434-example1.xml", "ubl-tc434-creditnote1.xml", "guide-example3.xml"})
    fs::copy_file(kData / name, root / "out" / "in" / name);
  std::vector<std::string> separate{"convert", "pdf", (root / "out" / "in").string()};
  std::vector<std::string> combined{"convert", "pdf", (root / "out" / "in").string(), "--combined"};
  auto span = timeRun(separate);
  std::mt19937 rng(777);
  // Fifty kills in all, half of them of each form.
  killAtRandom(separate, span, rng, kTrials / 2);
  // The combined form is timed by itself, because the kills have to be spread over its own length.
  killAtRandom(combined, timeRun(combined), rng, kTrials / 2);
  // Only the separate form runs to its end here, so it also has to clear what the killed combined
  // runs left.
  EXPECT_EQ(waitExit(spawn(separate)), 0);
  checkOutputs();
  noTemporaryFilesLeft();
}

TEST_F(CrashTest, ConfigurationSaveKilledAtRandom) {
  norvane::core::Logger quiet([](std::string_view) {});
  fs::path dir = root / "config" / "norvane";
  std::mt19937 rng(99);
  for (int i = 0; i < kTrials; ++i) {
    // Forked instead of spawned, so that the child can call the store directly in a tight loop.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves without end, each a little different, until killed.
      auto store = norvane::config::Store::NewStoreAt(dir, quiet);
      // _exit leaves at once, without running the exit handlers and clean-up copied from the test
      // process. The codes 3 and 4 tell a failed opening from a failed save.
      if (!store) _exit(3);
      for (int k = 0;; ++k) {
        // Seven names in turn mix new records with updates: k = 7 writes dev0 again. The filler
        // grows to 299 characters and drops back to none, so a save is sometimes shorter than the
        // one before it.
        norvane::config::DeviceRecord d{"dev" + std::to_string(k % 7),
                                        "Reader " + std::to_string(k),
                                        "eToken",
                                        std::string(static_cast<size_t>(k % 300), 'x'),
                                        false,
                                        "3B",
                                        {}};
        if (!(*store)->UpsertDevice(d)) _exit(4);
      }
    }
    // At most 20000 µs, that is 20000000 ns, so the seconds can stay at zero.
    std::uniform_int_distribution<long> at(0, 20000);
    timespec ts{0, at(rng) * 1000};
    ::nanosleep(&ts, nullptr);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The child has to die by the signal. An exit of its own means that opening or saving failed.
    ASSERT_TRUE(WIFSIGNALED(st)) << "the saving child ended by itself: " << st;
    // The file is always a whole configuration, and the next start takes it.
    auto store = norvane::config::Store::NewStoreAt(dir, quiet);
    ASSERT_TRUE(store) << store.error().text();
    // An early kill can come before the first save, when there is no file yet.
    if (fs::exists(dir / "config.json")) {
      auto text = norvane::core::readFile(dir / "config.json");
      EXPECT_TRUE(json::accept(*text)) << *text;
    }
  }
  // After the last kill one ordinary save must succeed, and by then no temporary file of an
  // earlier, killed save may remain.
  auto store = norvane::config::Store::NewStoreAt(dir, quiet);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->SetAutoPollEnabled(true));
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.tmp-")) << e.path();
}

}  // namespace
