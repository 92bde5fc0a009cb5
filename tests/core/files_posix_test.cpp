/*
 * Checks the file helpers where POSIX behaviour shows: permission bits, temporary names, locks and
 * special files. An atomic write goes to a temporary file in the target's folder and is then
 * renamed over the target; the tests look at the result, at the folder's events during the write,
 * and at the cleanup of temporaries left behind. Reading is tested with pipes and devices, which
 * could otherwise block or never end.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"

using namespace norvane::core;

TEST(Files, AtomicWriteReplacesAndLeavesNoTemp) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  auto f = dir / "config.json";
  ASSERT_TRUE(writeFileAtomic(f, "one", fs::perms(0600)));
  ASSERT_TRUE(writeFileAtomic(f, "two", fs::perms(0600)));
  EXPECT_EQ(*readFile(f), "two");
  struct stat st = {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Files, AtomicWriteTempNameKeepsThePatternsSuffix) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  // The temporary file lives only for the write: the folder's events show
  // its name as it was made and then renamed onto the target.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch must be in place before the write, because earlier events are not reported.
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_TRUE(writeFileAtomic(dir / "out.xml", "<a/>", fs::perms(0644), ".saga-*.tmp"));
  std::vector<std::pair<uint32_t, std::string>> events;
  alignas(inotify_event) char buf[4096];
  // The descriptor does not block, so once the queue is empty read returns -1 and the loop ends.
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      events.emplace_back(ev->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), ev->len ? ev->name : "");
      // Records vary in size: the name follows the fixed part and len counts its padding too.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  ASSERT_EQ(events.size(), 3u);
  const std::string temp = events[0].second;
  EXPECT_EQ(events[0].first, uint32_t{IN_CREATE});
  // The star in the pattern became six letters or digits, and the .tmp suffix stayed after them.
  EXPECT_TRUE(std::regex_match(temp, std::regex(R"(\.saga-[A-Za-z0-9]{6}\.tmp)"))) << temp;
  // The same name in both events shows that the file created was the one renamed, with no other
  // file made in between.
  EXPECT_EQ(events[1], (std::pair<uint32_t, std::string>{IN_MOVED_FROM, temp}));
  EXPECT_EQ(events[2], (std::pair<uint32_t, std::string>{IN_MOVED_TO, "out.xml"}));
  EXPECT_EQ(*readFile(dir / "out.xml"), "<a/>");
  fs::remove_all(dir);
}

TEST(Files, MakeDirsOwnerOnly) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  auto d = dir / "a" / "b";
  ASSERT_TRUE(makeDirs(d, fs::perms(0700)));
  struct stat st = {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(makeDirs(d, fs::perms(0700)));  // existing: fine
  EXPECT_FALSE(readFile(dir / "missing"));
  fs::remove_all(dir);
}

TEST(Files, StaleTempsGoLockedOnesStay) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-AbC123.tmp", "left by a kill"));
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-busy01.tmp", "being written"));
  // The part in place of the star has eight characters, not the six a temporary gets, so cleanup
  // must leave it.
  ASSERT_TRUE(writeFileAtomic(dir / ".saga-toolong1.tmp", "not ours"));
  ASSERT_TRUE(writeFileAtomic(dir / "F_1.xml", "final"));
  int busy = ::open((dir / ".saga-busy01.tmp").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  // An flock lock belongs to this open file, so a separate open conflicts with it even inside the
  // same process. It marks the temporary as still being written.
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  removeStaleTemps(dir, ".saga-*.tmp");
  EXPECT_FALSE(fs::exists(dir / ".saga-AbC123.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".saga-busy01.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".saga-toolong1.tmp"));
  EXPECT_TRUE(fs::exists(dir / "F_1.xml"));
  ::close(busy);
  fs::remove_all(dir);
}

TEST(Files, ReadRegularFileRefusesOthersAndCaps) {
  norvane::testutil::TempDir tmp;
  auto dir = tmp.path();
  ASSERT_TRUE(writeFileAtomic(dir / "a.xml", "12345"));
  // The cap is inclusive: five bytes pass a limit of 5 and fail one of 4.
  EXPECT_EQ(*readRegularFile(dir / "a.xml", 5), "12345");
  auto big = readRegularFile(dir / "a.xml", 4);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("depășește"), std::string::npos);
  // Opening a pipe for reading normally waits for a writer, and this one has none, so the refusal
  // must come without such a wait.
  ASSERT_EQ(::mkfifo((dir / "p.xml").c_str(), 0600), 0);
  // The link leads to an endless device: what counts is the kind of file behind the link.
  fs::create_symlink("/dev/zero", dir / "z.xml");
  for (const char* name : {"p.xml", "z.xml", "."}) {
    auto r = readRegularFile(dir / name, 1 << 20);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().text().find("nu este un fișier obișnuit"), std::string::npos) << r.error().text();
  }
  fs::remove_all(dir);
}
