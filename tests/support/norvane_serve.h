#pragma once
// The norvane executable in serve mode for one test: its own folders, its
// calls and its event stream.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace norvane::testutil {

// Collects a server-sent event stream.
class EventStream {
 public:
  EventStream(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(600, 0);
    thread_ = std::thread([this, token] {
      client_.Get(("/api/events?token=" + token).c_str(), [this](const char* d, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(d, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    client_.stop();
    thread_.join();
  }
  // Waits until `s` has arrived `times` times (or the stream ended).
  bool waitFor(const std::string& s, size_t times = 1) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(120), [&] { return count(text_, s) >= times || ended_; });
    return count(text_, s) >= times;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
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
  static size_t count(const std::string& text, const std::string& s) {
    size_t n = 0;
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class NorvaneServer {
 public:
  // `env` is the whole environment of the process.
  bool start(const std::filesystem::path& root, std::vector<std::string> env) {
    info_ = root / "serve-info.json";
    std::filesystem::remove(info_);
    std::vector<std::string> argv{NORVANE_BIN, "--serve", "--port", "0", "--serve-info", info_.string()};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, NORVANE_BIN, &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) return false;
    std::string line;
    char c;
    bool ready = false;
    while (::read(fds[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      output_ += line + "\n";
      if (line.find("is serving on http://127.0.0.1:") != std::string::npos) {
        ready = true;
        break;
      }
      line.clear();
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    if (!ready) return false;
    auto text = core::readFile(info_);
    if (!text) return false;
    auto j = nlohmann::json::parse(*text);
    port_ = j["port"];
    token_ = j["token"];
    return true;
  }

  // Ends the process with SIGTERM (an orderly shutdown); its exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~NorvaneServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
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
  std::string output() {
    std::lock_guard lk(mu_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path info_;
  int port_ = 0;
  std::string token_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace norvane::testutil
