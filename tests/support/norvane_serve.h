#pragma once
// The norvane executable for one test: private folders and an environment
// that names them, the program in serve mode (started, called, listened to,
// stopped, followed through a restart) and single runs of it such as a
// second launch or a bad command line.
//
//   auto env = testutil::privateHome(root);
//   testutil::NorvaneServer app;
//   ASSERT_TRUE(app.start(root, env));
//   auto ev = app.events();
//   app.call("SpvService", "GetSettings");   // {"ok": true, "result": …}
//   EXPECT_EQ(app.stop(), 0);
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/files.h"
#include "core/process.h"

namespace norvane::testutil {

// How often `s` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

// Folders config, data, run (owner-only) and home under `root`, and the
// whole environment of a run that keeps to them: no display, `path` as PATH.
inline std::vector<std::string> privateHome(const std::filesystem::path& root,
                                            const std::string& path = "/usr/bin:/bin") {
  for (auto d : {"config", "data", "run", "home"}) std::filesystem::create_directories(root / d);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return {"XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "HOME=" + (root / "home").string(),
          "PATH=" + path,
          "DISPLAY=",
          "WAYLAND_DISPLAY="};
}

// Text arriving from a pipe or a stream, with waits for what it holds.
class Transcript {
 public:
  void append(std::string_view s) {
    std::lock_guard lk(mu_);
    text_.append(s);
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until `s` has arrived `times` times (or the source ended); true
  // when it did. The long limit only keeps a hung program from hanging the
  // test.
  bool waitFor(const std::string& s, size_t times = 1) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kLimit, [&] { return occurrences(text_, s) >= times || ended_; });
    return occurrences(text_, s) >= times;
  }
  bool waitEnd() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return ended_; });
  }
  size_t count(const std::string& s) {
    std::lock_guard lk(mu_);
    return occurrences(text_, s);
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  static constexpr std::chrono::minutes kLimit{5};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

// A server-sent event stream, collected as it arrives.
class EventStream {
 public:
  // Returns once the server has taken the stream on (its ": connected"
  // line arrived) or refused it. An event is sent to the streams open when
  // it happens: a test that acted before that point could lose what its
  // action emits, the more likely the busier the machine.
  EventStream(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(600, 0);
    thread_ = std::thread([this, token] {
      client_.Get(("/api/events?token=" + token).c_str(), [this](const char* d, size_t n) {
        text_.append(std::string_view(d, n));
        return true;
      });
      text_.end();
    });
    (void)text_.waitFor(": connected");
  }
  ~EventStream() {
    client_.stop();
    thread_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits until `s` has arrived `times` times (or the stream ended).
  bool waitFor(const std::string& s, size_t times = 1) { return text_.waitFor(s, times); }
  // Waits until the server ends the stream.
  bool waitEnd() { return text_.waitEnd(); }
  size_t count(const std::string& s) { return text_.count(s); }
  std::string text() { return text_.text(); }
  // The payloads of every event of that name, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::vector<nlohmann::json> out;
    std::string t = text();
    std::string head = "event: " + name + "\ndata: ";
    for (auto at = t.find(head); at != std::string::npos; at = t.find(head, at + 1)) {
      auto start = at + head.size();
      auto end = t.find('\n', start);
      out.push_back(nlohmann::json::parse(t.substr(start, end - start), nullptr, false));
    }
    return out;
  }

 private:
  httplib::Client client_;
  Transcript text_;
  std::thread thread_;
};

// One run of the program to its end: its exit status (128 + the signal when
// one ended it) and what it wrote to stdout and stderr together.
struct RunOutcome {
  int exit = -1;
  std::string output;
};
inline RunOutcome runNorvane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const std::filesystem::path& cwd) {
  core::ProcessOptions o;
  o.argv = {NORVANE_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.cwd = cwd;
  o.stdoutMode = core::ProcessOptions::Stream::ToStderr;
  o.stderrMode = core::ProcessOptions::Stream::Capture;
  o.maxCapture = 1 << 20;
  auto r = core::runProcess(core::Context::background(), o);
  if (!r) return {-1, r.error().text()};
  return {r->signal ? 128 + r->signal : r->exitCode, std::move(r->err)};
}

struct ServeOptions {
  // The program; a test that lets it replace itself runs a private copy.
  std::filesystem::path exe = NORVANE_BIN;
  // Arguments after the serve flags.
  std::vector<std::string> args{};
};

// The program in serve mode on a port of its choosing.
class NorvaneServer {
 public:
  NorvaneServer() = default;
  NorvaneServer(const NorvaneServer&) = delete;
  NorvaneServer& operator=(const NorvaneServer&) = delete;
  ~NorvaneServer() {
    // A process restarted by ours (a failed test may leave one) holds the
    // output too: the reader would wait for it forever.
    killLeftovers();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts it in folder `root` with `env` as its whole environment, and
  // returns once it serves: its ready line read, its address and token
  // taken from the file it writes them to.
  ::testing::AssertionResult start(const std::filesystem::path& root, std::vector<std::string> env,
                                   ServeOptions o = {}) {
    // The reader of a previous run ended with it.
    if (reader_.joinable()) reader_.join();
    info_ = root / "serve-info.json";
    std::filesystem::remove(info_);
    std::vector<std::string> argv{o.exe.string(), "--serve", "--port", "0", "--serve-info", info_.string()};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return ::testing::AssertionFailure() << "could not start " << a[0] << ": " << std::strerror(rc);
    }
    output_ = std::make_shared<Transcript>();
    // Read all along, so that the program never blocks on a full pipe.
    reader_ = std::thread([fd = fds[0], out = output_] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(std::string_view(buf, static_cast<size_t>(n)));
      ::close(fd);
      out->end();
    });
    const std::string ready = "is serving on http://127.0.0.1:";
    if (!output_->waitFor(ready)) return ::testing::AssertionFailure() << "it did not start:\n" << output();
    std::string text = output();
    auto at = text.rfind('\n', text.find(ready));
    at = at == std::string::npos ? 0 : at + 1;
    readyLine_ = text.substr(at, text.find('\n', at) - at);
    return readInfo();
  }

  // Ends the process with `sig` (SIGTERM: an orderly shutdown); 0 only waits
  // for it to end by itself. Its exit status, or 128 + the signal that ended it.
  int stop(int sig = SIGTERM) {
    int rc = -1;
    if (pid_ > 0) {
      if (sig != 0) ::kill(pid_, sig);
      int st = 0;
      if (::waitpid(pid_, &st, 0) == pid_) rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    // A process restarted by this one shares its output; reading ends with both.
    if (sig != 0 && reader_.joinable()) reader_.join();
    return rc;
  }

  // After the program restarted itself: waits for the new process to write
  // its address, and follows it from then on. The new process is a
  // grandchild, which stop() can wait for only if this one is its
  // subreaper (PR_SET_CHILD_SUBREAPER).
  ::testing::AssertionResult followRestart() {
    const std::string before = token_;
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "inotify failed";
    ::inotify_add_watch(fd, info_.parent_path().c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE);
    char buf[4096];
    for (;;) {
      auto text = core::readFile(info_);
      auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
      if (j.is_object() && j.value("token", before) != before) break;
      (void)!::read(fd, buf, sizeof buf);
    }
    ::close(fd);
    auto found = processesServing();
    if (found.size() != 1) return ::testing::AssertionFailure() << found.size() << " processes serve after a restart";
    pid_ = found.front();
    return readInfo();
  }

  // {"ok": true, "result": …} or {"ok": false, "error": "…"}.
  nlohmann::json call(const std::string& object, const std::string& method,
                      const nlohmann::json& args = nlohmann::json::array()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    nlohmann::json body{{"object", object}, {"method", method}, {"args", args}};
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token_}}, body.dump(), "application/json");
    if (!r) return {{"ok", false}, {"error", "no answer"}};
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  std::unique_ptr<EventStream> events() { return std::make_unique<EventStream>(port_, token_); }

  // What the process wrote to stdout and stderr so far.
  std::string output() { return output_ ? output_->text() : std::string(); }
  // Waits until its output holds `s` `times` times (or the process ended).
  bool waitForOutput(const std::string& s, size_t times = 1) { return output_ && output_->waitFor(s, times); }
  size_t outputCount(const std::string& s) { return output_ ? output_->count(s) : 0; }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The address a browser opens, token included.
  const std::string& url() const { return url_; }
  // The line of its output that announced the address.
  const std::string& readyLine() const { return readyLine_; }
  const std::filesystem::path& infoFile() const { return info_; }
  pid_t pid() const { return pid_; }

 private:
  ::testing::AssertionResult readInfo() {
    auto text = core::readFile(info_);
    if (!text) return ::testing::AssertionFailure() << text.error().text();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("port") || !j.contains("token"))
      return ::testing::AssertionFailure() << "not an address: " << *text;
    port_ = j["port"];
    token_ = j["token"];
    url_ = j.value("url", "");
    return ::testing::AssertionSuccess();
  }

  // The processes told to write this server's address: ours, and any it
  // started again in its place.
  std::vector<pid_t> processesServing() const {
    std::string mark = std::string("--serve-info") + '\0' + info_.string() + '\0';
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
      if (pid <= 0) continue;
      auto cmdline = core::readFile(e.path() / "cmdline");
      if (cmdline && cmdline->find(mark) != std::string::npos) out.push_back(pid);
    }
    return out;
  }
  void killLeftovers() {
    if (info_.empty()) return;
    for (pid_t p : processesServing()) {
      if (p == pid_) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);  // when it became our child; at once otherwise
    }
  }

  pid_t pid_ = -1;
  std::filesystem::path info_;
  int port_ = 0;
  std::string token_, url_, readyLine_;
  std::thread reader_;
  std::shared_ptr<Transcript> output_;
};

}  // namespace norvane::testutil
