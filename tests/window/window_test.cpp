// The real window under Xvfb: it opens with its title and size, shows the
// embedded page, and a screenshot proves the page reached the screen; a
// second launch shows the minimised window again and the page moves to the
// screen it asked for.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

// Last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extraFd = -1) {
  std::vector<std::string> args = argv;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& s : envCopy) e.push_back(s.data());
  e.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  Child c;
  if (posix_spawnp(&c.pid, a[0], &fa, nullptr, a.data(), env.empty() ? environ : e.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads lines until one contains `needle`; everything read goes to `log`.
bool readUntil(int fd, const std::string& needle, std::string& log, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (log.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    log.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Blocks until the X server reports `type` for `win`.
void waitForEvent(Display* x, Window win, int type) {
  for (;;) {
    XEvent ev;
    XWindowEvent(x, win, StructureNotifyMask, &ev);
    if (ev.type == type) return;
  }
}

int waitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Xvfb picks a free display itself and writes its number to fd 3.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}, {}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(xvfb.pid, 0);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;

    char tmpl[] = "/tmp/nv-win-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (auto d : {"config", "data", "run", "home"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms(0700));
    env = {"DISPLAY=" + display,
           "XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_RUNTIME_DIR=" + (root / "run").string(),
           "HOME=" + (root / "home").string(),
           "PATH=/usr/bin:/bin",
           "NO_AT_BRIDGE=1"};
  }
  void TearDown() override {
    if (app.pid > 0) {
      ::kill(app.pid, SIGKILL);
      waitExit(app.pid);
    }
    if (xvfb.pid > 0) {
      ::kill(xvfb.pid, SIGTERM);
      waitExit(xvfb.pid);
    }
    fs::remove_all(root);
  }

  Child xvfb, app;
  std::string display;
  fs::path root;
  std::vector<std::string> env;
};

TEST_F(WindowTest, OpensShowsThePageAndTakesASecondLaunch) {
  app = spawn({NORVANE_BIN}, env);
  ASSERT_GT(app.pid, 0);
  std::string log;
  ASSERT_TRUE(readUntil(app.out, "shell: first frame with content drawn", log, std::chrono::seconds(150))) << log;
  EXPECT_NE(log.find("shell: page loaded"), std::string::npos) << log;

  // One top-level window, with its title and size.
  std::string tree = run("xwininfo -display " + display + " -root -tree");
  std::regex top(R"re("Norvane": \("norvane" "Norvane"\)\s+(\d+)x(\d+))re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tree, m, top)) << tree;
  EXPECT_EQ(m[1].str() + "x" + m[2].str(), "1200x800");

  // The page reached the screen: the window's area is not one flat colour.
  fs::path shot = fs::path(NORVANE_BINARY_DIR) / "tests" / "window" / "window_screenshot.png";
  fs::create_directories(shot.parent_path());
  // The compositor may put the frame on the screen a moment after the page
  // drew it: look again until it shows or the time is up.
  int colours = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    fs::remove(shot);
    run("xwd -display " + display + " -root -silent | convert xwd:- -crop 1200x800+0+0 +repage png:'" + shot.string() +
        "'");
    ASSERT_TRUE(fs::exists(shot));
    std::string text = run("convert '" + shot.string() + "' -format %k info:");
    colours = text.empty() ? 0 : std::stoi(text);
  } while (colours <= 20 && std::chrono::steady_clock::now() < until);
  EXPECT_GT(colours, 20) << "the window looks blank; see " << shot;

  // Minimised (unmapped, as a window manager minimises), the window is shown
  // again by a second launch, which hands over and leaves one window.
  std::regex topID(R"re((0x[0-9a-f]+) "Norvane": \("norvane" "Norvane"\))re");
  ASSERT_TRUE(std::regex_search(tree, m, topID)) << tree;
  const Window win = static_cast<Window>(std::stoul(m[1].str(), nullptr, 16));
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XSelectInput(x, win, StructureNotifyMask);
  XUnmapWindow(x, win);
  waitForEvent(x, win, UnmapNotify);
  XWindowAttributes attrs{};
  ASSERT_TRUE(XGetWindowAttributes(x, win, &attrs));
  ASSERT_EQ(attrs.map_state, IsUnmapped);

  fs::create_directories(root / "dosar cu spații");
  Child second = spawn({NORVANE_BIN, "--efactura-pdf", (root / "dosar cu spații").string()}, env);
  EXPECT_EQ(waitExit(second.pid), 0);
  ::close(second.out);
  waitForEvent(x, win, MapNotify);
  ASSERT_TRUE(XGetWindowAttributes(x, win, &attrs));
  EXPECT_EQ(attrs.map_state, IsViewable);
  XCloseDisplay(x);
  tree = run("xwininfo -display " + display + " -root -tree");
  std::size_t windows = 0;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), top); it != std::sregex_iterator(); ++it) ++windows;
  EXPECT_EQ(windows, 1u) << tree;

  // Its request reached the page, which moved to the export screen.
  EXPECT_TRUE(readUntil(app.out, "shell: route /efactura", log, std::chrono::seconds(120))) << log;

  // Closing ends the application cleanly.
  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(waitExit(app.pid), 0);
  app.pid = -1;
  ::close(app.out);
}

}  // namespace
