/*
 * Runs a node script as a child process, learns its port from the JSON line it prints first, then
 * drives it over HTTP on the loopback address. Construction blocks until that line or end of file
 * arrives and reports no failure itself, so a test checks ok() before it sends requests. The
 * destructor stops the child and reaps it.
 */
#pragma once
// The ZARN stand-in (tools/devstack/zarn/server.js) run for one test: its
// address, its switches and what it received.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace norvane::testutil {

class ZarnStandin {
 public:
  ZarnStandin() {
    std::string script = std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/zarn/server.js";
    std::vector<std::string> argv{"/usr/bin/node", script, "--port", "0", "--exit-with-stdin"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Without this the child would hold a write end of its own stdin and see no end of file when
    // the parent closes in[1].
    posix_spawn_file_actions_addclose(&fa, in[1]);
    if (posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // The parent's copy of out[1] is closed by now, so a child that exits early or never started
    // ends the loop below with end of file, and port_ stays 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("port")) port_ = j["port"].get<int>();
  }
  ~ZarnStandin() {
    if (stdin_ >= 0) ::close(stdin_);
    // The guard matters for kill: a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ZarnStandin(const ZarnStandin&) = delete;
  ZarnStandin& operator=(const ZarnStandin&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Merges the switches (see the stand-in's settings).
  bool set(const nlohmann::json& change) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/_control", change.dump(), "application/json");
    return r && r->status == 200;
  }
  // Null without a 200 answer; a body that is not JSON gives a discarded value instead.
  nlohmann::json state() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/_control/state");
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // An access token it accepts, as a sign-in would have got; empty when it
  // does not answer.
  std::string accessToken() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/_control/token");
    if (!r || r->status != 200) return "";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("access_token", "") : "";
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace norvane::testutil
